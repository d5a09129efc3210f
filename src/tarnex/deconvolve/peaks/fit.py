"""Gaussians on a straight-line background, fitted to counts; and the one weighted least-squares
step every fit of the tool stands on.

Areas are in counts: the model of a sample is its background plus area * spacing * Gaussian
density at the sample, so on a calibrated axis the area does not depend on the channel width.

A spectrum asks for hundreds to thousands of small fits. Their Levenberg-Marquardt iterations
run natively (tarnex.utils.numerics.native.peakfit): written in NumPy, each iteration cost its
call overhead many times over. The fits of one peak count are stacked, padded to one window
length, so that the native call and the covariances after it are one for the stack.
"""

from __future__ import annotations

import math
from collections import defaultdict
from collections.abc import Generator, Sequence
from dataclasses import dataclass
from typing import Any, TypeVar

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarnex.deconvolve.background import snip, spacing
from tarnex.deconvolve.gaussian import FWHM_TO_SIGMA
from tarnex.utils.numerics.native import peakfit

# Poisson weights use at least this variance, so that empty samples do not pull the fit.
MIN_VARIANCE = 1.0
SQRT_2PI = math.sqrt(2.0 * math.pi)


def covariance(design: NDArray[np.float64], weight: NDArray[np.float64] | None = None) -> NDArray[np.float64] | None:
    """(design^T W design)^-1, the covariance of the coefficients of a least-squares fit with
    weights W (None: the rows of `design` are already divided by their errors); None when
    the normal matrix is singular."""
    weighted = design if weight is None else weight[:, None] * design
    try:
        return np.asarray(np.linalg.inv(design.T @ weighted), dtype=np.float64)
    except np.linalg.LinAlgError:
        return None


def weighted_least_squares(design: NDArray[np.float64], target: NDArray[np.float64],
                           errors: NDArray[np.float64]) -> tuple[Any, Any]:
    """(solution, covariance) of design @ solution = target, weighted by 1 / errors^2, or
    (None, None) when it has no finite solution."""
    scaled = design / errors[:, None]
    try:
        solution, *_ = np.linalg.lstsq(scaled, target / errors, rcond=None)
    except np.linalg.LinAlgError:
        return None, None
    spread = covariance(scaled)
    if spread is None or not (np.all(np.isfinite(solution)) and np.all(np.isfinite(spread))):
        return None, None
    return solution, spread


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
    about one length solved together."""
    results: list[GaussianFit | None] = [None] * len(requests)
    by_shape: defaultdict[tuple[int, int, bool], list[tuple[int, _Problem]]] = defaultdict(list)
    for i, request in enumerate(requests):
        problem = _Problem.of(request)
        if problem is not None:
            key = (problem.count, _length_class(len(problem.x)), problem.variance is not None)
            by_shape[key].append((i, problem))
    for members in by_shape.values():
        for (i, _), fit in zip(members, _fit_stack([problem for _, problem in members])):
            results[i] = fit
    return results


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


@dataclass(frozen=True)
class _Problem:
    """One fit's window and start: parameters [b0, b1, (area, centre, log sigma) per peak],
    the line's variable u = (x - middle) / scale."""

    x: NDArray[np.float64]
    y: NDArray[np.float64]
    step: NDArray[np.float64]
    u: NDArray[np.float64]
    middle: float
    scale: float
    start: NDArray[np.float64]
    lower: NDArray[np.float64]
    upper: NDArray[np.float64]
    variance: NDArray[np.float64] | None

    @property
    def count(self) -> int:
        return (len(self.start) - 2) // 3

    @classmethod
    def of(cls, request: FitRequest) -> _Problem | None:
        """The problem of a request, or None when its window is too short for its peaks."""
        x = np.asarray(request.x, dtype=np.float64)
        y = np.asarray(request.y, dtype=np.float64)
        d = spacing(x) if request.step is None else np.asarray(request.step, dtype=np.float64)
        count = len(request.centres)
        if len(x) < 3 * count + 3:
            return None
        middle = 0.5 * (x[0] + x[-1])
        scale = 0.5 * (x[-1] - x[0]) or 1.0
        u = (x - middle) / scale
        guess = snip(y, max(1, len(x) // 4)) if request.guess is None else np.asarray(request.guess, dtype=np.float64)
        slope, intercept = _straight_line(u, guess)
        params = [intercept, slope]
        for c, w in zip(request.centres, request.fwhms):
            # Within one FWHM of the centre lie 98 % of a Gaussian's area.
            excess = float(np.sum((y - guess)[np.abs(x - c) <= w])) / 0.98
            params += [max(excess, 1.0), c, math.log(w / FWHM_TO_SIGMA)]
        lower = np.full(2 + 3 * count, -np.inf)
        upper = np.full(2 + 3 * count, np.inf)
        # Centres stay inside the window and widths between a twentieth of a sample and the window.
        lower[3::3], upper[3::3] = x[0], x[-1]
        lower[4::3] = math.log(0.05 * float(np.min(d)) / FWHM_TO_SIGMA)
        upper[4::3] = math.log(float(x[-1] - x[0]))
        start = np.clip(np.array(params, dtype=np.float64), lower, upper)
        variance = None if request.variance is None else np.asarray(request.variance, dtype=np.float64)
        return cls(x, y, d, u, middle, scale, start, lower, upper, variance)


def _straight_line(u: NDArray[np.float64], v: NDArray[np.float64]) -> tuple[float, float]:
    """(slope, intercept) of the least-squares line through (u, v)."""
    du = u - u.mean()
    slope = float(np.dot(du, v - v.mean()) / np.dot(du, du))
    return slope, float(v.mean() - slope * u.mean())


class _Stack:
    """Problems of one peak count side by side, padded to one length with samples that weigh
    nothing (step 0, so no peak reaches them)."""

    def __init__(self, x: NDArray[np.float64], u: NDArray[np.float64], step: NDArray[np.float64],
                 valid: NDArray[np.float64], lower: NDArray[np.float64], upper: NDArray[np.float64],
                 fixed: NDArray[np.float64] | None = None):
        self.x, self.u, self.step, self.valid, self.lower, self.upper = x, u, step, valid, lower, upper
        # 1 / variance of each sample when it is fixed (nothing on padding); None for Poisson.
        self.fixed = fixed

    @classmethod
    def of(cls, problems: Sequence[_Problem]) -> tuple[_Stack, NDArray[np.float64]]:
        """The stack and its counts."""
        length = max(len(p.x) for p in problems)

        def padded(values: list[NDArray[np.float64]], fill: list[float]) -> NDArray[np.float64]:
            out = np.empty((len(values), length))
            for row, (v, f) in enumerate(zip(values, fill)):
                out[row, :len(v)] = v
                out[row, len(v):] = f
            return out

        zeros = [0.0] * len(problems)
        fixed = None
        if problems[0].variance is not None:
            fixed = padded([1.0 / p.variance for p in problems if p.variance is not None], zeros)
        stack = cls(padded([p.x for p in problems], [float(p.x[-1]) for p in problems]),
                    padded([p.u for p in problems], [float(p.u[-1]) for p in problems]),
                    padded([p.step for p in problems], zeros),
                    padded([np.ones(len(p.x)) for p in problems], zeros),
                    np.array([p.lower for p in problems]), np.array([p.upper for p in problems]), fixed)
        return stack, padded([p.y for p in problems], zeros)

    def _parts(self, p: NDArray[np.float64]) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
        """(t, shape, sigma): each peak's standard offsets, its counts per unit area, its width;
        axes (problem, sample, peak)."""
        centre, sigma = p[:, None, 3::3], np.exp(p[:, None, 4::3])
        t = (self.x[:, :, None] - centre) / sigma
        shape = self.step[:, :, None] * np.exp(-0.5 * t * t) / (sigma * SQRT_2PI)
        return t, shape, sigma

    def line(self, p: NDArray[np.float64]) -> NDArray[np.float64]:
        value: NDArray[np.float64] = p[:, :1] + p[:, 1:2] * self.u
        return value

    def value(self, p: NDArray[np.float64]) -> NDArray[np.float64]:
        _, shape, _ = self._parts(p)
        value: NDArray[np.float64] = self.line(p) + np.matmul(shape, p[:, 2::3, None])[:, :, 0]
        return value

    def jacobian(self, p: NDArray[np.float64]) -> NDArray[np.float64]:
        t, shape, sigma = self._parts(p)
        counts = shape * p[:, None, 2::3]
        jac = np.empty(self.x.shape + p.shape[1:])
        jac[:, :, 0] = 1.0
        jac[:, :, 1] = self.u
        jac[:, :, 2::3] = shape
        jac[:, :, 3::3] = counts * t / sigma
        jac[:, :, 4::3] = counts * (t * t - 1.0)  # d/d(log sigma) = sigma d/d(sigma)
        return jac

    def weight(self, model: NDArray[np.float64]) -> NDArray[np.float64]:
        """Weights for a model of the data: Poisson for counts, else the fixed ones; nothing on
        padding."""
        if self.fixed is not None:
            return self.fixed
        weight: NDArray[np.float64] = self.valid / np.maximum(model, MIN_VARIANCE)
        return weight


def _descend(stack: _Stack, y: NDArray[np.float64],
             start: NDArray[np.float64]) -> tuple[NDArray[np.float64], NDArray[np.bool_]]:
    """(the fitted parameters, which fits failed: a cost that was not finite), by the native
    Levenberg-Marquardt: each problem at its own damping, with Poisson weights renewed from the
    model until the parameters settle, or the fixed ones."""
    p = np.array(start, dtype=np.float64, order="C")
    failed = np.zeros(len(p), dtype=np.int64)
    fixed = None if stack.fixed is None else stack.fixed.ravel()
    peakfit.descend(stack.x.ravel(), stack.u.ravel(), stack.step.ravel(), stack.valid.ravel(), fixed, y.ravel(),
                    stack.lower.ravel(), stack.upper.ravel(), MIN_VARIANCE, p.ravel(), failed)
    return p, failed.astype(bool)


@np.errstate(all="ignore")  # a failed fit's values may overflow; it is reported as failed
def _fit_stack(problems: Sequence[_Problem]) -> list[GaussianFit | None]:
    stack, y = _Stack.of(problems)
    p, failed = _descend(stack, y, np.array([problem.start for problem in problems]))
    jac = stack.jacobian(p)
    model = stack.value(p)
    weight = stack.weight(model)
    fitted = _covariances(jac, weight)
    null = _covariances(jac, stack.weight(stack.line(p)))
    cost = np.sum(weight * (y - model) ** 2, axis=1)
    return [None if failed[i] else _result(problem, p[i], fitted[i], null[i], float(cost[i]))
            for i, problem in enumerate(problems)]


def _covariances(design: NDArray[np.float64], weight: NDArray[np.float64]) -> list[NDArray[np.float64] | None]:
    """covariance() of each stacked design with its weights."""
    normal = np.matmul(design.transpose(0, 2, 1), weight[:, :, None] * design)
    try:
        return list(np.linalg.inv(normal))
    except np.linalg.LinAlgError:  # one is singular: find which
        return [covariance(d, w) for d, w in zip(design, weight)]


def _result(problem: _Problem, p: NDArray[np.float64], fitted: NDArray[np.float64] | None,
            null: NDArray[np.float64] | None, cost: float) -> GaussianFit | None:
    if fitted is None or null is None:
        return None
    area, centre, log_sigma = p[2::3], p[3::3], p[4::3]
    sigma = np.exp(log_sigma)
    var = np.diag(fitted)
    if not (np.all(np.isfinite(p)) and np.all(np.isfinite(var)) and np.all(var >= 0)):
        return None
    area_sigma = np.sqrt(var[2::3])
    null_sigma = np.sqrt(np.maximum(np.diag(null)[2::3], 0.0))
    return GaussianFit(
        centre=centre,
        fwhm=FWHM_TO_SIGMA * sigma,
        area=area,
        centre_sigma=np.sqrt(var[3::3]),
        fwhm_sigma=FWHM_TO_SIGMA * sigma * np.sqrt(var[4::3]),  # d(sigma) = sigma d(log sigma)
        area_sigma=area_sigma,
        significance=np.where(null_sigma > 0, area / np.where(null_sigma > 0, null_sigma, 1.0), np.inf),
        line=(float(p[0]), float(p[1]), problem.middle, problem.scale),
        cost=cost,
    )
