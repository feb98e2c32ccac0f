#!/usr/bin/env python3
"""Prints the folder under PREFIX where this Python finds modules: site_dir.py PREFIX.

Relative to PREFIX: lib/pythonX.Y/site-packages for a virtual environment, the nearest of the
interpreter's own site folders under PREFIX when it has one there (Debian's
/usr/local/lib/pythonX.Y/dist-packages for /usr/local), and lib/pythonX.Y/site-packages otherwise, for PYTHONPATH to name."""
import os
import site
import sys

prefix = os.path.realpath(sys.argv[1])
version = f"python{sys.version_info.major}.{sys.version_info.minor}"
default = os.path.join("lib", version, "site-packages")
if not os.path.exists(os.path.join(prefix, "pyvenv.cfg")):
    # Under /usr, Debian's python searches /usr/local/... too: the nearest folder is the one.
    found = [os.path.relpath(os.path.realpath(folder), prefix) for folder in site.getsitepackages()
             if os.path.realpath(folder).startswith(prefix + os.sep)]
    if found:
        default = min(found, key=lambda folder: folder.count(os.sep))
print(default)
