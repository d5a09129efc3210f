"""The resolution law by consensus: each kind's law recovered from its lines among outliers, the
kind named from the widths, mass laws and the same law whatever the scan's representation."""

from __future__ import annotations

import math

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import simulated_spectra as sim
from tarnex.deconvolve.peaks.peak import Peak
from tarnex.deconvolve.resolution import estimate as res
from tarnex.deconvolve.resolution.families import MASS_FAMILIES
from tarnex.deconvolve.resolution.kinds import KINDS, infer_kind
from tarnex.deconvolve.resolution.laws import DetectorLaw, PowerLaw

# The energies (keV) each kind's lines are drawn from.
SPAN = {"silicon drift": (1.5, 30.0), "planar germanium": (10.0, 400.0), "germanium": (60.0, 2800.0),
        "CdTe/CZT": (20.0, 700.0), "LaBr3": (80.0, 2800.0), "NaI": (80.0, 2800.0), "CsI": (80.0, 2800.0),
        "BGO": (150.0, 2800.0)}


def peak(position, fwhm, relative_error, significance):
    return Peak(index=0, position=float(position), height=1.0, fwhm=float(fwhm), start=0, stop=1, area=1e4,
                fwhm_sigma=relative_error * fwhm, significance=float(significance))


def drawn_lines(draw, law, low, high, lines, outliers):
    """Lines of the law with their measured scatter, spread apart by more than the isolation,
    and outliers broadened 1.4-3 times (X-ray clusters, annihilation, escape peaks, multiplets)."""
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    energies = np.geomspace(low, high, lines + outliers) * rng.uniform(0.97, 1.03, lines + outliers)
    rng.shuffle(energies)
    found = []
    for i, energy in enumerate(energies):
        error = rng.uniform(0.01, 0.03)
        width = float(law.fwhm(energy)) * (1.0 + error * rng.standard_normal())
        if i >= lines:
            width *= rng.uniform(1.4, 3.0)
        found.append(peak(energy, width, error, 10.0 ** rng.uniform(1.3, 3.0)))
    return sorted(found, key=lambda p: p.position), np.sort(energies[:lines])


@settings(max_examples=12, deadline=None)
@given(st.data(), st.sampled_from([k.name for k in KINDS]), st.floats(0.8, 1.25), st.integers(5, 12),
       st.integers(1, 3))
def test_each_kinds_law_is_recovered_from_its_lines_among_outliers(data, name, scale, lines, outliers):
    kind = next(k for k in KINDS if k.name == name)
    law = DetectorLaw(kind.law.a * scale**2, kind.law.b * scale**2, kind.law.c * scale**2)
    found, energies = drawn_lines(data.draw, law, *SPAN[name], lines, outliers)
    fit = res.fit_peaks(found, ("detector",))
    axis = np.linspace(energies[0], energies[-1], 200)
    # A scintillator's lines, their widths' floor some 8 %, may take c sqrt(E) for a law whose
    # drift term bends it by a few % at the ends.
    assert float(np.median(np.abs(fit.law.fwhm(axis) / law.fwhm(axis) - 1.0))) < 0.06
    assert all(any(abs(p.position - e) < 1e-9 for e in energies) for p in fit.peaks)  # no outlier kept
    kept = infer_kind("keV", [p.position for p in fit.peaks], [p.fwhm for p in fit.peaks], [1.0] * len(fit.peaks))
    if abs(math.log(scale)) < 0.15:  # beyond that a detector is as near its neighbour kind's widths
        assert name in (kept.kind, kept.runner_up)


@pytest.mark.parametrize(("unit", "scale"), [("keV", 1.0), ("MeV", 1e-3), ("eV", 1e3)])
def test_the_kind_does_not_depend_on_the_unit_and_is_not_named_on_channels(unit, scale):
    nai = next(k for k in KINDS if k.name == "NaI")
    energies = np.array([122.0, 662.0, 1332.0])
    choice = infer_kind(unit, energies * scale, nai.fwhm(energies) * scale, [1.0, 1.0, 1.0])
    assert choice.kind == "NaI" and choice.ratio == pytest.approx(1.0) and choice.runner_up == "CsI"
    assert infer_kind("channel", energies, nai.fwhm(energies), [1.0, 1.0, 1.0]) is None


def test_a_broad_bump_does_not_seed_the_law_of_the_lines_beside_it():
    # The most significant peak is a bump five times the lines' width: every line would be
    # narrower than a law through it, which no line can be.
    law = DetectorLaw(0.0, 2.9, 0.0)
    lines = [peak(e, float(law.fwhm(e)), 0.02, 60.0) for e in (662.0, 1173.0, 1332.0)]
    bump = peak(150.0, 5.0 * float(law.fwhm(150.0)), 0.005, 3000.0)
    fit = res.fit_peaks(sorted(lines + [bump], key=lambda p: p.position), ("detector",))
    assert [p.position for p in fit.peaks] == [662.0, 1173.0, 1332.0]
    assert fit.law.fwhm(1000.0) == pytest.approx(float(law.fwhm(1000.0)), rel=0.03)
    assert [s.peak.position for s in fit.set_aside] == [150.0] and "broader" in fit.set_aside[0].reason


@pytest.mark.parametrize("lines", [1, 2])
def test_one_or_two_lines_give_the_law_and_say_the_evidence_is_thin(lines):
    law = DetectorLaw(0.0, 2.9, 0.0)
    found = [peak(e, float(law.fwhm(e)), 0.02, 80.0) for e in (662.0, 1332.0)[:lines]]
    fit = res.fit_peaks(found, ("detector",))
    assert fit.one_parameter and fit.law.fwhm(900.0) == pytest.approx(float(law.fwhm(900.0)), rel=0.03)
    assert fit.thin.startswith(f"{lines} line") and "thin evidence" in fit.thin_note()


@settings(max_examples=12, deadline=None)
@given(st.data(), st.sampled_from([1.0, 1.5, 2.0]), st.integers(6, 20), st.integers(0, 4))
def test_mass_laws_and_constant_resolving_power_are_recovered(data, p, lines, outliers):
    law = PowerLaw(1.0 / 20000.0 / 400.0 ** (p - 1.0), p)  # R = 20,000 at m/z 400
    found, mz = drawn_lines(data.draw, law, 200.0, 2000.0, lines, outliers)
    fit = res.fit_peaks(found, MASS_FAMILIES, counts=False)
    axis = np.geomspace(mz[0], mz[-1], 100)
    assert float(np.max(np.abs(fit.law.fwhm(axis) / law.fwhm(axis) - 1.0))) < 0.05
    if p == 1.0:
        assert fit.family in MASS_FAMILIES and abs(fit.law.p - 1.0) < 0.05


SCANS = {"orbitrap 3": lambda: sim.orbitrap_spectrum(seed=3), "orbitrap 4": lambda: sim.orbitrap_spectrum(seed=4),
         "time of flight": lambda: sim.tof_spectrum(peaks=60, samples=20000, seed=6)}
REPRESENTED = {"32-bit": lambda x, y: (x.astype(np.float32).astype(np.float64), y.astype(np.float32).astype(np.float64)),
               "0.1 ppm": lambda x, y: (x * (1.0 + 1e-7), y),
               "x 1e3": lambda x, y: (x, y * 1e3)}
CASES = [pytest.param(scan, how, id=f"{scan}-{how}") for scan in SCANS for how in REPRESENTED]


@pytest.mark.parametrize(("scan", "how"), CASES)
def test_the_mass_law_does_not_depend_on_the_representation(scan, how):
    spectrum = SCANS[scan]()
    reference = res.estimate_resolution(spectrum.x, spectrum.counts, family="power")
    middle = math.sqrt(reference.fitted_range[0] * reference.fitted_range[1])
    fit = res.estimate_resolution(*REPRESENTED[how](spectrum.x, spectrum.counts), family="power")
    allowed = 3.0 * math.hypot(float(fit.fwhm_sigma(middle)), float(reference.fwhm_sigma(middle)))
    assert abs(float(fit.law.fwhm(middle) - reference.law.fwhm(middle))) <= allowed
    # The range it is trusted over ends where the evidence ends, the same for every copy.
    assert fit.fitted_range == pytest.approx(reference.fitted_range, rel=1e-5)


def two_families(seed):
    """Lines of an FT-ICR law (FWHM = c x^2, 4 % scatter) among a third as many peaks ten times
    as significant whose widths grow as x^1.7 (multiplets, a second population): a spectrum of
    intensities, whose width errors rank the seeds only loosely."""
    rng = np.random.default_rng(seed)
    found = []
    for i, position in enumerate(np.geomspace(200.0, 2000.0, 24) * rng.uniform(0.98, 1.02, 24)):
        width = 2e-8 * position**2 * (1.0 + 0.04 * rng.standard_normal())
        significance = 10.0 ** rng.uniform(1.5, 3.0)
        if i % 3 == 0:
            width *= (position / 1000.0) ** -0.3
            significance *= 10.0
        found.append(peak(position, width, 0.02, significance))
    return found


@pytest.mark.parametrize("seed", [32, 61, 169, 172])  # where the best seed's clipping settles on x^1.7
def test_the_law_most_peaks_follow_is_found_from_whichever_seed_reaches_it(seed):
    fit = res.fit_peaks(two_families(seed), ("power",), counts=False)
    assert fit.coefficients["p"] == pytest.approx(2.0, abs=0.05)
    assert len(fit.peaks) >= 16
