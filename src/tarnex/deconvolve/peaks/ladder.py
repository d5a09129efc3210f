"""Peak widths before any resolution is known: a matched filter tried over a ladder of widths."""

from __future__ import annotations

import math

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarnex.deconvolve.spectra.axis import spacing
from tarnex.deconvolve.spectra.background import snip_series
from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA
from tarnex.deconvolve.spectra.medians import median
from tarnex.deconvolve.peaks.noise import MIN_VARIANCE
from tarnex.deconvolve.peaks.peak import DEFAULT_SIGNIFICANCE, Peak


def fwhm_from_spectrum(x: NDArray[np.float64], y: NDArray[np.float64], *,
                       robust: bool = False, broad: bool = False) -> NDArray[np.float64] | None:
    """FWHM (axis units) at every sample from the peaks of y alone, or None when none stands
    out; `robust` and `broad` as fwhm_in_samples."""
    # The widths in samples are estimated over the whole array even when the axis has gaps:
    # where runs of zeros were removed, the peaks are intact and only the empty stretches
    # between them are shorter.
    samples = fwhm_in_samples(y, robust=robust, broad=broad)
    if np.all(np.isnan(samples)):
        return None
    return samples * spacing(x)


def interpolated_fwhm(x: NDArray[np.float64], found: list[Peak]) -> NDArray[np.float64]:
    """FWHM at every sample from fitted peaks: their widths in samples interpolated by
    sample index, held flat beyond the outer ones."""
    d = spacing(x)
    index = np.array([p.index for p in found], dtype=np.float64)
    samples = np.array([p.fwhm / d[p.index] for p in found])
    fwhm: NDArray[np.float64] = np.interp(np.arange(len(x)), index, samples) * d
    return fwhm


# Gaussian widths (standard deviations, in samples) of the matched-filter ladder.
LADDER = 0.8 * 1.4 ** np.arange(14)
# Lines broader than the ladder's widest rung are looked for on sums of this many samples.
COARSE = 8
# Each top's width is replaced by the median of its own and this many neighbours' on either
# side: a backscatter bump or a Compton knee among lines is outvoted, not interpolated.
NEIGHBOURS = 2
MAD_TO_SIGMA = 1.4826
# The spread a response is judged against is measured this many filter widths either side.
SPREAD_REACH = 16.0
# The robust ladder is for broad lines: it starts at this rung (samples), above the grain of
# a channel-width non-linearity, whose single channels stand out of any spread.
ROBUST_FINEST = 2.0


@np.errstate(all="ignore")  # an empty continuum gives 0/0 responses, below any significance
def fwhm_in_samples(y: ArrayLike, significance: float = DEFAULT_SIGNIFICANCE, *,
                    robust: bool = False, broad: bool = False) -> NDArray[np.float64]:
    """FWHM in samples at each sample, from the peaks of y alone, or NaN everywhere when no
    peak stands out.

    Each width of a ladder is tried with a zero-sum second-derivative (Mexican hat) filter,
    blind to a straight-line background, its response judged against the Poisson spread of
    the continuum (see _significance); at each local maximum of significance the best width
    is kept. For a Gaussian on a background the best filter width is sqrt(5) times the
    peak's, which converts back. Between peaks their widths are interpolated, held flat
    beyond the outer ones.

    Where the best filter by significance is wider than the one with the largest response
    per unit of its own norm, the latter is taken (see below).

    `robust` is for spectra where that fails: the response is judged against its own local
    spread where that is larger (channel-width non-linearity of a long count, a steep curved
    continuum, intensities that are not counts), and each top's width is the weighted median
    of its neighbours', so that a bump of the continuum among lines is outvoted.

    `broad` adds rungs beyond the widest, on sums of COARSE samples: lines broader than the
    ladder (a scintillator on thousands of channels, FWHMs of hundreds).
    """
    y = np.maximum(np.asarray(y, dtype=np.float64), 0.0)
    n = len(y)
    best = np.zeros(n)
    scale = np.zeros(n)
    rungs = [s for s in LADDER if 2 * math.ceil(4.0 * s) + 1 <= n and (not robust or s >= ROBUST_FINEST)]
    strongest = np.full(n, -np.inf)
    matched = np.zeros(n)
    for s, z, strength in [*_rungs(y, rungs, robust, 1), *(_coarse_rungs(y, robust) if broad else [])]:
        better = z > best
        best[better] = z[better]
        scale[better] = s
        stronger = strength > strongest
        strongest[stronger] = strength[stronger]
        matched[stronger] = s
    if not robust:
        # Against a SNIP that clips deep under a strong line (a steep continuum, wide
        # windows), the widest filters keep gaining significance; the filter that matches the
        # line's shape best, whatever the continuum, does not. The narrower of the two.
        scale = np.minimum(scale, matched)
    inner = np.arange(1, n - 1)
    tops = inner[(best[inner] > significance) & (best[inner] >= best[inner - 1]) & (best[inner] > best[inner + 1])]
    if len(tops) == 0:
        return np.full(n, np.nan)
    widths = FWHM_TO_SIGMA * scale[tops] / math.sqrt(5.0)
    if robust:
        widths = _median_of_neighbours(widths, best[tops])
    return np.interp(np.arange(n), tops, widths)


def _rungs(y: NDArray[np.float64], rungs: list[float], robust: bool,
           binned: int) -> list[tuple[float, NDArray[np.float64], NDArray[np.float64]]]:
    """(width, significance, strength) of each rung over y, whose samples are sums of `binned`
    samples of the spectrum: widths and strengths as on the spectrum's own samples (a Mexican
    hat's response per unit of its norm grows as the root of the samples summed)."""
    return [(s * binned, z, strength / math.sqrt(binned))
            for s, continuum in zip(rungs, snip_series(y, [math.ceil(3.0 * s) for s in rungs]))
            for z, strength in [_significance(y, s, continuum, robust)]]


def _coarse_rungs(y: NDArray[np.float64], robust: bool) -> list[tuple[float, NDArray[np.float64], NDArray[np.float64]]]:
    """The rungs beyond the ladder's widest on sums of COARSE samples, each result repeated
    back onto the spectrum's samples: a filter of a thousand taps on every sample would cost
    more than the whole run."""
    n = len(y)
    coarse = y[:n - n % COARSE].reshape(-1, COARSE).sum(axis=1)
    rungs = [s for s in LADDER if s * COARSE > LADDER[-1] and 2 * math.ceil(4.0 * s) + 1 <= len(coarse)
             and (not robust or s >= ROBUST_FINEST)]
    return [(s, np.resize(np.repeat(z, COARSE), n), np.resize(np.repeat(strength, COARSE), n))
            for s, z, strength in _rungs(coarse, rungs, robust, COARSE)]


def _significance(y: NDArray[np.float64], s: float, continuum: NDArray[np.float64],
                  robust: bool) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """The Mexican hat of width s (samples) over y, in standard deviations of its response to
    the continuum: the Poisson spread of a SNIP background at that width (judged against the
    peak's own counts, the widest filter would always win), or, when `robust` and the
    spectrum scatters more than counts do, the response's own local robust spread, so that
    the scatter's fine grain is not taken for peaks; and the response per unit of the
    filter's norm, the match to the shape whatever the continuum. `continuum`: the SNIP
    background of y at half-width 3 s."""
    reach = int(math.ceil(4.0 * s))
    t = np.arange(-reach, reach + 1) / s
    kernel = (1.0 - t * t) * np.exp(-0.5 * t * t)
    kernel -= kernel.mean()
    response = np.convolve(np.pad(y, reach, mode="reflect"), kernel, mode="valid")
    variance = np.pad(np.maximum(continuum, MIN_VARIANCE), reach, mode="reflect")
    z = response / np.sqrt(np.convolve(variance, kernel * kernel, mode="valid"))
    strength = response / math.sqrt(float(kernel @ kernel))
    return (z / np.maximum(_local_spread(z, s), 1.0) if robust else z), strength


def _local_spread(z: NDArray[np.float64], s: float) -> NDArray[np.float64]:
    """The robust spread of z (the median of |z|, as a standard deviation) over SPREAD_REACH
    filter widths either side of each sample, computed every quarter window and
    interpolated. A peak's response covers a small share of a window, so it hardly counts;
    a continuum's curvature, which the filter's zero sum cannot cancel, counts as spread."""
    half = max(2, int(math.ceil(SPREAD_REACH * s)))
    n = len(z)
    if n <= 2 * half + 1:
        return np.full(n, MAD_TO_SIGMA * float(median(np.abs(z))))
    step = max(1, half // 2)
    windows = np.lib.stride_tricks.sliding_window_view(np.abs(z), 2 * half + 1)[::step]
    centres = half + step * np.arange(len(windows))
    spread: NDArray[np.float64] = np.interp(np.arange(n), centres, MAD_TO_SIGMA * median(windows, axis=-1))
    return spread


def _median_of_neighbours(widths: NDArray[np.float64], weights: NDArray[np.float64]) -> NDArray[np.float64]:
    """Each width replaced by the weighted median of its own and NEIGHBOURS either side
    (weights: the tops' significances), so that a strong line keeps its width and a weak
    bump among lines takes theirs."""
    pad = NEIGHBOURS
    w = np.lib.stride_tricks.sliding_window_view(np.pad(widths, pad, mode="edge"), 2 * pad + 1)
    v = np.lib.stride_tricks.sliding_window_view(np.pad(weights, pad, mode="constant"), 2 * pad + 1)
    order = np.argsort(w, axis=-1)
    w = np.take_along_axis(w, order, axis=-1)
    cumulative = np.cumsum(np.take_along_axis(v, order, axis=-1), axis=-1)
    middle = np.argmax(cumulative >= 0.5 * cumulative[:, -1:], axis=-1)
    median: NDArray[np.float64] = w[np.arange(len(widths)), middle]
    return median
