"""Medians, with NumPy's values bit for bit, without numpy.ma: np.median imports NumPy's masked
arrays to look for NaN (tens of milliseconds of every run), and np.nanmedian of short rows
computes through them.

The median of an even count is (low + high) / 2 of the two middle values, as NumPy's mean of
two values is; of an odd count, the middle value itself (either is +0.0 for a zero, as
NumPy's mean, summed from +0.0, makes it). A NaN among the values makes the
median NaN (median); nanmedian leaves NaNs out, and a row of them only is NaN.
"""

from __future__ import annotations

import numpy as np
from numpy.typing import ArrayLike, NDArray


def median(values: ArrayLike, axis: int | None = None) -> NDArray[np.float64]:
    """np.median(values, axis) of real values (a 0-d array when axis is None)."""
    a = np.asarray(values, dtype=np.float64)
    if axis is None:
        a, axis = a.ravel(), 0
    a = np.moveaxis(a, axis, -1)
    n = a.shape[-1]
    if n == 0:
        return np.full(a.shape[:-1], np.nan)
    middle = _middle(np.partition(a, [(n - 1) // 2, n // 2], axis=-1), np.full(a.shape[:-1], n))
    return np.where(np.isnan(a).any(axis=-1), np.nan, middle)


def nanmedian(values: ArrayLike, axis: int = -1) -> NDArray[np.float64]:
    """np.nanmedian(values, axis) of real values, without its warning for a row of NaNs."""
    a = np.moveaxis(np.asarray(values, dtype=np.float64), axis, -1)
    count = np.count_nonzero(~np.isnan(a), axis=-1)
    if a.shape[-1] == 0:
        return np.full(a.shape[:-1], np.nan)
    middle = _middle(np.sort(a, axis=-1), count)  # NaNs sort last
    return np.where(count > 0, middle, np.nan)


def _middle(ordered: NDArray[np.float64], count: NDArray[np.intp]) -> NDArray[np.float64]:
    """The median of the first `count` values of each row, where they are in order at their
    middle positions."""
    low = np.take_along_axis(ordered, np.maximum(count - 1, 0)[..., None] // 2, axis=-1)[..., 0]
    high = np.take_along_axis(ordered, (count // 2)[..., None], axis=-1)[..., 0]
    with np.errstate(invalid="ignore"):
        # NumPy's mean sums from +0.0: its median is never -0.0.
        return np.where(count % 2 == 1, high, (low + high) / 2.0) + 0.0
