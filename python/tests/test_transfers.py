"""Blocking transfers by 7-bit address: their results, the devices that refuse, time limits."""
import errno

import pytest

import quenlo
from conftest import TIMEOUT, connect


def test_transfers_return_what_they_read(quiet_sim):
    # Acknowledge detection off: the transfers turn it on, or a refusal would look answered.
    with connect(quiet_sim) as control:
        assert control.write(0x50, b"\x20\x01\x02\x03") is None
        assert control.AckDetect is True
        assert quiet_sim.eeprom[0x20:0x23] == b"\x01\x02\x03"
        assert control.write_read(0x50, [0x20], 3) == b"\x01\x02\x03"
        assert control.read(0x50, 2, register=0x21) == b"\x02\x03"
        assert control.read(0x50, 2, 0x20) == b"\x01\x02", "register is the third argument"
        assert control.read(0x50, 1) == b"\x03", "a plain read goes on from the pointer"
        # The sensor's identity register, by a one-byte register and by a pointer of bytes.
        assert control.read(0x48, 2, register=0x07) == b"\x5a\x17"
        assert control.read(0x48, 2, register=b"\x07") == b"\x5a\x17"
        assert control.write(0x50, b"", timeout=TIMEOUT) is None, "a probe: the address alone"


@pytest.mark.parametrize("call, index, code, text, shown", [
    (lambda c: c.write(0x51, [0x00]), 0, errno.ENXIO,
     r"no device acknowledged address 0x51 \(write of 1 byte to 0x51\)",
     "<quenlo.Message S 0x51 W! P own>"),
    (lambda c: c.read(0x51, 2), 0, errno.ENXIO, r"address 0x51 \(read of 2 bytes from 0x51\)",
     None),
    (lambda c: c.write_read(0x51, [0x00], 2), 0, errno.ENXIO,
     r"address 0x51 \(write of 1 byte to 0x51 and read of 2 bytes\)", None),
    (lambda c: c.read(0x51, 2, register=0), 0, errno.ENXIO, "address 0x51", None),
    # The sensor has no register 0x99, and its identity register 0x07 is read-only.
    (lambda c: c.write(0x48, [0x99]), 1, errno.EREMOTEIO,
     r"0x48 did not acknowledge data\[0\] = 0x99", "<quenlo.Message S 0x48 W 99! P own>"),
    (lambda c: c.write(0x48, [0x07, 0x12, 0x34]), 2, errno.EREMOTEIO,
     r"data\[1\] = 0x12 \(write of 3 bytes to 0x48\)", None),
], ids=["write to nobody", "read from nobody", "write_read to nobody", "register read",
        "a register that is not there", "a read-only register"])
def test_a_byte_not_acknowledged_raises_nack_error(control, call, index, code, text, shown):
    messages = []
    control.on_message = messages.append
    with pytest.raises(quenlo.NackError, match=text) as raised:
        call(control)
    e = raised.value
    assert isinstance(e, quenlo.Error) and isinstance(e, OSError)
    assert (e.index, e.errno, e.addr7) == (index, code, 0x51 if index == 0 else 0x48)
    refused = next(m for m in messages if m.transmitted)
    assert refused.acks[e.index] is (refused.rw == "R" and len(refused.raw) == 1)
    if shown:
        assert repr(refused) == shown
    # The control goes on: the next transfer works.
    assert control.read(0x48, 2, register=0x07) == b"\x5a\x17"


def test_a_report_that_does_not_come_in_time_raises_timeout_error(quiet_sim, control):
    # No time at all: the report cannot have come before the loop looked.
    with pytest.raises(TimeoutError) as raised:
        control.write(0x50, b"\x30\x44", timeout=0)
    assert isinstance(raised.value, quenlo.Error) and raised.value.errno == errno.ETIMEDOUT
    assert "write of 2 bytes to 0x50: no report of it came within 0.0 s" in str(raised.value)
    # The write was queued all the same; the next transfer waits for it, then runs.
    assert control.write_read(0x50, [0x30], 1) == b"\x44"
    with pytest.raises(TypeError, match="timeout must be a number of seconds"):
        control.read(0x50, 1, timeout="1")
    with pytest.raises(TypeError):
        control.read(0x50, 1, None, 5)  # timeout is given by name


@pytest.mark.parametrize("call", [
    lambda c: c.write(0x50, b"\x00"),
    lambda c: c.read(0x50, 1),
    lambda c: c.write_read(0x50, b"\x00", 1),
], ids=["write", "read", "write_read"])
def test_a_transfer_before_open_is_refused(call):
    control = quenlo.Control(device="/dev/quenlo-not-opened")
    with pytest.raises(quenlo.Error, match=r"needs an open connection: call open\(\) first") as e:
        call(control)
    assert e.value.errno == errno.ENOTCONN


def test_a_transfer_inside_a_handler_is_refused(control):
    def handler(message):
        control.write(0x50, b"\x00")

    control.on_message = handler
    assert control.Transmit(0xA0, [0x00])
    with pytest.raises(ValueError, match="inside a handler: queue the transfer there with Transmit"):
        control.run(TIMEOUT)


def test_an_adapter_that_cannot_be_master_is_named():
    with quenlo.Simulator(type=1, traffic=False) as sim, connect(sim) as control:
        with pytest.raises(quenlo.Error, match="device type 1, which cannot be bus master"):
            control.read(0x50, 1)


def test_text_where_bytes_are_needed_is_a_type_error(control):
    for call in (lambda: control.write(0x50, "ab"), lambda: control.Transmit(0xA0, "ab"),
                 lambda: control.Transmit(0xA0, Data="ab"),
                 lambda: control.SlaveConfigBuffer(1, "ab"),
                 lambda: control.read(0x50, 1, register="ab")):
        with pytest.raises(TypeError, match=r"not str: encode text first \('text'.encode\(\)"):
            call()


def test_a_transfer_waits_for_the_handshake_and_for_transfers_queued_before_it(quiet_sim):
    with quenlo.Control(device=quiet_sim.path, AckDetect=True) as control:
        control.Enabled = True  # opened, still connecting
        assert not control.connected
        assert control.read(0x48, 2, register=0x07, timeout=TIMEOUT) == b"\x5a\x17"
        # Queued by the control's own method: the write below goes out after it.
        messages = []
        control.on_message = messages.append
        assert control.Transmit(0xA0, [0x00, 0x11])
        control.write(0x50, [0x01, 0x22])
        own = [m.raw for m in messages if m.transmitted]
        assert own[:1] == [b"\xa0\x00\x11"] and own[-1] == b"\xa0\x01\x22"
        assert quiet_sim.eeprom[0:2] == b"\x11\x22"
