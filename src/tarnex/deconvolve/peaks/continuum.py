"""The SNIP continuum under peaks of expected widths, each part of a gapped axis on its own: the
line that peaks stand on, in the search and in the picture."""

from __future__ import annotations

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarnex.deconvolve.spectra.axis import part_ends, spacing
from tarnex.deconvolve.spectra.background import SNIP_WINDOW_FWHM, STEPS_PER_FWHM, boxcar, smoothing_samples, snip, window_samples
from tarnex.deconvolve.spectra.gaussian import positive_fwhm

# A discriminator's threshold leaves the samples below it (and an upper level those above it)
# nearly empty; SNIP would clip the continuum towards those zeros for many windows into the
# spectrum (to a twentieth of it and less on fine axes). Such a dead stretch ends where the
# smoothed counts first reach EDGE_SHARE of their largest value within EDGE_FWHM after it,
# and is one where its counts are less than DEAD_SHARE of what the level there would put in
# it (a step blurred by a FWHM puts about a tenth; and that is DEAD_COUNTS or more: on a
# sparse count an empty stretch is chance). For the
# clipping it is filled with that level: the lower quartile of the smoothed counts over
# LEVEL_FWHM after the edge, the continuum between any lines there (where a threshold
# cuts it, the continuum stays; the rising flank of lines on nothing falls back to nothing).
EDGE_SHARE, EDGE_FWHM = 0.5, 2.0
DEAD_SHARE, DEAD_COUNTS = 0.25, 10.0
LEVEL_FWHM = 8.0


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
        mean = boxcar(counts, smoothing_samples(x, expected))
        fwhm_samples = np.minimum(expected / spacing(x), n)  # no width beyond the axis
        filled = _filled_ends(counts, mean, fwhm_samples)
        base = snip(filled, window_samples(x, expected, window), stride=fwhm_samples / STEPS_PER_FWHM)
        # Where the dead stretches were filled, the continuum is no more than the counts.
        return np.where(filled != mean, np.minimum(base, mean), base)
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


def _filled_ends(counts: NDArray[np.float64], mean: NDArray[np.float64],
                 fwhm_samples: NDArray[np.float64]) -> NDArray[np.float64]:
    """The smoothed counts (`mean`) with a dead stretch at either end (EDGE_SHARE) filled
    with the level after it."""
    filled = _filled_start(counts, mean, fwhm_samples)
    return _filled_start(counts[::-1], filled[::-1], fwhm_samples[::-1])[::-1].copy()


def _filled_start(counts: NDArray[np.float64], mean: NDArray[np.float64],
                  fwhm_samples: NDArray[np.float64]) -> NDArray[np.float64]:
    n = len(mean)
    for edge in range(n // 2):
        if mean[edge] <= 0.0:
            continue
        ahead = mean[edge:edge + max(2, int(EDGE_FWHM * fwhm_samples[edge]) + 1)]
        if mean[edge] >= EDGE_SHARE * float(ahead.max()):
            break
    else:
        return mean
    after = mean[edge:edge + max(4, int(LEVEL_FWHM * fwhm_samples[edge]) + 1)]
    level = float(np.partition(after, len(after) // 4)[len(after) // 4])
    promised = level * edge
    if edge == 0 or promised < DEAD_COUNTS or float(np.sum(counts[:edge])) >= DEAD_SHARE * promised:
        return mean
    filled = mean.copy()
    filled[:edge] = level
    return filled


def checked_fwhm(x: NDArray[np.float64], fwhm: ArrayLike) -> NDArray[np.float64]:
    expected = np.broadcast_to(np.asarray(fwhm, dtype=np.float64), x.shape)
    if not np.all(positive_fwhm(expected)):
        raise ValueError("the expected FWHM must be positive and finite at every sample")
    return expected
