"""Detector resolution: how a peak's width relates to its position."""

from __future__ import annotations

import math

# Ratio of a Gaussian's full width at half maximum to its standard deviation, 2 * sqrt(2 * ln 2),
# rounded step by step as richardson_lucy_cy forms it, so widths computed here match its bits.
_LN2 = math.log(2.0)
_ROOT = math.sqrt(_LN2 + _LN2)
FWHM_TO_SIGMA = _ROOT + _ROOT
