"""Typed use of the deconvolution module; checked by mypy --strict
===============================================================

``mypy --strict examples/typed_usage.py`` passes: the stub's types hold for these calls.
"""

from __future__ import annotations

from typing import assert_type

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.resolution import FWHM_TO_SIGMA
from tarnex.utils.numerics.native import deconvolution as dc


def fwhm_sigma(x: NDArray[np.float64], k: float) -> NDArray[np.float64]:
    """Standard deviations of the detector blur of FWHM sqrt(x) * k * x."""
    sigma: NDArray[np.float64] = np.sqrt(x) * k * x / FWHM_TO_SIGMA
    return sigma


def deconvolve(x: NDArray[np.float64], y: NDArray[np.float64], k: float, iterations: int) -> NDArray[np.float64]:
    offsets, indices, values = dc.build_gaussian_response(x, fwhm_sigma(x, k))
    assert_type(offsets, NDArray[np.int64])
    assert_type(indices, NDArray[np.int32])
    estimate = dc.ML_EM_cy(y, offsets, indices, values, np.ones_like(y), iterations)
    assert_type(estimate, NDArray[np.float64])
    return estimate


def main() -> None:
    x = np.linspace(100.0, 2000.0, 512)
    y = np.random.default_rng(3).poisson(50.0, x.shape).astype(np.float64)
    k = 1.464e-4
    two_steps = deconvolve(x, y, k, 10)
    one_call = dc.richardson_lucy_cy(x, y, k, None if len(y) == 0 else np.ones_like(y), iterations=10)
    assert_type(one_call, NDArray[np.float64])
    print("identical:", bool(np.array_equal(two_steps, one_call)))
    print("module numpy is numpy:", dc.np is np)


if __name__ == "__main__":
    main()
