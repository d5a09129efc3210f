"""Lines broader than the width ladder's widest rung (a scintillator on 16,384 channels: FWHMs
of 200 to 500 channels) are found with no resolution given; narrower ones as before."""

import math

import numpy as np
import pytest

from tarnex.deconvolve.peaks.ladder import LADDER, fwhm_in_samples
from tarnex.deconvolve.peaks.search import find_peaks

FWHM_TO_SIGMA = 2.0 * math.sqrt(2.0 * math.log(2.0))


def _spectrum(channels, seed):
    """Cs-137 and Co-60 on NaI (7 % at 662 keV) over 3 MeV, a falling continuum."""
    x = np.arange(channels, dtype=np.float64)
    kev_per_channel = 3000.0 / channels
    fwhm = np.sqrt(4.0 + 2.0 * x * kev_per_channel + 0.0008 * (x * kev_per_channel) ** 2) / kev_per_channel
    mean = 2.0e7 / channels * np.exp(-x * kev_per_channel / 500.0) + 1.0e5 / channels
    lines = [662.0 / kev_per_channel, 1173.2 / kev_per_channel, 1332.5 / kev_per_channel]
    for centre, area in zip(lines, (4.0e6, 2.0e6, 1.8e6)):
        sigma = float(np.interp(centre, x, fwhm)) / FWHM_TO_SIGMA
        mean = mean + area * np.exp(-0.5 * ((x - centre) / sigma) ** 2) / (sigma * math.sqrt(2.0 * math.pi))
    return x, np.random.default_rng(seed).poisson(mean).astype(np.float64), lines, fwhm


@pytest.mark.parametrize("channels", [1024, 16384])
@pytest.mark.parametrize("seed", [1, 2])
def test_broad_lines_are_found_with_no_resolution_given(channels, seed):
    x, counts, lines, fwhm = _spectrum(channels, seed)
    found = find_peaks(x, counts)
    for centre in lines:
        width = float(np.interp(centre, x, fwhm))
        assert any(abs(p.position - centre) < 0.2 * width and 0.7 < p.fwhm / width < 1.4 for p in found), (
            centre, [(round(p.position), round(p.fwhm)) for p in found])


def test_the_broad_rungs_reach_past_the_ladder():
    """The ladder alone pins every width at its widest rung's; with the broad rungs the
    widths of lines of hundreds of channels are measured."""
    x, counts, lines, fwhm = _spectrum(16384, 3)
    widest = FWHM_TO_SIGMA * LADDER[-1] / math.sqrt(5.0)
    alone = fwhm_in_samples(counts)
    broad = fwhm_in_samples(counts, broad=True)
    at = [int(round(c)) for c in lines]
    assert np.all(alone[at] <= widest * 1.001)
    assert np.all(np.abs(broad[at] / fwhm[at] - 1.0) < 0.5)
