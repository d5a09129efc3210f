"""The run's summary as text: what was read, the resolution used, and the peak table."""

from __future__ import annotations

import math
import textwrap
from typing import Any

from tarnex.deconvolve.readers.text import input_name

Peak = dict[str, Any] | None


def _decimals(fwhm: float) -> int:
    """Decimals that show a position to about a twentieth of its peak's width."""
    if not (math.isfinite(fwhm) and fwhm > 0.0):
        return 2
    return min(6, max(0, 1 - math.floor(math.log10(fwhm / 2.0))))


def _number(value: float | None, columns: int, decimals: int) -> str:
    if value is None or not math.isfinite(value):
        return f"{'-':>{columns}}"
    return f"{value:{columns}.{decimals}f}"


def _measured(peak: Peak, decimals: int, width: int = 12) -> str:
    if peak is None:
        return f"{'-':>{width}} {'-':>{width - 3}} {'-':>10} {'-':>19} {'-':>7}"
    area = f"{peak['area']:.0f} ± {peak['area_sigma']:.0f}"
    return (f"{_number(peak['position'], width, decimals)} {_number(peak['fwhm'], width - 3, decimals)} "
            f"{peak['height']:10.1f} {area:>19} {peak['significance']:7.1f}")


def _rate(peak: Peak) -> str:
    """A measured peak's net count rate per second of live time, where the run has one."""
    if peak is None or peak.get("rate") is None:
        return f"{'-':>19}"
    return f"{_significant(peak['rate'])} ± {_significant(peak['rate_sigma'])}".rjust(19)


def _significant(value: float) -> str:
    return f"{value:.3g}" if math.isfinite(value) else "-"


def _deconvolved(peak: Peak, decimals: int, width: int = 12) -> str:
    if peak is None:
        return f"{'-':>{width}} {'-':>{width - 3}} {'-':>10} {'-':>9}"
    return (f"{_number(peak['position'], width, decimals)} {_number(peak['fwhm'], width - 3, decimals)} "
            f"{peak['height']:10.1f} {peak['area']:9.0f}")


def _decimals_mz(rows: list[dict[str, Any]]) -> int:
    """m/z to a tenth of the typical position uncertainty: 4 or 5 decimals, ppm-level."""
    sigmas = [row["measured"]["position_sigma"] for row in rows
              if row["measured"] is not None and row["measured"]["position_sigma"] is not None
              and math.isfinite(row["measured"]["position_sigma"]) and row["measured"]["position_sigma"] > 0.0]
    if not sigmas:
        return 4
    typical = sorted(sigmas)[len(sigmas) // 2]
    return min(5, max(4, -math.floor(math.log10(typical / 10.0))))


def _flags(row: dict[str, Any]) -> str:
    """What sets a row's measured peak apart from a line of the resolution's width, in brackets."""
    flags = row.get("flags")
    return f"  [{', '.join(_flag(flag, row['measured']) for flag in flags)}]" if flags else ""


def _flag(flag: str, measured: dict[str, Any] | None) -> str:
    """A flag, with the tail (its share of the area, its decay length) or the chi-square it stands for."""
    if measured is None:
        return flag
    if flag == "tailing":
        return (f"tailing {100.0 * measured['tail_fraction']:.0f} ± {100.0 * measured['tail_fraction_sigma']:.0f} % "
                f"over {measured['tail_length']:.2g} FWHM")
    return f"poor fit, chi2/dof {measured['chi2_per_dof']:.4g}" if flag == "poor fit" else flag


def _gamma_column(peak: Peak, decimals: int) -> str:
    """The line a peak is (a named emitter's), or its nearest candidates with a question mark."""
    if peak is None:
        return ""
    if peak.get("name"):
        return f"{peak['name']} {peak['line']:.{decimals}f} ({peak['deviation']:+.{decimals}f})"
    shown = [f"{c['name']} {c['position']:.{decimals}f}" for c in peak.get("candidates", [])[:2]]
    return "? " + ", ".join(shown) if shown else ""


def _mass_column(peak: Peak, decimals: int) -> str:
    if peak is None:
        return ""
    parts = [f"{peak['apex']:.{decimals}f}" if math.isfinite(peak["apex"]) else "-",
             f"{peak['resolving_power']:8.0f}"]
    if peak.get("charge"):
        parts.append(f"z={peak['charge']} #{peak['envelope'] + 1} M{peak['isotope']:+d}" if peak['isotope'] else f"z={peak['charge']} #{peak['envelope'] + 1} M")
    if peak.get("name"):
        parts.append(f"{peak['name']} {peak['ppm']:+.1f} ppm")
    return " ".join(parts)


def _gamma_lines(gamma: dict[str, Any], unit: str) -> list[str]:
    found = gamma["found"]
    named = ", ".join(f"{f['name']} ({len(f['lines'])} line{'s' if len(f['lines']) != 1 else ''}, "
                      f"{100.0 * f['support']:.0f} %)" for f in found)
    lines = textwrap.wrap(f"named:             {named or 'none'} (from {gamma['table']})", 100,
                          subsequent_indent=" " * 19)
    for chain, members in gamma["groups"].items():
        lines.append(f"                   {chain} chain: {', '.join(members)}")
    for item in gamma.get("tentative", []):
        lines.append(f"tentative:         {item['name']} or {', '.join(item['rivals'])}: one peak at "
                     f"{item['peaks'][0]:.6g} {unit}, which both explain; their other lines would tell")
    reading, other = gamma["reading"], gamma["reading"]["runner_up"]
    lines.append(f"read as:           {reading['kind']} (explains {100.0 * reading['explained']:.0f} % of the peaks' evidence"
                 + (f"; {other['kind']} {100.0 * other['explained']:.0f} %)" if other else ")"))
    calibration = gamma["calibration"]
    if calibration is None:
        lines.append("calibration:       not checked (fewer than two lines of named emitters with one candidate)")
        return lines
    low, high = calibration["shift"]
    chi2 = calibration["reduced_chi2"]
    fit = f", chi2/dof {chi2:.2f}" if chi2 is not None and math.isfinite(chi2) else ""
    curve = ("" if calibration.get("curvature") is None else
             f" + ({calibration['curvature']:.4g} ± {calibration['curvature_sigma']:.2g}) x file^2 (the line's chi2 "
             f"{calibration['line_chi2']:.3g} asks for it)")
    lines.append(f"calibration:       true = {calibration['offset']:.4f} ± {calibration['offset_sigma']:.4f} {unit} + "
                 f"({calibration['gain']:.6f} ± {calibration['gain_sigma']:.6f}) x file{curve}, from "
                 f"{calibration['points']} lines{fit}")
    action = "applied (--recalibrate)" if calibration["applied"] else "--recalibrate applies it"
    lines.append(f"                   the file is off by {-low['shift']:+.3f} ± {low['sigma']:.3f} {unit} at "
                 f"{low['position']:.1f}, {-high['shift']:+.3f} ± {high['sigma']:.3f} at {high['position']:.1f}; "
                 f"{action}")
    return lines


def _envelope_score(envelope: dict[str, Any]) -> str:
    """The envelope's score against its runner-ups': another charge, another monoisotopic peak."""
    parts = [f"score {envelope['score']:.0f}"]
    other, mono = envelope["runner_up"], envelope["monoisotopic_runner_up"]
    if other is not None:
        parts.append(f"z={other['charge']} {other['score']:.0f}{'' if other['fits'] else ' (no fit)'}")
    if mono is not None:
        parts.append(f"m/z {mono['monoisotopic_mz']:.4f} {mono['score']:.0f}{'' if mono['fits'] else ' (no fit)'}")
    return " against ".join(parts[:2]) + (", " + parts[2] if len(parts) > 2 else "")


def _mass_lines(mass: dict[str, Any], decimals: int, shown: set[int]) -> list[str]:
    lines = []
    law = mass["width_law"]
    if law is not None:
        quotes = ", ".join(f"{q['resolving_power']:.0f} ± {q['sigma']:.0f} at m/z {q['mz']:g}"
                           + (" (an end of the peaks' range)" if q.get("at_range_end") else "")
                           for q in mass["resolving_power"])
        lo, hi = law["fitted_range"]
        lines.append(f"resolving power:   {quotes}")
        lines.append(f"                   from FWHM = {law['c']:.4g} (m/z)^{law['p']:.3f} (p from the {law['p_from']}) "
                     f"through {law['points']} peaks, m/z {lo:.1f} to {hi:.1f}")
    envelopes = mass["envelopes"]
    # No-break spaces keep each envelope's description on one line when wrapped.
    described = [f"#{i + 1} z={e['charge']} m/z {e['monoisotopic_mz']:.{decimals}f} M {e['neutral_mass']:.{decimals}f} "
                 f"({len(e['peaks'])} peaks, {_envelope_score(e)})".replace(" ", "\u00a0")
                 for i, e in enumerate(envelopes) if i in shown]
    which = " (those of the peaks listed)" if len(described) < len(envelopes) else ""
    lines += [line.replace("\u00a0", " ") for line in
              textwrap.wrap(f"isotope envelopes: {len(envelopes)}{which}{': ' if described else ''}" + "; ".join(described),
                            100, subsequent_indent=" " * 19, break_long_words=False)]
    if "lines" in mass:
        lines.append(f"named:             {', '.join(mass['lines']['found']) or 'none'} "
                     f"(from {mass['lines']['table']}, within {mass['lines']['tolerance_ppm']:g} ppm)")
    return lines


def _source(info: dict[str, Any]) -> str:
    if info["input"] == "synthetic":
        return f"synthetic spectrum (seed {info['seed']}, {len(info['true_peaks'])} peaks)"
    name = input_name(info["input"])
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
    if info.get("background") is not None:
        lines.append(f"background:        {info['background']['description']}")
    if "true_peaks" in info:
        lines.append("true peaks:        " + ", ".join(
            f"{p['position']:g} (area {p['area']:g})" for p in info["true_peaks"]))
    rows = [row for row in info["peaks"] if row["listed"]]
    measured = sum(row["measured"] is not None for row in info["peaks"])
    deconvolved = sum(row["deconvolved"] is not None for row in info["peaks"])
    listed = sum(row["measured"] is not None for row in rows)
    shown = (f"; the {listed} most significant (--top N, --all for more):" if listed < measured else "")
    model = info.get("significance_model", "poisson")
    lines.append(f"peaks:             {measured} measured (at least {info['significance']:g} sigma, {model}), "
                 f"{deconvolved} deconvolved{shown}")
    fwhms = [row["measured"]["fwhm"] for row in rows if row["measured"] is not None]
    mass = info.get("mass")
    decimals = _decimals_mz(rows) if mass is not None else _decimals(min(fwhms)) if fwhms else 2
    position = info["axis"]
    extra, column = ("  apex m/z  R=m/FWHM  envelope", _mass_column) if mass is not None else \
        ("  line (peak - line)", _gamma_column) if "gamma" in info else ("", None)
    width = 12 + max(0, decimals - 4)
    # The net count rate stands beside the net area where the live time is known.
    rated = info.get("live_time") is not None and any(row["measured"] and "rate" in row["measured"] for row in rows)
    rate_head = f" {'rate/s ± sigma':>19}" if rated else ""
    lines.append(f"{'':4}{'measured':-^{50 + 2 * width + len(rate_head)}}  {'deconvolved':-^{33 + width}}")
    lines.append(f"{'':4}{position:>{width}} {'FWHM':>{width - 3}} {'height':>10} {'net area ± sigma':>19} {'signif':>7}"
                 f"{rate_head}  {position:>{width}} {'FWHM':>{width - 3}} {'height':>10} {'area':>9}{extra}")
    for row in rows:
        rate = f" {_rate(row['measured'])}" if rated else ""
        text = (f"{'':4}{_measured(row['measured'], decimals, width)}{rate}  "
                f"{_deconvolved(row['deconvolved'], decimals, width)}")
        if column is not None:
            text += "  " + column(row["measured"], decimals)
        text += _flags(row)
        lines.append(text.rstrip())
    if "gamma" in info:
        lines += _gamma_lines(info["gamma"], unit)
    if mass is not None:
        envelopes = {row["measured"]["envelope"] for row in rows if row["measured"] is not None}
        lines += _mass_lines(mass, decimals, {int(i) for i in envelopes if i is not None})
    for label in ("output", "plot"):
        if info[label] is not None:
            lines.append(f"{label}: {info[label]}")
    return "\n".join(lines) + "\n"
