"""An axis and its parts: the spacing each sample stands for, and the ends and spacings of the
stretches (parts) between gaps; the arrays of a spectrum checked for the peak functions."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
from numpy.typing import ArrayLike, NDArray


def spacing(x: NDArray[np.float64]) -> NDArray[np.float64]:
    """Local sample spacing: the width of the axis that each sample stands for, the smaller
    of its distances to its two neighbours, so that a gap beside a sample (a removed run of
    zeros) does not count as its width."""
    x = np.asarray(x, dtype=np.float64)
    if len(x) < 2:
        return np.ones_like(x)
    steps = np.abs(np.diff(x))
    width: NDArray[np.float64] = np.minimum(np.concatenate((steps[:1], steps)), np.concatenate((steps, steps[-1:])))
    return width


def part_spacing(x: NDArray[np.float64], parts: list[slice]) -> NDArray[np.float64]:
    """spacing of each part alone, for all parts at once."""
    d = spacing(x)
    for part in parts:
        n = part.stop - part.start
        if n == 1:
            d[part.start] = 1.0
        elif n > 1:
            d[part.start] = x[part.start + 1] - x[part.start]
            d[part.stop - 1] = x[part.stop - 1] - x[part.stop - 2]
    return d


def part_ends(n: int, parts: list[slice]) -> tuple[NDArray[np.intp], NDArray[np.intp]]:
    """The first and last sample of each sample's part."""
    first = np.zeros(n, dtype=np.intp)
    last = np.full(n, n - 1, dtype=np.intp)
    for part in parts:
        first[part] = part.start
        last[part] = part.stop - 1
    return first, last


def checked_arrays(x: ArrayLike, y: ArrayLike) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    x = np.asarray(x, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    if x.shape != y.shape or x.ndim != 1:
        raise ValueError(f"x and y must be one-dimensional and of one length, got {x.shape} and {y.shape}")
    if not (np.all(np.isfinite(x)) and np.all(np.isfinite(y))):
        raise ValueError("x and y must be finite")
    if np.any(np.diff(x) <= 0.0):
        raise ValueError("x must be strictly ascending")
    return x, y


def covering(n: int, segments: Sequence[slice] | None) -> list[slice]:
    """The segments as plain [start, stop) slices of an axis of n samples; None is one."""
    if segments is None:
        return [slice(0, n)]
    return [slice(*s.indices(n)[:2]) for s in segments]
