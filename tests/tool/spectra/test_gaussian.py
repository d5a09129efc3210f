"""The facts the tool shares with the module: FWHM to sigma, the module's law, the width test."""

from __future__ import annotations

import numpy as np
import pytest

from toolrun import counts_spectrum
from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA, positive_fwhm, module_fwhm
from tarnex.utils.numerics.native import deconvolution as dc


def test_fwhm_to_sigma_is_the_modules_ratio():
    assert FWHM_TO_SIGMA == 2.3548200450309493


@pytest.mark.parametrize("k", [2e-3, 1.5e-4])
def test_the_module_law_builds_the_response_of_richardson_lucy_cy(k):
    x, y = counts_spectrum()
    offsets, indices, values = dc.build_gaussian_response(x, module_fwhm(x, k) / FWHM_TO_SIGMA)
    assert np.array_equal(dc.ML_EM_cy(y, offsets, indices, values, None, 5), dc.richardson_lucy_cy(x, y, k, None, 5))


def test_has_width_is_positive_and_finite():
    fwhm = np.array([1.0, 0.0, -1.0, np.inf, np.nan, 5e-324])
    assert positive_fwhm(fwhm).tolist() == [True, False, False, False, False, True]
