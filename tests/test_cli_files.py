"""Every file named on the command line survives: refused runs leave each byte for byte as it
was, successful ones leave the outputs complete; each ends with one clear line."""

from __future__ import annotations

import contextlib
import math
import os
import re
import stat
import subprocess
import threading
from dataclasses import dataclass, field

import numpy as np
import pytest

from reference import richardson_lucy_reference
from toolrun import PROG, counts_spectrum, data_rows, run_tool, spectrum_bytes, tool_command, tool_env

K, ITERATIONS = 2.0e-3, 7
X, Y = counts_spectrum()
RESULT = richardson_lucy_reference(X, Y, K, np.ones_like(Y), ITERATIONS)
SPECTRUM = spectrum_bytes(X, Y)
SOLVE = ["--k", repr(K), "--iterations", str(ITERATIONS)]


@dataclass
class Case:
    args: list[str]
    status: int
    stderr: str | re.Pattern[str]  # the whole of standard error
    stdin: bytes | str = b""  # bytes to feed, or a file (under the test's directory) to redirect from
    stdout_file: str | None = None  # standard output redirected to this file
    stdout_appends: bool = False  # ">>" rather than ">"
    complete: dict[str, tuple[np.ndarray, str | None]] = field(default_factory=dict)  # output: (estimate, delimiter)


def error(message):
    return f"{PROG}: error: {message}\n"


def write(tmp, name, content):
    path = tmp / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content)
    return name


def output_is_input(tmp):
    write(tmp, "in.txt", SPECTRUM)
    return Case(["in.txt", "--output", "in.txt"], 2, error("--output 'in.txt' is the input ('in.txt'): it would be "
                                                           "overwritten"))


def output_is_input_by_another_path(tmp):
    write(tmp, "in.txt", SPECTRUM)
    (tmp / "sub").mkdir()
    return Case(["in.txt", "--output", "sub/../in.txt"], 2,
                error("--output 'sub/../in.txt' is the input ('in.txt'): it would be overwritten"))


def output_is_a_hard_link_to_the_input(tmp):
    write(tmp, "in.txt", SPECTRUM)
    os.link(tmp / "in.txt", tmp / "alias.txt")
    return Case(["in.txt", "--output", "alias.txt"], 2,
                error("--output 'alias.txt' is the input ('in.txt'): it would be overwritten"))


def output_is_a_symlink_to_the_input(tmp):
    write(tmp, "in.txt", SPECTRUM)
    os.symlink("in.txt", tmp / "link.txt")
    return Case(["in.txt", "--output", "link.txt"], 2,
                error("--output 'link.txt' is the input ('in.txt'): it would be overwritten"))


def output_is_the_sensitivity_file(tmp):
    write(tmp, "in.txt", SPECTRUM)
    write(tmp, "sens.txt", b"".join(b"1.0\n" for _ in X))
    return Case(["in.txt", "--sensitivity", "sens.txt", "--plot", "p.png", "--output", "sens.txt"], 2,
                error("--output 'sens.txt' is the sensitivity file ('sens.txt'): it would be overwritten"))


def output_and_plot_are_one_new_file(tmp):
    write(tmp, "in.txt", SPECTRUM)
    return Case(["in.txt", "--plot", "same.png", "--output", "./same.png"], 2,
                error("--output './same.png' and --plot 'same.png' are the same file"))


def output_on_stdin_redirected_from_the_input(tmp):
    write(tmp, "in.txt", SPECTRUM)
    return Case(["-", "--output", "in.txt"], 2, error("--output 'in.txt' is the input ('-'): it would be overwritten"),
                stdin="in.txt")


def output_is_the_fwhm_table(tmp):
    write(tmp, "in.txt", SPECTRUM)
    write(tmp, "fwhm.txt", b"100 2.0\n400 3.0\n")
    return Case(["in.txt", "--fwhm", "fwhm.txt", "--output", "fwhm.txt"], 2,
                error("--output 'fwhm.txt' is the FWHM table ('fwhm.txt'): it would be overwritten"))


def output_is_the_background(tmp):
    write(tmp, "in.txt", SPECTRUM)
    write(tmp, "bg.spe", b"$DATA:\n0 1\n5\n6\n")
    return Case(["in.txt", "--background", "bg.spe", "--plot", "bg.spe"], 2,
                error("--plot 'bg.spe' is the background ('bg.spe'): it would be overwritten"))


def result_appended_to_the_input(tmp):
    write(tmp, "in.txt", SPECTRUM)
    return Case(["in.txt", *SOLVE, "--output", "-"], 2,
                error("standard output (--output '-') is the input ('in.txt'): it would be written into"),
                stdout_file="in.txt", stdout_appends=True)


def result_on_dev_stdout_appended_to_the_input(tmp):
    write(tmp, "in.txt", SPECTRUM)
    return Case(["in.txt", *SOLVE, "--output", "/dev/stdout"], 2,
                error("standard output (--output '/dev/stdout') is the input ('in.txt'): it would be written into"),
                stdout_file="in.txt", stdout_appends=True)


def result_appended_to_the_sensitivity_file(tmp):
    write(tmp, "in.txt", SPECTRUM)
    write(tmp, "sens.txt", b"".join(b"1.0\n" for _ in X))
    return Case(["in.txt", *SOLVE, "--sensitivity", "sens.txt", "--output", "-"], 2,
                error("standard output (--output '-') is the sensitivity file ('sens.txt'): it would be written into"),
                stdout_file="sens.txt", stdout_appends=True)


def report_appended_to_the_input(tmp):
    write(tmp, "in.txt", SPECTRUM)
    return Case(["in.txt", *SOLVE], 2,
                error("standard output is the input ('in.txt'): the report would be written into it"),
                stdout_file="in.txt", stdout_appends=True)


def report_appended_to_stdin_the_input(tmp):
    write(tmp, "in.txt", SPECTRUM)
    return Case(["-", *SOLVE], 2, error("standard output is the input ('-'): the report would be written into it"),
                stdin="in.txt", stdout_file="in.txt", stdout_appends=True)


def output_device_is_full(tmp):
    write(tmp, "in.txt", SPECTRUM)
    return Case(["in.txt", *SOLVE, "--output", "/dev/full"], 1,
                error("cannot write '/dev/full': No space left on device"))


def standard_output_is_full(tmp):
    write(tmp, "in.txt", SPECTRUM)
    return Case(["in.txt", *SOLVE, "--output", "-"], 1, error("cannot write standard output: No space left on device"),
                stdout_file="/dev/full")


def report_to_a_full_standard_output(tmp):
    write(tmp, "in.txt", SPECTRUM)
    return Case(["in.txt", *SOLVE], 1, error("cannot write standard output: No space left on device"),
                stdout_file="/dev/full")


def binary_garbage_on_stdin(tmp):
    return Case(["-", "--output", "out.txt"], 1,
                error("<stdin>: binary data, not a text file (byte 0x00 at offset 0, line 1)"), stdin=bytes(range(256)))


def a_nul_inside_a_line(tmp):
    write(tmp, "in.txt", b"1 2\n3\x004\n")
    return Case(["in.txt", "--output", "out.txt"], 1,
                error("in.txt: binary data, not a text file (byte 0x00 at offset 5, line 2)"))


def a_picture_given_as_input(tmp):
    write(tmp, "in.png", b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR")
    return Case(["in.png", "--output", "out.txt"], 1, error("in.png: not UTF-8 text (byte 0x89 at offset 0, line 1)"))


def decimal_commas_between_semicolons(tmp):
    write(tmp, "in.csv", b"energy;counts\n1,5;20\n2,5;30\n")
    return Case(["in.csv", "--output", "out.csv"], 1,
                error("in.csv, line 2: cannot parse '1,5' as a number (a decimal comma? write the decimal point "
                      "as '.')"))


def bar_separated_columns(tmp):
    write(tmp, "in.txt", b"1|2\n2|3\n")
    return Case(["in.txt", "--output", "out.txt"], 1,
                error("in.txt, line 1: looks '|'-separated: use commas, tabs, semicolons or blanks"))


def days_of_iterations(tmp):
    write(tmp, "in.txt", SPECTRUM)
    return Case(["in.txt", "--k", repr(K), "--iterations", "2147483647", "--output", "out.txt"], 2,
                re.compile(re.escape(f"{PROG}: error: --iterations 2147483647 would take about ")
                           + r"[0-9.e+]+ (days|hours) \([0-9.e+-]+ ms each\): use at most 100000, or add --force\n"))


def a_response_beyond_memory(tmp):
    x = np.arange(1.0, 1_000_001.0)
    write(tmp, "in.txt", spectrum_bytes(x, np.ones_like(x)))
    return Case(["in.txt", "--k", "5e-4", "--output", "out.txt"], 1,
                re.compile(re.escape(f"{PROG}: error: the response for 1000000 samples at --k 0.0005 would need ")
                           + r"[0-9.]+ TB \([0-9.e+]+ entries\), but only [0-9.]+ [kMGT]B of memory is available: "
                           r"rebin to fewer samples, or check --k\n"))


def result_through_a_symlink(tmp):
    write(tmp, "in.txt", SPECTRUM)
    write(tmp, "real/out.txt", b"old\n")
    os.symlink("real/out.txt", tmp / "out.txt")
    return Case(["in.txt", *SOLVE, "--output", "out.txt"], 0, "", complete={"real/out.txt": (RESULT, None)})


def result_over_an_existing_file(tmp):
    write(tmp, "in.txt", SPECTRUM)
    write(tmp, "out.txt", b"old\n")
    return Case(["in.txt", *SOLVE, "--output", "out.txt"], 0, "", complete={"out.txt": (RESULT, None)})


def result_on_standard_output(tmp):
    write(tmp, "in.txt", SPECTRUM)
    return Case(["in.txt", *SOLVE, "--output", "-"], 0, "", stdout_file="stdout.txt",
                complete={"stdout.txt": (RESULT, None)})


def result_on_dev_stdout(tmp):
    write(tmp, "in.txt", SPECTRUM)
    return Case(["in.txt", *SOLVE, "--output", "/dev/stdout"], 0, "", stdout_file="stdout.txt",
                complete={"stdout.txt": (RESULT, None)})


def semicolon_separated_input(tmp):
    write(tmp, "in.csv", spectrum_bytes(X, Y, ";", ("energy", "counts")))
    return Case(["in.csv", *SOLVE, "--output", "out.csv"], 0, "", complete={"out.csv": (RESULT, ";")})


def intensities_in_tiny_units(tmp):
    write(tmp, "in.txt", spectrum_bytes(X, np.ldexp(Y, -50)))
    return Case(["in.txt", *SOLVE, "--output", "out.txt"], 0,
                f"{PROG}: warning: intensities as small as {2.0**-50:.3g}: solved scaled by 2**50 so that the "
                "solver's fixed 1e-12 stays negligible, then scaled back\n",
                complete={"out.txt": (np.ldexp(RESULT, -50), None)})


def a_width_beyond_the_axis(tmp):
    write(tmp, "in.txt", SPECTRUM)
    flat = richardson_lucy_reference(X, Y, 1e308, np.ones_like(Y), 2)
    return Case(["in.txt", "--k", "1e308", "--iterations", "2", "--output", "out.txt"], 0,
                f"{PROG}: warning: --k 1e+308: the FWHM (inf at position 50) is wider than the whole axis (350) "
                f"at {len(X)} of {len(X)} samples: the result there is nearly flat\n",
                complete={"out.txt": (flat, None)})


CASES = [output_is_input, output_is_input_by_another_path, output_is_a_hard_link_to_the_input,
         output_is_a_symlink_to_the_input, output_is_the_sensitivity_file, output_and_plot_are_one_new_file,
         output_on_stdin_redirected_from_the_input, output_is_the_fwhm_table, output_is_the_background,
         result_appended_to_the_input, result_on_dev_stdout_appended_to_the_input,
         result_appended_to_the_sensitivity_file, report_appended_to_the_input, report_appended_to_stdin_the_input,
         output_device_is_full, standard_output_is_full,
         report_to_a_full_standard_output, binary_garbage_on_stdin, a_nul_inside_a_line, a_picture_given_as_input,
         decimal_commas_between_semicolons, bar_separated_columns, days_of_iterations, a_response_beyond_memory,
         result_through_a_symlink, result_over_an_existing_file, result_on_standard_output, result_on_dev_stdout,
         semicolon_separated_input, intensities_in_tiny_units, a_width_beyond_the_axis]


def tree(root):
    """Every entry under root: a file's bytes, a link's target, a directory's name."""
    state = {}
    for path in sorted(root.rglob("*")):
        name = str(path.relative_to(root))
        if path.is_symlink():
            state[name] = ("link", os.readlink(path))
        elif path.is_dir():
            state[name] = ("dir",)
        else:
            state[name] = ("file", path.read_bytes(), stat.S_IMODE(path.stat().st_mode))
    return state


@pytest.mark.parametrize("make", CASES, ids=[case.__name__ for case in CASES])
def test_named_files_survive_and_one_line_says_why(tmp_path, make):
    case = make(tmp_path)
    before = tree(tmp_path)
    with contextlib.ExitStack() as files:
        stdin = case.stdin if isinstance(case.stdin, str) else None
        stdout = case.stdout_file
        done = subprocess.run(
            tool_command(*case.args), input=case.stdin if stdin is None else None,
            stdin=None if stdin is None else files.enter_context(open(tmp_path / stdin, "rb")),
            stdout=subprocess.DEVNULL if stdout is None else files.enter_context(
                open(tmp_path / stdout, "ab" if case.stdout_appends else "wb")),
            stderr=subprocess.PIPE, env=tool_env(), cwd=tmp_path, timeout=120)
    status, stderr = done.returncode, done.stderr.decode()
    if isinstance(case.stderr, str):
        assert (status, stderr) == (case.status, case.stderr)
    else:
        assert status == case.status and case.stderr.fullmatch(stderr), stderr
    after = tree(tmp_path)
    for name, (estimate, delimiter) in case.complete.items():
        rows = data_rows(after.pop(name)[1], delimiter)
        assert np.array_equal(rows[:, 0], X) and np.array_equal(rows[:, 1], estimate)
        before.pop(name, None)
    assert after == before  # nothing else changed, appeared or was left behind


def test_a_fifo_is_written_through_and_stays_a_fifo(tmp_path):
    (tmp_path / "in.txt").write_bytes(SPECTRUM)
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    status, _, stderr = run_tool("in.txt", *SOLVE, "--output", "pipe", cwd=tmp_path)
    reader.join(30)
    assert (status, stderr) == (0, "")
    rows = data_rows(received[0])
    assert np.array_equal(rows[:, 1], RESULT)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode) and sorted(os.listdir(tmp_path)) == ["in.txt", "pipe"]


def test_a_replaced_file_keeps_its_mode(tmp_path):
    (tmp_path / "in.txt").write_bytes(SPECTRUM)
    (tmp_path / "out.txt").write_bytes(b"old\n")
    os.chmod(tmp_path / "out.txt", 0o640)
    assert run_tool("in.txt", *SOLVE, "--output", "out.txt", cwd=tmp_path)[0] == 0
    assert stat.S_IMODE(os.stat(tmp_path / "out.txt").st_mode) == 0o640


@pytest.mark.parametrize("exponent", [-70, -40, -20])
def test_results_do_not_depend_on_the_unit_of_the_intensities(tmp_path, exponent):
    # Non-integer intensities: their smallest is not a power of two, so each scaled copy is
    # brought to the same data before solving, and the results differ by the factor alone.
    rng = np.random.default_rng(5)
    y = Y * rng.uniform(0.7, 1.3, len(Y)) + 0.25
    results = []
    for shift in (0, exponent):
        source = tmp_path / f"in{shift}.txt"
        source.write_bytes(spectrum_bytes(X, np.ldexp(y, shift)))
        status, stdout, _ = run_tool(source, *SOLVE, "--output", "-")
        assert status == 0
        results.append(data_rows(stdout)[:, 1])
    assert np.array_equal(np.ldexp(results[0], exponent), results[1])
    assert math.isclose(results[1].sum(), np.ldexp(y, exponent).sum(), rel_tol=1e-9)


def test_a_sensitivity_below_the_solver_floor_scales_the_result(tmp_path):
    sensitivity = np.linspace(1.0, 1.5, len(X))
    (tmp_path / "in.txt").write_bytes(SPECTRUM)
    (tmp_path / "sens.txt").write_bytes(b"".join(f"{v!r}\n".encode() for v in np.ldexp(sensitivity, -70).tolist()))
    status, stdout, stderr = run_tool("in.txt", *SOLVE, "--sensitivity", "sens.txt", "--output", "-", cwd=tmp_path)
    assert (status, stderr) == (0, f"{PROG}: warning: sensitivity as small as {2.0**-70:.3g}, below the solver's "
                                   "floor of 1e-12: solved scaled by 2**70, then scaled back\n")
    expected = np.ldexp(richardson_lucy_reference(X, Y, K, sensitivity, ITERATIONS), 70)
    assert np.array_equal(data_rows(stdout)[:, 1], expected)


def test_json_and_data_cannot_share_standard_output(tmp_path):
    status, stdout, stderr = run_tool("--json", "--output", "-", cwd=tmp_path)
    assert (status, stdout, stderr) == (2, b"", error("--json and an output on standard output cannot share it"))


def test_a_result_that_is_not_finite_is_never_written(tmp_path, monkeypatch, capsys):
    from tarnex.deconvolve import cli, solve
    from tarnex.deconvolve.synthetic import synthetic_spectrum

    (tmp_path / "out.txt").write_bytes(b"old\n")
    broken = np.full(4096, 1.0)
    broken[[7, 9]] = np.nan
    monkeypatch.setattr(solve.dc, "ML_EM_cy", lambda *args: broken)
    monkeypatch.chdir(tmp_path)
    assert cli.main(["--output", "out.txt"]) == 1
    first = float(synthetic_spectrum(cli.DEFAULT_K).axis[7])
    assert capsys.readouterr().err == error(f"the result is not finite at 2 samples (first at position {first!r}): "
                                            "nothing written")
    assert os.listdir(tmp_path) == ["out.txt"] and (tmp_path / "out.txt").read_bytes() == b"old\n"



@pytest.mark.parametrize(("failure", "message"), [
    (MemoryError(), "out of memory"),
    (OSError(5, "Input/output error"), "Input/output error"),
    (OSError(28, "No space left on device", "/scratch/swap"), "No space left on device (/scratch/swap)"),
])
def test_memory_and_system_errors_are_one_line(tmp_path, monkeypatch, capsys, failure, message):
    from tarnex.deconvolve import cli, response

    def fail(*args):
        raise failure

    (tmp_path / "out.txt").write_bytes(b"old\n")
    monkeypatch.setattr(response.dc, "build_gaussian_response", fail)
    monkeypatch.chdir(tmp_path)
    assert cli.main(["--output", "out.txt"]) == 1
    assert capsys.readouterr() == ("", error(message))
    assert os.listdir(tmp_path) == ["out.txt"] and (tmp_path / "out.txt").read_bytes() == b"old\n"
