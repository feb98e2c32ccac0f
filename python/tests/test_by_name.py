"""The control's automation interface as attributes under their own names."""
import warnings

import pytest

import quenlo


@pytest.mark.parametrize("name, given, read, replaced", [
    ("ComPort", 300, 44, "ComPort = 300 was not kept: it reads 44 (it takes 0 to 255)"),
    ("BaudRate", 9600, 115200, "BaudRate = 9600 was not kept: it reads 115200 "
                               "(it takes 57600, 115200, 230400, 460800 or 921600)"),
    ("BaudRate", 921600, 921600, None),
    ("BaudRate", "460800", 460800, None),  # text converts as automation converts it
    ("AckDetect", True, True, None),
    ("Pullups", 1, True, None),
    ("Slave1Address", 0xA0, 0xA0, None),
    ("Slave2Address", 162.4, 162, None),  # rounded, as automation rounds
    # 0 until an adapter that can be bus master is connected
    ("TransmitBaud", 400000, 0, "TransmitBaud = 400000 was not kept: it reads 0"),
])
def test_properties_keep_the_controls_rules(name, given, read, replaced):
    control = quenlo.Control()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        setattr(control, name, given)
    # The control's rule holds; Python says when it replaced the value it was given.
    assert [str(w.message)[:len(replaced)] for w in caught] == ([replaced] if replaced else [])
    assert all(w.category is UserWarning and w.filename == __file__ for w in caught)
    assert getattr(control, name) == read
    assert control.get(name.lower()) == read, "by name the case does not matter"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        control.set(name, given)
        quenlo.Control(**{name: given})
    assert len(caught) == (2 if replaced else 0), "by name and at construction too"


def test_a_type_error_names_the_type_a_property_takes():
    control = quenlo.Control()
    for name, value, takes in [("AckDetect", "yes", "a bool"), ("BaudRate", "fast", "a number"),
                               ("AckDetect", [1], "a bool")]:
        with pytest.raises(TypeError, match=rf"cannot set {name}: .*\(it takes {takes}"):
            setattr(control, name, value)


def test_values_without_a_connection():
    control = quenlo.Control()
    assert control.Enabled is False
    assert (control.Len, control.Address, control.DeviceType, control.DeviceVersion) == (0, -1, 0, 0)
    assert control.Input == [] and control.Acks == []
    assert control.TimeStamp is None, "no time: the automation date 0"
    assert isinstance(control.ComPortList, (list, type(None)))
    assert repr(control) == "<quenlo.Control COM1 closed>"


def test_refusals_are_python_errors():
    control = quenlo.Control()
    with pytest.raises(AttributeError, match="Len is read-only"):
        control.Len = 3
    with pytest.raises(AttributeError, match="the control's member is ComPort"):
        control.comport
    with pytest.raises(AttributeError, match="the control's member is ComPort"):
        control.comport = 3
    with pytest.raises(AttributeError, match="method"):
        control.Transmit = 1
    with pytest.raises(AttributeError):
        control.Nothing
    with pytest.raises(TypeError, match="ComPort"):
        control.ComPort = "COM3"
    with pytest.raises(TypeError, match="ComPort"):
        control.ComPort = object()
    with pytest.raises(OverflowError):
        control.ComPort = 70000
    with pytest.raises(OverflowError):
        control.ComPort = 2**70
    with pytest.raises(TypeError, match="Transmit takes 2 to 4 arguments"):
        control.Transmit(0xA0)
    with pytest.raises(TypeError, match="unexpected keyword argument 'Lenght'"):
        control.Transmit(0xA0, [1], Lenght=1)
    with pytest.raises(TypeError, match="multiple values"):
        control.Transmit(0xA0, [1], Address=1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'baud'"):
        quenlo.Control(baud=9600)
    with pytest.raises(TypeError, match="callable"):
        control.on_message = 3
    with pytest.raises(AttributeError):
        control.on_mesage = print


def test_methods_by_name_and_arguments():
    control = quenlo.Control()
    # Not connected: the control refuses with False, whatever the form of the data.
    for data in ([1, 2], (1, 2), b"\x01\x02", bytearray(b"\x01")):
        assert control.Transmit(0xA0, data) is False
    assert control.call("transmit", 0xA0, [1], None, 3) is False
    assert control.ResetBus() is None
    assert "Transmit(Address, Data, Length=None, RequestLength=None)" in control.Transmit.__doc__
    assert repr(control.ResetBus) == "<quenlo.Method ResetBus() -> void>"


def test_constructor_properties_and_the_member_list():
    control = quenlo.Control(BaudRate=230400, AckDetect=True, on_message=print)
    assert control.BaudRate == 230400 and control.AckDetect is True
    assert control.on_message is print
    members = {m.name: m for m in quenlo.members()}
    assert len(members) == 37
    assert members["Transmit"].params == ["Address", "Data", "Length", "RequestLength"]
    assert members["Transmit"].required == 2 and members["Transmit"].method
    assert members["Input"].writable is False and members["ComPort"].writable is True
    assert set(members) <= set(dir(control))
    for name, m in members.items():
        if not m.method:
            getattr(control, name)


def test_device_and_port():
    control = quenlo.Control(device="/dev/pts/99")
    assert control.device == "/dev/pts/99"
    control.ComPort = 3
    assert control.device is None, "a port number replaces the device"
    assert repr(control) == "<quenlo.Control COM3 closed>"
    control.device = "/dev/pts/98"
    control.device = None
    assert control.ComPort == 3


@pytest.mark.parametrize("call, error, text", [
    (lambda c: c.run("1"), TypeError, "seconds must be a number of seconds"),
    (lambda c: c.run(b"1"), TypeError, "seconds must be a number"),
    (lambda c: c.run([]), TypeError, "not list"),
    (lambda c: c.run(float("nan")), ValueError, "0 or more"),
    (lambda c: c.run(-1), ValueError, "0 or more"),
    (lambda c: c.open(timeout="1"), TypeError, "timeout must be a number of seconds"),
    (lambda c: c.run_until(lambda: True, "1"), TypeError, "timeout must be"),
    (lambda c: c.write("x", b""), TypeError, "addr7 must be an int, not str"),
    (lambda c: c.write_read(0x50, b"", 1.5), TypeError, "n must be an int, not float"),
    (lambda c: c.write_read(0x50, b"", 2**40), OverflowError, "n is out of range"),
    (lambda c: c.write(0x50, "ab"), TypeError, "data must be bytes"),
    (lambda c: c.write(0x50, None), TypeError, "data must be bytes"),
    (lambda c: c.write(0x50, [256]), ValueError, "range"),
    (lambda c: c.read(0x50, "1"), TypeError, "n must be an int, not str"),
    (lambda c: c.read(2**63, 1), OverflowError, "addr7 is out of range"),
    (lambda c: quenlo.Control(port="1"), TypeError, "port must be an int, not str"),
    (lambda c: quenlo.Control(port=2**40), OverflowError, "port is out of range"),
    (lambda c: quenlo.Control(device=3), TypeError, r"device must be a path \(str"),
    (lambda c: setattr(c, "device", 3.0), TypeError, "not float"),
    (lambda c: setattr(c, "device", "/dev/pts/1\0"), ValueError, "null byte"),
    (lambda c: c.set("ComPort", "\ud800"), ValueError, "ComPort: the text"),
    # By name, the control's conversions: the argument and what it takes.
    (lambda c: c.Transmit("x", [1]), TypeError,
     r"Transmit: .* for Address \(it takes a number from -32768 to 32767\)"),
    (lambda c: c.Request(0xA1, 2**20), OverflowError, "out of its range for Length"),
    (lambda c: setattr(c, "AckDetect", [1]), TypeError, r"\(it takes a bool or a number\)"),
])
def test_arguments_of_the_wrong_type_or_range(call, error, text):
    control = quenlo.Control()
    with pytest.raises(error, match=text):
        call(control)


def test_paths_as_the_file_system_gives_them():
    import pathlib
    control = quenlo.Control(device=pathlib.Path("/dev/pts/97"))
    assert control.device == "/dev/pts/97"
    control.device = b"/dev/pts/96"
    assert control.device == "/dev/pts/96"
    assert quenlo.Control(port=True).ComPort == 1, "a bool is an int, as Python has it"


def nested(depth):
    value = [1]
    for _ in range(depth - 1):
        value = [value]
    return value


def test_nesting_is_bounded():
    control = quenlo.Control()
    # A list as deep as the conversion goes reaches the control, which does not take it...
    with pytest.raises(TypeError, match="AckDetect"):
        control.AckDetect = nested(32)
    assert control.Transmit(0xA0, nested(32)) is False
    # ...one deeper, or a list that contains itself, is refused before it, without a crash.
    for value in (nested(33), nested(15000)):
        with pytest.raises(ValueError, match="AckDetect: lists nested more than 32 deep"):
            control.AckDetect = value
    itself = []
    itself.append(itself)
    with pytest.raises(ValueError, match="contains itself"):
        control.Transmit(0xA0, itself)


def test_dates_of_every_year():
    import datetime
    control = quenlo.Control()
    # An automation date is a number of days: 70 days after 1899-12-30, whatever the zone.
    day70 = datetime.datetime(1900, 3, 10)

    class Odd(datetime.datetime):  # what it says of itself does not change what it holds
        def timestamp(self):
            return float("nan")

        def utcoffset(self):
            return datetime.timedelta(hours=30)

    for given in (day70, day70.astimezone(), day70.replace(hour=11, microsecond=999999),
                  Odd(1900, 3, 10)):
        control.ComPort = given
        assert control.ComPort == 70
    # Beyond the nanosecond clock's range (about 1677 to 2262) and to datetime's limits, the
    # date is still the number of its days: too many for a port number, but true as a flag.
    utc = datetime.timezone.utc
    for far in (datetime.datetime(9999, 12, 31), datetime.datetime(1, 1, 2),
                datetime.datetime(2300, 1, 1, tzinfo=utc), datetime.datetime(1600, 1, 1)):
        with pytest.raises(OverflowError, match="ComPort"):
            control.ComPort = far
        control.AckDetect = False
        control.AckDetect = far
        assert control.AckDetect is True
