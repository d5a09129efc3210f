# Types of the compiled module tarnex.utils.numerics.native.deconvolution.
#
# Array parameters accept None where a call with None can still return a result;
# `y` cannot be None, since the solver makes its working arrays from it.

from array import array
from typing import SupportsFloat, SupportsIndex, SupportsInt

import numpy as np
from numpy.typing import NDArray

__all__ = ["ML_EM_cy", "build_gaussian_response", "np", "richardson_lucy_cy"]

# Writable one-dimensional float64 buffers of any stride (the builder takes views).
_Float64Buffer = NDArray[np.float64] | array[float] | memoryview

def ML_EM_cy(
    y: NDArray[np.float64],
    offsets: NDArray[np.int64] | None,
    indices: NDArray[np.int32] | None,
    values: NDArray[np.float64] | None,
    sensitivity: NDArray[np.float64] | None,
    iterations: SupportsInt = 30,
    reg_tikhonov: bool | None = False,
    reg_tikhonov_lambda: SupportsFloat | SupportsIndex = 0.001,
    use_sensitivity: bool | None = False,
) -> NDArray[np.float64]:
    """ML-EM reconstruction of the measured `y` with a compressed-row response matrix.

    Row i of the matrix (`offsets[i]` up to `offsets[i + 1]`) lists the columns
    `indices` and weights `values` with which estimate bin i is measured. Starting
    from ones, each of `iterations` passes multiplies the estimate by the
    back-projected ratio y / (predicted + 1e-12), divided by fmax(sensitivity, 1e-12).
    All arrays are one-dimensional, of any stride, read in place and never written.
    `reg_tikhonov`, `reg_tikhonov_lambda` and `use_sensitivity` are type-checked but
    have no effect; `sensitivity` None divides by nothing (the same as all ones).
    A matrix that addresses outside its arrays raises IndexError. Returns a new
    float64 array of len(y); the interpreter lock is released during the passes.
    A large matrix is solved on up to 8 threads, no more than the calling thread's
    CPU affinity mask allows, with the same bits as on one. Between passes, at most
    every 50 ms, pending signal handlers run; one that raises (Ctrl-C's
    KeyboardInterrupt) ends the call with that exception and no result.
    """

def build_gaussian_response(
    axis: _Float64Buffer | None,
    sigma: _Float64Buffer | None,
    nsigma: SupportsFloat | SupportsIndex = 5.0,
) -> tuple[NDArray[np.int64], NDArray[np.int32], NDArray[np.float64]]:
    """The square compressed-row Gaussian response over an ascending `axis`.

    Row i holds the Gaussian centred on axis[i] with standard deviation sigma[i],
    over the samples within `nsigma` standard deviations (both ends included),
    scaled to sum to 1. Returns (offsets, indices, values) as int64 (len(axis) + 1),
    int32 and float64 arrays. `axis` and `sigma` must be writable float64 buffers;
    they are only read. Raises IndexError when `sigma` is shorter than `axis`, and
    ValueError for an axis of more than 2**31 samples.
    """

def richardson_lucy_cy(
    x: NDArray[np.float64] | None,
    y: NDArray[np.float64],
    k: SupportsFloat | SupportsIndex,
    sensitivity: NDArray[np.float64] | None,
    iterations: SupportsInt = 30,
    reg_tikhonov: bool | None = False,
    reg_tikhonov_lambda: SupportsFloat | SupportsIndex = 0.001,
    use_sensitivity: bool | None = False,
) -> NDArray[np.float64]:
    """Richardson-Lucy deconvolution of `y` sampled at the ascending positions `x`.

    The blur at sample i is the Gaussian of full width at half maximum
    sqrt(x[i]) * k * x[i]; its response (rows cut at 5 standard deviations) is built
    over `x` and `iterations` ML-EM passes are run on `y` with it, exactly as
    build_gaussian_response followed by ML_EM_cy. `x` must be writable. The options,
    the threads and the signal handling are those of ML_EM_cy. Returns a new float64
    array of len(y).
    """
