#!/usr/bin/env python3
"""What `quenlo monitor --format jsonl` costs beside just reading the same stream.

One simulated adapter (`quenlo sim --type 1 --pace --rate 0`: a monitoring-only adapter that
streams as fast as 921 600 baud lets it) serves two readers in turn, several rounds each:

- the whole command, `quenlo monitor --device PATH --baud 921600 --format jsonl --duration D`
  with its output to /dev/null;
- a minimal reader: this script runs the adapter's handshake itself (wake, start, speed, start
  of monitoring), then hands the open port for D seconds to `bench/min_reader` (poll, read 4096,
  write to /dev/null), or with `--reader dd` to `dd bs=4096 of=/dev/null` (blocking reads, no
  poll: cheaper still). Only the reader's CPU time counts.

Both read the same paced stream; the reader's message count is its bytes over the stream's mean
message length (from the simulator's closing count). Each round's cost is CPU microseconds a message (the kernel's account of the
child, user + system); the result is the median over the rounds.

    bench/monitor_vs_reader.py [--quenlo build-rel/tools/quenlo/quenlo] [--rounds 3] [--format jsonl]
                               [--duration 5]

Prints each round, and as its last line one JSON object with both costs and their ratio.
"""

import argparse
import json
import os
import re
import select
import signal
import statistics
import subprocess
import sys
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_QUENLO = os.path.join(HERE, "..", "build-rel", "tools", "quenlo", "quenlo")
BAUD = 921600

# The adapter's side of the handshake, as the host drives it.
CMD_WAKE = 0x00
CMD_START = 0xE2
CMD_MONITOR = 0x0D
CMD_CLOSE = 0x11
TOK_SYNC = 0xF0
CR = 0x0D
SPEEDS = {4800: termios.B4800, 115200: termios.B115200, 921600: termios.B921600}


def start_sim(quenlo):
    sim = subprocess.Popen([quenlo, "sim", "--type", "1", "--pace", "--rate", "0"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    path = sim.stdout.readline().strip()
    if not path.startswith("/"):
        sim.terminate()
        sim.wait()
        sys.exit(f"monitor_vs_reader: quenlo sim gave no device path (got {path!r})")
    return sim, path


def stop_sim(sim):
    sim.send_signal(signal.SIGTERM)
    try:
        _, err = sim.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        sim.kill()
        _, err = sim.communicate()
    return err


def set_speed(fd, baud):
    attrs = termios.tcgetattr(fd)
    attrs[0] = attrs[1] = attrs[3] = 0  # raw: no input, output or local processing
    attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
    attrs[4] = attrs[5] = SPEEDS[baud]
    attrs[6][termios.VMIN] = 1
    attrs[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


def read_until(fd, want, limit_s=3.0):
    """Bytes read until want(bytes) holds; None past the limit."""
    got = b""
    end = time.monotonic() + limit_s
    while not want(got):
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None
        got += os.read(fd, 4096)
    return got


def handshake(path):
    """An open port on which the adapter streams the bus at BAUD."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    set_speed(fd, 4800)
    os.write(fd, bytes([CMD_WAKE, CMD_WAKE]))
    time.sleep(0.2)
    set_speed(fd, 115200)
    termios.tcflush(fd, termios.TCIFLUSH)
    os.write(fd, bytes([CMD_START]))
    ident = read_until(fd, lambda b: TOK_SYNC in b and len(b) - b.index(TOK_SYNC) >= 3)
    if ident is None:
        sys.exit("monitor_vs_reader: the adapter did not answer the start")
    command = b"b%d\r" % (BAUD // 1000)
    os.write(fd, command)
    # The echo, then a reply of its own that ends with a carriage return too.
    if read_until(fd, lambda b: b.count(bytes([CR])) >= 2) is None:
        sys.exit("monitor_vs_reader: the adapter did not answer the speed command")
    set_speed(fd, BAUD)
    time.sleep(0.02)
    os.write(fd, bytes([CMD_MONITOR]))
    return fd


def run_monitor(quenlo, path, duration, output_format):
    command = [quenlo, "monitor", "--device", path, "--baud", str(BAUD), "--format", output_format,
               "--duration", str(duration)]
    with open(os.devnull, "w") as null:
        began = time.monotonic()
        monitor = subprocess.Popen(command, stdout=null, stderr=subprocess.PIPE, text=True)
        err = monitor.stderr.read()
        _, status, usage = os.wait4(monitor.pid, 0)
        wall = time.monotonic() - began
    closing = [line for line in err.splitlines() if line.startswith("closed ")]
    found = re.search(r"after (\d+) messages?", closing[-1]) if closing else None
    if os.waitstatus_to_exitcode(status) != 0 or not found:
        sys.exit(f"monitor_vs_reader: the monitor failed:\n{err}")
    messages = int(found.group(1))
    # The connection's own second or so (wake, handshake) is not streaming time.
    streaming = min(wall, duration)
    return {"cpu_s": usage.ru_utime + usage.ru_stime, "messages": messages,
            "rate": messages / streaming}


def run_reader(path, duration, command):
    fd = handshake(path)
    # A shell that runs this in the background leaves SIGINT ignored; the reader is to hear it.
    reader = subprocess.Popen(command, stdin=fd,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                              preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    time.sleep(duration)
    # Both readers tell what they copied when interrupted.
    reader.send_signal(signal.SIGINT)
    err = reader.stderr.read()
    _, _, usage = os.wait4(reader.pid, 0)
    os.write(fd, bytes([CMD_CLOSE]))
    os.close(fd)
    found = re.search(r"^(\d+) bytes", err, re.M)
    if not found:
        sys.exit(f"monitor_vs_reader: the reader said no byte count:\n{err}")
    return {"cpu_s": usage.ru_utime + usage.ru_stime, "bytes": int(found.group(1))}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quenlo", default=DEFAULT_QUENLO)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--duration", type=float, default=5.0)
    parser.add_argument("--format", default="jsonl", choices=["jsonl", "text", "csv", "pcap"],
                        help="the monitor's output format (default jsonl, the target's)")
    parser.add_argument("--reader", choices=["poll", "dd"], default="poll",
                        help="poll: bench/min_reader (poll, read, write); dd: dd bs=4096")
    parser.add_argument("--min-reader", help="the min_reader program (default: beside the "
                        "quenlo command's build, bench/min_reader)")
    args = parser.parse_args()
    quenlo = os.path.abspath(args.quenlo)
    if args.reader == "dd":
        reader_command = ["dd", "bs=4096", "of=/dev/null"]
    else:
        min_reader = args.min_reader or os.path.join(
            os.path.dirname(quenlo), "..", "..", "bench", "min_reader")
        if not os.access(min_reader, os.X_OK):
            sys.exit(f"monitor_vs_reader: no min_reader at {min_reader}: build the benchmarks "
                     "(ninja -C build-rel min_reader), give --min-reader, or use --reader dd")
        reader_command = [os.path.abspath(min_reader)]
    if not os.access(quenlo, os.X_OK):
        sys.exit(f"monitor_vs_reader: no quenlo command at {quenlo}: build it, or give --quenlo")

    sim, path = start_sim(quenlo)
    monitors, readers = [], []
    try:
        for n in range(args.rounds):
            monitors.append(run_monitor(quenlo, path, args.duration, args.format))
            readers.append(run_reader(path, args.duration, reader_command))
            print(f"round {n + 1}: monitor {monitors[-1]['messages']} messages, "
                  f"{monitors[-1]['cpu_s']:.3f} s CPU; reader {readers[-1]['bytes']} bytes, "
                  f"{readers[-1]['cpu_s']:.3f} s CPU", flush=True)
    finally:
        sim_err = stop_sim(sim)
    # The paced stream has a fixed byte rate; its messages a mean length the simulator's
    # closing count gives (else the line's byte rate over the best monitor rate).
    sim_lines = [line for line in sim_err.splitlines() if "sent" in line]
    counts = re.search(r"sent (\d+) messages? \((\d+) bytes\)", sim_lines[-1]) if sim_lines else None
    if counts and int(counts.group(1)) > 0:
        bytes_per_message = int(counts.group(2)) / int(counts.group(1))
    else:
        bytes_per_message = BAUD / 10 / max(m["rate"] for m in monitors)
    monitor_costs = [m["cpu_s"] / m["messages"] * 1e6 for m in monitors]
    reader_costs = [r["cpu_s"] / (r["bytes"] / bytes_per_message) * 1e6 for r in readers]
    rates = [m["rate"] for m in monitors]
    for n, (a, b) in enumerate(zip(monitor_costs, reader_costs)):
        print(f"round {n + 1}: monitor {a:.2f} us/message, reader {b:.2f} us/message")
    monitor = statistics.median(monitor_costs)
    reader = statistics.median(reader_costs)
    result = {
        "benchmark": "monitor_vs_reader",
        "reader": args.reader,
        "format": args.format,
        "rounds": args.rounds,
        "duration_s": args.duration,
        "messages_per_s": round(statistics.median(rates), 1),
        "monitor_cpu_us_per_message": round(monitor, 3),
        "reader_cpu_us_per_message": round(reader, 3),
        "ratio": round(monitor / reader, 2) if reader > 0 else None,
        "monitor_rounds": [round(x, 3) for x in monitor_costs],
        "reader_rounds": [round(x, 3) for x in reader_costs],
        "bytes_per_message": round(bytes_per_message, 3),
        "sim": sim_lines[-1] if sim_lines else "",
    }
    print(f"monitor {monitor:.2f} us/message, reader {reader:.2f} us/message: "
          f"ratio {result['ratio']}")
    print(json.dumps(result))


if __name__ == "__main__":
    main()
