"""Whole-number intensities in steps of g > 1 (counts times a factor) are counts in their own
unit: the peaks of a spectrum and of the same times a whole factor are the same."""

from __future__ import annotations

import numpy as np
import pytest

from tarnex.deconvolve import peaks
from tarnex.deconvolve.peaks.noise import count_step, is_counts

COUNTS = np.random.default_rng(1).poisson(np.linspace(0.5, 300.0, 400)).astype(np.float64)


@pytest.mark.parametrize(("y", "step"), [
    pytest.param(COUNTS, 1.0, id="counts"),
    pytest.param(COUNTS * 1000.0, 1000.0, id="counts x 1000"),
    pytest.param(COUNTS * 7.0, 7.0, id="counts x 7"),
    pytest.param(COUNTS.astype(np.float32).astype(np.float64), 1.0, id="counts stored in 32 bits"),
    pytest.param(np.zeros(8), 1.0, id="nothing counted"),
    # 32-bit profile intensities times 1e3: whole to a relative 1e-6 above 1e6, but not whole.
    pytest.param(np.float32(np.linspace(1.0e3, 1.0e5, 400) + 0.37).astype(np.float64) * 1e3, None, id="intensities x 1e3"),
    pytest.param(np.array([3.0, -1.0, 4.0]), None, id="a negative sample"),
    pytest.param(COUNTS + 0.5, None, id="halves"),
])
def test_the_step_of_whole_numbers(y, step):
    assert count_step(y) == step
    assert is_counts(y) == (step == 1.0)


def poisson_spectrum(seed):
    """Counts of four Gaussian lines (FWHM 6 samples, one pair 1.5 FWHM apart) on a sloping continuum."""
    x = np.arange(2000.0)
    sigma = 6.0 / 2.3548200450309493
    lines = [(400.0, 3000.0), (900.0, 800.0), (909.0, 500.0), (1500.0, 150.0)]
    expected = 50.0 + 0.02 * x + sum(a * np.exp(-0.5 * ((x - c) / sigma) ** 2) / (sigma * np.sqrt(2 * np.pi))
                                     for c, a in lines)
    return x, np.random.default_rng(seed).poisson(expected).astype(np.float64), np.full(x.size, 6.0)


@pytest.mark.parametrize("seed", [2, 3])
@pytest.mark.parametrize("factor", [7.0, 1000.0])
def test_counts_times_a_whole_factor_give_the_same_peaks(seed, factor):
    x, y, fwhm = poisson_spectrum(seed)
    found, scaled = peaks.find_peaks(x, y, fwhm), peaks.find_peaks(x, y * factor, fwhm)
    assert len(found) >= 3
    assert [p.position for p in scaled] == [p.position for p in found]
    assert [p.significance for p in scaled] == [p.significance for p in found]
    np.testing.assert_allclose([p.area for p in scaled], [factor * p.area for p in found], rtol=1e-12)
    np.testing.assert_allclose([p.area_sigma for p in scaled], [factor * p.area_sigma for p in found], rtol=1e-12)
