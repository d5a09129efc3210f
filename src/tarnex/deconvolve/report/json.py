"""The run's summary as one dict, the source of both the JSON and the text report."""

from __future__ import annotations

import json
import math
from typing import Any

from tarnex.deconvolve import scaling
from tarnex.deconvolve.runtime.about import version
from tarnex.deconvolve.identify.naming import Naming
from tarnex.deconvolve.load import Loaded
from tarnex.deconvolve.peaks.pairing import Found, most_significant
from tarnex.deconvolve.peaks.peak import Peak
from tarnex.deconvolve.settings import Settings
from tarnex.deconvolve.solve import Solution

def peak_dict(peak: Peak | None) -> dict[str, float] | None:
    if peak is None:
        return None
    return {"position": peak.position, "position_sigma": peak.position_sigma, "fwhm": peak.fwhm,
            "fwhm_sigma": peak.fwhm_sigma, "height": peak.height, "area": peak.area, "area_sigma": peak.area_sigma,
            "significance": peak.significance, "background": peak.background, "chi2_per_dof": peak.chi2_per_dof,
            "tail_fraction": peak.tail_fraction, "tail_fraction_sigma": peak.tail_fraction_sigma,
            "tail_length": peak.tail_length, "tail_length_sigma": peak.tail_length_sigma}


def rate_fields(peak: Peak | None, live_time: float | None) -> dict[str, float]:
    """A peak's net count rate and its uncertainty, per second of live time, where the live
    time is known (finite and positive); nothing otherwise."""
    if peak is None or live_time is None or not (math.isfinite(live_time) and live_time > 0.0):
        return {}
    return {"rate": peak.area / live_time, "rate_sigma": peak.area_sigma / live_time}


def _live_time(loaded: Loaded) -> float | None:
    return None if loaded.spectrum is None else loaded.spectrum.live_time


def _with(fields: dict[str, Any] | None, extra: dict[str, Any]) -> dict[str, Any] | None:
    return None if fields is None else {**fields, **extra}


def _source(loaded: Loaded) -> dict[str, Any]:
    """What the input was: a spectrum file's calibration, times and title."""
    spectrum = loaded.spectrum
    if spectrum is None:
        return {}
    return {"title": spectrum.title, "calibration": None if spectrum.calibration is None else list(spectrum.calibration),
            "live_time": spectrum.live_time, "real_time": spectrum.real_time}


def _axis_name(loaded: Loaded) -> str:
    """The axis as a column heading: "energy/keV", "channel", "m/z", "position"."""
    name = loaded.label if loaded.label == "m/z" else loaded.label.lower()
    return name if not loaded.unit or loaded.unit.lower() == name else f"{name}/{loaded.unit}"


def summary(settings: Settings, loaded: Loaded, solution: Solution, found: Found,
            naming: Naming | None = None) -> dict[str, Any]:
    seconds = {"response": solution.response_seconds, "solve": solution.solve_seconds,
               "total": solution.response_seconds + solution.solve_seconds}
    top = len(found.measured) if settings.top is None else settings.top
    listed = {id(row[0] or row[1]) for row in most_significant(found, top)}
    naming = naming if naming is not None else Naming("")
    named = naming.peak_fields(found)
    result: dict[str, Any] = {
        "version": version(),
        "input": loaded.source,
        **_source(loaded),
        "samples": len(loaded.x),
        "unit": loaded.unit,
        "axis": _axis_name(loaded),
        "segments": len(loaded.parts()),
        "response_nonzeros": solution.nonzeros,
        "iterations": settings.iterations,
        "k": solution.resolution.k,
        "resolution": solution.resolution.as_dict(),
        "seconds": seconds,
        "counts": {"measured": float(loaded.y.sum()), "deconvolved": float(solution.estimate.sum())},
        "scaling": {"intensity": solution.scaling.intensity, "sensitivity": solution.scaling.sensitivity,
                    "notes": scaling.notes(solution.scaling)},
        "background": None if loaded.subtraction is None else loaded.subtraction.as_dict(),
        "significance": settings.significance,
        "significance_model": found.significance_model,
        # A peak's flags stand beside its numbers, so that a row's peak dicts stay numeric.
        "peaks": [{"measured": _with(peak_dict(before), {**named(before), **rate_fields(before, _live_time(loaded))}), "deconvolved": peak_dict(after),
                   "listed": id(before or after) in listed, "flags": list(before.flags) if before else []}
                  for before, after in found.rows],
        "top": settings.top,
        "output": settings.output,
        "plot": settings.plot,
    }
    if naming.kind:
        result[naming.kind] = naming.summary
    if loaded.true_peaks is not None:
        result["seed"] = loaded.seed
        result["true_peaks"] = [{"position": p, "area": a} for p, a in loaded.true_peaks]
    return result


def _finite(value: Any) -> Any:
    """JSON has no NaN or infinity: such numbers become null."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {key: _finite(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_finite(item) for item in value]
    return value


def json_report(info: dict[str, Any]) -> str:
    return json.dumps(_finite(info), indent=2, allow_nan=False) + "\n"


def json_line(info: Any) -> str:
    """One line of JSON Lines (a batch's --json, its table's rows), numbers that are not
    finite as null."""
    return json.dumps(_finite(info), allow_nan=False) + "\n"
