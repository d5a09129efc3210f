"""The program's name and version, as its messages and outputs give them."""

from __future__ import annotations

from importlib import metadata

PROG = "tarnex-deconvolve"
DISTRIBUTION = "tarnex-deconvolution"


def version() -> str:
    try:
        return metadata.version(DISTRIBUTION)
    except metadata.PackageNotFoundError:
        return "(not installed)"
