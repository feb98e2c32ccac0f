#!/usr/bin/env python3
"""The whole `quenlo monitor` process at the link's full rate, as a user runs it.

Starts `quenlo sim --pace --rate 0` (a simulated adapter on a pseudo-terminal that sends as
fast as the agreed line speed lets it), then `quenlo monitor --device PATH --baud 921600
--format jsonl --duration N > /dev/null` against it, and reads the monitor's CPU time and
peak memory from /proc while it runs (the kernel's own account of the child, ru_maxrss, also
counts this script's memory from before the exec). The message count is the one the
monitor's closing line gives.

    bench/monitor_soak.py [--quenlo build/tools/quenlo/quenlo] [--duration 60] [--format jsonl]
                          [--ack-detect] [--filter-out]

--filter-out shows no message (--address of a device the simulated bus does not have): the
control's threads and the reading of each message's properties still run, the formatting and
the writing do not, so the difference to a normal run is what the output costs.

Prints what it measured, and as its last line one JSON object with the same figures.
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_QUENLO = os.path.join(HERE, "..", "build", "tools", "quenlo", "quenlo")
# No device of the simulated bus has this 7-bit address.
UNUSED_ADDRESS = "0x7F"


def start_sim(quenlo, rate):
    sim = subprocess.Popen(
        [quenlo, "sim", "--pace", "--rate", str(rate)],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    path = sim.stdout.readline().strip()
    if not path.startswith("/"):
        sim.terminate()
        sim.wait()
        sys.exit(f"monitor_soak: quenlo sim gave no device path (got {path!r})")
    return sim, path


def high_water_kib(pid):
    """The process's peak resident memory since its exec (VmHWM), 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_monitor(quenlo, path, args):
    command = [
        quenlo, "monitor", "--device", path, "--baud", str(args.baud),
        "--format", args.format, "--duration", str(args.duration),
    ]
    if args.ack_detect:
        command.append("--ack-detect")
    if args.filter_out:
        command += ["--address", UNUSED_ADDRESS]
    with tempfile.TemporaryFile(mode="w+") as err, open(os.devnull, "w") as null:
        began = time.monotonic()
        monitor = subprocess.Popen(command, stdout=null, stderr=err)
        peak_kib = 0
        while True:
            pid, status, usage = os.wait4(monitor.pid, os.WNOHANG)
            if pid != 0:
                break
            peak_kib = max(peak_kib, high_water_kib(monitor.pid))
            time.sleep(0.25)
        wall = time.monotonic() - began
        monitor.returncode = os.waitstatus_to_exitcode(status)
        err.seek(0)
        text = err.read()
    return monitor.returncode, text, usage, wall, peak_kib


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quenlo", default=DEFAULT_QUENLO)
    parser.add_argument("--duration", type=float, default=60.0)
    parser.add_argument("--format", default="jsonl", choices=["text", "jsonl", "csv"])
    parser.add_argument("--baud", type=int, default=921600)
    parser.add_argument("--rate", type=float, default=0, help="the simulator's messages/s")
    parser.add_argument("--ack-detect", action="store_true")
    parser.add_argument("--filter-out", action="store_true",
                        help="show no message: the process without formatting and output")
    args = parser.parse_args()

    quenlo = os.path.abspath(args.quenlo)
    if not os.access(quenlo, os.X_OK):
        sys.exit(f"monitor_soak: no quenlo command at {quenlo}: build it first, or give --quenlo")
    sim, path = start_sim(quenlo, args.rate)
    try:
        code, err, usage, wall, peak_kib = run_monitor(quenlo, path, args)
    finally:
        sim.send_signal(signal.SIGTERM)
        try:
            sim.wait(timeout=30)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim.wait()

    closing = [line for line in err.splitlines() if line.startswith("closed ")]
    found = re.search(r"after (\d+) messages?(?: \((\d+) seen\))?", closing[-1]) if closing else None
    if code != 0 or not found:
        sys.exit(f"monitor_soak: the monitor ended with exit {code}:\n{err}")
    shown = int(found.group(1))
    seen = int(found.group(2)) if found.group(2) else shown
    lost = closing[-1].split(", ", 1)[1] if ", " in closing[-1] else ""

    cpu = usage.ru_utime + usage.ru_stime
    result = {
        "format": args.format,
        "filter_out": args.filter_out,
        "duration_s": round(wall, 3),
        "messages": seen,
        "messages_shown": shown,
        "messages_per_s": round(seen / wall, 1),
        "user_s": round(usage.ru_utime, 3),
        "sys_s": round(usage.ru_stime, 3),
        "cpu_s": round(cpu, 3),
        "cpu_us_per_message": round(cpu / seen * 1e6, 3) if seen else None,
        "max_rss_kib": peak_kib,
        "lost": lost,
    }
    print(f"{seen} messages in {wall:.1f} s ({result['messages_per_s']:.0f}/s), {shown} shown, {lost}")
    print(f"monitor CPU {cpu:.2f} s (user {usage.ru_utime:.2f}, system {usage.ru_stime:.2f}): "
          f"{result['cpu_us_per_message']} us per message; max RSS {peak_kib} KiB")
    print(json.dumps(result))


if __name__ == "__main__":
    main()
