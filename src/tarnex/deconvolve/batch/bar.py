"""A progress bar over finished spectra, on a terminal only: tqdm's when it is installed, else
a counting line of the tool's own. Silent when the stream is not a terminal."""

from __future__ import annotations

import contextlib
import importlib
from collections.abc import Callable, Iterator
from typing import TextIO

PROG = "tarnex-deconvolve"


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
            stream.write(f"\r\033[K{PROG}: {done}{of} spectra")
            stream.flush()

    def tick() -> None:
        nonlocal done
        done += 1
        draw()

    def clear() -> None:
        if done:
            stream.write("\r\033[K")
            stream.flush()

    try:
        yield Bar(tick, clear, draw)
    finally:
        clear()



