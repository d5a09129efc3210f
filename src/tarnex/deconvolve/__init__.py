"""The ``tarnex-deconvolve`` command: deconvolve a measured spectrum from a text file.

Run it as ``tarnex-deconvolve`` or ``python -m tarnex.deconvolve``; ``main`` is the entry.
"""

from __future__ import annotations

from typing import Any

__all__ = ["main"]


def __getattr__(name: str) -> Any:
    # The command is imported when asked for: a library user of the package's modules does not
    # take on the command's start-up (its thread setting among it).
    if name == "main":
        from tarnex.deconvolve.cli import main

        return main
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
