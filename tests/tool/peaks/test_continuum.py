"""The continuum under a scintillator's lines where a discriminator's threshold or an upper
level leaves the ends of the axis empty: it must follow the measured continuum, not fall
towards the empty channels for many windows into the spectrum."""

import math

import numpy as np
import pytest

from tarnex.deconvolve.peaks.continuum import continuum
from tarnex.deconvolve.peaks.search import find_peaks
from tarnex.deconvolve.spectra.background import STEPS_PER_FWHM, smoothing_samples, snip, window_samples

FWHM_TO_SIGMA = 2.0 * math.sqrt(2.0 * math.log(2.0))


def _step(x, edge, fwhm):
    """1 above `edge`, 0 below, blurred by the resolution there (a discriminator)."""
    return 0.5 * np.vectorize(math.erfc)(-(x - edge) / (math.sqrt(2.0) * fwhm / FWHM_TO_SIGMA))


def _scintillator(channels, threshold, upper, total_scale, seed=7):
    """A falling continuum with a plateau and its Compton edge, one photopeak on it, a
    threshold and an upper level; FWHM ~ 7 % at 662 keV on an axis of `channels`."""
    x = np.arange(channels, dtype=np.float64)
    keV = 3000.0 * x / channels
    fwhm_keV = np.sqrt(4.0 + 2.0 * np.maximum(keV, 1.0) + 0.0008 * keV ** 2)
    fwhm = fwhm_keV * channels / 3000.0
    falling = 4000.0 * np.exp(-keV / 600.0)
    plateau = 1500.0 * (1.0 - _step(keV, 478.0, 40.0))  # the Compton plateau and its edge
    truth = (falling + plateau) * _step(keV, threshold, 10.0) * (1.0 - _step(keV, upper, 10.0)) * total_scale
    line_fwhm = float(np.interp(662.0, keV, fwhm_keV))
    line = 2.0e5 * total_scale * np.exp(-0.5 * ((keV - 662.0) / (line_fwhm / FWHM_TO_SIGMA)) ** 2)
    counts = np.random.default_rng(seed).poisson(truth + line).astype(np.float64)
    return x, counts, truth, fwhm, keV


@pytest.mark.parametrize("channels", [512, 4096, 16384])
@pytest.mark.parametrize("threshold, upper", [(30.0, 5000.0), (80.0, 5000.0), (30.0, 2400.0)])
def test_the_continuum_follows_the_counts_past_empty_ends(channels, threshold, upper):
    x, counts, truth, fwhm, keV = _scintillator(channels, threshold, upper, 16384.0 / channels)
    base = continuum(x, counts, fwhm, [slice(0, channels)])
    # Over the continuum between the threshold's and the upper level's reach (past the
    # photopeak's feet), the clipped line stays within a quarter of the truth.
    away = ((keV > threshold + 150.0) & (keV < upper - 250.0) & (np.abs(keV - 662.0) > 100.0)
            & (np.abs(keV - 478.0) > 120.0))
    ratio = base[away] / truth[away]
    assert np.median(ratio) == pytest.approx(1.0, abs=0.1)
    assert ratio.min() > 0.6
    # Under the photopeak the continuum is the plateau's foot, not a fraction of it.
    at_line = int(np.argmin(np.abs(keV - 662.0)))
    assert base[at_line] == pytest.approx(truth[at_line], rel=0.35)
    # Below the threshold the continuum is no more than the (empty) counts there.
    below = keV < threshold - 40.0
    assert np.all(base[below] <= np.maximum(counts[below], 1.0) * 10.0)


def test_the_photopeak_on_a_thresholded_fine_axis_is_found():
    x, counts, truth, fwhm, keV = _scintillator(16384, 60.0, 5000.0, 1.0)
    found = find_peaks(x, counts, fwhm)
    at_line = float(np.argmin(np.abs(keV - 662.0)))
    assert any(abs(p.position - at_line) < 0.5 * fwhm[int(at_line)] for p in found)


@pytest.mark.parametrize("level", [0.02, 0.3])
def test_a_sparse_count_or_a_zero_baseline_is_left_as_snip_has_it(level):
    """With no dead stretch to fill (a sparse count: an empty start is chance; lines on
    nothing: their flanks fall back to nothing) the continuum is SNIP's, bit for bit."""

    x = np.arange(2048, dtype=np.float64)
    fwhm = np.full(2048, 12.0)
    rng = np.random.default_rng(3)
    mean = np.full(2048, level)
    mean[:300] = 0.0
    if level > 0.1:  # lines on a zero baseline
        mean[:] = 0.0
        for centre in (200.0, 219.0, 238.0, 900.0):
            mean += 400.0 * np.exp(-0.5 * ((x - centre) / (12.0 / FWHM_TO_SIGMA)) ** 2)
    counts = rng.poisson(mean).astype(np.float64)
    expected = snip(counts, window_samples(x, fwhm), smoothing_samples(x, fwhm), stride=fwhm / STEPS_PER_FWHM)
    assert np.array_equal(continuum(x, counts, fwhm, [slice(0, 2048)]), expected)

