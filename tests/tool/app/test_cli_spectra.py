"""The tool on simulated detector and mass spectra written as the files instruments write:
the lines found where they are, with the detector's widths, and no continuum taken for a line;
bad files refused in one line with nothing written."""

from __future__ import annotations

import itertools
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from simulated_spectra import GAMMA_LINES, NAI, gamma_spectrum, orbitrap_spectrum, scintillator_spectrum
from spectrum_writers import MzMLSpectrum, chn_bytes, mzml_bytes, n42_2006_bytes, spe_bytes
from toolrun import PROG, data_rows, run_tool, tool_env
from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA
from tarnex.deconvolve.spectra.segments import split_at_gaps
from tarnex.utils.numerics.native import deconvolution as dc

GAIN, OFFSET = 0.3663, 0.3  # the simulated germanium axis: E = OFFSET + GAIN * channel
STRONG_LINES = (351.9, 511.0, 583.2, 609.3, 1460.8, 2614.5)


@pytest.fixture(scope="module")
def germanium(tmp_path_factory):
    """A natural-background germanium spectrum as ORTEC writes it, and the tool's JSON on it
    with no option but the picture."""
    simulated = gamma_spectrum()
    folder = tmp_path_factory.mktemp("hpge")
    (folder / "background.spe").write_bytes(spe_bytes(simulated.counts, live=86000.0, real=86400.0,
                                                      mca_cal=(OFFSET, GAIN), title="lead cave"))
    status, stdout, stderr = run_tool("background.spe", "--json", "--plot", "p.png", cwd=folder)
    assert (status, stderr) == (0, "")
    return simulated, json.loads(stdout), folder


def measured_peaks(info):
    return [row["measured"] for row in info["peaks"] if row["measured"] is not None]


def test_germanium_lines_are_found_with_the_detectors_widths(germanium):
    simulated, info, folder = germanium
    assert (info["unit"], info["calibration"], info["live_time"]) == ("keV", [OFFSET, GAIN], 86000.0)
    found = measured_peaks(info)
    for energy in STRONG_LINES:
        peak = min(found, key=lambda p: abs(p["position"] - energy))
        assert abs(peak["position"] - energy) < 1.0, energy
        truth = float(simulated.fwhm(energy))
        assert abs(peak["fwhm"] - truth) < 0.25 * truth, energy
    # Every reported line is a simulated one: no Compton edge, backscatter bump or step of the
    # continuum is listed, and each line's area is its simulated one within 3 sigma.
    areas = dict(GAMMA_LINES)
    for peak in found:
        energy = min(areas, key=lambda e: abs(e - peak["position"]))
        assert abs(peak["position"] - energy) < 0.1 * peak["fwhm"], peak
        assert abs(peak["area"] - areas[energy]) < 3.0 * peak["area_sigma"] + 0.02 * areas[energy], peak
    assert (folder / "p.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_germanium_resolution_is_estimated_and_deconvolution_narrows_the_lines(germanium):
    simulated, info, _ = germanium
    resolution = info["resolution"]
    assert (resolution["source"], resolution["law"]) == ("auto", "detector")
    lo, hi = resolution["fitted_range"]
    assert lo < 100.0 and hi > 2500.0 and resolution["spread"] < 0.05 and len(resolution["peaks"]) >= 10
    energies = np.linspace(lo, hi, 50)
    fitted = np.sqrt(resolution["A"] + resolution["B"] * energies + resolution["C"] * energies**2)
    assert np.all(np.abs(fitted / simulated.fwhm(energies) - 1.0) < 0.10)
    for row in info["peaks"]:
        before, after = row["measured"], row["deconvolved"]
        if before is not None and before["significance"] > 50.0:
            assert after is not None and after["fwhm"] < 0.7 * before["fwhm"], row
            assert abs(after["position"] - before["position"]) < 0.25 * before["fwhm"], row


def nai_file(folder, shape=True):
    """A NaI spectrum whose .spe states its resolution as $SHAPE_CAL (FWHM in channels)."""
    simulated = scintillator_spectrum()
    channels = np.arange(len(simulated.counts), dtype=np.float64)
    fit = np.polynomial.polynomial.polyfit(channels, simulated.fwhm(simulated.x) / 3.0, 2) if shape else None
    (folder / "nai.spe").write_bytes(spe_bytes(simulated.counts, live=3600.0, real=3610.0, mca_cal=(1.5, 3.0),
                                               shape_cal=None if fit is None else tuple(fit)))
    return simulated


def test_a_scintillator_is_deconvolved_with_its_own_resolution(tmp_path):
    simulated = nai_file(tmp_path)
    status, stdout, stderr = run_tool("nai.spe", "--json", cwd=tmp_path)
    assert (status, stderr) == (0, "")
    info = json.loads(stdout)
    assert info["resolution"]["source"] == "file" and len(info["resolution"]["fwhm_channels"]) == 3
    found = measured_peaks(info)
    for line in simulated.lines[1:]:  # 122 keV sits on its own Compton edge, a bump as wide as a line
        truth = float(simulated.fwhm(line.position))
        peak = min(found, key=lambda p: abs(p["position"] - line.position))
        assert abs(peak["position"] - line.position) < 0.1 * truth, line
        assert abs(peak["fwhm"] - truth) < 0.25 * truth, line
    assert abs(float(simulated.fwhm(661.7)) / 661.7 - 0.07) < 0.005  # the simulated detector: 7 % at 662 keV
    # The text lists the peaks by position under headings with the unit.
    status, text, _ = run_tool("nai.spe", cwd=tmp_path)
    lines = text.decode().splitlines()
    assert any(line.startswith("resolution:        file: the file's resolution, FWHM in channels = ")
               for line in lines)
    heading = next(i for i, line in enumerate(lines) if "net area" in line)
    assert "energy/keV" in lines[heading]
    rows = itertools.takewhile(lambda line: line.startswith("    "), lines[heading + 1:])  # what the peaks are follows
    positions = [float(line.split()[0]) for line in rows]
    assert positions == sorted(positions) and len(positions) == len(found)


def test_a_scintillator_without_a_stated_resolution_gets_one_fitted(tmp_path):
    simulated = nai_file(tmp_path, shape=False)
    status, stdout, stderr = run_tool("nai.spe", "--json", cwd=tmp_path)
    assert (status, stderr) == (0, "")
    resolution = json.loads(stdout)["resolution"]
    assert resolution["source"] == "auto"
    lo, hi = resolution["fitted_range"]
    energies = np.linspace(max(lo, 300.0), hi, 20)
    a, b, c = NAI
    truth = np.sqrt(a + b * energies + c * energies**2)
    if resolution["law"] == "power":
        fitted = resolution["c"] * energies ** resolution["p"]
    else:
        fitted = np.sqrt(resolution["A"] + resolution["B"] * energies + resolution["C"] * energies**2)
    assert np.all(np.abs(fitted / truth - 1.0) < 0.10)


DOUBLET = (701.3033548, 701.3634)  # the M+1 of one compound and the M of another, 1.1 FWHM apart


def valley(x, y):
    """The lowest value between the doublet's centres over the smaller of its two maxima."""
    between = (x > DOUBLET[0]) & (x < DOUBLET[1])
    tops = [y[np.abs(x - centre) < 0.01].max() for centre in DOUBLET]
    return y[between].min() / min(tops)


def test_orbitrap_profile_gets_its_power_law_and_its_doublet_separated(tmp_path):
    simulated = orbitrap_spectrum(remove_zeros=True)
    (tmp_path / "run.mzML").write_bytes(mzml_bytes([MzMLSpectrum(simulated.x, simulated.counts)]))
    status, stdout, stderr = run_tool("run.mzML", "--json", "--output", "out.txt", cwd=tmp_path)
    assert (status, stderr) == (0, "")
    info = json.loads(stdout)
    resolution = info["resolution"]
    assert resolution["law"] == "power" and abs(resolution["p"] - 1.5) < 0.05
    assert info["unit"] == "m/z" and info["segments"] > 100  # the removed runs of zeros
    rows = data_rows((tmp_path / "out.txt").read_bytes())
    x, deconvolved = rows[:, 0], rows[:, 1]
    assert np.array_equal(x, simulated.x)
    # Measured, the doublet is one hump; deconvolved, a dip parts its two peaks.
    assert valley(x, simulated.expected) > 0.95 and valley(x, simulated.counts) > 0.95
    assert valley(x, deconvolved) < 0.7
    # No response row reaches across a gap: ML-EM then keeps each stretch's counts to itself.
    stretches = split_at_gaps(x)
    assert len(stretches) > 100
    for part in stretches:
        assert abs(deconvolved[part].sum() - simulated.counts[part].sum()) <= 1e-9 * simulated.counts.sum()
    after = [row["deconvolved"]["position"] for row in info["peaks"] if row["deconvolved"] is not None]
    for centre in DOUBLET:
        assert min(abs(p - centre) for p in after) < 0.005


def test_a_profile_without_gaps_runs_on_the_orbitraps_own_law(tmp_path):
    # FWHM = k (m/z)^1.5 is the module's law: --k gives it; the axis is one stretch.
    simulated = orbitrap_spectrum(low=690.0, high=720.0)
    (tmp_path / "run.mzML").write_bytes(mzml_bytes([MzMLSpectrum(simulated.x, simulated.counts)]))
    status, stdout, stderr = run_tool("run.mzML", "--k", "3e-6", "--iterations", "5", "--output", "-",
                                      cwd=tmp_path)
    assert (status, stderr) == (0, "")
    rows = data_rows(stdout)
    x = rows[:, 0].copy()
    assert np.array_equal(x, simulated.x)
    assert np.array_equal(rows[:, 1], dc.richardson_lucy_cy(x, simulated.counts, 3e-6, None, 5))


def test_k_keeps_the_modules_law_bit_for_bit(tmp_path):
    simulated = gamma_spectrum(channels=2048)
    (tmp_path / "cal.spe").write_bytes(spe_bytes(simulated.counts, mca_cal=(OFFSET, GAIN)))
    k, iterations = 2e-3, 6
    status, stdout, stderr = run_tool("cal.spe", "--k", repr(k), "--iterations", str(iterations), "--output", "-",
                                      cwd=tmp_path)
    # Obeyed, though the germanium's lines contradict it: one warning says so.
    assert status == 0 and stderr.count("\n") == 1
    assert stderr.startswith(f"{PROG}: warning: --k 0.002 disagrees with the widths of ")
    assert stderr.endswith("; used as given\n")
    rows = data_rows(stdout)
    x = OFFSET + GAIN * np.arange(2048, dtype=np.float64)
    assert np.allclose(rows[:, 0], x, rtol=1e-15, atol=0.0)
    x = rows[:, 0].copy()
    assert np.array_equal(rows[:, 1], dc.richardson_lucy_cy(x, simulated.counts, k, None, iterations))


CHANNELS = np.arange(512, dtype=np.float64)


@pytest.mark.parametrize(("option", "fwhm", "warning"), [
    # FWHM 4 channels at channel 1: a hold of another width changes row 0 of the response.
    (("--k", "4"), np.sqrt(CHANNELS) * 4.0 * CHANNELS, "--k 4: the FWHM (530 at position 26) is wider than the whole "
     "axis (511) at 486 of 512 samples: the result there is nearly flat"),
    (("--fwhm", "0,16,0"), np.sqrt(0.0 + 16.0 * CHANNELS + 0.0 * CHANNELS * CHANNELS), None),
], ids=["k", "fwhm"])
def test_channel_zero_takes_the_width_at_channel_one(tmp_path, option, fwhm, warning):
    # On channel numbers these laws have no width at channel 0: it takes channel 1's.
    simulated = gamma_spectrum(channels=len(CHANNELS))
    (tmp_path / "raw.spe").write_bytes(spe_bytes(simulated.counts))
    status, stdout, stderr = run_tool("raw.spe", *option, "--iterations", "6", "--output", "-", cwd=tmp_path)
    # These laws are not the simulated detector's: its lines contradict them, in the first warning.
    contradiction, *notes = stderr.splitlines(keepends=True)
    assert (status, "".join(notes)) == (0, "" if warning is None else f"{PROG}: warning: {warning}\n")
    assert contradiction.startswith(f"{PROG}: warning: {option[0]} ") and contradiction.endswith("; used as given\n")
    rows = data_rows(stdout)
    assert np.array_equal(rows[:, 0], CHANNELS)
    sigma = fwhm / FWHM_TO_SIGMA
    sigma[0] = sigma[1]
    assert sigma[0] > 1.5  # channels
    matrix = dc.build_gaussian_response(CHANNELS, sigma)
    assert np.array_equal(rows[:, 1], dc.ML_EM_cy(simulated.counts, *matrix, None, 6))


def test_a_column_of_counts_is_read_as_channels_like_an_uncalibrated_spectrum_file(tmp_path):
    # What many analysers export as text: one count a line, channel 0 first.
    simulated = gamma_spectrum(channels=2048)
    (tmp_path / "raw.spe").write_bytes(spe_bytes(simulated.counts))
    (tmp_path / "counts.txt").write_text("counts\n" + "".join(f"{int(c)}\n" for c in simulated.counts))
    runs = {}
    for name in ("raw.spe", "counts.txt"):
        status, stdout, stderr = run_tool(name, "--json", "--output", f"{name}.out.txt", cwd=tmp_path)
        assert (status, stderr) == (0, "")
        runs[name] = json.loads(stdout)
    assert runs["counts.txt"]["unit"] == "channel"
    for key in ("peaks", "resolution", "counts"):
        assert runs["counts.txt"][key] == runs["raw.spe"][key]
    assert (tmp_path / "counts.txt.out.txt").read_bytes() == (tmp_path / "raw.spe.out.txt").read_bytes()


@pytest.mark.parametrize("given", ["law", "table"])
def test_fwhm_given_builds_the_response_from_its_widths(tmp_path, given):
    simulated = gamma_spectrum(channels=2048)
    (tmp_path / "cal.spe").write_bytes(spe_bytes(simulated.counts, mca_cal=(OFFSET, GAIN)))
    # The widths at the axis the tool read: the file's calibration evaluated as its reader does.
    axis = np.polynomial.polynomial.polyval(np.arange(2048, dtype=np.float64), (OFFSET, GAIN))
    a, b, c = 2.4, 6.0e-4, 1.0e-7
    if given == "law":
        option, fwhm = f"{a!r},{b!r},{c!r}", np.sqrt(a + b * axis + c * axis * axis)
    else:
        rows = [(100.0, 1.6), (800.0, 1.75), (1500.0, 1.9)]
        (tmp_path / "fwhm.txt").write_text("".join(f"{p!r} {w!r}\n" for p, w in rows))
        option, fwhm = "fwhm.txt", np.interp(axis, *zip(*rows))
    status, stdout, stderr = run_tool("cal.spe", "--fwhm", option, "--iterations", "5", "--output", "-", cwd=tmp_path)
    assert (status, stderr) == (0, "")
    rows = data_rows(stdout)
    assert np.array_equal(rows[:, 0], axis)
    matrix = dc.build_gaussian_response(axis, np.ascontiguousarray(fwhm / FWHM_TO_SIGMA))
    assert np.array_equal(rows[:, 1], dc.ML_EM_cy(simulated.counts, *matrix, None, 5))


def truncated_spe(folder):
    data = spe_bytes(np.arange(100.0), mca_cal=(0.0, 1.0))
    (folder / "x.spe").write_bytes(data[:len(data) // 2])
    return ["x.spe"], 1, "x.spe: $DATA says 100 channels, found "


def truncated_chn(folder):
    (folder / "x.chn").write_bytes(chn_bytes(np.arange(64.0), energy=(0.0, 1.0))[:200])
    return ["x.chn"], 1, "x.chn: the header says 64 channels, found 42"


def broken_n42(folder):
    (folder / "x.n42").write_bytes(n42_2006_bytes(np.arange(64.0), (0.0, 1.0))[:-40])
    return ["x.n42"], 1, "x.n42: malformed XML"


def centroided_mzml(folder):
    mz = np.linspace(300.0, 900.0, 400)
    (folder / "x.mzML").write_bytes(mzml_bytes([MzMLSpectrum(mz, np.ones_like(mz), representation="centroid")]))
    return ["x.mzML"], 1, "x.mzML: no profile MS1 spectrum among its 1 spectra"


def empty_spe(folder):
    (folder / "x.spe").write_bytes(b"")
    return ["x.spe"], 1, "x.spe: empty file"


def without_any_peak(folder):
    # The one spectrum the resolution is refused for: nothing significant to measure a width on.
    simulated = gamma_spectrum((), channels=2048, gain=1.0, seed=6)
    (folder / "x.spe").write_bytes(spe_bytes(simulated.counts, mca_cal=(OFFSET, GAIN)))
    return ["x.spe"], 1, "x.spe: no isolated peak with a well-measured width"


def spectrum_of_a_single_spectrum_file(folder):
    (folder / "x.spe").write_bytes(spe_bytes(np.arange(100.0), mca_cal=(0.0, 1.0)))
    return ["x.spe", "--spectrum", "3"], 1, "x.spe: holds a single spectrum; spectrum '3' does not apply"


def spectrum_of_a_text_file(folder):
    (folder / "x.txt").write_bytes(b"1 2\n2 3\n3 4\n")
    return ["x.txt", "--spectrum", "1"], 2, "--spectrum chooses one spectrum of a file that holds several; 'x.txt'"


def k_and_fwhm(folder):
    (folder / "x.spe").write_bytes(spe_bytes(np.arange(100.0), mca_cal=(0.0, 1.0)))
    return ["x.spe", "--k", "1e-3", "--fwhm", "1,0.001,0"], 2, "--k and --fwhm both give the resolution: use one"


BAD_FILES = [truncated_spe, truncated_chn, broken_n42, centroided_mzml, empty_spe, without_any_peak,
             spectrum_of_a_single_spectrum_file, spectrum_of_a_text_file, k_and_fwhm]


@pytest.mark.parametrize("make", BAD_FILES, ids=[make.__name__ for make in BAD_FILES])
def test_a_bad_file_is_one_line_and_nothing_is_written(tmp_path, make):
    args, expected_status, start = make(tmp_path)
    before = sorted(os.listdir(tmp_path))
    status, stdout, stderr = run_tool(*args, "--output", "out.txt", "--plot", "p.png", cwd=tmp_path)
    assert (status, stdout) == (expected_status, b"")
    assert stderr.startswith(f"{PROG}: error: {start}") and stderr.count("\n") == 1, stderr
    assert sorted(os.listdir(tmp_path)) == before


def test_too_few_lines_for_auto_says_which_options_to_give(tmp_path):
    without_any_peak(tmp_path)
    status, _, stderr = run_tool("x.spe", cwd=tmp_path)
    assert status == 1 and stderr.count("\n") == 1
    assert "give the resolution with --fwhm or --k" in stderr


# What a run imported, printed after it ends.
IMPORTED_AFTER = ("import sys\nfrom tarnex.deconvolve.app.entry import main\nstatus = main(sys.argv[1:])\n"
                  "print(status, [m for m in ('numpy.ma', 'numpy.polynomial') if m in sys.modules], file=sys.stderr)")


@pytest.mark.parametrize("name", ["run.mzML", "gamma.spe", "shaped.spe"])
def test_a_run_imports_no_masked_arrays_nor_polynomials(tmp_path, name):
    # NumPy's median imports numpy.ma, polyval and polyder numpy.polynomial: tens of
    # milliseconds a run.
    if name == "run.mzML":
        simulated = orbitrap_spectrum(remove_zeros=True)
        (tmp_path / name).write_bytes(mzml_bytes([MzMLSpectrum(simulated.x, simulated.counts)]))
    else:  # the second with the file's own resolution ($SHAPE_CAL), scaled by the calibration's slope
        shape = (4.2, 0.001) if name == "shaped.spe" else None
        (tmp_path / name).write_bytes(spe_bytes(gamma_spectrum(channels=2048).counts, mca_cal=(0.3, 0.3663, 1e-8),
                                                shape_cal=shape))
    done = subprocess.run([sys.executable, "-c", IMPORTED_AFTER, name, "--json"], cwd=tmp_path, env=tool_env(),
                          capture_output=True, text=True, timeout=120)
    assert done.stderr.splitlines()[-1] == "0 []"
