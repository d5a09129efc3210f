"""The program's entry: SIGINT and SIGTERM are held from its first line, before anything heavy
is imported, and handled from then on.

NumPy, the native module and the rest of the tool are imported with both signals held, so that
an interrupt cannot leave a module half-initialised; a signal that came meanwhile ends the run
as soon as the imports are done. Until main() runs, only the standard library's `signal` and
`importlib` are imported.
"""

from __future__ import annotations

import importlib
import os
import signal

HELD = {signal.SIGINT, signal.SIGTERM}


def main(argv: list[str] | None = None) -> int:
    """Run the command line `argv` (default: the process's) and return the exit status."""
    unheld = signal.pthread_sigmask(signal.SIG_BLOCK, HELD)
    # The tool's linear algebra is thousands of tiny systems: BLAS threads only cost it, in
    # start-up (NumPy's BLAS starts them on import) and in waking them. A user's setting is kept.
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    from tarnex.deconvolve.runtime import signals

    try:
        with signals.held(unheld):
            signals.install()
            cli = importlib.import_module("tarnex.deconvolve.app.cli")
        status: int = cli.main(argv)
        swallowed = signals.received()
        if swallowed is not None:  # a library caught the signal's exception: the run still ends by it
            status = signals.say(swallowed)
        signals.ignore_from_now()
    except BaseException as error:
        # A second signal meanwhile is not raised: this block handles the first.
        status = signals.ending_status(error)
        signals.ignore_from_now()
    return status
