"""Linear least squares by the normal equations, for the few well-scaled columns of the tool's
fits: the covariance of the coefficients, and the weighted solution with it."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray


def covariance(design: NDArray[np.float64], weight: NDArray[np.float64] | None = None) -> NDArray[np.float64] | None:
    """(design^T W design)^-1, the covariance of the coefficients of a least-squares fit with
    weights W (None: the rows of `design` are already divided by their errors); None when
    the normal matrix is singular."""
    weighted = design if weight is None else weight[:, None] * design
    return inverse(design.T @ weighted)


def inverse(normal: NDArray[np.float64]) -> NDArray[np.float64] | None:
    """The inverse of a normal matrix, None when it is singular."""
    try:
        return np.asarray(np.linalg.inv(normal), dtype=np.float64)
    except np.linalg.LinAlgError:
        return None


def weighted_least_squares(design: NDArray[np.float64], target: NDArray[np.float64],
                           errors: NDArray[np.float64]) -> tuple[Any, Any]:
    """(solution, covariance) of design @ solution = target, weighted by 1 / errors^2, or
    (None, None) when it has no finite solution."""
    scaled = design / errors[:, None]
    # By the normal equations: their inverse is the covariance wanted anyway, and the designs
    # here are a few well-scaled columns (an SVD costs these tiny systems five times as much).
    spread = covariance(scaled)
    if spread is None:
        return None, None
    solution = spread @ (scaled.T @ (target / errors))
    if not (np.all(np.isfinite(solution)) and np.all(np.isfinite(spread))):
        return None, None
    return solution, spread
