"""Fixtures: the simulated adapter on a pseudo-terminal and a control connected to it."""
import os
import pathlib
import sys

import pytest

import quenlo

# Long enough for a loaded two-core machine; the tests wait for conditions, never for time.
TIMEOUT = 30.0

SOURCE_DIR = pathlib.Path(os.environ.get("QUENLO_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))


@pytest.fixture
def sim():
    """A type 2 adapter with the EEPROM and the sensor, sending generated traffic."""
    with quenlo.Simulator(type=2, rate=500) as s:
        yield s


@pytest.fixture
def quiet_sim():
    """A type 2 adapter with the EEPROM and the sensor and no traffic but the control's own."""
    with quenlo.Simulator(type=2, traffic=False) as s:
        yield s


def connect(sim, **properties):
    control = quenlo.Control(device=sim.path, **properties)
    control.open(timeout=TIMEOUT)
    return control


@pytest.fixture
def control(quiet_sim):
    """A control connected to quiet_sim, acknowledges watched."""
    with connect(quiet_sim, AckDetect=True) as c:
        yield c


def run_script(path, *args):
    """Runs a script of the project with this interpreter and the module under test."""
    import subprocess
    return subprocess.run([sys.executable, str(SOURCE_DIR / path), *map(str, args)],
                          capture_output=True, text=True, timeout=120)
