"""`python -m tarnex.deconvolve`: the program, run by its entry (app/entry.py)."""

from tarnex.deconvolve.app.entry import main

# Guarded: a batch's spawned workers import the main module again, and must not run the tool.
if __name__ == "__main__":
    raise SystemExit(main())
