"""Benchmark problems: a sampling axis, Gaussian widths, the response matrix and Poisson data."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from tarnex.deconvolve.resolution import FWHM_TO_SIGMA

ITERATIONS = 30


@dataclass(frozen=True)
class Case:
    name: str
    n: int
    k: float
    seed: int = 12345


# Full runs: rows of about 50 (A) and about 40 (B) nonzeros.
FULL_CASES = (Case("A", 4096, 1.464e-4), Case("B", 10**6, 4.755e-7))
# Smoke runs: the same shapes of problem, small enough to finish in well under a second.
SMOKE_CASES = (Case("A", 512, 6.0e-4), Case("B", 2048, 3.0e-4))


@dataclass
class Problem:
    case: Case
    x: np.ndarray
    sigma: np.ndarray
    offsets: np.ndarray
    indices: np.ndarray
    values: np.ndarray
    y: np.ndarray
    sensitivity: np.ndarray

    @property
    def n(self) -> int:
        return len(self.x)

    @property
    def nnz(self) -> int:
        return len(self.values)


def axis_and_widths(case: Case) -> tuple[np.ndarray, np.ndarray]:
    """x = linspace(100, 2000, n) and sigma = ((sqrt(x) * k) * x) / FWHM_TO_SIGMA."""
    x = np.linspace(100.0, 2000.0, case.n)
    sigma = np.sqrt(x) * case.k * x / FWHM_TO_SIGMA
    return x, sigma


def row_numbers(offsets: np.ndarray) -> np.ndarray:
    """The row of every entry of a compressed-row matrix with ascending offsets."""
    return np.repeat(np.arange(len(offsets) - 1), np.diff(offsets))


def synthetic_truth(x: np.ndarray) -> np.ndarray:
    """A flat background with a few Gaussian peaks of different heights and widths."""
    truth = np.full(len(x), 40.0)
    for centre, height, width in ((320.0, 900.0, 3.0), (610.0, 2500.0, 6.0), (1010.0, 1500.0, 4.0),
                                  (1025.0, 700.0, 4.0), (1460.0, 3000.0, 9.0), (1850.0, 1200.0, 12.0)):
        truth += height * np.exp(-0.5 * ((x - centre) / width) ** 2)
    return truth


def make_problem(case: Case, build_response) -> Problem:
    """The case's problem, with the response from `build_response(x, sigma)` (the module's builder).

    y holds seeded Poisson draws of the truth blurred with the response (R.T @ truth), as float64;
    the sensitivity is the row sums of the response.
    """
    x, sigma = axis_and_widths(case)
    offsets, indices, values = build_response(x, sigma)
    rows = row_numbers(offsets)
    truth = synthetic_truth(x)
    blurred = np.bincount(indices, weights=values * truth[rows], minlength=case.n)
    rng = np.random.default_rng(case.seed)
    y = rng.poisson(blurred).astype(np.float64)
    sensitivity = np.bincount(rows, weights=values, minlength=case.n)
    return Problem(case, x, sigma, offsets, indices, values, y, sensitivity)
