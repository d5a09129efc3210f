"""Spectrum file readers: round trips of simulated spectra through each format, the choice of
reader and of spectrum, profile and gap detection for mzML, and one-line errors for bad files."""

from __future__ import annotations

import base64
import gzip
import json
import sys
import zlib

import numpy as np
import pymzml  # noqa: F401  the mzML reader's package: part of the test extra, as for every other test
import pytest

from spectrum_writers import (
    CALIBRATION,
    MzMLSpectrum,
    N42Measurement,
    centroid_list,
    chn_bytes,
    float32,
    fwhm_kev,
    mzml_bytes,
    n42_2006_bytes,
    n42_2011_bytes,
    namespace_prefixed,
    orbitrap_profile,
    spe_bytes,
)
from format_writers import (Measured, amptek_bytes, cnf_bytes, coefficients_text, commented_export_bytes, gsecars_bytes, report_bytes,
                            result_file_bytes, spc_bytes, tka_bytes)
from helpers import damaged, reads_or_fails_on_one_line
from reader_files import (BACKGROUND, CAL32, ENERGY_TEXT, FOREGROUND, GAMMA, SHAPE, SQRT_LAW, fails_on_one_line,
                          replaced, write)
from toolrun import PROG, run_tool
from tarnex.deconvolve.readers import Spectrum, SpectrumFileError, read_spectrum
from tarnex.deconvolve.readers.mzml.read import gap_breaks, looks_like_profile
from tarnex.deconvolve.runtime.errors import InputError
from tarnex.deconvolve.spectra.segments import from_breaks

polyval = np.polynomial.polynomial.polyval
# Channel zero of a real MCA spectrum is often empty; runs of zeros exercise CountedZeroes.
SPARSE = np.where(np.arange(len(GAMMA.counts)) % 97 < 40, 0.0, GAMMA.counts)
SPARSE[:3] = 0.0


# ------------------------------------------------------------------------ detector formats

# (file name, bytes, counts, channel position of the first sample, energy polynomial or None, live, real, title)
ROUND_TRIPS = {
    "spe, $MCA_CAL": ("a.spe", spe_bytes(GAMMA.counts, live=GAMMA.live, real=GAMMA.real, mca_cal=CALIBRATION),
                      GAMMA.counts, 0.0, CALIBRATION, GAMMA.live, GAMMA.real, "simulated"),
    "spe, $ENER_FIT, 8 a line": ("a.spe", spe_bytes(SPARSE, ener_fit=CALIBRATION[:2], per_line=8),
                                 SPARSE, 0.0, CALIBRATION[:2], None, None, "simulated"),
    "spe, $MCA_CAL wins": ("a.spe", spe_bytes(GAMMA.counts, mca_cal=CALIBRATION, ener_fit=(9.0, 9.0)),
                           GAMMA.counts, 0.0, CALIBRATION, None, None, "simulated"),
    "spe, uncalibrated, from channel 100": ("a.spe", spe_bytes(GAMMA.counts[100:], first=100), GAMMA.counts[100:],
                                            100.0, None, None, None, "simulated"),
    "spe, empty optional blocks": ("a.spe", spe_bytes(GAMMA.counts) + b"$MEAS_TIM:\r\n$ENER_FIT:\r\n$SHAPE_CAL:\r\n",
                                   GAMMA.counts, 0.0, None, None, None, "simulated"),
    "spe, all-zero $MCA_CAL means none": ("a.spe", spe_bytes(GAMMA.counts, mca_cal=(0.0, 0.0, 0.0)), GAMMA.counts,
                                          0.0, None, None, None, "simulated"),
    "chn, all-zero trailer means none": ("a.chn", chn_bytes(GAMMA.counts, energy=(0.0, 0.0, 0.0)), GAMMA.counts,
                                         0.0, None, None, None, "simulated - HPGe 40%"),
    "chn, -102 trailer": ("a.chn", chn_bytes(GAMMA.counts, live=GAMMA.live, real=3600.52, energy=CALIBRATION),
                          GAMMA.counts, 0.0, float32(CALIBRATION), GAMMA.live, 3600.52, "simulated - HPGe 40%"),
    "chn, -101 trailer": ("a.chn", chn_bytes(SPARSE, energy=CALIBRATION[:2], marker=-101),
                          SPARSE, 0.0, float32(CALIBRATION[:2]), None, None, "simulated - HPGe 40%"),
    "chn, no trailer, offset 16": ("a.chn", chn_bytes(GAMMA.counts, first=16, live=10.0, real=12.0), GAMMA.counts,
                                   16.0, None, 10.0, 12.0, ""),
    "n42 2006": ("a.n42", n42_2006_bytes(GAMMA.counts, CALIBRATION, live=GAMMA.live, real=GAMMA.real),
                 GAMMA.counts, 0.0, CALIBRATION, GAMMA.live, GAMMA.real, "simulated"),
    "n42 2006, CountedZeroes, no namespace": ("a.n42", n42_2006_bytes(SPARSE, CALIBRATION, compress=True,
                                                                      namespace=False),
                                              SPARSE, 0.0, CALIBRATION, None, None, "simulated"),
    "n42 2006, calibration by id": ("a.n42", n42_2006_bytes(GAMMA.counts, CALIBRATION, calibration_by_id=True),
                                    GAMMA.counts, 0.0, CALIBRATION, None, None, "simulated"),
    "n42 2011": ("a.n42", n42_2011_bytes([N42Measurement(GAMMA.counts, live=GAMMA.live, real=GAMMA.real)],
                                         CALIBRATION), GAMMA.counts, 0.5, CALIBRATION, GAMMA.live, GAMMA.real, "s0"),
    "n42 2011, CountedZeroes": ("a.n42", n42_2011_bytes([N42Measurement(SPARSE)], CALIBRATION, compress=True),
                                SPARSE, 0.5, CALIBRATION, 300.0, 301.5, "s0"),
    "n42 2011, uncalibrated": ("a.n42", n42_2011_bytes([N42Measurement(SPARSE)], compress=True), SPARSE, 0.5, None,
                               300.0, 301.5, "s0"),
    "xml": ("a.xml", result_file_bytes(FOREGROUND, BACKGROUND), GAMMA.counts, 0.0, CALIBRATION, GAMMA.live,
            3600.0, "simulated"),
    "xml, no calibration, no background": ("a.xml", result_file_bytes(Measured(GAMMA.counts[:300], None, 60.0)),
                                           GAMMA.counts[:300], 0.0, None, 60.0, 3600.0, "simulated"),
    "spc, text times": ("a.Spc", spc_bytes(GAMMA.counts, GAMMA.live, GAMMA.real, CAL32), GAMMA.counts, 0.0, CAL32,
                        GAMMA.live, GAMMA.real, "simulated"),
    "spc, float times, from channel 16, uncalibrated": (
        "a.spc", spc_bytes(GAMMA.counts[:1000], 10.5, 12.25, None, first=16, text_times=False, sample="soil 3"),
        GAMMA.counts[:1000], 16.0, None, 10.5, 12.25, "soil 3"),
    "spc, all-zero calibration means none": ("a.spc", spc_bytes(GAMMA.counts, 1.0, 2.0, (0.0, 0.0, 0.0)), GAMMA.counts,
                                             0.0, None, 1.0, 2.0, "simulated"),
    "cnf": ("a.cnf", cnf_bytes(GAMMA.counts, GAMMA.live, GAMMA.real, CAL32, SQRT_LAW), GAMMA.counts, 0.0, CAL32,
            GAMMA.live, GAMMA.real, "simulated"),
    "cnf, cubic calibration": ("a.CNF", cnf_bytes(GAMMA.counts[:512], 5.0, 6.0, (1.0, 0.5, 2.0 ** -20, 2.0 ** -40),
                                                  sample="filter 12"),
                               GAMMA.counts[:512], 0.0, (1.0, 0.5, 2.0 ** -20, 2.0 ** -40), 5.0, 6.0, "filter 12"),
    "cnf, uncalibrated": ("a.cnf", cnf_bytes(GAMMA.counts[:256], 5.0, 6.0), GAMMA.counts[:256], 0.0, None, 5.0, 6.0,
                          "simulated"),
    "report": ("a.txt", report_bytes(GAMMA.counts, energy=ENERGY_TEXT, fwhm=coefficients_text(SHAPE)), GAMMA.counts,
               0.0, CALIBRATION, GAMMA.live, GAMMA.real, "simulated"),
    "report, upper case, rules, 7 a row, from channel 5, h:m:s": (
        "a.rpt", report_bytes(GAMMA.counts[5:], first=5, live="00:59:41.24", real="1:00:00.5", energy=ENERGY_TEXT,
                              key_case=str.upper, rule="-" * 30, per_row=7, newline="\n"),
        GAMMA.counts[5:], 5.0, CALIBRATION, GAMMA.live, GAMMA.real, "simulated"),
    "report, lower case, units, one a row, trailing section": (
        "a.txt", report_bytes(GAMMA.counts[:100], live="59.5 min", real="1 h", energy="0.0, 1.0", key_case=str.lower,
                              per_row=1, trailer=("", "PEAK SEARCH RESULTS", "Peak 1: 661.7 keV")),
        GAMMA.counts[:100], 0.0, (0.0, 1.0), 3570.0, 3600.0, "simulated"),
    "report, no times, no calibration": ("a.txt", report_bytes(GAMMA.counts[:64], live=None, real=None),
                                         GAMMA.counts[:64], 0.0, None, None, None, "simulated"),
}


@pytest.mark.parametrize("case", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_formats_round_trip(tmp_path, case):
    name, data, counts, origin, calibration, live, real, title = case
    path = write(tmp_path, name, data)
    spectrum = read_spectrum(path)
    assert np.array_equal(spectrum.counts, counts)
    assert spectrum.counts.dtype == np.float64 and spectrum.axis.dtype == np.float64
    channels = origin + np.arange(len(counts))
    assert np.array_equal(spectrum.channels(), channels)
    if calibration is None:
        assert (spectrum.unit, spectrum.label, spectrum.calibration) == ("channel", "Channel", None)
        assert np.array_equal(spectrum.axis, channels)
    else:
        assert (spectrum.unit, spectrum.label) == ("keV", "Energy")
        assert spectrum.calibration == tuple(calibration)
        assert np.array_equal(spectrum.axis, polyval(channels, calibration))
    for seconds, expected in ((spectrum.live_time, live), (spectrum.real_time, real)):
        assert seconds == (None if expected is None else pytest.approx(expected, rel=1e-12))
    assert spectrum.breaks == () and from_breaks(spectrum.breaks, len(counts)) == [slice(0, len(counts))]
    assert (spectrum.title, spectrum.source) == (title, path)


@pytest.mark.parametrize("name, data", [
    ("a.spe", spe_bytes(GAMMA.counts, mca_cal=CALIBRATION, shape_cal=SHAPE)),
    ("a.chn", chn_bytes(GAMMA.counts, energy=CALIBRATION, shape=SHAPE)),
], ids=["spe $SHAPE_CAL", "chn trailer"])
def test_resolution_in_channels_becomes_fwhm_in_kev(tmp_path, name, data):
    spectrum = read_spectrum(write(tmp_path, name, data))
    # The channel polynomial approximates the detector's law; scaled by dE/dc it must give it back.
    inside = (spectrum.axis > 50.0) & (spectrum.axis < 750.0)
    np.testing.assert_allclose(spectrum.fwhm()[inside], fwhm_kev(spectrum.axis[inside]), rtol=2e-3)


def test_resolution_without_calibration_stays_in_channels(tmp_path):
    spectrum = read_spectrum(write(tmp_path, "a.spe", spe_bytes(GAMMA.counts, shape_cal=(2.5, 1e-3))))
    assert spectrum.unit == "channel"
    np.testing.assert_allclose(spectrum.fwhm(), 2.5 + 1e-3 * np.arange(len(GAMMA.counts)), rtol=1e-15)


@pytest.mark.parametrize("form", ["2006", "2011"])
def test_n42_fwhm_table_is_interpolated_and_held_flat(tmp_path, form):
    table = ((100.0, 1.3), (400.0, 1.6), (700.0, 1.9))
    data = (n42_2006_bytes(GAMMA.counts, CALIBRATION, fwhm_points=table) if form == "2006"
            else n42_2011_bytes([N42Measurement(GAMMA.counts)], CALIBRATION, fwhm_table=table))
    spectrum = read_spectrum(write(tmp_path, "a.n42", data))
    assert spectrum.fwhm_table == table
    width = spectrum.fwhm()
    e = spectrum.axis
    np.testing.assert_allclose(width[e < 100.0], 1.3)
    np.testing.assert_allclose(width[e > 700.0], 1.9)
    middle = (e > 100.0) & (e < 400.0)
    np.testing.assert_allclose(width[middle], 1.3 + (e[middle] - 100.0) * 0.3 / 300.0, rtol=1e-12)


def test_n42_2011_energy_boundaries_give_channel_centres(tmp_path):
    edges = polyval(np.arange(len(GAMMA.counts) + 1, dtype=float), CALIBRATION)
    spectrum = read_spectrum(write(tmp_path, "a.n42", n42_2011_bytes([N42Measurement(GAMMA.counts)],
                                                                     boundaries=edges)))
    np.testing.assert_allclose(spectrum.axis, 0.5 * (edges[1:] + edges[:-1]), rtol=1e-15)
    assert spectrum.unit == "keV" and spectrum.calibration is None


def test_n42_2011_boundaries_from_zero_keep_every_channel_positive(tmp_path):
    # As a handheld's export writes them: n + 1 edges of equal width from 0 keV.
    edges = np.arange(len(SHORT) + 1) * 2.9296875
    spectrum = read_spectrum(write(tmp_path, "a.n42", n42_2011_bytes([N42Measurement(SHORT)], boundaries=edges)))
    assert np.array_equal(spectrum.axis, (np.arange(len(SHORT)) + 0.5) * 2.9296875)  # exact in binary
    assert np.array_equal(spectrum.counts, SHORT)


def test_n42_2011_boundaries_ending_in_inf_read_the_open_channel_as_wide_as_the_one_before(tmp_path):
    # An overflow channel: everything above the last finite edge.
    edges = np.append(np.arange(len(SHORT)) * 2.9296875, np.inf)
    spectrum = read_spectrum(write(tmp_path, "a.n42", n42_2011_bytes([N42Measurement(SHORT)], boundaries=edges)))
    assert np.array_equal(spectrum.axis, (np.arange(len(SHORT)) + 0.5) * 2.9296875)
    assert np.array_equal(spectrum.counts, SHORT)
    assert [note for note in spectrum.notes if "EnergyBoundaryValues ends in inf" in note] != []


def test_a_run_on_boundaries_ending_in_inf_warns_once_and_finds_the_lines(tmp_path):
    edges = np.append(polyval(np.arange(len(GAMMA.counts), dtype=float), CALIBRATION), np.inf)
    path = write(tmp_path, "a.n42", n42_2011_bytes([N42Measurement(GAMMA.counts)], boundaries=edges))
    status, stdout, stderr = run_tool(path, "--json")
    assert (status, stderr) == (0, f"{PROG}: warning: {path}: EnergyBoundaryValues ends in inf (an open-ended last "
                                   "channel): the last channel read as wide as the one before it\n")
    assert json.loads(stdout)["peaks"]


@pytest.mark.parametrize("every", [1, 7], ids=["per channel", "points"])
def test_n42_2006_energy_table_gives_the_axis(tmp_path, every):
    channels = np.arange(len(SHORT), dtype=np.float64)
    table = np.append(channels[::every], channels[-1]) if every > 1 else channels
    energies = polyval(table, (1.5, 0.5, 1e-3))
    spectrum = read_spectrum(write(tmp_path, "a.n42", _energy_table_2006(SHORT, table, energies)))
    expected = energies if every == 1 else np.interp(channels, table, energies)
    assert np.array_equal(spectrum.axis, expected)
    assert spectrum.unit == "keV" and spectrum.calibration is None and np.array_equal(spectrum.counts, SHORT)


def test_an_ms2_only_file_gives_its_first_profile_spectrum_and_says_so(tmp_path):
    spectra = [MzMLSpectrum(*CENTROIDS, "centroid", ms_level=2, scan=1),
               MzMLSpectrum(PROFILE.mz, PROFILE.intensity, "profile", ms_level=2, scan=2),
               MzMLSpectrum(PROFILE.mz, PROFILE.intensity * 2.0, "profile", ms_level=2, scan=3)]
    path = write(tmp_path, "a.mzML", mzml_bytes(spectra))
    spectrum = read_spectrum(path)
    assert np.array_equal(spectrum.counts, PROFILE.intensity.astype("<f4").astype(np.float64))
    assert spectrum.notes == (f"{path}: no profile MS1 spectrum: using spectrum 1 (controllerType=0 "
                              "controllerNumber=1 scan=2), the first profile spectrum (MS2); choose another "
                              "with --spectrum",)
    assert read_spectrum(path, 2).notes == ()


@pytest.mark.parametrize("encoding", ["utf-16", "utf-16-le", "utf-16-be"], ids=["marked", "LE unmarked", "BE unmarked"])
def test_n42_in_utf16_reads_as_in_utf8(tmp_path, encoding):
    text = N42_2011.decode().replace("UTF-8", "UTF-16")
    spectrum = read_spectrum(write(tmp_path, "a.n42", text.encode(encoding)))
    same = read_spectrum(write(tmp_path, "b.n42", N42_2011))
    assert np.array_equal(spectrum.axis, same.axis) and np.array_equal(spectrum.counts, same.counts)


def test_n42_spectrum_choice(tmp_path):
    background, foreground, other = (GAMMA.counts * 0 + 1, GAMMA.counts, GAMMA.counts * 0 + 7)
    data = n42_2011_bytes([N42Measurement(background, "Background"), N42Measurement(foreground),
                           N42Measurement(other, "NotSpecified")], CALIBRATION)
    path = write(tmp_path, "a.n42", data)
    assert np.array_equal(read_spectrum(path).counts, foreground)  # the first Foreground by default
    for index, counts in enumerate((background, foreground, other)):
        assert np.array_equal(read_spectrum(path, index).counts, counts)
        assert np.array_equal(read_spectrum(path, str(index)).counts, counts)
    with pytest.raises(SpectrumFileError, match=r"no spectrum 3: the file holds 3, counted from 0$"):
        read_spectrum(path, 3)


def test_spectrum_file_error_is_an_input_error():
    """The tool reports InputError on one line with exit status 1; reader errors must be caught there."""
    assert issubclass(SpectrumFileError, InputError)


# ------------------------------------------------------------------------ dispatch


# (file name, bytes, channels, channel position of the first sample, unit)
MISNAMED = {
    "spe as .txt": ("spectrum.txt", spe_bytes(GAMMA.counts[:64], first=3), 64, 3.0, "channel"),
    "chn as .dat": ("spectrum.dat", chn_bytes(GAMMA.counts[:64], first=5), 64, 5.0, "channel"),
    "N42 as .spe": ("spectrum.spe", n42_2011_bytes([N42Measurement(GAMMA.counts[:64])]), 64, 0.5, "channel"),
    "N42 without extension": ("spectrum", n42_2006_bytes(GAMMA.counts[:64]), 64, 0.0, "channel"),
    "spe with BOM": ("spectrum.csv", b"\xef\xbb\xbf" + spe_bytes(GAMMA.counts[:64], first=7), 64, 7.0, "channel"),
    "spc as .dat": ("spectrum.dat", spc_bytes(GAMMA.counts[:64], 1.0, 1.0, CAL32), 64, 0.0, "keV"),
    "cnf as .bin": ("spectrum.bin", cnf_bytes(GAMMA.counts[:256], 1.0, 1.0, CAL32), 256, 0.0, "keV"),
    "report as .csv": ("spectrum.csv", report_bytes(GAMMA.counts[:64]), 64, 0.0, "channel"),
    "result file as .n42": ("spectrum.n42", result_file_bytes(Measured(GAMMA.counts[:64], CALIBRATION, 1.0)), 64, 0.0,
                            "keV"),
    "report by its Energy Fit": ("spectrum", report_bytes(GAMMA.counts[:64], energy="0 2 keV").replace(
        b"ACQUISITION INFORMATION", b"INFO"), 64, 0.0, "keV"),
}


@pytest.mark.parametrize("case", MISNAMED.values(), ids=MISNAMED.keys())
def test_content_decides_before_extension(tmp_path, case):
    name, data, channels, origin, unit = case
    spectrum = read_spectrum(write(tmp_path, name, data))
    assert np.array_equal(spectrum.counts, GAMMA.counts[:channels]) and spectrum.unit == unit
    assert spectrum.channel_origin == origin  # each format places its channels its own way


@pytest.mark.parametrize("name, data", [
    ("x.csv", b"energy,counts\n1,2\n2,3\n"),
    ("x.txt", b"1 2\n2 3\n"),
    ("x.txt", b""),
    ("x", b"# comment\n1\t2\n"),
    ("x.txt", b"energy,counts\n1,2\n2,3\n"),
    ("x.txt", b"# spectrum\n# energy calibration below\n1 2\n2 3\n"),
    ("x.txt", b"SPECTRUM\n1 2\n2 3\n"),  # a heading alone does not make a report
])
def test_plain_text_is_left_to_the_text_reader(tmp_path, name, data):
    assert read_spectrum(write(tmp_path, name, data)) is None


def test_standard_input_is_left_to_the_text_reader():
    assert read_spectrum("-") is None


def test_missing_file_is_one_line(tmp_path):
    path = str(tmp_path / "absent.spe")
    with pytest.raises(SpectrumFileError) as error:
        read_spectrum(path)
    assert str(error.value) == f"cannot read {path!r}: No such file or directory"


@pytest.mark.parametrize("name, data", [
    ("a.spe", spe_bytes(GAMMA.counts[:8])),
    ("a.chn", chn_bytes(GAMMA.counts[:8])),
    ("a.spc", spc_bytes(GAMMA.counts[:32], 1.0, 1.0, None)),
    ("a.cnf", cnf_bytes(GAMMA.counts[:256], 1.0, 1.0)),
    ("a.txt", report_bytes(GAMMA.counts[:8])),
])
def test_single_spectrum_formats_refuse_a_choice(tmp_path, name, data):
    path = write(tmp_path, name, data)
    assert read_spectrum(path, 0) is not None
    for choice in (1, 2):
        with pytest.raises(SpectrumFileError, match=f"holds a single spectrum; spectrum {choice} does not apply$"):
            read_spectrum(path, choice)


BOMB = (b'<?xml version="1.0"?>\n<!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;">]>\n'
        b"<RadInstrumentData><RadMeasurement><Spectrum><ChannelData>&lol2;</ChannelData></Spectrum>"
        b"</RadMeasurement></RadInstrumentData>\n")


@pytest.mark.parametrize("name, data", [
    ("a.n42", BOMB),
    ("a.mzML", BOMB),
    ("a.xml", BOMB),
    ("a.xml", result_file_bytes(FOREGROUND, doctype='<!DOCTYPE r [<!ENTITY a "aaaa">]>\n')),
], ids=["n42", "mzML", "xml", "result file"])
def test_xml_with_doctype_is_refused_before_parsing(tmp_path, name, data):
    path = write(tmp_path, name, data)
    with pytest.raises(SpectrumFileError) as error:
        read_spectrum(path)
    assert str(error.value) == (f"{path}: XML with a DOCTYPE declaration is refused "
                                "(it can declare entities; spectrum files need none)")


def test_unknown_xml_is_refused(tmp_path):
    path = write(tmp_path, "a.xml", b"<?xml version='1.0'?><!-- a comment --><svg/>")
    with pytest.raises(SpectrumFileError, match=r"an XML file with root <svg>, neither N42 nor mzML nor spectrometer result XML$"):
        read_spectrum(path)


# ------------------------------------------------------------------------ mzML


PROFILE = orbitrap_profile()
CENTROIDS = centroid_list()


@pytest.mark.parametrize("mz_dtype", ["<f8", "<f4"])
@pytest.mark.parametrize("compress", [True, False], ids=["zlib", "plain"])
@pytest.mark.parametrize("representation", ["profile", None], ids=["profile", "unstated"])
@pytest.mark.parametrize("indexed", [False, True], ids=["mzML", "indexedmzML"])
def test_mzml_profile_round_trip(tmp_path, mz_dtype, compress, representation, indexed):
    spectra = [MzMLSpectrum(PROFILE.mz, PROFILE.intensity, representation, scan=11)]
    path = write(tmp_path, "a.mzML", mzml_bytes(spectra, mz_dtype, "<f8" if mz_dtype == "<f4" else "<f4",
                                                compress, indexed))
    spectrum = read_spectrum(path)
    stored_mz = PROFILE.mz.astype(mz_dtype).astype(np.float64)
    stored_intensity = PROFILE.intensity.astype("<f8" if mz_dtype == "<f4" else "<f4").astype(np.float64)
    assert np.array_equal(spectrum.axis, stored_mz)
    assert np.array_equal(spectrum.counts, stored_intensity)
    assert (spectrum.unit, spectrum.label) == ("m/z", "m/z")
    assert spectrum.breaks == PROFILE.breaks
    assert spectrum.title == "controllerType=0 controllerNumber=1 scan=11"
    assert spectrum.calibration is None and spectrum.fwhm() is None


def test_gzipped_mzml_is_read(tmp_path):
    path = write(tmp_path, "a.mzML.gz", gzip.compress(mzml_bytes([MzMLSpectrum(PROFILE.mz, PROFILE.intensity)])))
    spectrum = read_spectrum(path)
    assert np.array_equal(spectrum.axis, PROFILE.mz) and spectrum.breaks == PROFILE.breaks


def _run(profile_scans=(3,)):
    """An MS1 centroid spectrum, an MS2 profile spectrum, then profile MS1 spectra."""
    spectra = [MzMLSpectrum(*CENTROIDS, "centroid", scan=1),
               MzMLSpectrum(PROFILE.mz, PROFILE.intensity * 0.5, "profile", ms_level=2, scan=2)]
    spectra += [MzMLSpectrum(PROFILE.mz, PROFILE.intensity * scan, "profile", scan=scan) for scan in profile_scans]
    return spectra


@pytest.mark.parametrize("selector, scale", [
    (None, 3.0),  # the first profile MS1 spectrum
    (2, 3.0), ("2", 3.0), ("scan=3", 3.0), ("scan=2", 0.5), (1, 0.5),
    ("controllerType=0 controllerNumber=1 scan=4", 4.0), ("scan=4", 4.0),
])
def test_mzml_spectrum_choice(tmp_path, selector, scale):
    path = write(tmp_path, "a.mzML", mzml_bytes(_run((3, 4)), indexed=True))
    spectrum = read_spectrum(path, selector)
    assert np.array_equal(spectrum.counts, (PROFILE.intensity * scale).astype("<f4").astype(np.float64))


@pytest.mark.parametrize("spectra, selector, message", [
    (_run(), 0, "spectrum 0 (controllerType=0 controllerNumber=1 scan=1) is centroided (peak list); deconvolution "
                "needs a profile spectrum, exported without peak picking"),
    ([MzMLSpectrum(*CENTROIDS, None)], 0, "spectrum 0 (controllerType=0 controllerNumber=1 scan=1) does not say "
     "whether it is profile or centroid, and its m/z spacing is irregular like a peak list's (15% of steps match "
     "a neighbour); deconvolution needs a profile spectrum"),
    (_run(())[:1] + [MzMLSpectrum(*CENTROIDS, None, scan=2)], None, "no profile MS1 spectrum among its 2 spectra"),
    (_run(), 7, "no spectrum with index 7 among its 3 spectra"),
    (_run(), "scan=9", "no spectrum with scan number 9 among its 3 spectra"),
    ([MzMLSpectrum(PROFILE.mz[:3], PROFILE.intensity[:3])], 0, "spectrum 0 (controllerType=0 controllerNumber=1 "
     "scan=1) has 3 points, too few to deconvolve"),
    ([MzMLSpectrum(PROFILE.mz - 400.0, PROFILE.intensity)], 0, "spectrum 0 (controllerType=0 controllerNumber=1 "
     f"scan=1): m/z values must be positive (the first is {float(PROFILE.mz[0] - 400.0)!r})"),
    ([MzMLSpectrum(PROFILE.mz, -PROFILE.intensity)], 0, f"the count at m/z {PROFILE.mz[1]:.10g} is negative "
     f"({-float(np.float32(PROFILE.intensity[1]))!r})"),
    ([MzMLSpectrum(PROFILE.mz, PROFILE.intensity)], "\u00b2", "no spectrum with native id '\u00b2' among its 1 "
     "spectra"),
], ids=["centroid stated", "centroid judged", "none to default to", "no such index", "no such scan",
        "too short", "negative m/z", "negative intensity", "superscript digit"])
def test_mzml_refusals(tmp_path, spectra, selector, message):
    path = write(tmp_path, "a.mzML", mzml_bytes(spectra))
    with pytest.raises(SpectrumFileError) as error:
        read_spectrum(path, selector)
    assert str(error.value) == f"{path}: {message}"


@pytest.mark.parametrize("indexed", [True, False])
def test_an_mzml_whose_elements_carry_a_namespace_prefix_reads_as_the_plain_one(tmp_path, indexed):
    data = mzml_bytes([MzMLSpectrum(*CENTROIDS, None, scan=1), MzMLSpectrum(PROFILE.mz, PROFILE.intensity, scan=2)],
                      indexed=indexed)
    plain = read_spectrum(write(tmp_path, "a.mzML", data))
    prefixed = read_spectrum(write(tmp_path, "b.mzML", namespace_prefixed(data)))
    assert np.array_equal(plain.axis, prefixed.axis) and np.array_equal(plain.counts, prefixed.counts)
    assert (plain.title, plain.breaks) == (prefixed.title, prefixed.breaks) and plain.title.endswith("scan=2")


def test_a_plain_mzml_reads_without_the_extra_and_a_gzipped_one_says_what_to_install(tmp_path, monkeypatch):
    data = mzml_bytes([MzMLSpectrum(PROFILE.mz, PROFILE.intensity)])
    with_pymzml = read_spectrum(write(tmp_path, "a.mzML.gz", gzip.compress(data)))
    monkeypatch.setitem(sys.modules, "pymzml", None)  # makes the import fail
    plain = read_spectrum(write(tmp_path, "a.mzML", data))
    assert np.array_equal(plain.axis, with_pymzml.axis) and np.array_equal(plain.counts, with_pymzml.counts)
    assert plain.breaks == with_pymzml.breaks and plain.title == with_pymzml.title
    path = write(tmp_path, "b.mzML.gz", gzip.compress(data))
    with pytest.raises(SpectrumFileError) as error:
        read_spectrum(path)
    assert str(error.value) == (f"{path}: reading mzML needs the optional package pymzml "
                                "(pip install 'tarnex-deconvolution[mzml]')")


def _tof_grid(low: float, high: float, step_at_low: float) -> np.ndarray:
    """Time-of-flight sampling: uniform in sqrt(m/z), so the m/z step grows as sqrt(m/z)."""
    root = np.arange(np.sqrt(low), np.sqrt(high), step_at_low / (2.0 * np.sqrt(low)))
    return root ** 2


def _drop(grid: np.ndarray, runs: list[tuple[int, int]]) -> tuple[np.ndarray, tuple[int, ...]]:
    keep = np.ones(len(grid), dtype=bool)
    for start, stop in runs:
        keep[start:stop] = False
    kept = np.flatnonzero(keep)
    return grid[kept], tuple(int(i) + 1 for i in np.flatnonzero(np.diff(kept) > 1))


GRIDS = {
    "orbitrap, zero runs removed": (PROFILE.mz, PROFILE.breaks),
    "orbitrap, float32": (PROFILE.mz.astype(np.float32).astype(np.float64), PROFILE.breaks),
    "orbitrap, nothing removed": (orbitrap_profile(strip_zeros=False).mz, ()),
    "tof, single dropped samples": _drop(_tof_grid(200.0, 900.0, 0.01), [(50, 51), (400, 401), (30000, 30001)]),
    "tof, long and short runs": _drop(_tof_grid(200.0, 900.0, 0.01), [(10, 2000), (2005, 2007), (5000, 40000)]),
    "uniform, an isolated sample": _drop(np.linspace(100.0, 110.0, 2001), [(100, 200), (201, 300)]),
}


@pytest.mark.parametrize("grid, breaks", GRIDS.values(), ids=GRIDS.keys())
def test_profile_grids_are_recognised_and_their_gaps_found(grid, breaks):
    assert looks_like_profile(grid)[0]
    assert gap_breaks(grid) == breaks


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_peak_lists_are_not_taken_for_profiles(seed):
    mz, _ = centroid_list(seed=seed)
    assert not looks_like_profile(mz)[0]


def test_segments_split_at_the_breaks():
    spectrum = Spectrum(np.arange(6.0), np.ones(6), "m/z", "m/z", "x", breaks=(2, 5))
    assert from_breaks(spectrum.breaks, len(spectrum.counts)) == [slice(0, 2), slice(2, 5), slice(5, 6)]


# ------------------------------------------------------------------------ bad files


SHORT = GAMMA.counts[:40]


def _counted(values: bytes) -> bytes:
    """A small N42 file whose one spectrum holds `values` in CountedZeroes form."""
    return (b'<RadInstrumentData><RadMeasurement><Spectrum><ChannelData compressionCode="CountedZeroes">' + values
            + b"</ChannelData></Spectrum></RadMeasurement></RadInstrumentData>")


def _boundaries(edges) -> bytes:
    """An N42-2011 file of SHORT whose energies are the channel edges `edges`."""
    return n42_2011_bytes([N42Measurement(SHORT)], boundaries=edges)


def _energy_table_2006(counts, channels, energies=None) -> bytes:
    """An N42-2006 file whose energy calibration is a table of (channel, energy) points."""
    energies = polyval(channels, CALIBRATION) if energies is None else energies
    points = "".join(f"<PointXY><X>{c!r}</X><Y>{e!r}</Y></PointXY>" for c, e in zip(channels.tolist(), energies.tolist()))
    table = f'<Calibration Type="Energy" EnergyUnits="keV"><ArrayXY>{points}</ArrayXY></Calibration>'
    return replaced(n42_2006_bytes(counts), b"<ChannelData>", table.encode() + b"\n<ChannelData>")


def _gzipped_blanks(size: int) -> bytes:
    """An mzML prolog and `size` blanks, gzipped a block at a time: a few hundred kB."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)  # 31: the gzip container
    parts = [packer.compress(b'<?xml version="1.0"?><mzML>')]
    block = b" " * (1 << 20)
    parts += [packer.compress(block) for _ in range(size >> 20)]
    return b"".join(parts) + packer.flush()


def _zlib_bomb() -> bytes:
    """A profile spectrum whose intensity array inflates to 256 MiB, far beyond its declared length."""
    data = mzml_bytes([MzMLSpectrum(PROFILE.mz, PROFILE.intensity)])
    head, _, rest = data.rpartition(b"<binary>")
    tail = rest[rest.index(b"</binary>"):]
    packer = zlib.compressobj(9)
    bomb = b"".join(packer.compress(bytes(1 << 20)) for _ in range(256)) + packer.flush()
    return head + b"<binary>" + base64.b64encode(bomb) + tail
SPE = spe_bytes(SHORT, live=10.0, real=11.0, mca_cal=CALIBRATION)
CHN = chn_bytes(SHORT, energy=CALIBRATION)
N42_2011 = n42_2011_bytes([N42Measurement(SHORT)], CALIBRATION, compress=True)
N42_2006 = n42_2006_bytes(SHORT, CALIBRATION, live=10.0, real=11.0)
MZML = mzml_bytes([MzMLSpectrum(PROFILE.mz, PROFILE.intensity)])

# (file name, bytes, the message after "path: " or after "path, line N: ")
MALFORMED = {
    "spe count short": ("x.spe", spe_bytes(np.ones(5000)).replace(b"0 4999", b"0 8191"),
                        "$DATA says 8192 channels, found 5000"),
    "spe empty": ("x.spe", b"", "empty file"),
    "chn empty": ("x.chn", b"", "empty file"),
    "n42 empty": ("x.n42", b"", "empty file"),
    "spe no $DATA": ("x.spe", b"$SPEC_ID:\r\nnothing\r\n", "no $DATA: block (not an ASCII IAEA/ORTEC spectrum)"),
    "spe bad count": ("x.spe", replaced(SPE, f"\r\n{int(SHORT[3])}\r\n".encode(), b"\r\n12x\r\n"),
                      "cannot read '12x' as a count"),
    "spe negative count": ("x.spe", replaced(SPE, f"\r\n{int(SHORT[3])}\r\n".encode(), b"\r\n-4\r\n"),
                           "the count at channel 3 is negative (-4.0)"),
    "spe nan count": ("x.spe", replaced(SPE, f"\r\n{int(SHORT[3])}\r\n".encode(), b"\r\nnan\r\n"),
                      "the count at channel 3 is not finite (nan)"),
    "spe range": ("x.spe", replaced(SPE, b"0 39", b"39 0"), "$DATA channels 39 to 0 are not a range"),
    "spe one time": ("x.spe", replaced(SPE, b"10.0 11.0", b"10.0"),
                     "expected 2 numbers (the live and real time), found 1"),
    "spe calibration short": ("x.spe", replaced(SPE, b"$MCA_CAL:\r\n3", b"$MCA_CAL:\r\n4"),
                              "expected 4 numbers (a $MCA_CAL coefficient), found 3"),
    "spe calibration garbled": ("x.spe", replaced(SPE, b" keV", b"x keV"),
                                "cannot read '2.0000000000000000E-08x' as a $MCA_CAL coefficient"),
    "spe calibration falls": ("x.spe", spe_bytes(SHORT, mca_cal=(0.0, 1.0, -0.05)),
                              "the energy calibration 0 + 1 c + -0.05 c^2 does not rise at channel 11"),
    "spe second $DATA": ("x.spe", SPE + b"$DATA:\r\n0 0\r\n5\r\n", "a second $DATA block"),
    "spe binary": ("x.spe", b"\x00\x01\x02" * 40, "no $DATA: block (not an ASCII IAEA/ORTEC spectrum)"),
    "chn count short": ("x.chn", CHN[:32 + 4 * 30], "the header says 40 channels, found 30"),
    "chn header short": ("x.chn", CHN[:20], "20 bytes, too short for the 32-byte .chn header"),
    "chn wrong marker": ("x.chn", b"\x07\x00" + CHN[2:], "not an ORTEC .chn file (its first word is 7, not -1)"),
    "chn trailer short": ("x.chn", CHN[:-100], "the trailer is cut short (412 of 512 bytes)"),
    "chn junk after counts": ("x.chn", CHN[:32 + 160] + b"\x05\x00junk", "6 bytes after the counts do not start a "
                              "trailer (first word 5, not -101 or -102)"),
    "chn nan calibration": ("x.chn", chn_bytes(SHORT, energy=(0.0, float("nan"))),
                            "the energy calibration has a non-finite value (0.0, nan, 0.0)"),
    "chn no channels": ("x.chn", chn_bytes(SHORT[:0]), "the header says 0 channels"),
    "n42 cut": ("x.n42", N42_2011[:len(N42_2011) // 2], "malformed XML (no element found: line"),
    "n42 zero without count": ("x.n42", replaced(N42_2011, b"</ChannelData>", b" 0</ChannelData>"),
                               "CountedZeroes data ends in a 0 without its count"),
    "n42 bad run": ("x.n42", replaced(N42_2011, b"<ChannelData compressionCode=\"CountedZeroes\">",
                                      b"<ChannelData compressionCode=\"CountedZeroes\">0 2.5 "),
                    "CountedZeroes run of 2.5 zeros is not a count of channels"),
    "n42 zero bomb": ("x.n42", replaced(N42_2011, b"<ChannelData compressionCode=\"CountedZeroes\">",
                                        b"<ChannelData compressionCode=\"CountedZeroes\">0 1e15 "),
                      "CountedZeroes runs add up to 1000000000000"),
    "n42 zeros over 2**24": ("x.n42", _counted(b"5 0 16777216 3"),
                             "CountedZeroes runs add up to 16777218 channels, more than the 2**24 (16777216) this "
                             "tool reads"),
    "n42 zeros beyond the file": ("x.n42", _counted(b"5 0 16777214 3"), "CountedZeroes runs add up to 16777216 "
                                  f"channels from a {len(_counted(b'5 0 16777214 3'))}-byte file, more than the 65536 "
                                  "such a file plausibly holds"),
    "n42 infinite run": ("x.n42", _counted(b"5 0 inf 3"), "CountedZeroes run of inf zeros is not a count of channels"),
    "n42 nan run": ("x.n42", _counted(b"5 0 nan 3"), "CountedZeroes run of nan zeros is not a count of channels"),
    "n42 superscript spectrum": ("x.n42", N42_2011, "spectrum '\u00b2': N42 spectra are chosen by their position "
                                 "from 0", "\u00b2"),
    "n42 boundary nan": ("x.n42", _boundaries(np.r_[0.0, np.nan, 2.0 + np.arange(len(SHORT) - 1)]),
                         "EnergyBoundaryValues has a non-finite energy (nan) at edge 1"),
    "n42 boundaries from -inf": ("x.n42", _boundaries(np.r_[-np.inf, 1.0 + np.arange(len(SHORT))]),
                                 "EnergyBoundaryValues has a non-finite energy (-inf) at edge 0"),
    "n42 lower edges ending in inf": ("x.n42", _boundaries(np.r_[np.arange(len(SHORT) - 1.0), np.inf]),
                                      "EnergyBoundaryValues has a non-finite energy (inf) at edge 39"),
    "n42 energy table short": ("x.n42", _energy_table_2006(SHORT, np.arange(10.0)), "the energy table covers "
                               "channels 0 to 9, the spectrum 0 to 39"),
    "spe infinite range": ("x.spe", replaced(SPE, b"0 39", b"0 inf"), "$DATA channels 0 to inf are not a range"),
    "spe count of 1e300": ("x.spe", replaced(SPE, f"\r\n{int(SHORT[3])}\r\n".encode(), b"\r\n1e300\r\n"),
                           "the count at channel 3 is more than a 64-bit counter holds (2**64), so not a count (1e+300)"),
    "n42 count of 1e300": ("x.n42", n42_2011_bytes([N42Measurement(np.r_[SHORT[:5], 1e300, SHORT[6:]])]),
                           "the count at channel 5 is more than a 64-bit counter holds"),
    "spe nan range": ("x.spe", replaced(SPE, b"0 39", b"nan 39"), "$DATA channels nan to 39 are not a range"),
    "spe channels past 2**53": ("x.spe", spe_bytes(SHORT, first=2**53), "$DATA channels 9007199254740992 to "
                                "9007199254741032 reach 2**53, beyond which channel numbers are not held exactly"),
    "spe infinite coefficient count": ("x.spe", replaced(SPE, b"$MCA_CAL:\r\n3", b"$MCA_CAL:\r\ninf"),
                                       "$MCA_CAL has inf coefficients"),
    "spe nan coefficient count": ("x.spe", replaced(SPE, b"$MCA_CAL:\r\n3", b"$MCA_CAL:\r\nnan"),
                                  "$MCA_CAL has nan coefficients"),
    "spe shape count 1e400": ("x.spe", replaced(spe_bytes(SHORT, shape_cal=(1.0, 0.0, 0.0)), b"$SHAPE_CAL:\r\n3",
                                                b"$SHAPE_CAL:\r\n1e400"), "$SHAPE_CAL has inf coefficients"),
    "gzip named .mzML": ("x.mzML", gzip.compress(MZML), "gzip-compressed data: gunzip it first (an mzML file is read "
                         "compressed when its name ends in .mzML.gz)"),
    "gzip bomb": ("x.mzML.gz", _gzipped_blanks(1 << 27), "gzip data that expands to more than 67108864 bytes, over 64 "
                  "times the file's size: not a spectrum file"),
    "n42 text in data": ("x.n42", replaced(N42_2006, b"<ChannelData>", b"<ChannelData>abc "),
                         "cannot read 'abc' in ChannelData as a number"),
    "n42 missing calibration": ("x.n42", replaced(N42_2011, b'id="ec1"', b'id="ec2"'),
                                "the spectrum refers to <EnergyCalibration id='ec1'>, which the file lacks"),
    "n42 bad duration": ("x.n42", replaced(N42_2006, b"<LiveTime>PT10.0S", b"<LiveTime>soon"),
                         "cannot read 'soon' in <LiveTime> as a duration"),
    "n42 unknown compression": ("x.n42", replaced(N42_2006, b"<ChannelData>", b'<ChannelData Compression="RLE">'),
                                "ChannelData compression 'RLE' is not one this tool reads"),
    "n42 no spectrum": ("x.n42", b"<RadInstrumentData><RadMeasurement/></RadInstrumentData>",
                        "no <Spectrum> element"),
    "n42 not xml": ("x.n42", b"channel,counts\n1,2\n", "not an N42 file (it is not XML, not <RadInstrumentData> "
                    "or <N42InstrumentData>)"),
    "xml unclosed comment": ("x.n42", b"<?xml version='1.0'?><!-- never closed <RadInstrumentData/>",
                             "malformed XML: '<!--' not closed before the root element"),
    "mzml not xml": ("x.mzML", b"hello", "not an mzML file (it is not XML)"),
    "mzml gzip damaged": ("x.mzML.gz", gzip.compress(MZML)[:30], "a damaged gzip file"),
    "gse/cars no such element": ("x.mca", gsecars_bytes(np.stack([SHORT, SHORT], axis=1), (9.0, 8.0), (10.0, 10.0),
                                                        ((0.0, 0.5, 0.0),) * 2),
                                 "spectrum '2': the file's 2 detector elements are chosen by their position from 0 "
                                 "(no choice sums them)", "2"),
    "amptek holds one spectrum": ("x.mca", amptek_bytes(SHORT), "holds a single spectrum; spectrum '1' does not apply",
                                  "1"),
}
# Rows whose fault shows only once pymzml has parsed the file.
MALFORMED.update({
    **{f"mzml in {encoding}": ("x.mzML", MZML.decode().replace("utf-8", encoding[:6]).encode(encoding),
                               f"an mzML file in {encoding[:6].upper()}, which the reader does not take: convert it to "
                               "UTF-8") for encoding in ("utf-16", "utf-16-le", "utf-16-be", "utf-32-le")},
    "mzml scan number of 5000 digits": ("x.mzML", MZML.replace(b"scan=1", b"scan=" + b"9" * 5000), "no spectrum with "
                                        "scan number 12", "scan=12"),
    "mzml ms level of 5000 digits": ("x.mzML", MZML.replace(b'name="ms level" value="1"',
                                                            b'name="ms level" value="' + b"1" * 5000 + b'"'),
                                     "its MS level '111111111111111111111111...' has 5000 digits"),
    "mzml zlib bomb": ("x.mzML", _zlib_bomb(), "spectrum 0 (controllerType=0 controllerNumber=1 scan=1): a "
                       f"zlib-compressed array expands beyond the {4 * len(PROFILE.mz)} bytes its declared length holds"),
    "mzml plain array shorter than declared": (
        "x.mzML", replaced(mzml_bytes([MzMLSpectrum(PROFILE.mz, PROFILE.intensity)], compress=False),
                           f'defaultArrayLength="{len(PROFILE.mz)}"'.encode(),
                           f'defaultArrayLength="{len(PROFILE.mz) + 1}"'.encode()),
        f"a binary array of {8 * len(PROFILE.mz)} bytes where {len(PROFILE.mz) + 1} values of 8 bytes are declared"),
    "mzml declares too much": ("x.mzML", replaced(MZML, f'defaultArrayLength="{len(PROFILE.mz)}"'.encode(),
                                                  b'defaultArrayLength="1000000000000000"'),
                               "declares arrays of 1000000000000000 values, more than the "),
})


@pytest.mark.parametrize("case", MALFORMED.values(), ids=MALFORMED)
def test_malformed_files_give_one_line_naming_the_file(tmp_path, case):
    name, data, message, *selector = case
    fails_on_one_line(write(tmp_path, name, data), message, *selector)


def test_spe_messages_carry_the_line(tmp_path):
    path = write(tmp_path, "x.spe", replaced(SPE, f"\r\n{int(SHORT[3])}\r\n".encode(), b"\r\n12x\r\n"))
    with pytest.raises(SpectrumFileError) as error:
        read_spectrum(path)
    line = SPE.split(b"\r\n").index(b"$DATA:") + 2 + 3 + 1  # the block line, the range line, channels 0..3
    assert str(error.value) == f"{path}, line {line}: cannot read '12x' as a count"


FUZZED = {"x.spe": SPE, "x.chn": CHN, "x.n42": N42_2011, "y.n42": N42_2006,
          "x.mca": amptek_bytes(SHORT, points=((10, 1.5),)),
          "y.mca": gsecars_bytes(np.stack([SHORT, SHORT], axis=1), (9.0, 8.0), (10.0, 10.0),
                                 ((0.0, 0.5, 0.0), (0.1, 0.49, 0.0))),
          "x.tka": tka_bytes(SHORT, 9.0, 10.0), "x.dat": commented_export_bytes(SHORT, ("#ENER_FIT: 0 0.5",))}


@pytest.mark.parametrize(("name", "seed"), [*((name, 5) for name in FUZZED),
                                           ("x.mzML", 11)])
def test_damaged_files_read_or_fail_on_one_line(tmp_path, name, seed):
    for number, data in enumerate(damaged(FUZZED.get(name, MZML), seed=seed, cuts=25, garbles=25)):
        path = write(tmp_path, f"{number}-{name}", data)
        reads_or_fails_on_one_line(path)
