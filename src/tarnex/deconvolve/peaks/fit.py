"""Gaussians on a straight-line background, fitted to counts.

Areas are in counts: the model of a sample is its background plus area * spacing * Gaussian
density at the sample, so on a calibrated axis the area does not depend on the channel width.
Counts of lines a few channels wide or narrower are their density integrated over each channel
(`binned`): at the centre alone, a channel of a line one channel wide misstates its counts by
tens of percent and the fit widens the line to make up for it.

A spectrum asks for hundreds to thousands of small fits. Their Levenberg-Marquardt iterations
run natively (tarnex.utils.numerics.native.peakfit): written in NumPy, each iteration cost its
call overhead many times over. The fits of one peak count are stacked, padded to one window
length, so that the native call and the covariances after it are one for the stack. The native
call also leaves the normal matrices and costs at the results, so the model and its derivatives
are written once, natively; here the matrices are only inverted.
"""

from __future__ import annotations

import math
from collections import defaultdict
from collections.abc import Generator, Sequence
from dataclasses import dataclass
from typing import TypeVar

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarnex.deconvolve.peaks import tail
from tarnex.deconvolve.spectra.axis import spacing
from tarnex.deconvolve.spectra.background import snip
from tarnex.deconvolve.peaks.noise import MIN_VARIANCE
from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA
from tarnex.deconvolve.spectra.least_squares import inverse
from tarnex.deconvolve.spectra.medians import median
from tarnex.utils.numerics.native import peakfit



@dataclass(frozen=True)
class GaussianFit:
    """Gaussians on a straight-line background, fitted to the samples of a window."""

    centre: NDArray[np.float64]
    fwhm: NDArray[np.float64]
    area: NDArray[np.float64]
    centre_sigma: NDArray[np.float64]
    fwhm_sigma: NDArray[np.float64]
    area_sigma: NDArray[np.float64]
    significance: NDArray[np.float64]  # area over its spread were the window background alone
    line: tuple[float, float, float, float]  # intercept, slope, centre and scale of the line's variable
    cost: float = math.nan  # the weighted sum of squared residuals at the fit
    tail: tail.Tail | None = None  # each peak's low-side tail, in a fit asked with tails
    binned: bool = False  # each sample the lines' integral over its channel (tail.line_counts)

    def background_at(self, position: float) -> float:
        b0, b1, middle, scale = self.line
        return b0 + b1 * (position - middle) / scale


@dataclass(frozen=True)
class FitRequest:
    """The arguments of one fit_gaussians call."""

    x: ArrayLike
    y: ArrayLike
    centres: Sequence[float]
    fwhms: Sequence[float]
    step: ArrayLike | None = None
    guess: ArrayLike | None = None
    variance: ArrayLike | None = None  # of each sample, fixed; None: Poisson, the model's own
    tailed: bool = False  # each peak with a low-side tail (tail.py)


def fit_gaussians(x: ArrayLike, y: ArrayLike, centres: Sequence[float], fwhms: Sequence[float],
                  step: ArrayLike | None = None, guess: ArrayLike | None = None,
                  variance: ArrayLike | None = None) -> GaussianFit | None:
    """Fit Gaussians starting at `centres` with widths `fwhms` on a straight line to the
    counts y at x, by Poisson-weighted least squares (Levenberg-Marquardt, the weights
    renewed from the model until they settle, which approaches the Poisson maximum
    likelihood). `step` is the axis width of each sample (default: from x); `guess`, a
    background to start the line from (default: the samples' lower envelope); `variance`, a
    fixed variance of each sample for intensities that are not counts (then the weights are
    not renewed). None when the fit does not converge to finite values."""
    return fit_many([FitRequest(x, y, centres, fwhms, step, guess, variance)])[0]


def fit_many(requests: Sequence[FitRequest]) -> list[GaussianFit | None]:
    """fit_gaussians of each request, in order; fits of one peak count and of windows of
    about one length solved together. A window too short for its peaks has no fit."""
    results: list[GaussianFit | None] = [None] * len(requests)
    by_shape: defaultdict[tuple[int, int, bool, bool, bool], list[int]] = defaultdict(list)
    for i, request in enumerate(requests):
        length, count = np.shape(request.x)[0], len(request.centres)
        if length >= tail.per_peak(request.tailed) * count + 3:
            key = (count, _length_class(length), request.variance is not None, request.tailed, _binned(request))
            by_shape[key].append(i)
    for (*_, binned), members in by_shape.items():
        for i, fit in zip(members, _fit_stack([requests[i] for i in members], binned)):
            results[i] = fit
    return results


def _binned(request: FitRequest) -> bool:
    """Whether the request's lines are fitted as their integrals over each channel: counts, the
    narrowest line's start narrower than tail.BINNED_BELOW channels of the window's typical width."""
    if request.variance is not None or len(request.fwhms) == 0:
        return False
    x = np.asarray(request.x, dtype=np.float64)
    step = spacing(x) if request.step is None else np.asarray(request.step, dtype=np.float64)
    return tail.binned(min(request.fwhms), float(median(step)))


# Windows padded to one length differ by at most this factor: padding costs as much as data.
LENGTH_RATIO = 2.0


def _length_class(length: int) -> int:
    return int(math.log(length) / math.log(LENGTH_RATIO))


Result = TypeVar("Result")
Job = Generator[FitRequest, GaussianFit | None, Result]


def fit_together(jobs: Sequence[Job[Result]]) -> list[Result]:
    """The results of jobs that each ask for one fit at a time (yielding a FitRequest, sent
    back its fit) and decide from it what to fit next. The fits asked for at each turn are
    solved together by fit_many."""
    results: dict[int, Result] = {}
    asked: dict[int, FitRequest] = {}

    def advance(i: int, fit: GaussianFit | None, first: bool) -> None:
        try:
            asked[i] = next(jobs[i]) if first else jobs[i].send(fit)
        except StopIteration as done:
            results[i] = done.value

    for i in range(len(jobs)):
        advance(i, None, True)
    while asked:
        turn = list(asked.items())
        asked.clear()
        for (i, _), fit in zip(turn, fit_many([request for _, request in turn])):
            advance(i, fit, False)
    return [results[i] for i in range(len(jobs))]


class _Stack:
    """Fits of one peak count side by side, padded to one length with samples that weigh
    nothing (step 0, so no peak reaches them): parameters [b0, b1, (area, centre, log sigma)
    per peak], the line's variable u = (x - middle) / scale of each window."""

    def __init__(self, requests: Sequence[FitRequest], binned: bool):
        rows, count = len(requests), len(requests[0].centres)
        length = max(np.shape(request.x)[0] for request in requests)
        self.x, self.y, self.step, self.guess, self.valid = (np.zeros((rows, length)) for _ in range(5))
        # 1 / variance of each sample when it is fixed (nothing on padding); None for Poisson.
        self.fixed = np.zeros((rows, length)) if requests[0].variance is not None else None
        ends = np.empty((rows, 2))
        for row, request in enumerate(requests):
            self._fill(row, request, ends[row])
        self.middle, self.scale = 0.5 * (ends[:, 0] + ends[:, 1]), 0.5 * (ends[:, 1] - ends[:, 0])
        self.scale[self.scale == 0.0] = 1.0
        self.u = (self.x - self.middle[:, None]) / self.scale[:, None]
        self.start, self.lower, self.upper = self._starts(requests, count, ends)
        self.tailed, self.binned = requests[0].tailed, binned
        if self.tailed:
            self.start, self.lower, self.upper = tail.with_tails(self.start, self.lower, self.upper)

    def _fill(self, row: int, request: FitRequest, ends: NDArray[np.float64]) -> None:
        x = np.asarray(request.x, dtype=np.float64)
        y = np.asarray(request.y, dtype=np.float64)
        n = len(x)
        self.x[row, :n], self.x[row, n:] = x, x[-1]
        self.y[row, :n] = y
        self.step[row, :n] = spacing(x) if request.step is None else request.step
        self.guess[row, :n] = snip(y, max(1, n // 4)) if request.guess is None else request.guess
        self.valid[row, :n] = 1.0
        if self.fixed is not None:
            self.fixed[row, :n] = 1.0 / np.asarray(request.variance, dtype=np.float64)
        ends[0], ends[1] = x[0], x[-1]

    def _starts(self, requests: Sequence[FitRequest], count: int, ends: NDArray[np.float64]) -> tuple[
            NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
        """(start, lower, upper) of every fit: the line through the guess of the background,
        each peak's excess over it, centres inside the window and widths between a twentieth
        of a sample and the window."""
        rows = len(requests)
        centres = np.array([request.centres for request in requests], dtype=np.float64).reshape(rows, count)
        fwhms = np.array([request.fwhms for request in requests], dtype=np.float64).reshape(rows, count)
        slope, intercept = _straight_lines(self.u, self.guess, self.valid)
        # Within one FWHM of the centre lie 98 % of a Gaussian's area.
        near = (np.abs(self.x[:, :, None] - centres[:, None, :]) <= fwhms[:, None, :]) & (self.valid[:, :, None] > 0)
        excess = np.sum((self.y - self.guess)[:, :, None] * near, axis=1) / 0.98
        params = np.empty((rows, 2 + 3 * count))
        params[:, 0], params[:, 1] = intercept, slope
        params[:, 2::3], params[:, 3::3], params[:, 4::3] = np.maximum(excess, 1.0), centres, np.log(fwhms / FWHM_TO_SIGMA)
        lower, upper = np.full(params.shape, -np.inf), np.full(params.shape, np.inf)
        lower[:, 3::3], upper[:, 3::3] = ends[:, :1], ends[:, 1:]
        smallest_step = np.min(np.where(self.valid > 0, self.step, np.inf), axis=1)
        lower[:, 4::3] = np.log(0.05 * smallest_step / FWHM_TO_SIGMA)[:, None]
        upper[:, 4::3] = np.log(ends[:, 1] - ends[:, 0])[:, None]
        return np.clip(params, lower, upper), lower, upper


def _straight_lines(u: NDArray[np.float64], v: NDArray[np.float64],
                    valid: NDArray[np.float64]) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """(slope, intercept) of the least-squares line through the valid (u, v) of each row."""
    n = np.sum(valid, axis=1)
    mean_u, mean_v = np.sum(u * valid, axis=1) / n, np.sum(v * valid, axis=1) / n
    du = (u - mean_u[:, None]) * valid
    slope = np.sum(du * (v - mean_v[:, None]), axis=1) / np.sum(du * du, axis=1)
    return slope, mean_v - slope * mean_u


@dataclass(frozen=True)
class _Descent:
    """What the native fitter leaves of a stack: the parameters, which fits failed (a cost that
    was not finite), and at the parameters the normal matrices J^T W J with the fit's weights
    and with the weights of the line alone, and the costs."""

    p: NDArray[np.float64]
    failed: NDArray[np.bool_]
    normal: NDArray[np.float64]
    null_normal: NDArray[np.float64]
    cost: NDArray[np.float64]


def _descend(stack: _Stack) -> _Descent:
    """The native Levenberg-Marquardt on the stack: each fit at its own damping, with Poisson
    weights renewed from the model until the parameters settle, or the fixed ones."""
    p = np.array(stack.start, dtype=np.float64, order="C")
    rows, size = p.shape
    failed = np.zeros(rows, dtype=np.int64)
    normal, null_normal = np.empty((rows, size, size)), np.empty((rows, size, size))
    cost = np.empty(rows)
    fixed = None if stack.fixed is None else stack.fixed.ravel()
    peakfit.descend(stack.x.ravel(), stack.u.ravel(), stack.step.ravel(), stack.valid.ravel(), fixed,
                    stack.y.ravel(), stack.lower.ravel(), stack.upper.ravel(), MIN_VARIANCE, p.ravel(), failed,
                    normal.ravel(), null_normal.ravel(), cost, stack.tailed, stack.binned)
    return _Descent(p, failed.astype(bool), normal, null_normal, cost)


@np.errstate(all="ignore")  # a failed fit's values may overflow; it is reported as failed
def _fit_stack(requests: Sequence[FitRequest], binned: bool) -> list[GaussianFit | None]:
    stack = _Stack(requests, binned)
    descent = _descend(stack)
    p, failed, cost = descent.p, descent.failed, descent.cost
    fitted, invertible = _covariances(descent.normal)
    null, null_invertible = _covariances(descent.null_normal)
    var = np.diagonal(fitted, axis1=1, axis2=2)
    good = ~failed & invertible & null_invertible & np.all(np.isfinite(p), axis=1)
    good &= np.all(np.isfinite(var) & (var >= 0.0), axis=1)
    whole = np.sqrt(np.maximum(var, 0.0))
    # A tailed fit's Gaussian parameters, laid out as a Gaussian fit's.
    gaussian = tail.gaussian_columns(p.shape[1], stack.tailed)
    p, root, null = p[:, gaussian], whole[:, gaussian], null[:, gaussian][:, :, gaussian]
    sigma = np.exp(p[:, 4::3])
    area = p[:, 2::3]
    null_sigma = np.sqrt(np.maximum(np.diagonal(null, axis1=1, axis2=2)[:, 2::3], 0.0))
    significance = np.where(null_sigma > 0, area / np.where(null_sigma > 0, null_sigma, 1.0), np.inf)
    return [GaussianFit(
        centre=p[row, 3::3],
        fwhm=FWHM_TO_SIGMA * sigma[row],
        area=area[row],
        centre_sigma=root[row, 3::3],
        fwhm_sigma=FWHM_TO_SIGMA * sigma[row] * root[row, 4::3],  # d(sigma) = sigma d(log sigma)
        area_sigma=root[row, 2::3],
        significance=significance[row],
        line=(float(p[row, 0]), float(p[row, 1]), float(stack.middle[row]), float(stack.scale[row])),
        cost=float(cost[row]),
        tail=tail.fitted(descent.p[row], whole[row]) if stack.tailed else None,
        binned=stack.binned,
    ) if good[row] else None for row in range(len(requests))]


def _covariances(normal: NDArray[np.float64]) -> tuple[NDArray[np.float64], NDArray[np.bool_]]:
    """The inverse of each stacked normal matrix (NaN where singular), and which were not
    singular."""
    try:
        return np.asarray(np.linalg.inv(normal), dtype=np.float64), np.ones(len(normal), dtype=bool)
    except np.linalg.LinAlgError:  # one is singular: find which
        each = [inverse(matrix) for matrix in normal]
        singular = np.full(normal.shape[1:], np.nan)
        return np.array([singular if c is None else c for c in each]), np.array([c is not None for c in each])
