"""No peak on a threshold edge or at the ends of the axis; lines a few FWHMs inside are kept."""

from __future__ import annotations

import math

import numpy as np
import pytest
from scipy.special import erf

from tarnex.deconvolve.peaks.pairing import analyse

FWHM = 8.0
SIGMA = FWHM / (2.0 * math.sqrt(2.0 * math.log(2.0)))


def gaussian(x, centre, area):
    t = (x - centre) / SIGMA
    return area * np.exp(-0.5 * t * t) / (SIGMA * math.sqrt(2.0 * math.pi))


def listed(x, y, fwhm):
    """The measured peaks a run lists (its deconvolved spectrum stood in by the measurement)."""
    return analyse(x, y, y, np.full_like(x, fwhm), [slice(0, len(x))], 5.0).measured


def threshold_spectrum(threshold, lines, seed, channels=1024):
    """A continuum rising steeply towards low channels (electronic noise over a Compton
    continuum) cut by a discriminator at `threshold`, blurred by half a FWHM, with lines."""
    x = np.arange(float(channels))
    continuum = 300.0 * np.exp(-x / 400.0) + 1.0e3 * np.exp(-(x - threshold) / 20.0)
    cut = 0.5 * (1.0 + erf((x - threshold) / (math.sqrt(2.0) * 0.5 * SIGMA)))
    expected = continuum * cut + sum(gaussian(x, c, a) for c, a in lines)
    return x, np.random.default_rng(seed).poisson(expected).astype(float)


@pytest.mark.parametrize("threshold", [40.0, 90.0])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_no_peak_on_a_threshold_edge_and_lines_above_it_found(threshold, seed):
    lines = [(threshold + 3.0 * FWHM, 3.0e4), (500.0, 2.0e4)]
    x, y = threshold_spectrum(threshold, lines, seed)
    found = listed(x, y, FWHM)
    assert not [p for p in found if abs(p.position - threshold) < 1.5 * FWHM]
    for centre, _ in lines:
        assert any(abs(p.position - centre) < 0.5 * FWHM for p in found), (centre, found)


@pytest.mark.parametrize("seed", [1, 2])
def test_no_peak_within_two_fwhms_of_the_axis_ends(seed):
    x = np.arange(600.0)
    inside = [(3.0 * FWHM, 2.0e4), (300.0, 2.0e4), (599.0 - 3.0 * FWHM, 2.0e4)]
    at_the_ends = [(0.8 * FWHM, 2.0e4), (599.0 - FWHM, 2.0e4)]
    expected = 50.0 + sum(gaussian(x, c, a) for c, a in inside + at_the_ends)
    y = np.random.default_rng(seed).poisson(expected).astype(float)
    found = listed(x, y, FWHM)
    assert all(min(p.position, 599.0 - p.position) >= 2.0 * p.fwhm for p in found)
    for centre, _ in inside:
        assert any(abs(p.position - centre) < 0.5 * FWHM for p in found), (centre, found)


@pytest.mark.parametrize("apart_fwhm", [75.0, 1.6])
def test_peaks_on_a_zero_baseline_stay(apart_fwhm):
    # A mass spectrum's peaks stand on zeros on both sides, an isotope envelope's first one
    # with its next as close as the resolution allows: there is no continuum to fall under.
    x = np.linspace(400.0, 401.0, 2001)
    fwhm = 0.004
    centres = 400.2 + apart_fwhm * fwhm * np.arange(3)
    y = sum(1.0e5 * np.exp(-0.5 * ((x - c) / (fwhm / 2.3548)) ** 2) for c in centres)
    found = listed(x, np.round(y), fwhm)
    assert np.allclose([p.position for p in found], centres, atol=0.1 * fwhm)


@pytest.mark.parametrize("written", [True, False])
def test_a_zero_filled_scan_cut_beside_a_peak_lists_it_whole(written):
    # A profile scan cut to a window (467-479 m/z): a peak 1.5 FWHM from the cut is listed
    # where the instrument wrote its profile down to zero before the cut, as Orbitraps do;
    # where a baseline runs on to the cut, the peak may be only partly measured.
    fwhm = 0.01
    x = np.arange(467.0, 468.0, fwhm / 6.0)
    centres = (x[0] + 1.5 * fwhm, 467.5)
    signal = sum(1.0e6 * np.exp(-0.5 * ((x - c) / (fwhm / 2.3548)) ** 2) for c in centres)
    noisy = signal + np.random.default_rng(4).normal(0.0, 3.0e3, x.size) + 1.0e4
    y = np.where(signal > 1.0e4, noisy, 0.0) if written else noisy
    found = [p.position for p in listed(x, y, fwhm)]
    assert any(abs(p - 467.5) < 0.1 * fwhm for p in found)
    assert any(abs(p - centres[0]) < 0.1 * fwhm for p in found) == written
