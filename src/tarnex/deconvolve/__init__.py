"""The ``tarnex-deconvolve`` command: deconvolve a measured spectrum from a text file.

Run it as ``tarnex-deconvolve`` or ``python -m tarnex.deconvolve``; ``main`` is the entry.
Importing the package imports nothing heavy: the entry handles signals first.
"""


def main(argv: list[str] | None = None) -> int:
    """The program: see app/entry.py."""
    from tarnex.deconvolve.app.entry import main as entry_main

    return entry_main(argv)


__all__ = ["main"]
