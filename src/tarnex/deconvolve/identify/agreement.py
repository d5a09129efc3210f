"""How an emitter's gamma lines agree with the peaks, as a spectroscopist weighs them: the
areas against the emission probabilities through the detector's full-energy efficiency, whose
shape is unknown, and which of its lines the peaks require that no peak shows.

The efficiency of a photon detector changes smoothly with energy; over one emitter's lines it
falls above a knee no faster than a power law, and below the knee no faster than the window
absorbs (`Efficiency`). A line the peaks require is one that even the least favourable such
shape, passing through each of the emitter's peaks, predicts at DETECTABLE standard deviations
of the counts a peak there would have: so Ba-133's 356 keV line is not
required of a thin detector that shows its 81 keV line weakly, and I-131's 637 keV line is
required beside a 364 keV line of ten million counts. The agreement of the areas is the χ² of
their logarithms about the best power law ε ∝ E^-β, each with a model spread of SPREAD (absorption,
summing, the fit), and a prior on β that holds it near a typical detector's.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

# The steepest slope |β| of a detector's efficiency: window absorption below its knee cuts it
# about as E^3 towards low energies.
STEEPEST = 3.0


@dataclass(frozen=True)
class Efficiency:
    """The plausible shapes of a detector's full-energy efficiency: below `knee` (keV) it may
    fall towards low energies as steeply as E^STEEPEST (the window, the dead layer), above it
    it falls with energy no faster than E^-fall and never rises."""

    fall: float
    knee: float

    def least_ratio(self, energy: float, reference: float) -> float:
        """The smallest ε(energy)/ε(reference) of any plausible shape."""
        if energy > reference:
            return float((max(energy, self.knee) / max(reference, self.knee)) ** -self.fall)
        return float((energy / min(reference, self.knee)) ** STEEPEST) if energy < self.knee else 1.0

    def greatest_ratio(self, energy: float, reference: float) -> float:
        """The largest ε(energy)/ε(reference) of any plausible shape."""
        if energy > reference:
            return float((min(energy, self.knee) / reference) ** STEEPEST) if reference < self.knee else 1.0
        return float((max(reference, self.knee) / max(energy, self.knee)) ** self.fall)


# A thin crystal (planar germanium, CdTe, a few mm) absorbs as E^-3 above some 30 keV; a
# scintillator, centimetres thick behind its housing, loses full-energy efficiency no faster
# than E^-1.5 above some 100 keV.
THIN, THICK = Efficiency(3.0, 30.0), Efficiency(1.5, 100.0)
# The slope of a typical detector above a hundred keV, and how far a detector may differ.
TYPICAL_SLOPE, SLOPE_SPREAD = 0.5, 1.0
# The spread of a peak's area about its line's prediction in log units: a factor of two for
# self-absorption, coincidence summing and the fit.
SPREAD = math.log(2.0)
# Standard deviations of its peak's counts at which a predicted line must show.
DETECTABLE = 5.0
# A file's gain may be off by a per cent or two, and a scintillator's light output is not
# proportional to the energy: the spacing of an emitter's peaks may differ from its lines' by
# this share (one standard deviation).
GAIN_SPREAD = 0.02
# How far from a straight line a calibration may bend over its axis, in shares of the axis's
# top energy (one standard deviation): a scintillator's non-proportional light output.
CURVATURE = 0.02
# A peak's position is off its line by this share of the resolution's FWHM besides its own
# uncertainty: the continuum under it, a low-energy tail, lines blended in it (on simulated
# spectra of every kind, 84 % of isolated lines' peaks lie within 0.02-0.05 FWHM; CsI's 0.2).
PLACEMENT = 0.05
# A peak bounds the lines of its emitter down to this share of its own lines' probability
# (Eu-154's 1274 keV its 123 keV line); a peak of far weaker lines may be another emitter's.
BOUNDING = 1.0 / 3.0


@dataclass(frozen=True)
class Observed:
    """One of an emitter's peaks: the energy of its lines there (weighted by probability), the
    summed probability of those lines, and the peak's net area with its one-sigma uncertainty."""

    energy: float
    probability: float
    area: float
    area_sigma: float


class NoiseFloor:
    """The one-sigma uncertainty a peak's area would have at a given energy, known at some
    energies and interpolated in log-log between them (held at the ends)."""

    def __init__(self, energies: NDArray[np.float64], sigmas: NDArray[np.float64]):
        usable = np.isfinite(sigmas) & (sigmas > 0.0) & np.isfinite(energies) & (energies > 0.0)
        order = np.argsort(energies[usable], kind="stable")
        self.log_energy = np.log(energies[usable][order])
        self.log_sigma = np.log(sigmas[usable][order])

    @classmethod
    def of_peaks(cls, positions: NDArray[np.float64], areas: NDArray[np.float64],
                 significance: NDArray[np.float64]) -> NoiseFloor:
        """Read from the measured peaks (area over significance): it follows the continuum under
        them and the resolution, but only between them."""
        return cls(positions, areas / significance)

    @classmethod
    def of_counts(cls, x: NDArray[np.float64], y: NDArray[np.float64], fwhm: NDArray[np.float64]) -> NoiseFloor:
        """Read from the spectrum: the Poisson sigma of the counts within one FWHM either side of
        each sample, what a peak there would stand on."""
        total = np.concatenate([[0.0], np.cumsum(np.maximum(np.nan_to_num(y, nan=0.0), 0.0))])
        low = np.searchsorted(x, x - fwhm, side="left")
        high = np.searchsorted(x, x + fwhm, side="right")
        return cls(x, np.sqrt(np.maximum(total[high] - total[low], 1.0)))

    def at(self, energy: float) -> float:
        if self.log_energy.size == 0 or energy <= 0.0:
            return math.inf
        return float(np.exp(np.interp(math.log(energy), self.log_energy, self.log_sigma)))


def lowest_area(energy: float, probability: float, seen: Sequence[Observed], shape: Efficiency = THIN) -> float:
    """The smallest area a line at `energy` of emission `probability` may have, given the
    emitter's peaks `seen`: each peak of lines at least BOUNDING as probable bounds it through
    the least efficiency ratio of a plausible `shape`, and the efficiency must pass all of them.
    A peak of far weaker lines bounds nothing: another emitter's line may hold most of it."""
    bounds = [s.area * probability / s.probability * shape.least_ratio(energy, s.energy)
              for s in seen if s.probability >= BOUNDING * probability and s.energy > 0.0
              and math.isfinite(s.area) and s.area > 0.0]
    return max(bounds, default=0.0)


def highest_area(energy: float, probability: float, seen: Sequence[Observed], shape: Efficiency = THIN) -> float:
    """The largest area a line at `energy` may have, as lowest_area() the smallest (infinite
    where no peak of lines at least as probable bounds it)."""
    bounds = [s.area * probability / s.probability * shape.greatest_ratio(energy, s.energy)
              for s in seen if s.probability >= BOUNDING * probability and s.energy > 0.0
              and math.isfinite(s.area) and s.area > 0.0]
    return min(bounds, default=math.inf)


def required(energy: float, probability: float, seen: Sequence[Observed], floor: NoiseFloor,
             shape: Efficiency = THIN) -> bool:
    """Whether the peaks require a line: its lowest area at DETECTABLE sigma or more."""
    return lowest_area(energy, probability, seen, shape) >= DETECTABLE * floor.at(energy)


def misfit(seen: Sequence[Observed]) -> float:
    """χ² of the peaks' log areas about the best power-law efficiency (β within ±STEEPEST,
    with its prior), per peak; 0 for one peak (any scale fits it) or none."""
    usable = [s for s in seen if s.probability > 0.0 and s.energy > 0.0 and math.isfinite(s.area) and s.area > 0.0]
    if len(usable) < 2:
        return 0.0
    y = np.array([math.log(s.area / s.probability) for s in usable])
    x = np.log(np.array([s.energy for s in usable]))
    x -= float(np.mean(x))
    relative = np.array([s.area_sigma / s.area if math.isfinite(s.area_sigma) else 0.0 for s in usable])
    w = 1.0 / (SPREAD**2 + relative**2)
    prior = 1.0 / SLOPE_SPREAD**2
    # Weighted least squares of y = s - beta x with a Gaussian prior on beta, then beta bounded.
    sw, swx, swxx, swy, swxy = w.sum(), (w * x).sum(), (w * x * x).sum(), (w * y).sum(), (w * x * y).sum()
    beta = (swx * swy / sw - swxy + prior * TYPICAL_SLOPE) / (swxx - swx * swx / sw + prior)
    beta = min(max(beta, -STEEPEST), STEEPEST)
    scale = (swy + beta * swx) / sw
    chi2 = float(np.sum(w * (y - scale + beta * x) ** 2)) + prior * (beta - TYPICAL_SLOPE) ** 2
    return chi2 / len(usable)


@dataclass(frozen=True)
class Placed:
    """One of an emitter's peaks placed against its lines: their energy (weighted by
    probability), the peak's position less it, and that deviation's one-sigma uncertainty."""

    energy: float
    deviation: float
    sigma: float


def spacing_misfit(placed: Sequence[Placed], top: float) -> float:
    """χ² of peaks' deviations from their lines about one calibration of an axis reaching `top`:
    an offset, a gain off by GAIN_SPREAD or so and a curvature bending it by CURVATURE of `top`
    or so (Gaussian priors). Peaks whose spacings no plausible calibration gives are not those
    lines. 0 for one peak (any offset places it). Of three peaks or more, the one that agrees
    least is left out: a neighbour's line blended in one peak moves it, and names nothing."""
    usable = [p for p in placed if math.isfinite(p.deviation) and math.isfinite(p.sigma) and p.sigma > 0.0]
    if len(usable) < 2 or not top > 0.0:
        return 0.0
    if len(usable) >= 3:
        return min(_calibration_chi2(usable[:i] + usable[i + 1:], top) for i in range(len(usable)))
    return _calibration_chi2(usable, top)


def _calibration_chi2(usable: Sequence[Placed], top: float) -> float:
    """χ² of the deviations about the best calibration with its priors (spacing_misfit)."""
    w = np.array([1.0 / p.sigma**2 for p in usable])
    d = np.array([p.deviation for p in usable])
    u = np.array([p.energy for p in usable]) / top
    u -= float(np.sum(w * u) / np.sum(w))
    design = np.stack([np.ones_like(u), u, u * u], axis=1)
    prior = np.diag([0.0, 1.0 / (GAIN_SPREAD * top) ** 2, 1.0 / (CURVATURE * top) ** 2])
    normal = design.T @ (w[:, None] * design) + prior
    coefficients = np.linalg.solve(normal, design.T @ (w * d))
    residual = d - design @ coefficients
    return float(np.sum(w * residual**2) + coefficients @ prior @ coefficients)
