"""The noise a peak's significance is judged against, beside an intense peak: a simulated
Orbitrap-like scan, zero-filled below the instrument's threshold or with its noise written,
with a 1e7 peak and 1e6 neighbours a few FWHM away; they are judged as a 1e6 peak far from it."""

from __future__ import annotations

import numpy as np
import pytest

from tarnex.deconvolve import peaks

FWHM = 0.01
SAMPLES_PER_FWHM = 6.0
NOISE = 1.0e3
LONE = 502.0
CENTRE = 505.0


def scan(big, apart, zero_filled, seed=2):
    """(m/z, intensity, FWHM per sample): noise NOISE on a baseline, a peak of height `big`
    with 1e6 neighbours `apart` FWHM either side, a lone 1e6 peak; with zero_filled every
    sample whose signal is below 3 NOISE written as zero."""
    x = np.arange(500.0, 510.0, FWHM / SAMPLES_PER_FWHM)
    sigma = FWHM / (2.0 * np.sqrt(2.0 * np.log(2.0)))
    centres = [(CENTRE, big), (CENTRE - apart * FWHM, 1e6), (CENTRE + apart * FWHM, 1e6), (LONE, 1e6)]
    signal = sum(h * np.exp(-0.5 * ((x - c) / sigma) ** 2) for c, h in centres) + 0.2 * NOISE
    y = signal + np.random.default_rng(seed).normal(0.0, NOISE, x.size)
    if zero_filled:
        y = np.where(signal > 3.0 * NOISE, y, 0.0)
    return x, y, np.full(x.size, FWHM)


@pytest.mark.parametrize("zero_filled", [True, False], ids=["zero-filled", "noise written"])
def test_the_noise_beside_an_intense_peak_is_the_noise_far_from_it(zero_filled):
    x, y, _ = scan(1e7, 2.0, zero_filled)
    variance = peaks.noise.estimated_variance(y, np.zeros_like(y), np.full(x.size, SAMPLES_PER_FWHM))
    spread = np.sqrt(variance[np.searchsorted(x, [CENTRE - 2 * FWHM, CENTRE + 2 * FWHM, LONE])])
    np.testing.assert_allclose(spread[:2], spread[2], rtol=0.1)
    # Written noise is measured as it is; zeros bound it by the threshold's few spreads.
    assert NOISE * 0.8 < spread[2] < (10.0 if zero_filled else 1.2) * NOISE


@pytest.mark.parametrize("zero_filled", [True, False], ids=["zero-filled", "noise written"])
def test_neighbours_of_an_intense_peak_score_what_a_lone_one_does(zero_filled):
    x, y, fwhm = scan(1e7, 3.0, zero_filled)
    found = peaks.find_peaks(x, y, fwhm)

    def at(position):
        nearest = min(found, key=lambda p: abs(p.position - position))
        assert abs(nearest.position - position) < 0.1 * FWHM
        return nearest.significance

    lone = at(LONE)
    assert [at(CENTRE + side * FWHM) for side in (-3, 3)] == [pytest.approx(lone, rel=0.25)] * 2
    # Without the intense peak the lone one scores the same: its samples and tails make no noise.
    x, y, fwhm = scan(0.0, 3.0, zero_filled)
    alone = min(peaks.find_peaks(x, y, fwhm), key=lambda p: abs(p.position - LONE))
    assert alone.significance == pytest.approx(lone, rel=0.1)
