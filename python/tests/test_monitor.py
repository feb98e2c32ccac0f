"""Watching the bus: messages from the simulated adapter's traffic reach on_message whole."""
import datetime

from conftest import TIMEOUT, connect


def test_messages_arrive_with_sane_fields(sim):
    messages = []
    with connect(sim) as control:
        control.on_message = messages.append
        assert control.run_until(lambda: len(messages) >= 20, TIMEOUT)
    now = datetime.datetime.now(datetime.timezone.utc)
    for m in messages:
        assert len(m.raw) >= 1
        assert m.address == m.raw[0]
        assert m.addr7 == m.address >> 1
        assert m.rw == ("R" if m.address & 1 else "W")
        assert m.data == m.raw[1:]
        assert m.acks is None, "acknowledges are not watched by default"
        assert m.start.tzinfo is not None
        assert abs(now - m.start) < datetime.timedelta(minutes=5)
        assert not m.transmitted
        if m.overrun:
            assert m.end is None and m.end_date == 0
        else:
            assert m.start <= m.end
    # The traffic polls the EEPROM and the sensor: a write of the pointer, then a read after a
    # repeated start.
    assert any(m.repeated_start and m.rw == "R" for m in messages)
    assert "S" in repr(messages[0]) and f"0x{messages[0].addr7:02X}" in repr(messages[0])


def test_the_message_properties_describe_the_message_delivered(sim):
    seen = []
    with connect(sim, AckDetect=True) as control:
        def handler(m):
            seen.append((m, control.Input, control.Len, control.Address, control.Acks,
                         control.TimeStamp, control.EndTimeStamp, control.RepeatedStart,
                         control.StopCondition, control.OverRun, control.Transmitted))
        control.on_message = handler
        assert control.run_until(lambda: len(seen) >= 10, TIMEOUT)
    for m, data, length, address, acks, start, end, repeated, stop, overrun, own in seen:
        assert data == list(m.raw)
        assert length == len(m.raw)
        assert address == m.address
        assert acks == [int(a) for a in m.acks]
        assert len(m.acks) == len(m.raw)
        assert start == m.start
        assert (end, repeated, stop, overrun, own) == (
            m.end, m.repeated_start, m.stop, m.overrun, m.transmitted)


def test_what_the_bus_saw_in_messages_of_another_master(sim):
    messages = []
    with connect(sim, AckDetect=True) as control:
        control.on_message = messages.append
        assert control.run_until(
            lambda: sum(m.rw == "R" for m in messages) >= 3
            and any(m.address_acked is False for m in messages), TIMEOUT)
    for m in messages:
        if m.overrun or not m.raw:
            continue
        assert len(m.data_acked) == len(m.data), repr(m)
        if m.address_acked is False:
            assert m.data == b"" and m.acks == [m.rw == "R"], "nobody at the address"
        elif m.rw == "R":
            # The master acknowledges every byte it reads but the last.
            assert m.data_acked == [True] * (len(m.data) - 1) + [False], repr(m)
            assert m.acks == [True] * len(m.raw)
        else:
            assert m.data_acked == [True] * len(m.data), repr(m)
