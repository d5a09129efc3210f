"""SIGINT and SIGTERM end the tool with one line and 128 + the signal's number, its files cleaned up.

Which status says what: 130 or 143 means no named file changed (staged files are removed);
what was already written to a stream by then (a batch's lines on standard output, as each
spectrum is done) stays written. The commit, from the first write of an output stream to the
last rename, is one step (`committing`): a signal during it waits, and once it is done the run
ends with its own status (0, or 1 when a batch's spectrum failed), every output complete.

The first signal decides how the run ends: SIGINT raises KeyboardInterrupt, SIGTERM raises
Terminated, so that either unwinds and every staged file is removed; the run's status is the
first signal's, whatever that exception became on its way out (a library may wrap it, or
swallow it). A second signal while the first unwinds is not raised again: it would cut the
cleanup short. `held` delays both over stretches that must not be cut: an import (an extension
module interrupted half-way can crash the interpreter when it shuts down), or making a
temporary file and registering its removal.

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
from collections.abc import Iterable, Iterator
from types import FrameType

from tarnex.deconvolve.runtime.about import PROG
from tarnex.deconvolve.runtime.progress import ERASE

GRACE_SECONDS = 0.5
NAMES: dict[int, str] = {signal.SIGINT: "interrupted", signal.SIGTERM: "terminated"}
HANDLED = frozenset(NAMES)


class Terminated(BaseException):
    """SIGTERM arrived."""


class _State:
    first: int | None = None  # the first signal of the run
    holding = 0  # depth of `held` stretches on the main thread
    owed = False  # a signal arrived while held, to be raised when the stretch ends
    committed = False  # the outputs are in place: the run ends as it would have without signals


def _exception(signum: int) -> BaseException:
    return KeyboardInterrupt() if signum == signal.SIGINT else Terminated()


def _signal_of(error: BaseException | None) -> int | None:
    """The signal behind an exception, looking through what it was wrapped in."""
    seen: set[int] = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if isinstance(error, KeyboardInterrupt):
            return signal.SIGINT
        if isinstance(error, Terminated):
            return signal.SIGTERM
        error = error.__cause__ or error.__context__
    return None


def _on_signal(signum: int, frame: FrameType | None) -> None:
    if _State.committed:
        return  # caught on another thread during the commit, handled here after it: too late to matter
    if _State.first is None:
        _State.first = signum
    elif _signal_of(sys.exc_info()[1]) is not None:
        return  # the first is on its way out: let its cleanup finish
    if _State.holding:
        _State.owed = True
        return
    raise _exception(_State.first)


def _on_main_thread() -> bool:
    """Signal handlers belong to the main thread; main() called from another leaves them be."""
    return threading.current_thread() is threading.main_thread()


def install() -> None:
    """Handle SIGINT and SIGTERM, unless the process was started with them ignored (as a
    shell starts a background job): then they stay ignored."""
    if not _on_main_thread():
        return
    _State.committed = False  # a run of its own, though an earlier one ran in this process
    for signum in HANDLED:
        if signal.getsignal(signum) != signal.SIG_IGN:
            signal.signal(signum, _on_signal)


def ignore_from_now() -> None:
    """The run has ended: later signals change nothing (the interpreter would otherwise give
    them back their default action while it shuts down, and die of them)."""
    if _on_main_thread():
        for signum in HANDLED:
            signal.signal(signum, signal.SIG_IGN)


def received() -> int | None:
    """The first SIGINT or SIGTERM of the run, if one came before its outputs were committed."""
    return None if _State.committed else _State.first


@contextlib.contextmanager
def committing() -> Iterator[None]:
    """The commit of the outputs as one step: SIGINT and SIGTERM held while the block writes
    the streams and moves the staged files into place. When it completes, a signal that came
    meanwhile (or later) changes nothing: the outputs are complete and the run's status is its
    own. When it fails, a signal that came is raised as `held` raises it."""
    with held():
        yield
        if _handled_here():
            _State.committed = True
            _State.owed = False
            ignore_from_now()  # a signal blocked meanwhile is discarded when the mask is lifted


def _handled_here() -> bool:
    """Whether this process's SIGINT and SIGTERM are the tool's (install): a program that calls
    the tool's main() keeps its own handlers, and its own say after the commit."""
    return _on_main_thread() and all(signal.getsignal(signum) is _on_signal for signum in HANDLED)


@contextlib.contextmanager
def held(unheld: Iterable[int] | None = None) -> Iterator[None]:
    """Delay SIGINT and SIGTERM until the block ends; one that came meanwhile is raised then.
    The mask keeps the signal from this thread; the count covers one that another thread
    caught, whose handler still runs here. `unheld`: the mask to end with, when the caller
    blocked the signals before it could import this module."""
    if not _on_main_thread():
        yield
        return
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, HANDLED)
    if unheld is not None:
        previous = set(unheld)
    _State.holding += 1
    try:
        yield
    finally:
        _State.holding -= 1
        # A signal blocked meanwhile is delivered here, and its handler raises it.
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)
        if _State.owed and not _State.holding:
            _State.owed = False
            if _State.first is not None and _signal_of(sys.exc_info()[1]) is None:
                raise _exception(_State.first)


def exit_status(signum: int) -> int:
    return 128 + signum


def say(signum: int) -> int:
    """The signal's line on standard error (erasing a progress line on a terminal); its status."""
    stream = sys.stderr
    if stream is not None:
        with contextlib.suppress(OSError, ValueError):
            stream.write(f"{ERASE}{PROG}: {NAMES[signum]}\n" if stream.isatty() else f"{PROG}: {NAMES[signum]}\n")
            stream.flush()
    return exit_status(signum)


def ending_status(error: BaseException) -> int:
    """The status of a run that `error` ended: a signal's line and status when a signal ended
    it; any other exception is raised again."""
    signum = received() if received() is not None else _signal_of(error)
    if signum is None:
        raise error
    return say(signum)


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
                os._exit(say(_State.first or signum))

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
