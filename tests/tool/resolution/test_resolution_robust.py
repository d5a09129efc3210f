"""The robust resolution law: peaks off the law set aside with their reasons, one-parameter
laws for spectra of few lines, power laws of mass analysers, the law within its uncertainty."""

from __future__ import annotations

import math
import re

import numpy as np
import pytest

import simulated_spectra as sim
from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA
from tarnex.deconvolve.peaks.peak import Peak
from tarnex.deconvolve.resolution import estimate as res
from tarnex.deconvolve.resolution import evidence, families
from tarnex.deconvolve.spectra.segments import split_at_gaps

GOOD = ((121.8, 4e4), (244.7, 2e4), (344.3, 5e4), (411.1, 1.5e4), (444.0, 1.5e4), (778.9, 3e4), (867.4, 1.2e4),
        (964.1, 3e4), (1085.8, 2e4), (1112.1, 2.5e4), (1408.0, 4e4), (1460.8, 2e4), (1764.5, 1.5e4), (2204.1, 1e4),
        (2614.5, 3e4))
# (energy, area, width over the law): an X-ray line, annihilation, the double and single escape of 2614.5.
BROADENED = ((87.3, 8e3, 1.3), (511.0, 2.5e4, 1.4), (1592.5, 6e3, 1.3), (2103.5, 6e3, 1.3))
DOUBLET = ((1332.0, 1.2e4), (1333.3, 1.2e4))  # 0.7 FWHM apart: fitted as one peak
GAIN = 0.3663


def binned_fwhm(spectrum, energy, gain=GAIN):
    """The law's FWHM with the variance of a channel's width, which the measured peaks carry."""
    return np.sqrt(spectrum.fwhm(energy) ** 2 + FWHM_TO_SIGMA**2 * gain**2 / 12.0)


@pytest.fixture(scope="module")
def germanium():
    spectrum = sim.gamma_spectrum(GOOD + BROADENED + DOUBLET + ((700.0, 600.0),), seed=21)
    return spectrum, res.estimate_resolution(spectrum.x, spectrum.counts, family="detector")


def test_the_law_is_the_detectors_within_its_uncertainty(germanium):
    spectrum, fit = germanium
    energies = np.linspace(130.0, 2600.0, 30)
    assert np.all(np.abs(fit.law.fwhm(energies) - binned_fwhm(spectrum, energies)) < 3.0 * fit.fwhm_sigma(energies))
    assert np.all(fit.fwhm_sigma(energies) < 0.02 * fit.law.fwhm(energies))
    used = np.array([p.position for p in fit.peaks])
    assert all(np.min(np.abs(used - e)) < 0.5 for e, _ in GOOD) and not fit.one_parameter


@pytest.mark.parametrize(("energy", "factor"), [(e, f) for e, _, f in BROADENED] + [(1332.65, None)])
def test_broadened_lines_and_a_doublet_are_set_aside_with_how_much_broader(germanium, energy, factor):
    spectrum, fit = germanium
    aside = next(s for s in fit.set_aside if abs(s.peak.position - energy) < 1.0)
    match = re.fullmatch(r"broader than the law by (\d+) %: an X-ray, annihilation or escape line, or a multiplet",
                         aside.reason)
    assert match, aside.reason
    measured = aside.peak.fwhm / float(binned_fwhm(spectrum, aside.peak.position)) - 1.0
    assert int(match.group(1)) == round(100.0 * (aside.peak.fwhm / float(fit.law.fwhm(aside.peak.position)) - 1.0))
    if factor is not None:
        assert abs(measured - (factor - 1.0)) < 0.06
    assert all(abs(p.position - energy) > 1.0 for p in fit.peaks)


def test_the_json_names_peaks_used_and_set_aside(germanium):
    _, fit = germanium
    info = fit.as_dict()
    assert [p["position"] for p in info["peaks"]] == [p.position for p in fit.peaks]
    assert [(p["position"], p["reason"]) for p in info["set_aside"]] == [(s.peak.position, s.reason)
                                                                        for s in fit.set_aside]
    assert set(info["uncertainties"]) == {"A", "B", "C"} and info["one_parameter"] is False


def peak(position, fwhm, relative_error):
    return Peak(index=0, position=position, height=1.0, fwhm=fwhm, start=0, stop=1, area=1e4,
                fwhm_sigma=relative_error * fwhm, significance=50.0)


def test_neighbours_and_imprecise_widths_are_set_aside_before_the_fit():
    law = lambda e: math.sqrt(1.0 + 1e-3 * e)  # noqa: E731
    good = [peak(e, law(e), 0.01) for e in (100.0, 300.0, 500.0, 800.0, 1200.0, 1600.0)]
    pair = [peak(950.0, law(950.0), 0.01), peak(953.0, law(953.0), 0.01)]  # 3 keV apart: under 3 FWHM
    weak = peak(1400.0, 1.5 * law(1400.0), 0.3)
    fit = res.fit_peaks(good + pair + [weak], ("detector",))
    reasons = {s.peak.position: s.reason for s in fit.set_aside}
    assert reasons == {950.0: "not isolated", 953.0: "not isolated", 1400.0: "weak"}
    assert [p.position for p in fit.peaks] == [p.position for p in good]
    assert abs(fit.law.fwhm(1000.0) - law(1000.0)) < 1e-9


@pytest.mark.parametrize("c", [2.1, 0.75])
def test_one_line_of_a_scintillator_gives_c_sqrt_e(c):
    # A CsI-like spectrum of one source: a line at 59.5 keV, and a broad low-energy bump.
    spectrum = sim.gamma_spectrum(((59.5, 2e5), (14.0, 4e4, 1.6)), resolution=(0.0, c * c, 0.0), channels=1024,
                                  gain=1.0, offset=0.5, compton_ratio=0.5, environment=50.0, seed=8)
    fit = res.estimate_resolution(spectrum.x, spectrum.counts, family="detector")
    assert fit.one_parameter and len(fit.peaks) == 1 and abs(fit.peaks[0].position - 59.5) < 0.5
    assert abs(fit.coefficients["c"] - c) < 3.0 * fit.uncertainties["c"] + 0.01 * c
    assert fit.note() == f"FWHM = c sqrt(x), c = {fit.coefficients['c']:.6g}: counting statistics alone, fitted to 1 line"
    # The bump, where the search finds it, is set aside as broader than the law, or as cut by
    # the axis's start where only one of its flanks is on the axis.
    assert all(s.reason.startswith(("broader than the law by", "at an end of the axis")) and s.peak.position < 40.0
               for s in fit.set_aside)


@pytest.mark.parametrize(("analyser", "prior"), [("ft-icr", 2.0), (None, 1.5)])
def test_ft_icr_widths_grow_as_the_square_of_m_over_z(analyser, prior):
    spectrum = sim.orbitrap_spectrum(k=2.0e-8, power=2.0, samples_per_fwhm=0.25, seed=9, remove_zeros=True)
    fit = res.estimate_resolution(spectrum.x, spectrum.counts, family="power", analyser=analyser,
                                  segments=split_at_gaps(spectrum.x))
    assert fit.family == "power" and not fit.one_parameter
    assert abs(fit.coefficients["p"] - 2.0) < 3.0 * fit.uncertainties["p"] and fit.uncertainties["p"] < 0.1
    grid = np.linspace(*fit.fitted_range, 20)
    assert np.all(np.abs(fit.law.fwhm(grid) / spectrum.fwhm(grid) - 1.0) < 3.0 * fit.fwhm_sigma(grid) / fit.law.fwhm(grid) + 0.01)
    assert families.prior_p(analyser)[0] == prior


def test_few_mass_peaks_take_the_analysers_p():
    law = lambda mz: 2.0e-8 * mz**2  # noqa: E731
    fit = res.fit_peaks([peak(mz, law(mz), 0.01) for mz in (600.0, 900.0)], ("power",), "ft-icr")
    assert fit.one_parameter and fit.coefficients["p"] == 2.0
    assert abs(fit.coefficients["c"] / 2.0e-8 - 1.0) < 1e-9
    assert fit.note() == "c x^p at the ft-icr analyser's p, fitted to 2 lines"


def test_a_time_of_flight_law_is_fitted_over_the_whole_axis():
    # The best-measured widths of intensities gather at the top of a time-of-flight axis, where
    # a peak has the most samples; the law must reach down to the low-mass peaks too, or it is
    # held flat over them at twice their width.
    spectrum = sim.tof_spectrum()
    fit = res.estimate_resolution(spectrum.x, spectrum.counts, family="power", analyser="time-of-flight")
    assert len(fit.peaks) == evidence.BEST_OF_INTENSITIES  # more were usable: the choice is the point
    low = [line.position for line in spectrum.lines][len(spectrum.lines) // 10]
    assert fit.fitted_range[0] < low
    masses = np.array([150.0, 400.0, 1000.0, 2800.0])
    assert np.all(np.abs(fit.law.fwhm(masses) / spectrum.fwhm(masses) - 1.0) < 0.1)
