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
    assert control.write(0x50, b"\x40hello", read_back=0)
    wait_for(control, messages, lambda m: m.transmitted)
    messages.clear()
    assert control.write(0x50, b"\x40", read_back=5)
    assert wait_for(control, messages, lambda m: m.rw == "R").data == b"hello"
    assert quiet_sim.eeprom[0x40:0x45] == b"hello"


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
    assert control.write(0x50, b"\x60xyz")
    wait_for(control, messages, lambda m: m.transmitted and m.data == b"\x60xyz")
    assert control.write(0x50, [0x60])  # the pointer back, as a list of numbers
    wait_for(control, messages, lambda m: m.transmitted and m.data == b"\x60")
    assert control.read(0x50, 3) is True
    read = wait_for(control, messages, lambda m: m.transmitted and m.rw == "R")
    assert (read.address, read.addr7, read.data) == (0xA1, 0x50, b"xyz")


@pytest.mark.parametrize("call", [
    lambda c: c.write(0x50, b"\x00", read_back=256),  # one byte on the wire: not a plain write
    lambda c: c.write(0x50, b"\x00", read_back=-1),
    lambda c: c.write(0x80, b"\x00"),
    lambda c: c.read(0x50, 0),
    lambda c: c.read(0x50, 0x8000),
    lambda c: c.read(0x80, 1),
], ids=["read_back 256", "read_back -1", "write to 0x80", "read of 0", "read of 32768",
        "read from 0x80"])
def test_seven_bit_calls_out_of_range_are_refused(control, call):
    messages = []
    control.on_message = messages.append
    assert call(control) is False
    # Nothing of it reached the bus: the next transfer is the first one seen.
    assert control.write(0x50, b"\x00\x5a")
    assert wait_for(control, messages, lambda m: True).raw == b"\xa0\x00\x5a"
