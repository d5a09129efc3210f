"""Which lines a peak may be, and which emitters a spectrum's peaks show.

A line is a candidate of a peak when their positions differ by at most
k·√(σ_peak² + σ_line²) + tolerance, the tolerance standing for the file's calibration error.
An emitter (a name in the table) is found when its expected lines, those within the spectrum's
span at least STRONG_FRACTION as probable as its most probable one there, are matched for at
least MIN_SUPPORT of their emission probability, in at least two distinct peaks where its
lines make two at the detector's resolution, and when one of its peaks is its own: a peak that
an emitter named before it (more distinct peaks first) explains names no second one. So Xe-133
is not named from the Cs X-rays and 81 keV line it shares with a Ba-133 source, nor Bi-214 from
a peak at 1764 keV alone, nor Tl-201 from the Hg K X-rays that one broad peak holds. Nor is
an emitter named whose peaks no plausible calibration places on its lines (Fe-59's 1099 and
1292 keV pair read at 1114 and 1271 keV, where Zn-65 and Na-22 lie): the spacing of its peaks
must agree with its lines' to within a gain and a curvature such as detectors have.
"""

from __future__ import annotations

import functools
import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass, replace
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarnex.deconvolve.identify.agreement import (PLACEMENT, Efficiency, NoiseFloor, Observed, Placed, highest_area,
                                                   lowest_area, misfit, required, spacing_misfit)
from tarnex.deconvolve.identify.line_table import LineTable, builtin_xray_lines

# Standard deviations of the combined peak and line uncertainty a candidate may be off by.
DEFAULT_K = 3.0
# An emitter's lines weaker than this fraction of its strongest one in the span are not
# expected to show: efficiency and counting time hide them as often as not.
STRONG_FRACTION = 0.25
# Fraction of the expected emission probability that matched lines must carry.
MIN_SUPPORT = 0.5
# Distinct peaks needed where an emitter's expected lines make that many (Co-60 is not named
# from one).
MIN_MATCHED = 2
# A named emitter explains a peak when its lines there account for this share of the peak's
# area: a factor of three left for efficiency, summing and counting statistics.
EXPLAINED_SHARE = 1.0 / 3.0
# χ² of an emitter's peak spacings about one plausible calibration beyond which its lines are
# not what the peaks are: three standard deviations for the one gain they measure.
SPACING_LIMIT = 9.0
# A rival line sits about as close to a peak as the named one when its deviation is at most
# this many times the other's, or both are within AS_CLOSE of their window.
RIVAL_CLOSENESS, AS_CLOSE = 2.0, 0.2

Resolution = Callable[[NDArray[np.float64]], NDArray[np.float64]]


@dataclass(frozen=True)
class Expectation:
    """Which of an emitter's lines a spectrum should show: those at least `strong` as probable
    as its strongest in the span (or, with `anywhere`, in the table) and, where `detectable` is given, predicted at that many
    standard deviations or more from the significance of its strongest matched line (lines of
    fixed ratios, as an element's fluorescence lines, predict each other's peaks, and one on a
    peak CONSISTENT times smaller than predicted or less is missing)."""

    strong: float = STRONG_FRACTION
    detectable: float | None = None
    anywhere: bool = False  # `strong` of its strongest line anywhere, not only in the span
    # Lines judged through the detector's efficiency, of this plausible shape (gamma lines,
    # whose energies differ by factors): weak ones the peaks require are expected, strong ones
    # they cannot are not. None: not so judged.
    efficiency: Efficiency | None = None


# Where lines keep fixed ratios, one matched on a peak smaller than this share of the area its
# emitter's strongest matched line predicts counts as missing: a factor of three for absorption
# in the sample and the window, which weakens the lower line of two.
CONSISTENT = 1.0 / 3.0
ANNIHILATION = "annihilation"
# keV: the gamma table's X-ray rows carry the fluorescence table's energies, rounded.
FLUORESCENCE_MATCH = 0.005
# Lines this many FWHM apart or less make one peak with at most a shoulder, which a peak search
# seldom lists twice when one of them is weak.
RESOLVED = 1.5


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
    # The peaks of its own lines: not those of the annihilation line it shares with every
    # positron emitter and with pair production anywhere.
    evidence: tuple[int, ...] = ()
    # chi-square a peak of its areas about its lines' probabilities through a smooth efficiency.
    misfit: float = 0.0
    # chi-square of its peaks' positions about one plausible calibration (spacing_misfit).
    spacing: float = 0.0
    # Emitters as well supported by the one peak that would name it: it is then not named but
    # tentative, with them as its rivals.
    rivals: tuple[str, ...] = ()

    @property
    def agreement(self) -> float:
        """Its support weighed by how well the areas of its peaks agree with its lines."""
        return self.support * math.exp(-0.5 * (self.misfit + self.spacing))

    @property
    def distinct(self) -> int:
        """The distinct peaks its own matched lines fall in."""
        return len(set(self.evidence))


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


def expected_lines(table: LineTable, name: str, span: tuple[float, float],
                   strong: float = STRONG_FRACTION, anywhere: bool = False) -> NDArray[np.intp]:
    """Rows of `name` inside `span` that should show, by decreasing probability: at least
    `strong` as probable as its strongest line in the span, or anywhere in the table. A name
    whose rows do not all give an intensity has them all expected, with equal weight."""
    return _expected_rows(table, table.rows_of(name), span, strong, anywhere)


def _expected_rows(table: LineTable, every: NDArray[np.intp], span: tuple[float, float],
                   strong: float, anywhere: bool) -> NDArray[np.intp]:
    rows = every[(table.position[every] >= span[0]) & (table.position[every] <= span[1])]
    weight = _weights(table, rows)
    strongest = _weights(table, every).max(initial=0.0) if anywhere and weight.size else weight.max(initial=0.0)
    kept = weight >= strong * strongest
    order = np.argsort(-weight[kept], kind="stable")
    expected: NDArray[np.intp] = rows[kept][order]
    return expected


def _weights(table: LineTable, rows: NDArray[np.intp]) -> NDArray[np.float64]:
    intensity = table.intensity[rows]
    return np.ones(rows.size) if np.isnan(intensity).any() else intensity


def _strongest(table: LineTable, name: str) -> int:
    """The row of a name's most probable line (its first where the rows give none)."""
    rows = table.rows_of(name)
    return int(rows[int(np.argmax(np.nan_to_num(table.intensity[rows], nan=0.0)))])


def relative_intensity(table: LineTable, row: int, span: tuple[float, float]) -> float:
    """A line's probability over that of its emitter's most probable line in `span` (1 where
    the emitter's rows give none): how strong the emitter makes this line, whatever its activity."""
    rows = table.rows_of(table.name[row])
    rows = rows[(table.position[rows] >= span[0]) & (table.position[rows] <= span[1])]
    if np.isnan(table.intensity[rows]).any() or np.isnan(table.intensity[row]):
        return 1.0
    return float(table.intensity[row] / max(float(table.intensity[rows].max(initial=0.0)), table.intensity[row]))


def resolvable(positions: NDArray[np.float64], fwhm: Resolution | None) -> int:
    """How many separate peaks lines at `positions` make: neighbours closer than RESOLVED
    FWHM between them fall in one peak (each distinct position its own without a resolution)."""
    ordered = np.sort(np.asarray(positions, dtype=np.float64))
    if ordered.size < 2:
        return int(ordered.size)
    gaps = np.diff(ordered)
    width = fwhm(0.5 * (ordered[1:] + ordered[:-1])) if fwhm is not None else np.zeros(gaps.size)
    return 1 + int(np.count_nonzero(gaps > RESOLVED * width))


def shared_rows(table: LineTable) -> frozenset[int]:
    """The rows at the annihilation line's energy, where the table has one: a 511 keV peak is
    some evidence of a positron emitter, never its own."""
    annihilation = table.position[table.rows_of(ANNIHILATION)]
    return frozenset(int(r) for r in np.flatnonzero(np.isin(table.position, annihilation)))


@dataclass(frozen=True)
class _Evidence:
    """What judging an emitter's lines uses of the peaks: their net areas and significances,
    the noise floor along the axis (None where areas or significances are not known), the
    nearest peak of each candidate row and the peaks' positions."""

    nearest_peak: dict[int, tuple[float, int]]
    areas: NDArray[np.float64] | None
    significance: NDArray[np.float64] | None
    floor: NoiseFloor | None
    positions: NDArray[np.float64] | None = None
    position_sigmas: NDArray[np.float64] | None = None


def _observed(rows: Sequence[int], table: LineTable, evidence: _Evidence, besides: int | None = None) -> list[Observed]:
    """The peaks that `rows` match (but `besides`), each with the lines it holds summed."""
    assert evidence.areas is not None and evidence.significance is not None
    by_peak: dict[int, list[int]] = {}
    for row in rows:
        if row in evidence.nearest_peak and evidence.nearest_peak[row][1] != besides:
            by_peak.setdefault(evidence.nearest_peak[row][1], []).append(row)
    seen = []
    for peak, held in sorted(by_peak.items()):
        probability = table.intensity[held]
        seen.append(Observed(float(np.sum(probability * table.position[held]) / np.sum(probability)),
                             float(np.sum(probability)), float(evidence.areas[peak]),
                             float(evidence.areas[peak] / evidence.significance[peak])))
    return seen


def _placed(rows: Sequence[int], table: LineTable, evidence: _Evidence, fwhm: Resolution | None) -> list[Placed]:
    """The peaks that `rows` match placed against them, of the lines whose energy the table
    states with an uncertainty (an X-ray group's centroid and the Doppler-broadened annihilation
    line are no reference): the lines of one peak as their probability-weighted energy,
    uncertain by half the spread of the emitter's lines that blend there. None where the peaks'
    positions or the resolution are unknown."""
    if evidence.positions is None or evidence.position_sigmas is None or fwhm is None:
        return []
    by_peak: dict[int, list[int]] = {}
    for row in rows:
        if table.uncertainty[row] > 0.0:
            by_peak.setdefault(evidence.nearest_peak[row][1], []).append(row)
    placed = []
    for peak, held in sorted(by_peak.items()):
        weight = _weights(table, np.array(held, dtype=np.intp))
        energy = float(np.sum(weight * table.position[held]) / np.sum(weight))
        line_sigma = float(np.max(np.nan_to_num(table.uncertainty[held], nan=0.0)))
        width = float(fwhm(np.array([energy]))[0])
        own = table.position[table.rows_of(table.name[held[0]])]
        blend = own[np.abs(own - energy) <= RESOLVED * width]
        sigma = math.sqrt(float(evidence.position_sigmas[peak]) ** 2 + line_sigma**2 + (PLACEMENT * width) ** 2
                          + (0.5 * float(np.ptp(blend)) if blend.size else 0.0) ** 2)
        placed.append(Placed(energy, float(evidence.positions[peak]) - energy, sigma))
    return placed


def _shown_rows(table: LineTable, every: NDArray[np.intp], base: NDArray[np.intp], span: tuple[float, float],
                evidence: _Evidence, shared: frozenset[int], shape: Efficiency) -> NDArray[np.intp]:
    """Of the rows `every` (an emitter's or its chain's), those the spectrum should show, by
    decreasing probability: the `base` ones matched, and any the peaks of the matched ones
    require through the steepest plausible efficiency, matched or not. The rest, weak or beyond
    what the detector's efficiency can be shown to reach, say nothing either way."""
    floor = evidence.floor
    if floor is None or np.isnan(table.intensity[every]).any():
        return base
    seen = _observed([int(r) for r in base if int(r) not in shared], table, evidence)
    if not seen:
        return base
    rows = every[(table.position[every] >= span[0]) & (table.position[every] <= span[1])]
    rows = rows[np.argsort(-table.intensity[rows], kind="stable")]
    given = set(base.tolist())
    kept = [int(r) for r in rows
            if (int(r) in given and (int(r) in evidence.nearest_peak or int(r) in shared))
            or (int(r) not in shared
                and (required(float(table.position[r]), float(table.intensity[r]), seen, floor, shape)
                     or _fits(int(r), table, evidence, seen, shape)))]
    return np.array(kept, dtype=np.intp)


def _fits(row: int, table: LineTable, evidence: _Evidence, seen: Sequence[Observed], shape: Efficiency) -> bool:
    """Whether a weak line is on a peak whose area the emitter's stronger peaks bound it to,
    within a factor CONSISTENT either way: it is then some of the emitter's evidence."""
    if row not in evidence.nearest_peak or evidence.areas is None:
        return False
    area = float(evidence.areas[evidence.nearest_peak[row][1]])
    energy, probability = float(table.position[row]), float(table.intensity[row])
    others = [s for s in seen if s.energy != energy]
    low, high = lowest_area(energy, probability, others, shape), highest_area(energy, probability, others, shape)
    return math.isfinite(high) and CONSISTENT * low <= area <= high / CONSISTENT


def _consistent(rows: NDArray[np.intp], hit: NDArray[np.bool_], table: LineTable, evidence: _Evidence,
                shape: Efficiency) -> NDArray[np.bool_]:
    """`hit` less the rows whose peak is CONSISTENT times smaller than the least the emitter's
    other peaks allow it: no line of it, whatever the efficiency."""
    if evidence.floor is None or evidence.areas is None:
        return hit
    matched = [int(r) for r, h in zip(rows, hit) if h]
    out = hit.copy()
    for i, (row, h) in enumerate(zip(rows, hit)):
        if not h:
            continue
        peak = evidence.nearest_peak[int(row)][1]
        least = lowest_area(float(table.position[row]), float(table.intensity[row]),
                            _observed(matched, table, evidence, besides=peak), shape)
        out[i] = not evidence.areas[peak] < CONSISTENT * least
    return out


def _blended(rows: NDArray[np.intp], hit: NDArray[np.bool_], table: LineTable, evidence: _Evidence,
             fwhm: Resolution | None) -> NDArray[np.bool_]:
    """The rows not matched that lie within RESOLVED FWHM of a peak of the emitter's matched
    lines more probable than they: hidden in that peak's flank (Ba-133's 383.8 keV beside its
    356 keV on a scintillator). A line stronger than its neighbour is not hidden by it."""
    if fwhm is None or evidence.positions is None or not hit.any():
        return np.zeros(rows.size, dtype=bool)
    held: dict[int, float] = {}
    for row in rows[hit].tolist():
        peak = evidence.nearest_peak[row][1]
        held[peak] = held.get(peak, 0.0) + float(table.intensity[row])
    peaks = np.array(list(held), dtype=np.intp)
    stronger = np.array(list(held.values()))
    energy = table.position[rows]
    near = np.abs(energy[:, None] - evidence.positions[peaks][None, :]) <= RESOLVED * fwhm(energy)[:, None]
    hidden = (near & (stronger[None, :] > table.intensity[rows][:, None])).any(axis=1)
    blended: NDArray[np.bool_] = ~hit & hidden
    return blended


def _judged(table: LineTable, every: NDArray[np.intp], span: tuple[float, float], evidence: _Evidence,
            shared: frozenset[int], expect: Expectation, own: str | None,
            fwhm: Resolution | None = None) -> tuple[NDArray[np.intp], NDArray[np.float64], NDArray[np.bool_]]:
    """The rows of `every` expected to show, their weights and which are matched. `own` names
    the emitter whose shared (annihilation) rows are its own evidence; a line the resolution
    `fwhm` blends into a matched one's peak says nothing either way."""
    expected = _expected_rows(table, every, span, expect.strong, expect.anywhere)
    if expect.efficiency is not None:
        expected = _shown_rows(table, every, expected, span, evidence, shared if own != ANNIHILATION else frozenset(),
                               expect.efficiency)
    weight = _weights(table, expected)
    hit = np.array([int(r) in evidence.nearest_peak for r in expected], dtype=bool)
    significance, areas = evidence.significance, evidence.areas
    if expect.efficiency is not None:
        hit = _consistent(expected, hit, table, evidence, expect.efficiency)
        apart = ~_blended(expected, hit, table, evidence, fwhm)
        expected, weight, hit = expected[apart], weight[apart], hit[apart]
    elif expect.detectable is not None and significance is not None and hit.any():
        first = int(np.argmax(hit))  # the most probable line matched
        reference = evidence.nearest_peak[int(expected[first])][1]
        scale = significance[reference] / weight[first]
        shows = hit | ~(scale * weight < expect.detectable)
        if areas is not None and areas[reference] > 0.0:
            # A line of fixed ratio on a peak far smaller than it predicts is not what that peak is.
            peak_area = np.array([areas[evidence.nearest_peak[int(r)][1]] if h else np.nan
                                  for r, h in zip(expected, hit)])
            hit &= ~(peak_area < CONSISTENT * areas[reference] * weight / weight[first])
        expected, weight, hit = expected[shows], weight[shows], hit[shows]
    return expected, weight, hit


@functools.cache
def _fluorescence_energies() -> NDArray[np.float64]:
    return np.sort(builtin_xray_lines().position)


def _fluorescence(energy: float) -> bool:
    """Whether a line lies at an element's K or L fluorescence energy."""
    known = _fluorescence_energies()
    i = int(np.searchsorted(known, energy))
    return any(abs(known[j] - energy) <= FLUORESCENCE_MATCH for j in (i - 1, i) if 0 <= j < known.size)


def _share(weight: NDArray[np.float64], hit: NDArray[np.bool_], expect: Expectation) -> float:
    """The matched share of the expected weight; none where, judged through the efficiency, the
    most probable line the peaks require is not there: a spectroscopist never names an emitter
    without its strongest line in reach."""
    if not weight.size:
        return 0.0
    return float(weight[hit].sum() / weight.sum())


def _assess(name: str, table: LineTable, span: tuple[float, float], evidence: _Evidence,
            fwhm: Resolution | None, shared: frozenset[int], expect: Expectation) -> Assessment:
    expected, weight, hit = _judged(table, table.rows_of(name), span, evidence, shared, expect, name, fwhm)
    support = _share(weight, hit, expect)
    matched = tuple(int(r) for r in expected[hit])
    peaks = tuple(evidence.nearest_peak[r][1] for r in matched)
    own = [r not in shared or name == ANNIHILATION for r in matched]
    if expect.efficiency is not None and evidence.floor is not None and not all(own):
        # Annihilation quanta in the number its other peaks bound them to are its own (Na-22's
        # 1.8 a decay beside its 1274.5 keV line), not pair production of some other line.
        seen = _observed([r for r, o in zip(matched, own) if o], table, evidence)
        own = [o or _fits(r, table, evidence, seen, expect.efficiency) for r, o in zip(matched, own)]
    own_evidence = tuple(p for p, o in zip(peaks, own) if o)
    # Lines that fall in one peak are one piece of evidence: two X-ray lines of a broad peak
    # name nothing that one line would not.
    # Its strong lines say how many peaks it makes; weak ones the efficiency requires count
    # against its support, not for this.
    strong = _expected_rows(table, table.rows_of(name), span, expect.strong, expect.anywhere)
    counted = [r for r in strong.tolist() if r not in shared or name == ANNIHILATION]
    enough = len(set(own_evidence)) >= min(MIN_MATCHED, resolvable(table.position[counted], fwhm))
    if expect.efficiency is not None:
        # An element's X-rays follow any vacancy in it (fluorescence of a shield, every decay to
        # it): an emitter with a strong gamma line in reach is named only with one matched.
        gammas = [r for r in strong.tolist() if not _fluorescence(float(table.position[r]))]
        enough = enough and (not gammas or any(r in gammas for r in matched))
    group = table.group[int(table.rows_of(name)[0])]
    fit = misfit(_observed([r for r in matched if r not in shared], table, evidence)) \
        if expect.efficiency is not None and evidence.floor is not None else 0.0
    spacing = spacing_misfit(_placed([r for r, o in zip(matched, own) if o], table, evidence, fwhm), span[1])
    return Assessment(name=name, group=group, support=support,
                      expected=tuple(int(r) for r in expected), matched=matched, peaks=peaks,
                      missing=tuple(int(r) for r in expected[~hit]), evidence=own_evidence,
                      found=bool(expected.size) and enough and support >= MIN_SUPPORT and spacing < SPACING_LIMIT,
                      misfit=fit, spacing=spacing)


def _predicted_share(item: Assessment, lines: Sequence[int], peak: int, table: LineTable,
                     areas: NDArray[np.float64] | None) -> float:
    """The share of `peak`'s area that `lines` of the named `item` account for, scaled from the
    area of each of its matched lines on another peak, the largest: the detector's efficiency,
    unknown, is not allowed to argue for a second emitter. Infinite where nothing tells (no
    areas, no other peak, no probabilities)."""
    others = [(r, p) for r, p in zip(item.matched, item.peaks) if p != peak]
    if areas is None or not others or not math.isfinite(areas[peak]) or areas[peak] <= 0.0:
        return math.inf
    probability = float(np.sum(table.intensity[list(lines)]))
    shares = [areas[p] * probability / table.intensity[r] / areas[peak] for r, p in others]
    finite = [s for s in shares if math.isfinite(s)]
    return float(max(finite)) if finite else math.inf


def identify(candidates: Sequence[Sequence[Match]], table: LineTable, span: tuple[float, float],
             areas: ArrayLike | None = None, fwhm: Resolution | None = None,
             expect: Expectation = Expectation(), significance: ArrayLike | None = None,
             positions: ArrayLike | None = None, floor: NoiseFloor | None = None,
             position_sigmas: ArrayLike | None = None) -> list[Assessment]:
    """Every emitter with a candidate line, those named first (by distinct peaks matched, then
    support), then the rest by support. `span` is the spectrum's (low, high) position, `areas`
    the peaks' net areas and `significance` (NaN where unknown), `fwhm` the resolution at given
    positions, `expect` which lines of an emitter should show, `positions` the peaks' and
    `floor` the sigma of a peak's area along the axis (read from the peaks where None), and
    `position_sigmas` the positions' one-sigma uncertainties (their spacing checked where given).

    A peak is explained by a named emitter's candidate lines when they account for at least
    EXPLAINED_SHARE of its area, as scaled from the emitter's other peaks: so a weak line
    under a strong peak (Tl-208's 510.77 keV under the annihilation line) leaves the peak to
    the emitter whose strong line it is."""
    area = None if areas is None else np.asarray(areas, dtype=np.float64)
    nearest_peak: dict[int, tuple[float, int]] = {}
    for peak, matches in enumerate(candidates):
        for match in matches:
            known = nearest_peak.get(match.line)
            if known is None or abs(match.deviation) < known[0]:
                nearest_peak[match.line] = (abs(match.deviation), peak)
    # Every candidate line of a name, by peak, expected line or not.
    lines_of: dict[str, dict[int, list[int]]] = {}
    for peak, matches in enumerate(candidates):
        for match in matches:
            lines_of.setdefault(table.name[match.line], {}).setdefault(peak, []).append(match.line)
    shared = shared_rows(table)
    sigmas = None if significance is None else np.asarray(significance, dtype=np.float64)
    if floor is None and positions is not None and area is not None and sigmas is not None:
        floor = NoiseFloor.of_peaks(np.asarray(positions, dtype=np.float64), area, sigmas)
    if area is None or sigmas is None:
        floor = None
    evidence = _Evidence(nearest_peak, area, sigmas, floor, None if positions is None else np.asarray(positions, dtype=np.float64),
                         None if position_sigmas is None else np.asarray(position_sigmas, dtype=np.float64))
    assessed = [_assess(name, table, span, evidence, fwhm, shared, expect) for name in lines_of]
    # The members of a decay chain found together are one source: its peaks count for each.
    chain_peaks: dict[str, set[int]] = {}
    for item in assessed:
        if item.found and item.group != item.name:
            chain_peaks.setdefault(item.group, set()).update(item.evidence)
    closeness: dict[int, float] = {}
    for matches in candidates:
        for match in matches:
            off = abs(match.deviation) / match.window if match.window > 0.0 else 0.0
            closeness[match.line] = min(off, closeness.get(match.line, math.inf))

    def rank(a: Assessment) -> tuple[Any, ...]:
        # Of as many distinct peaks, the emitter whose lines agree better (more of what it should
        # show, areas nearer its probabilities: Ba-133 over Xe-133 at 31 and 81 keV), then ties
        # to one whose strongest line is in the span, that explains more peaks (Na-22 its 511
        # keV one too), and whose lines sit closer.
        strongest = table.position[_strongest(table, a.name)]
        outside = not span[0] <= strongest <= span[1]
        near = float(np.mean([closeness[r] for r in a.matched])) if a.matched else math.inf
        return (not a.found, -len(chain_peaks.get(a.group, set(a.evidence))), -a.distinct, -a.agreement, outside,
                -len(set(a.peaks)), near, a.name)

    assessed.sort(key=rank)
    claimed: dict[int, str] = {}
    result = []
    for item in assessed:
        if item.found and all(p in claimed for p in item.evidence):
            item = replace(item, found=False, explained_by=claimed[item.evidence[0]] if item.evidence else None)
        elif item.found:
            for peak, rows in sorted(lines_of[item.name].items()):
                if _predicted_share(item, rows, peak, table, area) >= EXPLAINED_SHARE:
                    claimed.setdefault(peak, item.name)
        result.append(item)
    result = _tentative(result, table, closeness)
    result.sort(key=lambda a: (not a.found, -a.distinct if a.found else 0, -a.support, a.name))
    return result


def _tentative(assessed: list[Assessment], table: LineTable, closeness: dict[int, float]) -> list[Assessment]:
    """The emitters named from one peak that another emitter, found on that peak alone too,
    explains as well: a gamma line there (a shield's X-rays need a source to excite them), its
    most probable one there about as close (RIVAL_CLOSENESS), as I-131's 364 keV and Ba-133's 356 keV in one scintillator
    peak. They are unnamed, each with its rivals: one peak that two readings share names neither."""
    def near(item: Assessment) -> float:
        # Its most probable matched line (matched rows keep the order of probability).
        return closeness[item.matched[0]] if item.matched else math.inf

    rivals: dict[str, list[Assessment]] = {}
    for item in assessed:
        gamma = any(not _fluorescence(float(table.position[r])) for r in item.matched)
        if not item.found and item.explained_by is not None and item.distinct == 1 and gamma:
            rivals.setdefault(item.explained_by, []).append(item)
    result = []
    for item in assessed:
        same = [r.name for r in rivals.get(item.name, [])
                if set(r.evidence) == set(item.evidence) and near(r) <= max(RIVAL_CLOSENESS * near(item), AS_CLOSE)]
        if item.found and item.distinct == 1 and same:
            item = replace(item, found=False, rivals=tuple(same))
        result.append(item)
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


def _ordered(matches: Sequence[Match], table: LineTable, named: set[str],
             strength: Callable[[int], float] | None) -> list[Match]:
    """Lines of named emitters first, then the rest, each the strongest first (by `strength`
    of a row, where given), then nearest."""
    def key(m: Match) -> tuple[bool, float, float]:
        return (table.name[m.line] not in named, -strength(m.line) if strength else 0.0, abs(m.deviation))
    return sorted(matches, key=key)


def candidate_fields(matches: Sequence[Match], table: LineTable, named: set[str], reported: float,
                     strength: Callable[[int], float] | None = None) -> dict[str, Any]:
    """A peak's fields: its candidates (deviations from the reported position) and the line of a
    named emitter it is, if any: the strongest by `strength` where given, else the nearest."""
    ordered = _ordered(matches, table, named, strength)
    candidates = [{"name": table.name[m.line], "position": float(table.position[m.line]),
                   "uncertainty": float(table.uncertainty[m.line]), "intensity": float(table.intensity[m.line]),
                   "deviation": reported - float(table.position[m.line]), "named": table.name[m.line] in named}
                  for m in ordered]
    best = candidates[0] if candidates and candidates[0]["named"] else None
    return {"name": None if best is None else best["name"], "line": None if best is None else best["position"],
            "deviation": None if best is None else best["deviation"], "candidates": candidates}
