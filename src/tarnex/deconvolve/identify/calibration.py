"""The file's energy calibration checked against identified lines: E_true = a + b·E_file.

The points are peaks with a single candidate line of an emitter that is named, whose energy
the table gives with an uncertainty (X-ray blends and the Doppler-broadened annihilation line
have none and are no reference). The fit is weighted least squares with the effective variance
σ_line² + b²·σ_peak², so that the peaks' uncertainties count as well as the lines'; when the
points scatter more than their uncertainties allow (χ²/ν > 1) the uncertainties of a and b are
scaled by √(χ²/ν), as is usual for a calibration.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarnex.deconvolve.identify.candidates import Assessment, Match
from tarnex.deconvolve.identify.line_table import LineTable

# Passes of the effective-variance fit: b is within 1e-3 of 1, so the weights settle at once.
PASSES = 3


@dataclass(frozen=True)
class Calibration:
    """E_true = offset + gain·E_file with one-sigma uncertainties and their covariance, from
    `points` peaks (`peaks`, matched to table rows `lines`). `reduced_chi2` is NaN with two
    points."""

    offset: float
    gain: float
    offset_sigma: float
    gain_sigma: float
    covariance: float
    reduced_chi2: float
    residual_rms: float
    reach: tuple[float, float]
    peaks: tuple[int, ...]
    lines: tuple[int, ...]

    @property
    def points(self) -> int:
        return len(self.peaks)

    def apply(self, positions: ArrayLike) -> NDArray[np.float64]:
        """File positions recalibrated (for --recalibrate)."""
        return self.offset + self.gain * np.asarray(positions, dtype=np.float64)

    def shift_at(self, positions: ArrayLike) -> NDArray[np.float64]:
        """How far the file's energy is off at each position: E_true − E_file."""
        return self.apply(positions) - np.asarray(positions, dtype=np.float64)

    def shift_sigma_at(self, positions: ArrayLike) -> NDArray[np.float64]:
        """The one-sigma uncertainty of shift_at."""
        x = np.asarray(positions, dtype=np.float64)
        variance = self.offset_sigma**2 + x**2 * self.gain_sigma**2 + 2.0 * x * self.covariance
        return np.sqrt(np.maximum(variance, 0.0))


def fit_calibration(file_positions: ArrayLike, file_sigmas: ArrayLike, true_positions: ArrayLike,
                    true_sigmas: ArrayLike, peaks: Sequence[int] = (),
                    lines: Sequence[int] = ()) -> Calibration | None:
    """The offset and gain taking file positions to true ones, or None with fewer than two
    distinct points. `peaks` and `lines` are carried into the result as given."""
    x = np.asarray(file_positions, dtype=np.float64)
    y = np.asarray(true_positions, dtype=np.float64)
    sx = np.broadcast_to(np.asarray(file_sigmas, dtype=np.float64), x.shape)
    sy = np.broadcast_to(np.asarray(true_sigmas, dtype=np.float64), x.shape)
    if len(x) < 2 or np.min(x) == np.max(x):
        return None
    gain = 1.0
    for _ in range(PASSES):
        weight = 1.0 / np.maximum(sy**2 + gain**2 * sx**2, np.finfo(np.float64).tiny)
        # Centred on the weighted mean, the two parameters are uncorrelated and the sums small.
        centre = float(np.sum(weight * x) / np.sum(weight))
        u = x - centre
        gain = float(np.sum(weight * u * y) / np.sum(weight * u * u))
        mean_y = float(np.sum(weight * y) / np.sum(weight))
    offset = mean_y - gain * centre
    residual = y - offset - gain * x
    dof = x.size - 2
    reduced_chi2 = float(np.sum(weight * residual**2) / dof) if dof > 0 else math.nan
    scale = max(reduced_chi2, 1.0) if dof > 0 else 1.0
    gain_variance = scale / float(np.sum(weight * u * u))
    mean_variance = scale / float(np.sum(weight))
    return Calibration(offset=offset, gain=gain,
                       offset_sigma=math.sqrt(mean_variance + centre**2 * gain_variance),
                       gain_sigma=math.sqrt(gain_variance), covariance=-centre * gain_variance,
                       reduced_chi2=reduced_chi2, residual_rms=float(np.sqrt(np.mean(residual**2))),
                       reach=(float(x.min()), float(x.max())), peaks=tuple(peaks), lines=tuple(lines))


def calibration_points(candidates: Sequence[Sequence[Match]], assessments: Sequence[Assessment],
                       table: LineTable) -> tuple[tuple[int, ...], tuple[int, ...]]:
    """(peaks, rows): the peaks with one candidate line of an emitter that may be present, a
    named one with a stated energy uncertainty, and that line. An emitter may be present when it
    is named or when only another's naming kept it from being named (annihilation under
    Tl-208's 510.8 keV); the lines of the others, absent, do not make a peak ambiguous (the weak
    lines of a rich source would otherwise spoil most points)."""
    named = {a.name for a in assessments if a.found}
    present_names = named | {a.name for a in assessments if a.explained_by is not None}
    peaks, rows = [], []
    for peak, matches in enumerate(candidates):
        present = [m for m in matches if table.name[m.line] in present_names]
        if len(present) != 1:
            continue
        row = present[0].line
        if table.name[row] in named and table.uncertainty[row] > 0.0:
            peaks.append(peak)
            rows.append(row)
    return tuple(peaks), tuple(rows)


def check_calibration(positions: ArrayLike, sigmas: ArrayLike, table: LineTable,
                      candidates: Sequence[Sequence[Match]],
                      assessments: Sequence[Assessment]) -> Calibration | None:
    """The calibration the identified lines measure, or None with fewer than two points."""
    position = np.asarray(positions, dtype=np.float64)
    sigma = np.broadcast_to(np.asarray(sigmas, dtype=np.float64), position.shape)
    peaks, rows = calibration_points(candidates, assessments, table)
    index = np.array(peaks, dtype=np.intp)
    line = np.array(rows, dtype=np.intp)
    return fit_calibration(position[index], sigma[index], table.position[line], table.uncertainty[line],
                           peaks=peaks, lines=rows)


@dataclass(frozen=True)
class Offset:
    """Where a calibration is furthest off beyond what the lines are matched within: the file's
    `position`, the `shift` there (E_true − E_file) with its `sigma`, and the `tolerance`."""

    position: float
    shift: float
    sigma: float
    tolerance: float


def worst_offset(calibration: Calibration, positions: ArrayLike, tolerance: ArrayLike,
                 k: float) -> Offset | None:
    """The position among `positions` where the measured shift exceeds its `tolerance` there
    by most, its k-sigma uncertainty allowed for; None where it stays within everywhere."""
    x = np.asarray(positions, dtype=np.float64)
    allowed = np.broadcast_to(np.asarray(tolerance, dtype=np.float64), x.shape)
    shift, sigma = calibration.shift_at(x), calibration.shift_sigma_at(x)
    beyond = np.abs(shift) - k * sigma - allowed
    if x.size == 0 or not np.any(beyond > 0.0):
        return None
    i = int(np.argmax(beyond))
    return Offset(float(x[i]), float(shift[i]), float(sigma[i]), float(allowed[i]))
