"""Lines beside stronger ones in a scintillator's spectrum: a line a tenth of a strong one,
two FWHMs from it on a falling continuum, must be found with the resolution given (below it,
screened alone, the straight line takes up the strong line's flank and the candidate's own
excess comes out negative); and the top of a threshold's edge is no peak of find_peaks."""

import math

import numpy as np
import pytest

from tarnex.deconvolve.peaks.search import find_peaks

FWHM_TO_SIGMA = 2.0 * math.sqrt(2.0 * math.log(2.0))
CHANNELS = 1024


def _fwhm(x):
    """A NaI detector's FWHM in channels at 3 keV a channel (7 % at 662 keV)."""
    kev = 3.0 * np.maximum(x, 1.0)
    return np.sqrt(4.0 + 2.0 * kev + 0.0008 * kev ** 2) / 3.0


def _gaussian(x, centre, area):
    sigma = float(_fwhm(np.array(centre))) / FWHM_TO_SIGMA
    return area * np.exp(-0.5 * ((x - centre) / sigma) ** 2) / (sigma * math.sqrt(2.0 * math.pi))


@pytest.mark.parametrize("apart", [2.0, 2.4])
@pytest.mark.parametrize("side", [-1.0, 1.0])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_a_weaker_line_two_fwhms_from_a_strong_one_is_found(apart, side, seed):
    x = np.arange(CHANNELS, dtype=np.float64)
    strong = 300.0
    weak = strong + side * apart * float(_fwhm(np.array(strong)))
    mean = 200.0 + 3000.0 * np.exp(-x / 150.0) + _gaussian(x, strong, 4.0e5) + _gaussian(x, weak, 4.0e4)
    counts = np.random.default_rng(seed).poisson(mean).astype(np.float64)
    found = find_peaks(x, counts, _fwhm(x))
    for centre in (strong, weak):
        width = float(_fwhm(np.array(centre)))
        nearest = min(found, key=lambda p: abs(p.position - centre))
        assert abs(nearest.position - centre) < 0.2 * width
        assert 0.7 < nearest.fwhm / width < 1.4


@pytest.mark.parametrize("seed", [4, 5])
def test_the_top_of_a_threshold_edge_is_no_peak(seed):
    """Counts start at a discriminator's threshold on a steep low-energy continuum: its top
    is a broad bump of the highest significance, but no line (nor one to judge widths by)."""
    x = np.arange(CHANNELS, dtype=np.float64)
    threshold = 20.0
    rising = 0.5 * np.vectorize(math.erfc)(-(x - threshold) / (math.sqrt(2.0) * 1.5))
    mean = (400.0 + 8.0e4 * np.exp(-x / 12.0)) * rising + _gaussian(x, 220.0, 1.0e5)
    counts = np.random.default_rng(seed).poisson(mean).astype(np.float64)
    for widths in (_fwhm(x), None):
        found = find_peaks(x, counts, widths)
        assert all(p.position > threshold + 5.0 * float(_fwhm(np.array(threshold))) for p in found), found
        assert any(abs(p.position - 220.0) < 2.0 for p in found)
