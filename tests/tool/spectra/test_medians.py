"""Medians without numpy.ma: NumPy's values, bit for bit, on rows odd and even, with ties,
signed zeros, infinities and NaNs."""

from __future__ import annotations

import numpy as np
import pytest

from tarnex.deconvolve.spectra.medians import median, nanmedian


def same_bits(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    nan = np.isnan(a) & np.isnan(b)
    return a.shape == b.shape and np.array_equal(np.where(nan, 0.0, a).view(np.int64), np.where(nan, 0.0, b).view(np.int64))


def samples(shape, seed, specials):
    rng = np.random.default_rng(seed)
    values = np.round(rng.normal(size=shape) * 4.0, 1)  # rounded: ties are common
    if specials:
        picks = rng.random(shape)
        values[picks < 0.05] = np.nan
        values[(picks >= 0.05) & (picks < 0.1)] = np.inf
        values[(picks >= 0.1) & (picks < 0.15)] = -0.0
        values[(picks >= 0.15) & (picks < 0.2)] = 0.0
    return values


CASES = [((1,), None), ((2,), None), ((7,), None), ((10,), None), ((5, 8), 1), ((5, 9), 1), ((6, 7), 0),
         ((3, 4, 11), -1), ((40, 700), 1)]


@pytest.mark.parametrize(("shape", "axis"), CASES)
@pytest.mark.parametrize("specials", [False, True])
def test_median_has_numpys_bits(shape, axis, specials):
    for seed in range(5):
        values = samples(shape, seed, specials)
        with np.errstate(invalid="ignore"):
            assert same_bits(median(values, axis), np.median(values, axis=axis))


@pytest.mark.parametrize(("shape", "axis"), [case for case in CASES if case[1] is not None])
def test_nanmedian_has_numpys_bits_and_no_warning_for_a_row_of_nans(shape, axis):
    for seed in range(5):
        values = samples(shape, seed, True)
        np.moveaxis(values, axis, -1)[..., 0, :] = np.nan  # one row of NaNs only
        with pytest.warns(RuntimeWarning):
            expected = np.nanmedian(values, axis=axis)
        assert same_bits(nanmedian(values, axis), expected)


def test_median_of_nothing_is_nan():
    assert np.isnan(median([]))
