"""The program's name and version, as its messages and outputs give them."""

from __future__ import annotations

PROG = "tarnex-deconvolve"
DISTRIBUTION = "tarnex-deconvolution"


def version() -> str:
    from importlib import metadata  # costs a tenth of a second at start-up, for a run that may not ask

    try:
        return metadata.version(DISTRIBUTION)
    except metadata.PackageNotFoundError:
        return "(not installed)"
