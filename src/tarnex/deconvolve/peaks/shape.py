"""How well a fitted region's Gaussians on a straight line describe it: the chi-square per
degree of freedom of its window, and a poor fit flagged where chance would not give it."""

from __future__ import annotations

import math

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.peaks.fit import GaussianFit
from tarnex.deconvolve.peaks.noise import MIN_VARIANCE
from tarnex.deconvolve.peaks.tail import line_counts, per_peak

POOR_FIT = "poor fit"
# A region's chi-square is a poor fit beyond the chance 1e-3 of its degrees of freedom: the
# normal deviate of that chance, used in the Wilson-Hilferty form of the chi-square quantile.
POOR_FIT_DEVIATE = 3.09


def model(fit: GaussianFit, x: NDArray[np.float64], step: NDArray[np.float64]) -> NDArray[np.float64]:
    """The fitted line and Gaussians (with their tails, where fitted) at the samples x
    (`step`: their axis widths)."""
    b0, b1, middle, scale = fit.line
    total = b0 + b1 * (x - middle) / scale
    tails = [(math.nan, math.nan)] * len(fit.centre) if fit.tail is None else zip(fit.tail.fraction.tolist(),
                                                                                    fit.tail.length.tolist())
    for centre, fwhm, area, (fraction, length) in zip(fit.centre.tolist(), fit.fwhm.tolist(), fit.area.tolist(), tails):
        total = total + area * line_counts(x, step, centre, fwhm, fraction, length, fit.binned)
    return total


def chi2_limit(dof: int) -> float:
    """The chi-square per degree of freedom that chance exceeds once in a thousand fits."""
    h = 2.0 / (9.0 * dof)
    return (1.0 - h + POOR_FIT_DEVIATE * math.sqrt(h)) ** 3


def chi2_per_dof(fit: GaussianFit, x: NDArray[np.float64], y: NDArray[np.float64], step: NDArray[np.float64],
                 variance: NDArray[np.float64] | None) -> tuple[float, int]:
    """(chi-square per degree of freedom, degrees of freedom) of a fit over its window, weighed
    by the fitted model (Poisson) or by the fixed `variance`; NaN without a degree of freedom."""
    expected = model(fit, x, step)
    spread = np.maximum(expected if variance is None else variance, MIN_VARIANCE)
    residual = y - expected
    dof = len(x) - 2 - per_peak(fit.tail is not None) * len(fit.centre)
    return (float(np.sum(residual * residual / spread) / dof) if dof > 0 else math.nan), dof


def quality_flags(chi2: float, dof: int) -> tuple[str, ...]:
    return (POOR_FIT,) if dof > 0 and chi2 > chi2_limit(dof) else ()
