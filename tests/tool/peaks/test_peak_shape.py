"""A fitted region's chi-square per degree of freedom, and a poor fit flagged where the region is
no line on a straight line: an unresolved doublet, a continuum stepping down across the line
(a low-side tail is in the model)."""

from __future__ import annotations

import math

import numpy as np
import pytest
from scipy.special import erfc

from tarnex.deconvolve import peaks
from tarnex.deconvolve.peaks.shape import POOR_FIT, chi2_limit
from tarnex.deconvolve.peaks.tailing import TAILING

FWHM = 6.0
SIGMA = FWHM / (2.0 * math.sqrt(2.0 * math.log(2.0)))
CENTRE = 250.0


def line_counts(x, area, tail_share=0.0, step=0.0, neighbour=None, seed=4, level=200.0):
    """Poisson counts of a Gaussian line at CENTRE with a share of its area in an exponential
    low-side tail (decay one FWHM, blurred by the resolution), on a level continuum that
    steps down across the line by `step` counts, and an optional second line (centre, area)."""
    t = (x - CENTRE) / SIGMA
    gaussian = np.exp(-0.5 * t * t) / (SIGMA * math.sqrt(2.0 * math.pi))
    decay = FWHM
    tail = np.exp((x - CENTRE) / decay + 0.5 * (SIGMA / decay) ** 2) * 0.5 * erfc((t + SIGMA / decay) / math.sqrt(2.0))
    tail /= tail.sum()
    expected = level + step * 0.5 * erfc(t / math.sqrt(2.0)) + area * ((1.0 - tail_share) * gaussian + tail_share * tail)
    if neighbour is not None:
        where, other = neighbour
        s = (x - where) / SIGMA
        expected += other * np.exp(-0.5 * s * s) / (SIGMA * math.sqrt(2.0 * math.pi))
    return np.random.default_rng(seed).poisson(expected).astype(float)


def the_line(x, y):
    found = peaks.find_peaks(x, y, np.full_like(x, FWHM))
    near = [p for p in found if abs(p.position - CENTRE) < FWHM]
    assert near, found
    return near[0]


X = np.arange(500.0)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_a_clean_line_fits_to_its_noise(seed):
    line = the_line(X, line_counts(X, 2.0e5, seed=seed))
    assert 0.6 < line.chi2_per_dof < 1.6
    assert POOR_FIT not in line.flags


@pytest.mark.parametrize("shape", [
    {"neighbour": (CENTRE + 0.45 * FWHM, 1.0e5)},  # an unresolved doublet, fitted as one broadened line
    {"step": 2.0e4},  # the continuum stepping down across the line by 1.6 times its height
])
def test_a_region_that_is_no_gaussian_on_a_line_is_a_poor_fit(shape):
    line = the_line(X, line_counts(X, 4.0e5, **shape))
    assert line.chi2_per_dof > chi2_limit(20)
    assert POOR_FIT in line.flags


def test_a_line_with_a_low_tail_is_fitted_with_it_not_a_poor_fit():
    """A fifth of the area in a low tail (charge lost in a semiconductor): the tail is in the
    model, so the region fits to its noise and the line is flagged tailing, its area whole."""
    line = the_line(X, line_counts(X, 4.0e5, tail_share=0.2))
    assert TAILING in line.flags and POOR_FIT not in line.flags
    assert line.chi2_per_dof < chi2_limit(20)
    assert abs(line.tail_fraction - 0.2) < 3.0 * line.tail_fraction_sigma
    assert abs(line.tail_length - 1.0) < 3.0 * line.tail_length_sigma
    assert abs(line.area - 4.0e5) < 3.0 * line.area_sigma


@pytest.mark.parametrize("dof", [10, 30, 400])
def test_chi2_limit_is_exceeded_by_chance_once_in_a_thousand(dof):
    draws = np.random.default_rng(dof).chisquare(dof, 200_000) / dof
    assert np.mean(draws > chi2_limit(dof)) == pytest.approx(1e-3, rel=0.25)
