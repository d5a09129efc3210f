"""Isotope envelopes and their charge, neutral masses, ppm errors and resolving power of
simulated mass spectra with known truth."""

from __future__ import annotations

import numpy as np
import pytest

from tarnex.deconvolve.identify import averagine, candidates as identify, isotopes, line_table as table

SPACING = isotopes.ISOTOPE_SPACING


def envelope(mass, charge, pattern, ppm_jitter=0.0, rng=None):
    """(m/z, intensity) of the isotopes of a neutral mass seen as [M + zH]^z+, each at its
    isotopologues' mean mass."""
    offsets, _ = averagine.isotope_offsets(mass)
    mz = isotopes.ion_mz(mass + offsets[:len(pattern)], charge)
    if ppm_jitter:
        mz = mz * (1.0 + rng.normal(0.0, ppm_jitter * 1e-6, mz.size))
    return mz, np.asarray(pattern, dtype=np.float64)


@pytest.fixture
def spectrum():
    """Envelopes of charge 1, 2 and 3 with 1 ppm jitter and three lone peaks, shuffled."""
    rng = np.random.default_rng(5)
    truth = [(301.1402, 1, [1.0, 0.18, 0.02]), (1000.4871, 2, [1.0, 0.55, 0.2, 0.05]),
             (2100.9917, 3, [0.6, 1.0, 0.8, 0.45, 0.2])]
    parts = [envelope(m, z, p, 1.0, rng) for m, z, p in truth]
    lone = (np.array([250.3321, 733.818, 1210.0507]), np.array([0.3, 0.7, 0.2]))
    mz = np.concatenate([p[0] for p in parts] + [lone[0]])
    height = np.concatenate([p[1] for p in parts] + [lone[1]])
    shuffle = rng.permutation(mz.size)
    return mz[shuffle], height[shuffle], truth, parts, shuffle


def test_envelopes_of_charge_one_two_and_three_are_grouped_with_their_charge(spectrum):
    mz, height, truth, parts, _ = spectrum
    found = isotopes.isotope_envelopes(mz, height, sigma=0.0, tolerance_ppm=5.0)
    assert [e.charge for e in found] == [1, 2, 3]
    for got, (mass, charge, pattern), (part_mz, _) in zip(found, truth, parts):
        assert len(got.peaks) == len(pattern)
        np.testing.assert_array_equal(mz[list(got.peaks)], part_mz)
        assert got.isotopes == tuple(range(len(pattern)))
        # The monoisotopic m/z comes from every member: within their 1 ppm jitter of the first's.
        assert isotopes.ppm_error(got.monoisotopic_mz, part_mz[0]) == pytest.approx(0.0, abs=1.5)
        assert isotopes.ppm_error(got.neutral_mass, mass) == pytest.approx(0.0, abs=4.0)


@pytest.mark.parametrize("sigma_ppm,tolerance_ppm,charges", [
    (0.0, 0.1, []), (0.1, 90.0, []),  # 30 ppm a step off against places known to 0.1 ppm: no envelope
    (10.0, 0.1, [1, 2, 3]), (0.0, 90.0, [1, 2, 3]),  # uncertainties (or a tolerance) of that size
])
def test_the_window_follows_the_centroid_uncertainty(spectrum, sigma_ppm, tolerance_ppm, charges):
    # A given uncertainty is a fit's, which a profile's centroids scatter POSITION_SCATTER times;
    # the tolerance stands in only where none is given.
    _, _, truth, parts, _ = spectrum
    stretched = [mz * (1.0 + 30e-6 * np.arange(mz.size)) for mz, _ in parts]
    mz, height = np.concatenate(stretched), np.concatenate([p[1] for p in parts])
    found = isotopes.isotope_envelopes(mz, height, sigma=sigma_ppm * 1e-6 * mz, tolerance_ppm=tolerance_ppm)
    assert [e.charge for e in found] == charges


def test_a_second_envelope_starts_where_the_intensities_rise_again():
    first = envelope(500.2, 1, [1.0, 0.3, 0.05])
    second = envelope(500.2 + 3 * SPACING, 1, [1.0, 0.6, 0.2])
    mz = np.concatenate([first[0], second[0]])
    height = np.concatenate([first[1], second[1]])
    found = isotopes.isotope_envelopes(mz, height, tolerance_ppm=2.0)
    assert [e.peaks for e in found] == [(0, 1, 2), (3, 4, 5)]
    assert [e.charge for e in found] == [1, 1]


def test_a_lone_peak_and_a_spacing_of_no_charge_make_no_envelope():
    mz = np.array([400.0, 400.0 + SPACING / 7.0, 900.0])
    assert isotopes.isotope_envelopes(mz, [1.0, 0.5, 1.0], tolerance_ppm=5.0, max_charge=6) == []


@pytest.mark.parametrize("charge,peaks,grouped", [(2, 2, True), (3, 2, False), (3, 3, True), (5, 2, False)])
def test_above_charge_two_an_envelope_needs_three_peaks(charge, peaks, grouped):
    mz, height = envelope(1800.3, charge, [1.0, 0.9, 0.5][:peaks])
    found = isotopes.isotope_envelopes(mz, height, tolerance_ppm=2.0)
    assert [(e.charge, len(e.peaks)) for e in found] == ([(charge, peaks)] if grouped else [])


@pytest.mark.parametrize("charge,polarity", [(1, 1), (2, 1), (3, -1), (6, 1)])
def test_neutral_mass_and_ion_mz_are_inverse(charge, polarity):
    mass = np.array([180.0634, 1500.2, 24000.7])
    mz = isotopes.ion_mz(mass, charge, polarity)
    np.testing.assert_allclose(isotopes.neutral_mass(mz, charge, polarity), mass, rtol=1e-14)
    np.testing.assert_array_equal(mz, mass / charge + polarity * isotopes.PROTON_MASS)


def test_the_proton_mass_is_the_codata_value():
    constants = pytest.importorskip("scipy.constants")
    assert isotopes.PROTON_MASS == pytest.approx(constants.physical_constants["proton mass in u"][0], rel=1e-9)


def test_ppm_errors_of_user_lines_in_mz(tmp_path):
    path = tmp_path / "mz.txt"
    path.write_text("# m/z name\n524.265 compound-A\n1221.99 compound-B\n")
    lines = table.load_lines(str(path))
    measured = lines.position * (1.0 + np.array([3.0e-6, -1.5e-6]))
    candidates = identify.candidate_lines(measured, 0.0, lines, tolerance=5e-6 * measured)
    assert [[m.line for m in c] for c in candidates] == [[0], [1]]
    ppm = isotopes.ppm_error(measured, lines.position[[c[0].line for c in candidates]])
    np.testing.assert_allclose(ppm, [3.0, -1.5], atol=1e-6)


def test_resolving_power_is_mz_over_fwhm():
    mz, fwhm = np.array([200.0, 524.3, 1522.0]), np.array([0.0016, 0.0061, 0.03])
    np.testing.assert_array_equal(isotopes.resolving_power(mz, fwhm), mz / fwhm)


@pytest.mark.parametrize("c,p", [(4.0e-7, 1.5), (2.5e-5, 1.0)])
def test_the_width_law_is_recovered_and_quoted_at_200_and_400(c, p):
    rng = np.random.default_rng(9)
    mz = np.geomspace(150.0, 2000.0, 40)
    fwhm = c * mz**p * np.exp(rng.normal(0.0, 0.03, mz.size))
    law = isotopes.fit_width_law(mz, fwhm)
    assert law.points == 40
    assert abs(law.law.p - p) < 3.0 * law.p_sigma and law.p_sigma < 0.02
    for at in isotopes.QUOTED_MZ:
        truth = at / (c * at**p)
        assert abs(law.resolving_power_at(at) - truth) < 3.0 * law.resolving_power_sigma_at(at)
        assert law.resolving_power_sigma_at(at) < 0.02 * truth


def test_the_width_law_needs_three_peaks_at_two_mz():
    assert isotopes.fit_width_law([200.0, 400.0], [0.001, 0.003]) is None
    assert isotopes.fit_width_law([200.0, 200.0, 200.0], [0.001, 0.002, 0.003]) is None
