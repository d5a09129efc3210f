"""Gaussians on a straight-line background, fitted to counts; and the one weighted least-squares
step every fit of the tool stands on.

Areas are in counts: the model of a sample is its background plus area * spacing * Gaussian
density at the sample, so on a calibrated axis the area does not depend on the channel width.

A spectrum asks for hundreds to thousands of small fits. Each costs NumPy's call overhead
many times over, not arithmetic, so the fits of one peak count are stacked, padded to one
window length, and solved together: one Levenberg-Marquardt iteration of the stack is a few
array operations whatever its depth.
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

    def rows(self, which: NDArray[np.intp]) -> _Stack:
        return _Stack(self.x[which], self.u[which], self.step[which], self.valid[which], self.lower[which],
                      self.upper[which], None if self.fixed is None else self.fixed[which])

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


@np.errstate(all="ignore")  # trial steps may overflow; they are rejected, not reported
def _fit_stack(problems: Sequence[_Problem]) -> list[GaussianFit | None]:
    stack, y = _Stack.of(problems)
    p, failed = _Descent(stack, y, np.array([problem.start for problem in problems])).run()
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


# Each fit is Poisson-weighted least squares with the weights renewed from the model at most
# RENEWALS times; it has settled when no parameter moved by more than SETTLED of itself or
# SETTLED_DEVIATIONS of its standard deviation since the last renewal (a slope near zero
# never settles relative to itself).
RENEWALS = 4
SETTLED = 1e-5
SETTLED_DEVIATIONS = 1e-3
# Levenberg-Marquardt, for each weighting: converged when an iteration lowers the cost by no
# more than TOLERANCE of it, or when neither the step tried nor the one the quadratic model
# predicts would; at most ITERATIONS steps. Damping starts at FIRST_DAMPING (relative to the
# normal matrix's diagonal); past MOST_DAMPING no downhill step is left.
TOLERANCE = 1e-7
FIRST_TOLERANCE = 1e-4
ITERATIONS = 100
# The cost is a chi-square: a fall below SMALLEST_GAIN moves the parameters by a few
# hundredths of their standard deviations at most, however large the cost (a crawl along the
# valley of a degenerate fit, two peaks on one spot, would otherwise take every step it is
# allowed). On the measured spectra a thousandth of that changed no reported value by more
# than 0.04 of its uncertainty and took an eighth more iterations.
SMALLEST_GAIN = 1e-3
FIRST_DAMPING, LEAST_DAMPING, MOST_DAMPING = 1e-3, 1e-12, 1e12


class _Descent:
    """Levenberg-Marquardt on a stack of problems, each at its own damping and weighting.
    The working arrays hold only the problems still running (`ids` says which rows of the
    stack they are): each iteration costs the same few array operations however many ran."""

    def __init__(self, stack: _Stack, y: NDArray[np.float64], p: NDArray[np.float64]):
        count, size = p.shape
        self.result = p.copy()
        self.failed = np.zeros(count, dtype=bool)
        self.ids = np.arange(count)
        self.rows, self.y, self.p = stack, y, p.copy()
        model = stack.value(p)
        self.residual = y - model
        self.weight = stack.weight(model)
        self.cost = np.sum(self.weight * self.residual * self.residual, axis=1)
        self.anchor = self.p.copy()  # where the current weighting started
        self.damping = np.full(count, FIRST_DAMPING)
        self.growth = np.full(count, 2.0)
        self.steps = np.zeros(count, dtype=np.int64)
        self.renewals = np.zeros(count, dtype=np.int64)
        self.normal = np.empty((count, size, size))
        self.gradient = np.empty((count, size))
        self.stale = np.ones(count, dtype=bool)
        self.diagonal = np.arange(size)

    def run(self) -> tuple[NDArray[np.float64], NDArray[np.bool_]]:
        """(the fitted parameters, which fits failed: a cost that was not finite)."""
        self._finish(~np.isfinite(self.cost), failed=True)
        while len(self.ids):
            self._finish(self._iterate())
        return self.result, self.failed

    def _iterate(self) -> NDArray[np.bool_]:
        """One step for every running problem; which of them converged."""
        if self.stale.all():  # the common case: no copies of the rows
            self.normal, self.gradient = _normal_equations(self.rows, self.p, self.weight, self.residual)
            self.stale[:] = False
        elif self.stale.any():
            renew = np.flatnonzero(self.stale)
            self.normal[renew], self.gradient[renew] = _normal_equations(
                self.rows.rows(renew), self.p[renew], self.weight[renew], self.residual[renew])
            self.stale[renew] = False
        step, predicted = _damped_steps(self.normal, self.gradient, self.damping, self.p, self.rows, self.diagonal)
        trial = np.clip(self.p + step, self.rows.lower, self.rows.upper)
        trial_residual = self.y - self.rows.value(trial)
        trial_cost = np.sum(self.weight * trial_residual * trial_residual, axis=1)
        gain = self.cost - trial_cost
        accepted = np.isfinite(trial_cost) & (gain >= 0.0)
        # Rounding-level costs: no real gain taken, none predicted, none lost.
        flat = (predicted <= TOLERANCE * self.cost) & (np.abs(gain) <= TOLERANCE * self.cost)
        # The first Poisson weighting, from the start's model, is always renewed: near its
        # minimum is enough. Fixed weights are the last.
        first = FIRST_TOLERANCE if self.rows.fixed is None else TOLERANCE
        tolerance = np.where(self.renewals == 0, first, TOLERANCE)
        converged = (accepted & ((gain <= tolerance * trial_cost) | (gain <= SMALLEST_GAIN))) | flat
        self.p[accepted], self.residual[accepted], self.cost[accepted] = (
            trial[accepted], trial_residual[accepted], trial_cost[accepted])
        self.stale |= accepted
        # Nielsen's update: damping follows how well the quadratic model predicted the gain.
        quality = np.where(predicted > 0.0, gain / np.where(predicted > 0.0, predicted, 1.0), 1.0)
        shrink = np.maximum(1.0 / 3.0, 1.0 - (2.0 * quality - 1.0) ** 3)
        self.damping = np.where(accepted, np.maximum(self.damping * shrink, LEAST_DAMPING),
                                self.damping * self.growth)
        self.growth = np.where(accepted, 2.0, 2.0 * self.growth)
        self.steps += 1
        ended: NDArray[np.bool_] = converged | (self.damping > MOST_DAMPING) | (self.steps >= ITERATIONS)
        return ended

    def _finish(self, done: NDArray[np.bool_], failed: bool = False) -> None:
        """End the weighting of the problems `done`: renew the weights of those not settled,
        keep the result of the others and drop them from the working arrays."""
        if not done.any():
            return
        if failed:
            self.failed[self.ids[done]] = True
            self._drop(done)
            return
        moved = np.abs(self.p - self.anchor)
        relative = moved / (np.abs(self.p) + 1e-12)
        # In standard deviations (of each parameter alone, from the normal matrix's diagonal).
        deviations = moved * np.sqrt(np.maximum(self.normal[:, self.diagonal, self.diagonal], 0.0))
        self.renewals += done
        still = np.max(np.minimum(relative / SETTLED, deviations / SETTLED_DEVIATIONS), axis=1) >= 1.0
        settled = done & (~still | (self.renewals >= RENEWALS) | (self.rows.fixed is not None))
        again = np.flatnonzero(done & ~settled)
        if len(again):
            renewed = self.rows.rows(again)
            self.weight[again] = renewed.weight(renewed.value(self.p[again]))
            self.cost[again] = np.sum(self.weight[again] * self.residual[again] ** 2, axis=1)
            self.anchor[again] = self.p[again]
            # A renewal starts next to the minimum: no more damping than the last weighting ended with.
            self.damping[again] = np.minimum(self.damping[again], FIRST_DAMPING)
            self.growth[again], self.steps[again] = 2.0, 0
            self.stale[again] = True
            lost = np.zeros_like(done)
            lost[again] = ~np.isfinite(self.cost[again])
            self.failed[self.ids[lost]] = True
            settled |= lost
        self._drop(settled)

    def _drop(self, gone: NDArray[np.bool_]) -> None:
        if not gone.any():
            return
        self.result[self.ids[gone]] = self.p[gone]
        keep = np.flatnonzero(~gone)
        self.rows = self.rows.rows(keep)
        for name in ("ids", "y", "p", "residual", "weight", "cost", "anchor", "damping", "growth", "steps",
                     "renewals", "normal", "gradient", "stale"):
            setattr(self, name, getattr(self, name)[keep])


def _normal_equations(stack: _Stack, p: NDArray[np.float64], weight: NDArray[np.float64],
                      residual: NDArray[np.float64]) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """J^T W J and J^T W r of each problem."""
    jac = stack.jacobian(p)
    weighted = weight[:, :, None] * jac
    return np.matmul(jac.transpose(0, 2, 1), weighted), np.matmul(residual[:, None, :], weighted)[:, 0, :]


def _damped_steps(normal: NDArray[np.float64], gradient: NDArray[np.float64], damping: NDArray[np.float64],
                  p: NDArray[np.float64], stack: _Stack,
                  diagonal: NDArray[np.intp]) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Each problem's step solving (normal + damping * diag(normal)) step = gradient, and the
    gain in cost it predicts. A parameter at a bound that its gradient pushes beyond is held
    there: left free, the clipped step would fail again and again."""
    held = ((p <= stack.lower) & (gradient < 0.0)) | ((p >= stack.upper) & (gradient > 0.0))
    free = (~held).astype(np.float64)
    # Scaled to a unit diagonal, the damping adds to it alike for every parameter.
    root = np.sqrt(np.maximum(normal[:, diagonal, diagonal], 1e-300))
    scaled = normal / (root[:, :, None] * root[:, None, :]) * (free[:, :, None] * free[:, None, :])
    scaled[:, diagonal, diagonal] = np.where(held, 1.0, scaled[:, diagonal, diagonal]) + damping[:, None]
    rhs = gradient / root * free
    z = _solve_each(scaled, rhs)
    step = z / root
    predicted = np.sum(z * (rhs + damping[:, None] * z), axis=1)
    return step, predicted


def _solve_each(matrix: NDArray[np.float64], rhs: NDArray[np.float64]) -> NDArray[np.float64]:
    """matrix @ z = rhs for each stacked system; NaN where one is singular."""
    try:
        solution: NDArray[np.float64] = np.asarray(np.linalg.solve(matrix, rhs[:, :, None])[:, :, 0], dtype=np.float64)
        return solution
    except np.linalg.LinAlgError:
        out = np.full(rhs.shape, np.nan)
        for i, (a, b) in enumerate(zip(matrix, rhs)):
            try:
                out[i] = np.linalg.solve(a, b)
            except np.linalg.LinAlgError:
                pass
        return out
