"""The continuum under the peaks: SNIP clipping (Ryan et al. 1988; Morhac et al. 1997)."""

from __future__ import annotations

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarnex.deconvolve.spectra.axis import spacing

# Half-width of the clipping window, in FWHMs of the local peak width: the window must reach
# well past a peak's feet (about 1.3 FWHM each side) for a tall line to be clipped away (at
# 1.5 FWHM the continuum under a strong line came out 30 % high); wider windows round off
# the knees of Compton edges more.
SNIP_WINDOW_FWHM = 2.0


def lls(y: NDArray[np.float64]) -> NDArray[np.float64]:
    """The log-log-square-root transform, which compresses tall peaks so that clipping
    treats a line on a few counts and one on a million alike."""
    return np.log(np.log(np.sqrt(y + 1.0) + 1.0) + 1.0)


def inverse_lls(v: NDArray[np.float64]) -> NDArray[np.float64]:
    """The inverse of `lls`."""
    return (np.exp(np.exp(v) - 1.0) - 1.0) ** 2 - 1.0


# Where a FWHM spans more samples than this, the clipping steps are this fraction of a FWHM
# apart rather than one sample: each step lowers a continuum that curves down (in the
# transform, a falling exponential does) by its curvature times the step squared, so steps
# of one sample cut such a continuum in proportion to the samples a FWHM spans (on an axis
# of 16,384 channels to a third of it and less); steps in FWHMs clip alike on any axis.
STEPS_PER_FWHM = 8.0


def snip(y: ArrayLike, window: ArrayLike, smooth: ArrayLike = 0, stride: ArrayLike = 1.0) -> NDArray[np.float64]:
    """SNIP background of counts `y`.

    `window` is the clipping half-width in samples, one number for the whole spectrum or
    one per sample (peaks widen along most axes, so the window follows them). The window
    grows from 1 to its largest value; at each step a sample is replaced by the mean of
    its two neighbours at that distance when that mean is lower, and only where the step
    does not exceed the sample's own window. Samples closer to an end than the step are
    left as they are. Negative counts are treated as zero.

    Clipping noisy counts keeps the lower edge of the noise, not its middle; with `smooth`
    (a half-width in samples, one or per sample) the counts are first averaged over
    2 * smooth + 1 samples, which removes most of that low bias (Morhac et al. 1997).

    `stride` (one or per sample, at least 1) is the distance in samples between a sample's
    steps: step j reaches round(j * stride) samples, while that is within its window.
    """
    counts = np.maximum(np.asarray(y, dtype=np.float64), 0.0)
    n = len(counts)
    half = np.broadcast_to(np.asarray(window, dtype=np.float64), (n,))
    if n < 3:
        return counts.copy()
    v = lls(boxcar(counts, smooth))
    strides = np.broadcast_to(np.asarray(stride, dtype=np.float64), (n,))
    if np.any(strides > 1.0):
        return np.maximum(inverse_lls(_strided_clipping(v, half, np.maximum(strides, 1.0))), 0.0)
    largest = int(min(np.floor(half.max()), (n - 1) // 2))
    # Each step touches only the stretch from the first to the last sample its window reaches.
    steps = np.arange(1, largest + 1)
    firsts = np.searchsorted(np.maximum.accumulate(half), steps)
    lasts = n - np.searchsorted(np.maximum.accumulate(half[::-1]), steps)
    for step, first, last in zip(steps.tolist(), firsts.tolist(), lasts.tolist()):
        lo, hi = max(step, first), min(n - step, last)
        if lo >= hi:
            break
        # Both neighbours come from the previous step's values (Jacobi order), so the
        # result does not depend on the direction of the sweep.
        mean = 0.5 * (v[lo - step:hi - step] + v[lo + step:hi + step])
        np.minimum(v[lo:hi], mean, out=v[lo:hi], where=half[lo:hi] >= step)
    return np.maximum(inverse_lls(v), 0.0)


def _strided_clipping(v: NDArray[np.float64], half: NDArray[np.float64],
                      strides: NDArray[np.float64]) -> NDArray[np.float64]:
    """The clipping of snip with each sample's steps `strides` apart, in Jacobi order."""
    n = len(v)
    index = np.arange(n)
    reach = np.minimum(index, n - 1 - index)  # no step beyond an end
    # No window or stride beyond the axis: an infinite one would not convert to an integer.
    half, strides = np.minimum(half, n), np.minimum(strides, n)
    steps = np.floor(half / strides + 1e-9).astype(np.int64)
    for j in range(1, int(steps.max(initial=0)) + 1):
        chosen = np.flatnonzero(steps >= j)
        step = np.round(j * strides[chosen]).astype(np.int64)
        inside = step <= reach[chosen]
        chosen, step = chosen[inside], step[inside]
        if len(chosen) == 0:
            break
        mean = 0.5 * (v[chosen - step] + v[chosen + step])
        v[chosen] = np.minimum(v[chosen], mean)
    return v


def snip_series(y: ArrayLike, windows: list[int]) -> list[NDArray[np.float64]]:
    """snip(y, w) for each of the ascending one-number windows, from one sweep: the clipping
    for a window is the first w steps of that for any wider one."""
    counts = np.maximum(np.asarray(y, dtype=np.float64), 0.0)
    n = len(counts)
    if n < 3:
        return [counts.copy() for _ in windows]
    v = lls(counts)
    results = []
    done = 0
    for window in windows:
        for step in range(done + 1, int(min(window, (n - 1) // 2)) + 1):
            mean = 0.5 * (v[:n - 2 * step] + v[2 * step:])
            np.minimum(v[step:n - step], mean, out=v[step:n - step])
        done = max(done, int(min(window, (n - 1) // 2)))
        results.append(np.maximum(inverse_lls(v), 0.0))
    return results


def boxcar(y: NDArray[np.float64], half: ArrayLike) -> NDArray[np.float64]:
    """Mean of y over [i - half_i, i + half_i], the box cut short at the ends."""
    n = len(y)
    half = np.broadcast_to(np.asarray(half, dtype=np.int64), (n,))
    if not half.any():
        return y.copy()
    lo = np.clip(np.arange(n) - half, 0, n)
    hi = np.clip(np.arange(n) + half + 1, 0, n)
    total = np.concatenate(([0.0], np.cumsum(y)))
    mean: NDArray[np.float64] = (total[hi] - total[lo]) / (hi - lo)
    return mean


def smoothing_samples(x: NDArray[np.float64], fwhm: NDArray[np.float64]) -> NDArray[np.int64]:
    """Smoothing half-width for snip: about half a FWHM, which averages the noise and leaves
    a line's shape to the clipping."""
    # No half-width beyond the axis: an infinite one would not convert to an integer.
    return np.round(np.minimum(0.5 * fwhm / spacing(x), len(x))).astype(np.int64)


def window_samples(x: NDArray[np.float64], fwhm: NDArray[np.float64], factor: float = SNIP_WINDOW_FWHM) -> NDArray[np.float64]:
    """Clipping half-width in samples for peaks of the given FWHM at each sample, on an
    axis that may be sampled unevenly."""
    return np.maximum(1.0, np.round(factor * fwhm / spacing(x)))
