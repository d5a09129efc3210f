"""Deconvolved peaks: looked for over the whole deconvolved spectrum, each over its basin, judged
against the measurement's noise, and kept only where a measured peak is their origin."""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarnex.deconvolve.peaks.continuum import continuum
from tarnex.deconvolve.peaks.noise import MIN_VARIANCE
from tarnex.deconvolve.peaks.peak import DEFAULT_SIGNIFICANCE, Peak
from tarnex.deconvolve.spectra.axis import checked_arrays, covering, part_ends, spacing
from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA

# Maxima of the deconvolved spectrum closer than this many FWHMs (of the resolution) to a
# taller one are its fragments: many iterations break a weak line's top into spikes up to
# about 0.7 FWHM apart; doublets from 0.8 FWHM apart stay two.
FRAGMENT_FWHM = 0.8
# A deconvolved peak's area is summed over its basin, at most this many FWHMs either side of
# its top: all of a line's counts, deconvolved or not yet.
REACH_FWHM = 1.5
# Its counts came from the measurement over the basin widened by this many FWHMs either side
# (the response's reach), and at least this far either side of its top: a fluctuation of the
# measurement over about two FWHMs is what deconvolution gathers into a spike. The peak is
# judged against the measurement's noise there.
FOOTPRINT_FWHM = 0.5
LEAST_FOOTPRINT_FWHM = 1.0
# Summed over less than the resolution, a deconvolved spectrum's noise grows past the
# measurement's (neighbouring samples trade counts), so a peak must also stand out summed
# over this many FWHMs either side of its top, where the sum is as steady as the measurement's.
JUDGE_FWHM = 1.0
# A deconvolved peak came from a measured peak within this many FWHMs of it: the response
# spreads a line that far, and a doublet the measurement shows as one lies well inside.
ORIGIN_FWHM = 1.5



def find_deconvolved_peaks(x: ArrayLike, estimate: ArrayLike, measured: Sequence[Peak], *,
                           significance: float = DEFAULT_SIGNIFICANCE,
                           segments: Sequence[slice] | None = None, fwhm: ArrayLike | None = None,
                           base: ArrayLike | None = None, variance: ArrayLike | None = None,
                           poisson: bool = True) -> list[Peak]:
    """Peaks of a deconvolved spectrum over the whole axis, sorted by position.

    Each local maximum (its fragments merged) owns the basin between the lowest samples to
    either side; its area is the sum over the basin, which deconvolution by expectation
    maximisation preserves, above the local line of the nearest measured peak (Peak.continuum).
    Deconvolution sharpens noise as well as lines, so a peak is judged against the
    measurement's noise over its footprint (the basin widened by the response): kept when
    that significance reaches `significance`. `fwhm` is the resolution at each sample
    (default: the measured peaks' widths interpolated); `base` the measurement's continuum
    (default: the estimate's own), which maxima must rise above; `variance` the measurement's
    variance per sample (default: Poisson on the continuum), `poisson` whether it is that of
    counts (then a peak's own counts add to its area's uncertainty). Pair them with pair_peaks.
    """
    x, u = checked_arrays(x, estimate)
    parts = covering(len(x), segments)
    if fwhm is None:
        if not measured:
            return []
        d = spacing(x)
        order = sorted(measured, key=lambda p: p.index)
        widths = np.interp(np.arange(len(x)), [p.index for p in order], [p.fwhm / d[p.index] for p in order])
        expected = widths * d
    else:
        expected = np.broadcast_to(np.asarray(fwhm, dtype=np.float64), x.shape)
    b = continuum(x, u, expected, parts) if base is None else np.asarray(base, dtype=np.float64)
    var = np.maximum(b, MIN_VARIANCE) if variance is None else np.asarray(variance, dtype=np.float64)
    if not measured:
        return []
    found = _basin_peaks(x, u, b, var, expected, parts, significance, variance is None or poisson, measured)
    return [p for p, kept in zip(found, _have_origins(found, measured, expected)) if kept]


def _have_origins(found: list[Peak], measured: Sequence[Peak], fwhm: NDArray[np.float64]) -> list[bool]:
    """Whether a measured peak lies within ORIGIN_FWHM of each deconvolved one: where the
    measurement shows no line, a sharp deconvolved peak is a sharpened step (a Compton edge)
    or noise."""
    if not found or not measured:
        return [False] * len(found)
    centres = np.array([p.position for p in found])
    reach = ORIGIN_FWHM * fwhm[[p.index for p in found]]
    return [bool(abs(origin.position - centre) <= r)
            for origin, centre, r in zip(_nearest(measured, centres), centres.tolist(), reach.tolist())]


def _nearest(measured: Sequence[Peak], positions: NDArray[np.float64]) -> list[Peak]:
    """The measured peak nearest each position."""
    order = sorted(measured, key=lambda p: p.position)
    centres = np.array([p.position for p in order])
    after = np.clip(np.searchsorted(centres, positions), 0, len(order) - 1)
    before = np.maximum(after - 1, 0)
    closer = np.where(np.abs(centres[before] - positions) <= np.abs(centres[after] - positions), before, after)
    return [order[i] for i in closer.tolist()]


def _basin_peaks(x: NDArray[np.float64], u: NDArray[np.float64], base: NDArray[np.float64],
                 variance: NDArray[np.float64], fwhm: NDArray[np.float64], parts: list[slice],
                 significance: float, poisson: bool, measured: Sequence[Peak]) -> list[Peak]:
    n = len(x)
    first, last = part_ends(n, parts)
    inner = np.arange(1, n - 1)
    tops = inner[(u[inner] > u[inner - 1]) & (u[inner] >= u[inner + 1]) & (u[inner] > base[inner])
                 & (first[inner] < inner) & (inner < last[inner])]
    net = np.concatenate(([0.0], np.cumsum(u - base)))
    spread = np.concatenate(([0.0], np.cumsum(variance)))
    # Over the measurement's continuum alone the wide sum is at least what it is over the
    # local one: maxima that fail even so are left out before any is looked at one by one.
    tops = tops[_wide_significance(x, net, spread, tops, fwhm[tops], first[tops], last[tops] + 1) >= significance]
    tops = _without_fragments(tops, u, x, fwhm, first)
    if len(tops) == 0:
        return []
    lo, hi = first[tops], last[tops] + 1
    width = fwhm[tops]

    def at(offset: NDArray[np.float64] | float, side: Literal["left", "right"] = "left") -> NDArray[np.intp]:
        """Samples `offset` FWHMs from each top, within its part."""
        return np.clip(np.searchsorted(x, x[tops] + offset * width, side=side), lo, hi)

    # A deconvolved line stands on the local straight line of the measured fit it came from:
    # deconvolution leaves a continuum that is straight over the response as it is, and
    # SNIP passes under broad continuum structure (a backscatter bump, a Compton slope).
    origins = _nearest(measured, x[tops])
    start, stop = at(-REACH_FWHM), at(REACH_FWHM, "right")
    judged = (at(-JUDGE_FWHM), at(JUDGE_FWHM, "right"))
    reach = JUDGE_FWHM + FOOTPRINT_FWHM
    wide_noise = np.sqrt(np.maximum(spread[at(reach, "right")] - spread[at(-reach)], 1e-300))
    peaks = []
    for k, top in enumerate(tops):
        # The basin: to the lowest samples between this top and its neighbours in its part.
        if k > 0 and tops[k - 1] >= lo[k]:
            start[k] = max(start[k], int(tops[k - 1] + np.argmin(u[tops[k - 1]:top])))
        if k < len(tops) - 1 and tops[k + 1] < hi[k]:
            stop[k] = min(stop[k], int(top + np.argmin(u[top:tops[k + 1] + 1])) + 1)
        a, b = int(start[k]), int(stop[k])
        under = origins[k].continuum(x[a:b])
        area = float(np.sum(u[a:b] - under))
        if area <= 0.0:
            continue
        widen, least = FOOTPRINT_FWHM * width[k], LEAST_FOOTPRINT_FWHM * width[k]
        f_lo = max(int(lo[k]), int(np.searchsorted(x, min(x[a] - widen, x[top] - least))))
        f_hi = min(int(hi[k]), int(np.searchsorted(x, max(x[b - 1] + widen, x[top] + least), side="right")))
        noise = math.sqrt(max(float(spread[f_hi] - spread[f_lo]), 1e-300))
        j0, j1 = int(judged[0][k]), int(judged[1][k])
        wide = float(np.sum(u[j0:j1] - origins[k].continuum(x[j0:j1]))) / wide_noise[k]
        if area / noise < significance or wide < significance:
            continue
        peaks.append(_basin_peak(x, u, under, origins[k].slope, int(top), a, b, area, noise, float(width[k]),
                                 poisson))
    return peaks


def _wide_significance(x: NDArray[np.float64], net: NDArray[np.float64], spread: NDArray[np.float64],
                       tops: NDArray[np.intp], fwhm: NDArray[np.float64], lo: NDArray[np.intp],
                       hi: NDArray[np.intp]) -> NDArray[np.float64]:
    """The net sum within JUDGE_FWHM of each top against the measurement's noise there and as
    far again as the response reaches. `net` and `spread` are cumulative sums of the excess
    over the continuum and of the variance; [lo, hi) each top's part."""

    def at(offset: float, side: Literal["left", "right"] = "left") -> NDArray[np.intp]:
        return np.clip(np.searchsorted(x, x[tops] + offset * fwhm, side=side), lo, hi)

    a, b = at(-JUDGE_FWHM), at(JUDGE_FWHM, "right")
    reach = JUDGE_FWHM + FOOTPRINT_FWHM
    c, e = at(-reach), at(reach, "right")
    result: NDArray[np.float64] = (net[b] - net[a]) / np.sqrt(np.maximum(spread[e] - spread[c], 1e-300))
    return result


def _without_fragments(tops: NDArray[np.intp], u: NDArray[np.float64], x: NDArray[np.float64],
                       fwhm: NDArray[np.float64], first: NDArray[np.intp]) -> NDArray[np.intp]:
    """The maxima, tallest first, each dropping those of its part within FRAGMENT_FWHM of it;
    by position."""
    kept: list[int] = []
    taken = np.zeros(len(tops), dtype=bool)
    positions = x[tops]  # ascending, as the maxima are
    parts = first[tops]
    reach = FRAGMENT_FWHM * fwhm[tops]
    # Only maxima within a top's reach can be its fragments: the search looks there alone.
    los = np.searchsorted(positions, positions - reach, side="left")
    his = np.searchsorted(positions, positions + reach, side="right")
    for i in np.argsort(-u[tops], kind="stable").tolist():
        if taken[i]:
            continue
        kept.append(int(tops[i]))
        lo, hi = los[i], his[i]
        taken[lo:hi] |= (np.abs(positions[lo:hi] - positions[i]) < reach[i]) & (parts[lo:hi] == parts[i])
    return np.sort(np.array(kept, dtype=np.intp))


def _basin_peak(x: NDArray[np.float64], u: NDArray[np.float64], under: NDArray[np.float64], slope: float, top: int,
                first: int, stop: int, area: float, noise: float, resolution: float, poisson: bool) -> Peak:
    """The peak of a basin [first, stop) over the continuum `under` it (of that slope):
    centroid and width of its top half, its net area with the measurement's noise over the
    footprint (with the peak's own counts, for counts)."""
    net = u[first:stop] - under
    height = float(u[top] - under[top - first])
    # The run above half height that holds the top.
    below = np.flatnonzero(net < 0.5 * height)
    i = top - first
    run_lo = int(below[below < i].max(initial=-1)) + 1
    run_hi = int(below[below > i].min(initial=len(net))) - 1
    xs = x[first:stop]
    weights = net[run_lo:run_hi + 1]
    centre = float(np.dot(xs[run_lo:run_hi + 1], weights) / weights.sum())
    fwhm = _half_width(xs, net, run_lo, run_hi, 0.5 * height)
    area_sigma = math.sqrt(noise * noise + area) if poisson else noise
    return Peak(
        index=int(top),
        position=centre,
        height=height,
        fwhm=fwhm,
        start=int(np.searchsorted(x, centre - fwhm)),
        stop=int(np.searchsorted(x, centre + fwhm, side="right")),
        area=area,
        area_sigma=area_sigma,
        position_sigma=resolution / FWHM_TO_SIGMA * area_sigma / area,
        significance=area / noise,
        background=float(under[top - first]),
        slope=slope,
    )


def _half_width(xs: NDArray[np.float64], net: NDArray[np.float64], lo: int, hi: int, half: float) -> float:
    """Width of the run [lo, hi] above `half`, its ends interpolated to the crossings."""
    left = float(xs[lo])
    if lo > 0 and net[lo] != net[lo - 1]:
        left = float(xs[lo - 1] + (half - net[lo - 1]) / (net[lo] - net[lo - 1]) * (xs[lo] - xs[lo - 1]))
    right = float(xs[hi])
    if hi < len(xs) - 1 and net[hi] != net[hi + 1]:
        right = float(xs[hi] + (net[hi] - half) / (net[hi] - net[hi + 1]) * (xs[hi + 1] - xs[hi]))
    width = right - left
    return width if width > 0.0 else float(spacing(xs)[min(lo, len(xs) - 1)])
