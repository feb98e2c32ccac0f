#!/usr/bin/env python3
"""Prints the messages on the bus of an adapter until Ctrl-C: monitor.py [DEVICE|-] [SECONDS].

Without a device (or with -) it watches a simulated adapter."""
import contextlib
import sys

import quenlo


def show(m):
    start = "Sr" if m.repeated_start else "S "
    print(f"{m.start:%H:%M:%S.%f}"[:-3], start, f"{m.addr7:02x} {m.rw}", m.data.hex(" "),
          "P" if m.stop else "", flush=True)


device = sys.argv[1] if len(sys.argv) > 1 and sys.argv[1] != "-" else None
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else None
with contextlib.ExitStack() as stack, contextlib.suppress(KeyboardInterrupt):
    device = device or stack.enter_context(quenlo.Simulator()).path
    control = stack.enter_context(quenlo.Control(device=device, on_message=show))
    try:
        control.open()
    except quenlo.Error as e:
        sys.exit(f"monitor: {e}")
    control.run(seconds)
