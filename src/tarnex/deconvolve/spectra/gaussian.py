"""The facts of a Gaussian response that the tool shares with the module, each written once."""

from __future__ import annotations

import math

import numpy as np
from numpy.typing import NDArray

# Ratio of a Gaussian's full width at half maximum to its standard deviation, 2 * sqrt(2 * ln 2),
# rounded step by step as richardson_lucy_cy forms it, so widths computed here match its bits.
_LN2 = math.log(2.0)
_ROOT = math.sqrt(_LN2 + _LN2)
FWHM_TO_SIGMA = _ROOT + _ROOT
SQRT_2PI = math.sqrt(2.0 * math.pi)  # a unit Gaussian's area over its peak height

NSIGMA = 5.0  # the builder's cut, in standard deviations either side of a row's centre


def module_fwhm(x: NDArray[np.float64], k: float) -> NDArray[np.float64]:
    """FWHM = sqrt(x) * k * x, the law richardson_lucy_cy builds its response with, formed in
    its order (in place, without temporaries) so that the bits are the same. Overflow and the
    root of a negative position warn as NumPy does: the caller decides."""
    fwhm = np.empty_like(x)
    # One line, so that NumPy's overflow warning is shown once, not once per product.
    return np.multiply(np.multiply(np.sqrt(x, out=fwhm), k, out=fwhm), x, out=fwhm)


def positive_fwhm(fwhm: NDArray[np.float64]) -> NDArray[np.bool_]:
    """Where a FWHM (or a sigma) makes a Gaussian: positive and finite. A zero width makes the
    response's weights 0/0; a negative one, an empty row."""
    result: NDArray[np.bool_] = np.isfinite(fwhm) & (fwhm > 0.0)
    return result
