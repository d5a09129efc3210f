"""A progress bar over finished spectra, on a terminal only: tqdm's when it is installed, else
a counting line of the tool's own. Silent when the stream is not a terminal."""

from __future__ import annotations

import contextlib
import importlib
from collections.abc import Callable, Iterator
from typing import TextIO

PROG = "tarnex-deconvolve"


@contextlib.contextmanager
def progress_bar(total: int | None, stream: TextIO, unit: str = "spectrum") -> Iterator[Callable[[], None]]:
    """A callback to call once per finished spectrum; the bar is erased when the block ends."""
    if not stream.isatty():
        yield lambda: None
        return
    try:
        tqdm = importlib.import_module("tqdm").tqdm  # optional: never a dependency
    except ImportError:
        tqdm = None
    if tqdm is not None:
        with tqdm(total=total, file=stream, unit=f" {unit}", desc=PROG, leave=False, dynamic_ncols=True) as bar:
            yield lambda: bar.update(1)
        return
    done = 0
    of = f"/{total}" if total is not None else ""

    def tick() -> None:
        nonlocal done
        done += 1
        stream.write(f"\r\033[K{PROG}: {done}{of} spectra")
        stream.flush()

    try:
        yield tick
    finally:
        if done:
            stream.write("\r\033[K")
            stream.flush()
