# Types of the compiled module tarnex.utils.numerics.native.peakfit, the tool's native code: its
# peak fitter and its gapped response.

import numpy as np
from numpy.typing import NDArray

def descend(
    x: NDArray[np.float64],
    u: NDArray[np.float64],
    step: NDArray[np.float64],
    valid: NDArray[np.float64],
    fixed: NDArray[np.float64] | None,
    y: NDArray[np.float64],
    lower: NDArray[np.float64],
    upper: NDArray[np.float64],
    min_variance: float,
    p: NDArray[np.float64],
    failed: NDArray[np.int64],
    normal: NDArray[np.float64],
    null_normal: NDArray[np.float64],
    cost: NDArray[np.float64],
    tailed: bool,
    binned: bool,
    /,
) -> None:
    """Levenberg-Marquardt fits of Gaussians on a straight line, a stack of problems padded to
    one length, every array contiguous and flattened row by row: samples (x, the line's
    variable u, the axis width `step` of each sample, 1 for a sample and 0 for padding in
    `valid`, 1 / variance in `fixed` or None for Poisson weights, the data y), then the bounds
    and the starts `p` of the parameters [b0, b1, (area, centre, log sigma) per peak], one row
    a problem. The results replace the starts in p; failed[i] becomes 1 where problem i's cost
    stopped being finite. At the results, each problem's J^T W J (size * size, size the
    parameters of a problem) goes into `normal` with the weights the fit ends with (Poisson,
    valid / max(model, min_variance), or the fixed ones) and into `null_normal` with the weights
    of the line alone (valid / max(b0 + b1 u, min_variance), or the fixed ones); cost[i] becomes
    sum W (y - model)^2 with the weights of `normal`. Padding weighs nothing in any of them.
    With `tailed` True each peak has five parameters, [area, centre, log sigma, eta, log tau]:
    a share eta of its area lies in a low-side tail, an exponential of decay length
    tau * sigma below the centre blurred by the Gaussian, density
    exp(t / tau + 1 / (2 tau^2)) erfc((t + 1 / tau) / sqrt 2) / (2 tau sigma) at
    t = (x - centre) / sigma; `area` is the line's whole, tail included. With `binned` True a
    sample holds each line's density integrated over its channel, x - step / 2 to x + step / 2
    (differences of the distribution function at the edges; the tail's is Phi(t) + tau sigma
    times its density), in place of step times the density at x."""

def stretch_response(
    x: NDArray[np.float64],
    sigma: NDArray[np.float64],
    stops: NDArray[np.int64],
    nsigma: float,
    /,
) -> tuple[bytearray, bytearray, bytearray]:
    """The Gaussian response of build_gaussian_response over an axis cut into stretches, rows
    never reaching across a stretch's end: stretch s holds the samples stops[s - 1] (0 for the
    first) to stops[s], stops nondecreasing and the last len(x); sigma has len(x) widths, every
    array is contiguous. Each row's window is searched and its weights summed within its
    stretch, so every entry has the bits a build of the stretch alone gives. Returns
    (offsets, indices, values) as bytearrays of int64 (len(x) + 1), int32 and float64."""
