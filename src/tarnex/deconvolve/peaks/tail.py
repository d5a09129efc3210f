"""A detector line's low-energy tail: its two parameters in a fit, and its shape.

Charge that a semiconductor loses to traps and dead layers, or light that a scintillator loses,
puts part of a line's counts below it. The usual shape of that tail (the skew term of the
Hypermet and Phillips-Marlow forms, an exponentially modified Gaussian) is an exponential of
decay length tau * sigma on the low side of the centre, blurred by the line's Gaussian:

    T(t) = exp(t / tau + 1 / (2 tau^2)) erfc((t + 1 / tau) / sqrt 2) / (2 tau sigma),

t = (x - centre) / sigma, of unit area. A tailed line's density is (1 - eta) G + eta T: its
area is the line's whole, the tail's share eta included, and its centre and sigma are those of
the full-energy Gaussian. The native fitter fits [area, centre, log sigma, eta, log tau] per
peak where a fit is asked with tails; the three of a Gaussian come first, so a tailed fit's
parameters are a Gaussian fit's with two columns after each peak.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA, SQRT_2PI
from tarnex.deconvolve.spectra.medians import median

GAUSSIAN_PARAMETERS = 3
TAILED_PARAMETERS = 5
# The tail's share of the area and its decay length in sigmas. A line with more than half its
# counts in a tail is no line with a tail (a germanium's holds a few percent, a scintillator's
# some tens): such a shape is the continuum's, a bump or the foot of an edge. Below half a sigma
# the tail is a Gaussian shifted down, which the centre and width already fit; beyond six sigmas
# (2.5 FWHM) it reaches past the fit window and is the continuum's too.
FRACTION_RANGE = (0.0, 0.5)
DECAY_RANGE = (0.5, 6.0)
# Where a tailed fit starts: a small tail of a typical germanium decay, near the Gaussian fit
# it is compared with (at eta = 0 the decay would have no gradient to start from).
START_FRACTION = 0.05
START_DECAY = 1.5
# erfc underflows past 26.5: from here on exp(z^2) erfc(z) is its asymptotic series.
FAR_ABOVE = 26.0
EXPANSION_TERMS = 9

erfc = np.frompyfunc(math.erfc, 1, 1)


def per_peak(tailed: bool) -> int:
    """The parameters of each peak in a fit with tails or without."""
    return TAILED_PARAMETERS if tailed else GAUSSIAN_PARAMETERS


def with_tails(start: NDArray[np.float64], lower: NDArray[np.float64],
               upper: NDArray[np.float64]) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
    """A stack's Gaussian (start, lower, upper), rows [b0, b1, (area, centre, log sigma)...],
    with each peak's tail parameters [eta, log tau] inserted after its three."""
    rows, count = start.shape[0], (start.shape[1] - 2) // GAUSSIAN_PARAMETERS

    def widened(values: NDArray[np.float64], fraction: float, decay: float) -> NDArray[np.float64]:
        peaks = values[:, 2:].reshape(rows, count, GAUSSIAN_PARAMETERS)
        tails = np.broadcast_to([fraction, math.log(decay)], (rows, count, 2))
        return np.concatenate((values[:, :2], np.concatenate((peaks, tails), axis=2).reshape(rows, -1)), axis=1)

    return (widened(start, START_FRACTION, START_DECAY), widened(lower, FRACTION_RANGE[0], DECAY_RANGE[0]),
            widened(upper, FRACTION_RANGE[1], DECAY_RANGE[1]))


def gaussian_columns(size: int, tailed: bool) -> NDArray[np.intp]:
    """The columns of a stack's parameters (`size` of them) that a Gaussian fit has too:
    the line's two and each peak's first three."""
    columns = np.arange(size)
    return columns[(columns < 2) | ((columns - 2) % per_peak(tailed) < GAUSSIAN_PARAMETERS)]


@dataclass(frozen=True)
class Tail:
    """The fitted low-side tails of a fit's peaks: each share of the area with its standard
    deviation, and each decay length in FWHMs of its Gaussian with its standard deviation."""

    fraction: NDArray[np.float64]
    fraction_sigma: NDArray[np.float64]
    length: NDArray[np.float64]
    length_sigma: NDArray[np.float64]


def fitted(p: NDArray[np.float64], deviation: NDArray[np.float64]) -> Tail:
    """The tails of a tailed fit's parameters `p` (one problem's) and their standard deviations."""
    fraction, log_decay = p[5::TAILED_PARAMETERS], p[6::TAILED_PARAMETERS]
    length = np.exp(log_decay) / FWHM_TO_SIGMA
    # d(tau) = tau d(log tau)
    return Tail(fraction, deviation[5::TAILED_PARAMETERS], length, length * deviation[6::TAILED_PARAMETERS])


def density(t: NDArray[np.float64], decay: float, sigma: float) -> NDArray[np.float64]:
    """The tail's density T at t = (x - centre) / sigma, `decay` its length in sigmas."""
    z = (t + 1.0 / decay) / math.sqrt(2.0)
    near = z < FAR_ABOVE
    blurred = np.empty_like(t)
    # Below FAR_ABOVE the exponent stays below 677, whatever the decay.
    blurred[near] = np.exp(t[near] / decay + 0.5 / (decay * decay)) * np.asarray(erfc(z[near]), dtype=np.float64)
    blurred[~near] = np.exp(-0.5 * t[~near] ** 2) * _scaled_complement(z[~near])
    result: NDArray[np.float64] = blurred / (2.0 * decay * sigma)
    return result


def _scaled_complement(z: NDArray[np.float64]) -> NDArray[np.float64]:
    """exp(z^2) erfc(z) for z >= FAR_ABOVE, by its asymptotic series."""
    ratio = 1.0 / (2.0 * z * z)
    term, total = np.ones_like(z), np.ones_like(z)
    for k in range(1, EXPANSION_TERMS):
        term = term * (-(2.0 * k - 1.0) * ratio)
        total = total + term
    result: NDArray[np.float64] = total / (z * math.sqrt(math.pi))
    return result


def line_density(x: NDArray[np.float64], centre: float, fwhm: float, fraction: float = math.nan,
                 length: float = math.nan) -> NDArray[np.float64]:
    """A line's density at x: its Gaussian, and where `fraction` is a number that share of it
    in the tail of decay length `length` FWHMs. Multiplied by the area and the axis width of
    each sample it is the line's counts there."""
    sigma = fwhm / FWHM_TO_SIGMA
    t = (x - centre) / sigma
    gaussian: NDArray[np.float64] = np.exp(-0.5 * t * t) / (sigma * SQRT_2PI)
    if not math.isfinite(fraction):
        return gaussian
    tailed: NDArray[np.float64] = (1.0 - fraction) * gaussian + fraction * density(t, length * FWHM_TO_SIGMA, sigma)
    return tailed


# A line narrower than this many channels (FWHM) is counted as its integral over each channel:
# the density at the channel's centre would misstate the top channel's counts by more than a
# percent (and a line narrower than a channel by tens of percent).
BINNED_BELOW = 4.0


def binned(fwhm: float, step: float) -> bool:
    """Whether a line of FWHM `fwhm` on channels `step` wide is counted as channel integrals."""
    return fwhm < BINNED_BELOW * step


def line_counts(x: NDArray[np.float64], step: NDArray[np.float64], centre: float, fwhm: float,
                fraction: float = math.nan, length: float = math.nan, integrated: bool | None = None) -> NDArray[np.float64]:
    """A line of unit area's counts in the channels at x (`step`: their widths), as the fitter
    counts them: step times line_density, or `integrated` (by default, where the line is
    narrower than BINNED_BELOW channels) its distribution function's differences between the
    channels' edges (the tail's is Phi's plus tau sigma times its density)."""
    if not (binned(fwhm, float(median(step))) if integrated is None else integrated):
        counts: NDArray[np.float64] = step * line_density(x, centre, fwhm, fraction, length)
        return counts
    sigma = fwhm / FWHM_TO_SIGMA
    low, high = (x - 0.5 * step - centre) / sigma, (x + 0.5 * step - centre) / sigma
    # Each mass from the side where its complements do not cancel.
    above = low >= 0.0
    upper = np.where(above, low, -high) / math.sqrt(2.0)
    lower = np.where(above, high, -low) / math.sqrt(2.0)
    mass = 0.5 * (np.asarray(erfc(upper), dtype=np.float64) - np.asarray(erfc(lower), dtype=np.float64))
    if not math.isfinite(fraction):
        return mass
    decay = length * FWHM_TO_SIGMA
    tailed: NDArray[np.float64] = mass + fraction * decay * sigma * (density(high, decay, sigma) - density(low, decay, sigma))
    return tailed
