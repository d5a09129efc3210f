"""The program's name and version, as its messages and outputs give them."""

from __future__ import annotations

import os

PROG = "tarnex-deconvolve"
DISTRIBUTION = "tarnex-deconvolution"
# Written by the wheel's build into the package's folder (tarnex/deconvolve, one above this
# file's); a run from the source tree has none.
VERSION_FILE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "version.txt")


def version() -> str:
    try:
        with open(VERSION_FILE, encoding="ascii") as file:
            return file.read().strip()
    except OSError:
        return "(not installed)"
