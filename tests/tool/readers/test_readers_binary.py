"""Readers of the handheld spectrometers' XML, ORTEC .Spc, Canberra .cnf and the plain-text
report: the PDP-11 floats of .cnf, the background a result file carries, the files'
resolutions, one-line errors for damaged files, and the tool run on each format. (Their round
trips and the choice of reader by content are in the readers' tables of test_readers.py.)"""

from __future__ import annotations

import json
import os

import numpy as np
import pytest

from format_writers import (Measured, amptek_bytes, cnf_bytes, coefficients_text, commented_export_bytes,
                            gsecars_bytes, pdp11_bytes, report_bytes, result_file_bytes, spc_bytes, tka_bytes)
from spectrum_writers import CALIBRATION, LINES, RESOLUTION, fwhm_kev
from toolrun import PROG, run_tool
from helpers import damaged, reads_or_fails_on_one_line
from reader_files import (BACKGROUND, CAL32, ENERGY_TEXT, FOREGROUND, GAMMA, SHAPE, SQRT_LAW, fails_on_one_line,
                          replaced, write)
from tarnex.deconvolve.readers import SpectrumFileError, read_spectrum
from tarnex.deconvolve.readers.cnf import pdp11_float

polyval = np.polynomial.polynomial.polyval


@pytest.mark.parametrize("value", [0.0, 1.0, -1.0, 0.378, -11.3706, 2.0e-8, 1.7e38, -1.5e-38, 6.02e23])  # DEC F ends near 1.7e38
def test_pdp11_floats_read_back_exactly(value):
    expected = float(np.float32(value))
    assert pdp11_float(pdp11_bytes(expected)) == expected


def test_pdp11_float_layout_is_the_decs():
    # 1.0 is 0.5 * 2^1: exponent field 129, fraction 0, the high word (0x4080) first.
    assert pdp11_bytes(1.0) == b"\x80\x40\x00\x00"
    assert pdp11_float(b"\x80\x40\x00\x00") == 1.0 and pdp11_float(b"\x80\xc0\x00\x00") == -1.0
    assert pdp11_float(b"\x00\x00\x12\x34") == 0.0  # exponent 0 is zero, whatever the fraction


# ------------------------------------------------------------------------ the background of a result file


def test_result_file_carries_its_background(tmp_path):
    spectrum = read_spectrum(write(tmp_path, "a.xml", result_file_bytes(FOREGROUND, BACKGROUND)))
    background = spectrum.background
    assert background is not None
    assert np.array_equal(background.counts, BACKGROUND.counts) and background.counts.dtype == np.float64
    assert (background.live_time, background.calibration, background.title) == (1234.5, (0.5, 0.378, 2.1e-8), "room")
    # What a subtraction scaled by live time needs: the same channels, the two live times.
    assert len(background.counts) == len(spectrum.counts) and spectrum.live_time == GAMMA.live


def test_result_file_background_with_a_placeholder_calibration(tmp_path):
    placeholder = Measured(BACKGROUND.counts, (0.0, 0.0, 0.0), 10.0)
    spectrum = read_spectrum(write(tmp_path, "a.xml", result_file_bytes(FOREGROUND, placeholder)))
    assert spectrum.background is not None and spectrum.background.calibration is None


def test_result_file_measurement_choice(tmp_path):
    other = Measured(GAMMA.counts * 2, CALIBRATION, 7.0)
    path = write(tmp_path, "a.xml", result_file_bytes(FOREGROUND, BACKGROUND, more=(other,)))
    assert np.array_equal(read_spectrum(path).counts, GAMMA.counts)
    assert np.array_equal(read_spectrum(path, "1").counts, other.counts)
    assert read_spectrum(path, 1).background is None
    with pytest.raises(SpectrumFileError, match=r"no measurement 2: the file holds 2, counted from 0$"):
        read_spectrum(path, 2)


# ------------------------------------------------------------------------ resolutions the files carry


def test_cnf_fwhm_is_genies_square_root_law(tmp_path):
    spectrum = read_spectrum(write(tmp_path, "a.cnf", cnf_bytes(GAMMA.counts, 1.0, 1.0, CAL32, SQRT_LAW)))
    positions, widths = map(np.array, zip(*spectrum.fwhm_table))
    b0, b1 = SQRT_LAW
    assert np.isin(positions, spectrum.axis).all() and positions[0] == spectrum.axis[0]
    assert positions[-1] == spectrum.axis[-1]
    assert np.array_equal(widths, b0 + b1 * np.sqrt(np.maximum(positions, 0.0)))
    # Between the tabulated points the width stays on the law, and near the simulated detector's.
    inside = spectrum.axis > 50.0
    law = b0 + b1 * np.sqrt(spectrum.axis[inside])
    np.testing.assert_allclose(spectrum.fwhm()[inside], law, rtol=1e-4)
    np.testing.assert_allclose(law, fwhm_kev(spectrum.axis[inside]), rtol=0.05)


def test_cnf_without_fwhm_coefficients_has_no_resolution(tmp_path):
    assert read_spectrum(write(tmp_path, "a.cnf", cnf_bytes(GAMMA.counts, 1.0, 1.0, CAL32))).fwhm() is None


def test_report_fwhm_fit_is_in_channels(tmp_path):
    data = report_bytes(GAMMA.counts, energy=ENERGY_TEXT, fwhm=coefficients_text(SHAPE))
    spectrum = read_spectrum(write(tmp_path, "a.txt", data))
    assert spectrum.fwhm_channels == SHAPE
    inside = (spectrum.axis > 50.0) & (spectrum.axis < 750.0)
    np.testing.assert_allclose(spectrum.fwhm()[inside], fwhm_kev(spectrum.axis[inside]), rtol=2e-3)


# ------------------------------------------------------------------------ choice of reader


# ------------------------------------------------------------------------ damaged files


def _patched(data: bytes, offset: int, new: bytes) -> bytes:
    return data[:offset] + new + data[offset + len(new):]


SHORT = GAMMA.counts[:256]
XML = result_file_bytes(Measured(SHORT, CALIBRATION, 10.0), Measured(SHORT, CALIBRATION, 20.0))
SPC = spc_bytes(SHORT, 10.0, 11.0, CAL32)
CNF = cnf_bytes(SHORT, 10.0, 11.0, CAL32, SQRT_LAW)
REPORT = report_bytes(SHORT, energy=ENERGY_TEXT, fwhm=coefficients_text(SHAPE))
CNF_CHANNEL_SECTION = 0x70 + 2 * 0x30  # the third entry of the writer's section list
AMPTEK = amptek_bytes(SHORT, points=((100, 14.5), (200, 29.0)))
GSECARS = gsecars_bytes(np.stack([SHORT, SHORT], axis=1), (90.0, 80.0), (100.0, 100.0), ((0.0, 0.0146, 0.0),) * 2)
TKA = tka_bytes(SHORT, 600.0, 617.0)
COMMENTED = commented_export_bytes(SHORT, ("#ENER_FIT: 0.5 0.25",))

# (file name, bytes, the message after "path: " or "path, line N: ")
MALFORMED = {
    "xml cut": ("x.xml", XML[:len(XML) // 2], "malformed XML ("),
    "xml channel count": ("x.xml", replaced(XML, b"<NumberOfChannels>256<", b"<NumberOfChannels>512<"),
                          "<EnergySpectrum> says 512 channels, found 256"),
    "xml text count": ("x.xml", replaced(XML, f"<DataPoint>{int(SHORT[3])}<".encode(), b"<DataPoint>3x<"),
                       "cannot read '3x' in <DataPoint> as a number"),
    "xml negative count": ("x.xml", replaced(XML, b"<DataPoint>", b"<DataPoint>-"),
                           "the count at EnergySpectrum channel 0 is negative"),
    "xml order": ("x.xml", replaced(XML, b"<PolynomialOrder>2<", b"<PolynomialOrder>3<"),
                  "the energy calibration of <EnergySpectrum> is of order 3 but has 3 coefficients"),
    "xml background short": ("x.xml", result_file_bytes(Measured(SHORT, None, 1.0), Measured(SHORT[:100], None, 1.0)),
                             "the background has 100 channels, the spectrum 256"),
    "xml no counts": ("x.xml", XML.replace(b"<DataPoint>", b"<Other>").replace(b"</DataPoint>", b"</Other>"),
                      "<EnergySpectrum> has no channel counts (Spectrum/DataPoint)"),
    "xml no spectrum": ("x.xml", b"<ResultDataFile><ResultDataList/></ResultDataFile>",
                        "no <ResultData> with an <EnergySpectrum>"),
    "spc short": ("x.spc", SPC[:100], "100 bytes, too short for the 128-byte first record of a .Spc file"),
    "spc wrong type": ("x.spc", _patched(SPC, 2, b"\x05\x00"),
                       "not an ORTEC integer .Spc file (INFTYP 1, FILTYP 5; expected 1 and 1)"),
    "spc counts cut": ("x.spc", SPC[:5 * 128 + 100], "the counts of 256 channels (bytes 512 to 1536) lies beyond the end of the file (740 bytes)"),
    "spc counts short": ("x.spc", _patched(SPC, 64, b"\x00\x04"), "8 count records cannot hold the 1024 channels"),
    "spc no channels": ("x.spc", _patched(SPC, 64, b"\x00\x00"), "the header says 0 channels"),
    "spc pointer beyond": ("x.spc", _patched(SPC, 10, b"\xff\x00"),
                           "the sample description record pointer is 255, but the file holds 13 records"),
    "spc calibration lost": ("x.spc", SPC[:-128], "the calibration (last) record pointer is 13, but the file holds 12 records"),
    "spc nan calibration": ("x.spc", spc_bytes(SHORT, 1.0, 1.0, (0.0, float("nan"), 0.0)),
                            "the energy calibration has a non-finite value (0.0, nan, 0.0)"),
    "spc negative count": ("x.spc", _patched(SPC, 4 * 128 + 8, b"\xff\xff\xff\xff"),
                           "the count at channel 2 is negative (-1.0)"),
    "cnf cut": ("x.cnf", CNF[:-100], "the counts of 256 channels (bytes "),
    "cnf no list": ("x.cnf", _patched(CNF, 0x70, bytes(4)),
                    "not a Canberra CAM (.cnf) file: its section list names no acquisition parameters"),
    "cnf no channel section": ("x.cnf", _patched(CNF, CNF_CHANNEL_SECTION, b"\x99\x20\x01\x00"),
                               "no channel data section (id 0x12005) in the section list"),
    "cnf section beyond": ("x.cnf", _patched(CNF, CNF_CHANNEL_SECTION + 0x0A, b"\x00\x00\x00\x7f"),
                           "the channel data section header (bytes 2130706432 to"),
    "cnf no channels": ("x.cnf", _patched(CNF, 0x800 + 0x30 + 0x8A, b"\x00"), "the acquisition parameters say 0 channels"),
    "cnf block beyond": ("x.cnf", _patched(CNF, 0x800 + 0x22, b"\xff\xff"), "the energy calibration (bytes "),
    "amptek no data": ("x.mca", b"<<PMCA SPECTRUM>>\r\nTAG - live_data\r\n",
                       "no <<DATA>> section (not an Amptek MCA spectrum)"),
    "amptek empty data": ("x.mca", replaced(AMPTEK, b"<<DATA>>", b"<<DATA>>\r\n<<END>>\r\n<<OLD DATA>>"),
                          "the <<DATA>> section holds no counts"),
    "amptek bad count": ("x.mca", replaced(AMPTEK, f"\r\n{int(SHORT[5])}\r\n".encode(), b"\r\n5x\r\n"),
                         "cannot read '5x' as a count"),
    "amptek negative count": ("x.mca", replaced(AMPTEK, b"<<DATA>>\r\n", b"<<DATA>>\r\n-3\r\n"),
                              "the count at channel 0 is negative (-3.0)"),
    "amptek bad live time": ("x.mca", replaced(AMPTEK, b"LIVE_TIME - 880.83", b"LIVE_TIME - soon"),
                             "cannot read 'soon' as the live time"),
    "amptek bad point": ("x.mca", replaced(AMPTEK, b"100 14.5", b"100 14.5 keV"),
                         "cannot read '100 14.5 keV' as a calibration point 'channel energy'"),
    "amptek one point at zero": ("x.mca", amptek_bytes(SHORT, points=((0, 14.5),)),
                                 "the energy calibration point channel 0 at 14.5 is not a positive channel and energy"),
    "amptek points of one channel": ("x.mca", amptek_bytes(SHORT, points=((100, 14.5), (100, 15.0))),
                                     "the energy calibration points [(100.0, 14.5), (100.0, 15.0)] do not define a line"),
    "gse/cars short row": ("x.mca", replaced(GSECARS, f"\n {int(SHORT[3])} {int(SHORT[3])}\n".encode(),
                                             f"\n {int(SHORT[3])}\n".encode()),
                           "expected 2 counts (one an element), found 1"),
    "gse/cars times short": ("x.mca", replaced(GSECARS, b"LIVE_TIME:  90.0 80.0", b"LIVE_TIME:  90.0"),
                             "LIVE_TIME should give 2 numbers, one an element, not '90.0'"),
    "gse/cars channels": ("x.mca", replaced(GSECARS, b"CHANNELS:   256", b"CHANNELS:   2048"),
                          "CHANNELS says '2048', the data hold 256 rows"),
    "gse/cars no data": ("x.mca", GSECARS[:GSECARS.index(b"DATA:")], "no DATA: line (not a GSE/CARS MCA file)"),
    "gse/cars stray header line": ("x.mca", replaced(GSECARS, b"ROIS:", b"rois"),
                                   "cannot read 'rois       1 1' as a header line 'KEY: values' before DATA:"),
    "gse/cars elements": ("x.mca", replaced(GSECARS, b"ELEMENTS:   2", b"ELEMENTS:   two"),
                          "ELEMENTS 'two' is not a number of detector elements"),
    "gse/cars negative count": ("x.xrf", replaced(GSECARS, b"DATA: \n", b"DATA: \n 1 -1\n").replace(
        b"CHANNELS:   256", b"CHANNELS:   257"), "the count at element 1 channel 0 is negative (-1.0)"),
    "tka two on a line": ("x.tka", replaced(TKA, b"617\r\n", b"617 3\r\n"),
                          "2 numbers on a line; a .tka file has one"),
    "tka bad live time": ("x.tka", replaced(TKA, b"600\r\n", b"6OO\r\n"), "cannot read '6OO' as the live time"),
    "tka short": ("x.tka", b"600\r\n617\r\n", "2 numbers: a .tka file holds the live and real time, then the counts"),
    "commented export bad fit": ("x.dat", replaced(COMMENTED, b"0.5 0.25", b"0.5 abc"),
                                 "#ENER_FIT should give 2 or 3 numbers, not '0.5 abc'"),
    "commented export bad row": ("x.dat", replaced(COMMENTED, f"\n{int(SHORT[8]):>10}\n{int(SHORT[9]):>10}\n".encode(),
                                                    f"\n{int(SHORT[8]):>10}\n    9 9\n".encode()),
                                 "expected 1 column (one count a line), found 2"),
    "commented export falling fit": ("x.dat", replaced(COMMENTED, b"0.5 0.25", b"0.5 -0.25"),
                                     "the energy calibration 0.5 + -0.25 c does not rise at channel 1"),
    "report gap": ("x.txt", replaced(REPORT, b"       4:", b"       5:"),
                   "the row starts at channel 5, but the rows before it end at channel 3"),
    "report bad count": ("x.txt", replaced(REPORT, b"       4:", b"       4: 1x"), "cannot read '1x' as a count"),
    "report bad row": ("x.txt", replaced(REPORT, b"       8:", b"       8 ;"), "as a row 'channel: counts'"),
    "report bad time": ("x.txt", replaced(REPORT, b"3581.24", b"3581.24 fortnights"),
                        "cannot read '3581.24 fortnights' as a time"),
    "report bad coefficient": ("x.txt", replaced(REPORT, b"0.378", b"0.3.78"),
                               "cannot read '0.3.78' as an Energy Fit coefficient"),
    "report channels declared": ("x.txt", replaced(REPORT, b"channels:  256", b"channels:  512"),
                                 "says '512', but the rows give 256"),
    "report channel of 5000 digits": ("x.txt", replaced(REPORT, b"       4:", b"9" * 5000 + b":"),
                                      "line 19: the row's channel '999999999999999999999999...' has 5000 digits"),
    "report declared channels of 5000 digits": ("x.txt", replaced(REPORT, b"channels:  256", b"channels:  " + b"9" * 5000),
                                                "says '999999999999999999999999...', but the rows give 256"),
    "report hours of 5000 digits": ("x.txt", replaced(REPORT, b"3581.24", b"9" * 5000 + b":00:00"),
                                    "the hours '999999999999999999999999...' has 5000 digits"),
    "report no rows": ("x.txt", REPORT[:REPORT.index(b"       0:")], "the SPECTRUM section has no rows 'channel: counts'"),
    "report two spectra": ("x.txt", REPORT + b"SPECTRUM\r\n", "a second SPECTRUM section"),
    "report falling calibration": ("x.txt", report_bytes(SHORT, energy="0 1 -0.05"),
                                   "the energy calibration 0 + 1 c + -0.05 c^2 does not rise at channel 11"),
}


@pytest.mark.parametrize("case", MALFORMED.values(), ids=MALFORMED.keys())
def test_malformed_files_give_one_line_naming_the_file(tmp_path, case):
    name, data, message = case
    fails_on_one_line(write(tmp_path, name, data), message)


@pytest.mark.parametrize("name, data", [("x.xml", XML), ("x.spc", SPC), ("x.cnf", CNF), ("x.txt", REPORT)])
def test_damaged_files_read_or_fail_on_one_line(tmp_path, name, data):
    for number, copy in enumerate(damaged(data, seed=8, cuts=30, garbles=40)):
        path = write(tmp_path, f"{number}-{name}", copy)
        reads_or_fails_on_one_line(path)


# ------------------------------------------------------------------------ the tool on each format


def cut(data: bytes) -> bytes:
    return data[:len(data) * 2 // 3]


TRUNCATED = {
    "xml": ("x.xml", cut(XML), "x.xml: malformed XML"),
    "spc": ("x.Spc", cut(SPC), "x.Spc: the counts of 256 channels (bytes 512 to 1536) lies beyond the end of the file"),
    "cnf": ("x.cnf", cut(CNF), "x.cnf: the channel data section header (bytes "),
    "report": ("x.txt", cut(REPORT), "x.txt, line "),
}


@pytest.mark.parametrize("case", TRUNCATED.values(), ids=TRUNCATED.keys())
def test_a_truncated_file_is_one_line_and_exit_1(tmp_path, case):
    name, data, start = case
    (tmp_path / name).write_bytes(data)
    before = sorted(os.listdir(tmp_path))
    status, stdout, stderr = run_tool(name, "--output", "out.txt", "--plot", "p.png", cwd=tmp_path)
    assert (status, stdout) == (1, b"")
    assert stderr.startswith(f"{PROG}: error: {start}") and stderr.count("\n") == 1, stderr
    assert sorted(os.listdir(tmp_path)) == before


GIVEN_RESOLUTION = ("--fwhm", ",".join(repr(c) for c in RESOLUTION))
END_TO_END = {
    "xml": ("g.xml", result_file_bytes(FOREGROUND, BACKGROUND), GIVEN_RESOLUTION),
    "spc": ("g.Spc", spc_bytes(GAMMA.counts, GAMMA.live, GAMMA.real, CAL32), GIVEN_RESOLUTION),
    "cnf, its own resolution": ("g.cnf", cnf_bytes(GAMMA.counts, GAMMA.live, GAMMA.real, CAL32, SQRT_LAW), ()),
    "report, its own resolution": ("g.txt", report_bytes(GAMMA.counts, energy=ENERGY_TEXT,
                                                         fwhm=coefficients_text(SHAPE)), ()),
    "amptek, two points": ("g.mca", amptek_bytes(GAMMA.counts, GAMMA.live, GAMMA.real, points=tuple(
        (c, float(polyval(c, CALIBRATION))) for c in (300, 1700))), GIVEN_RESOLUTION),
    "gse/cars": ("g.mca", gsecars_bytes(GAMMA.counts[:, None], (GAMMA.live,), (GAMMA.real,), (CALIBRATION,)),
                 GIVEN_RESOLUTION),
    "commented export": ("g.dat", commented_export_bytes(GAMMA.counts, (
        f"#ENER_FIT: {coefficients_text(CALIBRATION)}", f"#MEAS_TIM: {GAMMA.live!r} {GAMMA.real!r}")),
        GIVEN_RESOLUTION),
}


@pytest.mark.parametrize("case", END_TO_END.values(), ids=END_TO_END.keys())
def test_the_tool_finds_the_simulated_lines_in_each_format(tmp_path, case):
    name, data, options = case
    (tmp_path / name).write_bytes(data)
    status, stdout, stderr = run_tool(name, "--json", *options, cwd=tmp_path)
    assert (status, stderr) == (0, "")
    info = json.loads(stdout)
    assert info["unit"] == "keV" and info["live_time"] == pytest.approx(GAMMA.live, rel=1e-6)
    found = [row["measured"]["position"] for row in info["peaks"] if row["measured"] is not None]
    for energy, _ in LINES[1:]:  # the 72.8 keV line sits where the continuum is steepest
        assert min(abs(p - energy) for p in found) < 1.0, (energy, found)
