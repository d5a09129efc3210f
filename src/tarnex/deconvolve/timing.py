"""How long a run's iterations will take, timed on the real problem before it is run."""

from __future__ import annotations

import time

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.runtime.errors import UsageError
from tarnex.deconvolve.response import Matrix
from tarnex.utils.numerics.native import deconvolution as dc

# Beyond this many iterations a run takes long enough to ask for --force.
SANE_ITERATIONS = 100_000


def duration(seconds: float) -> str:
    for unit, length in (("days", 86400.0), ("hours", 3600.0), ("minutes", 60.0)):
        if seconds >= length:
            return f"{seconds / length:.3g} {unit}"
    return f"{seconds:.3g} s"


def seconds_per_iteration(y: NDArray[np.float64], matrix: Matrix, sensitivity: NDArray[np.float64] | None) -> float:
    """Time a few iterations of the real problem: the estimate is discarded."""
    probe = 1
    while True:
        started = time.perf_counter()
        dc.ML_EM_cy(y, *matrix, sensitivity, probe)
        elapsed = time.perf_counter() - started
        if elapsed > 0.05 or probe >= 512:
            return elapsed / probe
        probe *= 8


def expected_seconds(iterations: int, force: bool, y: NDArray[np.float64], matrix: Matrix,
                     sensitivity: NDArray[np.float64] | None) -> float | None:
    """How long a count beyond the sane bound will take; refused without --force."""
    if iterations <= SANE_ITERATIONS:
        return None
    per_iteration = seconds_per_iteration(y, matrix, sensitivity)
    expected = per_iteration * iterations
    if not force:
        raise UsageError(f"--iterations {iterations} would take about {duration(expected)} "
                         f"({per_iteration * 1e3:.3g} ms each): use at most {SANE_ITERATIONS}, or add --force")
    return expected
