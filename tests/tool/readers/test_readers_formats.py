"""Detector formats that labs export: each read from a simulated file with known truth, the
choice of reader by content, and what a reader says when a file's times or calibration cannot
be used as written (one warning each, the spectrum still read)."""

from __future__ import annotations

import numpy as np
import pytest
from scipy.special import erf

from format_writers import (
    Measured,
    amptek_bytes,
    cnf_bytes,
    commented_export_bytes,
    gsecars_bytes,
    report_bytes,
    result_file_bytes,
    spc_bytes,
    tka_bytes,
)
from reader_files import GAMMA, replaced, write
from spectrum_writers import CALIBRATION, chn_bytes, n42_2006_bytes, spe_bytes
from tarnex.deconvolve.readers import read_spectrum
from tarnex.deconvolve.resolution.kinds import kind_named

polyval = np.polynomial.polynomial.polyval
SHORT = GAMMA.counts[:256]


def _n42_energy_points(counts, points: str) -> bytes:
    table = f'<Calibration Type="Energy" EnergyUnits="keV"><ArrayXY>{points}</ArrayXY></Calibration>'
    return replaced(n42_2006_bytes(counts), b"<ChannelData>", table.encode() + b"\n<ChannelData>")


# ------------------------------------------------------------------------ warnings

SPE = spe_bytes(SHORT, live=10.0, real=11.0, mca_cal=CALIBRATION)
XML = result_file_bytes(Measured(SHORT, CALIBRATION, 10.0))

# (file name, bytes, live time, real time, calibrated, the one warning after "path: ")
WARNED = {
    "spe infinite live time": ("x.spe", replaced(SPE, b"10.0 11.0", b"inf 11.0"), None, 11.0, True,
                               "the live time inf s is not a positive duration: the counts are used as counts"),
    "spe zero real time": ("x.spe", replaced(SPE, b"10.0 11.0", b"10.0 0.0"), 10.0, None, True,
                           "the real time 0.0 s is not a positive duration: left out"),
    "spe live longer than real": ("x.spe", replaced(SPE, b"10.0 11.0", b"12.5 11.0"), None, 11.0, True,
                                  "the live time 12.5 s is longer than the real time 11 s: the counts are used "
                                  "as counts, with no live time"),
    "xml nan time": ("x.xml", replaced(XML, b"<MeasurementTime>10.0<", b"<MeasurementTime>nan<"), None, 3600.0,
                     True, "the live time nan s is not a positive duration"),
    "chn zero live time": ("x.chn", chn_bytes(SHORT, real=11.0, energy=CALIBRATION), None, 11.0, True,
                           "the live time 0.0 s is not a positive duration: the counts are used as counts"),
    "spe negative times": ("x.spe", replaced(SPE, b"10.0 11.0", b"-1.0 -2.0"), None, None, True,
                           "the live time -1.0 s and the real time -2.0 s are not positive durations: the counts "
                           "are used as counts, with no live time"),
    "spe all-zero calibration": ("x.spe", spe_bytes(SHORT, live=10.0, real=11.0, mca_cal=(0.0, 0.0, 0.0),
                                                    ener_fit=(0.0, 0.0)), 10.0, 11.0, False,
                                 "the energy calibration is all zeros: the spectrum is read as uncalibrated"),
    "chn all-zero calibration": ("x.chn", chn_bytes(SHORT, live=10.0, real=11.0, energy=(0.0, 0.0, 0.0)), 10.0,
                                 11.0, False, "the energy calibration is all zeros"),
    "cnf all-zero calibration": ("x.cnf", cnf_bytes(SHORT, 10.0, 11.0), 10.0, 11.0, False,
                                 "the energy calibration is all zeros"),
    "spc all-zero calibration": ("x.spc", spc_bytes(SHORT, 10.0, 11.0, (0.0, 0.0, 0.0)), 10.0, 11.0, False,
                                 "the energy calibration is all zeros"),
    "report all-zero calibration": ("x.txt", report_bytes(SHORT, live="10", real="11", energy="0 0 0 keV"), 10.0,
                                    11.0, False, "the energy calibration is all zeros"),
    "xml all-zero calibration": ("x.xml", result_file_bytes(Measured(SHORT, (0.0, 0.0, 0.0), 10.0)), 10.0, 3600.0,
                                 False, "the energy calibration is all zeros"),
    "commented export all-zero calibration": ("x.dat", commented_export_bytes(SHORT, ("#ENER_FIT: 0 0",
                                                                                      "#MEAS_TIM: 10 11")),
                                              10.0, 11.0, False, "the energy calibration is all zeros"),
    "n42 all-zero calibration": ("x.n42", n42_2006_bytes(SHORT, (0.0, 0.0), live=10.0, real=11.0), 10.0, 11.0,
                                 False, "the energy calibration is all zeros"),
}


@pytest.mark.parametrize("case", WARNED.values(), ids=WARNED)
def test_unusable_times_and_calibrations_are_one_warning_each(tmp_path, case):
    name, data, live, real, calibrated, message = case
    path = write(tmp_path, name, data)
    spectrum = read_spectrum(path)
    assert len(spectrum.notes) == 1 and "\n" not in spectrum.notes[0]
    assert spectrum.notes[0].startswith(f"{path}: ") and message in spectrum.notes[0]
    assert (spectrum.live_time, spectrum.real_time) == (live, pytest.approx(real) if real else None)
    assert (spectrum.unit != "channel") == calibrated
    assert np.array_equal(spectrum.counts, SHORT)


@pytest.mark.parametrize("name, data, live", [
    ("x.spe", SPE, 10.0),
    ("x.chn", chn_bytes(SHORT, energy=CALIBRATION), None),  # both zero: not recorded
], ids=["spe", "chn without times"])
def test_good_or_unrecorded_times_say_nothing(tmp_path, name, data, live):
    spectrum = read_spectrum(write(tmp_path, name, data))
    assert spectrum.notes == () and spectrum.live_time == live


# ------------------------------------------------------------------------ Canberra .cnf


def test_cnf_times_and_calibration_come_from_the_blocks_the_header_points_to(tmp_path):
    """The block offsets stand in the section's header; the same bytes read one header later
    lie in the zeros before the blocks, which gave absurd times and no calibration."""
    live, real = 2917.25, 3600.5
    spectrum = read_spectrum(write(tmp_path, "x.cnf", cnf_bytes(SHORT, live, real, (0.5, 0.25))))
    assert (spectrum.live_time, spectrum.real_time) == (live, real)
    assert spectrum.calibration == (0.5, 0.25) and spectrum.notes == ()
    assert np.array_equal(spectrum.axis, 0.5 + 0.25 * np.arange(len(SHORT)))


# ------------------------------------------------------------------------ N42-2006 points

N42_POINTS = {
    "values": "".join(f"<PointXY><X>{c}</X><Y>{0.5 + 0.25 * c!r}</Y></PointXY>" for c in (0, 128, 255)),
    "values and uncertainties": "".join(f"<PointXY><X>{c} 0</X><Y>{0.5 + 0.25 * c!r} 0.01</Y></PointXY>"
                                        for c in (0, 128, 255)),
}


@pytest.mark.parametrize("points", N42_POINTS.values(), ids=N42_POINTS)
def test_n42_2006_points_may_carry_their_uncertainty(tmp_path, points):
    spectrum = read_spectrum(write(tmp_path, "x.n42", _n42_energy_points(SHORT, points)))
    np.testing.assert_allclose(spectrum.axis, 0.5 + 0.25 * np.arange(len(SHORT)), rtol=1e-15)
    assert spectrum.unit == "keV"


# ------------------------------------------------------------------------ content over extension


@pytest.mark.parametrize("name, data, origin, calibration", [
    ("x.Spe", chn_bytes(SHORT, first=2, live=10.0, real=11.0, energy=(0.5, 0.25)), 2.0, (0.5, 0.25, 0.0)),
    ("x.chn", spe_bytes(SHORT, first=3, live=10.0, real=11.0), 3.0, None),
], ids=[".chn named .Spe", ".spe named .chn"])
def test_content_decides_over_a_wrong_extension(tmp_path, name, data, origin, calibration):
    spectrum = read_spectrum(write(tmp_path, name, data))
    assert np.array_equal(spectrum.counts, SHORT) and spectrum.channel_origin == origin
    assert spectrum.calibration == calibration and (spectrum.live_time, spectrum.real_time) == (10.0, 11.0)


@pytest.mark.parametrize("per_line", [3, 8, 10])
def test_spe_data_with_several_values_a_line(tmp_path, per_line):
    spectrum = read_spectrum(write(tmp_path, "x.Spe", spe_bytes(SHORT, per_line=per_line, mca_cal=CALIBRATION)))
    assert np.array_equal(spectrum.counts, SHORT)


# ------------------------------------------------------------------------ formats labs export

LINE = (0.02, 0.145, 0.0)  # an X-ray detector's keV in the channel
FOUR = np.stack([SHORT, SHORT[::-1], np.roll(SHORT, 7), SHORT // 2], axis=1)
SAME = ((-0.01, 0.0146, 0.0),) * 4

# (file name, bytes, counts, channel of the first sample, energy polynomial or None, live, real, title)
EXPORTED = {
    "amptek, no calibration": ("x.mca", amptek_bytes(SHORT), SHORT, 0.0, None, 880.83, 900.0, "simulated"),
    "amptek, two points": ("x.mca", amptek_bytes(SHORT, points=((100, 0.02 + 14.5), (200, 0.02 + 29.0))), SHORT,
                           0.0, (0.02, 0.145), 880.83, 900.0, "simulated"),
    "amptek, three points": ("x.mca", amptek_bytes(SHORT, points=((10, 20.0), (100, 200.0), (250, 500.0)),
                                                       label="KEV"), SHORT, 0.0, (0.0, 2.0), 880.83, 900.0,
                                 "simulated"),
    "amptek, no times": ("x.MCA", amptek_bytes(SHORT, live=None, real=None, status="DP4"), SHORT, 0.0, None, None,
                         None, "simulated"),
    "gse/cars, one element": ("x.xrf", gsecars_bytes(SHORT[:, None], (96.5,), (120.0,), (LINE,)), SHORT, 0.0,
                              LINE, 96.5, 120.0, ""),
    "gse/cars, four elements of one calibration summed": (
        "x.mca", gsecars_bytes(FOUR, (96.0, 95.0, 88.0, 77.0), (120.0, 120.0, 120.0, 120.0), SAME),
        FOUR.sum(axis=1), 0.0, SAME[0], 89.0, 120.0, "sum of 4 elements on element 0's energy scale"),
    "tka": ("x.TKA", tka_bytes(SHORT, 600.0, 617.0), SHORT, 2.0, None, 600.0, 617.0, ""),
    "commented export, #ENER_FIT": ("x.dat", commented_export_bytes(SHORT, ("#ENER_FIT: -0.18707 0.48966",)), SHORT,
                                    0.0, (-0.18707, 0.48966), None, None, ""),
    "commented export, quadratic, times": (
        "x.txt", commented_export_bytes(SHORT, ("# exported", "# $ENER_FIT: 0.5 0.25 1e-6", "#MEAS_TIM: 10 11")),
        SHORT, 0.0, (0.5, 0.25, 1e-6), 10.0, 11.0, ""),
    "commented export, live and real time keys": (
        "x.csv", commented_export_bytes(SHORT, ("#LIVE_TIME: 296 s", "#real_time: 300", "#ENER_FIT: 0 2 keV")), SHORT,
        0.0, (0.0, 2.0), 296.0, 300.0, ""),
    "gse/cars, uncalibrated": ("x.mca", gsecars_bytes(FOUR[:, :2], (9.0, 8.0), (10.0, 10.0), ((0.0, 0.0, 0.0),) * 2),
                               FOUR[:, :2].sum(axis=1), 0.0, None, 8.5, 10.0,
                               "sum of 2 elements on element 0's energy scale"),
}


@pytest.mark.parametrize("case", EXPORTED.values(), ids=EXPORTED)
def test_exported_formats_round_trip(tmp_path, case):
    name, data, counts, origin, calibration, live, real, title = case
    spectrum = read_spectrum(write(tmp_path, name, data))
    assert np.array_equal(spectrum.counts, counts) and spectrum.notes == ()
    channels = origin + np.arange(len(counts))
    assert np.array_equal(spectrum.channels(), channels)
    if calibration is None:
        assert spectrum.unit == "channel" and spectrum.calibration is None
        assert np.array_equal(spectrum.axis, channels)
    else:
        assert spectrum.unit == "keV" and spectrum.label == "Energy"
        np.testing.assert_allclose(spectrum.calibration, calibration, rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(spectrum.axis, polyval(channels, calibration), rtol=1e-12, atol=1e-12)
    assert (spectrum.live_time, spectrum.real_time) == (live, real) and spectrum.title == title


@pytest.mark.parametrize("label, unit", [("Channel", "keV"), ("eV", "eV")])
def test_amptek_one_point_is_a_line_through_zero_with_one_warning(tmp_path, label, unit):
    path = write(tmp_path, "x.mca", amptek_bytes(SHORT, points=((412, 59.5409),), label=label))
    spectrum = read_spectrum(path)
    assert spectrum.calibration == (0.0, 59.5409 / 412) and spectrum.unit == unit
    assert spectrum.notes == (f"{path}: the energy calibration has one point (channel 412 at 59.5409): read as the "
                              "line through it and zero, 0.144517 a channel",)


@pytest.mark.parametrize(("status", "kind"), [("X-123SDD", "silicon drift"), ("X-123CdTe", "CdTe/CZT"), ("PX5", None)])
def test_amptek_status_describes_the_detector(tmp_path, status, kind):
    spectrum = read_spectrum(write(tmp_path, "x.mca", amptek_bytes(SHORT, status=status)))
    assert spectrum.detector == f"simulated; {status}" and kind_named(spectrum.detector) == kind


def _xray_line(calibration, energy: float, area: float, fwhm: float = 0.15) -> np.ndarray:
    """Expected counts of one Gaussian line on an element's channels (no noise): known truth."""
    edges = polyval(np.arange(len(SHORT) + 1) - 0.5, calibration)
    sigma = fwhm / 2.3548200450309493
    return np.diff(area * 0.5 * (1.0 + erf((edges - energy) / (sigma * np.sqrt(2.0)))))


def test_gse_cars_elements_of_different_gains_sum_on_the_first_ones_scale(tmp_path):
    """Gains apart by 0.3 %: summed channel by channel the line at 2.5 keV would smear over two
    positions; aligned, it sits where the first element's calibration puts it, every count kept."""
    calibrations = ((0.0, 0.0146, 0.0), (0.004, 0.01464, 0.0))
    truth = [_xray_line(c, 2.5, 4.0e4) for c in calibrations]
    counts = np.round(np.stack(truth, axis=1))
    spectrum = read_spectrum(write(tmp_path, "x.mca", gsecars_bytes(counts, (90.0, 80.0), (100.0, 100.0),
                                                                    calibrations)))
    assert spectrum.calibration == calibrations[0] and spectrum.live_time == 85.0
    assert spectrum.counts.sum() == pytest.approx(counts.sum(), rel=1e-12)
    centre = np.sum(spectrum.axis * spectrum.counts) / spectrum.counts.sum()
    assert centre == pytest.approx(2.5, abs=1.5e-3)  # a tenth of a channel
    naive = np.sum(spectrum.axis * counts.sum(axis=1)) / counts.sum()
    assert abs(naive - 2.5) > 3 * abs(centre - 2.5)  # what summing without aligning would have given


@pytest.mark.parametrize("selector, column", [("0", 0), ("3", 3)])
def test_gse_cars_element_chosen_alone(tmp_path, selector, column):
    path = write(tmp_path, "x.mca", gsecars_bytes(FOUR, (96.0, 95.0, 88.0, 77.0), (120.0,) * 4, SAME))
    spectrum = read_spectrum(path, selector)
    assert np.array_equal(spectrum.counts, FOUR[:, column]) and spectrum.live_time == (96.0, 95.0, 88.0, 77.0)[column]


def test_gse_cars_element_that_counted_nothing_is_left_out_and_said(tmp_path):
    counts = FOUR.copy()
    counts[:, 1] = 0.0
    path = write(tmp_path, "x.mca", gsecars_bytes(counts, (96.0, 0.0, 88.0, 77.0), (120.0,) * 4, SAME))
    spectrum = read_spectrum(path)
    assert np.array_equal(spectrum.counts, counts.sum(axis=1)) and spectrum.live_time == pytest.approx(87.0)
    assert spectrum.notes == (f"{path}: element 1 counted nothing and is left out of the sum",)


@pytest.mark.parametrize("before, note", [
    (f"{len(SHORT) - 1:>10}", "the number of the last channel after it"),
    (f"{len(SHORT):>10}", "the number of counts after it"),
])
def test_commented_export_channel_count_line_is_not_a_count(tmp_path, before, note):
    path = write(tmp_path, "x.dat", commented_export_bytes(SHORT, ("#ENER_FIT: 0.5 0.25",), before))
    spectrum = read_spectrum(path)
    assert np.array_equal(spectrum.counts, SHORT) and spectrum.axis[0] == 0.5
    assert spectrum.notes == (f"{path}, line 2: the first value, {before.strip()}, is {note}: read as such, not as "
                              "the count of channel 0",)


@pytest.mark.parametrize("name, data", [
    ("x.mca", b"# a plain column\n# no calibration here\n1\n2\n3\n"),
    ("x.txt", b"#ENER_FIT: 0 1\n1 2\n2 3\n"),  # two columns: a position is given, nothing to calibrate
    ("x.mca", b"1\n2\n3\n"),
], ids=["comments without keys", "two columns", "numbers named .mca"])
def test_plain_columns_stay_text(tmp_path, name, data):
    assert read_spectrum(write(tmp_path, name, data)) is None
