"""Low-energy tails decided by the nested fits: how often pure Gaussians are called tailing (the
false alarms) and how often tailed lines are (the detections), on simulated counts with fixed
seeds; the tail's parameters and a tailed line's whole area."""

from __future__ import annotations

import math

import numpy as np
import pytest
from scipy.special import erfc
from scipy.stats import chi2

from tarnex.deconvolve import peaks
from tarnex.deconvolve.peaks.tailing import TAILING, chi2_quantile

X = np.arange(600.0)
CENTRE = 300.0


def expected_counts(area, fwhm, share=0.0, length=1.0, level=100.0, centres=(CENTRE,)):
    """A level continuum and lines of `area` at `centres`, each with `share` of it in a low tail
    of decay length `length` FWHMs (an exponential blurred by the Gaussian)."""
    sigma = fwhm / (2.0 * math.sqrt(2.0 * math.log(2.0)))
    decay = length * fwhm
    total = np.full_like(X, level)
    for centre in centres:
        t = (X - centre) / sigma
        gaussian = np.exp(-0.5 * t * t) / (sigma * math.sqrt(2.0 * math.pi))
        tail = np.exp((X - centre) / decay + 0.5 * (sigma / decay) ** 2) * erfc((t + sigma / decay) / math.sqrt(2.0))
        total = total + area * ((1.0 - share) * gaussian + share * tail / (2.0 * decay))
    return total


def lines_found(expected, fwhm, seeds, centres=(CENTRE,)):
    """For each seed's Poisson draw, the peak found nearest each centre (None where none is
    within a FWHM)."""
    found = []
    for seed in seeds:
        y = np.random.default_rng(seed).poisson(expected).astype(np.float64)
        listed = peaks.find_peaks(X, y, np.full_like(X, fwhm))
        for centre in centres:
            near = [p for p in listed if abs(p.position - centre) < fwhm]
            found.append(min(near, key=lambda p: abs(p.position - centre)) if near else None)
    return found


# Widths of 3 to 12 samples, lines from 10^3 to 10^6 counts, on a sparse and a busy continuum.
CONDITIONS = [(fwhm, area, level) for fwhm in (3.0, 6.0, 12.0) for area in (1e3, 1e4, 1e5, 1e6)
              for level in (10.0, 300.0)]


def test_pure_gaussians_are_seldom_called_tailing():
    """Measured: 0 of 4,800 here (a limit at 1e-3 of chi-square with 2 degrees of freedom, which
    the statistic of a share bounded at zero exceeds far less often: 0.02 % of 24,000 fits of
    such lines alone); at most 1 % allowed."""
    alarms = trials = 0
    for number, (fwhm, area, level) in enumerate(CONDITIONS):
        found = lines_found(expected_counts(area, fwhm, level=level), fwhm, range(200 * number, 200 * number + 200))
        trials += sum(p is not None for p in found)
        alarms += sum(p is not None and TAILING in p.flags for p in found)
    assert trials >= 0.99 * 200 * len(CONDITIONS)
    assert alarms <= 0.01 * trials


def test_pure_gaussian_doublets_are_seldom_called_tailing():
    """Two lines of one region (3 FWHM apart): the region's test has four extra parameters."""
    fwhm = 6.0
    centres = (CENTRE - 9.0, CENTRE + 9.0)
    found = lines_found(expected_counts(3e4, fwhm, centres=centres), fwhm, range(500), centres)
    assert sum(p is not None for p in found) >= 990
    assert sum(p is not None and TAILING in p.flags for p in found) <= 10


# Measured (100 lines each, FWHM of 3 / 6 / 12 samples): 100/100/100, 93/93/91, 92/83/86,
# 61/55/28 and 5/1/0 %. A weak line's tail is hardly told from noise, nor from a weak line below it.
@pytest.mark.parametrize("share, area, level, least", [
    (0.05, 1e6, 300.0, 0.99),  # a twentieth of a strong line
    (0.1, 1e5, 300.0, 0.85),   # a tenth of a line of 10^5 counts on a busy continuum
    (0.2, 1e4, 10.0, 0.8),     # a fifth of a moderate one on a sparse continuum
    (0.2, 1e4, 300.0, 0.25),   # and on a busy one
    (0.2, 1e3, 10.0, 0.0),     # a weak line
])
@pytest.mark.parametrize("fwhm", [3.0, 6.0, 12.0])
def test_tailed_lines_are_called_tailing(share, area, level, least, fwhm):
    found = lines_found(expected_counts(area, fwhm, share, level=level), fwhm, range(100))
    assert all(p is not None for p in found)
    assert sum(TAILING in p.flags for p in found) >= least * len(found)


@pytest.mark.parametrize("share, length", [(0.1, 0.5), (0.2, 1.0), (0.3, 2.0)])
def test_a_tailed_line_has_its_tail_and_its_whole_area(share, length):
    """Strong tailed lines, called tailing (all but 5 of 60 where the tail is as short as half a
    FWHM: a line unresolved below explains some as well): the fitted share and decay agree with
    the truth within their uncertainties (pulls of spread about one), and the net area is the
    line's whole, tail included, where a Gaussian's leaves the tail out."""
    fwhm, area = 6.0, 2e5
    found = lines_found(expected_counts(area, fwhm, share, length), fwhm, range(60))
    assert all(p is not None for p in found)
    found = [p for p in found if TAILING in p.flags]
    assert len(found) >= 54
    for value, sigma, truth in (("tail_fraction", "tail_fraction_sigma", share),
                                ("tail_length", "tail_length_sigma", length), ("area", "area_sigma", area)):
        pulls = np.array([(getattr(p, value) - truth) / getattr(p, sigma) for p in found])
        assert abs(np.median(pulls)) < 1.0 and np.std(pulls) < 2.0, (value, pulls)


def test_intensities_with_a_noise_estimate_are_not_tested():
    """A fixed variance: the statistic would be only as good as the estimate."""
    fwhm = 6.0
    y = np.random.default_rng(3).poisson(expected_counts(2e5, fwhm, 0.2)).astype(np.float64)
    listed = peaks.find_peaks(X, y, np.full_like(X, fwhm), variance=np.maximum(y, 1.0))
    near = [p for p in listed if abs(p.position - CENTRE) < fwhm]
    assert near and all(TAILING not in p.flags and math.isnan(p.tail_fraction) for p in near)


@pytest.mark.parametrize("dof", [2, 4, 6, 10])
@pytest.mark.parametrize("chance", [1e-2, 1e-3, 1e-6])
def test_chi2_limit_is_the_chi2_quantile(dof, chance):
    assert chi2_quantile(dof, chance) == pytest.approx(chi2.isf(chance, dof), rel=1e-12)
