"""The spread a peak's excess is judged against: Poisson for counts, the variance the input gives,
or a noise level estimated from the spectrum itself.

Counts (every sample a non-negative integer) vary as their own expectation, so the continuum
under a peak is its variance. Whole numbers that all share a divisor g > 1 (counts times 1000)
step by g, not by one event: the search divides them by g (count_step) and judges the counts,
so that a spectrum and the same times a whole factor give the same peaks. Other intensities
(profile mass spectra, scaled or averaged spectra) carry no such law: as profile peak
pickers do, their noise is measured from the
samples that are not peaks, as a robust spread (the median absolute deviation) in windows
along the axis; where the instrument wrote zeros below its noise threshold (an Orbitrap's
zero-filled baseline), the samples beside the zeros bound it. A variance given with the input (after a background subtraction) is used as
it is.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarnex.deconvolve.spectra.medians import median, nanmedian

# Poisson weights and noise use at least this variance, so that empty samples do not pull a fit.
MIN_VARIANCE = 1.0
POISSON = "poisson"
ESTIMATED = "estimated noise"
GIVEN = "given variance"

# Counts are integers to within a few units of the last place of a double: floats read from
# text or stored in 32 bits are exact, while intensities times a large factor (the scaled
# profile of an Orbitrap) are whole numbers to a relative 1e-6 without being counts.
INTEGER_TOLERANCE = 1e-12
# Noise windows span this many FWHMs, and at least MIN_WINDOW samples, so that a window holds
# enough samples between the peaks for a median.
NOISE_WINDOW_FWHM = 40.0
MIN_WINDOW = 64
# A sample belongs to a peak when its excess passes this many noise spreads; the peak's
# samples reach a FWHM either side of it. They are left out of the spread, which is then
# measured again.
PEAK_SPREADS = 3.0
PASSES = 3
# The MAD of a normal distribution is this fraction of its standard deviation.
MAD_TO_SIGMA = 1.4826
# A window with fewer samples than this left takes the spread of the whole spectrum.
MIN_SAMPLES = 12
# Samples beside a zero bound the noise where at least this many are in a window (else the
# spectrum's all), and the spectrum has that many.
MIN_EDGES = 4
# No estimated spread falls below this fraction of the spectrum's typical one, nor below
# SMALLEST of its largest excess: a run of equal samples (or a spectrum without noise) has no
# spread, yet a peak on it is not infinitely significant.
FLOOR = 1e-2
SMALLEST = 1e-6


@dataclass(frozen=True)
class Noise:
    """How the variance of each sample is had: `model` is POISSON (the variance is the model
    of the counts, or the continuum for significance), ESTIMATED or GIVEN (`variance` fixed
    per sample)."""

    model: str
    variance: NDArray[np.float64] | None = None

    @property
    def poisson(self) -> bool:
        return self.model == POISSON

    def under(self, continuum: NDArray[np.float64], part: slice = slice(None)) -> NDArray[np.float64]:
        """The variance of the samples `part` with no peak on them: the continuum for counts."""
        if self.variance is None:
            return np.maximum(continuum, MIN_VARIANCE)
        return self.variance[part]


def count_step(y: ArrayLike) -> float | None:
    """The step of whole-number samples (the greatest common divisor of the nonzero ones, 1
    for counts and for none), or None where a sample is negative or not whole."""
    y = np.asarray(y, dtype=np.float64)
    whole = np.round(y)
    if not (np.all(y >= 0.0) and np.all(np.abs(y - whole) <= INTEGER_TOLERANCE * np.maximum(1.0, y))):
        return None
    nonzero = whole[whole > 0.0]
    # Beyond 2**62 a step no longer fits an integer: such samples count as steps of one.
    if nonzero.size == 0 or float(nonzero.max()) >= 2.0**62:
        return 1.0
    return float(np.gcd.reduce(nonzero.astype(np.int64)))


def is_counts(y: ArrayLike) -> bool:
    """Whether every sample is a non-negative integer, within float tolerance, stepping by one."""
    return count_step(y) == 1.0


def noise_of(y: NDArray[np.float64], continuum: NDArray[np.float64], fwhm_samples: NDArray[np.float64],
             variance: ArrayLike | None = None) -> Noise:
    """The noise model of y on its continuum: the given variance, Poisson for counts, else
    estimated."""
    if variance is not None:
        given = np.asarray(variance, dtype=np.float64)
        if given.shape != y.shape or not np.all(np.isfinite(given)) or np.any(given < 0.0):
            raise ValueError("the variance must be finite, non-negative and one per sample")
        positive = given[given > 0.0]
        floor = float(median(positive)) * FLOOR if len(positive) else 1.0
        return Noise(GIVEN, np.maximum(given, floor))
    if is_counts(y):
        return Noise(POISSON)
    return Noise(ESTIMATED, estimated_variance(y, continuum, fwhm_samples))


def model_name(y: ArrayLike, variance: ArrayLike | None = None) -> str:
    """Which model noise_of chooses, without estimating anything."""
    return GIVEN if variance is not None else POISSON if is_counts(y) else ESTIMATED


def estimated_variance(y: NDArray[np.float64], continuum: NDArray[np.float64],
                       fwhm_samples: NDArray[np.float64]) -> NDArray[np.float64]:
    """Noise variance at every sample from the spread of the excess over the continuum in
    windows along the axis, the peaks left out. Exact zeros are left out too: profile
    spectra are zero-filled between their peaks, and such zeros are no measurement."""
    n = len(y)
    excess = y - continuum
    measured = y != 0.0
    typical_fwhm = float(median(fwhm_samples))
    # Windows and reaches no longer than the axis: widths that overflow make no integers.
    width = int(min(n, max(MIN_WINDOW, NOISE_WINDOW_FWHM * typical_fwhm)))
    windows = -(-n // width)
    reach = max(0, min((n - 1) // 2, max(1, round(min(float(n), typical_fwhm)))))
    quiet = measured.copy()
    sigma_all = _spread(excess[quiet]) if quiet.any() else 0.0
    edges = _edge_levels(y, measured, width, windows)
    for _ in range(PASSES):
        sigma = _window_spreads(excess, quiet, width, windows, sigma_all)
        if edges is not None:
            sigma = np.minimum(sigma, edges)
        level = np.repeat(sigma, width)[:n]
        loud = excess > PEAK_SPREADS * level
        near = _within(loud, reach)
        quiet = measured & ~near
        if quiet.sum() >= MIN_SAMPLES:
            sigma_all = _spread(excess[quiet])
    centres = np.minimum(np.arange(windows) * width + 0.5 * (width - 1), n - 1)
    smooth = np.interp(np.arange(n), centres, sigma)
    largest = float(np.max(np.abs(excess), initial=0.0)) or 1.0
    floor = max(FLOOR * sigma_all if sigma_all > 0.0 else 0.0, SMALLEST * largest)
    result: NDArray[np.float64] = np.maximum(np.nan_to_num(smooth, nan=floor), floor) ** 2
    return result


def _edge_levels(y: NDArray[np.float64], measured: NDArray[np.bool_], width: int,
                 windows: int) -> NDArray[np.float64] | None:
    """Per window, the median magnitude of the samples beside an exact zero, or None where
    the spectrum has too few. An instrument that writes zeros below its noise threshold leaves
    each run of samples (a peak and its tails, however intense) starting and ending at that
    threshold, a few noise spreads: a bound on the noise that no peak nearby inflates, where
    the samples between peaks that would measure it were not written."""
    unmeasured = ~measured
    beside = np.zeros_like(measured)
    beside[1:] |= unmeasured[:-1]
    beside[:-1] |= unmeasured[1:]
    edge = measured & beside
    if np.count_nonzero(edge) < MIN_EDGES:
        return None
    values = np.full(windows * width, np.nan)
    values[:len(y)] = np.where(edge, np.abs(y), np.nan)
    rows = values.reshape(windows, width)
    enough = np.count_nonzero(~np.isnan(rows), axis=1) >= MIN_EDGES
    level = np.full(windows, float(median(np.abs(y[edge]))))
    if enough.any():
        level[enough] = nanmedian(rows[enough], axis=1)
    return level


def _within(marked: NDArray[np.bool_], reach: int) -> NDArray[np.bool_]:
    """Whether a marked sample lies within `reach` samples of each (by running counts: a
    convolution with a box costs the reach at every sample)."""
    n = len(marked)
    total = np.concatenate(([0], np.cumsum(marked)))
    index = np.arange(n)
    near: NDArray[np.bool_] = total[np.minimum(index + reach + 1, n)] > total[np.maximum(index - reach, 0)]
    return near


def _window_spreads(excess: NDArray[np.float64], quiet: NDArray[np.bool_], width: int, windows: int,
                    fallback: float) -> NDArray[np.float64]:
    """The spread of the quiet samples of each window of `width` samples, all windows at once;
    `fallback` where a window has fewer than MIN_SAMPLES of them."""
    values = np.full(windows * width, np.nan)
    values[:len(excess)] = np.where(quiet, excess, np.nan)
    rows = values.reshape(windows, width)
    count = np.count_nonzero(~np.isnan(rows), axis=1)
    enough = count >= MIN_SAMPLES
    spread = np.full(windows, fallback)
    if enough.any():
        chosen = rows[enough]
        middle = nanmedian(chosen, axis=1)
        spread[enough] = MAD_TO_SIGMA * nanmedian(np.abs(chosen - middle[:, None]), axis=1)
    return spread


def _spread(values: NDArray[np.float64]) -> float:
    """Standard deviation of normal noise from the median absolute deviation."""
    return MAD_TO_SIGMA * float(median(np.abs(values - median(values))))
