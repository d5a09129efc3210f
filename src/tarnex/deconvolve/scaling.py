"""Power-of-two scaling that keeps the solver's fixed 1e-12 guards negligible.

The solver adds 1e-12 to every predicted value and divides by at least 1e-12, whatever the
unit of the data: on intensities near 1e-12 the guard eats the counts. ML-EM is linear in the
intensities and inversely so in the sensitivity, and a power of two scales a double exactly, so
the tool solves scaled data and scales the estimate back. Counts (every positive intensity at
least 1) and sensitivities from 1e-12 to below 2 are passed on untouched.

A large sensitivity s makes the estimate, and so every predicted value, about y / s: from
s = 1e8 on the guard on predicted values shows. Sensitivities are therefore scaled so that the
largest lies in [1, 2), where the guard weighs no more than on counts; the smallest must then
still clear the 1e-12 floor, so sensitivities spanning more than about 1e12 cannot be held.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.runtime.errors import InputError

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
    largest_sensitivity: float | None = None

    @property
    def result(self) -> int:
        """Exponent that turns the solver's estimate back into the data's unit."""
        return self.sensitivity - self.intensity


def _normalising_exponent(smallest: float) -> int:
    """The power of two that brings `smallest` into [1, 2)."""
    return 1 - math.frexp(smallest)[1]


def _log2_total(y: NDArray[np.float64]) -> float:
    with np.errstate(over="ignore"):  # an infinite total is measured again, scaled down
        total = float(np.sum(y))
    if math.isfinite(total):
        return math.log2(total) if total > 0.0 else -math.inf
    return math.log2(float(np.sum(np.ldexp(y, -HEADROOM_EXPONENT)))) + HEADROOM_EXPONENT


def _sensitivity_exponent(smallest: float, largest: float) -> int:
    """0 for sensitivities in [1e-12, 2); else the power of two that brings the largest into [1, 2)."""
    if GUARD <= smallest and largest < 2.0:
        return 0
    return _normalising_exponent(largest)


def check_range(sensitivity: NDArray[np.float64], name: str) -> None:
    """Refuse positive sensitivities whose smallest, once the largest is in [1, 2), falls
    below the solver's floor: no power of two holds them all."""
    if not len(sensitivity):
        return
    smallest, largest = float(np.min(sensitivity)), float(np.max(sensitivity))
    scaled = math.ldexp(smallest, _sensitivity_exponent(smallest, largest))
    if scaled < GUARD:
        raise InputError(f"{name}: sensitivities from {smallest:.3g} to {largest:.3g} span more than the solver "
                         f"can hold (a ratio of at most about 1e12, as its floor is 1e-12 of the largest)")


def check_total(y: NDArray[np.float64], name: str) -> None:
    """Refuse intensities whose total passes the largest double: the solver could be given
    them scaled, but the continuum and the peaks' areas are sums of them too."""
    with np.errstate(over="ignore"):
        total = float(np.sum(y))
    if not math.isfinite(total):
        raise InputError(f"{name}: the intensities add up to more than the largest double "
                         f"({np.finfo(np.float64).max:.3g}): divide them by a power of ten first")


def choose(y: NDArray[np.float64], sensitivity: NDArray[np.float64] | None) -> Scaling:
    """No scaling for counts; else the powers of two that bring the smallest positive
    intensity into [1, 2), and sensitivities outside [1e-12, 2) so that the largest is in
    [1, 2), within the headroom. Sensitivities are positive and pass check_range."""
    smallest_sensitivity = largest_sensitivity = None
    sensitivity_exponent = 0
    if sensitivity is not None and len(sensitivity):
        smallest_sensitivity, largest_sensitivity = float(np.min(sensitivity)), float(np.max(sensitivity))
        sensitivity_exponent = _sensitivity_exponent(smallest_sensitivity, largest_sensitivity)
    positive = y[y > 0.0]
    smallest = float(np.min(positive)) if len(positive) else 0.0
    intensity_exponent = _normalising_exponent(smallest) if 0.0 < smallest < 1.0 else 0
    if len(positive):
        floor = 0.0 if smallest_sensitivity is None else math.log2(smallest_sensitivity) + sensitivity_exponent
        room = math.floor(HEADROOM_EXPONENT + min(floor, 0.0) - _log2_total(y))
        intensity_exponent = min(intensity_exponent, room)
    return Scaling(intensity_exponent, sensitivity_exponent, smallest, smallest_sensitivity, largest_sensitivity)


def notes(scaling: Scaling) -> list[str]:
    """What the scaling did, for the report: exact, so nothing a user need act on."""
    notes = []
    if scaling.intensity > 0:
        notes.append(f"intensities as small as {scaling.smallest_intensity:.3g}: solved scaled by "
                     f"2**{scaling.intensity} so that the solver's fixed 1e-12 stays negligible, then scaled back")
    elif scaling.intensity < 0:
        notes.append(f"intensities this large leave the solver too little room below the largest double: "
                     f"solved scaled by 2**{scaling.intensity}, then scaled back")
    if scaling.sensitivity > 0:
        notes.append(f"sensitivity as small as {scaling.smallest_sensitivity:.3g}, below the solver's floor of "
                     f"1e-12: solved scaled by 2**{scaling.sensitivity}, then scaled back")
    elif scaling.sensitivity < 0:
        notes.append(f"sensitivity as large as {scaling.largest_sensitivity:.3g}: solved scaled by "
                     f"2**{scaling.sensitivity} so that the solver's fixed 1e-12 stays negligible, then scaled back")
    return notes
