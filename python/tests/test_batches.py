"""Messages in batches (on_messages), one pump for many controls, and a loop of one's own."""
import selectors
import time

import pytest

import quenlo
from conftest import TIMEOUT, connect


def test_a_batch_handler_gets_every_message_in_order(sim):
    with connect(sim) as control:
        one, batches = [], []
        control.on_message = lambda m: one.append((m.raw, m.start_date))
        control.on_messages = batches.append
        assert control.run_until(lambda: len(one) >= 50, TIMEOUT)
        # Each turn's batch came at the end of that turn, before the loop looked again.
        assert all(type(b) is list and b for b in batches)
        assert [(m.raw, m.start_date) for b in batches for m in b] == one
        control.on_message = None
        total = len(one)
        assert control.run_until(lambda: sum(map(len, batches)) >= total + 50, TIMEOUT)


def test_other_events_come_after_the_messages_before_them(sim):
    with connect(sim) as control:
        one, batched, at_edges = [], [], []
        control.on_message = one.append
        control.on_messages = batched.extend
        control.on_trigger = lambda time, rising: at_edges.append((len(one), len(batched)))
        control.TriggerType = 1  # both edges of the trigger input
        for level in (True, False, True, False):
            assert control.run_until(lambda: len(one) >= len(at_edges) * 20 + 20, TIMEOUT)
            sim.trigger_input = level
            edges = len(at_edges)
            assert control.run_until(lambda: len(at_edges) > edges, TIMEOUT)
        assert all(seen == gathered for seen, gathered in at_edges)


def test_a_batch_handler_that_raises_stops_the_loop(sim):
    def handler(messages):
        raise KeyError("from the batch handler")

    with connect(sim, on_messages=handler) as control:
        with pytest.raises(KeyError, match="from the batch handler"):
            control.run(TIMEOUT)
        with pytest.raises(TypeError, match="on_messages takes a callable"):
            control.on_messages = 3


def test_one_pump_runs_many_controls():
    with quenlo.Simulator(rate=500) as a, quenlo.Simulator(rate=500, seed=2) as b, \
            quenlo.Simulator(rate=500, seed=3) as c:
        controls = [connect(s) for s in (a, b, c)]
        counts = [0, 0, 0]

        def counter(i):
            def count(messages):
                counts[i] += len(messages)
            return count

        for i, control in enumerate(controls):
            control.on_messages = counter(i)
        assert quenlo.run_until(controls, lambda: min(counts) >= 20, TIMEOUT)
        assert quenlo.run_until(controls, lambda: False, 0) is False
        with pytest.raises(ValueError, match="given twice"):
            quenlo.run(controls + controls[:1], 1)
        with pytest.raises(TypeError, match="predicate must be callable"):
            quenlo.run_until(controls, None)

        def nested(messages):
            quenlo.run(controls[1:], 1)

        controls[0].on_messages = nested
        with pytest.raises(ValueError, match="inside a handler"):
            quenlo.run(controls, TIMEOUT)
        # A handler's error stops them all, and the pump goes on after it.
        controls[0].on_messages = counter(0)
        before = list(counts)
        quenlo.run_until(controls, lambda: all(n > m for n, m in zip(counts, before)), TIMEOUT)
        for control in controls:
            control.close()


def test_a_loop_of_ones_own_with_a_selector(sim):
    with connect(sim) as control, selectors.DefaultSelector() as selector:
        messages = []
        control.on_messages = messages.extend
        selector.register(control, selectors.EVENT_READ)
        deadline = time.monotonic() + TIMEOUT
        while len(messages) < 20 and time.monotonic() < deadline:
            due = control.next_due
            selector.select(0.1 if due is None else min(due, 0.1))
            control.dispatch()
        assert len(messages) >= 20
        assert isinstance(control.fileno(), int)


@pytest.mark.parametrize("ack_detect", [False, True], ids=["acks off", "acks on"])
def test_records_are_the_messages_in_compact_form(sim, ack_detect):
    with connect(sim, AckDetect=ack_detect) as control:
        records, messages = [], []
        control.on_records = records.extend
        control.on_messages = messages.extend
        assert control.run_until(lambda: len(messages) >= 50, TIMEOUT)
    assert len(records) == len(messages)
    for r, m in zip(records, messages):
        assert type(r) is quenlo.Record and isinstance(r, tuple)
        address, addr7, rw, data, ts, end_ts, *flags, address_acked, data_acked = r
        assert (address, addr7, rw, data) == (m.address, m.addr7, m.rw, m.data)
        assert flags == [m.repeated_start, m.stop, m.transmitted, m.overrun]
        assert abs(ts - m.start.timestamp()) < 1e-3
        assert (end_ts is None) == m.overrun
        if end_ts is not None:
            assert abs(end_ts - m.end.timestamp()) < 1e-3
        assert address_acked == m.address_acked
        assert data_acked == (None if m.data_acked is None else tuple(m.data_acked))
        assert (r.data, r.ts, r.data_acked) == (data, ts, data_acked)


def test_records_through_one_pump_and_by_keyword():
    with quenlo.Simulator(rate=500) as a, quenlo.Simulator(rate=500, seed=2) as b:
        counts = [0, 0]

        def counter(i):
            def count(records):
                assert all(type(r) is quenlo.Record for r in records)
                counts[i] += len(records)
            return count

        controls = [quenlo.Control(device=s.path, on_records=counter(i))
                    for i, s in enumerate((a, b))]
        for c in controls:
            c.open(timeout=TIMEOUT)
        try:
            assert quenlo.run_until(controls, lambda: min(counts) >= 20, TIMEOUT)
        finally:
            for c in controls:
                c.close()
        with pytest.raises(TypeError, match="on_records takes a callable"):
            controls[0].on_records = 3
