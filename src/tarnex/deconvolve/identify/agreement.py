"""How an emitter's gamma lines agree with the peaks, as a spectroscopist weighs them: the
areas against the emission probabilities through the detector's full-energy efficiency, whose
shape is unknown, and which of its lines the peaks require that no peak shows.

The efficiency of a photon detector changes smoothly with energy; over one emitter's lines it
is modelled as a power law, ε ∝ E^-β. A line the peaks require is one that even the steepest
plausible efficiency (|β| = STEEPEST from each of the emitter's peaks) predicts at DETECTABLE
standard deviations of the counts a peak there would have: so Ba-133's 356 keV line is not
required of a thin detector that shows its 81 keV line weakly, and I-131's 637 keV line is
required beside a 364 keV line of ten million counts. The agreement of the areas is the χ² of
their logarithms about the best power law, each with a model spread of SPREAD (absorption,
summing, the fit), and a prior on β that holds it near a typical detector's.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

# The steepest efficiency slope |β| that a detector's efficiency has over a factor of energy:
# photoabsorption in a thin crystal (planar germanium, CdTe) falls about as E^-3 above its
# knee, and window absorption rises as steeply below it; a scintillator, centimetres thick,
# loses full-energy efficiency no faster than E^-1.5 above its knee.
STEEPEST, THICK_FALL = 3.0, 1.5
# The slope of a typical detector above a hundred keV, and how far a detector may differ.
TYPICAL_SLOPE, SLOPE_SPREAD = 0.5, 1.0
# The spread of a peak's area about its line's prediction in log units: a factor of two for
# self-absorption, coincidence summing and the fit.
SPREAD = math.log(2.0)
# Standard deviations of its peak's counts at which a predicted line must show.
DETECTABLE = 5.0


@dataclass(frozen=True)
class Observed:
    """One of an emitter's peaks: the energy of its lines there (weighted by probability), the
    summed probability of those lines, and the peak's net area with its one-sigma uncertainty."""

    energy: float
    probability: float
    area: float
    area_sigma: float


class NoiseFloor:
    """The one-sigma uncertainty a peak's area would have at a given energy, read from the
    measured peaks (area over significance), interpolated in log-log between them and held at
    the ends: it follows the continuum under the peaks and the resolution."""

    def __init__(self, positions: NDArray[np.float64], areas: NDArray[np.float64],
                 significance: NDArray[np.float64]):
        sigma = areas / significance
        usable = np.isfinite(sigma) & (sigma > 0.0) & np.isfinite(positions) & (positions > 0.0)
        order = np.argsort(positions[usable], kind="stable")
        self.log_energy = np.log(positions[usable][order])
        self.log_sigma = np.log(sigma[usable][order])

    def at(self, energy: float) -> float:
        if self.log_energy.size == 0 or energy <= 0.0:
            return math.inf
        return float(np.exp(np.interp(math.log(energy), self.log_energy, self.log_sigma)))


def lowest_area(energy: float, probability: float, seen: Sequence[Observed], fall: float = STEEPEST) -> float:
    """The smallest area a line at `energy` of emission `probability` may have, given the
    emitter's peaks `seen`: each bounds it through the steepest efficiency between them (a
    fall as E^-fall above, a rise as E^STEEPEST below), and the efficiency must pass all."""
    bounds = [s.area * probability / s.probability * (energy / s.energy) ** (-fall if energy > s.energy else STEEPEST)
              for s in seen if s.probability > 0.0 and s.energy > 0.0 and math.isfinite(s.area) and s.area > 0.0]
    return max(bounds, default=0.0)


def required(energy: float, probability: float, seen: Sequence[Observed], floor: NoiseFloor,
             fall: float = STEEPEST) -> bool:
    """Whether the peaks require a line: its lowest area at DETECTABLE sigma or more."""
    return lowest_area(energy, probability, seen, fall) >= DETECTABLE * floor.at(energy)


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
