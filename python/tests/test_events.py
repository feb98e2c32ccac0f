"""Events as Python callables, handlers that raise, and the loop's ways of stopping."""
import errno
import gc
import os
import select
import signal
import threading
import time
import weakref

import pytest

import quenlo
from conftest import TIMEOUT, connect


def test_status_and_connection_on_open(quiet_sim):
    statuses, connections = [], []
    control = quenlo.Control(device=quiet_sim.path, on_status=statuses.append,
                             on_connection=connections.append)
    with control:
        control.open(timeout=TIMEOUT)
        assert control.run_until(lambda: connections, TIMEOUT)
        assert (statuses, connections) == ([0], [True])
        assert control.connected and control.Enabled and control.DeviceType == 2
        assert control.DeviceVersion == 2.3
        assert repr(control) == f"<quenlo.Control {quiet_sim.path} connected>"
    assert not control.Enabled and not control.connected


def test_a_handler_that_raises_stops_the_loop_and_run_raises_it(sim):
    calls = []

    def handler(message):
        calls.append(message)
        raise KeyError("from the handler")

    with connect(sim) as control:
        control.on_message = handler
        with pytest.raises(KeyError, match="from the handler"):
            control.run(TIMEOUT)
        assert len(calls) == 1, "nothing more is delivered once a handler raised"
        # The control goes on: the next run delivers again.
        control.on_message = calls.append
        assert control.run_until(lambda: len(calls) >= 3, TIMEOUT)
        # run_until too, and a predicate that raises is the same.
        control.on_message = handler
        with pytest.raises(KeyError):
            control.run_until(lambda: False, TIMEOUT)
        control.on_message = None
        with pytest.raises(ZeroDivisionError):
            control.run_until(lambda: 1 / 0, TIMEOUT)
        with pytest.raises(ValueError, match="seconds"):
            control.run(-1)
        assert control.run_until(lambda: True, float("inf"))


def test_ctrl_c_stops_a_long_run(sim):
    with connect(sim) as control:
        messages = []
        control.on_message = messages.append
        assert control.run_until(lambda: messages, TIMEOUT)
        timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
        try:
            with pytest.raises(KeyboardInterrupt):
                timer.start()
                control.run(3600)
        finally:
            timer.cancel()


class SilentAdapter:
    """An adapter of type 2 on a pseudo-terminal that connects, then answers nothing more: each
    command the control sends waits out its sixteen polls."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        self.polls = 0
        self.first_poll = threading.Event()
        self.closed = threading.Event()
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        state, pending = "asleep", b""
        while not self.stop:
            if not select.select([self.master], [], [], 0.05)[0]:
                continue
            try:
                pending += os.read(self.master, 4096)
            except OSError:
                continue
            if state == "asleep" and b"\xe2" in pending:
                os.write(self.master, bytes([0xF0, 2, 0x23]))  # sync, type 2, firmware 2.3
                state, pending = "baud", b""
            if state == "baud" and b"\r" in pending:
                command, pending = pending.split(b"\r", 1)
                os.write(self.master, command + b"\rOK\r")  # the echo and the reply
                state = "configured"
            if state == "configured" and len(pending) >= 6 and pending[0] == 0xA2:
                os.write(self.master, b"\xf4")
                state, pending = "silent", pending[6:]
            if state == "silent":
                self.polls += pending.count(0xC5)
                if self.polls:
                    self.first_poll.set()
                if 0x11 in pending:
                    self.closed.set()
                pending = b""

    def wait_polls(self, n):
        deadline = time.monotonic() + TIMEOUT
        while self.polls < n and time.monotonic() < deadline:
            time.sleep(0.001)

    def close(self):
        self.stop = True
        self.thread.join(TIMEOUT)
        os.close(self.master)
        os.close(self.slave)


def run_after_a_transmit(control):
    assert control.Transmit(0xA0, [0x00, 0x01])
    control.run(TIMEOUT)


def set_a_property_that_sends(control):
    control.AckDetect = True


@pytest.mark.parametrize("waits", [run_after_a_transmit, set_a_property_that_sends])
def test_a_signal_ends_a_wait_for_a_silent_adapter(waits):
    adapter = SilentAdapter()
    ticks, moved = [], []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.002)

    def interrupter():
        adapter.first_poll.wait(TIMEOUT)
        # The control waits for the adapter now: other threads run meanwhile.
        before = len(ticks)
        adapter.wait_polls(4)
        moved.append(len(ticks) > before)
        if not done.is_set():
            os.kill(os.getpid(), signal.SIGINT)

    threads = [threading.Thread(target=ticker), threading.Thread(target=interrupter)]
    try:
        with quenlo.Control(device=adapter.path) as control:
            control.open(timeout=TIMEOUT)
            for t in threads:
                t.start()
            with pytest.raises(KeyboardInterrupt):
                waits(control)
            done.set()
        assert adapter.closed.wait(TIMEOUT)
    finally:
        done.set()
        for t in threads:
            if t.is_alive():
                t.join(TIMEOUT)
        adapter.close()
    assert moved == [True], "another thread ran while the control waited"
    # A command waited out polls 16 times: the one waiting gave up at the signal, and those
    # after it waited for nothing.
    assert adapter.polls < 16


def test_the_loop_is_the_threads_that_made_the_control(sim):
    with connect(sim) as control:
        errors = []

        def elsewhere():
            try:
                control.run(0.1)
            except ValueError as e:
                errors.append(e)
        thread = threading.Thread(target=elsewhere)
        thread.start()
        thread.join(TIMEOUT)
        assert errors and "thread that made it" in str(errors[0])

        def nested(message):
            control.run(1)
        control.on_message = nested
        with pytest.raises(ValueError, match="inside a handler"):
            control.run(TIMEOUT)


def test_trigger_edges(quiet_sim, control):
    edges = []
    control.on_trigger = lambda time, rising: edges.append((time, rising))
    control.TriggerType = 1  # InputEdge: both edges of the trigger input
    quiet_sim.trigger_input = True
    assert control.run_until(lambda: edges, TIMEOUT)
    quiet_sim.trigger_input = False
    assert control.run_until(lambda: len(edges) >= 2, TIMEOUT)
    assert [rising for _, rising in edges] == [True, False]
    assert edges[0][0] <= edges[1][0]


def test_slaves_answer_another_master():
    with quenlo.Simulator(traffic=False, devices=False) as sim, connect(sim) as control:
        events, messages = [], []

        def on_slave(slave, address, request):
            events.append((slave, address, request))
            if request:
                assert control.SlaveData(b"xyz")
        control.on_slave = on_slave
        control.on_message = messages.append
        control.Slave1Address = 0xA0
        assert control.SlaveConfigBuffer(1, [0xDE, 0xAD])
        control.Slave2Address = 0xA2
        assert control.SlaveConfigEvent(2)
        sim.run_master_script("r4@0x50\nr3@0x51\n")
        assert control.run_until(lambda: len(messages) >= 2, TIMEOUT)
        assert events == [(1, 0xA1, False), (2, 0xA3, True), (2, 0xA3, False)]
        assert [m.raw for m in messages] == [b"\xa1\xde\xad\xde\xad", b"\xa3xyz"]
        assert sim.master_script_finished


def test_data_lost_and_device_lost():
    with quenlo.Simulator(rate=0) as sim, connect(sim) as control:
        losses, gone = [], []
        # A flood outruns any Python handler: the receive path drops and says so.
        control.on_message = lambda m: (m.start, m.end, m.data, m.acks)
        control.on_data_lost = losses.append
        control.on_device_lost = lambda: gone.append(True)
        assert control.run_until(lambda: losses, TIMEOUT)
        assert losses[-1].total > 0 and control.losses.total >= losses[-1].total
        assert "received_bytes=" in repr(losses[-1])
        control.on_message = None
        sim.close()  # unplugged
        assert control.run_until(lambda: gone, TIMEOUT)


def test_a_control_held_only_by_its_own_handler_is_collected(quiet_sim):
    def make():
        control = connect(quiet_sim)
        control.on_message = lambda m: control.Input  # a cycle through the closure
        return weakref.ref(control)

    gc.disable()
    try:
        ref = make()
        other = quenlo.Control(device=quiet_sim.path)
        with pytest.raises(quenlo.Error) as busy:
            other.Enabled = True
        assert busy.value.errno == errno.EBUSY, "the port is held until the cycle is collected"
        gc.collect()
    finally:
        gc.enable()
    assert ref() is None
    other.open(timeout=TIMEOUT)
    assert other.connected
    other.close()


def test_the_collector_may_look_at_a_control_being_made(quiet_sim):
    # A collection while the constructor sets properties (each can run Python code) finds an
    # object whose control is not made yet: it must see no handlers then, and no garbage.
    threshold = gc.get_threshold()
    gc.set_threshold(1)
    try:
        for _ in range(20):
            control = quenlo.Control(device=quiet_sim.path, AckDetect=True, BaudRate=921600,
                                     on_message=print)
            assert control.AckDetect is True
    finally:
        gc.set_threshold(*threshold)
    del control
    gc.collect()
