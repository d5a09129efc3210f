"""The file's energy calibration checked against identified lines: E_true = a + b·E_file,
with a curvature c·E_file² only where the line's residuals ask for one.

The points are peaks with a single candidate line of an emitter that is named, whose energy
the table gives with an uncertainty (X-ray blends and the Doppler-broadened annihilation line
have none and are no reference). The fit is weighted least squares with the effective variance
σ_line² + (dE_true/dE_file)²·σ_peak², so that the peaks' uncertainties count as well as the
lines'; when the points scatter more than their uncertainties allow (χ²/ν > 1) the
uncertainties of the coefficients are scaled by √(χ²/ν), as is usual for a calibration.

A scintillator's light output, and less so a semiconductor's electronics, is not quite
proportional to the energy. The curve is fitted only with degrees of freedom left to check it
(CURVE_POINTS points, one more than it has coefficients), kept only where the line scatters
beyond its points' uncertainties and the curvature lowers χ² by CURVE_EVIDENCE or more (a
likelihood ratio of three standard deviations for one coefficient), and never where it would
turn back on the axis it applies to.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarnex.deconvolve.identify.candidates import Assessment, Match
from tarnex.deconvolve.identify.line_table import LineTable

# Passes of the effective-variance fit: the slope is within 1e-3 of 1, so the weights settle at once.
PASSES = 3
# Points a curve needs (three coefficients and one degree of freedom), and the fall in χ² it
# must bring.
CURVE_POINTS = 4
CURVE_EVIDENCE = 9.0


@dataclass(frozen=True)
class Calibration:
    """E_true = offset + gain·E_file + curvature·E_file² with the covariance of the three
    coefficients (`coefficient_covariance`, zero in the curvature's row and column for a
    line), from `points` peaks (`peaks`, matched to table rows `lines`). `reduced_chi2` is NaN
    without degrees of freedom; `line_chi2` is the straight line's χ² where a curve was tried."""

    coefficients: tuple[float, float, float]
    coefficient_covariance: tuple[tuple[float, ...], ...]
    reduced_chi2: float
    residual_rms: float
    reach: tuple[float, float]
    peaks: tuple[int, ...]
    lines: tuple[int, ...]
    line_chi2: float = math.nan

    @property
    def offset(self) -> float:
        return self.coefficients[0]

    @property
    def gain(self) -> float:
        return self.coefficients[1]

    @property
    def curvature(self) -> float:
        return self.coefficients[2]

    @property
    def curved(self) -> bool:
        return self.coefficients[2] != 0.0

    def _sigma(self, i: int) -> float:
        return math.sqrt(max(self.coefficient_covariance[i][i], 0.0))

    @property
    def offset_sigma(self) -> float:
        return self._sigma(0)

    @property
    def gain_sigma(self) -> float:
        return self._sigma(1)

    @property
    def curvature_sigma(self) -> float:
        return self._sigma(2)

    @property
    def covariance(self) -> float:
        """The covariance of offset and gain."""
        return self.coefficient_covariance[0][1]

    @property
    def points(self) -> int:
        return len(self.peaks)

    def apply(self, positions: ArrayLike) -> NDArray[np.float64]:
        """File positions recalibrated (for --recalibrate)."""
        x = np.asarray(positions, dtype=np.float64)
        a, b, c = self.coefficients
        return a + b * x + c * x * x if c != 0.0 else a + b * x

    def slope_at(self, positions: ArrayLike) -> NDArray[np.float64]:
        """dE_true/dE_file: what a width or an uncertainty on the file's axis is scaled by."""
        x = np.asarray(positions, dtype=np.float64)
        return self.coefficients[1] + 2.0 * self.coefficients[2] * x

    def shift_at(self, positions: ArrayLike) -> NDArray[np.float64]:
        """How far the file's energy is off at each position: E_true − E_file."""
        return self.apply(positions) - np.asarray(positions, dtype=np.float64)

    def shift_sigma_at(self, positions: ArrayLike) -> NDArray[np.float64]:
        """The one-sigma uncertainty of shift_at."""
        x = np.asarray(positions, dtype=np.float64)
        g = np.stack([np.ones_like(x), x, x * x], axis=-1)
        variance = np.einsum("...i,ij,...j->...", g, np.array(self.coefficient_covariance), g)
        sigma: NDArray[np.float64] = np.sqrt(np.maximum(variance, 0.0))
        return sigma


@dataclass(frozen=True)
class _Fit:
    coefficients: NDArray[np.float64]  # a, b, c (c = 0 for a line)
    covariance: NDArray[np.float64]  # 3 x 3, unscaled
    chi2: float
    dof: int
    residual_rms: float


def _polynomial(x: NDArray[np.float64], y: NDArray[np.float64], sx: NDArray[np.float64],
                sy: NDArray[np.float64], terms: int) -> _Fit:
    """Weighted least squares of y on 1, x (and x²) with the effective variance, centred on the
    weighted mean of x so that the sums stay small."""
    coefficients = np.array([0.0, 1.0, 0.0])
    for _ in range(PASSES):
        slope = coefficients[1] + 2.0 * coefficients[2] * x
        weight = 1.0 / np.maximum(sy**2 + slope**2 * sx**2, np.finfo(np.float64).tiny)
        centre = float(np.sum(weight * x) / np.sum(weight))
        u = x - centre
        design = np.vander(u, terms, increasing=True)
        normal = design.T @ (weight[:, None] * design)
        inverse = np.linalg.inv(normal)
        p = inverse @ (design.T @ (weight * y))
        # From powers of (x - centre) to powers of x.
        to_x = np.array([[1.0, -centre, centre * centre], [0.0, 1.0, -2.0 * centre], [0.0, 0.0, 1.0]])[:, :terms]
        coefficients = to_x @ p
        covariance = to_x @ inverse @ to_x.T
    residual = y - (coefficients[0] + coefficients[1] * x + coefficients[2] * x * x)
    return _Fit(coefficients, covariance, float(np.sum(weight * residual**2)), x.size - terms,
                float(np.sqrt(np.mean(residual**2))))


def _turns(fit: _Fit, span: tuple[float, float] | None) -> bool:
    """Whether the curve's slope falls to zero or below anywhere on `span`."""
    if span is None:
        return False
    _, b, c = fit.coefficients
    return bool(min(b + 2.0 * c * span[0], b + 2.0 * c * span[1]) <= 0.0)


def fit_calibration(file_positions: ArrayLike, file_sigmas: ArrayLike, true_positions: ArrayLike,
                    true_sigmas: ArrayLike, peaks: Sequence[int] = (), lines: Sequence[int] = (),
                    span: tuple[float, float] | None = None) -> Calibration | None:
    """The calibration taking file positions to true ones, or None with fewer than two
    distinct points: a line, or a curve where the points ask for one and it stays monotonic
    over `span` (the axis it applies to; the points' reach where None). `peaks` and `lines`
    are carried into the result as given."""
    x = np.asarray(file_positions, dtype=np.float64)
    y = np.asarray(true_positions, dtype=np.float64)
    sx = np.broadcast_to(np.asarray(file_sigmas, dtype=np.float64), x.shape)
    sy = np.broadcast_to(np.asarray(true_sigmas, dtype=np.float64), x.shape)
    if len(x) < 2 or np.min(x) == np.max(x):
        return None
    fit = line = _polynomial(x, y, sx, sy, 2)
    if x.size >= CURVE_POINTS and line.chi2 > line.dof:
        curve = _polynomial(x, y, sx, sy, 3)
        if line.chi2 - curve.chi2 >= CURVE_EVIDENCE and not _turns(curve, span or (float(x.min()), float(x.max()))):
            fit = curve
    reduced_chi2 = fit.chi2 / fit.dof if fit.dof > 0 else math.nan
    scale = max(reduced_chi2, 1.0) if fit.dof > 0 else 1.0
    covariance = np.zeros((3, 3))
    size = fit.covariance.shape[0]
    covariance[:size, :size] = scale * fit.covariance
    return Calibration(coefficients=(float(fit.coefficients[0]), float(fit.coefficients[1]), float(fit.coefficients[2])),
                       coefficient_covariance=tuple(tuple(float(v) for v in row) for row in covariance),
                       reduced_chi2=reduced_chi2, residual_rms=fit.residual_rms,
                       reach=(float(x.min()), float(x.max())), peaks=tuple(peaks), lines=tuple(lines),
                       line_chi2=line.chi2 if x.size >= CURVE_POINTS else math.nan)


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
                      candidates: Sequence[Sequence[Match]], assessments: Sequence[Assessment],
                      span: tuple[float, float] | None = None) -> Calibration | None:
    """The calibration the identified lines measure on an axis covering `span`, or None with
    fewer than two points."""
    position = np.asarray(positions, dtype=np.float64)
    sigma = np.broadcast_to(np.asarray(sigmas, dtype=np.float64), position.shape)
    peaks, rows = calibration_points(candidates, assessments, table)
    index = np.array(peaks, dtype=np.intp)
    line = np.array(rows, dtype=np.intp)
    return fit_calibration(position[index], sigma[index], table.position[line], table.uncertainty[line],
                           peaks=peaks, lines=rows, span=span)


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
