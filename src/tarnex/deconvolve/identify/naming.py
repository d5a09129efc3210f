"""What the run's peaks are, in the report's terms: for gamma spectra (an axis in keV, or any
axis with --lines) the lines and emitters and the calibration; for mass spectra the reading of
positions, resolving power and isotope envelopes. --recalibrate moves the axis and the peaks to
the calibration the lines measured.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.identify.calibration import Calibration
from tarnex.deconvolve.identify.candidates import candidate_fields
from tarnex.deconvolve.identify.gamma import gamma_summary, label, survey_peaks
from tarnex.deconvolve.identify.isotopes import Envelope
from tarnex.deconvolve.identify.mass import read_mass_peaks
from tarnex.deconvolve.identify.line_table import LineTable, builtin_lines
from tarnex.deconvolve.peaks.pairing import Found
from tarnex.deconvolve.peaks.peak import Peak

GAMMA, MASS = "gamma", "mass"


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

    def peak_fields(self, found: Found) -> Callable[[Peak | None], dict[str, Any]]:
        """The fields of a measured peak of `found`, {} for others."""
        index = {id(p): i for i, p in enumerate(found.measured)}

        def of(peak: Peak | None) -> dict[str, Any]:
            i = index.get(id(peak))
            return self.fields[i] if i is not None and i < len(self.fields) else {}

        return of


def lines_table(given: LineTable | None, unit: str) -> LineTable | None:
    """The user's lines (--lines), or the built-in gamma lines on an axis in keV; None otherwise."""
    if given is not None:
        return given
    return builtin_lines() if unit == "keV" else None


def name_peaks(x: NDArray[np.float64], y: NDArray[np.float64], unit: str, found: Found,
               segments: Sequence[slice], resolution_fwhm: NDArray[np.float64], table: LineTable | None,
               recalibrate: bool) -> Naming:
    peaks = found.measured
    if unit == "m/z":
        reading = read_mass_peaks(x, y, peaks, segments, resolution_fwhm, table)
        labels = [f"{m:.4f}" + (f" z={f['charge']}" if f["charge"] else "") for m, f in zip(reading.mz, reading.fields)]
        return Naming(MASS, reading.fields, labels, reading.summary, envelopes=reading.envelopes)
    if table is None:
        return Naming("")
    positions = np.array([p.position for p in peaks], dtype=np.float64)
    sigmas = np.array([p.position_sigma for p in peaks], dtype=np.float64)
    fwhm = np.interp(positions, x, resolution_fwhm)
    result = survey_peaks(positions, sigmas, fwhm, table, (float(x[0]), float(x[-1])))
    applied = recalibrate and result.calibration is not None
    reported = result.positions if applied else positions
    named = {a.name for a in result.assessments if a.found}
    fields = [candidate_fields(m, table, named, float(r)) for m, r in zip(result.candidates, reported)]
    return Naming(GAMMA, fields, [label(f) for f in fields], gamma_summary(result, table, reported, applied),
                  applied=result.calibration if applied else None)


def _moved(peak: Peak, calibration: Calibration) -> Peak:
    gain = calibration.gain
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
