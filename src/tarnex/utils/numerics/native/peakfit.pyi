# Types of the compiled module tarnex.utils.numerics.native.peakfit, the tool's peak fitter.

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
    /,
) -> None:
    """Levenberg-Marquardt fits of Gaussians on a straight line, a stack of problems padded to
    one length, every array contiguous and flattened row by row: samples (x, the line's
    variable u, the axis width `step` of each sample, 1 for a sample and 0 for padding in
    `valid`, 1 / variance in `fixed` or None for Poisson weights, the data y), then the bounds
    and the starts `p` of the parameters [b0, b1, (area, centre, log sigma) per peak], one row
    a problem. The results replace the starts in p; failed[i] becomes 1 where problem i's cost
    stopped being finite."""
