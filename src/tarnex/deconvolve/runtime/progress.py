"""A progress line on standard error, for long work, only when standard error is a terminal."""

from __future__ import annotations

import contextlib
import threading
import time
from collections.abc import Iterator
from typing import TextIO

PROG = "tarnex-deconvolve"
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
                self.stream.write("\r\033[K" + self.line(label, time.monotonic() - started, expected_seconds))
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
                self.stream.write("\r\033[K")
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
