"""What a peak is: a fitted line, its uncertainties and its significance."""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

DEFAULT_SIGNIFICANCE = 5.0


@dataclass(frozen=True)
class Peak:
    """A fitted peak. `height` and `background` are counts per sample at the centre, and
    `slope` the background's change per axis unit there (the local straight line under the
    peak); `area` is the net area in counts; the `*_sigma` fields are one-standard-deviation
    uncertainties; `significance` is the area over its spread with the background alone."""

    index: int  # sample nearest to the centre
    position: float
    height: float
    fwhm: float
    start: int  # the samples within one FWHM of the centre: [start, stop)
    stop: int
    area: float = math.nan
    area_sigma: float = math.nan
    position_sigma: float = math.nan
    fwhm_sigma: float = math.nan
    significance: float = math.nan
    background: float = math.nan
    # What sets the peak apart from a line of the expected width (BROADENED, NARROW), from a
    # Gaussian on a straight line (shape.POOR_FIT) and a low-side tail (tailing.TAILING).
    flags: tuple[str, ...] = ()
    slope: float = 0.0
    # The weighted chi-square per degree of freedom of the window the peak was fitted in.
    chi2_per_dof: float = math.nan
    # A tailed line's share of its area in its low-side tail and the tail's decay length in
    # FWHMs (tail.py), with their uncertainties; NaN for a Gaussian.
    tail_fraction: float = math.nan
    tail_fraction_sigma: float = math.nan
    tail_length: float = math.nan
    tail_length_sigma: float = math.nan

    def continuum(self, x: NDArray[np.float64]) -> NDArray[np.float64]:
        """The local straight line under the peak at positions x."""
        line: NDArray[np.float64] = self.background + self.slope * (x - self.position)
        return line


# A line wider than the resolution (Doppler-broadened annihilation, escape peaks, an
# unresolved X-ray doublet), or narrower than it.
BROADENED = "broadened"
NARROW = "narrow"


def by_significance(peaks: Sequence[Peak]) -> list[Peak]:
    """The peaks, most significant first (ties by position)."""
    return sorted(peaks, key=lambda p: (-p.significance, p.position))
