#!/usr/bin/env python3
"""Many simulated adapters at the full link rate, each with its own monitor, on one machine.

For each N given: N `quenlo sim --type 1 --pace --rate 0` (each streams as fast as 921 600 baud
lets it), then N `quenlo monitor --device PATH --baud 921600 --format jsonl --duration D` with
their output to /dev/null, all at once. Per N: messages the simulators sent (their closing
counts) and dropped (their transmit buffers overran), messages the monitors received and lost
(their closing lines), the CPU time per message of the monitors and of the simulators, and the
slowest monitor's rate.

    bench/scale.py [--quenlo build-rel/tools/quenlo/quenlo] [--duration 10] N...

Prints a line per N, and as its last line one JSON object with every N's figures.
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_QUENLO = os.path.join(HERE, "..", "build-rel", "tools", "quenlo", "quenlo")
BAUD = 921600


def start_sims(quenlo, n):
    sims = []
    for _ in range(n):
        sim = subprocess.Popen([quenlo, "sim", "--type", "1", "--pace", "--rate", "0"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        sims.append(sim)
    paths = []
    for sim in sims:
        path = sim.stdout.readline().strip()
        if not path.startswith("/"):
            sys.exit(f"scale: quenlo sim gave no device path (got {path!r})")
        paths.append(path)
    return sims, paths


def stop(processes, sig=signal.SIGTERM):
    """Each process's stderr and rusage, after sig."""
    for p in processes:
        if p.poll() is None:
            p.send_signal(sig)
    done = []
    for p in processes:
        err = p.stderr.read()
        _, status, usage = os.wait4(p.pid, 0)
        done.append((os.waitstatus_to_exitcode(status), err, usage))
    return done


def cpu(usage):
    return usage.ru_utime + usage.ru_stime


def run(quenlo, n, duration):
    sims, paths = start_sims(quenlo, n)
    monitors = []
    began = time.monotonic()
    with open(os.devnull, "w") as null:
        for path in paths:
            monitors.append(subprocess.Popen(
                [quenlo, "monitor", "--device", path, "--baud", str(BAUD), "--format", "jsonl",
                 "--duration", str(duration)], stdout=null, stderr=subprocess.PIPE, text=True))
        # The monitors end by themselves after their duration.
        ended = [None] * n
        for i, m in enumerate(monitors):
            err = m.stderr.read()
            _, status, usage = os.wait4(m.pid, 0)
            ended[i] = (os.waitstatus_to_exitcode(status), err, usage)
    wall = time.monotonic() - began
    sim_ended = stop(sims)

    received = lost = 0
    slowest = None
    monitor_cpu = 0.0
    for code, err, usage in ended:
        closing = [line for line in err.splitlines() if line.startswith("closed ")]
        found = re.search(r"after (\d+) messages?(?: \((\d+) seen\))?", closing[-1]) if closing else None
        if code != 0 or not found:
            print(f"scale: a monitor ended with exit {code}: {err.strip()[-300:]}", file=sys.stderr)
            continue
        count = int(found.group(2) or found.group(1))
        received += count
        gone = re.search(r"(\d+) lost", closing[-1])
        lost += int(gone.group(1)) if gone else 0
        monitor_cpu += cpu(usage)
        rate = count / duration
        slowest = rate if slowest is None else min(slowest, rate)
    sent = dropped = sent_bytes = dropped_bytes = 0
    sim_cpu = 0.0
    counted = 0
    for _, err, usage in sim_ended:
        sim_cpu += cpu(usage)
        found = re.search(r"sent (\d+) messages? \((\d+) bytes\), dropped (\d+) messages? "
                          r"\((\d+) bytes\)", err)
        if found:
            counted += 1
            sent += int(found.group(1))
            sent_bytes += int(found.group(2))
            dropped += int(found.group(3))
            dropped_bytes += int(found.group(4))
    result = {
        "n": n,
        "seconds": round(wall, 2),
        "messages_sent": sent if counted else None,
        "bytes_sent": sent_bytes if counted else None,
        "messages_dropped_at_adapter": dropped if counted else None,
        "bytes_dropped_at_adapter": dropped_bytes if counted else None,
        "messages_received": received,
        "messages_lost_at_host": lost,
        "monitor_cpu_us_per_message": round(monitor_cpu / received * 1e6, 3) if received else None,
        "sim_cpu_us_per_message": round(sim_cpu / sent * 1e6, 3) if sent else
        (round(sim_cpu / received * 1e6, 3) if received else None),
        "slowest_monitor_messages_per_s": round(slowest, 1) if slowest else None,
    }
    print(f"N={n}: sent {result['messages_sent']} (dropped {result['messages_dropped_at_adapter']}), "
          f"received {received}, lost {lost}; CPU/message monitors "
          f"{result['monitor_cpu_us_per_message']} us, simulators {result['sim_cpu_us_per_message']} us; "
          f"slowest monitor {result['slowest_monitor_messages_per_s']}/s", flush=True)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quenlo", default=DEFAULT_QUENLO)
    parser.add_argument("--duration", type=float, default=10.0)
    parser.add_argument("n", type=int, nargs="+")
    args = parser.parse_args()
    quenlo = os.path.abspath(args.quenlo)
    if not os.access(quenlo, os.X_OK):
        sys.exit(f"scale: no quenlo command at {quenlo}: build it first, or give --quenlo")
    results = [run(quenlo, n, args.duration) for n in args.n]
    print(json.dumps({"benchmark": "scale", "duration_s": args.duration, "cores": os.cpu_count(),
                      "runs": results}))


if __name__ == "__main__":
    main()
