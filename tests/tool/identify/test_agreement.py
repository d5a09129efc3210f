"""Lines judged through a detector efficiency of unknown shape: which lines the peaks require,
how well the areas agree with the emission probabilities, and the names that follow."""

from __future__ import annotations

import numpy as np
import pytest

from tarnex.deconvolve.identify import candidates
from tarnex.deconvolve.identify.agreement import THICK, THIN, NoiseFloor, Observed, Placed, misfit, required, spacing_misfit
from tarnex.deconvolve.identify.gamma import PeakSet, read_peaks
from tarnex.deconvolve.identify.line_table import builtin_lines

CDTE = (0.3, 0.002, 1.0e-5)  # keV^2, keV, 1: about 1.1 keV at 122 keV


def law(resolution):
    a, b, c = resolution
    return lambda e: np.sqrt(a + b * np.asarray(e, dtype=np.float64) + c * np.asarray(e, dtype=np.float64) ** 2)


def peaks(energies, areas, resolution=CDTE, span=(10.0, 600.0), significance=None):
    energies, areas = np.asarray(energies, dtype=np.float64), np.asarray(areas, dtype=np.float64)
    fwhm = law(resolution)(energies)
    significance = np.sqrt(areas) if significance is None else np.asarray(significance, dtype=np.float64)
    return PeakSet(positions=energies, sigmas=np.full(energies.size, 0.02), fwhm=fwhm, widths=fwhm, areas=areas,
                   significance=significance, span=span, law=law(resolution))


def named(reading):
    return [a.name for a in candidates.found_names(reading.result.assessments)]


@pytest.mark.parametrize("shape,energy,needed", [
    (THIN, 356.0, False),  # a thin crystal may lose a line far above the one it shows
    (THICK, 356.0, True),  # a scintillator cannot
    (THIN, 90.0, True),  # next to the peak seen, even the steepest efficiency keeps it
    (THIN, 40.0, True),  # below the peak and above the knee efficiency only rises
    (THICK, 15.0, False),  # far below a thick crystal's knee its housing may absorb it
])
def test_a_line_is_required_only_where_every_plausible_efficiency_shows_it(shape, energy, needed):
    seen = [Observed(81.0, 0.62, 5000.0, 50.0)]
    floor = NoiseFloor.of_peaks(np.array([81.0]), np.array([5000.0]), np.array([100.0]))
    assert required(energy, 0.3, seen, floor, shape) is needed


def test_a_peak_of_weaker_lines_requires_nothing_of_stronger_ones():
    # A weak line's peak may be another emitter's: it cannot ask for the emitter's strong lines.
    seen = [Observed(81.0, 0.05, 5000.0, 50.0)]
    floor = NoiseFloor.of_peaks(np.array([81.0]), np.array([5000.0]), np.array([100.0]))
    assert not required(90.0, 0.3, seen, floor, THIN)


def test_areas_in_the_ratio_of_the_probabilities_agree_better_than_areas_that_are_not():
    # No smooth efficiency takes probabilities 0.1, 0.6, 0.1 to areas that fall steadily.
    areas = [(300.0, 3000.0), (600.0, 2000.0), (1200.0, 1300.0)]
    right = [Observed(e, p, a, 50.0) for (e, a), p in zip(areas, [0.6, 0.5, 0.45])]
    wrong = [Observed(e, p, a, 50.0) for (e, a), p in zip(areas, [0.1, 0.6, 0.1])]
    assert misfit(right) < 0.5 < misfit(wrong)
    assert misfit(right[:1]) == 0.0


def test_ba133_on_a_thin_detector_is_not_xe133():
    # Ba-133 seen by a thin CdTe crystal: its Cs X-rays and 81 keV line, its 356 keV line lost
    # to the efficiency. Xe-133 has the same lines, but in another ratio.
    reading = read_peaks(peaks([30.85, 35.1, 81.0], [2.7e3, 6.5e2, 1.0e3]), builtin_lines(), "gamma")
    assert named(reading)[0] == "Ba-133"


def test_a_strong_line_the_peaks_require_and_miss_lowers_the_support():
    # I-131's 364 keV line of a million counts on a NaI crystal: its 637 keV line (7 %) must show.
    nai = (0.0, 1.3, 0.0)
    alone = read_peaks(peaks([364.5, 722.9], [1.0e6, 2.0e4], resolution=nai, span=(50.0, 1500.0)),
                       builtin_lines(), "gamma")
    both = read_peaks(peaks([364.5, 637.0, 722.9], [1.0e6, 6.0e4, 2.0e4], resolution=nai, span=(50.0, 1500.0)),
                      builtin_lines(), "gamma")
    support = {"alone": {a.name: a.support for a in alone.result.assessments},
               "both": {a.name: a.support for a in both.result.assessments}}
    assert support["alone"]["I-131"] < support["both"]["I-131"]
    assert "I-131" in named(both)


@pytest.mark.parametrize("gain", [1.0, 1.05])
def test_a_weak_line_on_a_peak_of_the_area_its_strong_line_predicts_is_evidence(gain):
    # Am-241 on a CsI crystal whose gain may be 5 % high: its 26.3 keV line (2.4 %) beside its
    # 59.5 keV one (36 %), on the low-energy continuum, is a second peak of its own, not
    # silver's K X-rays, and the two make Am-241 a better reading than Th-232's 63.8 keV line
    # closer to the strong peak.
    csi = (0.0, 4.5, 0.0)
    found = peaks(np.array([59.5409, 26.3446]) * gain, [1.8e5, 1.8e4], resolution=csi, span=(5.0, 3000.0),
                  significance=[1400.0, 33.0])
    reading = read_peaks(found, builtin_lines(), "gamma")
    assert named(reading) == ["Am-241"]
    assert {f["name"] for f in reading.fields} == {"Am-241"}


def test_the_noise_floor_read_from_the_counts_is_the_poisson_sigma_within_one_fwhm():
    x = np.arange(0.0, 1000.0, 1.0)
    y = np.where(x < 500.0, 400.0, 4.0)  # a low-energy continuum falling to a flat tail
    floor = NoiseFloor.of_counts(x, y, np.full(x.size, 10.0))
    assert floor.at(200.0) == pytest.approx(np.sqrt(21 * 400.0))
    assert floor.at(800.0) == pytest.approx(np.sqrt(21 * 4.0))


def test_a_weak_line_in_the_flank_of_a_stronger_ones_peak_is_not_missing():
    # Ba-133 on NaI: 276 and 303 keV make one peak, 356 and 384 keV another, so no peak sits at
    # 384 keV; that is no reason to read the peaks as Pb-214's 295 and 352 keV lines.
    nai = (0.0, 4.5, 0.0)
    found = peaks([80.5, 296.1, 358.8], [6.3e5, 2.0e5, 4.0e5], resolution=nai, span=(40.0, 1900.0),
                  significance=[4.0e4, 250.0, 600.0])
    assert named(read_peaks(found, builtin_lines(), "gamma"))[0] == "Ba-133"


def test_annihilation_quanta_in_the_number_its_line_bounds_them_to_are_na22s_own():
    # A weak Na-22 source on NaI: 511 keV six times its 1274.5 keV line, and a small peak where
    # Eu-154's Sm X-rays would be. Eu-154's 1274.4 keV line explains no 511 keV peak.
    nai = (0.0, 2.7, 0.0)
    found = peaks([39.6, 510.2, 1273.0], [62.0, 746.0, 112.0], resolution=nai, span=(23.0, 1580.0),
                  significance=[5.1, 53.0, 6.2])
    assert named(read_peaks(found, builtin_lines(), "gamma"))[0] == "Na-22"


@pytest.mark.parametrize("placed,agrees", [
    ([(1099.2, 14.5, 5.0), (1291.6, -20.4, 5.0)], False),  # a pair 18 % closer than its lines
    ([(1099.2, 4.5, 5.0), (1291.6, 2.0, 5.0)], True),  # an offset and a gain off by 1 %
    ([(121.8, 0.1, 0.2), (344.3, 0.3, 0.2), (778.9, 0.9, 0.3), (1408.0, 1.6, 0.4)], True),  # a gain off 0.1 %
    ([(121.8, 0.1, 0.2), (344.3, 0.3, 0.2), (778.9, 6.0, 0.3), (1408.0, 1.6, 0.4)], True),  # one peak blended
    ([(121.8, 0.1, 0.2), (344.3, 8.0, 0.2), (778.9, -8.0, 0.3), (1112.1, 1.2, 0.3), (1408.0, 1.6, 0.4)],
     False),  # two of five far off
])
def test_peaks_agree_with_lines_only_through_a_plausible_calibration(placed, agrees):
    chi2 = spacing_misfit([Placed(*p) for p in placed], top=2000.0)
    assert (chi2 < candidates.SPACING_LIMIT) is agrees


def test_a_pair_of_peaks_spaced_unlike_an_emitters_lines_does_not_name_it():
    # Peaks of Zn-65 (1115.5 keV) and Na-22 (511, 1274.5 keV) on a NaI crystal lie within the
    # loose tolerance of Fe-59's 1099.2 and 1291.6 keV lines, but 35 keV closer together.
    nai = (0.0, 4.5, 0.0)
    evidence = peaks([510.5, 1114.0, 1273.0], [8.0e3, 1.0e3, 1.0e3], resolution=nai, span=(50.0, 2000.0),
                     significance=[180.0, 17.0, 18.0])
    evidence = PeakSet(**{**evidence.__dict__, "sigmas": np.array([0.3, 2.0, 2.0])})
    names = named(read_peaks(evidence, builtin_lines(), "gamma"))
    assert "Fe-59" not in names and "Na-22" in names


@pytest.mark.parametrize("position,expected_named,expected_tentative", [
    (834.5, ["Mn-54"], []),  # on Mn-54's line, 24 keV from Co-58's: Mn-54
    (822.8, [], ["Mn-54"]),  # half way: either, and neither named
])
def test_one_peak_that_two_emitters_explain_as_well_names_neither(position, expected_named, expected_tentative):
    bgo = (0.0, 9.0, 0.0)  # FWHM about 87 keV at 834 keV
    reading = read_peaks(peaks([position], [1.0e5], resolution=bgo, span=(50.0, 2000.0)), builtin_lines(), "gamma")
    tentative = [a for a in reading.result.assessments if a.rivals]
    assert [n for n in named(reading) if n != "annihilation"] == expected_named
    assert [a.name for a in tentative] == expected_tentative
    assert all("Co-58" in a.rivals for a in tentative)
