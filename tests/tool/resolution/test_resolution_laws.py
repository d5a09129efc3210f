"""Resolution laws: the FWHM each gives, and the module's law bit for bit."""

from __future__ import annotations

import math

import numpy as np
import pytest

from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA
from tarnex.deconvolve.resolution import laws as res
from tarnex.utils.numerics.native import deconvolution as dc


@pytest.mark.parametrize("law, x, expected", [
    (res.DetectorLaw(2.4, 6e-4, 1e-7), [0.0, 1000.0], [math.sqrt(2.4), math.sqrt(2.4 + 0.6 + 0.1)]),
    (res.PowerLaw(3e-6, 1.5), [400.0, 900.0], [3e-6 * 8000.0, 3e-6 * 27000.0]),
    (res.TableLaw((100.0, 200.0, 400.0), (1.0, 2.0, 4.0)), [50.0, 150.0, 300.0, 900.0], [1.0, 1.5, 3.0, 4.0]),
    (res.RichardsonLucyLaw(2e-3), [4.0, 9.0], [2.0 * 2e-3 * 4.0, 3.0 * 2e-3 * 9.0]),
    (res.HeldFlat(res.PowerLaw(2.0, 1.0), 10.0, 20.0), [0.0, 15.0, 30.0], [20.0, 30.0, 40.0]),
])
def test_laws_give_their_widths(law, x, expected):
    assert np.allclose(law.fwhm(np.array(x)), expected, rtol=1e-12, atol=0.0)
    assert law.as_dict()["law"] in {"detector", "power", "polynomial", "table", "module"} and law.describe()


def test_module_law_reproduces_richardson_lucy_bit_for_bit():
    x = np.linspace(50.0, 3000.0, 1500)
    y = np.random.default_rng(5).poisson(50.0 + 4000.0 * np.exp(-0.5 * ((x - 1200.0) / 9.0) ** 2)).astype(float)
    k, ones = 1.5e-4, np.ones_like(y)
    offsets, indices, values = dc.build_gaussian_response(x, res.RichardsonLucyLaw(k).fwhm(x) / FWHM_TO_SIGMA)
    ours = dc.ML_EM_cy(y, offsets, indices, values, ones, 10)
    assert np.array_equal(ours, dc.richardson_lucy_cy(x, y, k, ones, 10))
