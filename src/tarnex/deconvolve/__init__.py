"""The ``tarnex-deconvolve`` command: deconvolve a measured spectrum from a text file.

Run it as ``tarnex-deconvolve`` or ``python -m tarnex.deconvolve``; ``main`` is the entry.
"""

from tarnex.deconvolve.cli import main

__all__ = ["main"]
