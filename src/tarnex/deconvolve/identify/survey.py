"""Naming a gamma spectrum's peaks in two passes: loose, to measure the calibration; then tight.

The first pass matches within the tolerance the caller allows for an unknown calibration error
(a keV or so); the lines it identifies measure the file's offset and gain. With MIN_POINTS of
them or more, so that their scatter checks the line, the second pass matches the recalibrated
positions again; two points fit any line exactly and say nothing of its error. Between the lowest and highest calibration points
the tolerance is now what the calibration leaves unknown: k times its uncertainty and the
points' residual spread (which holds any non-linearity), in quadrature; beyond them, where a
straight line only extrapolates, it stays the first one. The peaks' uncertainties are scaled
by the calibration's √(χ²/ν) where the points scatter more than they claim.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarnex.deconvolve.identify.agreement import NoiseFloor
from tarnex.deconvolve.identify.calibration import Calibration, check_calibration
from tarnex.deconvolve.identify.candidates import (DEFAULT_K, Assessment, Expectation, Match, Resolution,
                                                   candidate_lines, identify)
from tarnex.deconvolve.identify.line_table import LineTable

# Calibration points a second pass needs: one degree of freedom at least.
MIN_POINTS = 3


@dataclass(frozen=True)
class Survey:
    """`candidates` and `assessments` of the final pass, made at `positions` (the peaks'
    positions recalibrated when a calibration was measured, as given otherwise) with
    uncertainties `sigmas`; `calibration` is what the first pass measured, or None (with fewer
    than MIN_POINTS points, positions and candidates are the first pass's)."""

    candidates: list[tuple[Match, ...]]
    assessments: list[Assessment]
    calibration: Calibration | None
    positions: NDArray[np.float64]
    sigmas: NDArray[np.float64]


def survey(positions: ArrayLike, sigmas: ArrayLike, table: LineTable, span: tuple[float, float],
           tolerance: ArrayLike, k: float = DEFAULT_K, areas: ArrayLike | None = None,
           fwhm: Resolution | None = None, expect: Expectation = Expectation(),
           significance: ArrayLike | None = None, floor: NoiseFloor | None = None) -> Survey:
    """Candidates, named emitters and the measured calibration of peaks at `positions` (1-sigma
    `sigmas`, net `areas` and `significance`) on an axis covering `span` with resolution
    `fwhm`, allowing `tolerance` for the calibration at first, expecting lines as `expect`
    says, a peak's area uncertain by `floor` along the axis. `calibration` is what the first
    pass measured, applied only with MIN_POINTS points or more."""
    position = np.asarray(positions, dtype=np.float64)
    sigma = np.broadcast_to(np.asarray(sigmas, dtype=np.float64), position.shape).copy()
    candidates = candidate_lines(position, sigma, table, tolerance, k)
    assessments = identify(candidates, table, span, areas, fwhm, expect, significance, position, floor, sigma)
    measured = check_calibration(position, sigma, table, candidates, assessments, span)
    if measured is None or measured.points < MIN_POINTS:
        return Survey(candidates, assessments, measured, position, sigma)
    scatter = math.sqrt(max(measured.reduced_chi2, 1.0)) if math.isfinite(measured.reduced_chi2) else 1.0
    recalibrated = measured.apply(position)
    tight_sigma = sigma * measured.slope_at(position) * scatter
    known = k * np.hypot(measured.shift_sigma_at(position), measured.residual_rms)
    loose = np.broadcast_to(np.asarray(tolerance, dtype=np.float64), position.shape)
    inside = (position >= measured.reach[0]) & (position <= measured.reach[1])
    tight = np.where(inside, np.minimum(known, loose), loose)
    candidates = candidate_lines(recalibrated, tight_sigma, table, tight, k)
    low, high = measured.apply(np.asarray(span, dtype=np.float64)).tolist()
    assessments = identify(candidates, table, (low, high), areas, fwhm, expect, significance, recalibrated,
                           floor, tight_sigma)
    return Survey(candidates, assessments, measured, recalibrated, tight_sigma)


def applied(result: Survey) -> bool:
    """Whether the survey's last pass ran on the calibration it measured."""
    return result.calibration is not None and result.calibration.points >= MIN_POINTS
