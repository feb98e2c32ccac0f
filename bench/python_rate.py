#!/usr/bin/env python3
"""How many bus messages a second Python receives from simulated adapters over pseudo-terminals:
each control decodes its stream and hands the messages to a handler, one at a time
(on_message) or a list per turn of the loop (--batch: on_messages; --compact: on_records, the
same list as compact quenlo.Record tuples).

    PYTHONPATH=build/python /usr/bin/python3 bench/python_rate.py [--seconds 5] [--rate 0]
    ... --controls 32 --link --batch    # 32 adapters at 921600 baud, one pump for them all
    ... --batch --compact                # one adapter flooding, records instead of Messages

With --controls N, one process runs N adapters and N controls, all on one thread with one
pump for them all (quenlo.run). --link paces each adapter
at its line's rate (921600 baud) instead of flooding the pseudo-terminal. The last line is
JSON: messages (received by the handlers), seconds (of the run, from the connections on),
rate (messages a second), lost (bytes and messages the receive paths had to drop), and the
settings of the run.
"""
import argparse
import contextlib
import json
import time

import quenlo

LINK_BAUD = 921600

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("--seconds", type=float, default=5.0, help="how long to receive")
parser.add_argument("--rate", type=float, default=0.0,
                    help="messages a second each adapter sends (0: as fast as the line takes)")
parser.add_argument("--type", type=int, default=2, help="the simulated adapters' device type")
parser.add_argument("--fields", action="store_true",
                    help="have the handler read every field of each message, too")
parser.add_argument("--batch", action="store_true",
                    help="receive with on_messages, a list per turn of the loop")
parser.add_argument("--compact", action="store_true",
                    help="receive with on_records, a list of quenlo.Record per turn (implies "
                         "--batch)")
parser.add_argument("--controls", type=int, default=1, help="adapters and controls (1 to 64)")
parser.add_argument("--link", action="store_true",
                    help=f"pace each adapter at its line's rate, {LINK_BAUD} baud")
args = parser.parse_args()
if not 1 <= args.controls <= 64:
    parser.error("--controls takes 1 to 64")
if args.compact:
    args.batch = True

received = 0


def read_fields(message):
    (message.address, message.data, message.acks, message.start, message.end, message.stop,
     message.repeated_start, message.transmitted, message.overrun)


def read_record_fields(record):
    (record.address, record.data, record.address_acked, record.data_acked, record.ts,
     record.end_ts, record.stop, record.repeated_start, record.transmitted, record.overrun)


def count_records(records):
    global received
    received += len(records)
    if args.fields:
        for record in records:
            read_record_fields(record)


def count(message):
    global received
    received += 1
    if args.fields:
        read_fields(message)


def count_batch(messages):
    global received
    received += len(messages)
    if args.fields:
        for message in messages:
            read_fields(message)


with contextlib.ExitStack() as stack:
    controls = []
    for _ in range(args.controls):
        sim = stack.enter_context(quenlo.Simulator(type=args.type, rate=args.rate,
                                                   pace=args.link))
        properties = {"BaudRate": LINK_BAUD} if args.link else {}
        controls.append(stack.enter_context(quenlo.Control(device=sim.path, **properties)))
    for control in controls:
        if args.compact:
            control.on_records = count_records
        elif args.batch:
            control.on_messages = count_batch
        else:
            control.on_message = count
    # Opening one blocks the thread for its wake sequence, while those already open send:
    # what they lost meanwhile is counted before the run, once a turn of the pump has seen it.
    for control in controls:
        control.open()
    quenlo.run(controls, 0.5)
    received = 0
    before = sum(c.losses.total for c in controls)
    start = time.monotonic()
    quenlo.run(controls, args.seconds)
    seconds = time.monotonic() - start
    lost = sum(c.losses.total for c in controls) - before

print(f"{received} messages in {seconds:.2f} s from {args.controls} adapter(s): "
      f"{received / seconds:.0f} a second, {lost} lost")
print(json.dumps({"messages": received, "seconds": round(seconds, 3),
                  "rate": round(received / seconds, 1), "lost": lost,
                  "controls": args.controls, "batch": args.batch, "compact": args.compact,
                  "fields": args.fields, "link": args.link}))
