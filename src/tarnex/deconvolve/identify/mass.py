"""A mass spectrum's peaks read as a mass spectrometrist does: the position (the apex where a
peak tails), the resolving power at each peak and quoted at m/z 200 and 400, isotope envelopes
with their charge, and for --lines the ppm error.

The quoted resolving power comes from the law FWHM = c·(m/z)^p through the peaks' widths. Where
the peaks span too little of the axis to fix p (a scan cut to 12 m/z), p is the local slope
of the run's own resolution law and only c is fitted; a quote outside the peaks' m/z is marked
extrapolated.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.identify.apex import apex
from tarnex.deconvolve.resolution.laws import PowerLaw
from tarnex.deconvolve.identify.candidates import candidate_fields, candidate_lines, found_names, identify
from tarnex.deconvolve.identify.isotopes import (DEFAULT_TOLERANCE_PPM, QUOTED_MZ, Alternative, Envelope, WidthFit, fit_width_law,
                                                isotope_envelopes, ppm_error)
from tarnex.deconvolve.identify.line_table import LineTable
from tarnex.deconvolve.spectra.medians import median
from tarnex.deconvolve.peaks.peak import Peak

# A fitted exponent less certain than this is not used: the resolution law's is.
LARGEST_P_SIGMA = 0.1


@dataclass(frozen=True)
class MassReading:
    mz: NDArray[np.float64]  # the position each peak is read at: its fitted centre, or apex
    fields: list[dict[str, Any]]  # by peak
    summary: dict[str, Any]
    envelopes: list[Envelope]


def _law_with_exponent(mz: NDArray[np.float64], fwhm: NDArray[np.float64], p: float) -> WidthFit | None:
    """c of FWHM = c·(m/z)^p for a given p, from the scatter of ln FWHM − p ln m/z."""
    residual = np.log(fwhm) - p * np.log(mz)
    residual = residual[np.isfinite(residual)]
    if residual.size < 1:
        return None
    spread = float(np.std(residual, ddof=1)) if residual.size > 1 else math.nan
    return WidthFit(law=PowerLaw(math.exp(float(residual.mean())), p), log_c_sigma=spread / math.sqrt(residual.size),
                    p_sigma=0.0, covariance=0.0, points=int(residual.size))


def width_law(mz: NDArray[np.float64], fwhm: NDArray[np.float64], x: NDArray[np.float64],
              resolution_fwhm: NDArray[np.float64]) -> tuple[WidthFit | None, str]:
    """The law and where its exponent came from ("peaks" or "resolution law")."""
    fitted = fit_width_law(mz, fwhm)
    if fitted is not None and fitted.p_sigma <= LARGEST_P_SIGMA:
        return fitted, "peaks"
    if mz.size == 0:
        return None, ""
    slope = np.gradient(np.log(resolution_fwhm), np.log(x))
    p = float(np.interp(float(median(mz)), x, slope))
    return _law_with_exponent(mz, fwhm, p), "resolution law"


def _quotes(law: WidthFit, reach: tuple[float, float]) -> list[dict[str, Any]]:
    """The resolving power at the customary m/z inside the peaks' range, or, where none lies
    inside it, at the range's ends: a law is not quoted where no peak measured it."""
    inside = [m for m in QUOTED_MZ if reach[0] <= m <= reach[1]]
    quoted = np.array(inside or sorted(set(reach)))
    return [{"mz": float(m), "resolving_power": float(r), "sigma": float(s),
             "at_range_end": not inside}
            for m, r, s in zip(quoted, law.resolving_power_at(quoted), law.resolving_power_sigma_at(quoted))]


def _alternative_dict(alternative: Alternative | None) -> dict[str, Any] | None:
    return None if alternative is None else {"charge": alternative.charge,
                                             "monoisotopic_mz": alternative.monoisotopic_mz,
                                             "score": alternative.score, "fits": alternative.fits}


def _envelope_dict(envelope: Envelope, mz: NDArray[np.float64]) -> dict[str, Any]:
    members = mz[list(envelope.peaks)]
    return {"charge": envelope.charge, "monoisotopic_mz": envelope.monoisotopic_mz,
            "neutral_mass": envelope.neutral_mass, "peaks": [float(m) for m in members],
            "isotopes": list(envelope.isotopes),
            "ppm": [float(e) for e in ppm_error(members, envelope.expected_mz())],
            "score": envelope.score, "runner_up": _alternative_dict(envelope.runner_up),
            "monoisotopic_runner_up": _alternative_dict(envelope.monoisotopic_runner_up)}


def read_mass_peaks(x: NDArray[np.float64], y: NDArray[np.float64], peaks: Sequence[Peak],
                    segments: Sequence[slice], resolution_fwhm: NDArray[np.float64],
                    table: LineTable | None) -> MassReading:
    """Positions, resolving power, envelopes and (with a table) ppm errors of the peaks."""
    starts = np.array([part.start for part in segments])
    apexes = [apex(x, y, p.start, p.stop, p.background,
                   segments[int(np.searchsorted(starts, p.index, side="right")) - 1]) for p in peaks]
    centre = np.array([p.position for p in peaks], dtype=np.float64)
    mz = np.array([a.position if a.asymmetric else c for a, c in zip(apexes, centre)], dtype=np.float64)
    fwhm = np.array([p.fwhm for p in peaks], dtype=np.float64)
    sigma = np.nan_to_num(np.array([p.position_sigma for p in peaks], dtype=np.float64), nan=0.0)
    area = np.nan_to_num(np.array([p.area for p in peaks], dtype=np.float64), nan=0.0)
    area_sigma = np.nan_to_num(np.array([p.area_sigma for p in peaks], dtype=np.float64), nan=0.0)
    fields: list[dict[str, Any]] = [
        {"mz": float(m), "apex": a.position, "asymmetry": a.asymmetry, "resolving_power": float(m / w),
         "charge": None, "envelope": None, "isotope": None, "isotope_ppm": None} for m, a, w in zip(mz, apexes, fwhm)]
    envelopes = isotope_envelopes(mz, area, sigma, intensity_sigma=area_sigma, fwhm=fwhm)
    for number, envelope in enumerate(envelopes):
        for isotope, peak, ppm in zip(envelope.isotopes, envelope.peaks, ppm_error(mz[list(envelope.peaks)],
                                                                                   envelope.expected_mz())):
            fields[peak].update(charge=envelope.charge, envelope=number, isotope=isotope, isotope_ppm=float(ppm))
    law, exponent_from = width_law(mz, fwhm, x, resolution_fwhm)
    reach = (float(mz.min()), float(mz.max())) if mz.size else (math.nan, math.nan)
    summary: dict[str, Any] = {
        "polarity": "positive (assumed): neutral masses of [M+zH]z+",
        "width_law": None if law is None else {"c": law.law.c, "p": law.law.p, "p_sigma": law.p_sigma,
                                               "p_from": exponent_from, "points": law.points,
                                               "fitted_range": list(reach)},
        "resolving_power": [] if law is None else _quotes(law, reach),
        "envelopes": [_envelope_dict(e, mz) for e in envelopes],
    }
    if table is not None:
        summary["lines"] = _named(mz, sigma, table, fields, (float(x[0]), float(x[-1])))
    return MassReading(mz=mz, fields=fields, summary=summary, envelopes=envelopes)


def _named(mz: NDArray[np.float64], sigma: NDArray[np.float64], table: LineTable,
           fields: list[dict[str, Any]], span: tuple[float, float]) -> dict[str, Any]:
    """Candidates within DEFAULT_TOLERANCE_PPM of the user's m/z, with their ppm errors."""
    candidates = candidate_lines(mz, sigma, table, DEFAULT_TOLERANCE_PPM * 1e-6 * mz)
    named = {a.name for a in found_names(identify(candidates, table, span))}
    for peak, matches in enumerate(candidates):
        found = candidate_fields(matches, table, named, float(mz[peak]))
        for candidate in found["candidates"]:
            candidate["ppm"] = float(ppm_error(mz[peak], candidate["position"]))
        found["ppm"] = found["candidates"][0]["ppm"] if found["name"] is not None else None
        fields[peak].update(found)
    return {"table": table.source, "tolerance_ppm": DEFAULT_TOLERANCE_PPM, "found": sorted(named)}
