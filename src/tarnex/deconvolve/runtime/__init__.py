"""What every part of the tool runs on: the program's name and version (about.py), its one-line
errors (errors.py), signals (signals.py), quiet third-party logs (logs.py), the memory it may use
(memory.py), the progress display (progress.py) and whole-or-nothing output files (output.py).
Nothing here imports the rest of the tool."""
