#!/usr/bin/env python3
"""The far end of a serial line that sends back every byte it gets: a new pseudo-terminal in raw
mode, its path on the first line of stdout, then an echo of everything until stdin closes or a
signal ends it. tests/wine/build_check.sh maps a COM port to it for the serial tests under Wine."""
import os
import select
import sys
import tty

master, slave = os.openpty()
tty.setraw(master)
tty.setraw(slave)
print(os.ttyname(slave), flush=True)
# The slave stays open here too, so that the master never sees a hang-up between two openers.
while True:
    ready, _, _ = select.select([master, sys.stdin], [], [])
    if sys.stdin in ready and not os.read(sys.stdin.fileno(), 4096):
        break
    if master in ready:
        data = os.read(master, 65536)
        view = memoryview(data)
        while view:
            view = view[os.write(master, view):]
