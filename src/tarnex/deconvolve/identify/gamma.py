"""A spectrum's peaks named from a table of lines (gamma, or X-ray fluorescence): their
candidate lines, the emitters found, the peaks the detector makes of them (escape, sum,
backscatter), the close interferences and the file's energy calibration, as the fields of the
report.

The candidates of a peak are first looked for within TOLERANCE_FWHM of its FWHM (besides its
position uncertainty), which stands for the file's unknown calibration error: a keV near 2 MeV
on germanium, tens of keV on a scintillator, each in proportion to the detector's resolution.
A peak is the strongest line of a named emitter among its candidates (the line most probable
relative to its emitter's strongest); where lines of other emitters that may be present are
as strong there, the peak lists them as interferences with each one's evidence.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, replace
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.identify.agreement import THICK, THIN, NoiseFloor
from tarnex.deconvolve.identify.calibration import Calibration, worst_offset
from tarnex.deconvolve.identify.candidates import (ANNIHILATION, DEFAULT_K, Assessment, Expectation, Resolution,
                                                   candidate_fields, found_groups, found_names, relative_intensity)
from tarnex.deconvolve.identify.features import UNIVERSAL, Parent, expected_features, feature_at, label_features
from tarnex.deconvolve.identify.line_table import LineTable
from tarnex.deconvolve.identify.survey import Survey, applied, survey

TOLERANCE_FWHM = 0.5
# Candidates a peak's label shows in the text and the picture.
SHOWN_CANDIDATES = 2
# A peak this much wider than the resolution is broadened (annihilation's Doppler broadening).
BROADENED_RATIO = 1.25
# Which lines of an emitter should show. Gamma lines per decay differ by orders and the
# detector's efficiency, unknown, hides the weak ones; a nuclide is known by its strong lines,
# and where they lie beyond the axis its weak ones inside (Bi-212's 39.9 keV) name nothing. An
# element's fluorescence lines are excited together in fixed ratios, its K or its L lines as
# the excitation reaches: its Kβ (a tenth to a fifth of Kα) shows with it wherever Kα is strong
# enough to predict it at 5 standard deviations.
EXPECTED = {"gamma": Expectation(anywhere=True, efficiency=THIN), "xrf": Expectation(strong=0.1, detectable=5.0)}
# An emitter's line interferes at a peak down to this share of its strongest line: Tl-208's
# 510.77 keV line (a quarter of its 2614 keV one) under the annihilation peak.
INTERFERING = 0.1
# Germanium resolves 122 keV to better than this share of the energy; CdTe, LaBr3 and the
# other scintillators do not.
GERMANIUM_RESOLUTION, REFERENCE_KEV = 0.012, 122.0
# Scintillators resolve 662 keV no better than this share (LaBr3 about 2.6-3.5 %, NaI 6-8 %);
# germanium, CdTe and CZT do.
SCINTILLATOR_RESOLUTION, CAESIUM_KEV = 0.025, 661.657
# What an emitter named beyond the first costs a reading, in shares of the peaks' evidence.
NAME_COST = 0.05


@dataclass(frozen=True)
class PeakSet:
    """What naming uses of the measured peaks: positions and their 1-sigma uncertainties, the
    resolution's FWHM there, the peaks' own FWHM, net areas and significances, the axis
    (`span`) with the resolution along it (`law`) and the counts' noise along it (`floor`)."""

    positions: NDArray[np.float64]
    sigmas: NDArray[np.float64]
    fwhm: NDArray[np.float64]
    widths: NDArray[np.float64]
    areas: NDArray[np.float64]
    significance: NDArray[np.float64]
    span: tuple[float, float]
    law: Resolution
    floor: NoiseFloor | None = None  # a peak's area sigma along the axis (from the peaks where None)


@dataclass(frozen=True)
class Reading:
    """The peaks read with one table: the survey, each peak's fields, the share of the peaks'
    evidence the reading explains."""

    kind: str  # "gamma" or "xrf"
    table: LineTable
    result: Survey
    fields: list[dict[str, Any]]
    explained: float


def _expectation(peaks: PeakSet, kind: str) -> Expectation:
    """Which lines should show: on a scintillator's resolution (wider than SCINTILLATOR_RESOLUTION
    of 662 keV, which no semiconductor is) the efficiency falls as a thick crystal's."""
    expect = EXPECTED[kind]
    if expect.efficiency is not None and peaks.law(np.array([CAESIUM_KEV]))[0] > SCINTILLATOR_RESOLUTION * CAESIUM_KEV:
        return replace(expect, efficiency=THICK)
    return expect


def survey_peaks(peaks: PeakSet, table: LineTable, kind: str = "gamma") -> Survey:
    return survey(peaks.positions, np.nan_to_num(peaks.sigmas, nan=0.0), table, peaks.span,
                  TOLERANCE_FWHM * peaks.fwhm, areas=peaks.areas, fwhm=peaks.law, expect=_expectation(peaks, kind),
                  significance=peaks.significance, floor=peaks.floor)


def label(fields: dict[str, Any]) -> str:
    """A short label: the named emitter, the feature the peak is, or the nearest candidates
    with a question mark."""
    if fields.get("name"):
        return str(fields["name"])
    if fields.get("feature"):
        return str(fields["feature"]["label"])
    shown = [c["name"] for c in fields.get("candidates", [])[:SHOWN_CANDIDATES]]
    return "/".join(shown) + "?" if shown else ""


def _evidence(item: Assessment) -> dict[str, Any]:
    return {"support": item.support, "peaks": item.distinct, "named": item.found,
            "explained_by": item.explained_by}


def _interference(fields: dict[str, Any], assessed: dict[str, Assessment], strength: dict[int, float],
                  rows: dict[float, int]) -> list[dict[str, Any]]:
    """The candidates of emitters that may be present (named, or explained by one named) whose
    line here is INTERFERING strong for them or more, when there are two emitters or more:
    each with its evidence."""
    shown: dict[str, dict[str, Any]] = {}
    for candidate in fields["candidates"]:
        item = assessed.get(candidate["name"])
        row = rows[candidate["position"]]
        if item is None or not (item.found or item.explained_by) or strength[row] < INTERFERING:
            continue
        shown.setdefault(item.name, {"name": item.name, "line": candidate["position"], **_evidence(item)})
    return list(shown.values()) if len(shown) > 1 else []


def _germanium_like(peaks: PeakSet) -> bool:
    """Whether the resolution is a germanium detector's (under GERMANIUM_RESOLUTION of the
    energy at 122 keV, where CdTe and every scintillator are wider): then its K X-ray escapes
    (9.89 keV below a line) are certain to be there."""
    return bool(peaks.law(np.array([REFERENCE_KEV]))[0] < GERMANIUM_RESOLUTION * REFERENCE_KEV)


def _broadened(peaks: PeakSet) -> NDArray[np.bool_]:
    wide: NDArray[np.bool_] = peaks.widths > BROADENED_RATIO * peaks.fwhm
    return wide


def _parents(fields: list[dict[str, Any]], peaks: PeakSet) -> list[Parent]:
    return [Parent(float(f["line"]), str(f["name"]), float(peaks.areas[i])) for i, f in enumerate(fields)
            if f.get("name") and f["name"] != ANNIHILATION]


def _features_named(result: Survey, fields: list[dict[str, Any]], peaks: PeakSet, kind: str) -> Survey:
    """The survey with the emitters unnamed whose own peaks are each a feature (escape, sum,
    backscatter) of the lines of other emitters named: a spectroscopist's first reading of a
    small peak below or above a strong line."""
    unnaming = UNIVERSAL + (("Ge escape",) if _germanium_like(peaks) else ())
    features = [f for f in expected_features(_parents(fields, peaks), kind) if kind == "xrf" or f.kind in unnaming]
    broadened = _broadened(peaks)
    changed = []
    for item in result.assessments:
        if item.found and item.evidence:
            seen = [feature_at(float(result.positions[p]), float(result.sigmas[p]), float(peaks.fwhm[p]),
                               float(peaks.areas[p]), bool(broadened[p]), features, DEFAULT_K, TOLERANCE_FWHM,
                               besides=item.name)
                    for p in sorted(set(item.evidence))]
            labels = [f.label() for f in seen if f is not None]
            if len(labels) == len(seen):
                item = replace(item, found=False, explained_by=labels[0])
        changed.append(item)
    return replace(result, assessments=changed)


def _fields(result: Survey, table: LineTable, peaks: PeakSet, shown: NDArray[np.float64]) -> list[dict[str, Any]]:
    """Each peak's fields: its candidates, the named line it is, the interferences there."""
    named = {a.name for a in result.assessments if a.found}
    assessed = {a.name: a for a in result.assessments}
    rows_seen = {m.line for matches in result.candidates for m in matches}
    strength = {row: relative_intensity(table, row, peaks.span) for row in rows_seen}
    fields = [candidate_fields(m, table, named, float(r), strength.__getitem__) for m, r in zip(result.candidates, shown)]
    for peak, (matches, item) in enumerate(zip(result.candidates, fields)):
        rows = {float(table.position[m.line]): m.line for m in matches}
        item["interference"] = _interference(item, assessed, strength, rows)
        if item["name"] == ANNIHILATION:
            item["broadened"] = bool(_broadened(peaks)[peak])
    return fields


def read_peaks(peaks: PeakSet, table: LineTable, kind: str, reported: NDArray[np.float64] | None = None) -> Reading:
    """The peaks named from `table` as a spectrum of `kind`; their fields give deviations from
    `reported` (the positions the report shows; the file's where None)."""
    shown = peaks.positions if reported is None else reported
    first = survey_peaks(peaks, table, kind)
    result = _features_named(first, _fields(first, table, peaks, shown), peaks, kind)
    fields = _fields(result, table, peaks, shown)
    unexplained = [i for i, f in enumerate(fields) if not f["name"]]
    features = label_features(result.positions, result.sigmas, peaks.fwhm, peaks.areas, _broadened(peaks), unexplained,
                              expected_features(_parents(fields, peaks), kind), DEFAULT_K, TOLERANCE_FWHM)
    for peak, feature in features.items():
        fields[peak]["feature"] = {**feature.fields(), "label": feature.label()}
    return Reading(kind, table, result, fields, explained_share(fields, peaks))


def explained_share(fields: list[dict[str, Any]], peaks: PeakSet) -> float:
    """The share of the peaks' evidence (each peak weighed by the logarithm of its significance)
    that named lines and the features they make explain, less NAME_COST of it for each emitter
    named beyond the first: of two readings that explain as much, the one with fewer emitters."""
    weight = np.log1p(np.maximum(np.nan_to_num(peaks.significance, nan=0.0), 0.0))
    explained = np.array([bool(f.get("name") or f.get("feature")) for f in fields], dtype=bool)
    total = float(weight.sum())
    names = len({f["name"] for f in fields if f.get("name")})
    return float(weight[explained].sum() / total) - NAME_COST * max(names - 1, 0) if total > 0.0 else 0.0


def _assessment_dict(item: Assessment, table: LineTable, reported: NDArray[np.float64]) -> dict[str, Any]:
    return {"name": item.name, "group": item.group, "support": item.support,
            "lines": [float(table.position[r]) for r in item.matched],
            "peaks": [float(reported[p]) for p in item.peaks], "distinct_peaks": item.distinct,
            "missing": [float(table.position[r]) for r in item.missing], "spacing_chi2": item.spacing}


def calibration_dict(calibration: Calibration | None, applied: bool) -> dict[str, Any] | None:
    if calibration is None:
        return None
    ends = np.array(calibration.reach)
    return {"offset": calibration.offset, "offset_sigma": calibration.offset_sigma, "gain": calibration.gain,
            "gain_sigma": calibration.gain_sigma, "covariance": calibration.covariance,
            "curvature": calibration.curvature if calibration.curved else None,
            "curvature_sigma": calibration.curvature_sigma if calibration.curved else None,
            "line_chi2": None if math.isnan(calibration.line_chi2) else calibration.line_chi2,
            "reduced_chi2": calibration.reduced_chi2, "residual_rms": calibration.residual_rms,
            "points": calibration.points, "reach": list(calibration.reach),
            "shift": [{"position": float(e), "shift": float(s), "sigma": float(u)}
                      for e, s, u in zip(ends, calibration.shift_at(ends), calibration.shift_sigma_at(ends))],
            "applied": applied}


def calibration_warning(result: Survey, peaks: PeakSet, unit: str) -> str | None:
    """One line where the calibration the lines measure is off beyond the matching tolerance at
    a peak anywhere on the axis: where, by how much, from how many lines; None otherwise, and
    where the lines are too few to check their own line (two points fit any line exactly).
    Peaks, not the axis's empty ends, are where an error loses a line."""
    measured = result.calibration
    if measured is None or not applied(result):
        return None
    off = worst_offset(measured, peaks.positions, TOLERANCE_FWHM * peaks.fwhm, DEFAULT_K)
    if off is None:
        return None
    return (f"the energy calibration is off by {-off.shift:+.3g} ± {off.sigma:.2g} {unit} at {off.position:.6g} {unit} "
            f"(lines are matched within {off.tolerance:.2g} {unit} there), as {measured.points} identified lines "
            f"measure it; --recalibrate corrects it")


def gamma_summary(reading: Reading, reported: NDArray[np.float64], applied: bool,
                  runner_up: Reading | None) -> dict[str, Any]:
    """The top-level fields: the reading and its runner-up, the table used, the emitters named
    and the calibration."""
    result, table = reading.result, reading.table
    interferences = [{"peak": float(reported[i]), "candidates": f["interference"]}
                     for i, f in enumerate(reading.fields) if f["interference"]]
    choice = {"kind": reading.kind, "explained": reading.explained,
              "runner_up": None if runner_up is None else {"kind": runner_up.kind, "explained": runner_up.explained}}
    return {"reading": choice, "table": table.source, "tolerance_fwhm": TOLERANCE_FWHM,
            "found": [_assessment_dict(a, table, reported) for a in found_names(result.assessments)],
            "groups": {group: list(names) for group, names in found_groups(result.assessments).items()},
            "tentative": [{**_assessment_dict(a, table, reported), "rivals": list(a.rivals)}
                          for a in result.assessments if a.rivals],
            "interferences": interferences, "calibration": calibration_dict(result.calibration, applied)}

