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

# Gaussian widths (standard deviations, in samples) of the matched-filter ladder.
LADDER = 0.8 * 1.4 ** np.arange(14)


@np.errstate(all="ignore")  # an empty continuum gives 0/0 responses, below any significance
def fwhm_in_samples(y: ArrayLike, significance: float = DEFAULT_SIGNIFICANCE) -> NDArray[np.float64]:
    """FWHM in samples at each sample, from the peaks of y alone, or NaN everywhere when no
    peak stands out.

    Each width of a ladder is tried with a zero-sum second-derivative (Mexican hat) filter,
    blind to a straight-line background, its response judged against the Poisson spread of
    the continuum (a SNIP background at that width: judged against the peak's own counts,
    the widest filter would always win); at each local maximum of significance the best
    width is kept. For a Gaussian on a background the best filter width is sqrt(5) times
    the peak's, which converts back. Between peaks their widths are interpolated, held flat
    beyond the outer ones.
    """
    y = np.maximum(np.asarray(y, dtype=np.float64), 0.0)
    n = len(y)
    best = np.zeros(n)
    scale = np.zeros(n)
    for s in LADDER:
        reach = int(math.ceil(4.0 * s))
        if 2 * reach + 1 > n:
            break
        t = np.arange(-reach, reach + 1) / s
        kernel = (1.0 - t * t) * np.exp(-0.5 * t * t)
        kernel -= kernel.mean()
        response = np.convolve(np.pad(y, reach, mode="reflect"), kernel, mode="valid")
        continuum = np.pad(np.maximum(snip(y, math.ceil(3.0 * s)), MIN_VARIANCE), reach, mode="reflect")
        z = response / np.sqrt(np.convolve(continuum, kernel * kernel, mode="valid"))
        better = z > best
        best[better] = z[better]
        scale[better] = s
    inner = np.arange(1, n - 1)
    tops = inner[(best[inner] > significance) & (best[inner] >= best[inner - 1]) & (best[inner] > best[inner + 1])]
    if len(tops) == 0:
        return np.full(n, np.nan)
    return np.interp(np.arange(n), tops, FWHM_TO_SIGMA * scale[tops] / math.sqrt(5.0))

