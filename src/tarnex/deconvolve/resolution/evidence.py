"""Which peaks can measure the resolution, and how well each width is measured.

A peak measures the law only isolated (no other peak within a few FWHMs), at a positive
position and with a width measured to a quarter or better; its relative error is its fit's and
a floor for what every line scatters by beyond it (peak shape, calibration), higher for broad
lines. Intensities that are not counts have width errors right only in their order: the best
measured along the whole axis are taken.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.peaks.peak import Peak

# Good lines scatter about their law by about this much beyond their fit errors (peak shape,
# calibration non-linearity); it is the floor of every peak's relative error.
INTRINSIC_SCATTER = 0.02
# A broad line's width is measured against more of the continuum's curvature and its own
# departures from a Gaussian (a scintillator's non-proportionality, light collection): its
# floor grows with its FWHM relative to its position, this much a unit beyond BROAD_FROM, to
# at most BROAD_SCATTER.
BROAD_FROM, BROAD_SLOPE, BROAD_SCATTER = 0.01, 1.0, 0.10
# A peak used for the law has no other peak within this many of their FWHMs...
ISOLATION_FWHM = 3.0
# ...or, for the one-parameter law of a spectrum with few lines, none closer than this: the
# joint fit separates two Gaussians this far apart.
RESOLVED_FWHM = 2.0
# Its width is measured to this relative precision or better.
MAX_WIDTH_ERROR = 0.25
# Widths of intensities that are not counts have errors right only in their order: the law is
# fitted to this many of the best measured, as many from each of BANDS stretches of the axis
# that hold as many usable peaks each. The best measured alone gather where the sampling is
# finest (the top of a time-of-flight axis), and the law is held flat beyond the peaks it used.
BEST_OF_INTENSITIES = 30
BANDS = 5


def sorted_out(found: Sequence[Peak], isolation: float, counts: bool) -> tuple[dict[int, str | None], list[Peak]]:
    """Why each peak cannot measure the resolution whatever the law (None: it can), and those that can."""
    crowded = _crowded(found, isolation)
    reasons = {id(p): _first_look(p, near, isolation) for p, near in zip(found, crowded)}
    usable = [p for p in found if reasons[id(p)] is None]
    if not counts and len(usable) > BEST_OF_INTENSITIES:
        for p in _not_best(usable):
            reasons[id(p)] = f"weak: not among the {BEST_OF_INTENSITIES} best-measured widths"
        usable = [p for p in usable if reasons[id(p)] is None]
    return reasons, usable


def _not_best(usable: Sequence[Peak]) -> list[Peak]:
    """The peaks left out of the BEST_OF_INTENSITIES best measured, taken band by band; the
    outermost two are always kept, so that the law reaches as far as the usable peaks do (the
    fit sets them aside when they are off it)."""
    by_position = sorted(usable, key=lambda p: p.position)
    ends = {id(by_position[0]), id(by_position[-1])}
    left: list[Peak] = []
    for band in range(BANDS):
        members = by_position[band * len(by_position) // BANDS:(band + 1) * len(by_position) // BANDS]
        share = BEST_OF_INTENSITIES // BANDS + (band < BEST_OF_INTENSITIES % BANDS)
        ranked = sorted(members, key=lambda p: (id(p) not in ends, _relative_error(p)))
        left.extend(ranked[share:])
    return left


def _crowded(found: Sequence[Peak], isolation: float) -> list[bool]:
    """Whether another peak lies within `isolation` times the mean FWHM of the two of each: a
    broad bump beside a line spoils its width only as far as their mean half-widths overlap."""
    position = np.array([p.position for p in found])
    fwhm = np.array([p.fwhm for p in found])
    near = np.abs(position[:, None] - position[None, :]) < isolation * 0.5 * (fwhm[:, None] + fwhm[None, :])
    np.fill_diagonal(near, False)
    return [bool(row) for row in near.any(axis=1)]


def _first_look(p: Peak, crowded: bool, isolation: float) -> str | None:
    """Why a peak cannot measure the resolution whatever the law, or None."""
    if p.position <= 0.0:
        return "at a position at or below 0"
    if crowded:
        return "not isolated"
    if _cut_short(p):
        return "at an end of the axis"
    if not 0.0 < p.fwhm_sigma < MAX_WIDTH_ERROR * p.fwhm:
        return "weak"
    return None


def _cut_short(p: Peak) -> bool:
    """Whether the axis ends within the peak's FWHM on one side, at less than half its reach on
    the other: a peak of which one flank is missing (the rise of a continuum at the first
    channel) has no width to measure."""
    below, above = p.index - p.start, p.stop - 1 - p.index
    # A line a few samples wide is lopsided by the samples' rounding alone.
    return min(below, above) < 0.5 * max(below, above) and max(below, above) - min(below, above) > 2


def _relative_error(p: Peak) -> float:
    return p.fwhm_sigma / p.fwhm


def width_errors(peaks: Sequence[Peak]) -> NDArray[np.float64]:
    """Each peak's relative width error: its fit's, and the floor of its relative width."""
    x = np.array([p.position for p in peaks])
    w = np.array([p.fwhm for p in peaks])
    with np.errstate(divide="ignore", invalid="ignore"):
        relative = np.where(x > 0.0, w / x, 0.0)
    floor = INTRINSIC_SCATTER + np.clip(BROAD_SLOPE * (relative - BROAD_FROM), 0.0, BROAD_SCATTER - INTRINSIC_SCATTER)
    errors: NDArray[np.float64] = np.hypot(np.array([p.fwhm_sigma for p in peaks]) / w, floor)
    return errors
