"""The SNIP continuum under peaks of expected widths, each part of a gapped axis on its own: the
line that peaks stand on, in the search and in the picture."""

from __future__ import annotations

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarnex.deconvolve.spectra.axis import part_ends
from tarnex.deconvolve.spectra.background import SNIP_WINDOW_FWHM, smoothing_samples, snip, window_samples
from tarnex.deconvolve.spectra.gaussian import positive_fwhm


def continuum(x: NDArray[np.float64], y: NDArray[np.float64], expected: NDArray[np.float64], parts: list[slice],
              window: float = SNIP_WINDOW_FWHM) -> NDArray[np.float64]:
    """The SNIP continuum of each part, for peaks of the expected widths. All parts are
    clipped in one pass: no window reaches past its part's ends, so none reads another's
    samples (a gapped mass spectrum has hundreds of parts)."""
    n = len(y)
    counts = np.maximum(y, 0.0)
    if len(parts) == 1 and parts[0] == slice(0, n):
        if n < 5:
            return counts
        return snip(y, window_samples(x, expected, window), smoothing_samples(x, expected))
    first, last = part_ends(n, parts)
    index = np.arange(n)
    tiny = (last - first) < 4  # parts of fewer than five samples are their own continuum
    reach = np.minimum(index - first, last - index)
    half = np.where(tiny, 0.0, np.minimum(window_samples(x, expected, window), reach))
    smooth = np.where(tiny, 0, smoothing_samples(x, expected))
    lo = np.maximum(index - smooth, first)
    hi = np.minimum(index + smooth, last) + 1
    total = np.concatenate(([0.0], np.cumsum(counts)))
    mean = np.where(smooth > 0, (total[hi] - total[lo]) / (hi - lo), counts)
    base = snip(mean, half)
    return np.where(tiny, counts, base)


def checked_fwhm(x: NDArray[np.float64], fwhm: ArrayLike) -> NDArray[np.float64]:
    expected = np.broadcast_to(np.asarray(fwhm, dtype=np.float64), x.shape)
    if not np.all(positive_fwhm(expected)):
        raise ValueError("the expected FWHM must be positive and finite at every sample")
    return expected
