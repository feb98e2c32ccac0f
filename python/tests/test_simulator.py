"""The simulated adapter: its options, as `quenlo sim` has them."""
import os

import pytest

import quenlo
from conftest import TIMEOUT, connect


@pytest.mark.parametrize("options, text", [
    ({"type": 3}, "not a device type"),
    ({"rate": -1}, "rate"),
    ({"rate": 0.001}, "rate"),
    ({"firmware": "2.10"}, "not a firmware version"),
    ({"firmware": 256}, "firmware"),
    ({"firmware": 2**70}, "firmware must be a byte"),
    ({"firmware": -2**70}, "firmware must be a byte"),
])
def test_options_checked(options, text):
    with pytest.raises(ValueError, match=text):
        quenlo.Simulator(**options)


@pytest.mark.parametrize("type_, master", [(1, False), (2, True), (4, True), (5, False), (6, True)])
def test_each_type_and_its_bus(type_, master):
    with quenlo.Simulator(type=type_, firmware="3.1", traffic=False) as sim:
        assert (sim.eeprom is not None) == master, "devices for the types that can be master"
        with connect(sim) as control:
            assert control.DeviceType == type_
            assert control.DeviceVersion == 3.1
            assert control.Transmit(0xA0, [0]) is master


def test_path_goes_away_when_closed():
    sim = quenlo.Simulator(firmware=0x23)
    path = sim.path
    assert os.path.exists(path) and repr(sim) == f"<quenlo.Simulator type 2 {path}>"
    sim.close()
    sim.close()
    assert sim.closed and not os.path.exists(path)
    with pytest.raises(ValueError, match="closed"):
        sim.eeprom


def test_a_master_script_that_does_not_parse():
    with quenlo.Simulator() as sim:
        with pytest.raises(ValueError, match="line 2"):
            sim.run_master_script("r4@0x50\nw9@0x50 1\n")


def test_the_seed_makes_the_traffic():
    def first(seed):
        with quenlo.Simulator(rate=1000, seed=seed) as sim, connect(sim) as control:
            messages = []
            control.on_message = messages.append
            assert control.run_until(lambda: len(messages) >= 10, TIMEOUT)
            assert sim.pumped >= 10
            return [m.raw for m in messages[:10]]
    assert first(7) == first(7)


@pytest.mark.parametrize("options, text", [
    ({"late_ack_ms": 60001}, "late_ack_ms"),
    ({"hang_up_after_s": -1}, "hang_up_after_s"),
    ({"stop_acking": 0x80}, "7-bit"),
    ({"stop_acking": 0x33}, "no device"),
    ({"noise": 0.001}, "noise"),
    ({"burst": 5, "burst_every_s": 0}, "burst_every_s"),
])
def test_fault_options_checked(options, text):
    with pytest.raises(ValueError, match=text):
        quenlo.Simulator(**options)


def test_faults_are_keywords_only():
    with pytest.raises(TypeError):
        quenlo.Simulator(2, "2.3", 100, 1, True, False, None, 300)


def test_a_hang_up_after_some_bytes_is_a_lost_device():
    # The handshake alone sends more than 40 bytes: the adapter goes away once connected.
    with quenlo.Simulator(hang_up_after_bytes=200, rate=500) as sim, connect(sim) as control:
        gone = []
        control.on_device_lost = lambda: gone.append(True)
        assert control.run_until(lambda: gone, TIMEOUT)
        assert sim.hung_up and sim.bytes_sent == 200


def test_a_device_that_stops_acknowledging_after_a_message():
    with quenlo.Simulator(traffic=False, stop_acking=0x50, stop_acking_after=1) as sim, \
            connect(sim, AckDetect=True) as control:
        messages = []
        control.on_message = messages.append
        control.write(0x50, bytes([0x00, 1]))
        with pytest.raises(quenlo.NackError) as refused:
            control.write(0x50, bytes([0x00, 2]))
        assert refused.value.index == 0, "its address"
        assert len(messages) >= 2 and not messages[-1].acks[0]
        # A start the control sends again for a late report is a message too: it is refused.
        assert messages[0].acks == [True] * 3
        assert not any(m.acks[0] for m in messages[1:])
        assert sim.eeprom[0] == 1, "the second write never reached it"
