"""Lines on the flank of stronger ones: looked for again where the fitted peaks are taken away.

A weak line on the falling flank of a strong one makes no local maximum of the excess over the
continuum, so the candidate search does not see it: the excess only falls more slowly there, a
shoulder. With the fitted Gaussians of the peaks found taken from the measurement, the shoulder
stands as a maximum of its own. Such a candidate is fitted together with its neighbours, from
where they were found, and kept by the rules of any other line where the joint fit keeps every
neighbour too. The neighbours' own fits stand: the joint fit only adds the line. A line much
weaker than a close neighbour may be what a Gaussian leaves of the neighbour's own shape; in a
detector's counts that lies below the neighbour (its low tail), so a weak line further up its
high flank (a K-beta beside its K-alpha, a weak gamma line above a strong one) is kept.

A flank is also where the continuum makes structure that a Gaussian on a straight line fits
at a line's width: the knee of a Compton edge, blurred by a scintillator's resolution. So a
flank line must explain the measurement (less its neighbours) clearly better than a falling
step, blurred as much, at any place near it does.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Sequence

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.peaks.noise import MIN_VARIANCE
from tarnex.deconvolve.peaks.peak import BROADENED, Peak
from tarnex.deconvolve.peaks.tail import line_counts
from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA, SQRT_2PI
from tarnex.deconvolve.spectra.least_squares import weighted_least_squares

# A flank candidate stands at least this many expected FWHMs from every peak found and every
# candidate already fitted: closer, it is the residual of a line's own shape (its tails, a
# width a little off), or a doublet that splitting a broadened peak already tried.
APART_FWHM = 1.0
# A fitted Gaussian is taken away this many standard deviations either side of its centre.
REACH_SIGMAS = 6.0
TAIL_REACH = 6.0
# A neighbour of the joint fit is the same peak where its centre moved by less than this
# many of its FWHMs.
SAME_FWHM = 0.5
# A Gaussian describes a measured line's shape only to a few percent of its area: the low
# tail of a germanium peak, the wings of a profile mass peak leave residuals of that size
# within about SHAPE_FWHM of it, on every strong line alike. A flank line is kept only with at
# least SHAPE_SHARE of the area of each neighbour that close, and none beside a broadened one:
# an X-ray's Lorentzian wings, an annihilation line's Doppler shape are far from Gaussian.
SHAPE_SHARE = 0.1
SHAPE_FWHM = 3.0
# A detector's line loses its counts downwards only (charge not collected, light lost), so in
# counts a Gaussian's misfit lies below the line and within a FWHM above it: a line further up
# a neighbour's high flank is judged as any other.
HIGH_SIDE_FWHM = 1.0
# The falling steps a flank line is compared with: edges from one FWHM below its centre to two
# above (a knee lies below its edge), in quarters of a FWHM, blurred by the line's own width.
EDGE_OFFSETS = np.arange(-4, 9) / 4.0
# The line's chi-square must be this much below the best step's (three standard deviations
# of one parameter), in units of the line fit's scatter per degree of freedom where the
# spectrum scatters beyond its noise model (an ADC's uneven channels).
STEP_MARGIN = 9.0


def residual(x: NDArray[np.float64], y: NDArray[np.float64], d: NDArray[np.float64], peaks: Sequence[Peak],
             first: NDArray[np.intp], last: NDArray[np.intp]) -> NDArray[np.float64]:
    """The measurement less the fitted Gaussians (and tails) of `peaks`, each within its own part
    (first..last: the first and last sample of each sample's part); `d` the axis width of
    each sample."""
    rest = y.copy()
    for peak in peaks:
        sigma = peak.fwhm / FWHM_TO_SIGMA
        # A tail reaches TAIL_REACH of its decay lengths further down.
        below = REACH_SIGMAS * sigma + (TAIL_REACH * peak.tail_length * peak.fwhm if peak.tail_length > 0.0 else 0.0)
        lo = max(int(first[peak.index]), int(np.searchsorted(x, peak.position - below)))
        hi = min(int(last[peak.index]) + 1, int(np.searchsorted(x, peak.position + REACH_SIGMAS * sigma, side="right")))
        rest[lo:hi] -= peak.area * line_counts(x[lo:hi], d[lo:hi], peak.position, peak.fwhm, peak.tail_fraction,
                                               peak.tail_length)
    return rest


def _shape(x: NDArray[np.float64], centre: float, sigma: float) -> NDArray[np.float64]:
    """A Gaussian density."""
    t = (x - centre) / sigma
    result: NDArray[np.float64] = np.exp(-0.5 * t * t) / (sigma * SQRT_2PI)
    return result


def beats_a_step(x: NDArray[np.float64], y: NDArray[np.float64], d: NDArray[np.float64],
                 variance: NDArray[np.float64] | None, line: Peak, neighbours: Sequence[Peak],
                 reach: float) -> bool:
    """Whether `line` explains the samples within `reach` of its FWHMs (of one part: x, y,
    d, the fixed `variance` or None for counts), less the neighbours' lines, better by
    STEP_MARGIN than a falling step on the same straight line does (EDGE_OFFSETS)."""
    lo = int(np.searchsorted(x, line.position - reach * line.fwhm))
    hi = int(np.searchsorted(x, line.position + reach * line.fwhm, side="right"))
    xs = x[lo:hi]
    if len(xs) < 5:
        return False
    rest = y[lo:hi].copy()
    for other in neighbours:
        rest -= other.area * line_counts(xs, d[lo:hi], other.position, other.fwhm, other.tail_fraction,
                                         other.tail_length)
    weight = 1.0 / np.sqrt(np.maximum(y[lo:hi], MIN_VARIANCE) if variance is None else variance[lo:hi])
    sigma = line.fwhm / FWHM_TO_SIGMA
    u = (xs - line.position) / line.fwhm
    as_line = _chi_square(u, _shape(xs, line.position, sigma), rest, weight, None)
    as_step = min(_chi_square(u, 0.5 * _erfc((xs - line.position - offset * line.fwhm) / (math.sqrt(2.0) * sigma)),
                              rest, weight, 0.0) for offset in EDGE_OFFSETS)
    scatter = max(1.0, as_line / (len(xs) - 3))
    return (as_step - as_line) / scatter >= STEP_MARGIN


# Abramowitz and Stegun 7.1.26: erfc(z) = t exp(-z^2) (a1 t + ... + a5 t^5), t = 1 / (1 + p z),
# for z >= 0, to 1.5e-7: NumPy has no erfc, and SciPy's import costs a run more than the steps.
ERFC_P = 0.3275911
ERFC_A = (0.254829592, -0.284496736, 1.421413741, -1.453152027, 1.061405429)


def _erfc(values: NDArray[np.float64]) -> NDArray[np.float64]:
    """The complementary error function of each value (ERFC_A)."""
    z = np.abs(values)
    t = 1.0 / (1.0 + ERFC_P * z)
    series = np.zeros_like(t)
    for a in reversed(ERFC_A):
        series = (series + a) * t
    upper = series * np.exp(-z * z)
    result: NDArray[np.float64] = np.where(values >= 0.0, upper, 2.0 - upper)
    return result


def _chi_square(u: NDArray[np.float64], column: NDArray[np.float64], target: NDArray[np.float64],
                weight: NDArray[np.float64], least: float | None) -> float:
    """The weighted least-squares chi-square of target by a straight line in u and `column`,
    the column's coefficient held at `least` or above when given (then a fit without it
    where it would fall below, as where the line alone explains the column)."""
    design = np.stack([np.ones_like(u), u, column], axis=1)
    errors = 1.0 / weight
    solution, _ = weighted_least_squares(design, target, errors)
    if solution is None or (least is not None and solution[2] < least):
        design = design[:, :2]
        solution, _ = weighted_least_squares(design, target, errors)
        if solution is None:
            return math.inf
    return float(np.sum(((design @ solution - target) * weight) ** 2))


def untried(candidates: NDArray[np.intp], x: NDArray[np.float64], fwhm: NDArray[np.float64],
            taken: NDArray[np.float64]) -> NDArray[np.intp]:
    """The candidates farther than APART_FWHM of their expected FWHM from every position
    `taken` (the peaks found and the candidates fitted before)."""
    if len(candidates) == 0 or len(taken) == 0:
        return candidates
    kept: NDArray[np.intp] = candidates[_nearest(x[candidates], taken) > APART_FWHM * fwhm[candidates]]
    return kept


def _nearest(positions: NDArray[np.float64], taken: NDArray[np.float64]) -> NDArray[np.float64]:
    """The distance of each position from the nearest of `taken` (not empty)."""
    taken = np.sort(taken)
    after = np.clip(np.searchsorted(taken, positions), 0, len(taken) - 1)
    before = np.clip(after - 1, 0, len(taken) - 1)
    distance: NDArray[np.float64] = np.minimum(np.abs(taken[after] - positions), np.abs(taken[before] - positions))
    return distance


def kept_near(candidates: NDArray[np.float64], peaks: Sequence[Peak], fwhm: NDArray[np.float64]) -> NDArray[np.float64]:
    """The candidate positions within APART_FWHM of their expected FWHM (`fwhm`) of a peak."""
    if len(candidates) == 0 or not peaks:
        return candidates[:0]
    kept: NDArray[np.float64] = candidates[_nearest(candidates, np.array([p.position for p in peaks])) <= APART_FWHM * fwhm]
    return kept


def new_lines(before: Sequence[Peak], after: Sequence[Peak], counts: bool) -> list[Peak]:
    """The lines a joint fit (`after`) adds to the peaks `before`, where it keeps each of
    them (a peak within SAME_FWHM of it) and they are no residual of a neighbour's shape
    (SHAPE_SHARE; `counts`: a detector's, see shaped); none where it lost one, which then
    describes the neighbourhood otherwise than the peaks' own fits."""
    kept = [any(abs(a.position - b.position) < SAME_FWHM * b.fwhm for b in before) for a in after]
    if not all(any(abs(a.position - b.position) < SAME_FWHM * b.fwhm for a in after) for b in before):
        return []
    return [a for a, known in zip(after, kept) if not known and not shaped(a.position, a.area, before, counts)]


def shaped(position: float, area: float, neighbours: Iterable[Peak], counts: bool) -> bool:
    """Whether a line of `area` at `position` may be what a Gaussian leaves of a neighbour's
    own shape: within SHAPE_FWHM of it, in counts above it only within HIGH_SIDE_FWHM."""
    above = HIGH_SIDE_FWHM if counts else SHAPE_FWHM
    return any(-SHAPE_FWHM * n.fwhm < position - n.position < above * n.fwhm
               and (BROADENED in n.flags or area < SHAPE_SHARE * n.area) for n in neighbours)


def merged(peaks: Sequence[Peak], lines: Sequence[Peak]) -> list[Peak]:
    """The peaks with the flank lines, most significant first, that lie farther than
    SAME_FWHM of their FWHM from every peak kept before them: two candidates may have
    found one line."""
    result = list(peaks)
    for line in sorted(lines, key=lambda p: -p.significance):
        if all(abs(line.position - p.position) >= SAME_FWHM * max(line.fwhm, p.fwhm) for p in result):
            result.append(line)
    return result
