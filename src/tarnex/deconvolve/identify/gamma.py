"""A gamma spectrum's peaks named: their candidate lines, the emitters found and the file's
energy calibration, as the fields of the report.

The candidates of a peak are first looked for within TOLERANCE_FWHM of its FWHM (besides its
position uncertainty), which stands for the file's unknown calibration error: a keV near 2 MeV
on germanium, tens of keV on a scintillator, each in proportion to the detector's resolution.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.identify.calibration import Calibration
from tarnex.deconvolve.identify.candidates import Assessment, found_groups, found_names
from tarnex.deconvolve.identify.survey import Survey, survey
from tarnex.deconvolve.identify.line_table import LineTable

TOLERANCE_FWHM = 0.5
# Candidates a peak's label shows in the text and the picture.
SHOWN_CANDIDATES = 2


def survey_peaks(positions: NDArray[np.float64], sigmas: NDArray[np.float64], fwhm: NDArray[np.float64],
                 table: LineTable, span: tuple[float, float]) -> Survey:
    return survey(positions, np.nan_to_num(sigmas, nan=0.0), table, span, TOLERANCE_FWHM * fwhm)


def label(fields: dict[str, Any]) -> str:
    """A short label: the named emitter, or the nearest candidates with a question mark."""
    if fields.get("name"):
        return str(fields["name"])
    shown = [c["name"] for c in fields.get("candidates", [])[:SHOWN_CANDIDATES]]
    return "/".join(shown) + "?" if shown else ""


def _assessment_dict(item: Assessment, table: LineTable, reported: NDArray[np.float64]) -> dict[str, Any]:
    return {"name": item.name, "group": item.group, "support": item.support,
            "lines": [float(table.position[r]) for r in item.matched],
            "peaks": [float(reported[p]) for p in item.peaks],
            "missing": [float(table.position[r]) for r in item.missing]}


def calibration_dict(calibration: Calibration | None, applied: bool) -> dict[str, Any] | None:
    if calibration is None:
        return None
    ends = np.array(calibration.reach)
    return {"offset": calibration.offset, "offset_sigma": calibration.offset_sigma, "gain": calibration.gain,
            "gain_sigma": calibration.gain_sigma, "covariance": calibration.covariance,
            "reduced_chi2": calibration.reduced_chi2, "residual_rms": calibration.residual_rms,
            "points": calibration.points, "reach": list(calibration.reach),
            "shift": [{"position": float(e), "shift": float(s), "sigma": float(u)}
                      for e, s, u in zip(ends, calibration.shift_at(ends), calibration.shift_sigma_at(ends))],
            "applied": applied}


def gamma_summary(result: Survey, table: LineTable, reported: NDArray[np.float64], applied: bool) -> dict[str, Any]:
    """The top-level fields: the table used, the emitters named and the calibration."""
    return {"table": table.source, "tolerance_fwhm": TOLERANCE_FWHM,
            "found": [_assessment_dict(a, table, reported) for a in found_names(result.assessments)],
            "groups": {group: list(names) for group, names in found_groups(result.assessments).items()},
            "calibration": calibration_dict(result.calibration, applied)}
