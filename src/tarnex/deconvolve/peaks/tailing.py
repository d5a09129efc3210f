"""Whether a fitted region's lines have low-energy tails: its Gaussians against the same fit with
a tail on every peak (tail.py), nested models told apart by a likelihood-ratio test.

Judged from a Gaussian fit's residuals alone, a tail is found on pure Gaussians by chance too
often (their scatter on the low side is one more way to be unlucky); with the tail in the
model, the fit with tails must gain more chi-square than its two extra parameters a peak gain
on pure Gaussians. Where the noise is Poisson, each fit's weighted chi-square (weights renewed
from its own model) approaches -2 log of its likelihood, so the fall from the Gaussian fit to
the tailed one is the ratio's statistic, on 2 extra parameters a peak. The tail share has no
meaning at zero and cannot go below it, so that statistic is not chi-square distributed: its
limit is a nominal chance far below the false alarm wanted, chosen by measuring how often pure
Gaussians pass it (tests/tool/peaks/test_tailing.py). Where the fit with tails is still poor,
the fall is counted in units of its chi-square per degree of freedom (the F test's
denominator), so that a region no model describes does not pass for a tailed one. Intensities
with an estimated noise level are not tested: the statistic is only as good as the estimate.
"""

from __future__ import annotations

import functools
import math
from collections.abc import Generator
from dataclasses import replace

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.peaks import tail
from tarnex.deconvolve.peaks.fit import FitRequest, GaussianFit
from tarnex.deconvolve.peaks.noise import MIN_VARIANCE
from tarnex.deconvolve.peaks.peak import Peak
from tarnex.deconvolve.peaks.shape import model
from tarnex.deconvolve.spectra.axis import spacing
from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA
from tarnex.deconvolve.spectra.least_squares import weighted_least_squares


TAILING = "tailing"
# The nominal chance of the chi-square limit that the fall must pass; the false alarms it
# gives on pure Gaussians are measured, not this.
NOMINAL_CHANCE = 1e-3
# A tailed fit describes the lines of the Gaussian one: centres within this share of their
# FWHM, widths within this range of theirs; else it found something else in the window.
SAME_CENTRE = 0.5
SAME_WIDTH = (0.5, 1.1)
# Under a detector's line the continuum steps down (photons scattered more than once fill the
# valley up to the line), which a tail would take for its own: the tails must explain the region
# better than steps at the lines by this much chi-square (three standard deviations of one
# parameter).
STEP_MARGIN = 9.0
# A weak line unresolved below a strong one is the other shape of a low-side excess (Ba-133's
# 79.6 keV beside its 81.0, an escape peak): the tails must also explain the region better than
# a Gaussian added below each tailed line, this many of its FWHMs or more from it, would.
COMPANION_FWHM = 0.5
# Each added line starts one tail decay length below its line, within this range of FWHMs.
COMPANION_REACH = (COMPANION_FWHM, 1.5)
# In a region of several peaks, a peak is flagged where its own tail share is this many
# standard deviations above zero (one peak's tail may carry the region's gain).
SHARE_DEVIATIONS = 2.0

Tested = Generator[FitRequest, GaussianFit | None, tuple[GaussianFit, tuple[bool, ...]]]


def tested(fit: GaussianFit, request: FitRequest) -> Tested:
    """The fit of `request` to keep, the Gaussian `fit` or the same peaks with tails, and which
    peaks are tailing; asks for the tailed fit and, where it holds, the fit with a line below
    each tailed one (job steps of fit.fit_together)."""
    count = len(fit.centre)
    untailed = (fit, (False,) * count)
    if request.variance is not None or request.tailed:
        return untailed
    tailed = yield replace(request, centres=fit.centre.tolist(), fwhms=fit.fwhm.tolist(), tailed=True)
    flagged = _tails_hold(fit, tailed, request)
    if tailed is None or flagged is None:
        return untailed
    doublets = yield _with_lines_below(request, fit, tailed, flagged)
    if _lines_below_explain_better(doublets, tailed, count, int(np.count_nonzero(flagged))):
        return untailed
    return tailed, tuple(bool(flag) for flag in flagged)


def _tails_hold(fit: GaussianFit, tailed: GaussianFit | None, request: FitRequest) -> NDArray[np.bool_] | None:
    """Which peaks of the tailed fit are tailing where its tails hold against the Gaussians and
    a step of the continuum, else None."""
    # A share at its bound: the shape is not a line's with a tail (tail.FRACTION_RANGE).
    if (tailed is None or tailed.tail is None or np.any(tailed.tail.fraction >= tail.FRACTION_RANGE[1])
            or not _same_lines(fit, tailed)):
        return None
    count = len(fit.centre)
    dof = len(np.asarray(request.x)) - 2 - tail.TAILED_PARAMETERS * count
    gain = fit.cost - tailed.cost
    if not (dof > 0 and gain > chi2_quantile(2 * count, NOMINAL_CHANCE) * max(1.0, tailed.cost / dof)):
        return None
    if not _beats_a_step(request, tailed):
        return None
    share = tailed.tail.fraction
    flagged: NDArray[np.bool_] = share >= SHARE_DEVIATIONS * tailed.tail.fraction_sigma if count > 1 else share > 0.0
    return flagged if flagged.any() else None


def _with_lines_below(request: FitRequest, fit: GaussianFit, tailed: GaussianFit,
                      flagged: NDArray[np.bool_]) -> FitRequest:
    """The Gaussian fit's request with a line added below each flagged peak, started where its
    tail's counts lie (COMPANION_REACH), the added ones last."""
    assert tailed.tail is not None
    chosen = np.flatnonzero(flagged)
    reach = np.clip(tailed.tail.length[chosen], *COMPANION_REACH)
    below = tailed.centre[chosen] - reach * tailed.fwhm[chosen]
    return replace(request, centres=fit.centre.tolist() + below.tolist(),
                   fwhms=fit.fwhm.tolist() + tailed.fwhm[chosen].tolist())


def _lines_below_explain_better(doublets: GaussianFit | None, tailed: GaussianFit, count: int, added: int) -> bool:
    """Whether the lines of `tailed` with `added` Gaussians below them (`doublets`, the added
    ones last) explain the region better than the tails, by Akaike's criterion (2 a parameter):
    each added line distinct, of positive area and COMPANION_FWHM or more from its line."""
    if doublets is None:
        return False
    companions = slice(count, count + added)
    gaps = np.min(np.abs(doublets.centre[companions, None] - doublets.centre[None, :count]), axis=1)
    distinct = np.all(doublets.area[companions] > 0.0) and np.all(gaps >= COMPANION_FWHM * doublets.fwhm[:count].min())
    extra = tail.GAUSSIAN_PARAMETERS * added - (tail.TAILED_PARAMETERS - tail.GAUSSIAN_PARAMETERS) * count
    return bool(distinct and doublets.cost + 2.0 * extra < tailed.cost)


def _same_lines(fit: GaussianFit, tailed: GaussianFit) -> bool:
    """Whether the tailed fit's lines are the Gaussian fit's: each centre within SAME_CENTRE of
    its FWHM, each FWHM within SAME_WIDTH of it (a tail takes the low flank's counts from the
    Gaussian, which only narrows it)."""
    moved = np.abs(tailed.centre - fit.centre) <= SAME_CENTRE * fit.fwhm
    ratio = tailed.fwhm / fit.fwhm
    return bool(np.all(moved & (ratio >= SAME_WIDTH[0]) & (ratio <= SAME_WIDTH[1])))


def _beats_a_step(request: FitRequest, tailed: GaussianFit) -> bool:
    """Whether the tails explain the region better than a step of the continuum under each line
    would, at the tailed fit's centres, widths and decays (linear fits of a line, the lines and
    their tails or steps, weighed by the tailed fit's model)."""
    assert tailed.tail is not None
    x = np.asarray(request.x, dtype=np.float64)
    y = np.asarray(request.y, dtype=np.float64)
    step = spacing(x) if request.step is None else np.asarray(request.step, dtype=np.float64)
    errors = np.sqrt(np.maximum(model(tailed, x, step), MIN_VARIANCE))
    line = [np.ones_like(x), x - x.mean()]
    lines, tails, steps = [], [], []
    for centre, fwhm, length in zip(tailed.centre.tolist(), tailed.fwhm.tolist(), tailed.tail.length.tolist()):
        sigma = fwhm / FWHM_TO_SIGMA
        t = (x - centre) / sigma
        lines.append(step * tail.line_density(x, centre, fwhm))
        tails.append(step * tail.density(t, length * FWHM_TO_SIGMA, sigma))
        steps.append(0.5 * np.asarray(tail.erfc(t / math.sqrt(2.0)), dtype=np.float64))

    def chi_square(columns: list[NDArray[np.float64]]) -> float:
        design = np.stack(line + lines + columns, axis=1)
        solution, _ = weighted_least_squares(design, y, errors)
        return math.inf if solution is None else float(np.sum(((design @ solution - y) / errors) ** 2))

    return chi_square(steps) - chi_square(tails) > STEP_MARGIN


@functools.lru_cache(maxsize=64)
def chi2_quantile(dof: int, chance: float) -> float:
    """The value an even number `dof` of chi-square degrees of freedom exceeds with `chance`:
    its survival e^(-x/2) sum_(j < dof/2) (x/2)^j / j! solved by bisection."""
    def survival(x: float) -> float:
        term = total = 1.0
        for j in range(1, dof // 2):
            term *= 0.5 * x / j
            total += term
        return math.exp(-0.5 * x) * total

    low, high = 0.0, 1.0
    while survival(high) > chance:
        low, high = high, 2.0 * high
    for _ in range(100):
        middle = 0.5 * (low + high)
        low, high = (middle, high) if survival(middle) > chance else (low, middle)
    return high


def marked(peaks: list[Peak], fit: GaussianFit, tailing: tuple[bool, ...]) -> list[Peak]:
    """The peaks of `fit` (in its order) with their tails where it has them, flagged TAILING
    where `tailing` says, each height that of its whole shape at its centre."""
    if fit.tail is None:
        return peaks
    shown = fit.tail
    marked_peaks = []
    for k, peak in enumerate(peaks):
        fraction, length = float(shown.fraction[k]), float(shown.length[k])
        centre = np.array([peak.position])
        whole = float(tail.line_density(centre, peak.position, peak.fwhm, fraction, length)[0])
        alone = float(tail.line_density(centre, peak.position, peak.fwhm)[0])
        marked_peaks.append(replace(peak, height=peak.height * whole / alone,
                                    flags=peak.flags + ((TAILING,) if tailing[k] else ()),
                                    tail_fraction=fraction, tail_fraction_sigma=float(shown.fraction_sigma[k]),
                                    tail_length=length, tail_length_sigma=float(shown.length_sigma[k])))
    return marked_peaks
