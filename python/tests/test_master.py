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
