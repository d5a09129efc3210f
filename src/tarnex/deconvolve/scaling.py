"""Power-of-two scaling that keeps the solver's fixed 1e-12 guards negligible.

The solver adds 1e-12 to every predicted value and divides by at least 1e-12, whatever the
unit of the data: on intensities near 1e-12 the guard eats the counts. ML-EM is linear in the
intensities and inversely so in the sensitivity, and a power of two scales a double exactly, so
the tool solves scaled data and scales the estimate back. Counts (every positive intensity at
least 1) and sensitivities at or above 1e-12 are passed on untouched.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

GUARD = 1e-12  # the solver's absolute guard, on predicted values and sensitivities
# The estimate is bounded by the total intensity over the smallest sensitivity; scaled data keep
# that bound this far below the largest double.
HEADROOM_EXPONENT = 1000


@dataclass(frozen=True)
class Scaling:
    intensity: int  # the solver sees ldexp(y, intensity)
    sensitivity: int  # and ldexp(sensitivity, sensitivity)
    smallest_intensity: float
    smallest_sensitivity: float | None

    @property
    def result(self) -> int:
        """Exponent that turns the solver's estimate back into the data's unit."""
        return self.sensitivity - self.intensity


def _normalising_exponent(smallest: float) -> int:
    """The power of two that brings `smallest` into [1, 2)."""
    return 1 - math.frexp(smallest)[1]


def _log2_total(y: NDArray[np.float64]) -> float:
    total = float(np.sum(y))
    if math.isfinite(total):
        return math.log2(total) if total > 0.0 else -math.inf
    return math.log2(float(np.sum(np.ldexp(y, -HEADROOM_EXPONENT)))) + HEADROOM_EXPONENT


def choose(y: NDArray[np.float64], sensitivity: NDArray[np.float64] | None) -> Scaling:
    """No scaling for counts; else the powers of two that bring the smallest positive
    intensity, and a sensitivity below 1e-12, into [1, 2), within the headroom."""
    smallest_sensitivity = None
    sensitivity_exponent = 0
    if sensitivity is not None and len(sensitivity):
        smallest_sensitivity = float(np.min(sensitivity))
        if smallest_sensitivity < GUARD:
            sensitivity_exponent = _normalising_exponent(smallest_sensitivity)
    positive = y[y > 0.0]
    smallest = float(np.min(positive)) if len(positive) else 0.0
    intensity_exponent = _normalising_exponent(smallest) if 0.0 < smallest < 1.0 else 0
    if len(positive):
        floor = 0.0 if smallest_sensitivity is None else math.log2(smallest_sensitivity) + sensitivity_exponent
        room = math.floor(HEADROOM_EXPONENT + min(floor, 0.0) - _log2_total(y))
        intensity_exponent = min(intensity_exponent, room)
    return Scaling(intensity_exponent, sensitivity_exponent, smallest, smallest_sensitivity)


def warnings(scaling: Scaling) -> list[str]:
    notes = []
    if scaling.intensity > 0:
        notes.append(f"intensities as small as {scaling.smallest_intensity:.3g}: solved scaled by "
                     f"2**{scaling.intensity} so that the solver's fixed 1e-12 stays negligible, then scaled back")
    elif scaling.intensity < 0:
        notes.append(f"intensities this large leave the solver too little room below the largest double: "
                     f"solved scaled by 2**{scaling.intensity}, then scaled back")
    if scaling.sensitivity:
        notes.append(f"sensitivity as small as {scaling.smallest_sensitivity:.3g}, below the solver's floor of "
                     f"1e-12: solved scaled by 2**{scaling.sensitivity}, then scaled back")
    return notes
