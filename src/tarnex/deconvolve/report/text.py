"""The run's summary as text: what was read, the resolution used, and the peak table."""

from __future__ import annotations

import math
import textwrap
from typing import Any

from tarnex.deconvolve.readers.text import STDIN_NAME

Peak = dict[str, float] | None


def _decimals(fwhm: float) -> int:
    """Decimals that show a position to about a twentieth of its peak's width."""
    if not (math.isfinite(fwhm) and fwhm > 0.0):
        return 2
    return min(6, max(0, 1 - math.floor(math.log10(fwhm / 2.0))))


def _number(value: float | None, columns: int, decimals: int) -> str:
    if value is None or not math.isfinite(value):
        return f"{'-':>{columns}}"
    return f"{value:{columns}.{decimals}f}"


def _measured(peak: Peak, decimals: int) -> str:
    if peak is None:
        return f"{'-':>12} {'-':>9} {'-':>10} {'-':>19} {'-':>7}"
    area = f"{peak['area']:.0f} ± {peak['area_sigma']:.0f}"
    return (f"{_number(peak['position'], 12, decimals)} {_number(peak['fwhm'], 9, decimals)} "
            f"{peak['height']:10.1f} {area:>19} {peak['significance']:7.1f}")


def _deconvolved(peak: Peak, decimals: int) -> str:
    if peak is None:
        return f"{'-':>12} {'-':>9} {'-':>10} {'-':>9}"
    return (f"{_number(peak['position'], 12, decimals)} {_number(peak['fwhm'], 9, decimals)} "
            f"{peak['height']:10.1f} {peak['area']:9.0f}")


def _source(info: dict[str, Any]) -> str:
    if info["input"] == "synthetic":
        return f"synthetic spectrum (seed {info['seed']}, {len(info['true_peaks'])} peaks)"
    name = STDIN_NAME if info["input"] == "-" else info["input"]
    details = []
    if info.get("title"):
        details.append(repr(info["title"]))
    if info["unit"]:
        details.append("calibrated in " + info["unit"] if info["unit"] not in ("channel", "m/z") else
                       "no energy calibration: on channel numbers" if info["unit"] == "channel" else "m/z")
    if info.get("live_time") is not None:
        details.append(f"live time {info['live_time']:g} s")
    if info["segments"] > 1:
        details.append(f"{info['segments']} stretches between gaps")
    return name + (f" ({', '.join(details)})" if details else "")


def _resolution_lines(resolution: dict[str, Any], unit: str) -> list[str]:
    lines = [f"resolution:        {resolution['source']}: {resolution['description']}"]
    if resolution["source"] == "auto":
        used = ", ".join(f"{p['position']:.6g}" for p in resolution["peaks"])
        lo, hi = resolution["fitted_range"]
        unit = f" {unit}" if unit else ""
        lines.append(f"                   fitted to {len(resolution['peaks'])} peaks from {lo:g} to {hi:g}{unit}, "
                     f"spread {100.0 * resolution['spread']:.1f} %, chi2/dof {resolution['chi2_per_dof']:.2f}")
        lines += textwrap.wrap(f"peaks used: {used}", 100, initial_indent=" " * 19, subsequent_indent=" " * 31)
        lines += _set_aside_lines(resolution.get("set_aside", []))
    return lines


def _set_aside_lines(set_aside: list[dict[str, Any]]) -> list[str]:
    """Peaks off the law one by one with the reason; those not isolated or weak only counted."""
    off = [p for p in set_aside if p["reason"].startswith(("broader", "narrower"))]
    lines = [f"{'':19}set aside: {p['position']:.6g} (FWHM {p['fwhm']:.3g}), {p['reason']}" for p in off]
    counted: dict[str, int] = {}
    for p in set_aside:
        if p not in off:
            reason = p["reason"].split(":")[0]
            counted[reason] = counted.get(reason, 0) + 1
    if counted:
        lines.append(f"{'':19}set aside: " + ", ".join(f"{n} {reason}" for reason, n in counted.items()))
    return lines


def text_report(program: str, info: dict[str, Any]) -> str:
    samples = info["samples"]
    seconds = info["seconds"]
    unit = info["unit"]
    lines = [
        f"{program} {info['version']}: {_source(info)}",
        f"samples:           {samples}",
        f"response nonzeros: {info['response_nonzeros']} ({info['response_nonzeros'] / samples:.1f} per row)",
        f"iterations:        {info['iterations']}",
        *_resolution_lines(info["resolution"], unit),
        f"time:              {seconds['total'] * 1e3:.1f} ms (response {seconds['response'] * 1e3:.1f} ms, "
        f"solve {seconds['solve'] * 1e3:.1f} ms)",
        f"counts:            measured {info['counts']['measured']:.6g}, "
        f"deconvolved {info['counts']['deconvolved']:.6g}",
    ]
    if "true_peaks" in info:
        lines.append("true peaks:        " + ", ".join(
            f"{p['position']:g} (area {p['area']:g})" for p in info["true_peaks"]))
    rows = [row for row in info["peaks"] if row["listed"]]
    measured = sum(row["measured"] is not None for row in info["peaks"])
    deconvolved = sum(row["deconvolved"] is not None for row in info["peaks"])
    listed = sum(row["measured"] is not None for row in rows)
    shown = f"; the {listed} most significant:" if listed < measured else ""
    lines.append(f"peaks:             {measured} measured (at least {info['significance']:g} sigma), "
                 f"{deconvolved} deconvolved{shown}")
    fwhms = [row["measured"]["fwhm"] for row in rows if row["measured"] is not None]
    decimals = _decimals(min(fwhms)) if fwhms else 2
    position = info["axis"]
    lines.append(f"{'':4}{'measured':-^62}  {'deconvolved':-^45}")
    lines.append(f"{'':4}{position:>12} {'FWHM':>9} {'height':>10} {'net area ± sigma':>19} {'signif':>7}  "
                 f"{position:>12} {'FWHM':>9} {'height':>10} {'area':>9}")
    for row in rows:
        lines.append(f"{'':4}{_measured(row['measured'], decimals)}  {_deconvolved(row['deconvolved'], decimals)}")
    for label in ("output", "plot"):
        if info[label] is not None:
            lines.append(f"{label}: {info[label]}")
    return "\n".join(lines) + "\n"
