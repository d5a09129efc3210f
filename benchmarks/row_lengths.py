"""ML_EM_cy's time per nonzero and pass by the length of the response's rows.

    taskset -c 0 python -m benchmarks.row_lengths [--entries 200000] [--repeat 7] [--lengths 13,17,...]

For each row length L (odd: 2 m + 1 entries a row, the Gaussian cut at 5 sigma with sigma =
m / 5 samples, on a uniform axis) a problem of about ENTRIES nonzeros, so that every length
does the same work; Poisson data of a flat spectrum with peaks, the row sums as the
sensitivity. Prints the least ns per nonzero (the run least disturbed by other work on the core) and pass of 30 iterations, and each length's
ratio to the longest, with the lane pass the module chose (TARNEX_DECONVOLUTION_LANES=scalar
forces the scalar sweep in a fresh process).
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np

from tarnex.utils.numerics.native import deconvolution as dc

from .data import ITERATIONS

LENGTHS = (13, 17, 21, 25, 51, 101)


def problem(length: int, entries: int, seed: int = 3) -> tuple[np.ndarray, ...]:
    """(y, offsets, indices, values, sensitivity) with rows of `length` entries inside the axis."""
    n = max(entries // length, 4 * length)
    x = np.arange(n, dtype=np.float64)
    half = (length - 1) // 2
    sigma = np.full(n, half / 5.0 + 1e-9)  # the window's ends just inside 5 sigma
    offsets, indices, values = dc.build_gaussian_response(x, sigma)
    truth = 50.0 + 800.0 * np.exp(-0.5 * ((x - n / 3) / (3 * half + 1)) ** 2)
    rows = np.repeat(np.arange(n), np.diff(offsets))
    blurred = np.bincount(indices, weights=values * truth[rows], minlength=n)
    y = np.random.default_rng(seed).poisson(blurred).astype(np.float64)
    return y, offsets, indices, values, np.add.reduceat(values, offsets[:-1])


def ns_per_nonzero(arrays: tuple[np.ndarray, ...], repeat: int) -> float:
    y, offsets, indices, values, sensitivity = arrays
    dc.ML_EM_cy(y, offsets, indices, values, sensitivity, ITERATIONS)  # warm-up
    seconds = []
    for _ in range(repeat):
        started = time.perf_counter()
        dc.ML_EM_cy(y, offsets, indices, values, sensitivity, ITERATIONS)
        seconds.append(time.perf_counter() - started)
    return min(seconds) * 1e9 / (ITERATIONS * len(values))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--entries", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--lengths", type=lambda text: tuple(int(v) for v in text.split(",")), default=LENGTHS)
    arguments = parser.parse_args()
    lanes = os.environ.get("TARNEX_DECONVOLUTION_LANES", "chosen at load")
    print(f"ML_EM_cy, {ITERATIONS} iterations, about {arguments.entries:,} nonzeros, lanes: {lanes}, "
          f"cores: {len(os.sched_getaffinity(0))}")
    figures = {length: ns_per_nonzero(problem(length, arguments.entries), arguments.repeat)
               for length in arguments.lengths}
    longest = figures[max(figures)]
    print(f"{'row length':>10}  {'ns/nz/pass':>10}  {'x longest':>9}")
    for length, ns in figures.items():
        print(f"{length:>10}  {ns:>10.3f}  {ns / longest:>9.2f}")


if __name__ == "__main__":
    main()
