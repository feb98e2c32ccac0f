"""The bus master (device type 2): the simulated EEPROM at 0x50 written and read back."""
import pytest

from conftest import TIMEOUT


def wait_for(control, messages, match):
    assert control.run_until(lambda: any(match(m) for m in messages), TIMEOUT)
    return next(m for m in messages if match(m))


def test_write_and_read_back_by_the_controls_own_methods(quiet_sim, control):
    messages = []
    control.on_message = messages.append
    # Address bytes: 0xA0 writes to 0x50. The first byte sets the EEPROM's pointer.
    assert control.Transmit(0xA0, b"\x10\x11\x22\x33") is True
    write = wait_for(control, messages, lambda m: m.transmitted)
    assert (write.addr7, write.rw, write.data, write.stop) == (0x50, "W", b"\x10\x11\x22\x33", True)
    assert write.acks == [True] * 5
    assert quiet_sim.eeprom[0x10:0x13] == b"\x11\x22\x33"

    # The pointer as a list, then a follow-on read of three after a repeated start.
    messages.clear()
    assert control.Transmit(0xA0, [0x10], RequestLength=3)
    read = wait_for(control, messages, lambda m: m.rw == "R")
    assert read.repeated_start and read.data == b"\x11\x22\x33"

    # A read on its own goes on from the pointer.
    messages.clear()
    assert control.Request(0xA1, 2)
    read = wait_for(control, messages, lambda m: m.rw == "R")
    assert read.data == b"\xff\xff"


def test_write_and_read_by_seven_bit_address(quiet_sim, control):
    messages = []
    control.on_message = messages.append
    # Each returns once the adapter reported it; the handler saw the reports meanwhile.
    assert control.write(0x50, b"\x40hello") is None
    assert quiet_sim.eeprom[0x40:0x45] == b"hello"
    assert [m.raw for m in messages if m.transmitted] == [b"\xa0\x40hello"]
    assert control.write_read(0x50, b"\x40", 5) == b"hello"
    assert messages[-1].rw == "R" and messages[-1].repeated_start


def test_refusals(control):
    messages = []
    control.on_message = messages.append
    assert control.Transmit(0xA1, [1]) is False, "a read address"
    assert control.Request(0xA0, 1) is False, "a write address"
    with pytest.raises(ValueError, match="Transmit"):
        control.Transmit(0xA0, [1, 2], 5)  # a Length beyond the data
    with pytest.raises(TypeError):
        control.Transmit(0xA0, {1, 2})
    # Nobody at 0x51: the address byte is not acknowledged.
    assert control.Transmit(0xA2, [0])
    nack = wait_for(control, messages, lambda m: m.addr7 == 0x51)
    assert nack.acks[0] is False


def test_a_read_on_its_own_by_seven_bit_address(quiet_sim, control):
    messages = []
    control.on_message = messages.append
    control.write(0x50, b"\x60xyz")
    control.write(0x50, [0x60])  # the pointer back, as a list of numbers
    assert control.read(0x50, 3) == b"xyz"
    read = messages[-1]
    assert (read.address, read.addr7, read.data, read.transmitted) == (0xA1, 0x50, b"xyz", True)


@pytest.mark.parametrize("call, text", [
    (lambda c: c.write_read(0x50, b"\x00", 256), "n must be 1 to 255"),
    (lambda c: c.write_read(0x50, b"\x00", 0), "n must be 1 to 255"),
    (lambda c: c.write(0x80, b"\x00"), "0x80 is an address byte .* give 0x40"),
    (lambda c: c.write(0xA0, b"\x00"), "0xA0 is an address byte .* give 0x50"),
    (lambda c: c.write(-1, b"\x00"), "0 to 0x7F, not -1"),
    (lambda c: c.write(0x50, bytes(65536)), "0 to 65535 bytes, not 65536"),
    (lambda c: c.read(0x50, 0), "n must be 1 to 65535"),
    (lambda c: c.read(0x50, 65536), "n must be 1 to 65535"),
    (lambda c: c.read(0x50, 256, register=0), "1 to 255 with a register"),
    (lambda c: c.read(0x50, 1, register=256), "register must be 0 to 255"),
    (lambda c: c.read(0x100, 1), "0 to 0x7F, not 256"),
], ids=["read after 256", "read after 0", "write to 0x80", "write to 0xA0", "write to -1",
        "write of 65536", "read of 0", "read of 65536", "register read of 256", "register 256",
        "read from 0x100"])
def test_seven_bit_calls_out_of_range_are_refused(control, call, text):
    messages = []
    control.on_message = messages.append
    with pytest.raises(ValueError, match=text):
        call(control)
    # Nothing of it reached the bus: the next transfer is the first one seen.
    control.write(0x50, b"\x00\x5a")
    assert [m.raw for m in messages] == [b"\xa0\x00\x5a"]


# What the bus saw at each byte of the adapter's own transfers, beside the control's acks: a
# case per way a transfer ends. 0x48 is the sensor: register 0 exists but cannot be written.
BUS_ACK_CASES = [
    ("write acked", lambda c: c.Transmit(0xA0, [0x10, 0x01]), True, [True, True]),
    ("write not acked at the address", lambda c: c.Transmit(0xA2, [0x00]), False, []),
    ("write not acked at a byte", lambda c: c.Transmit(0x90, [0x00, 0x12]), True, [True, False]),
    ("read with the master's final not-acknowledge", lambda c: c.Request(0xA1, 3), True,
     [True, True, False]),
    ("read not acked at the address", lambda c: c.Request(0xA3, 1), False, []),
]


@pytest.mark.parametrize("name, start, address_acked, data_acked", BUS_ACK_CASES,
                         ids=[c[0] for c in BUS_ACK_CASES])
def test_what_the_bus_saw_at_each_byte(control, name, start, address_acked, data_acked):
    messages = []
    control.on_message = messages.append
    assert start(control)
    m = wait_for(control, messages, lambda m: m.transmitted)
    assert (m.address_acked, m.data_acked) == (address_acked, data_acked), repr(m)
    assert len(m.data_acked) == len(m.data)
    # The control's own entries invert a read's last one, the address's when it is alone.
    bus = [m.address_acked] + m.data_acked
    assert m.acks == ([*bus[:-1], not bus[-1]] if m.rw == "R" else bus)


def test_without_acknowledge_detection_the_bus_is_not_said(quiet_sim):
    from conftest import connect
    messages = []
    with connect(quiet_sim) as c:
        c.on_message = messages.append
        assert c.Request(0xA1, 2)
        m = wait_for(c, messages, lambda m: m.transmitted)
    assert (m.acks, m.address_acked, m.data_acked) == (None, None, None)
