"""Charges and monoisotopic peaks of isotope envelopes chosen by the averagine score, as a
property over simulated centroid lists with known truth: charges 1-8, masses 500-10,000 u,
envelopes overlapping and interleaved in m/z, intensities with noise."""

from __future__ import annotations

import dataclasses
import json

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from tarnex.deconvolve.identify import averagine, isotopes

SPACING = isotopes.ISOTOPE_SPACING
NOISE = 1.0  # the intensity spread of every centroid
DETECTED = 5.0  # centroids below this many spreads are not in the list
POSITION_PPM = 0.5


def isotope_mz(mass, k, charge):
    """The m/z of isotopes k of [M + zH]^z+, each at its isotopologues' mean mass (k = −1 one
    13C below the monoisotopic peak)."""
    offsets, _ = averagine.isotope_offsets(mass)
    k = np.asarray(k)
    return isotopes.ion_mz(mass + np.where(k >= 0, offsets[np.maximum(k, 0)], k * SPACING), charge)


def scene(seed, envelopes=6):
    """Centroids (m/z, intensity, m/z sigma, intensity sigma) of `envelopes` compounds whose
    envelopes share one stretch of m/z, and their truth (charge, monoisotopic m/z, the m/z of
    the most intense isotope). No two centroids of different compounds lie within 20 ppm."""
    rng = np.random.default_rng(seed)
    centre = rng.uniform(500.0, 1500.0)
    while True:
        mz, height, truth = [], [], []
        for _ in range(envelopes):
            charge = int(rng.integers(1, 9))
            mass = charge * (centre + rng.uniform(-3.0, 3.0) - isotopes.PROTON_MASS)
            if not 500.0 <= mass <= 10000.0:
                continue
            pattern = averagine.isotope_distribution(mass)
            scale = rng.uniform(40.0, 2000.0) * NOISE / pattern.max()
            k = np.arange(pattern.size)
            expected = scale * pattern
            observed = expected * (1.0 + rng.normal(0.0, 0.05, k.size)) + rng.normal(0.0, NOISE, k.size)
            seen = observed > DETECTED * NOISE
            position = isotope_mz(mass, k, charge)
            position = position * (1.0 + rng.normal(0.0, POSITION_PPM * 1e-6, k.size))
            mz.append(position[seen])
            height.append(observed[seen])
            truth.append((charge, float(isotopes.ion_mz(mass, charge)), float(position[np.argmax(expected)])))
        all_mz = np.concatenate(mz)
        owner = np.concatenate([np.full(m.size, i) for i, m in enumerate(mz)])
        order = np.argsort(all_mz)
        close = np.diff(all_mz[order]) < 20e-6 * all_mz[order][1:]
        if truth and not np.any(close & (np.diff(owner[order]) != 0)):
            break
    shuffle = rng.permutation(all_mz.size)
    height = np.concatenate(height)
    return (all_mz[shuffle], height[shuffle], POSITION_PPM * 1e-6 * all_mz[shuffle],
            np.full(all_mz.size, NOISE)), truth


@settings(max_examples=40, deadline=None, derandomize=True)
@given(seed=st.integers(0, 2**32 - 1))
def test_every_envelope_gets_its_charge_and_monoisotopic_mz(seed):
    (mz, height, mz_sigma, height_sigma), truth = scene(seed)
    found = isotopes.isotope_envelopes(mz, height, mz_sigma, tolerance_ppm=3.0, intensity_sigma=height_sigma)
    for charge, mono, top in truth:
        holding = [e for e in found if np.any(np.abs(mz[list(e.peaks)] - top) < 1e-9)]
        assert len(holding) == 1, (charge, mono)
        envelope = holding[0]
        # Another monoisotopic choice is Δ/z off, hundreds of ppm.
        assert envelope.charge == charge and abs(isotopes.ppm_error(envelope.monoisotopic_mz, mono)) < 2.0
        assert envelope.runner_up is None or envelope.runner_up.charge != charge
        json.dumps(dataclasses.asdict(envelope))  # plain numbers and truth values, as a report needs


def doubly_charged(mass=1699.89):
    pattern = averagine.isotope_distribution(mass)[:4]
    return isotope_mz(mass, np.arange(4), 2), 1000.0 * pattern / pattern.max()


def test_the_higher_charge_wins_where_the_lower_skips_peaks():
    # Charge 1 would take every other peak (two interleaved envelopes): charge 2 explains all.
    mz, height = doubly_charged()
    found = isotopes.isotope_envelopes(mz, height, tolerance_ppm=3.0, intensity_sigma=NOISE)
    assert [(e.charge, e.peaks, e.isotopes) for e in found] == [(2, (0, 1, 2, 3), (0, 1, 2, 3))]
    (envelope,) = found
    for other in (envelope.runner_up, envelope.monoisotopic_runner_up):
        assert other is not None and (other.score < envelope.score or not other.fits)


def test_a_singly_charged_envelope_is_not_read_at_twice_its_charge():
    mass = 849.94
    pattern = averagine.isotope_distribution(mass)[:3]
    mz = isotope_mz(mass, np.arange(3), 1)
    (envelope,) = isotopes.isotope_envelopes(mz, 1000.0 * pattern, tolerance_ppm=3.0, intensity_sigma=NOISE)
    assert envelope.charge == 1 and envelope.runner_up.charge != 1
    assert envelope.runner_up.score < envelope.score or not envelope.runner_up.fits


@pytest.mark.parametrize("mass,missing", [(9000.0, 2), (5000.0, 1)])
def test_a_monoisotopic_peak_below_detection_is_placed_where_it_would_be(mass, missing):
    charge = 6
    pattern = averagine.isotope_distribution(mass)[:20]
    k = np.arange(missing, 20)
    k = k[pattern[k] >= 0.05 * pattern.max()]  # the tail's faint isotopes are not looked for
    mz = isotope_mz(mass, k, charge)
    (envelope,) = isotopes.isotope_envelopes(mz, 1000.0 * pattern[k] / pattern.max(), tolerance_ppm=3.0,
                                             intensity_sigma=NOISE)
    assert envelope.charge == charge and len(envelope.peaks) == k.size
    np.testing.assert_allclose(envelope.expected_mz(), mz[list(envelope.peaks)], rtol=2e-8)
    # At these masses neighbouring monoisotopic choices explain the peaks nearly as well: the
    # truth is the choice or its reported runner-up.
    choices = [envelope.monoisotopic_mz, envelope.monoisotopic_runner_up.monoisotopic_mz]
    assert min(abs(isotopes.ppm_error(choices, isotopes.ion_mz(mass, charge)))) < 0.5


def test_the_distribution_is_averagine_s():
    # The averagine residue's own mass and the abundances at 1 kDa as tabulated (M+1 ~ 54 %).
    residue = sum(averagine.RESIDUE[e] * averagine.MONOISOTOPIC[e] for e in averagine.RESIDUE)
    assert residue == pytest.approx(averagine.AVERAGINE_MASS, rel=2e-3)
    pattern = averagine.isotope_distribution(1000.0)
    assert pattern.sum() == pytest.approx(1.0)
    np.testing.assert_allclose(pattern[1:3] / pattern[0], [0.54, 0.17], atol=0.02)


@pytest.mark.parametrize("mass", [500.0, 1500.0, 20000.0])
def test_each_isotope_sits_at_its_isotopologues_mean_mass(mass):
    # M+1 is one heavy atom in place of a light one: its mean mass offset is the atoms'
    # substitution offsets weighted by how likely each is (n p1/p0 for n atoms). (The offsets
    # are binned in ln(mass): the mass is taken at its bin's centre.)
    mass = float(np.exp(np.round(np.log(mass) / averagine.OFFSET_BIN) * averagine.OFFSET_BIN))
    atoms = averagine._atoms(mass)
    weight = {e: n * averagine.ABUNDANCE[e][1] / averagine.ABUNDANCE[e][0] for e, n in atoms.items()}
    offset = {e: averagine.MASSES[e][1] - averagine.MASSES[e][0] for e in atoms}
    offsets, deviations = averagine.isotope_offsets(mass)
    assert offsets[0] == 0.0
    assert offsets[1] == pytest.approx(sum(weight[e] * offset[e] for e in atoms) / sum(weight.values()), rel=1e-9)
    # 15N and 34S make each step lighter than 13C's; a molecule of C, H and O only comes nearer.
    assert np.all(np.diff(offsets[:6]) < SPACING)
    assert np.all(np.abs(deviations[:, :6]) < 0.02)


def test_a_label_satellite_below_the_monoisotopic_peak_joins_its_envelope():
    # A heavy-labelled peptide: incomplete enrichment puts a fifth of the monoisotopic peak Δ/z
    # below it, where no natural isotope lies; the monoisotopic choice stays the heavy one's.
    mass, charge = 940.65, 2
    pattern = averagine.isotope_distribution(mass)[:3]
    k = np.arange(-1, 3)
    mz = isotope_mz(mass, k, charge)
    height = 1000.0 * np.concatenate(([0.2 * pattern[0]], pattern)) / pattern.max()
    (envelope,) = isotopes.isotope_envelopes(mz, height, tolerance_ppm=3.0, intensity_sigma=NOISE)
    assert (envelope.charge, envelope.peaks, envelope.isotopes) == (2, (0, 1, 2, 3), (-1, 0, 1, 2))
    assert abs(isotopes.ppm_error(envelope.monoisotopic_mz, mz[1])) < 0.1
    # The runner-up reads the satellite as monoisotopic, placed from the envelope's top peak:
    # off by the difference between a natural isotope's spacing and 13C's.
    assert abs(isotopes.ppm_error(envelope.monoisotopic_runner_up.monoisotopic_mz, mz[0])) < 1.0
    assert envelope.monoisotopic_runner_up.score < envelope.score
