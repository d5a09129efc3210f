"""The stretches of an axis between its gaps, as slices that cover it in order.

A response row must not reach across a gap, nor a peak fit: where a run of samples (zeros)
was left out of a profile spectrum, its two sides are not neighbours.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
from numpy.typing import ArrayLike

from tarnex.deconvolve.spectra.medians import median

# A spacing this many times its neighbours' is a gap: one missing sample already doubles
# it, while the spacing of a smoothly resampled axis changes by far less from one sample on.
GAP_FACTOR = 1.5
GAP_NEIGHBOURS = 4  # spacings on each side that set the local value


def split_at_gaps(x: ArrayLike, factor: float = GAP_FACTOR) -> list[slice]:
    """The stretches of an ascending axis between its gaps.

    A gap is a spacing above `factor` times the median of the spacings around it (up to
    four each side, the gap itself left out), as where runs of zeros were removed from a
    profile spectrum. An axis without gaps gives one slice, [0, len(x))."""
    x = np.asarray(x, dtype=np.float64)
    n = len(x)
    if n < 3:
        return [slice(0, n)]
    steps = np.diff(x)
    padded = np.pad(steps, GAP_NEIGHBOURS, mode="edge")
    windows = np.lib.stride_tricks.sliding_window_view(padded, 2 * GAP_NEIGHBOURS + 1)
    around = np.concatenate([windows[:, :GAP_NEIGHBOURS], windows[:, GAP_NEIGHBOURS + 1:]], axis=1)
    local = median(around, axis=1)
    cuts = np.flatnonzero(steps > factor * local) + 1
    bounds = [0, *cuts.tolist(), n]
    return [slice(a, b) for a, b in zip(bounds, bounds[1:])]


def from_breaks(breaks: Sequence[int], n: int) -> list[slice]:
    """Slices from segment starts (as a reader reports them: the index where each stretch
    begins, 0 included or not), covering [0, n)."""
    starts = sorted({0, *(int(b) for b in breaks if 0 < int(b) < n)})
    return [slice(a, b) for a, b in zip(starts, [*starts[1:], n])]
