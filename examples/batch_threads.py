"""Deconvolve a stack of spectra on several threads
================================================

All spectra share one sampling axis, so the Gaussian response is built once and every
spectrum is solved with it. ML_EM_cy releases the interpreter lock for its iterations,
so a ThreadPoolExecutor runs the solves in parallel on the cores of one machine; the
calls share nothing writable, and each result is bit for bit the serial one. Run it as::

    python examples/batch_threads.py [spectra] [threads]
"""

from __future__ import annotations

import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.resolution import FWHM_TO_SIGMA
from tarnex.deconvolve.synthetic import synthetic_spectrum
from tarnex.utils.numerics.native import deconvolution as dc

Response = tuple[NDArray[np.int64], NDArray[np.int32], NDArray[np.float64]]


def response(x: NDArray[np.float64], k: float) -> Response:
    """The Gaussian response of FWHM sqrt(x) * k * x, as richardson_lucy_cy builds it."""
    sigma = np.sqrt(x) * k * x / FWHM_TO_SIGMA
    return dc.build_gaussian_response(x, sigma)


def stack_of_spectra(count: int, k: float, samples: int = 4096) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """(x, stack): `count` synthetic spectra with different noise, one per row."""
    spectra = [synthetic_spectrum(k, seed=seed, samples=samples) for seed in range(count)]
    return spectra[0].axis, np.stack([s.counts for s in spectra])


def deconvolve_serial(stack: NDArray[np.float64], matrix: Response, iterations: int) -> NDArray[np.float64]:
    ones = np.ones(stack.shape[1])
    return np.stack([dc.ML_EM_cy(row, *matrix, ones, iterations) for row in stack])


def deconvolve_threads(stack: NDArray[np.float64], matrix: Response, iterations: int,
                       threads: int | None = None) -> NDArray[np.float64]:
    """Each row of `stack` solved on a pool thread; rows of a 2-D array are 1-D views,
    read in place without copies."""
    ones = np.ones(stack.shape[1])
    with ThreadPoolExecutor(max_workers=threads) as pool:
        results = list(pool.map(lambda row: dc.ML_EM_cy(row, *matrix, ones, iterations), stack))
    return np.stack(results)


def main() -> None:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 32
    threads = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count() or 1
    k, iterations = 1.464e-4, 30
    x, stack = stack_of_spectra(count, k)
    matrix = response(x, k)

    started = time.perf_counter()
    serial = deconvolve_serial(stack, matrix, iterations)
    serial_seconds = time.perf_counter() - started
    started = time.perf_counter()
    parallel = deconvolve_threads(stack, matrix, iterations, threads)
    parallel_seconds = time.perf_counter() - started

    print(f"{count} spectra of {stack.shape[1]} samples, {iterations} iterations")
    print(f"serial:     {serial_seconds * 1e3:8.1f} ms")
    print(f"{threads} threads: {parallel_seconds * 1e3:8.1f} ms ({serial_seconds / parallel_seconds:.2f}x)")
    print(f"bit-identical to serial: {np.array_equal(serial, parallel)}")


if __name__ == "__main__":
    main()
