"""Which lines a peak may be, and which emitters a spectrum's peaks show.

A line is a candidate of a peak when their positions differ by at most
k·√(σ_peak² + σ_line²) + tolerance, the tolerance standing for the file's calibration error.
An emitter (a name in the table) is found when its expected lines, those within the spectrum's
span at least STRONG_FRACTION as probable as its most probable one there, are matched for at
least MIN_SUPPORT of their emission probability, by at least two lines where it has two, and
when one of its peaks is its own: a peak that could be any line of an emitter named before it
(more matched lines first) names no second one. So Xe-133 is not named from the Cs
X-rays and 81 keV line it shares with a Ba-133 source, nor Bi-214 from a peak at 1764 keV
alone.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, replace
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarnex.deconvolve.identify.line_table import LineTable

# Standard deviations of the combined peak and line uncertainty a candidate may be off by.
DEFAULT_K = 3.0
# An emitter's lines weaker than this fraction of its strongest one in the span are not
# expected to show: efficiency and counting time hide them as often as not.
STRONG_FRACTION = 0.25
# Fraction of the expected emission probability that matched lines must carry.
MIN_SUPPORT = 0.5
# Matched expected lines needed where an emitter has that many (Co-60 is not named from one).
MIN_MATCHED = 2


@dataclass(frozen=True)
class Match:
    """A candidate line of a peak: `line` is its row in the table, `deviation` the peak's
    position less the line's, `window` the largest deviation it was accepted within."""

    line: int
    deviation: float
    window: float


@dataclass(frozen=True)
class Assessment:
    """An emitter with at least one candidate line. `expected` are its rows the spectrum
    should show, by decreasing probability; `matched` those of them some peak matches, with
    `peaks[i]` the peak closest to `matched[i]`; `missing` the expected rows no peak matches;
    `support` the matched share of the expected probability. `found` says whether it is
    named; when its peaks are all explained by an emitter named before it, `explained_by`
    names that one."""

    name: str
    group: str
    support: float
    expected: tuple[int, ...]
    matched: tuple[int, ...]
    peaks: tuple[int, ...]
    missing: tuple[int, ...]
    found: bool
    explained_by: str | None = None


def candidate_lines(positions: ArrayLike, sigmas: ArrayLike, table: LineTable, tolerance: ArrayLike = 0.0,
                    k: float = DEFAULT_K) -> list[tuple[Match, ...]]:
    """The candidate lines of each peak, nearest first. `positions` and `sigmas` (1-sigma
    uncertainties) are the peaks'; `tolerance` is one value or one per peak, in the same unit."""
    position = np.asarray(positions, dtype=np.float64)
    sigma = np.broadcast_to(np.asarray(sigmas, dtype=np.float64), position.shape)
    slack = np.broadcast_to(np.asarray(tolerance, dtype=np.float64), position.shape)
    line_sigma = np.nan_to_num(table.uncertainty, nan=0.0)
    order = np.argsort(table.position, kind="stable")
    sorted_lines = table.position[order]
    reach = k * np.hypot(sigma, line_sigma.max(initial=0.0)) + slack
    low = np.searchsorted(sorted_lines, position - reach, side="left")
    high = np.searchsorted(sorted_lines, position + reach, side="right")
    candidates = []
    for p in range(position.size):
        rows = order[low[p]:high[p]]
        deviation = position[p] - table.position[rows]
        window = k * np.hypot(sigma[p], line_sigma[rows]) + slack[p]
        near = np.abs(deviation) <= window
        found = [Match(int(r), float(d), float(w)) for r, d, w in zip(rows[near], deviation[near], window[near])]
        found.sort(key=lambda m: (abs(m.deviation), -np.nan_to_num(table.intensity[m.line], nan=0.0), m.line))
        candidates.append(tuple(found))
    return candidates


def expected_lines(table: LineTable, name: str, span: tuple[float, float]) -> NDArray[np.intp]:
    """Rows of `name` inside `span` that should show, by decreasing probability. A name whose
    rows in the span do not all give an intensity has them all expected, with equal weight."""
    rows = table.rows_of(name)
    rows = rows[(table.position[rows] >= span[0]) & (table.position[rows] <= span[1])]
    weight = _weights(table, rows)
    strong = weight >= STRONG_FRACTION * weight.max(initial=0.0)
    order = np.argsort(-weight[strong], kind="stable")
    expected: NDArray[np.intp] = rows[strong][order]
    return expected


def _weights(table: LineTable, rows: NDArray[np.intp]) -> NDArray[np.float64]:
    intensity = table.intensity[rows]
    return np.ones(rows.size) if np.isnan(intensity).any() else intensity


def _assess(name: str, table: LineTable, span: tuple[float, float],
            nearest_peak: dict[int, tuple[float, int]]) -> Assessment:
    expected = expected_lines(table, name, span)
    weight = _weights(table, expected)
    hit = np.array([int(r) in nearest_peak for r in expected], dtype=bool)
    support = float(weight[hit].sum() / weight.sum()) if expected.size else 0.0
    matched = tuple(int(r) for r in expected[hit])
    enough = len(matched) >= min(MIN_MATCHED, expected.size)
    return Assessment(name=name, group=table.group[int(table.rows_of(name)[0])], support=support,
                      expected=tuple(int(r) for r in expected), matched=matched,
                      peaks=tuple(nearest_peak[r][1] for r in matched),
                      missing=tuple(int(r) for r in expected[~hit]),
                      found=bool(expected.size) and enough and support >= MIN_SUPPORT)


def identify(candidates: Sequence[Sequence[Match]], table: LineTable,
             span: tuple[float, float]) -> list[Assessment]:
    """Every emitter with a candidate line, those named first (by matched lines, then
    support), then the rest by support. `span` is the spectrum's (low, high) position."""
    nearest_peak: dict[int, tuple[float, int]] = {}
    for peak, matches in enumerate(candidates):
        for match in matches:
            known = nearest_peak.get(match.line)
            if known is None or abs(match.deviation) < known[0]:
                nearest_peak[match.line] = (abs(match.deviation), peak)
    # Every peak one of a name's lines is a candidate of, expected line or not.
    peaks_of: dict[str, set[int]] = {}
    for peak, matches in enumerate(candidates):
        for match in matches:
            peaks_of.setdefault(table.name[match.line], set()).add(peak)
    assessed = [_assess(name, table, span, nearest_peak) for name in peaks_of]
    assessed.sort(key=lambda a: (not a.found, -len(a.matched), -a.support, a.name))
    claimed: dict[int, str] = {}
    result = []
    for item in assessed:
        if item.found and all(p in claimed for p in item.peaks):
            item = replace(item, found=False, explained_by=claimed[item.peaks[0]])
        elif item.found:
            for peak in sorted(peaks_of[item.name]):
                claimed.setdefault(peak, item.name)
        result.append(item)
    result.sort(key=lambda a: (not a.found, -len(a.matched) if a.found else 0, -a.support, a.name))
    return result


def found_names(assessments: Sequence[Assessment]) -> list[Assessment]:
    """The emitters named, in the order identify() gives."""
    return [a for a in assessments if a.found]


def found_groups(assessments: Sequence[Assessment]) -> dict[str, tuple[str, ...]]:
    """{decay chain: its named members} for the named emitters that belong to a chain."""
    groups: dict[str, list[str]] = {}
    for item in found_names(assessments):
        if item.group != item.name:
            groups.setdefault(item.group, []).append(item.name)
    return {group: tuple(names) for group, names in groups.items()}


def _ordered(matches: Sequence[Match], table: LineTable, named: set[str]) -> list[Match]:
    """Lines of named emitters first, then the rest, each nearest first."""
    return sorted(matches, key=lambda m: (table.name[m.line] not in named, abs(m.deviation)))


def candidate_fields(matches: Sequence[Match], table: LineTable, named: set[str],
                     reported: float) -> dict[str, Any]:
    """A peak's fields: its candidates (deviations from the reported position) and the line of a
    named emitter it is, if any."""
    ordered = _ordered(matches, table, named)
    candidates = [{"name": table.name[m.line], "position": float(table.position[m.line]),
                   "uncertainty": float(table.uncertainty[m.line]), "intensity": float(table.intensity[m.line]),
                   "deviation": reported - float(table.position[m.line]), "named": table.name[m.line] in named}
                  for m in ordered]
    best = candidates[0] if candidates and candidates[0]["named"] else None
    return {"name": None if best is None else best["name"], "line": None if best is None else best["position"],
            "deviation": None if best is None else best["deviation"], "candidates": candidates}
