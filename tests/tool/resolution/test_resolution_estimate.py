"""The resolution law estimated from the peaks of a spectrum."""

from __future__ import annotations

import numpy as np
import pytest

import simulated_spectra as sim
from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA, positive_fwhm
from tarnex.deconvolve.resolution import estimate as res
from tarnex.deconvolve.resolution.families import FAMILIES
from tarnex.deconvolve.resolution.fit import TooFewPeaks
from tarnex.deconvolve.resolution.laws import HeldFlat
from tarnex.deconvolve.spectra.segments import split_at_gaps


SPECTRA = {
    "germanium": lambda: sim.gamma_spectrum(seed=1),
    "scintillator": lambda: sim.scintillator_spectrum(seed=2),
    "orbitrap": lambda: sim.orbitrap_spectrum(seed=3),
    "orbitrap with gaps": lambda: sim.orbitrap_spectrum(seed=4, remove_zeros=True),
}


@pytest.fixture(scope="module", params=list(SPECTRA))
def estimated(request):
    spectrum = SPECTRA[request.param]()
    return request.param, spectrum, res.estimate_resolution(spectrum.x, spectrum.counts,
                                                             segments=split_at_gaps(spectrum.x))


def test_auto_recovers_the_law_over_the_fitted_range(estimated):
    name, spectrum, fit = estimated
    lo, hi = fit.fitted_range
    grid = np.linspace(lo, hi, 500)
    assert np.max(np.abs(fit.law.fwhm(grid) / spectrum.fwhm(grid) - 1.0)) < 0.10
    # The range spans most of the lines, and every peak used is one of them.
    lines = np.array([line.position for line in spectrum.lines])
    assert lo < np.percentile(lines, 25) and hi > np.percentile(lines, 75)
    for peak in fit.peaks:
        # a line's position on a steep continuum is off by a fifth of its FWHM at most
        assert np.min(np.abs(lines - peak.position)) < 0.25 * peak.fwhm
    assert 0.0 <= fit.spread < 0.1 and fit.chi2_per_dof > 0.0


def test_auto_names_the_law_of_each_instrument(estimated):
    name, _, fit = estimated
    if name.startswith("orbitrap"):
        assert fit.family == "power" and abs(fit.coefficients["p"] - 1.5) < 0.05
    elif name == "germanium":
        assert fit.family == "detector" and set(fit.coefficients) == {"A", "B", "C"}
    else:  # a scintillator's width grows as sqrt(E): either law describes it
        assert fit.family in FAMILIES
    assert fit.as_dict()["law"] == fit.family


def test_auto_fits_the_family_asked_for():
    spectrum = sim.scintillator_spectrum(seed=5)  # FWHM close to sqrt(B E): both laws suit it
    # A scintillator's c sqrt(E) is the one-parameter law of the detector family.
    for family, names in (("detector", ({"A", "B", "C"}, {"c"})), ("power", ({"c", "p"},))):
        fit = res.estimate_resolution(spectrum.x, spectrum.counts, family=family)
        assert fit.family == family and set(fit.coefficients) in names
        assert abs(float(fit.law.fwhm(662.0)) / float(spectrum.fwhm(662.0)) - 1.0) < 0.1


def test_a_family_that_does_not_suit_is_thin_evidence_and_loses_to_one_that_does():
    # Orbitrap widths grow as (m/z)^1.5, faster than sqrt(A + B x + C x^2) can follow: the
    # best detector law is used only where asked for, and says that few peaks follow it.
    spectrum = sim.orbitrap_spectrum(seed=3)
    forced = res.estimate_resolution(spectrum.x, spectrum.counts, family="detector")
    assert forced.thin is not None
    assert "thin evidence" in forced.thin_note()
    assert res.estimate_resolution(spectrum.x, spectrum.counts).family == "power"


def test_auto_without_any_line_says_what_to_give():
    spectrum = sim.gamma_spectrum((), channels=2048, gain=1.0, seed=6)
    with pytest.raises(TooFewPeaks, match="--fwhm or --k"):
        res.estimate_resolution(spectrum.x, spectrum.counts)


def test_auto_with_one_line_fits_the_one_parameter_law():
    spectrum = sim.gamma_spectrum(((661.7, 5.0e4),), channels=2048, gain=1.0, seed=6)
    fit = res.estimate_resolution(spectrum.x, spectrum.counts, family="detector")
    assert fit.one_parameter and len(fit.peaks) == 1 and abs(fit.peaks[0].position - 661.7) < 0.5
    assert fit.law.a == fit.law.c == 0.0
    # A line under 4 channels wide is fitted as its channels' integrals: its own width, unblurred.
    assert abs(float(fit.law.fwhm(661.7)) / float(spectrum.fwhm(661.7)) - 1.0) < 0.05


@pytest.mark.parametrize("seed", [4, 5, 6])
def test_a_continuum_without_lines_is_analysed_with_what_its_peaks_say(seed):
    # Backscatter bumps and Compton-edge knees are significant peaks of a sort: the best law of
    # their widths is used, every peak found is either one it stands on or set aside with why.
    spectrum = sim.gamma_spectrum(seed=seed, with_lines=False)
    fit = res.estimate_resolution(spectrum.x, spectrum.counts)
    described = fit.as_dict()
    assert len(described["peaks"]) == len(fit.peaks) >= 1
    assert all(aside["reason"] for aside in described["set_aside"])
    assert (fit.thin is not None) == ("thin evidence" in (fit.thin_note() or ""))


def test_auto_runs_on_channel_numbers_from_zero():
    # An uncalibrated spectrum: positions are channel numbers, the first of them 0.
    spectrum = sim.gamma_spectrum(seed=7, offset=0.0, gain=1.0, channels=3000)
    fit = res.estimate_resolution(spectrum.x, spectrum.counts)
    assert fit.fitted_range[0] > 0.0
    fwhm = HeldFlat(fit.law, *fit.fitted_range).fwhm(spectrum.x)
    assert np.all(positive_fwhm(fwhm))
    assert fwhm[0] == fit.law.fwhm(np.array([fit.fitted_range[0]]))[0] > 0.0


@pytest.mark.parametrize(("seed", "nonlinearity"), [(1, 0.03), (2, 0.03), (3, 0.03), (2, 0.0)])
def test_auto_on_a_broad_lined_scintillator_on_a_steep_continuum(seed, nonlinearity):
    # Weak low lines whose widths a steep continuum spoils, a doublet fitted as one broad peak:
    # the law stands on the lines that agree, and recovers the detector's widths.
    spectrum = sim.thorium_scintillator_spectrum(seed=seed, nonlinearity=nonlinearity)
    fit = res.estimate_resolution(spectrum.x, spectrum.counts, family="detector")
    energies = np.array([583.2, 2614.5])
    assert np.all(np.abs(fit.law.fwhm(energies) / spectrum.fwhm(energies) - 1.0) < 0.1)
    lines = np.array([line.position for line in spectrum.lines])
    assert len(fit.peaks) >= 2
    for peak in fit.peaks:
        # a line's position on a steep continuum is off by a fifth of its FWHM at most
        assert np.min(np.abs(lines - peak.position)) < 0.25 * peak.fwhm
    assert all(abs(p.position - 940.0) > 20.0 for p in fit.peaks)  # the 911/969 doublet
