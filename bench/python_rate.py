#!/usr/bin/env python3
"""How many bus messages a second a Python handler receives from the simulated adapter over a
pseudo-terminal: the control decodes the stream and hands each message to on_message.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_rate.py [--seconds 5] [--rate 0]

The last line is JSON: messages (received by the handler), seconds (of the run, from the
connection on), rate (messages a second) and lost (what the receive path had to drop).
"""
import argparse
import json
import time

import quenlo

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("--seconds", type=float, default=5.0, help="how long to receive")
parser.add_argument("--rate", type=float, default=0.0,
                    help="messages a second the adapter sends (0: as fast as the line takes)")
parser.add_argument("--type", type=int, default=2, help="the simulated adapter's device type")
parser.add_argument("--fields", action="store_true",
                    help="have the handler read every field of each message, too")
args = parser.parse_args()

received = 0


def count(message):
    global received
    received += 1


def count_with_fields(message):
    global received
    received += 1
    (message.address, message.data, message.acks, message.start, message.end, message.stop,
     message.repeated_start, message.transmitted, message.overrun)


with quenlo.Simulator(type=args.type, rate=args.rate) as sim, \
        quenlo.Control(device=sim.path) as control:
    control.on_message = count_with_fields if args.fields else count
    control.open()
    received = 0
    start = time.monotonic()
    control.run(args.seconds)
    seconds = time.monotonic() - start
    lost = control.losses.total

print(f"{received} messages in {seconds:.2f} s: {received / seconds:.0f} a second, {lost} lost")
print(json.dumps({"messages": received, "seconds": round(seconds, 3),
                  "rate": round(received / seconds, 1), "lost": lost}))
