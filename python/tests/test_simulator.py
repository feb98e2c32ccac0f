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
