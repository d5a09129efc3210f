"""Names as a spectroscopist gives them, from made-up peak lists whose sources are known: lines
inside one peak count once, a weak line under a strong peak leaves it to its own emitter, a
positron emitter wants its annihilation quanta, escape, sum and backscatter peaks are labelled
from their parents, X-ray fluorescence is told from gamma by the lines that fit, and the
calibration is checked only where its points can check it.
"""

from __future__ import annotations

import pathlib
import re

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from tarnex.deconvolve.identify import candidates as identify
from tarnex.deconvolve.identify import survey
from tarnex.deconvolve.identify.gamma import PeakSet, calibration_warning, read_peaks
from tarnex.deconvolve.identify.line_table import builtin_lines, builtin_xray_lines, parse_lines
from tarnex.deconvolve.identify.naming import choose_reading, recorded_span

GERMANIUM = (0.8, 0.0015, 0.0)  # FWHM² = A + B·E + C·E² in keV
SCINTILLATOR = (0.0, 4.4, 0.0)  # about 7 % at 662 keV, as CsI
SILICON_DRIFT = (0.0082, 0.0026, 0.0)  # 0.13 keV at 5.9 keV


def law(resolution):
    a, b, c = resolution
    return lambda e: np.sqrt(a + b * np.asarray(e, dtype=np.float64) + c * np.asarray(e, dtype=np.float64) ** 2)


def peak_set(positions, areas, resolution=GERMANIUM, span=(5.0, 3000.0), widths=None, sigma=0.05):
    positions = np.asarray(positions, dtype=np.float64)
    fwhm = law(resolution)(positions)
    areas = np.asarray(areas, dtype=np.float64)
    return PeakSet(positions=positions, sigmas=np.full(positions.size, sigma), fwhm=fwhm,
                   widths=fwhm if widths is None else np.asarray(widths, dtype=np.float64), areas=areas,
                   significance=np.sqrt(areas), span=span, law=law(resolution))


def lines_of(name, span=(5.0, 3000.0), table=None):
    table = builtin_lines() if table is None else table
    return table.position[identify.expected_lines(table, name, span)]


def named(reading):
    return [a.name for a in identify.found_names(reading.result.assessments)]


def field_at(reading, energy):
    return reading.fields[int(np.argmin(np.abs(reading.result.positions - energy)))]


# --- the shipped tables ---

XRAY_SCRIPT = pathlib.Path(__file__).resolve().parents[3] / "scripts" / "make_xray_lines.py"


def test_the_fluorescence_table_names_its_source_and_holds_the_known_lines():
    table = builtin_xray_lines()
    header = "\n".join(table.header)
    assert re.search(r"source: xraydb \d+\.\d+", header) and "make_xray_lines.py" in header
    assert np.all(np.diff(table.position) >= 0.0) and np.all(table.intensity > 0.0)
    for element, energy in (("Fe", 6.404), ("Cu", 8.048), ("Mo", 17.479), ("Pb", 10.551), ("Si", 1.740)):
        rows = table.rows_of(element)
        assert np.min(np.abs(table.position[rows] - energy)) < 0.003, element
    unstable = set(re.findall(r'"([A-Z][a-z]?)"', re.search(r"^UNSTABLE = (.+)$", XRAY_SCRIPT.read_text(),
                                                                   re.MULTILINE).group(1)))
    assert unstable >= {"Tc", "Pm"} and not unstable & set(table.names())


@pytest.mark.parametrize("name,energy", [
    ("V-52", 1434.06), ("Mg-27", 843.76), ("Al-28", 1778.99), ("Mn-56", 846.76), ("Na-24", 1368.6),
    ("Ti-51", 320.08), ("Cl-38", 2167.4), ("Am-241", 13.93), ("Am-241", 17.53), ("Na-22", 511.0),
])
def test_the_gamma_table_holds_activation_products_np_l_x_rays_and_positron_quanta(name, energy):
    table = builtin_lines()
    rows = table.rows_of(name)
    assert np.min(np.abs(table.position[rows] - energy)) < 0.1


# --- lines inside one peak ---

@pytest.mark.parametrize("resolution,peaks,found", [
    # 100 and 102 keV fall in one peak 5 keV wide: one piece of evidence, and X wants two.
    ((25.0, 0.0, 0.0), [101.0], False),
    ((25.0, 0.0, 0.0), [101.0, 400.0], True),
    # Resolved, the two lines are two peaks.
    ((0.25, 0.0, 0.0), [100.0, 102.0], True),
])
def test_lines_inside_one_peak_count_once(resolution, peaks, found):
    table = parse_lines("100 X 1.0\n102 X 0.9\n400 X 0.8\n", "t")
    candidates = identify.candidate_lines(peaks, 0.05, table, 0.5 * law(resolution)(np.asarray(peaks)))
    (item,) = identify.identify(candidates, table, (50.0, 500.0), fwhm=law(resolution))
    assert item.found is found
    assert item.distinct == len(peaks)


@settings(max_examples=40, deadline=None)
@given(gap=st.floats(0.05, 0.9), fwhm=st.floats(2.0, 20.0), centre=st.floats(50.0, 2000.0))
def test_two_lines_in_one_peak_never_make_two_matches(gap, fwhm, centre):
    # Two lines of one emitter closer than the FWHM, one peak between them: one distinct peak,
    # and the emitter is named from it alone only because its lines can make no more.
    low, high = centre - 0.5 * gap * fwhm, centre + 0.5 * gap * fwhm
    table = parse_lines(f"{low!r} X 1.0\n{high!r} X 1.0\n", "t")
    resolution = (fwhm**2, 0.0, 0.0)
    candidates = identify.candidate_lines([centre], 0.01, table, 0.5 * fwhm)
    (item,) = identify.identify(candidates, table, (1.0, 3000.0), fwhm=law(resolution))
    assert len(item.matched) == 2 and item.distinct == 1
    assert identify.resolvable(np.array([low, high]), law(resolution)) == 1
    assert item.found


def test_am241_on_a_scintillator_is_named_from_its_own_lines():
    # The Np L X-rays make one broad peak near 17 keV, the 59.5 keV line another; the Cd-109
    # Ag K X-rays and the Tl-201 Hg K X-rays are candidates of those peaks and explain less.
    peaks = peak_set([17.4, 59.6], [6.0e4, 1.0e5], resolution=SCINTILLATOR, span=(3.0, 200.0), sigma=0.4)
    reading = read_peaks(peaks, builtin_lines(), "gamma")
    assert named(reading) == ["Am-241"]
    assert field_at(reading, 59.6)["name"] == field_at(reading, 17.4)["name"] == "Am-241"


# --- annihilation ---

def tl208_peaks(annihilation_area, width_factor=1.0):
    energies = [2614.511, 583.187, 860.56, 510.9]
    areas = [1.0e4, 3.0e4, 4.0e3, annihilation_area]
    peaks = peak_set(energies, areas)
    widths = peaks.fwhm * np.array([1.0, 1.0, 1.0, width_factor])
    return PeakSet(**{**peaks.__dict__, "widths": widths})


def test_a_strong_broadened_511_peak_is_annihilation():
    # Tl-208's 510.77 keV line (0.226 per decay beside 583 keV's 0.85) accounts for some 8,000
    # counts: a peak of 80,000, twice the resolution wide, is annihilation.
    reading = read_peaks(tl208_peaks(8.0e4, width_factor=2.0), builtin_lines(), "gamma")
    assert set(named(reading)) == {"Tl-208", "annihilation"}
    peak = field_at(reading, 511.0)
    assert peak["name"] == "annihilation" and peak["broadened"]
    assert {c["name"] for c in peak["interference"]} >= {"annihilation", "Tl-208"}


def test_a_511_peak_that_tl208_accounts_for_is_its_line_with_the_interference_reported():
    reading = read_peaks(tl208_peaks(8.0e3), builtin_lines(), "gamma")
    assert named(reading) == ["Tl-208"]
    peak = field_at(reading, 511.0)
    assert peak["name"] == "Tl-208"
    interference = {c["name"]: c for c in peak["interference"]}
    assert set(interference) >= {"annihilation", "Tl-208"}
    assert interference["Tl-208"]["named"] and interference["annihilation"]["explained_by"] == "Tl-208"


@pytest.mark.parametrize("energies,found", [([1274.537], False), ([510.999, 1274.537], True)])
def test_na22_is_named_only_with_its_annihilation_quanta(energies, found):
    reading = read_peaks(peak_set(energies, [1.0e4] * len(energies)), builtin_lines(), "gamma")
    assert ("Na-22" in named(reading)) is found


# --- escape, sum and backscatter peaks ---

@pytest.mark.parametrize("source,extra,kind,wider", [
    ("Co-60", 2505.692, "sum", 1.0),
    ("Tl-208", 2614.511 - 510.999, "single escape", 1.0),
    ("Tl-208", 2614.511 - 2 * 510.999, "double escape", 1.0),
    # The backscatter peak spreads over the angles of scattering: only a broad peak is one.
    ("Cs-137", 661.657 / (1.0 + 2.0 * 661.657 / 510.999) + 6.0, "backscatter", 8.0),
])
def test_detector_features_are_labelled_from_the_lines_named(source, extra, kind, wider):
    energies = list(lines_of(source, span=(100.0, 3000.0)))
    areas = [1.0e5] * len(energies) + [2.0e3]
    peaks = peak_set(energies + [extra], areas, span=(100.0, 3000.0))
    widths = peaks.fwhm * np.array([1.0] * len(energies) + [wider])
    reading = read_peaks(PeakSet(**{**peaks.__dict__, "widths": widths}), builtin_lines(), "gamma")
    assert named(reading) == [source]
    peak = field_at(reading, extra)
    assert peak["name"] is None and peak["feature"]["kind"] == kind
    assert {p["name"] for p in peak["feature"]["of"]} == {source}


@pytest.mark.parametrize("parent,lines,name", [("Pb-212", {46.539: 1.0e3}, "Pb-210"),
                                                ("Cs-137", {185.713: 1.0e3, 143.765: 2.0e2}, "U-235")])
def test_a_narrow_line_where_a_backscatter_or_crystal_escape_might_fall_keeps_its_name(parent, lines, name):
    # Pb-212's Bi K X-rays less a caesium K X-ray, and Cs-137's backscatter, fall near 46.5 and
    # 186 keV; on a germanium detector neither is there, and a narrow peak is a line (with the
    # 143.8 keV line that U-235's 185.7 keV one of a thousand counts requires).
    energies = np.concatenate([lines_of(parent, (20.0, 3000.0)), list(lines)])
    areas = [1.0e5] * (energies.size - len(lines)) + list(lines.values())
    reading = read_peaks(peak_set(energies, areas, span=(20.0, 3000.0)), builtin_lines(), "gamma")
    assert name in named(reading)


def test_a_germanium_escape_peak_names_no_nuclide():
    # Am-241's 59.54 keV line less germanium's Kα (9.89 keV) falls on U-238's 49.55 keV line.
    escape = 59.5409 - 9.886
    peaks = peak_set([59.5409, escape], [1.0e6, 2.0e4], span=(20.0, 300.0))
    reading = read_peaks(peaks, builtin_lines(), "gamma")
    assert named(reading) == ["Am-241"]
    assert field_at(reading, escape)["feature"]["kind"] == "Ge escape"


def test_the_sum_peaks_of_ba133_are_labelled():
    # Its expected lines, and the 276 and 384 keV lines a long count shows as well.
    energies = list(lines_of("Ba-133", span=(20.0, 1000.0))) + [276.3989, 383.8485]
    sums = [80.998 + 356.013, 302.851 + 356.013, 383.849 + 356.013]
    reading = read_peaks(peak_set(energies + sums, [1.0e5] * len(energies) + [1.0e3] * 3, span=(20.0, 1000.0)),
                         builtin_lines(), "gamma")
    assert named(reading) == ["Ba-133"]
    assert [field_at(reading, e).get("feature", {}).get("kind") for e in sums] == ["sum"] * 3


def xrf_peaks(elements, extra=(), extra_area=3.0e2):
    table = builtin_xray_lines()
    energies, areas = [], []
    for element in elements:
        rows = identify.expected_lines(table, element, (1.0, 30.0), 0.1)
        energies += table.position[rows].tolist()
        areas += (1.0e5 * table.intensity[rows] / table.intensity[rows].max()).tolist()
    return peak_set(energies + list(extra), areas + [extra_area] * len(extra), resolution=SILICON_DRIFT,
                    span=(1.0, 30.0), sigma=0.003)


def test_a_silicon_escape_peak_names_no_element():
    # Zn Kα less silicon's Kα (1.74 keV) falls on Co Kα; a peak of a few hundred counts there
    # is Zn's escape, not cobalt.
    zinc_ka = 8.6389
    peaks = xrf_peaks(["Zn", "Ca"], extra=[zinc_ka - 1.740])
    reading = read_peaks(peaks, builtin_xray_lines(), "xrf")
    assert set(named(reading)) == {"Zn", "Ca"}
    escape = field_at(reading, zinc_ka - 1.740)
    assert escape["feature"]["kind"] == "Si escape" and escape["feature"]["of"][0]["name"] == "Zn"


# --- which table reads the spectrum ---

GAMMA_SOURCES = np.concatenate([lines_of(n, (20.0, 3000.0)) for n in ["Cs-137", "Co-60"]])


@pytest.mark.parametrize("peaks,kind,names", [
    (xrf_peaks(["Fe", "Cu", "Zn"]), "xrf", {"Fe", "Cu", "Zn"}),
    (peak_set(GAMMA_SOURCES, [1.0e4] * GAMMA_SOURCES.size, span=(20.0, 3000.0)), "gamma", {"Cs-137", "Co-60"}),
])
def test_the_reading_is_chosen_by_the_lines_that_explain_the_peaks(peaks, kind, names):
    readings = [read_peaks(peaks, builtin_lines(), "gamma"), read_peaks(peaks, builtin_xray_lines(), "xrf")]
    best, runner_up = choose_reading(readings)
    assert best.kind == kind and runner_up is not None and runner_up.kind != kind
    assert best.explained > runner_up.explained
    assert set(named(best)) == names


# --- the calibration ---

def test_two_calibration_points_are_measured_but_never_applied():
    # Cs-137 and K-40 peaks 40-50 keV wide: two points fit any line exactly, so the tolerance
    # stays the first pass's and the positions the file's.
    table = parse_lines("661.657 0.003 Cs-137 0.85\n1460.82 0.005 K-40 0.107\n", "t")
    energies = np.array([661.657 + 3.0, 1460.82 + 5.0])
    loose = 0.5 * law(SCINTILLATOR)(energies)
    result = survey.survey(energies, 0.3, table, (20.0, 3000.0), loose)
    assert result.calibration is not None and result.calibration.points == 2
    assert not survey.applied(result)
    np.testing.assert_array_equal(result.positions, energies)
    assert result.candidates == identify.candidate_lines(energies, 0.3, table, loose)


def eu152_peaks(gain):
    energies = lines_of("Eu-152", (100.0, 1500.0))
    return peak_set(energies * gain, [1.0e4] * energies.size, span=(20.0, 1500.0))


def test_a_calibration_off_beyond_tolerance_is_one_warning_with_where_and_how_much():
    # A gain 0.08 % high puts 1408 keV 1.1 keV up, beyond the 0.85 keV it is matched within;
    # the lines below, within it, measure the error.
    gain = 1.0008
    peaks = eu152_peaks(gain)
    reading = read_peaks(peaks, builtin_lines(), "gamma")
    assert survey.applied(reading.result)
    warning = calibration_warning(reading.result, peaks, "keV")
    found = re.fullmatch(r"the energy calibration is off by (\S+) ± (\S+) keV at (\S+) keV \(lines are matched "
                         r"within (\S+) keV there\), as (\d+) identified lines measure it; --recalibrate corrects it",
                         warning or "")
    assert found, warning
    off, sigma, where, within, points = (float(v) for v in found.groups())
    assert where == pytest.approx(peaks.positions.max(), abs=0.5)
    assert abs(off - (gain - 1.0) * where / gain) < 3.0 * sigma + 0.01
    assert abs(off) > within and points >= 3


def test_a_right_calibration_gives_no_warning():
    peaks = eu152_peaks(1.0)
    assert calibration_warning(read_peaks(peaks, builtin_lines(), "gamma").result, peaks, "keV") is None


@settings(max_examples=30, deadline=None)
@given(source=st.sampled_from(["Eu-152", "Ba-133", "Co-60", "Cs-137", "Th-232 daughters", "Am-241"]),
       shift=st.floats(-1.0, 1.0), jitter=st.integers(0, 2**16))
def test_a_source_shifted_within_the_calibrations_uncertainty_keeps_its_name(source, shift, jitter):
    # Every line moved together by up to the tolerance the first pass allows for the file's
    # calibration (0.5 FWHM), each peak jittered by its own position uncertainty.
    names = ["Tl-208", "Pb-212", "Ac-228"] if source == "Th-232 daughters" else [source]
    energies = np.concatenate([lines_of(n, (20.0, 3000.0)) for n in names])
    peaks = peak_set(energies, [1.0e4] * energies.size, span=(20.0, 3000.0))
    rng = np.random.default_rng(jitter)
    moved = energies + 0.5 * shift * peaks.fwhm + rng.normal(0.0, 0.05, energies.size)
    reading = read_peaks(PeakSet(**{**peaks.__dict__, "positions": moved}), builtin_lines(), "gamma")
    assert set(names) <= set(named(reading))


@pytest.mark.parametrize("counts,low", [([0, 0, 0, 5, 9, 4], 3.0), ([1, 0, 5, 9, 4, 0], 0.0), ([0] * 6, 0.0)])
def test_the_span_starts_where_the_discriminator_lets_counts_through(counts, low):
    x = np.arange(6, dtype=np.float64)
    assert recorded_span(x, np.array(counts, dtype=np.float64)) == (low, 5.0)
