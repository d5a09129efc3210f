"""A high charge rests on as many peaks as its envelope is wide: peaks that chance leaves
Δ/z apart among dense ones (weak peaks of a high-resolution scan, a few hundredths of m/z
apart) are no envelope, while a heavy molecule's wide envelope keeps its charge among them."""

from __future__ import annotations

import numpy as np
import pytest

from tarnex.deconvolve.identify import averagine, isotopes

FWHM = 0.001  # a resolving power of a few 10^5, where charges up to 40 are resolved
PPM = 0.25


def dense_peaks(rng, clusters=8):
    """Clusters of 12 weak peaks spread over 0.1 m/z each, between m/z 200 and 500."""
    centres = rng.uniform(200.0, 500.0, clusters)
    mz = np.concatenate([c + rng.uniform(0.0, 0.1, 12) for c in centres])
    return mz, rng.uniform(5.0, 15.0, mz.size)


def envelopes(mz, intensity):
    return isotopes.isotope_envelopes(mz, intensity, PPM * 1e-6 * mz, intensity_sigma=np.ones(mz.size),
                                      fwhm=np.full(mz.size, FWHM))


def test_peaks_chance_leaves_apart_are_seldom_read_as_a_high_charge():
    # Each scene holds 96 weak peaks in 0.1-m/z clusters of 12; read by the intensity
    # pattern alone, 28 of these 40 scenes gave 61 charges of 9-40 between them.
    high = [sum(e.charge > isotopes.DEFAULT_MAX_CHARGE for e in envelopes(*dense_peaks(np.random.default_rng(seed))))
            for seed in range(40)]
    assert sum(high) <= 4, high


@pytest.mark.parametrize(("charge", "mass"), [(10, 6770.0), (17, 12000.0), (25, 20000.0), (31, 30000.0)])
def test_a_wide_envelope_keeps_its_high_charge_among_dense_peaks(charge, mass):
    rng = np.random.default_rng(charge)
    mz, intensity = dense_peaks(rng)
    pattern = averagine.isotope_distribution(mass)
    shown = pattern >= 0.05 * pattern.max()
    k = np.nonzero(shown)[0]
    own = isotopes.ion_mz(mass + k * isotopes.ISOTOPE_SPACING, charge)
    found = envelopes(np.concatenate([mz, own]), np.concatenate([intensity, 300.0 * pattern[shown] / pattern.max()]))
    top = float(own[np.argmax(pattern[shown])])
    holding = [e for e in found if np.any(np.abs(np.concatenate([mz, own])[list(e.peaks)] - top) < 1e-9)]
    assert len(holding) == 1 and holding[0].charge == charge
    assert abs(isotopes.ppm_error(holding[0].monoisotopic_mz, isotopes.ion_mz(mass, charge))) < 2.0


@pytest.mark.parametrize(("off_ppm", "charge"), [(6.0, None), (0.3, 23)])
def test_a_high_charge_asks_its_peaks_at_their_places_within_their_precision(off_ppm, charge):
    # A comb of peaks about Δ/23 apart, each 0.6 ppm precise: off its places by ±6 ppm in turn
    # (dense weak peaks met by chance) it is no envelope, which a 10 ppm window made one.
    mass = 23 * (429.78 - isotopes.PROTON_MASS)
    pattern = averagine.isotope_distribution(mass)
    k = np.nonzero(pattern >= 0.3 * pattern.max())[0]
    offsets, _ = averagine.isotope_offsets(mass)
    mz = isotopes.ion_mz(mass + offsets[k], 23) * (1.0 + off_ppm * 1e-6 * (-1.0) ** k)
    found = isotopes.isotope_envelopes(mz, 100.0 * pattern[k] / pattern.max(), 0.6e-6 * mz,
                                       intensity_sigma=np.full(k.size, 10.0), fwhm=np.full(k.size, 0.004))
    assert [e.charge for e in found if e.charge > isotopes.DEFAULT_MAX_CHARGE] == ([] if charge is None else [charge])
