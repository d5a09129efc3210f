"""SIGINT and SIGTERM end the tool with one line, its files cleaned up.

SIGTERM raises Terminated, so that it unwinds like Ctrl-C and every staged file is removed.
While the main thread is inside native code that does not look at signals (building the
response, iterating), a watcher thread sees the signal arrive: if the main thread has not
reacted within a moment, the watcher ends the process itself. That is safe because nothing is
staged then.
"""

from __future__ import annotations

import contextlib
import os
import signal
import sys
import threading
from collections.abc import Iterator
from types import FrameType

PROG = "tarnex-deconvolve"
GRACE_SECONDS = 0.5
NAMES: dict[int, str] = {signal.SIGINT: "interrupted", signal.SIGTERM: "terminated"}


class Terminated(BaseException):
    """SIGTERM arrived."""


def _terminate(signum: int, frame: FrameType | None) -> None:
    raise Terminated


def _on_main_thread() -> bool:
    """Signal handlers belong to the main thread; main() called from another leaves them be."""
    return threading.current_thread() is threading.main_thread()


def install() -> None:
    if _on_main_thread():
        signal.signal(signal.SIGTERM, _terminate)


def exit_status(signum: int) -> int:
    return 128 + signum


@contextlib.contextmanager
def abandon_on_signal() -> Iterator[None]:
    """Let SIGINT and SIGTERM end the process during work that holds no staged file."""
    if not _on_main_thread():
        yield
        return
    reader, writer = os.pipe()
    os.set_blocking(writer, False)
    previous = signal.set_wakeup_fd(writer, warn_on_full_buffer=False)
    left = threading.Event()

    def watch() -> None:
        while True:
            received = os.read(reader, 1)
            if left.is_set() or not received:
                return
            signum = received[0]
            if signum in NAMES and not left.wait(GRACE_SECONDS):
                sys.stderr.write(f"\r\033[K{PROG}: {NAMES[signum]}\n" if sys.stderr.isatty()
                                 else f"{PROG}: {NAMES[signum]}\n")
                sys.stderr.flush()
                os._exit(exit_status(signum))

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        yield
    finally:
        left.set()
        signal.set_wakeup_fd(previous)
        os.write(writer, b"\0")
        watcher.join()
        os.close(reader)
        os.close(writer)
