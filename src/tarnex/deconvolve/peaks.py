"""Peaks over a background: SNIP continuum, significant local excesses, Gaussian fits.

A peak is a local excess over the SNIP continuum whose net area, from a fit of Gaussians on
a local straight-line background, is significant against the Poisson spread of that
background. Widths come from a resolution (FWHM at each sample) when the caller has one; else
they are first estimated from the spectrum with a matched filter over a ladder of widths.

Areas are in counts: the model of a sample is its background plus area * spacing * Gaussian
density at the sample, so on a calibrated axis the area does not depend on the channel width.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass, replace

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarnex.deconvolve.background import WINDOW_FWHM, smoothing_samples, snip, spacing, window_samples
from tarnex.deconvolve.resolution import FWHM_TO_SIGMA

DEFAULT_SIGNIFICANCE = 5.0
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
# A fitted width outside this range of the expected width is continuum structure (a Compton
# edge, a backscatter bump) or a noise spike, not a line.
WIDTH_RANGE = (0.7, 1.4)
# Bounds of the first search when the widths are only estimated from the spectrum.
PROVISIONAL_RANGE = (0.4, 2.5)
# A deconvolved peak is looked for within this many FWHMs of a measured one.
COUNTERPART_FWHM = 3.0
# Poisson weights use at least this variance, so that empty samples do not pull the fit.
MIN_VARIANCE = 1.0

SQRT_2PI = math.sqrt(2.0 * math.pi)


@dataclass(frozen=True)
class Peak:
    """A fitted peak. `height` and `background` are counts per sample at the centre;
    `area` is the net area in counts; the `*_sigma` fields are one-standard-deviation
    uncertainties; `significance` is the area over its spread with the background alone."""

    index: int  # sample nearest to the centre
    position: float
    height: float
    fwhm: float
    start: int  # the samples within one FWHM of the centre: [start, stop)
    stop: int
    area: float = math.nan
    area_sigma: float = math.nan
    position_sigma: float = math.nan
    fwhm_sigma: float = math.nan
    significance: float = math.nan
    background: float = math.nan


def find_peaks(x: ArrayLike, y: ArrayLike, fwhm: ArrayLike | None = None, *,
               significance: float = DEFAULT_SIGNIFICANCE, segments: Sequence[slice] | None = None,
               window: float = WINDOW_FWHM,
               width_range: tuple[float, float] = WIDTH_RANGE) -> list[Peak]:
    """Peaks of the spectrum (x, y), sorted by position.

    `fwhm` is the expected FWHM at each sample (axis units), or None to estimate it from the
    spectrum. `significance` is the least net area, in standard deviations of the background,
    of a reported peak. `segments` are the stretches of a gapped axis (see
    resolution.split_at_gaps); each is searched alone and no fit crosses a gap. `window` is the
    SNIP half-width in FWHMs; `width_range` bounds the fitted FWHM relative to the expected one.
    """
    x, y = _arrays(x, y)
    parts = _segments(len(x), segments)
    if fwhm is None:
        provisional = _estimated_fwhm(x, y)
        if provisional is None:
            return []
        # The filter ladder's widths are coarse (steps of 40 %): a first search with loose
        # bounds fits the peaks' own widths, and those, interpolated, set the second.
        first = _search_all(x, y, provisional, parts, significance, window, PROVISIONAL_RANGE)
        if not first:
            return []
        fwhm = _interpolated_fwhm(x, first)
    expected = _checked_fwhm(x, fwhm)
    return _search_all(x, y, expected, parts, significance, window, width_range)


def _search_all(x: NDArray[np.float64], y: NDArray[np.float64], expected: NDArray[np.float64], parts: list[slice],
                significance: float, window: float, width_range: tuple[float, float]) -> list[Peak]:
    found: list[Peak] = []
    for part in parts:
        found.extend(_search(x[part], y[part], expected[part], significance, window, width_range, part.start))
    return sorted(found, key=lambda p: p.position)


def _interpolated_fwhm(x: NDArray[np.float64], found: list[Peak]) -> NDArray[np.float64]:
    """FWHM at every sample from fitted peaks: their widths in samples interpolated by
    sample index, held flat beyond the outer ones."""
    d = spacing(x)
    index = np.array([p.index for p in found], dtype=np.float64)
    samples = np.array([p.fwhm / d[p.index] for p in found])
    widths: NDArray[np.float64] = np.interp(np.arange(len(x)), index, samples) * d
    return widths


def find_deconvolved_peaks(x: ArrayLike, estimate: ArrayLike, measured: Sequence[Peak], *,
                           significance: float = DEFAULT_SIGNIFICANCE,
                           segments: Sequence[slice] | None = None) -> list[Peak]:
    """Peaks of a deconvolved spectrum, looked for only around the measured peaks, sorted by
    position.

    Deconvolution sharpens noise as well as lines, and its noise is no longer Poisson, so a
    sharp excess is evidence of a line only where the measurement shows one: a deconvolved
    peak is kept when its centre lies within one FWHM of a measured peak (its run [start,
    stop)). The search runs around each measured peak (within COUNTERPART_FWHM of its FWHM,
    overlapping stretches merged) with widths estimated from the deconvolved spectrum
    itself, narrower than the measurement by an amount only the data tell; a measured peak
    may thus have several deconvolved ones (a doublet that deconvolution separates). Pair
    them with pair_peaks. With `segments`, no stretch reaches across a gap.
    """
    x, y = _arrays(x, estimate)
    parts = _segments(len(x), segments)
    starts = np.array([part.start for part in parts])
    stretches: list[list[int]] = []
    for peak in sorted(measured, key=lambda p: p.position):
        part = parts[int(np.searchsorted(starts, peak.index, side="right")) - 1]
        lo = max(part.start, int(np.searchsorted(x, peak.position - COUNTERPART_FWHM * peak.fwhm)))
        hi = min(part.stop, int(np.searchsorted(x, peak.position + COUNTERPART_FWHM * peak.fwhm, side="right")))
        if stretches and stretches[-1][0] >= part.start and lo <= stretches[-1][1]:  # same segment, overlapping
            stretches[-1][1] = max(stretches[-1][1], hi)
        else:
            stretches.append([lo, hi])
    found: list[Peak] = []
    for lo, hi in stretches:
        # Deconvolved lines are neither Gaussian nor of one width, so the widths may stray
        # as far as in a first search; the measured runs keep out what is not a line.
        for peak in find_peaks(x[lo:hi], y[lo:hi], None, significance=significance, width_range=PROVISIONAL_RANGE):
            found.append(replace(peak, index=peak.index + lo, start=peak.start + lo, stop=peak.stop + lo))
    return [p for p in found if any(m.start <= p.index < m.stop for m in measured)]


def background(x: ArrayLike, y: ArrayLike, fwhm: ArrayLike | None = None, *,
               segments: Sequence[slice] | None = None, window: float = WINDOW_FWHM) -> NDArray[np.float64]:
    """The SNIP continuum under the peaks of (x, y) that find_peaks uses, for plotting.
    Where no width is known or can be estimated, the window is one sample."""
    x, y = _arrays(x, y)
    expected = _estimated_fwhm(x, y) if fwhm is None else _checked_fwhm(x, fwhm)
    result = np.empty_like(y)
    for part in _segments(len(x), segments):
        if expected is None:
            result[part] = snip(y[part], 1)
        else:
            width = expected[part]
            result[part] = snip(y[part], window_samples(x[part], width, window), smoothing_samples(x[part], width))
    return result


def by_significance(peaks: Sequence[Peak]) -> list[Peak]:
    """The peaks, most significant first (ties by position)."""
    return sorted(peaks, key=lambda p: (-p.significance, p.position))


def pair_peaks(before: list[Peak], after: list[Peak]) -> list[tuple[Peak | None, Peak | None]]:
    """Rows of (measured, deconvolved) peaks in order of position: each measured peak with
    the tallest deconvolved peak within one FWHM of it; deconvolved peaks left over get rows
    alone."""
    rows: list[tuple[Peak | None, Peak | None]] = []
    used: set[int] = set()
    for peak in before:
        inside = [i for i, p in enumerate(after) if peak.start <= p.index < peak.stop and i not in used]
        match = max(inside, key=lambda i: after[i].height, default=None)
        if match is not None:
            used.add(match)
        rows.append((peak, None if match is None else after[match]))
    rows.extend((None, p) for i, p in enumerate(after) if i not in used)

    def position(row: tuple[Peak | None, Peak | None]) -> float:
        peak = row[0] if row[0] is not None else row[1]
        assert peak is not None
        return peak.position

    return sorted(rows, key=position)


def _arrays(x: ArrayLike, y: ArrayLike) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    x = np.asarray(x, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    if x.shape != y.shape or x.ndim != 1:
        raise ValueError(f"x and y must be one-dimensional and of one length, got {x.shape} and {y.shape}")
    if not (np.all(np.isfinite(x)) and np.all(np.isfinite(y))):
        raise ValueError("x and y must be finite")
    if np.any(np.diff(x) <= 0.0):
        raise ValueError("x must be strictly ascending")
    return x, y


def _segments(n: int, segments: Sequence[slice] | None) -> list[slice]:
    if segments is None:
        return [slice(0, n)]
    return [slice(*s.indices(n)[:2]) for s in segments]


def _checked_fwhm(x: NDArray[np.float64], fwhm: ArrayLike) -> NDArray[np.float64]:
    widths = np.broadcast_to(np.asarray(fwhm, dtype=np.float64), x.shape)
    if not np.all(np.isfinite(widths) & (widths > 0.0)):
        raise ValueError("the expected FWHM must be positive and finite at every sample")
    return widths


def _estimated_fwhm(x: NDArray[np.float64], y: NDArray[np.float64]) -> NDArray[np.float64] | None:
    # The widths in samples are estimated over the whole array even when the axis has gaps:
    # where runs of zeros were removed, the peaks are intact and only the empty stretches
    # between them are shorter.
    samples = estimate_width_samples(y)
    if np.all(np.isnan(samples)):
        return None
    return samples * spacing(x)


# Gaussian widths (standard deviations, in samples) of the matched-filter ladder.
LADDER = 0.8 * 1.4 ** np.arange(14)


@np.errstate(all="ignore")  # an empty continuum gives 0/0 responses, below any significance
def estimate_width_samples(y: ArrayLike, significance: float = DEFAULT_SIGNIFICANCE) -> NDArray[np.float64]:
    """FWHM in samples at each sample, from the peaks of y alone, or NaN everywhere when no
    peak stands out.

    Each width of a ladder is tried with a zero-sum second-derivative (Mexican hat) filter,
    blind to a straight-line background, its response judged against the Poisson spread of
    the continuum (a SNIP background at that width: judged against the peak's own counts,
    the widest filter would always win); at each local maximum of significance the best
    width is kept. For a Gaussian on a background the best filter width is sqrt(5) times
    the peak's, which converts back. Between peaks their widths are interpolated, held flat
    beyond the outer ones.
    """
    y = np.maximum(np.asarray(y, dtype=np.float64), 0.0)
    n = len(y)
    best = np.zeros(n)
    scale = np.zeros(n)
    for s in LADDER:
        reach = int(math.ceil(4.0 * s))
        if 2 * reach + 1 > n:
            break
        t = np.arange(-reach, reach + 1) / s
        kernel = (1.0 - t * t) * np.exp(-0.5 * t * t)
        kernel -= kernel.mean()
        response = np.convolve(np.pad(y, reach, mode="reflect"), kernel, mode="valid")
        continuum = np.pad(np.maximum(snip(y, math.ceil(3.0 * s)), MIN_VARIANCE), reach, mode="reflect")
        z = response / np.sqrt(np.convolve(continuum, kernel * kernel, mode="valid"))
        better = z > best
        best[better] = z[better]
        scale[better] = s
    inner = np.arange(1, n - 1)
    tops = inner[(best[inner] > significance) & (best[inner] >= best[inner - 1]) & (best[inner] > best[inner + 1])]
    if len(tops) == 0:
        return np.full(n, np.nan)
    return np.interp(np.arange(n), tops, FWHM_TO_SIGMA * scale[tops] / math.sqrt(5.0))


@np.errstate(all="ignore")  # see fit_gaussians
def _search(x: NDArray[np.float64], y: NDArray[np.float64], fwhm: NDArray[np.float64], significance: float,
            window: float, width_range: tuple[float, float], offset: int) -> list[Peak]:
    """The peaks of one segment; indices in the result count from `offset`."""
    n = len(x)
    if n < 5:
        return []
    d = spacing(x)
    base = snip(y, window_samples(x, fwhm, window), smoothing_samples(x, fwhm))
    level = CANDIDATE_FRACTION * significance
    scores = {i: _screen(x, y, d, base, fwhm, i) for i in _candidates(y, base, fwhm / d, level)}
    candidates = [i for i, score in scores.items() if score >= level]
    peaks: list[Peak] = []
    for group in _groups(candidates, x, fwhm):
        peaks.extend(_fit_group(x, y, d, base, fwhm, group, scores, significance, width_range, offset))
    return peaks


def _candidates(y: NDArray[np.float64], base: NDArray[np.float64], width: NDArray[np.float64],
                level: float) -> list[int]:
    """Samples where the excess over the continuum, summed over a box of about a FWHM,
    is a local maximum of significance above `level`."""
    n = len(y)
    half = np.maximum(1, np.round(BOX_FWHM * width)).astype(np.int64)
    lo = np.clip(np.arange(n) - half, 0, n)
    hi = np.clip(np.arange(n) + half + 1, 0, n)
    excess = np.concatenate(([0.0], np.cumsum(y - base)))
    under = np.concatenate(([0.0], np.cumsum(base)))
    z = (excess[hi] - excess[lo]) / np.sqrt(under[hi] - under[lo] + MIN_VARIANCE)
    above = np.flatnonzero(z > level)
    return [int(i) for i in above if z[i] == z[lo[i]:hi[i]].max() and (i == lo[i] or z[i] > z[i - 1])]


def _screen(x: NDArray[np.float64], y: NDArray[np.float64], d: NDArray[np.float64], base: NDArray[np.float64],
            fwhm: NDArray[np.float64], i: int) -> float:
    """Significance of a Gaussian of the expected width fixed at sample i on a free line:
    a linear fit, far cheaper than the full one, that discards noise before it is fitted."""
    lo, hi = _window(x, fwhm, i, i)
    if hi - lo < 5:
        return 0.0
    sigma = fwhm[i] / FWHM_TO_SIGMA
    t = (x[lo:hi] - x[i]) / sigma
    columns = np.column_stack([np.ones(hi - lo), t, d[lo:hi] * np.exp(-0.5 * t * t) / (sigma * SQRT_2PI)])
    weight = 1.0 / np.maximum(base[lo:hi], MIN_VARIANCE)
    normal = columns.T @ (weight[:, None] * columns)
    try:
        covariance = np.linalg.inv(normal)
    except np.linalg.LinAlgError:
        return 0.0
    area = (covariance @ (columns.T @ (weight * y[lo:hi])))[2]
    return float(area / math.sqrt(covariance[2, 2])) if covariance[2, 2] > 0 else 0.0


def _window(x: NDArray[np.float64], fwhm: NDArray[np.float64], first: int, last: int) -> tuple[int, int]:
    """[lo, hi) of the fit window of the peaks at samples first..last: FIT_FWHM beyond
    them, and at least MIN_SIDE samples, so that a peak of a sample or two still has a
    background to stand on."""
    lo = int(np.searchsorted(x, x[first] - FIT_FWHM * fwhm[first]))
    hi = int(np.searchsorted(x, x[last] + FIT_FWHM * fwhm[last], side="right"))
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


def _fit_group(x: NDArray[np.float64], y: NDArray[np.float64], d: NDArray[np.float64], base: NDArray[np.float64],
               fwhm: NDArray[np.float64], group: list[int], scores: dict[int, float], significance: float,
               width_range: tuple[float, float], offset: int) -> list[Peak]:
    """Fit the group's candidates together until every peak passes: a peak fitted far too
    wide is split in two (a doublet closer than the candidate search resolves); otherwise
    the least significant failing peak (or, when the fit fails, the weakest start) is
    dropped and the rest refitted."""
    lo, hi = _window(x, fwhm, group[0], group[-1])
    starts = [_Start(float(x[i]), float(fwhm[i]), scores[i]) for i in group]
    while starts:
        fit = fit_gaussians(x[lo:hi], y[lo:hi], [s.centre for s in starts], [s.fwhm for s in starts],
                            d[lo:hi], base[lo:hi])
        if fit is None:
            starts.remove(min(starts, key=lambda s: s.score))
            continue
        failing = [k for k, s in enumerate(starts) if not _passes(fit, k, s.fwhm, significance, width_range)]
        if not failing:
            return [_peak(fit, k, x, d, offset) for k in range(len(starts))]
        wide = [k for k in failing if starts[k].splittable and fit.fwhm[k] > width_range[1] * starts[k].fwhm
                and fit.significance[k] >= significance]
        if wide:
            k = wide[0]
            centre, half = float(fit.centre[k]), 0.25 * float(fit.fwhm[k])
            old = starts[k]
            starts[k:k + 1] = [_Start(centre - half, old.fwhm, old.score, False),
                               _Start(centre + half, old.fwhm, old.score, False)]
            continue
        starts.pop(min(failing, key=lambda k: fit.significance[k]))
    return []


def _passes(fit: GaussianFit, k: int, expected: float, significance: float, width_range: tuple[float, float]) -> bool:
    ratio = fit.fwhm[k] / expected
    inside = fit.x[0] <= fit.centre[k] <= fit.x[-1]
    return bool(fit.area[k] > 0.0 and fit.significance[k] >= significance and inside
                and width_range[0] <= ratio <= width_range[1])


def _peak(fit: GaussianFit, k: int, x: NDArray[np.float64], d: NDArray[np.float64], offset: int) -> Peak:
    centre, width = float(fit.centre[k]), float(fit.fwhm[k])
    step = float(np.interp(centre, x, d))
    sigma = width / FWHM_TO_SIGMA
    index = int(np.clip(np.searchsorted(x, centre), 1, len(x) - 1))
    index -= int(centre - x[index - 1] < x[index] - centre)
    return Peak(
        index=index + offset,
        position=centre,
        height=float(fit.area[k]) * step / (sigma * SQRT_2PI),
        fwhm=width,
        start=int(np.searchsorted(x, centre - width)) + offset,
        stop=int(np.searchsorted(x, centre + width, side="right")) + offset,
        area=float(fit.area[k]),
        area_sigma=float(fit.area_sigma[k]),
        position_sigma=float(fit.centre_sigma[k]),
        fwhm_sigma=float(fit.fwhm_sigma[k]),
        significance=float(fit.significance[k]),
        background=fit.background_at(centre),
    )


@dataclass(frozen=True)
class GaussianFit:
    """Gaussians on a straight-line background, fitted to the samples `x`."""

    x: NDArray[np.float64]
    centre: NDArray[np.float64]
    fwhm: NDArray[np.float64]
    area: NDArray[np.float64]
    centre_sigma: NDArray[np.float64]
    fwhm_sigma: NDArray[np.float64]
    area_sigma: NDArray[np.float64]
    significance: NDArray[np.float64]  # area over its spread were the window background alone
    line: tuple[float, float, float, float]  # intercept, slope, centre and scale of the line's variable

    def background_at(self, position: float) -> float:
        b0, b1, middle, scale = self.line
        return b0 + b1 * (position - middle) / scale


@np.errstate(all="ignore")  # trial steps may overflow; they are rejected, not reported
def fit_gaussians(x: ArrayLike, y: ArrayLike, centres: Sequence[float], fwhms: Sequence[float],
                  step: ArrayLike | None = None, guess: ArrayLike | None = None) -> GaussianFit | None:
    """Fit Gaussians starting at `centres` with widths `fwhms` on a straight line to the
    counts y at x, by Poisson-weighted least squares (Levenberg-Marquardt, the weights
    renewed from the model until they settle, which approaches the Poisson maximum
    likelihood). `step` is the axis width of each sample (default: from x); `guess`, a
    background to start the line from (default: the samples' lower envelope). None when
    the fit does not converge to finite values."""
    x = np.asarray(x, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    d = spacing(x) if step is None else np.asarray(step, dtype=np.float64)
    k = len(centres)
    if len(x) < 3 * k + 3:
        return None
    middle = 0.5 * (x[0] + x[-1])
    scale = 0.5 * (x[-1] - x[0]) or 1.0
    u = (x - middle) / scale
    start = snip(y, max(1, len(x) // 4)) if guess is None else np.asarray(guess, dtype=np.float64)
    slope, intercept = np.polyfit(u, start, 1)
    params = [intercept, slope]
    for c, w in zip(centres, fwhms):
        # Within one FWHM of the centre lie 98 % of a Gaussian's area.
        excess = float(np.sum((y - start)[np.abs(x - c) <= w])) / 0.98
        params += [max(excess, 1.0), c, math.log(w / FWHM_TO_SIGMA)]
    p = np.array(params, dtype=np.float64)
    model = _Model(u, x, d, k)
    # Centres stay inside the window and widths between a twentieth of a sample and the window.
    model.lower[3::3], model.upper[3::3] = x[0], x[-1]
    model.lower[4::3] = math.log(0.05 * float(np.min(d)) / FWHM_TO_SIGMA)
    model.upper[4::3] = math.log(float(x[-1] - x[0]))
    p = np.clip(p, model.lower, model.upper)
    for _ in range(4):
        variance = np.maximum(model.value(p), MIN_VARIANCE)
        settled = _levenberg_marquardt(model, y, 1.0 / variance, p)
        if settled is None:
            return None
        change = np.abs(settled - p) / (np.abs(settled) + 1e-12)
        p = settled
        if change.max() < 1e-5:
            break
    jac = model.jacobian(p)
    covariance = _inverse(jac, 1.0 / np.maximum(model.value(p), MIN_VARIANCE))
    null = _inverse(jac, 1.0 / np.maximum(p[0] + p[1] * u, MIN_VARIANCE))
    if covariance is None or null is None:
        return None
    area, centre, log_sigma = p[2::3], p[3::3], p[4::3]
    sigma = np.exp(log_sigma)
    var = np.diag(covariance)
    if not (np.all(np.isfinite(p)) and np.all(np.isfinite(var)) and np.all(var >= 0)):
        return None
    area_sigma = np.sqrt(var[2::3])
    null_sigma = np.sqrt(np.maximum(np.diag(null)[2::3], 0.0))
    return GaussianFit(
        x=x,
        centre=centre,
        fwhm=FWHM_TO_SIGMA * sigma,
        area=area,
        centre_sigma=np.sqrt(var[3::3]),
        fwhm_sigma=FWHM_TO_SIGMA * sigma * np.sqrt(var[4::3]),  # d(sigma) = sigma d(log sigma)
        area_sigma=area_sigma,
        significance=np.where(null_sigma > 0, area / np.where(null_sigma > 0, null_sigma, 1.0), np.inf),
        line=(float(p[0]), float(p[1]), middle, scale),
    )


class _Model:
    """Line plus Gaussians; parameters [b0, b1, (area, centre, log sigma) per peak]."""

    def __init__(self, u: NDArray[np.float64], x: NDArray[np.float64], d: NDArray[np.float64], k: int):
        self.u, self.x, self.d, self.k = u, x, d, k
        self.lower = np.full(2 + 3 * k, -np.inf)
        self.upper = np.full(2 + 3 * k, np.inf)

    def _parts(self, p: NDArray[np.float64]) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
        """(t, shape, sigma): each peak's standard offsets, its counts per unit area, its width."""
        centre, sigma = p[3::3], np.exp(p[4::3])
        t = (self.x[:, None] - centre) / sigma
        shape = self.d[:, None] * np.exp(-0.5 * t * t) / (sigma * SQRT_2PI)
        return t, shape, sigma

    def value(self, p: NDArray[np.float64]) -> NDArray[np.float64]:
        _, shape, _ = self._parts(p)
        value: NDArray[np.float64] = p[0] + p[1] * self.u + shape @ p[2::3]
        return value

    def jacobian(self, p: NDArray[np.float64]) -> NDArray[np.float64]:
        t, shape, sigma = self._parts(p)
        counts = shape * p[2::3]
        jac = np.empty((len(self.x), 2 + 3 * self.k))
        jac[:, 0] = 1.0
        jac[:, 1] = self.u
        jac[:, 2::3] = shape
        jac[:, 3::3] = counts * t / sigma
        jac[:, 4::3] = counts * (t * t - 1.0)  # d/d(log sigma) = sigma d/d(sigma)
        return jac


def _levenberg_marquardt(model: _Model, y: NDArray[np.float64], weight: NDArray[np.float64],
                         p: NDArray[np.float64], iterations: int = 100) -> NDArray[np.float64] | None:
    """Minimise sum(weight * (y - model)^2) from p; None if it leaves the finite numbers."""
    damping = 1e-3
    residual = y - model.value(p)
    cost = float(np.sum(weight * residual * residual))
    for _ in range(iterations):
        jac = model.jacobian(p)
        normal = jac.T @ (weight[:, None] * jac)
        gradient = jac.T @ (weight * residual)
        diagonal = np.maximum(np.diag(normal), 1e-300)
        while True:
            try:
                step = np.linalg.solve(normal + damping * np.diag(diagonal), gradient)
            except np.linalg.LinAlgError:
                step = None
            if step is not None and np.all(np.isfinite(step)):
                trial = np.clip(p + step, model.lower, model.upper)
                trial_residual = y - model.value(trial)
                trial_cost = float(np.sum(weight * trial_residual * trial_residual))
                if np.isfinite(trial_cost) and trial_cost <= cost:
                    break
            damping *= 10.0
            if damping > 1e12:
                return p if np.isfinite(cost) else None
        improvement = cost - trial_cost
        p, residual, cost = trial, trial_residual, trial_cost
        damping = max(damping / 10.0, 1e-12)
        if improvement <= 1e-7 * (cost + 1e-300):
            break
    return p


def _inverse(jac: NDArray[np.float64], weight: NDArray[np.float64]) -> NDArray[np.float64] | None:
    try:
        return np.asarray(np.linalg.inv(jac.T @ (weight[:, None] * jac)), dtype=np.float64)
    except np.linalg.LinAlgError:
        return None
