"""Peaks over a background: SNIP continuum, significant local excesses, Gaussian fits.

A peak is a local excess over the SNIP continuum whose net area, from a fit of Gaussians on
a local straight-line background, is significant against the Poisson spread of that
background. Widths come from a resolution (FWHM at each sample) when the caller has one; else
they are first estimated from the spectrum with a matched filter over a ladder of widths.
"""

from __future__ import annotations

import math
from collections.abc import Generator, Sequence
from dataclasses import dataclass, replace

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarnex.deconvolve.peaks import flank
from tarnex.deconvolve.peaks.continuum import checked_fwhm, continuum
from tarnex.deconvolve.peaks.fit import FitRequest, GaussianFit, fit_together
from tarnex.deconvolve.peaks.ladder import fwhm_from_spectrum, interpolated_fwhm
from tarnex.deconvolve.peaks.noise import Noise, count_step, noise_of
from tarnex.deconvolve.peaks.peak import BROADENED, DEFAULT_SIGNIFICANCE, NARROW, Peak
from tarnex.deconvolve.peaks.shape import chi2_per_dof, quality_flags
from tarnex.deconvolve.peaks.tailing import marked, tested
from tarnex.deconvolve.spectra.axis import checked_arrays, covering, part_ends, part_spacing, spacing
from tarnex.deconvolve.spectra.background import SNIP_WINDOW_FWHM, snip
from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA, SQRT_2PI

# Candidates are fitted when their box excess reaches this fraction of the significance
# asked for; the fit then decides. Below it, fitting noise would only cost time.
CANDIDATE_FRACTION = 0.6
# The box that measures a candidate's excess reaches this many FWHMs either side: about the
# width that gives a Gaussian on a flat background its best signal to noise.
BOX_FWHM = 0.6
# A fit window reaches this many FWHMs beyond the outer peaks, for the background's lever arm,
FIT_FWHM = 2.5
# and at least this many samples, so that a peak of a sample or two still has a background.
MIN_SIDE = 5
# Candidates closer than this many FWHMs share one fit: a neighbour's flank (1.3 FWHM) would
# otherwise reach into the window.
GROUP_FWHM = FIT_FWHM + 1.5
# A fitted width in this range of the expected width is a line as the resolution makes it;
# outside it a peak is flagged broadened or narrow,
WIDTH_RANGE = (0.7, 1.4)
# and outside this one it is no line: a noise spike below, continuum structure (a backscatter
# bump, the knee of a Compton edge) above, unless it splits into lines.
SPIKE, BROADEST = 0.5, 2.0
# A peak fitted wider than the width range is tried as two: the pair is kept when each is a
# line (a broadened one too), they stand this many expected FWHMs apart, and they lower the
# chi-square by the square of the significance asked for.
SPLIT_SEPARATION = 0.5
# A failing peak below this fraction of the significance asked for is dropped with the
# weakest at once: the refit without its neighbour does not lift it that far.
HOPELESS = 0.3
# A broadened peak is a line only where the continuum under it is nearly level: at the knee
# of a Compton edge the fitted line drops, over the peak's FWHM either side, by more than
# this many times the peak's height (one to five times in simulated scintillators; a
# line's continuum drops by a fraction of its height).
EDGE_DROP = 0.5
# Nor near the ends of the axis (or of a part), where SNIP cannot clip and the continuum's
# own rise or fall is left as a broad excess: within this many of its FWHMs.
END_FWHM = 3.0
# No peak is listed within this many of its FWHMs of the ends of the axis: there a line is
# only partly measured and SNIP, whose window reaches two FWHMs, cannot clip the continuum.
AXIS_END_FWHM = 2.0
# Nor on a threshold edge: where the counts one to two FWHMs below a peak fall under this
# share of the continuum as far above it, the excess is the top of the edge where the
# discriminator starts counting, not a line standing on a continuum on both sides.
THRESHOLD_FWHM = (1.0, 2.0)
THRESHOLD_SHARE = 0.1
# The continuum above must promise at least this many counts below for so few to tell: on a
# sparse count a stretch without counts is chance (at 10 expected, one count or none is 5e-4).
THRESHOLD_COUNTS = 10.0
# Intensities beyond this are searched scaled down by a power of two, their peaks scaled back.
LARGEST = 2.0 ** 400
# Bounds of the first search when the widths are only estimated from the spectrum.
PROVISIONAL_RANGE = (0.4, 2.5)


def find_peaks(x: ArrayLike, y: ArrayLike, fwhm: ArrayLike | None = None, *,
               significance: float = DEFAULT_SIGNIFICANCE, segments: Sequence[slice] | None = None,
               window: float = SNIP_WINDOW_FWHM,
               width_range: tuple[float, float] = WIDTH_RANGE, variance: ArrayLike | None = None,
               flanks: bool = True, strongest: int | None = None) -> list[Peak]:
    """Peaks of the spectrum (x, y), sorted by position.

    `fwhm` is the expected FWHM at each sample (axis units), or None to estimate it from the
    spectrum. `significance` is the least net area, in standard deviations of the background,
    of a reported peak. `segments` are the stretches of a gapped axis (see
    segments.split_at_gaps); each is searched alone and no fit crosses a gap. `window` is the
    SNIP half-width in FWHMs; `width_range` is the fitted FWHM, relative to the expected one,
    of a line as the resolution makes it: a peak outside it is flagged (broadened, narrow),
    and only one far outside it (a spike, continuum structure) is not listed. `variance` is
    each sample's variance when the input gives one; else counts are Poisson and other
    intensities are judged against a noise level estimated from the spectrum (noise.py).
    `flanks`: whether lines on the flanks of stronger ones are looked for too (flank.py).
    `strongest`: at most this many candidates are fitted, those of the highest screens.
    """
    x, y = checked_arrays(x, y)
    parts = covering(len(x), segments)
    if fwhm is None:
        # The filter ladder's widths are coarse (steps of 40 %): a first search with loose
        # bounds fits the peaks' own widths, and those, interpolated, set the second. Where
        # the ladder's widths find no line, lines broader than its widest are looked for.
        first: list[Peak] = []
        for broad in (False, True):
            provisional = fwhm_from_spectrum(x, y, broad=broad)
            if provisional is not None:
                first = _search_all(x, y, provisional, parts, significance, window, PROVISIONAL_RANGE, flanks=False,
                                    strongest=strongest)
            if first:
                break
        if not first:
            return []
        fwhm = interpolated_fwhm(x, first)
    expected = checked_fwhm(x, fwhm)
    return _search_all(x, y, expected, parts, significance, window, width_range, variance, flanks, strongest)


def _search_all(x: NDArray[np.float64], y: NDArray[np.float64], expected: NDArray[np.float64], parts: list[slice],
                significance: float, window: float, width_range: tuple[float, float],
                variance: ArrayLike | None = None, flanks: bool = True, strongest: int | None = None) -> list[Peak]:
    factor = range_factor(y)
    if factor != 1.0:
        y = y * factor
        variance = None if variance is None else np.asarray(variance, dtype=np.float64) * factor * factor
    base = continuum(x, y, expected, parts, window)
    noise = noise_of(y, base, expected / part_spacing(x, parts), variance)
    peaks = search_over(x, y, expected, parts, base, noise, significance, width_range, flanks, strongest)
    # The top of a threshold's edge is no line to judge widths by: a bump there is as broad
    # as the edge and the counts under it make it the most significant peak of many spectra.
    if noise.poisson:
        peaks = [p for p in peaks if not _on_a_threshold_edge(p, x, y, base)]
    return scaled_back(peaks, factor)


def range_factor(y: NDArray[np.float64]) -> float:
    """A power of two (exact) that brings intensities beyond LARGEST down to about one: the
    square of their noise, its variance, would overflow; for whole numbers in steps of g > 1
    (counts times a factor), 1/g, which makes them the counts they are."""
    top = float(np.max(np.abs(y), initial=0.0))
    if top > LARGEST:
        return 2.0 ** -math.frexp(top)[1]
    step = count_step(y)
    return 1.0 if step is None else 1.0 / step


def scaled_back(peaks: list[Peak], factor: float) -> list[Peak]:
    """Peaks found in intensities scaled by `factor`, in the input's own."""
    if factor == 1.0:
        return peaks
    return [replace(p, height=p.height / factor, area=p.area / factor, area_sigma=p.area_sigma / factor,
                    background=p.background / factor, slope=p.slope / factor) for p in peaks]


def search_over(x: NDArray[np.float64], y: NDArray[np.float64], expected: NDArray[np.float64], parts: list[slice],
                base: NDArray[np.float64], noise: Noise, significance: float,
                width_range: tuple[float, float] = WIDTH_RANGE, flanks: bool = True,
                strongest: int | None = None) -> list[Peak]:
    """find_peaks of checked arrays with the expected widths, over a continuum and a noise
    model already had (analyse judges the deconvolved peaks by them too)."""
    d = part_spacing(x, parts)
    under = noise.under(base)
    level = CANDIDATE_FRACTION * significance
    first, last = part_ends(len(x), parts)
    # Candidates of every part at once; only the parts that have some are searched further.
    found = np.array(_candidates(y, base, under, expected / d, level, first, last), dtype=np.intp)
    scores = _screens(x, y, d, under, expected, found, first, last, level)
    if strongest is not None and np.count_nonzero(scores >= level) > strongest:
        keep = np.sort(np.argsort(-scores, kind="stable")[:strongest])
        found, scores = found[keep], scores[keep]
    jobs: list[_GroupFit] = []
    # The candidates ascend: each part's are one run of them.
    starts = np.searchsorted(found, [part.start for part in parts])
    stops = np.searchsorted(found, [part.stop for part in parts])
    for part, start, stop in zip(parts, starts.tolist(), stops.tolist()):
        if stop > start and part.stop - part.start >= 5:
            local = {i - part.start: z for i, z in zip(found[start:stop].tolist(), scores[start:stop].tolist())}
            jobs.extend(_search(x[part], y[part], d[part], expected[part], base[part],
                                noise.variance[part] if noise.variance is not None else None,
                                local, significance, width_range, part.start))
    peaks = [peak for group in fit_together(jobs) for peak in group]
    if flanks:
        # A candidate its group's fit dropped is looked at again beside the peaks kept: the
        # fit may have lost it to a neighbour it was started with.
        tried = flank.kept_near(x[found[scores >= level]], peaks, expected[found[scores >= level]])
        peaks = _with_flank_lines(x, y, d, expected, parts, base, noise, peaks, tried, significance, width_range)
    return sorted(peaks, key=lambda p: p.position)


def listable(peaks: list[Peak], x: NDArray[np.float64], y: NDArray[np.float64],
             base: NDArray[np.float64], counts: bool) -> list[Peak]:
    """The peaks that are lines to list: none within AXIS_END_FWHM of the ends of the axis
    (but those a zero-filled profile of intensities writes whole), and in counts (`counts`:
    a detector's, which a discriminator's threshold cuts) none on a threshold edge.
    (find_peaks leaves out the latter already; search_over keeps both.)"""
    return [p for p in peaks
            if (_inside_the_axis(p, x) or not counts and _written_to_zero(p, x, y))
            and not (counts and _on_a_threshold_edge(p, x, y, base))]


def _inside_the_axis(peak: Peak, x: NDArray[np.float64]) -> bool:
    return bool(min(peak.position - x[0], x[-1] - peak.position) >= AXIS_END_FWHM * peak.fwhm)


def _written_to_zero(peak: Peak, x: NDArray[np.float64], y: NDArray[np.float64]) -> bool:
    """Whether a zero-filled profile falls to an exact zero between the peak's foot (a FWHM
    out) and the nearer end of the axis: the instrument wrote the whole peak, and only the
    scan's window ends beside it."""
    if peak.position - x[0] <= x[-1] - peak.position:
        beside = y[:int(x.searchsorted(peak.position - peak.fwhm))]
    else:
        beside = y[int(x.searchsorted(peak.position + peak.fwhm, side="right")):]
    return bool(np.any(beside == 0.0))


def _on_a_threshold_edge(peak: Peak, x: NDArray[np.float64], y: NDArray[np.float64],
                         base: NDArray[np.float64]) -> bool:
    """Whether the counts THRESHOLD_FWHM below the peak fall under THRESHOLD_SHARE of what
    the continuum (`base`) as far above it would put there, where that is THRESHOLD_COUNTS
    or more. Peaks on a zero baseline (a mass spectrum's isotopes) have no continuum above."""
    near, far = THRESHOLD_FWHM

    def over(low: float, high: float) -> slice:
        return slice(int(x.searchsorted(low)), int(x.searchsorted(high, side="right")))

    below = over(peak.position - far * peak.fwhm, peak.position - near * peak.fwhm)
    above = over(peak.position + near * peak.fwhm, peak.position + far * peak.fwhm)
    if below.stop <= below.start or above.stop <= above.start:
        return False
    promised = float(np.mean(base[above])) * (below.stop - below.start)
    return bool(promised >= THRESHOLD_COUNTS and float(np.sum(y[below])) < THRESHOLD_SHARE * promised)


def _with_flank_lines(x: NDArray[np.float64], y: NDArray[np.float64], d: NDArray[np.float64],
                      expected: NDArray[np.float64], parts: list[slice], base: NDArray[np.float64], noise: Noise,
                      peaks: list[Peak], tried: NDArray[np.float64], significance: float,
                      width_range: tuple[float, float]) -> list[Peak]:
    """The peaks with the lines found on their flanks (flank.py): candidates of the
    measurement less the peaks' Gaussians, away from the peaks and the candidates `tried`,
    each fitted with the peaks within GROUP_FWHM of it."""
    under = noise.under(base)
    level = CANDIDATE_FRACTION * significance
    first, last = part_ends(len(x), parts)
    rest = flank.residual(x, y, d, peaks, first, last)
    found = np.array(_candidates(rest, base, under, expected / d, level, first, last), dtype=np.intp)
    found = flank.untried(found, x, expected, np.concatenate(([p.position for p in peaks], tried)))
    scores, areas = _screen_fits(x, rest, d, under, expected, found, first, last)
    # Fitted only where the screen already reaches the significance asked for (next to a
    # peak, its fit rarely lifts a candidate that far), and is no neighbour's shape.
    found, areas = found[scores >= significance], areas[scores >= significance]
    jobs: list[_GroupFit] = []
    neighbours: list[list[Peak]] = []
    job_parts: list[slice] = []
    for i, area in zip(found, areas):
        part = slice(int(first[i]), int(last[i]) + 1)
        reach = GROUP_FWHM * expected[i]
        near = {p.index - part.start: p for p in peaks
                if part.start <= p.index < part.stop and abs(p.position - x[i]) < reach}
        centre = int(i) - part.start
        if (part.stop - part.start < 5 or centre in near
                or flank.shaped(float(x[i]), float(area), near.values(), noise.poisson)):
            continue
        fixed = noise.variance[part] if noise.variance is not None else None
        xs = x[part]
        jobs.append(_flank_fit(xs, y[part], spacing(xs), base[part], fixed, expected[part], sorted([*near, centre]),
                               significance, width_range, part.start))
        neighbours.append(list(near.values()))
        job_parts.append(part)
    lines: list[Peak] = []
    for part, before, after in zip(job_parts, neighbours, fit_together(jobs)):
        fixed = noise.variance[part] if noise.variance is not None else None
        lines.extend(line for line in flank.new_lines(before, after, noise.poisson)
                     if flank.beats_a_step(x[part], y[part], d[part], fixed, line,
                                           [p for p in after if p is not line], FIT_FWHM))
    return flank.merged(peaks, lines)


@np.errstate(all="ignore")  # see fit_gaussians
def _search(x: NDArray[np.float64], y: NDArray[np.float64], d: NDArray[np.float64], fwhm: NDArray[np.float64],
            base: NDArray[np.float64], fixed: NDArray[np.float64] | None, scores: dict[int, float],
            significance: float, width_range: tuple[float, float], offset: int) -> list[_GroupFit]:
    """The fits of one segment's groups of its candidates (with their screens' `scores`), to
    be run by fit_together; indices in their peaks count from `offset`. `d` is the segment's
    spacing, `fixed` the variance the fits weigh by (None: Poisson, from the model)."""
    level = CANDIDATE_FRACTION * significance
    candidates = [i for i, score in scores.items() if score >= level]
    return [_fit_group(x, y, d, base, fixed, fwhm, group, scores, significance, width_range, offset)
            for group in _groups(candidates, x, fwhm)]


def _candidates(y: NDArray[np.float64], base: NDArray[np.float64], under: NDArray[np.float64],
                fwhm_samples: NDArray[np.float64], level: float, first: NDArray[np.intp],
                last: NDArray[np.intp]) -> list[int]:
    """Samples where the excess over the continuum, summed over a box of about a FWHM (cut
    short at the ends of each sample's part, first..last), is a local maximum of
    significance above `level`."""
    n = len(y)
    # No half-width beyond the axis: a wider one would not convert to an integer.
    half = np.clip(np.round(BOX_FWHM * fwhm_samples), 1, n).astype(np.int64)
    lo = np.maximum(np.arange(n) - half, first)
    hi = np.minimum(np.arange(n) + half, last) + 1
    excess = np.concatenate(([0.0], np.cumsum(y - base)))
    spread = np.concatenate(([0.0], np.cumsum(under)))
    z = (excess[hi] - excess[lo]) / np.sqrt(spread[hi] - spread[lo])
    above = np.flatnonzero(z > level)
    if len(above) == 0:
        return []
    # The box's own samples, gathered for all at once: the widest box sets the width.
    offsets = np.arange(-int(half[above].max()), int(half[above].max()) + 1)
    around = above[:, None] + offsets[None, :]
    inside = (around >= lo[above][:, None]) & (around < hi[above][:, None])
    neighbours = np.where(inside, z[np.clip(around, 0, n - 1)], -np.inf)
    top = z[above] == neighbours.max(axis=1)
    rising = (above == lo[above]) | (z[above] > z[np.maximum(above - 1, 0)])
    return [int(i) for i in above[top & rising]]


def _screens(x: NDArray[np.float64], y: NDArray[np.float64], d: NDArray[np.float64], under: NDArray[np.float64],
             fwhm: NDArray[np.float64], found: NDArray[np.intp], first: NDArray[np.intp],
             last: NDArray[np.intp], level: float) -> NDArray[np.float64]:
    """Significance of a Gaussian of the expected width fixed at each candidate on a free
    line, in its fit window within its part: a linear fit, far cheaper than the full one,
    that discards noise before it is fitted; all candidates solved side by side. A candidate
    that falls short with a stronger one in its window is screened again with Gaussians at
    the SCREEN_NEIGHBOURS nearest of those: alone, the line takes up the neighbour's flank
    and the candidate's own excess comes out small or negative."""
    scores = _screen_fits(x, y, d, under, fwhm, found, first, last)[0]
    neighbours = _strong_neighbours(x, fwhm, found, scores, level, first)
    for count in range(1, SCREEN_NEIGHBOURS + 1):
        again = np.flatnonzero(np.count_nonzero(neighbours >= 0, axis=1) == count)
        if len(again):
            rescreened = _screen_fits(x, y, d, under, fwhm, found[again], first, last, found[neighbours[again, :count]])[0]
            scores[again] = np.maximum(scores[again], rescreened)
    return scores


# The most stronger candidates a short-falling candidate is screened again with.
SCREEN_NEIGHBOURS = 2


def _strong_neighbours(x: NDArray[np.float64], fwhm: NDArray[np.float64], found: NDArray[np.intp],
                       scores: NDArray[np.float64], level: float, first: NDArray[np.intp]) -> NDArray[np.intp]:
    """For each candidate screened below `level`, the positions in `found` (ascending) of the
    nearest SCREEN_NEIGHBOURS candidates of its part screened at `level` or above and higher
    than it, within FIT_FWHM + 1 of its FWHMs (their flanks reach its window); -1 where fewer."""
    result = np.full((len(found), SCREEN_NEIGHBOURS), -1, dtype=np.intp)
    strong = np.flatnonzero(scores >= level)
    weak = np.flatnonzero(scores < level)
    if len(strong) == 0 or len(weak) == 0:
        return result
    # The nearest ones lie among the SCREEN_NEIGHBOURS strong candidates either side.
    right = np.searchsorted(strong, weak)
    offsets = np.arange(-SCREEN_NEIGHBOURS, SCREEN_NEIGHBOURS)
    near = np.clip(right[:, None] + offsets[None, :], 0, len(strong) - 1)
    inside = (right[:, None] + offsets[None, :] >= 0) & (right[:, None] + offsets[None, :] < len(strong))
    other, centre = found[strong[near]], found[weak][:, None]
    distance = np.abs(x[other] - x[centre])
    usable = (inside & (distance < (FIT_FWHM + 1.0) * fwhm[centre]) & (first[other] == first[centre])
              & (scores[strong[near]] > scores[weak][:, None]))
    distance = np.where(usable, distance, np.inf)
    order = np.argsort(distance, axis=1, kind="stable")[:, :SCREEN_NEIGHBOURS]
    chosen = np.take_along_axis(strong[near], order, axis=1)
    result[weak] = np.where(np.isfinite(np.take_along_axis(distance, order, axis=1)), chosen, -1)
    return result


def _screen_fits(x: NDArray[np.float64], y: NDArray[np.float64], d: NDArray[np.float64], under: NDArray[np.float64],
                 fwhm: NDArray[np.float64], found: NDArray[np.intp], first: NDArray[np.intp],
                 last: NDArray[np.intp], others: NDArray[np.intp] | None = None) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """The screens' significances and areas (_screens); `others`, samples of further
    Gaussians of the expected widths fitted with each (one row a candidate)."""
    if len(found) == 0:
        return np.zeros(0), np.zeros(0)
    lo = np.searchsorted(x, x[found] - FIT_FWHM * fwhm[found])
    hi = np.searchsorted(x, x[found] + FIT_FWHM * fwhm[found], side="right")
    lo = np.maximum(first[found], np.minimum(lo, found - MIN_SIDE))
    hi = np.minimum(last[found] + 1, np.maximum(hi, found + MIN_SIDE + 1))
    index = lo[:, None] + np.arange(int((hi - lo).max()))[None, :]
    inside = index < hi[:, None]
    index = np.minimum(index, len(x) - 1)
    sigma = (fwhm[found] / FWHM_TO_SIGMA)[:, None]
    t = (x[index] - x[found][:, None]) / sigma
    shapes = [_gaussians(x, d, fwhm, index, centre) for centre in [found, *([] if others is None else others.T)]]
    columns = np.stack([np.ones_like(t), t, *shapes], axis=2)
    weight = inside / under[index]
    across = columns.transpose(0, 2, 1)
    normal = np.matmul(across * weight[:, None, :], columns)
    moment = np.matmul(across, (weight * y[index])[:, :, None])[:, :, 0]
    scores, areas = np.zeros(len(found)), np.zeros(len(found))
    usable = (hi - lo >= 5) & (np.abs(np.linalg.det(normal)) > 0.0)
    if usable.any():
        spread = np.linalg.inv(normal[usable])
        area = np.einsum("cj,cj->c", spread[:, 2, :], moment[usable])
        variance = spread[:, 2, 2]
        scores[usable] = np.where(variance > 0.0, area / np.sqrt(np.where(variance > 0.0, variance, 1.0)), 0.0)
        areas[usable] = area
    return scores, areas


def _gaussians(x: NDArray[np.float64], d: NDArray[np.float64], fwhm: NDArray[np.float64], index: NDArray[np.intp],
               centre: NDArray[np.intp]) -> NDArray[np.float64]:
    """At the samples `index` (a row each), the Gaussian of unit area and the expected width
    centred on the sample `centre` of that row, times each sample's axis width."""
    sigma = (fwhm[centre] / FWHM_TO_SIGMA)[:, None]
    t = (x[index] - x[centre][:, None]) / sigma
    shape: NDArray[np.float64] = d[index] * np.exp(-0.5 * t * t) / (sigma * SQRT_2PI)
    return shape


def _window(x: NDArray[np.float64], fwhm: NDArray[np.float64], first: int, last: int) -> tuple[int, int]:
    """[lo, hi) of the fit window of the peaks at samples first..last: FIT_FWHM beyond
    them, and at least MIN_SIDE samples, so that a peak of a sample or two still has a
    background to stand on."""
    lo = int(x.searchsorted(x[first] - FIT_FWHM * fwhm[first]))
    hi = int(x.searchsorted(x[last] + FIT_FWHM * fwhm[last], side="right"))
    return max(0, min(lo, first - MIN_SIDE)), min(len(x), max(hi, last + MIN_SIDE + 1))


def _groups(candidates: list[int], x: NDArray[np.float64], fwhm: NDArray[np.float64]) -> list[list[int]]:
    groups: list[list[int]] = []
    for i in candidates:
        if groups and x[i] - x[groups[-1][-1]] < GROUP_FWHM * max(fwhm[i], fwhm[groups[-1][-1]]):
            groups[-1].append(i)
        else:
            groups.append([i])
    return groups


@dataclass
class _Start:
    """Where a fit starts one peak: centre, expected FWHM, the screen's significance, and
    whether it may still be split in two."""

    centre: float
    fwhm: float
    score: float
    splittable: bool = True


# The fits of a group, one at a time, each decided from the last: a job of fit_together, so
# that the fits of all groups are solved side by side.
_GroupFit = Generator[FitRequest, GaussianFit | None, list[Peak]]


def _fit_group(x: NDArray[np.float64], y: NDArray[np.float64], d: NDArray[np.float64], base: NDArray[np.float64],
               fixed: NDArray[np.float64] | None, fwhm: NDArray[np.float64], group: list[int],
               scores: dict[int, float], significance: float, width_range: tuple[float, float],
               offset: int) -> _GroupFit:
    """Fit the group's candidates together until every peak is a line: a significant peak
    fitted wider than a line is first tried as two (a doublet closer than the candidate
    search resolves), kept as one, flagged, when the two do not hold; otherwise the least
    significant peak that is no line (or, when the fit fails, the weakest start) is dropped
    and the rest refitted."""
    lo, hi = _window(x, fwhm, group[0], group[-1])
    variance = None if fixed is None else fixed[lo:hi]
    starts = [_Start(float(x[i]), float(fwhm[i]), scores[i]) for i in group]
    unsplit: tuple[GaussianFit, list[_Start], int] | None = None  # the fit before a split was tried
    # The fit with the most lines so far, and which: where dropping peaks that are no line
    # leaves the others to wander, the lines of that fit (its other peaks taking up the
    # continuum's structure) stand.
    most: tuple[GaussianFit, list[float], list[int]] | None = None
    while starts:
        request = FitRequest(x[lo:hi], y[lo:hi], [s.centre for s in starts], [s.fwhm for s in starts],
                             d[lo:hi], base[lo:hi], variance)
        fit = yield request
        if unsplit is not None:
            before, kept, peak = unsplit
            unsplit = None
            if not _split_holds(fit, before, peak, starts[peak].fwhm, significance, width_range):
                fit, starts = before, kept
        if fit is None:
            starts.remove(min(starts, key=lambda s: s.score))
            continue
        ratios = [float(fit.fwhm[peak] / s.fwhm) for peak, s in enumerate(starts)]
        wide = [peak for peak, s in enumerate(starts)
                if s.splittable and ratios[peak] > width_range[1] and fit.area[peak] > 0.0
                and fit.significance[peak] >= significance]
        if wide:
            peak = wide[0]
            centre, half = float(fit.centre[peak]), 0.25 * float(fit.fwhm[peak])
            old = starts[peak]
            kept = list(starts)
            kept[peak] = replace(old, splittable=False)
            unsplit = (fit, kept, peak)
            starts = starts[:peak] + [replace(old, centre=centre - half, splittable=False),
                                      replace(old, centre=centre + half, splittable=False)] + starts[peak + 1:]
            continue
        failing = _failing(fit, ratios, x, d, significance, width_range)
        lines = [peak for peak in range(len(starts)) if peak not in failing]
        if not failing and (most is None or len(lines) >= len(most[2])):
            fit, tailing = yield from tested(fit, request)
            ratios = [float(fit.fwhm[peak] / s.fwhm) for peak, s in enumerate(starts)]
            return marked(_fitted_peaks(fit, ratios, x, y, d, variance, lo, hi, offset, width_range), fit, tailing)
        if most is None or len(lines) > len(most[2]):
            most = (fit, ratios, lines)
        if not failing:
            break
        # The least significant failing peak goes, and with it every one too weak for a
        # refit to save: each refit of the group costs a turn of every fit.
        significances = fit.significance
        weakest = min(failing, key=lambda peak: significances[peak])
        hopeless = {peak for peak in failing if not significances[peak] >= HOPELESS * significance}
        # The rest start again where the candidates were: started at the last fit's answer, a
        # refit finds other minima, and on a continuum without lines those made a law of noise.
        starts = [s for peak, s in enumerate(starts) if peak != weakest and peak not in hopeless]
    if most is None:
        return []
    fit, ratios, lines = most
    peaks = _fitted_peaks(fit, ratios, x, y, d, variance, lo, hi, offset, width_range)
    return [peaks[peak] for peak in lines]


def _flank_fit(x: NDArray[np.float64], y: NDArray[np.float64], d: NDArray[np.float64], base: NDArray[np.float64],
               fixed: NDArray[np.float64] | None, fwhm: NDArray[np.float64], group: list[int],
               significance: float, width_range: tuple[float, float], offset: int) -> _GroupFit:
    """One fit of a flank candidate with its neighbours (the samples of `group`, all started
    at the expected widths): their peaks where every one is a line, else none. No peak is
    dropped or split and refitted: the neighbours were found so already, and a candidate
    that needs more is left out (each refit costs a turn of every fit)."""
    lo, hi = _window(x, fwhm, group[0], group[-1])
    fit = yield FitRequest(x[lo:hi], y[lo:hi], [float(x[i]) for i in group], [float(fwhm[i]) for i in group],
                           d[lo:hi], base[lo:hi], None if fixed is None else fixed[lo:hi])
    if fit is None:
        return []
    ratios = [float(fit.fwhm[peak] / fwhm[i]) for peak, i in enumerate(group)]
    if _failing(fit, ratios, x, d, significance, width_range):
        return []
    return _fitted_peaks(fit, ratios, x, y, d, None if fixed is None else fixed[lo:hi], lo, hi, offset, width_range)


def _fitted_peaks(fit: GaussianFit, ratios: list[float], x: NDArray[np.float64], y: NDArray[np.float64],
                  d: NDArray[np.float64], variance: NDArray[np.float64] | None, lo: int, hi: int, offset: int,
                  width_range: tuple[float, float]) -> list[Peak]:
    """The peaks of a fit of the window [lo, hi) of a part, with their width flags and the
    window's chi-square per degree of freedom (flagged where it is a poor fit)."""
    chi2, dof = chi2_per_dof(fit, x[lo:hi], y[lo:hi], d[lo:hi], variance)
    return [replace(_peak(fit, peak, x, d, offset, (*_flags(ratios[peak], width_range), *quality_flags(chi2, dof))),
                    chi2_per_dof=chi2) for peak in range(len(ratios))]


def _failing(fit: GaussianFit, ratios: list[float], x: NDArray[np.float64], d: NDArray[np.float64],
             significance: float, width_range: tuple[float, float]) -> list[int]:
    """The peaks of a fit that are no line (`ratios`: fitted over expected FWHM); broadened
    ones also near the ends of the part (x)."""
    steps = np.interp(fit.centre, x, d)
    inward = np.minimum(fit.centre - x[0], x[-1] - fit.centre) / fit.fwhm  # FWHMs from the part's ends
    return [peak for peak in range(len(ratios))
            if not _is_line(fit, peak, ratios[peak], float(steps[peak]), significance, width_range)
            or (ratios[peak] > width_range[1] and inward[peak] < END_FWHM)]


def _split_holds(fit: GaussianFit | None, before: GaussianFit, peak: int, expected: float, significance: float,
                 width_range: tuple[float, float]) -> bool:
    """Whether peaks `peak` and `peak + 1` of `fit` are two lines where `before` fitted one."""
    if fit is None:
        return False
    pair = (peak, peak + 1)
    lines = all(fit.area[i] > 0.0 and fit.significance[i] >= significance
                and min(width_range[0], SPIKE) <= fit.fwhm[i] / expected <= max(width_range[1], BROADEST)
                for i in pair)
    apart = abs(float(fit.centre[peak + 1] - fit.centre[peak])) >= SPLIT_SEPARATION * expected
    return bool(lines and apart and before.cost - fit.cost >= significance * significance)


def _is_line(fit: GaussianFit, peak: int, ratio: float, step: float, significance: float,
             width_range: tuple[float, float]) -> bool:
    # No test of the centre: the fit keeps every centre inside its window.
    if not (fit.area[peak] > 0.0 and fit.significance[peak] >= significance
            and min(width_range[0], SPIKE) <= ratio <= max(width_range[1], BROADEST)):
        return False
    return ratio <= width_range[1] or _level_continuum(fit, peak, step)


def _level_continuum(fit: GaussianFit, peak: int, step: float) -> bool:
    """Whether the fitted line drops by less than EDGE_DROP heights over the peak (`step`:
    the axis width of a sample there)."""
    _, slope, _, scale = fit.line
    fwhm = float(fit.fwhm[peak])
    height = float(fit.area[peak]) * step * FWHM_TO_SIGMA / (fwhm * SQRT_2PI)
    return abs(slope / scale) * 2.0 * fwhm < EDGE_DROP * height


def _flags(ratio: float, width_range: tuple[float, float]) -> tuple[str, ...]:
    if ratio > width_range[1]:
        return (BROADENED,)
    if ratio < width_range[0]:
        return (NARROW,)
    return ()


def _peak(fit: GaussianFit, peak: int, x: NDArray[np.float64], d: NDArray[np.float64], offset: int,
          flags: tuple[str, ...] = ()) -> Peak:
    centre, fwhm = float(fit.centre[peak]), float(fit.fwhm[peak])
    step = float(np.interp(centre, x, d))
    sigma = fwhm / FWHM_TO_SIGMA
    index = min(max(int(x.searchsorted(centre)), 1), len(x) - 1)
    index -= int(centre - x[index - 1] < x[index] - centre)
    return Peak(
        index=index + offset,
        position=centre,
        height=float(fit.area[peak]) * step / (sigma * SQRT_2PI),
        fwhm=fwhm,
        start=int(x.searchsorted(centre - fwhm)) + offset,
        stop=int(x.searchsorted(centre + fwhm, side="right")) + offset,
        area=float(fit.area[peak]),
        area_sigma=float(fit.area_sigma[peak]),
        position_sigma=float(fit.centre_sigma[peak]),
        fwhm_sigma=float(fit.fwhm_sigma[peak]),
        significance=float(fit.significance[peak]),
        background=fit.background_at(centre),
        flags=flags,
        slope=fit.line[1] / fit.line[3],
    )


def background(x: ArrayLike, y: ArrayLike, fwhm: ArrayLike | None = None, *,
               segments: Sequence[slice] | None = None, window: float = SNIP_WINDOW_FWHM) -> NDArray[np.float64]:
    """The SNIP continuum under the peaks of (x, y) that find_peaks uses, for plotting.
    Where no width is known or can be estimated, the window is one sample."""
    x, y = checked_arrays(x, y)
    expected = fwhm_from_spectrum(x, y) if fwhm is None else checked_fwhm(x, fwhm)
    parts = covering(len(x), segments)
    if expected is None:
        result = np.empty_like(y)
        for part in parts:
            result[part] = snip(y[part], 1)
        return result
    return continuum(x, y, expected, parts, window)
