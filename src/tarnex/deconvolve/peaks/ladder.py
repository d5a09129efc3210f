"""Peak widths before any resolution is known: a matched filter tried over a ladder of widths."""

from __future__ import annotations

import math

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarnex.deconvolve.background import snip, spacing
from tarnex.deconvolve.gaussian import FWHM_TO_SIGMA
from tarnex.deconvolve.peaks.fit import MIN_VARIANCE
from tarnex.deconvolve.peaks.peak import DEFAULT_SIGNIFICANCE


def fwhm_from_spectrum(x: NDArray[np.float64], y: NDArray[np.float64]) -> NDArray[np.float64] | None:
    """FWHM (axis units) at every sample from the peaks of y alone, or None when none stands out."""
    # The widths in samples are estimated over the whole array even when the axis has gaps:
    # where runs of zeros were removed, the peaks are intact and only the empty stretches
    # between them are shorter.
    samples = fwhm_in_samples(y)
    if np.all(np.isnan(samples)):
        return None
    return samples * spacing(x)


# Gaussian widths (standard deviations, in samples) of the matched filter within one octave:
# each octave halves the samples by summing pairs, so the ladder climbs in steps of sqrt(2)
# at the cost of about two passes over the spectrum, whatever its widest rung.
OCTAVE = (0.8, 0.8 * math.sqrt(2.0))
# The widest rung, in samples of the spectrum: wider structure is continuum.
WIDEST = 64.0
# Each top's width is replaced by the median of its own and this many neighbours' on either
# side: a backscatter bump or a Compton knee among lines is outvoted, not interpolated.
NEIGHBOURS = 2
MAD_TO_SIGMA = 1.4826
# The spread a response is judged against is measured this many filter widths either side.
SPREAD_REACH = 16.0


@np.errstate(all="ignore")  # an empty continuum gives 0/0 responses, below any significance
def fwhm_in_samples(y: ArrayLike, significance: float = DEFAULT_SIGNIFICANCE) -> NDArray[np.float64]:
    """FWHM in samples at each sample, from the peaks of y alone, or NaN everywhere when no
    peak stands out.

    Each width of a ladder is tried with a zero-sum second-derivative (Mexican hat) filter,
    blind to a straight-line background, its response judged against the spread of the
    continuum (see _significance); at each local maximum of significance the best width is
    kept. For a Gaussian on a background the best filter width is sqrt(5) times the peak's,
    which converts back. Between peaks their widths, each the median of its neighbours',
    are interpolated, held flat beyond the outer ones.
    """
    y = np.maximum(np.asarray(y, dtype=np.float64), 0.0)
    n = len(y)
    best = np.zeros(n)
    scale = np.zeros(n)
    level, factor = y, 1
    while OCTAVE[0] * factor <= WIDEST:
        for s in OCTAVE:
            z = _significance(level, s)
            if z is None:
                break
            z = np.repeat(z, factor)[:n]
            better = np.zeros(n, dtype=bool)
            better[:len(z)] = z > best[:len(z)]
            best[better] = z[better[:len(z)]]
            scale[better] = s * factor
        if len(level) < 4:
            break
        level = level[:len(level) // 2 * 2].reshape(-1, 2).sum(axis=1)
        factor *= 2
    inner = np.arange(1, n - 1)
    tops = inner[(best[inner] > significance) & (best[inner] >= best[inner - 1]) & (best[inner] > best[inner + 1])]
    if len(tops) == 0:
        return np.full(n, np.nan)
    widths = _median_of_neighbours(FWHM_TO_SIGMA * scale[tops] / math.sqrt(5.0))
    return np.interp(np.arange(n), tops, widths)


def _significance(y: NDArray[np.float64], s: float) -> NDArray[np.float64] | None:
    """The Mexican hat of width s (samples) over y, in standard deviations of its response to
    the continuum: the Poisson spread of a SNIP background at that width (judged against the
    peak's own counts, the widest filter would always win), or, where the spectrum scatters
    more than counts do (channel-width non-linearity, intensities that are not counts), the
    response's own robust spread, so that the scatter's fine grain is not taken for peaks.
    None when the filter does not fit in y."""
    n = len(y)
    reach = int(math.ceil(4.0 * s))
    if 2 * reach + 1 > n:
        return None
    t = np.arange(-reach, reach + 1) / s
    kernel = (1.0 - t * t) * np.exp(-0.5 * t * t)
    kernel -= kernel.mean()
    response = np.convolve(np.pad(y, reach, mode="reflect"), kernel, mode="valid")
    continuum = np.pad(np.maximum(snip(y, math.ceil(3.0 * s)), MIN_VARIANCE), reach, mode="reflect")
    z = response / np.sqrt(np.convolve(continuum, kernel * kernel, mode="valid"))
    return z / np.maximum(_local_spread(z, s), 1.0)


def _local_spread(z: NDArray[np.float64], s: float) -> NDArray[np.float64]:
    """The robust spread of z (the median of |z|, as a standard deviation) over SPREAD_REACH
    filter widths either side of each sample, computed every quarter window and
    interpolated. A peak's response covers a small share of a window, so it hardly counts;
    a continuum's curvature, which the filter's zero sum cannot cancel, counts as spread."""
    half = max(2, int(math.ceil(SPREAD_REACH * s)))
    n = len(z)
    if n <= 2 * half + 1:
        return np.full(n, MAD_TO_SIGMA * float(np.median(np.abs(z))))
    step = max(1, half // 2)
    windows = np.lib.stride_tricks.sliding_window_view(np.abs(z), 2 * half + 1)[::step]
    centres = half + step * np.arange(len(windows))
    return np.interp(np.arange(n), centres, MAD_TO_SIGMA * np.median(windows, axis=-1))


def _median_of_neighbours(widths: NDArray[np.float64]) -> NDArray[np.float64]:
    padded = np.pad(np.log(widths), NEIGHBOURS, mode="edge")
    windows = np.lib.stride_tricks.sliding_window_view(padded, 2 * NEIGHBOURS + 1)
    return np.exp(np.median(windows, axis=-1))
