"""Gaussians on a straight-line background, fitted to counts; and the one weighted least-squares
step every fit of the tool stands on.

Areas are in counts: the model of a sample is its background plus area * spacing * Gaussian
density at the sample, so on a calibrated axis the area does not depend on the channel width.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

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
    count = len(centres)
    if len(x) < 3 * count + 3:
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
    model = _Model(u, x, d, count)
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
    fitted = covariance(jac, 1.0 / np.maximum(model.value(p), MIN_VARIANCE))
    null = covariance(jac, 1.0 / np.maximum(p[0] + p[1] * u, MIN_VARIANCE))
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
        line=(float(p[0]), float(p[1]), middle, scale),
    )


class _Model:
    """Line plus Gaussians; parameters [b0, b1, (area, centre, log sigma) per peak]."""

    def __init__(self, u: NDArray[np.float64], x: NDArray[np.float64], step: NDArray[np.float64], count: int):
        self.u, self.x, self.step, self.count = u, x, step, count
        self.lower = np.full(2 + 3 * count, -np.inf)
        self.upper = np.full(2 + 3 * count, np.inf)

    def _parts(self, p: NDArray[np.float64]) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
        """(t, shape, sigma): each peak's standard offsets, its counts per unit area, its width."""
        centre, sigma = p[3::3], np.exp(p[4::3])
        t = (self.x[:, None] - centre) / sigma
        shape = self.step[:, None] * np.exp(-0.5 * t * t) / (sigma * SQRT_2PI)
        return t, shape, sigma

    def value(self, p: NDArray[np.float64]) -> NDArray[np.float64]:
        _, shape, _ = self._parts(p)
        value: NDArray[np.float64] = p[0] + p[1] * self.u + shape @ p[2::3]
        return value

    def jacobian(self, p: NDArray[np.float64]) -> NDArray[np.float64]:
        t, shape, sigma = self._parts(p)
        counts = shape * p[2::3]
        jac = np.empty((len(self.x), 2 + 3 * self.count))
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

