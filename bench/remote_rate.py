#!/usr/bin/env python3
"""Messages a second and loss at 921600 baud through ser2net (RFC 2217 on 127.0.0.1), against
the same run on the simulated adapter's pseudo-terminal directly.

    PYTHONPATH=build/python /usr/bin/python3 bench/remote_rate.py [--seconds 5] [--rate 0]

Each run has a simulated adapter of its own, paced at its line's rate (921600 baud) and sending
as fast as the line takes (--rate 0) or at a rate; the control receives with on_messages. For
the remote run ser2net (/usr/sbin/ser2net, the Debian package) serves the adapter's
pseudo-terminal on a free port with a configuration of its own, and the control opens
rfc2217://127.0.0.1:PORT. lost is what the receive path had to drop (its count); missing is what
the adapter sent in the window and the handler did not get (it includes what was still on the
way at the end). The last line is JSON: {"direct": {...}, "remote": {...}, "ratio": remote's
rate over direct's}.
"""
import argparse
import json
import os
import socket
import subprocess
import tempfile
import time

import quenlo

LINK_BAUD = 921600
SER2NET = "/usr/sbin/ser2net"

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("--seconds", type=float, default=5.0, help="how long each run receives")
parser.add_argument("--rate", type=float, default=0.0,
                    help="messages a second the adapter sends (0: as fast as the line takes)")
args = parser.parse_args()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    want = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as table:
        return any(f[1] == want and f[3] == "0A"
                   for f in (line.split() for line in table) if len(f) > 3)


class Ser2net:
    """ser2net serving one device with RFC 2217 on a free port of 127.0.0.1."""

    def __init__(self, device):
        self.dir = tempfile.TemporaryDirectory(prefix="quenlo-ser2net-")
        self.port = free_port()
        config = os.path.join(self.dir.name, "ser2net.yaml")
        with open(config, "w") as f:
            f.write("%YAML 1.1\n---\nconnection: &quenlo\n"
                    f"  accepter: telnet(rfc2217),tcp,127.0.0.1,{self.port}\n"
                    f"  connector: serialdev,{device},115200n81,local\n")
        # -u: no UUCP lock files.
        self.process = subprocess.Popen([SER2NET, "-n", "-u", "-c", config],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not listening(self.port):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("ser2net did not start")
            time.sleep(0.01)
        self.url = f"rfc2217://127.0.0.1:{self.port}"

    def close(self):
        self.process.terminate()
        self.process.wait()
        self.dir.cleanup()


def run(remote):
    with quenlo.Simulator(rate=args.rate, pace=True) as sim:
        server = Ser2net(sim.path) if remote else None
        try:
            received = 0

            def count(messages):
                nonlocal received
                received += len(messages)

            device = server.url if remote else sim.path
            with quenlo.Control(device=device, BaudRate=LINK_BAUD) as control:
                control.on_messages = count
                control.open()
                quenlo.run([control], 0.5)
                received = 0
                lost_before = control.losses.total
                pumped_before = sim.pumped
                start = time.monotonic()
                quenlo.run([control], args.seconds)
                seconds = time.monotonic() - start
                pumped = sim.pumped - pumped_before
                lost = control.losses.total - lost_before
        finally:
            if server:
                server.close()
    return {"messages": received, "seconds": round(seconds, 3),
            "rate": round(received / seconds, 1), "lost": lost,
            "missing": max(0, pumped - received)}


if not os.access(SER2NET, os.X_OK):
    raise SystemExit(f"{SER2NET} is missing: install the Debian package ser2net")
direct = run(remote=False)
remote = run(remote=True)
for name, r in (("direct", direct), ("remote", remote)):
    print(f"{name}: {r['messages']} messages in {r['seconds']:.2f} s at {LINK_BAUD} baud: "
          f"{r['rate']:.0f} a second, {r['lost']} lost, {r['missing']} missing")
print(json.dumps({"direct": direct, "remote": remote, "baud": LINK_BAUD,
                  "ratio": round(remote["rate"] / direct["rate"], 3) if direct["rate"] else None}))
