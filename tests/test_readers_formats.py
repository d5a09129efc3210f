"""Detector formats that labs export: each read from a simulated file with known truth, the
choice of reader by content, and what a reader says when a file's times or calibration cannot
be used as written (one warning each, the spectrum still read)."""

from __future__ import annotations

import numpy as np
import pytest

from format_writers import Measured, cnf_bytes, result_file_bytes
from spectrum_writers import CALIBRATION, chn_bytes, gamma_spectrum, n42_2006_bytes, spe_bytes
from tarnex.deconvolve.readers import read_spectrum

polyval = np.polynomial.polynomial.polyval
GAMMA = gamma_spectrum()
SHORT = GAMMA.counts[:256]


def write(tmp_path, name: str, data: bytes) -> str:
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


def _replace(data: bytes, old: bytes, new: bytes) -> bytes:
    assert old in data
    return data.replace(old, new, 1)


def _n42_energy_points(counts, points: str) -> bytes:
    table = f'<Calibration Type="Energy" EnergyUnits="keV"><ArrayXY>{points}</ArrayXY></Calibration>'
    return _replace(n42_2006_bytes(counts), b"<ChannelData>", table.encode() + b"\n<ChannelData>")


# ------------------------------------------------------------------------ warnings

SPE = spe_bytes(SHORT, live=10.0, real=11.0, mca_cal=CALIBRATION)
XML = result_file_bytes(Measured(SHORT, CALIBRATION, 10.0))

# (file name, bytes, live time, real time, calibrated, the one warning after "path: ")
WARNED = {
    "spe infinite live time": ("x.spe", _replace(SPE, b"10.0 11.0", b"inf 11.0"), None, 11.0, True,
                               "the live time inf s is not a positive duration: the counts are used as counts"),
    "spe zero real time": ("x.spe", _replace(SPE, b"10.0 11.0", b"10.0 0.0"), 10.0, None, True,
                           "the real time 0.0 s is not a positive duration"),
    "spe live longer than real": ("x.spe", _replace(SPE, b"10.0 11.0", b"12.5 11.0"), None, 11.0, True,
                                  "the live time 12.5 s is longer than the real time 11 s: the counts are used "
                                  "as counts, with no live time"),
    "xml nan time": ("x.xml", _replace(XML, b"<MeasurementTime>10.0<", b"<MeasurementTime>nan<"), None, 3600.0,
                     True, "the live time nan s is not a positive duration"),
    "chn zero live time": ("x.chn", chn_bytes(SHORT, real=11.0, energy=CALIBRATION), None, 11.0, True,
                           "the live time 0.0 s is not a positive duration: the counts are used as counts"),
    "spe negative times": ("x.spe", _replace(SPE, b"10.0 11.0", b"-1.0 -2.0"), None, None, True,
                           "the live time -1.0 s is not a positive duration and the real time -2.0 s is not"),
    "spe all-zero calibration": ("x.spe", spe_bytes(SHORT, live=10.0, real=11.0, mca_cal=(0.0, 0.0, 0.0),
                                                    ener_fit=(0.0, 0.0)), 10.0, 11.0, False,
                                 "the energy calibration is all zeros: the spectrum is read as uncalibrated"),
    "chn all-zero calibration": ("x.chn", chn_bytes(SHORT, live=10.0, real=11.0, energy=(0.0, 0.0, 0.0)), 10.0,
                                 11.0, False, "the energy calibration is all zeros"),
    "cnf all-zero calibration": ("x.cnf", cnf_bytes(SHORT, 10.0, 11.0), 10.0, 11.0, False,
                                 "the energy calibration is all zeros"),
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
