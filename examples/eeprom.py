#!/usr/bin/env python3
"""Writes text into the EEPROM at 0x50 on the simulated bus and reads it back.

The EEPROM holds 256 bytes in pages of 16: a write stores its bytes from the pointer on but
wraps within the page it points into, so a longer text is written a page at a time.
"""
import sys

import quenlo

EEPROM_SIZE = 256
PAGE_SIZE = 16

text = (sys.argv[1] if len(sys.argv) > 1 else "hello").encode()
if not text or len(text) > EEPROM_SIZE:
    sys.exit(f"eeprom: the text must be 1 to {EEPROM_SIZE} bytes (the EEPROM's size)")
pages = [(start, text[start:start + PAGE_SIZE]) for start in range(0, len(text), PAGE_SIZE)]

with quenlo.Simulator(traffic=False) as sim, quenlo.Control(device=sim.path) as control:
    messages = []
    control.on_message = messages.append
    control.open()
    # The control takes the 8-bit address byte: 0xA0 writes to 0x50. The first byte written
    # sets the EEPROM's pointer, the rest is stored from there. Transfers run in turn.
    for start, page in pages:
        control.Transmit(0xA0, bytes([start]) + page)
    # Each page's pointer again, then, after a repeated start, a read of as many bytes.
    for start, page in pages:
        control.Transmit(0xA0, [start], RequestLength=len(page))

    def reads():
        return [m.data for m in messages if m.rw == "R"]

    if not control.run_until(lambda: len(reads()) == len(pages), timeout=10):
        sys.exit("eeprom: the read-back never came")
    read = b"".join(bytes(r) for r in reads())
    print(f"wrote {text!r}, read back {read!r}")
    sys.exit(0 if read == text else 1)
