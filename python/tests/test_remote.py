"""Adapters served over the network: device="rfc2217://HOST:PORT" through the real ser2net on
127.0.0.1 (skipped without it), and the errors of a port nobody serves."""
import errno
import os
import socket
import subprocess
import time

import pytest

import quenlo
from conftest import TIMEOUT

SER2NET = "/usr/sbin/ser2net"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    want = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as table:
        return any(f[1] == want and f[3] == "0A"
                   for f in (line.split() for line in table) if len(f) > 3)


@pytest.fixture
def served(quiet_sim, tmp_path):
    """The URL of quiet_sim served by ser2net with RFC 2217 on a free port."""
    if not os.access(SER2NET, os.X_OK):
        pytest.skip(f"{SER2NET} is missing: install the Debian package ser2net")
    port = free_port()
    config = tmp_path / "ser2net.yaml"
    config.write_text("%YAML 1.1\n---\nconnection: &quenlo\n"
                      f"  accepter: telnet(rfc2217),tcp,127.0.0.1,{port}\n"
                      f"  connector: serialdev,{quiet_sim.path},115200n81,local\n")
    server = subprocess.Popen([SER2NET, "-n", "-u", "-c", str(config)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + TIMEOUT
    while not listening(port):
        assert server.poll() is None, "ser2net ended"
        assert time.monotonic() < deadline, "ser2net does not listen"
        time.sleep(0.01)
    yield f"rfc2217://127.0.0.1:{port}"
    server.terminate()
    server.wait()


def test_transfers_through_ser2net(served, quiet_sim):
    with quenlo.Control(device=served, BaudRate=921600) as control:
        control.open(timeout=TIMEOUT)
        assert control.device == served
        assert control.DeviceType == 2
        assert control.BaudRate == 921600
        data = b"\xff\x00\xff\xff\xf4"
        assert control.write(0x50, b"\x40" + data) is None
        assert quiet_sim.eeprom[0x40:0x45] == data
        assert control.read(0x50, 5, register=0x40) == data


def test_a_port_nobody_serves():
    url = f"rfc2217://127.0.0.1:{free_port()}"
    with quenlo.Control(device=url) as control:
        with pytest.raises(quenlo.Error) as caught:
            control.open(timeout=TIMEOUT)
    assert caught.value.errno == errno.ECONNREFUSED
