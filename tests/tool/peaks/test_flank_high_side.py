"""A weak line up a strong one's high flank is listed in counts: a detector's line loses counts
downwards only, so its Gaussian misfit lies below it; the same line below stays unlisted as
what a tail may leave."""

from __future__ import annotations

import math

import numpy as np
import pytest

from tarnex.deconvolve import peaks

FWHM = 10.0
SIGMA = FWHM / (2.0 * math.sqrt(2.0 * math.log(2.0)))
STRONG, WEAK = 300.0, 1.0e6


def gaussian(x, centre, area):
    return area * np.exp(-0.5 * ((x - centre) / SIGMA) ** 2) / (SIGMA * math.sqrt(2.0 * math.pi))


def counts(offset_fwhm, share, seed):
    x = np.arange(700.0)
    expected = 2000.0 * np.exp(-x / 500.0) + gaussian(x, STRONG, WEAK) + gaussian(x, STRONG + offset_fwhm * FWHM, share * WEAK)
    return x, np.random.default_rng(seed).poisson(expected).astype(float)


def listed_near(found, centre):
    return [p for p in found if abs(p.position - centre) < 0.5 * FWHM]


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("offset_fwhm", [1.8, 2.4])
def test_a_weak_line_up_the_high_flank_is_found(offset_fwhm, seed):
    x, y = counts(offset_fwhm, 0.06, seed)
    found = peaks.find_peaks(x, y, np.full_like(x, FWHM))
    assert listed_near(found, STRONG)
    weak = listed_near(found, STRONG + offset_fwhm * FWHM)
    assert weak and weak[0].area == pytest.approx(0.06 * WEAK, rel=0.15)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_the_same_line_below_is_left_as_a_possible_tail(seed):
    x, y = counts(-1.8, 0.06, seed)
    found = peaks.find_peaks(x, y, np.full_like(x, FWHM))
    assert listed_near(found, STRONG) and not listed_near(found, STRONG - 1.8 * FWHM)
