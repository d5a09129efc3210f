"""What the run's peaks are, in the report's terms: for gamma and X-ray fluorescence spectra
(an axis in keV, or any axis with --lines) the lines and emitters and the calibration; for mass
spectra the reading of positions, resolving power and isotope envelopes. --recalibrate moves
the axis and the peaks to the calibration the lines measured.

On an axis in keV the peaks are read with the gamma table and with the X-ray fluorescence
table, and the reading that explains more of their evidence is kept (the other reported as
runner-up): the axis's reach and the lines that fit decide, never the file's name.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.identify.agreement import NoiseFloor
from tarnex.deconvolve.identify.calibration import Calibration
from tarnex.deconvolve.identify.gamma import PeakSet, Reading, calibration_warning, gamma_summary, label, read_peaks
from tarnex.deconvolve.identify.isotopes import Envelope
from tarnex.deconvolve.identify.mass import read_mass_peaks
from tarnex.deconvolve.identify.line_table import LineTable, builtin_lines, builtin_xray_lines
from tarnex.deconvolve.identify.survey import MIN_POINTS, applied
from tarnex.deconvolve.peaks.pairing import Found
from tarnex.deconvolve.peaks.peak import Peak

GAMMA, MASS, XRF = "gamma", "mass", "xrf"
NO_LINES = "no calibration measured (no lines to match on this axis: --lines gives them)"


@dataclass(frozen=True)
class Naming:
    """`fields[i]` are the report's fields of the measured peak i (by position), `labels[i]`
    its label in the picture; `summary` the top-level fields under the key `kind`."""

    kind: str  # GAMMA, MASS, or "" when there is nothing to name
    fields: list[dict[str, Any]] = field(default_factory=list)
    labels: list[str] = field(default_factory=list)
    summary: dict[str, Any] = field(default_factory=dict)
    applied: Calibration | None = None  # the calibration --recalibrate applies
    envelopes: list[Envelope] = field(default_factory=list)
    warnings: list[str] = field(default_factory=list)  # what the run should say of the naming

    def peak_fields(self, found: Found) -> Callable[[Peak | None], dict[str, Any]]:
        """The fields of a measured peak of `found`, {} for others."""
        index = {id(p): i for i, p in enumerate(found.measured)}

        def of(peak: Peak | None) -> dict[str, Any]:
            i = index.get(id(peak))
            return self.fields[i] if i is not None and i < len(self.fields) else {}

        return of


def lines_table(given: LineTable | None, unit: str) -> list[tuple[str, LineTable]]:
    """The tables to read the peaks with, each with the kind of spectrum it reads: the user's
    lines (--lines); on an axis in keV the built-in gamma and X-ray fluorescence lines, which
    the peaks choose between; none otherwise."""
    if given is not None:
        return [(GAMMA, given)]
    return [(GAMMA, builtin_lines()), (XRF, builtin_xray_lines())] if unit == "keV" else []


def recorded_span(x: NDArray[np.float64], y: NDArray[np.float64]) -> tuple[float, float]:
    """The axis from its first sample with counts: below a detector's discriminator nothing is
    recorded, and no line there is expected to show."""
    counted = np.flatnonzero(y > 0.0)
    return float(x[counted[0]] if counted.size else x[0]), float(x[-1])


def peak_set(x: NDArray[np.float64], y: NDArray[np.float64], peaks: Sequence[Peak],
             resolution_fwhm: NDArray[np.float64]) -> PeakSet:
    """What naming uses of the measured peaks on the axis `x` (counts `y`) with the resolution
    along it: the noise a peak would stand on is read from the counts."""
    def column(name: str) -> NDArray[np.float64]:
        return np.array([getattr(p, name) for p in peaks], dtype=np.float64)

    positions = column("position")
    return PeakSet(positions=positions, sigmas=column("position_sigma"),
                   fwhm=np.interp(positions, x, resolution_fwhm), widths=column("fwhm"), areas=column("area"),
                   significance=column("significance"), span=recorded_span(x, y),
                   law=lambda at: np.interp(at, x, resolution_fwhm), floor=NoiseFloor.of_counts(x, y, resolution_fwhm))


def choose_reading(readings: Sequence[Reading]) -> tuple[Reading, Reading | None]:
    """The reading that explains most of the peaks' evidence (the first on a tie) and its
    runner-up."""
    ranked = sorted(range(len(readings)), key=lambda i: (-readings[i].explained, i))
    return readings[ranked[0]], readings[ranked[1]] if len(ranked) > 1 else None


def name_peaks(x: NDArray[np.float64], y: NDArray[np.float64], unit: str, found: Found,
               segments: Sequence[slice], resolution_fwhm: NDArray[np.float64],
               tables: Sequence[tuple[str, LineTable]], recalibrate: bool) -> Naming:
    peaks = found.measured
    if unit == "m/z":
        given = tables[0][1] if tables else None
        reading = read_mass_peaks(x, y, peaks, segments, resolution_fwhm, given)
        labels = [f"{m:.4f}" + (f" z={f['charge']}" if f["charge"] else "") for m, f in zip(reading.mz, reading.fields)]
        return Naming(MASS, reading.fields, labels, reading.summary, envelopes=reading.envelopes)
    if not tables:
        return Naming("", warnings=[f"--recalibrate: {NO_LINES}: positions as in the file"] if recalibrate else [])
    evidence = peak_set(x, y, peaks, resolution_fwhm)
    best, runner_up = choose_reading([read_peaks(evidence, table, kind) for kind, table in tables])
    result = best.result
    measured = applied(result)
    reported = result.positions if recalibrate and measured else evidence.positions
    if recalibrate and measured:
        best = read_peaks(evidence, best.table, best.kind, reported)
    if recalibrate:
        warnings = [] if measured else [f"--recalibrate: {_unmeasured(result.calibration)}: positions as in the file"]
    else:
        warnings = [w for w in [calibration_warning(result, evidence, unit)] if w]
    return Naming(GAMMA, best.fields, [label(f) for f in best.fields],
                  gamma_summary(best, reported, recalibrate and measured, runner_up),
                  applied=result.calibration if recalibrate and measured else None, warnings=warnings)


def _unmeasured(calibration: Calibration | None) -> str:
    points = 0 if calibration is None else calibration.points
    return (f"no calibration measured ({points} identified line{'s' if points != 1 else ''} with one candidate, "
            f"fewer than the {MIN_POINTS} that check a calibration line)")


def _moved(peak: Peak, calibration: Calibration) -> Peak:
    gain = float(calibration.slope_at(peak.position))
    return replace(peak, position=float(calibration.apply(peak.position)), fwhm=peak.fwhm * gain,
                   position_sigma=peak.position_sigma * gain, fwhm_sigma=peak.fwhm_sigma * gain,
                   slope=peak.slope / gain)


def recalibrated(x: NDArray[np.float64], found: Found,
                 calibration: Calibration) -> tuple[NDArray[np.float64], Found]:
    """The axis and the peaks on the calibration the lines measured (for --recalibrate)."""
    moved = {id(p): _moved(p, calibration) for p in [*found.measured, *found.deconvolved]}
    rows = [(moved[id(a)] if a is not None else None, moved[id(b)] if b is not None else None) for a, b in found.rows]
    return calibration.apply(x), replace(found, measured=[moved[id(p)] for p in found.measured],
                                         deconvolved=[moved[id(p)] for p in found.deconvolved], rows=rows)
