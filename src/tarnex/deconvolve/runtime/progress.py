"""The tool's progress display, on a terminal only: a line rewritten in place while a long step
of one run goes on (Progress), and a batch's bar over finished spectra (progress_bar), tqdm's
when it is installed, else a counting line of the tool's own."""

from __future__ import annotations

import contextlib
import importlib
import threading
import time
from collections.abc import Callable, Iterator
from typing import TextIO

from tarnex.deconvolve.runtime.about import PROG

ERASE = "\r\033[K"  # back to the line's start, and clear it
DELAY = 2.0  # seconds of work before the line appears
INTERVAL = 0.5


class Progress:
    """One line rewritten in place while a step runs, and erased when it ends, so that what
    the tool prints afterwards starts on a clean line. Off unless `stream` is a terminal."""

    def __init__(self, stream: TextIO, delay: float = DELAY, interval: float = INTERVAL) -> None:
        self.stream = stream
        self.enabled = stream.isatty()
        self.delay = delay
        self.interval = interval
        self.fraction: float | None = None

    @contextlib.contextmanager
    def step(self, label: str, expected_seconds: float | None = None) -> Iterator[Progress]:
        if not self.enabled:
            yield self
            return
        self.fraction = None
        done = threading.Event()
        shown = threading.Event()
        started = time.monotonic()

        def tick() -> None:
            if done.wait(self.delay):
                return
            while not done.is_set():
                self.stream.write(ERASE + self.line(label, time.monotonic() - started, expected_seconds))
                self.stream.flush()
                shown.set()
                done.wait(self.interval)

        ticker = threading.Thread(target=tick, daemon=True)
        ticker.start()
        try:
            yield self
        finally:
            done.set()
            ticker.join()
            if shown.is_set():
                self.stream.write(ERASE)
                self.stream.flush()

    def line(self, label: str, elapsed: float, expected: float | None) -> str:
        text = f"{PROG}: {label}"
        if self.fraction is not None:
            text += f" {100.0 * self.fraction:3.0f} %"
        text += f", {elapsed:.0f} s"
        if expected is not None:
            text += f" of about {expected:.0f} s"
        return text

    def advance(self, done: int, total: int | None) -> None:
        self.fraction = None if not total else min(1.0, done / total)


class Bar:
    """tick() once per finished spectrum; `with bar.above():` around a line written to the
    same terminal, so it lands above the bar rather than through it."""

    def __init__(self, tick: Callable[[], None] = lambda: None, clear: Callable[[], None] = lambda: None,
                 redraw: Callable[[], None] = lambda: None) -> None:
        self.tick = tick
        self._clear = clear
        self._redraw = redraw

    @contextlib.contextmanager
    def above(self) -> Iterator[None]:
        self._clear()
        try:
            yield
        finally:
            self._redraw()


@contextlib.contextmanager
def progress_bar(total: int | None, stream: TextIO, unit: str = "spectra") -> Iterator[Bar]:
    """The bar of a batch of `total` spectra (None: not known); erased when the block ends."""
    if not stream.isatty():
        yield Bar()
        return
    try:
        tqdm = importlib.import_module("tqdm").tqdm  # optional: never a dependency
    except ImportError:
        tqdm = None
    if tqdm is not None:
        with tqdm(total=total, file=stream, unit=f" {unit}", desc=PROG, leave=False, dynamic_ncols=True) as bar:
            yield Bar(lambda: bar.update(1), bar.clear, bar.refresh)
        return
    yield from _counting_line(total, stream)


def _counting_line(total: int | None, stream: TextIO) -> Iterator[Bar]:
    done = 0
    of = f"/{total}" if total is not None else ""

    def draw() -> None:
        if done:
            stream.write(f"{ERASE}{PROG}: {done}{of} spectra")
            stream.flush()

    def tick() -> None:
        nonlocal done
        done += 1
        draw()

    def clear() -> None:
        if done:
            stream.write(ERASE)
            stream.flush()

    try:
        yield Bar(tick, clear, draw)
    finally:
        clear()
