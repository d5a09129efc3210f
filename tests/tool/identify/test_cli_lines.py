"""What the tool says the peaks are, end to end on simulated spectra: gamma lines, emitters and
the file's calibration; positions, resolving power and isotope envelopes of mass spectra."""

from __future__ import annotations

import itertools
import json
import math

import numpy as np
import pytest
from simulated_spectra import COMPOUNDS, GAMMA_LINES, ORBITRAP_K, gamma_spectrum, orbitrap_spectrum
from spectrum_writers import MzMLSpectrum, mzml_bytes, spe_bytes
from toolrun import PROG, data_rows, run_tool

from tarnex.deconvolve.identify.apex import apex
from tarnex.deconvolve.identify.isotopes import PROTON_MASS
from tarnex.deconvolve.identify.line_table import builtin_lines

OFFSET, GAIN = 0.3, 0.3663  # the simulated axis: E = OFFSET + GAIN * channel


@pytest.fixture(scope="module")
def background():
    # The simulator's lines are rounded to 0.1 keV; at the table's energies the simulated
    # calibration is exact, so a calibration error put into the file is all there is to find.
    table = builtin_lines()
    exact = tuple((float(table.position[np.argmin(np.abs(table.position - e))]), a) for e, a in GAMMA_LINES)
    assert all(abs(e - g) < 0.3 for (e, _), (g, _) in zip(exact, GAMMA_LINES))
    return gamma_spectrum(lines=exact)


def write_gamma(tmp_path, simulated, calibration=(OFFSET, GAIN)):
    (tmp_path / "background.spe").write_bytes(spe_bytes(simulated.counts, live=86000.0, real=86400.0,
                                                        mca_cal=calibration))
    return "background.spe"


def run_json(tmp_path, *args):
    status, stdout, stderr = run_tool(*args, "--json", cwd=tmp_path)
    assert (status, stderr) == (0, ""), stderr
    return json.loads(stdout)


def measured(info):
    return [row["measured"] for row in info["peaks"] if row["measured"] is not None]


@pytest.fixture(scope="module")
def background_run(tmp_path_factory, background):
    path = tmp_path_factory.mktemp("background")
    return run_json(path, write_gamma(path, background))


def test_the_natural_chains_and_potassium_are_named_from_their_lines(background_run):
    gamma = background_run["gamma"]
    named = {f["name"] for f in gamma["found"]}
    assert {"K-40", "Tl-208", "Ac-228", "Pb-212", "Bi-214", "Pb-214"} <= named
    assert {"Th-232", "U-238"} <= set(gamma["groups"])
    assert not named & {"Co-60", "Cs-137", "Eu-152", "Co-58", "Am-241"}
    by_energy = {round(p["position"]): p for p in measured(background_run)}
    for energy, name in ((1461, "K-40"), (2615, "Tl-208"), (609, "Bi-214"), (239, "Pb-212"), (911, "Ac-228")):
        peak = by_energy[energy]
        assert peak["name"] == name and peak["candidates"][0]["name"] == name
        assert abs(peak["deviation"]) < 3.0 * peak["position_sigma"] + 0.05
        assert peak["deviation"] == pytest.approx(peak["position"] - peak["line"], abs=1e-9)


def test_a_correct_calibration_is_measured_as_correct(background_run):
    calibration = background_run["gamma"]["calibration"]
    assert calibration["points"] >= 10 and not calibration["applied"]
    assert abs(calibration["offset"]) < 3.0 * calibration["offset_sigma"]
    assert abs(calibration["gain"] - 1.0) < 3.0 * calibration["gain_sigma"]


@pytest.mark.parametrize("offset,gain", [(0.6, 1.0), (-0.4, 1.0005), (0.3, 0.9996)])
def test_a_known_calibration_error_is_measured_within_its_uncertainty(tmp_path, background, offset, gain):
    # The file's energies E_file = (E_true - offset) / gain, from its own (wrong) polynomial.
    wrong = ((OFFSET - offset) / gain, GAIN / gain)
    info = run_json(tmp_path, write_gamma(tmp_path, background, wrong))
    calibration = info["gamma"]["calibration"]
    assert calibration["points"] >= 8
    assert abs(calibration["offset"] - offset) < 3.0 * calibration["offset_sigma"]
    assert abs(calibration["gain"] - gain) < 3.0 * calibration["gain_sigma"]
    assert {"K-40", "Tl-208", "Bi-214"} <= {f["name"] for f in info["gamma"]["found"]}


def test_recalibrate_moves_the_peaks_and_the_output_to_the_measured_calibration(tmp_path, background):
    wrong = ((OFFSET - 0.6) / 1.0005, GAIN / 1.0005)
    name = write_gamma(tmp_path, background, wrong)
    info = run_json(tmp_path, name, "--recalibrate", "--output", "out.txt")
    calibration = info["gamma"]["calibration"]
    assert calibration["applied"]
    truths = np.array([line.position for line in background.lines])
    for peak in measured(info):
        nearest = truths[np.argmin(np.abs(truths - peak["position"]))]
        assert abs(peak["position"] - nearest) < 0.15
    axis = data_rows((tmp_path / "out.txt").read_bytes())[:, 0]
    channel = np.arange(len(axis), dtype=np.float64)
    file_axis = wrong[0] + wrong[1] * channel
    assert np.allclose(axis, calibration["offset"] + calibration["gain"] * file_axis, rtol=0, atol=1e-9)


def test_recalibrate_without_lines_warns_and_keeps_the_file_positions(tmp_path):
    x = np.linspace(1.0, 400.0, 400)
    y = np.random.default_rng(5).poisson(5.0 + 900.0 * np.exp(-0.5 * ((x - 200.0) / 2.0) ** 2)).astype(float)
    (tmp_path / "s.txt").write_text("".join(f"{a!r} {b!r}\n" for a, b in zip(x.tolist(), y.tolist())))
    status, stdout, stderr = run_tool("s.txt", "--fwhm", "22,0,0", "--recalibrate", "--json", cwd=tmp_path)
    assert status == 0 and stderr == f"{PROG}: warning: --recalibrate: no calibration measured (no lines to " \
        "match on this axis: --lines gives them): positions as in the file\n"
    info = json.loads(stdout)
    assert "gamma" not in info and measured(info)[0]["position"] == pytest.approx(200.0, abs=0.3)


def test_own_lines_name_the_peaks_of_any_axis(tmp_path):
    x = np.linspace(1.0, 400.0, 400)
    y = np.random.default_rng(5).poisson(5.0 + 900.0 * np.exp(-0.5 * ((x - 200.0) / 2.0) ** 2)
                                         + 600.0 * np.exp(-0.5 * ((x - 300.0) / 2.0) ** 2)).astype(float)
    (tmp_path / "s.txt").write_text("".join(f"{a!r} {b!r}\n" for a, b in zip(x.tolist(), y.tolist())))
    (tmp_path / "mine.txt").write_text("# mine\n200.2 0.1 Alpha 1.0\n300.1 0.1 Alpha 0.7\n250 Beta\n")
    info = run_json(tmp_path, "s.txt", "--fwhm", "22,0,0", "--lines", "mine.txt")
    assert info["gamma"]["table"] == "mine.txt"
    assert [f["name"] for f in info["gamma"]["found"]] == ["Alpha"]
    assert [p["name"] for p in measured(info)] == ["Alpha", "Alpha"]


@pytest.mark.parametrize("content,message", [
    ("100 0.1\n", "mine.txt, line 1: expected a name after the position"),
    ("", "mine.txt: no lines"),
])
def test_a_bad_lines_file_is_refused_before_any_work(tmp_path, content, message):
    (tmp_path / "mine.txt").write_text(content)
    status, stdout, stderr = run_tool("--lines", "mine.txt", cwd=tmp_path)
    assert status != 0 and stdout == b""
    assert stderr.startswith(f"{PROG}: error: {message}") and stderr.count("\n") == 1


@pytest.mark.parametrize("args,listed", [((), 20), (("--top", "5"), 5), (("--all",), None)])
def test_top_and_all_choose_the_rows_the_text_lists(tmp_path, background, args, listed):
    name = write_gamma(tmp_path, background)
    info = run_json(tmp_path, name, *args)
    count = len(measured(info))
    flagged = sum(row["listed"] and row["measured"] is not None for row in info["peaks"])
    assert flagged == (count if listed is None else min(listed, count))
    status, text, _ = run_tool(name, *args, cwd=tmp_path)
    lines = text.decode().splitlines()
    heading = next(i for i, line in enumerate(lines) if "net area" in line)
    rows = list(itertools.takewhile(lambda line: line.startswith("    "), lines[heading + 1:]))
    assert status == 0 and len(rows) == sum(row["listed"] for row in info["peaks"])


@pytest.mark.parametrize("args", [("--top", "0"), ("--top", "x"), ("--top", "3", "--all")])
def test_bad_row_counts_are_usage_errors(args):
    status, stdout, stderr = run_tool(*args)
    assert status == 2 and stdout == b"" and stderr.startswith(f"{PROG}: error: ") and stderr.count("\n") == 1


# --- mass spectra ---

@pytest.fixture(scope="module")
def orbitrap(tmp_path_factory):
    path = tmp_path_factory.mktemp("orbitrap")
    simulated = orbitrap_spectrum(remove_zeros=True)
    (path / "scan.mzML").write_bytes(mzml_bytes([MzMLSpectrum(simulated.x, simulated.counts)], intensity_dtype="<f8"))
    mine = "".join(f"{mz!r} {name}\n" for name, (mz, *_) in zip("ABCDEFG", COMPOUNDS))
    (path / "compounds.txt").write_text(mine)
    return path, simulated, run_json(path, "scan.mzML", "--lines", "compounds.txt")


def test_the_doubly_charged_envelope_is_grouped_with_its_charge_and_monoisotopic_mz(orbitrap):
    _, _, info = orbitrap
    envelopes = info["mass"]["envelopes"]
    for mz, charge, *_ in COMPOUNDS:
        envelope = min(envelopes, key=lambda e: abs(e["monoisotopic_mz"] - mz))
        assert envelope["charge"] == charge
        assert abs(envelope["monoisotopic_mz"] - mz) / mz * 1e6 < 2.0
        assert envelope["neutral_mass"] == pytest.approx(charge * (envelope["monoisotopic_mz"] - PROTON_MASS),
                                                         rel=1e-12)
        assert len(envelope["peaks"]) >= 2
    doubly = [p for p in measured(info) if p["charge"] == 2]
    assert doubly and all(p["envelope"] is not None and p["isotope"] is not None for p in doubly)


def test_the_resolving_power_is_quoted_only_where_peaks_measured_it(orbitrap):
    _, simulated, info = orbitrap
    law = info["mass"]["width_law"]
    assert law["p_from"] == "peaks" and law["p"] == pytest.approx(1.5, abs=0.03)
    quotes = {q["mz"]: q for q in info["mass"]["resolving_power"]}
    low, high = law["fitted_range"]
    assert low > 200.0 and set(quotes) == {400.0}  # the peaks start above m/z 200
    for mz in quotes:
        truth = 1.0 / (ORBITRAP_K * math.sqrt(mz))
        assert low <= mz <= high and not quotes[mz]["at_range_end"]
        assert abs(quotes[mz]["resolving_power"] - truth) < max(3.0 * quotes[mz]["sigma"], 0.03 * truth)
    for peak in measured(info):
        assert peak["resolving_power"] == pytest.approx(peak["mz"] / peak["fwhm"], rel=1e-12)


def test_own_mz_lines_get_their_ppm_errors(orbitrap):
    _, _, info = orbitrap
    assert info["mass"]["lines"]["table"] == "compounds.txt"
    named = [p for p in measured(info) if p.get("name")]
    assert {p["name"] for p in named} == set("ABCDEFG")
    for peak in named:
        assert peak["ppm"] == pytest.approx((peak["mz"] - peak["line"]) / peak["line"] * 1e6, rel=1e-9)
        assert abs(peak["ppm"]) < 2.0


def test_the_mass_text_gives_ppm_level_positions_resolving_power_and_envelopes(orbitrap):
    path, _, _ = orbitrap
    status, text, stderr = run_tool("scan.mzML", cwd=path)
    lines = text.decode().splitlines()
    assert status == 0 and stderr == ""
    quoted = next(line for line in lines if line.startswith("resolving power:"))
    assert "at m/z 400" in quoted and "m/z 200" not in quoted
    assert any("z=2 m/z 785.84" in line for line in lines)
    heading = next(i for i, line in enumerate(lines) if "net area" in line)
    first = lines[heading + 1].split()[0]
    assert len(first.split(".")[1]) in (4, 5)


def sampled(x, centre, sigma, tail):
    """A Gaussian convolved with a one-sided exponential of length `tail` (a tailing peak)."""
    grid = np.linspace(-6 * sigma, 6 * sigma + 10 * tail, 4001)
    shape = np.convolve(np.exp(-0.5 * (grid / sigma) ** 2), np.exp(-np.clip(grid, 0, None) / tail) * (grid >= 0),
                        mode="full")[:grid.size]
    return np.interp(x - centre, grid - grid[0] - 6 * sigma, shape, left=0.0, right=0.0), grid, shape


def test_the_apex_of_a_symmetric_peak_is_its_centre_and_of_a_tailing_one_its_mode():
    x = np.linspace(99.0, 101.0, 401)
    y = 1000.0 * np.exp(-0.5 * ((x - 100.0013) / 0.02) ** 2)
    found = apex(x, y, 180, 220, 0.0, slice(0, len(x)))
    assert found.position == pytest.approx(100.0013, abs=1e-9) and not found.asymmetric
    tailing, grid, shape = sampled(x, 100.0, 0.02, 0.04)
    mode = grid[np.argmax(shape)] - grid[0] - 6 * 0.02 + 100.0
    found = apex(x, 1000.0 * tailing / tailing.max(), 180, 240, 0.0, slice(0, len(x)))
    assert found.asymmetric and found.asymmetry > 1.2
    assert abs(found.position - mode) < 0.2 * (x[1] - x[0])
