#!/usr/bin/env python3
"""Writes text into the EEPROM at 0x50 on the simulated bus and reads it back."""
import sys

import quenlo

text = (sys.argv[1] if len(sys.argv) > 1 else "hello").encode()[:15]  # within one page
with quenlo.Simulator(traffic=False) as sim, quenlo.Control(device=sim.path) as control:
    messages = []
    control.on_message = messages.append
    control.open()
    # The control takes the 8-bit address byte: 0xA0 writes to 0x50. The first byte written
    # sets the EEPROM's pointer, the rest is stored from there.
    control.Transmit(0xA0, bytes([0x00]) + text)
    # The pointer again, then, after a repeated start, a read of as many bytes.
    control.Transmit(0xA0, [0x00], RequestLength=len(text))
    if not control.run_until(lambda: any(m.rw == "R" for m in messages), timeout=10):
        sys.exit("eeprom: the read-back never came")
    read = next(m.data for m in messages if m.rw == "R")
    print(f"wrote {text!r}, read back {read!r}")
    sys.exit(0 if read == text else 1)
