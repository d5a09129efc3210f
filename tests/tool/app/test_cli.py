"""The tarnex-deconvolve tool end to end, in subprocesses, as a user runs it."""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from reference import richardson_lucy_reference

ROOT = pathlib.Path(__file__).resolve().parents[3]
PROG = "tarnex-deconvolve"

# Run from a checkout without installing, the tool is found in src/ (tarnex is a
# namespace package, so src/ and the directory that holds the module combine).
if importlib.util.find_spec("tarnex.deconvolve") is None:
    sys.path.append(str(ROOT / "src"))

from tarnex.deconvolve.app import cli  # noqa: E402
from tarnex.deconvolve import peaks  # noqa: E402
from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA  # noqa: E402
from tarnex.deconvolve.synthetic import PEAKS, synthetic_spectrum  # noqa: E402
from tarnex.utils.numerics.native import deconvolution as dc  # noqa: E402


def run_tool(*args, stdin=None, cwd=None, prelude=""):
    """(exit status, stdout, stderr) of `python -m tarnex.deconvolve args...`."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    if prelude:
        command = [sys.executable, "-c", prelude + "\nimport runpy; runpy.run_module('tarnex.deconvolve', "
                   "run_name='__main__', alter_sys=True)", *args]
    else:
        command = [sys.executable, "-m", "tarnex.deconvolve", *args]
    done = subprocess.run(command, input=stdin, capture_output=True, text=True, env=env, cwd=cwd, timeout=120)
    return done.returncode, done.stdout, done.stderr


def read_columns(path):
    rows = [line for line in pathlib.Path(path).read_text().splitlines() if line and not line.startswith("#")]
    return rows


def test_synthetic_default_deconvolves_and_sharpens_every_peak(tmp_path):
    out = tmp_path / "out.txt"
    status, stdout, stderr = run_tool("--json", "--output", str(out))
    assert (status, stderr) == (0, "")
    info = json.loads(stdout)

    k = cli.DEFAULT_K
    spectrum = synthetic_spectrum(k)
    x, y = spectrum.axis, spectrum.counts
    expected = dc.richardson_lucy_cy(x, y, k, np.ones_like(y), 30)
    data = np.array([[float(v) for v in row.split()] for row in read_columns(out)])
    assert np.array_equal(data[:, 0], x)
    assert np.array_equal(data[:, 1], expected)

    sigma = np.sqrt(x) * k * x / FWHM_TO_SIGMA
    offsets, _, _ = dc.build_gaussian_response(x, sigma)
    assert (info["samples"], info["iterations"], info["k"]) == (4096, 30, k)
    assert info["response_nonzeros"] == int(offsets[-1])
    assert info["true_peaks"] == [{"position": p, "area": a} for p, a in PEAKS]
    assert info["output"] == str(out) and info["plot"] is None

    # Every true peak is found in both spectra (measured within a quarter of its width, deconvolved
    # within two samples) and comes out narrower and taller.
    step = x[1] - x[0]
    rows = [row for row in info["peaks"] if row["measured"] and row["deconvolved"]]
    assert len(rows) == len(info["peaks"]) == len(PEAKS)
    for (position, _), row in zip(PEAKS, rows):
        before, after = row["measured"], row["deconvolved"]
        assert abs(before["position"] - position) < before["fwhm"] / 4
        assert abs(after["position"] - position) < 2 * step
        assert after["fwhm"] < 0.75 * before["fwhm"]
        assert after["height"] > before["height"]


def test_text_report_says_what_was_done():
    status, stdout, stderr = run_tool("--iterations", "5")
    assert (status, stderr) == (0, "")
    lines = stdout.splitlines()
    assert lines[0].startswith(f"{PROG} ") and lines[0].endswith(": synthetic spectrum (seed 7, 5 peaks)")
    table = next(i for i, line in enumerate(lines) if line.startswith("peaks:"))
    fields = dict(line.split(":", 1) for line in lines[1:table + 1])
    assert fields["samples"].strip() == "4096"
    assert fields["iterations"].strip() == "5"
    assert fields["response nonzeros"].split()[0].isdigit()
    assert fields["resolution"].strip() == f"synthetic: FWHM = sqrt(x) * k * x, k = {cli.DEFAULT_K:g}"
    assert fields["time"].strip().endswith(" ms)")
    assert fields["peaks"].strip() == "5 measured (at least 5 sigma, poisson), 5 deconvolved"
    assert len(lines) == table + 1 + 2 + 5  # two heading lines, then one row per peak
    assert "position" in lines[table + 2] and "net area" in lines[table + 2]


def small_spectrum(n=300):
    x = np.linspace(50.0, 400.0, n)
    rng = np.random.default_rng(11)
    y = 5.0 + 800.0 * np.exp(-0.5 * ((x - 200.0) / 1.5) ** 2) + 300.0 * np.exp(-0.5 * ((x - 320.0) / 2.5) ** 2)
    return x, rng.poisson(y).astype(np.float64)


def spectrum_text(x, y, style):
    body = {"csv": ",", "tsv": "\t", "blank": "   "}[style]
    lines = {"csv": ["# measured on channel 3", "energy,counts"], "tsv": ["energy\tcounts"],
             "blank": ["# comment line", ""]}[style]
    lines += [f"{a!r}{body}{b!r}" + ("  # first" if i == 0 and style == "blank" else "")
              for i, (a, b) in enumerate(zip(x.tolist(), y.tolist()))]
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("style", ["csv", "tsv", "blank", "stdin"])
def test_file_round_trip_keeps_the_delimiter_and_matches_the_reference(tmp_path, style):
    x, y = small_spectrum()
    k, iterations = 2.0e-3, 7
    text = spectrum_text(x, y, "blank" if style == "stdin" else style)
    out = tmp_path / "result.txt"
    if style == "stdin":
        status, _, stderr = run_tool("-", "--k", repr(k), "--iterations", str(iterations), "--output", str(out),
                                     stdin=text)
    else:
        source = tmp_path / f"spectrum.{style}"
        source.write_text(text)
        status, _, stderr = run_tool(str(source), "--k", repr(k), "--iterations", str(iterations),
                                     "--output", str(out))
    assert (status, stderr) == (0, "")

    rows = read_columns(out)
    delimiter = {"csv": ",", "tsv": "\t"}.get(style)
    if delimiter is not None:
        assert rows[0] == delimiter.join(["energy", "counts"])
        rows = rows[1:]
    data = np.array([row.split(delimiter) for row in rows], dtype=np.float64)
    assert np.array_equal(data[:, 0], x)
    assert np.array_equal(data[:, 1], richardson_lucy_reference(x, y, k, np.ones_like(y), iterations))
    assert os.stat(out).st_mode & 0o777 == 0o666 & ~current_umask()
    # The result reads back as input.
    assert run_tool(str(out), "--k", repr(k), "--iterations", "1")[0] == 0


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("columns", [1, 2])
def test_sensitivity_file_divides_the_correction(tmp_path, columns):
    x, y = small_spectrum(120)
    sensitivity = np.linspace(0.5, 1.5, len(x))
    source, sens, out = tmp_path / "in.txt", tmp_path / "sens.csv", tmp_path / "out.txt"
    source.write_text(spectrum_text(x, y, "blank"))
    rows = zip(x, sensitivity) if columns == 2 else ((s,) for s in sensitivity)
    sens.write_text("position,sensitivity\n" * (columns == 2) + "".join(
        ",".join(repr(float(v)) for v in row) + "\n" for row in rows))
    status, _, stderr = run_tool(str(source), "--k", "0.002", "--sensitivity", str(sens), "--iterations", "4",
                                 "--output", str(out))
    assert (status, stderr) == (0, "")
    data = np.array([row.split() for row in read_columns(out)], dtype=np.float64)
    assert np.array_equal(data[:, 1], richardson_lucy_reference(x, y, 0.002, sensitivity, 4))


GOOD = "1 5\n2 6\n3 7\n"

# (input text or None for a missing file, extra arguments, sensitivity text, message, status)
BAD = [
    (None, [], None, "cannot read 'in.txt': No such file or directory", 1),
    ("1 2\n2 x\n", [], None, "in.txt, line 2: cannot parse 'x' as a number", 1),
    ("# c\nenergy counts\n1 2\n2 3 4\n", [], None,
     "in.txt, line 4: expected 2 columns (intensity, or position and intensity), found 3", 1),
    ("1 2 3\n", [], None, "in.txt, line 1: expected 1 or 2 columns (intensity, or position and intensity), found 3", 1),
    ("1,2\n3\n", [], None, "in.txt, line 2: expected 2 columns (intensity, or position and intensity), found 1", 1),
    ("5\n-1\n", [], None, "in.txt: the count at channel 1 is negative (-1.0)", 1),
    ("# only a comment\n\n", [], None, "in.txt: no data", 1),
    ("x,y\n", [], None, "in.txt: no data", 1),
    ("1 2\n3 4\n2 5\n", [], None, "in.txt, line 3: positions must be strictly ascending (2.0 after 3.0)", 1),
    ("1 2\n1 4\n", [], None, "in.txt, line 2: positions must be strictly ascending (1.0 after 1.0)", 1),
    ("1 2\nnan 4\n", [], None, "in.txt, line 2: position is not finite (nan)", 1),
    ("1 2\ninf 4\n", [], None, "in.txt, line 2: position is not finite (inf)", 1),
    # Leading rows at or below 0 are left out with a warning; with no positive row there is no spectrum.
    ("-1 2\n0 4\n", [], None, "in.txt, line 1: positions must be positive (got -1.0)", 1),
    ("1 2\n2 -4\n", [], None, "in.txt, line 2: intensity must be non-negative (got -4.0)", 1),
    ("1 2\n2 nan\n", [], None, "in.txt, line 2: intensity is not finite (nan)", 1),
    (GOOD, [], "1\n1\n", "sens.txt has 2 sensitivity values, but the input has 3 samples", 1),
    (GOOD, [], "1 1\n2 1\n3.5 1\n", "sens.txt, line 3: position 3.5 does not match the input position 3.0", 1),
    (GOOD, [], "1\n0\n1\n", "sens.txt, line 2: sensitivity must be positive (got 0.0)", 1),
    (GOOD, [], "1 2 3\n", "sens.txt, line 1: expected 1 or 2 columns (sensitivity, or position and sensitivity), "
     "found 3", 1),
    (GOOD, ["--k", "-1"], None, "argument --k: must be a positive number, got '-1'", 2),
    (GOOD, ["--k", "0"], None, "argument --k: must be a positive number, got '0'", 2),
    (GOOD, ["--k", "nan"], None, "argument --k: must be a positive number, got 'nan'", 2),
    (GOOD, ["--k", "wide"], None, "argument --k: must be a positive number, got 'wide'", 2),
    (GOOD, ["--iterations", "2.5"], None, "argument --iterations: must be a whole number, got '2.5'", 2),
    (GOOD, ["--iterations", "ten"], None, "argument --iterations: must be a whole number, got 'ten'", 2),
    (GOOD, ["--iterations", "-3"], None, "argument --iterations: must be at least 1, got '-3'", 2),
    (GOOD, ["--iterations", "0"], None, "argument --iterations: must be at least 1, got '0'", 2),
    (GOOD, ["--iterations", str(2**31)], None, "argument --iterations: must be at most 2147483647, got '2147483648'", 2),
    (GOOD, ["--iterations", "9" * 5000], None, "argument --iterations: must be at most 2147483647, got "
     "'999999999999999999999999...'", 2),
    (GOOD, ["--top", "9" * 5000], None, "argument --top: '999999999999999999999999...' has 5000 digits, more than any "
     "the tool takes (18)", 2),
    (GOOD, ["--jobs", "9" * 5000], None, "argument --jobs: '999999999999999999999999...' has 5000 digits, more than "
     "any the tool takes (18)", 2),
    (GOOD, ["--top", "\u0663"], None, "argument --top: must be a whole number, got '\u0663'", 2),
    (GOOD, ["--spectrum", "9" * 5000], None, "--spectrum: the spectrum index '999999999999999999999999...' has 5000 "
     "digits, more than any the tool takes (18)", 2),
    (GOOD, ["--spectrum", "ms1:scan=1-" + "9" * 5000], None, "--spectrum: the scan number "
     "'999999999999999999999999...' has 5000 digits, more than any the tool takes (18)", 2),
    (GOOD, ["--background", "."], None, "argument --background: '.' is a folder: name the background's spectrum file",
     2),
    (GOOD, ["--background", "/dev/null"], None, "argument --background: '/dev/null' is a device, not a spectrum file",
     2),
    (GOOD, ["--bogus"], None, "unrecognized arguments: --bogus", 2),
    (GOOD, ["--iterations"], None, "argument --iterations: expected one argument", 2),
    (GOOD, ["--plot", "./out.txt"], None, "--output 'out.txt' and --plot './out.txt' are the same file", 2),
]


@pytest.mark.parametrize(("text", "extra", "sensitivity", "message", "status"), BAD,
                         ids=[case[3][:40] for case in BAD])
def test_bad_input_is_one_line_and_writes_nothing(tmp_path, text, extra, sensitivity, message, status):
    if text is not None:
        (tmp_path / "in.txt").write_text(text)
    args = ["in.txt", "--output", "out.txt", *extra]
    if sensitivity is not None:
        (tmp_path / "sens.txt").write_text(sensitivity)
        args += ["--sensitivity", "sens.txt"]
    before = sorted(os.listdir(tmp_path))
    code, stdout, stderr = run_tool(*args, cwd=tmp_path)
    assert (code, stdout, stderr) == (status, "", f"{PROG}: error: {message}\n")
    assert sorted(os.listdir(tmp_path)) == before


def test_output_into_a_missing_directory_is_refused_before_work(tmp_path):
    target = tmp_path / "no" / "out.txt"
    code, stdout, stderr = run_tool("--output", str(target))
    assert (code, stdout) == (1, "")
    assert stderr == f"{PROG}: error: cannot write {str(target)!r} (--output): no directory {str(target.parent)!r}\n"


def test_stdin_cannot_feed_both(tmp_path):
    code, _, stderr = run_tool("-", "--sensitivity", "-", stdin=GOOD)
    assert (code, stderr) == (2, f"{PROG}: error: standard input can feed the input or the sensitivity, not both\n")


def test_missing_matplotlib_is_one_line_and_writes_nothing(tmp_path):
    prelude = "import sys; sys.modules['matplotlib'] = None"
    code, stdout, stderr = run_tool("--plot", "p.png", "--output", "o.txt", cwd=tmp_path, prelude=prelude)
    assert (code, stdout) == (3, "")
    assert stderr == f'{PROG}: error: --plot needs matplotlib: pip install "tarnex-deconvolution[plot]"\n'
    assert os.listdir(tmp_path) == []


def test_plot_is_a_png(tmp_path):
    pytest.importorskip("matplotlib")
    code, stdout, stderr = run_tool("--plot", "p.png", "--iterations", "3", "--json", cwd=tmp_path)
    assert (code, stderr) == (0, "")
    assert json.loads(stdout)["plot"] == "p.png"
    assert (tmp_path / "p.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert os.listdir(tmp_path) == ["p.png"]


def test_plot_of_an_unknown_picture_type_is_refused(tmp_path):
    pytest.importorskip("matplotlib")
    code, _, stderr = run_tool("--plot", "p.xyz", cwd=tmp_path)
    assert code == 1
    assert stderr.startswith(f"{PROG}: error: --plot 'p.xyz': unknown picture type (use one of ")
    assert stderr.count("\n") == 1 and ".png" in stderr
    assert os.listdir(tmp_path) == []


def test_failure_while_writing_leaves_no_file(tmp_path, monkeypatch, capsys):
    # The output is staged first; the picture then fails to write. Neither may appear.
    pytest.importorskip("matplotlib")
    from tarnex.deconvolve.report import plot

    def full_disk(file, *args):
        file.write(b"partial")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(plot, "render", full_disk)
    monkeypatch.chdir(tmp_path)
    assert cli.main(["--iterations", "1", "--output", "o.txt", "--plot", "p.png"]) == 1
    assert capsys.readouterr() == ("", f"{PROG}: error: cannot write 'p.png' (--plot): no space left on the device\n")
    assert os.listdir(tmp_path) == []


def gaussian(x, centre, fwhm, height):
    sigma = fwhm / FWHM_TO_SIGMA
    return height * np.exp(-0.5 * ((x - centre) / sigma) ** 2)


def test_peak_finder_positions_heights_and_widths():
    # Noise-free peaks on a flat background: the Gaussian fit gives their centres, net
    # heights over the background, widths and areas.
    x = np.linspace(0.0, 100.0, 2001)  # 0.05 per sample
    y = 2.0 + gaussian(x, 30.0, 2.0, 100.0) + gaussian(x, 70.0, 5.0, 40.0)
    found = peaks.find_peaks(x, y)
    assert len(found) == 2
    for peak, (centre, fwhm, height) in zip(found, [(30.0, 2.0, 100.0), (70.0, 5.0, 40.0)]):
        assert abs(peak.position - centre) < 0.01
        assert abs(peak.fwhm - fwhm) < 0.01 * fwhm
        assert abs(peak.height - height) < 0.01 * height
        area = height * fwhm / FWHM_TO_SIGMA * np.sqrt(2.0 * np.pi) / 0.05  # in counts: samples summed
        assert abs(peak.area - area) < 0.01 * area
        assert abs(peak.background - 2.0) < 0.05
    assert peaks.find_peaks(x, np.full_like(x, 3.0)) == []


def test_peak_pairing_keeps_split_and_lost_peaks():
    x = np.linspace(0.0, 100.0, 1001)
    before = peaks.find_peaks(x, gaussian(x, 30.0, 8.0, 100.0) + gaussian(x, 80.0, 3.0, 50.0))
    after = peaks.find_peaks(x, gaussian(x, 28.0, 1.0, 90.0) + gaussian(x, 32.0, 1.0, 120.0)
                             + gaussian(x, 55.0, 1.0, 60.0))
    rows = [(b and b.index, a and a.index) for b, a in peaks.pair_peaks(before, after)]
    # The split peak pairs with its taller half; the rest stand alone, all in order of position.
    assert rows == [(None, 280), (300, 320), (None, 550), (800, None)]


def test_argparse_reports_a_bad_fwhm_on_its_usage_line(capsys):
    parser = argparse.ArgumentParser(prog="tool")
    parser.add_argument("--fwhm", type=cli.fwhm_value)
    with pytest.raises(SystemExit):
        parser.parse_args(["--fwhm", "1,2"])
    assert "tool: error: argument --fwhm: expected A,B,C" in capsys.readouterr().err


def test_a_numpy_warning_is_said_in_the_tools_words(tmp_path, monkeypatch, capsys):
    from tarnex.deconvolve import run as run_module

    analyse = run_module.analyse_spectrum

    def overflowing(*args, **kwargs):
        np.multiply(np.float64(1e300), np.float64(1e300))  # as an extreme input drives a step beyond float
        return analyse(*args, **kwargs)

    monkeypatch.setattr(run_module, "analyse_spectrum", overflowing)
    monkeypatch.chdir(tmp_path)
    assert cli.main(["--iterations", "1"]) == 0
    assert capsys.readouterr().err == (f"{PROG}: warning: a computation met numbers beyond the range of floating "
                                       "point (overflow encountered in multiply): values in the input, or a result, "
                                       "may be extreme; check the results\n")
