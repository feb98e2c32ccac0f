"""The control's automation interface as attributes under their own names."""
import pytest

import quenlo


@pytest.mark.parametrize("name, given, read", [
    ("ComPort", 300, 44),  # the low 8 bits
    ("BaudRate", 9600, 115200),  # not a speed the control knows: the default
    ("BaudRate", 921600, 921600),
    ("BaudRate", "460800", 460800),  # text converts as automation converts it
    ("AckDetect", True, True),
    ("Pullups", 1, True),
    ("Slave1Address", 0xA0, 0xA0),
    ("Slave2Address", 162.4, 162),
    ("TransmitBaud", 400000, 0),  # 0 until an adapter that can be bus master is connected
])
def test_properties_keep_the_controls_rules(name, given, read):
    control = quenlo.Control()
    setattr(control, name, given)
    assert getattr(control, name) == read
    assert control.get(name.lower()) == read, "by name the case does not matter"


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
