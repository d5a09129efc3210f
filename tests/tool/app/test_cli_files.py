"""Every file named on the command line survives: refused runs leave each byte for byte as it
was, successful ones leave the outputs complete; each ends with one clear line."""

from __future__ import annotations

import contextlib
import math
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
from dataclasses import dataclass, field

import numpy as np
import pytest

from reference import richardson_lucy_reference
from spectrum_writers import N42Measurement, chn_bytes, gamma_spectrum, n42_2011_bytes, spe_bytes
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
    created: tuple[str, ...] = ()  # other outputs that must appear, not empty (pictures)
    closed: tuple[int, ...] = ()  # standard streams the tool starts without
    rss_mb: int | None = None  # the most memory the run may take beyond a run refusing a one-line file
    file_limit: int | None = None  # bytes any file may reach (RLIMIT_FSIZE)
    cut: tuple[str, ...] = ()  # streams written through before a failing write: they may hold a part
    stderr_file: str | None = None  # standard error opened on this file, for reading and writing ("2<>")
    stdout_says: str | None = None  # what stdout_file holds afterwards, when it is checked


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
                error("cannot write '/dev/full' (--output): no space left on the device"))


def standard_output_is_full(tmp):
    write(tmp, "in.txt", SPECTRUM)
    return Case(["in.txt", *SOLVE, "--output", "-"], 1,
                error("cannot write standard output (--output -): no space left on the device"), stdout_file="/dev/full")


def report_to_a_full_standard_output(tmp):
    write(tmp, "in.txt", SPECTRUM)
    return Case(["in.txt", *SOLVE], 1, error("cannot write standard output: no space left on the device"),
                stdout_file="/dev/full")


LIMIT = 512  # bytes: less than any of the outputs below
LIMITED = "it reached the file-size limit (ulimit -f)"


def a_result_beyond_the_file_size_limit(tmp):
    write(tmp, "in.txt", SPECTRUM)
    return Case(["in.txt", *SOLVE, "--output", "out.txt"], 1, error(f"cannot write 'out.txt' (--output): {LIMITED}"),
                file_limit=LIMIT)


def a_result_on_standard_output_beyond_the_file_size_limit(tmp):
    write(tmp, "in.txt", SPECTRUM)
    write(tmp, "out.txt", b"")
    return Case(["in.txt", *SOLVE, "--output", "-"], 1,
                error(f"cannot write standard output (--output -): {LIMITED}"), stdout_file="out.txt",
                file_limit=LIMIT, cut=("out.txt",))


def a_report_beyond_the_file_size_limit(tmp):
    write(tmp, "in.txt", SPECTRUM)
    write(tmp, "out.txt", b"")
    return Case(["in.txt", *SOLVE, "--json"], 1, error(f"cannot write standard output: {LIMITED}"),
                stdout_file="out.txt", file_limit=LIMIT, cut=("out.txt",))


def a_peak_table_on_standard_output_beyond_the_file_size_limit(tmp):
    measured = gamma_spectrum()
    write(tmp, "in.spe", spe_bytes(measured.counts, live=measured.live, real=measured.real))
    write(tmp, "out.csv", b"")
    # The limit holds for the spool files the batch's rows wait in too, and they reach it first.
    return Case(["in.spe", "--peaks", "-", "--iterations", "5"], 1,
                error(f"cannot hold --peaks in a temporary file until the batch ends: {LIMITED}; nothing written"),
                stdout_file="out.csv", file_limit=LIMIT, cut=("out.csv",))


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
    # The power-of-two scaling is exact: the JSON reports it, no warning.
    return Case(["in.txt", *SOLVE, "--output", "out.txt"], 0, "",
                complete={"out.txt": (np.ldexp(RESULT, -50), None)})


def a_width_beyond_the_axis(tmp):
    write(tmp, "in.txt", SPECTRUM)
    flat = richardson_lucy_reference(X, Y, 1e308, np.ones_like(Y), 2)
    return Case(["in.txt", "--k", "1e308", "--iterations", "2", "--output", "out.txt"], 0,
                f"{PROG}: warning: --k 1e+308 disagrees with the widths of 2 of the 2 isolated peaks that follow a "
                "law: 200.011 (FWHM 3.41 measured, inf by it), 319.93 (FWHM 6.02 measured, inf by it); used as given\n"
                f"{PROG}: warning: --k 1e+308: the FWHM (inf at position 50) is wider than the whole axis (350) "
                f"at {len(X)} of {len(X)} samples: the result there is nearly flat\n",
                complete={"out.txt": (flat, None)})


def binary_device_as_input(tmp):
    # No line end ever comes: the first bytes alone must show that it is not text.
    return Case(["/dev/zero", "--output", "out.txt"], 1,
                error("/dev/zero: binary data, not a text file (byte 0x00 at offset 0, line 1)"), rss_mb=48)


def carriage_returns_only(tmp):
    write(tmp, "in.txt", SPECTRUM.replace(b"\n", b"\r"))
    return Case(["in.txt", *SOLVE, "--output", "out.txt"], 0, "", complete={"out.txt": (RESULT, None)})


def a_line_without_end(tmp):
    write(tmp, "in.txt", b"1 2 " * (1 << 21))
    return Case(["in.txt", "--output", "out.txt"], 1, error("in.txt, line 1: no line end in 4 MiB: not a text file of "
                                                             "rows"), rss_mb=48)


def an_export_from_energy_zero(tmp):
    # Also what the tool writes for a calibrated spectrum whose first channel is at 0 keV.
    write(tmp, "in.txt", b"0.0 7.0\n" + SPECTRUM)
    return Case(["in.txt", *SOLVE, "--output", "out.txt"], 0,
                f"{PROG}: warning: in.txt: 1 row at positions at or below 0 left out (to line 1, 7 in all): "
                "positions must be positive\n", complete={"out.txt": (RESULT, None)})


def an_empty_output_name(tmp):
    write(tmp, "in.txt", SPECTRUM)
    return Case(["in.txt", "--output", ""], 2, error("argument --output: must name a file, or '-' for standard output"))


def a_read_only_output(tmp):
    write(tmp, "in.txt", SPECTRUM)
    write(tmp, "out.txt", b"kept\n")
    os.chmod(tmp / "out.txt", 0o444)
    return Case(["in.txt", *SOLVE, "--output", "out.txt"], 1,
                error("cannot write 'out.txt' (--output): it is read-only (make it writable, or remove it, first)"))


def a_name_too_long(tmp):
    write(tmp, "in.txt", SPECTRUM)
    name = "o" * 252 + ".txt"
    return Case(["in.txt", *SOLVE, "--output", name], 1, error(f"cannot write {name!r} (--output): File name too long"))


def a_long_name_whose_temporary_would_be_too_long(tmp):
    write(tmp, "in.txt", SPECTRUM)
    name = "o" * 246 + ".txt"
    return Case(["in.txt", *SOLVE, "--output", name], 0, "", complete={name: (RESULT, None)})


def standard_output_closed(tmp):
    write(tmp, "in.txt", SPECTRUM)
    return Case(["in.txt", *SOLVE, "--output", "out.txt"], 1, error("cannot write standard output: it is closed"),
                closed=(1,))


def standard_input_closed(tmp):
    return Case(["-", *SOLVE, "--output", "out.txt"], 1, error("cannot read standard input: it is closed"),
                closed=(0,))


STDERR_ON_INPUT = "standard error is the input ('in.txt'): the run's messages would be written into it"


def standard_error_on_the_input(tmp):
    write(tmp, "in.txt", SPECTRUM)
    write(tmp, "said.txt", b"")
    return Case(["in.txt", *SOLVE], 2, "", stderr_file="in.txt", stdout_file="said.txt",
                stdout_says=error(STDERR_ON_INPUT))


def standard_error_and_output_on_the_input(tmp):
    write(tmp, "in.txt", SPECTRUM)
    return Case(["in.txt", *SOLVE], 2, "", stderr_file="in.txt", stdout_file="in.txt", stdout_appends=True)


def standard_error_on_the_input_of_a_bad_command_line(tmp):
    write(tmp, "in.txt", SPECTRUM)
    write(tmp, "said.txt", b"")
    return Case(["in.txt", "--iterations", "none"], 2, "", stderr_file="in.txt", stdout_file="said.txt",
                stdout_says=error("standard error is the file named on the command line ('in.txt'): the run's "
                                  "messages would be written into it"))


def standard_error_on_a_file_of_a_folder(tmp):
    measured = gamma_spectrum()
    write(tmp, "runs/a.spe", spe_bytes(measured.counts, live=measured.live, real=measured.real))
    write(tmp, "runs/b.spe", spe_bytes(measured.counts, live=measured.live, real=measured.real))
    write(tmp, "said.txt", b"")
    return Case(["runs", "--iterations", "3"], 2, "", stderr_file="runs/b.spe", stdout_file="said.txt",
                stdout_says=error("standard error is the input ('runs/b.spe'): the run's messages would be written "
                                  "into it"))


def standard_error_closed(tmp):
    write(tmp, "in.txt", b"1 2\n2 x\n")
    return Case(["in.txt", "--output", "out.txt"], 1, "", closed=(2,))  # the status says it failed


def standard_error_closed_on_success(tmp):
    write(tmp, "in.txt", SPECTRUM)
    return Case(["in.txt", *SOLVE, "--output", "out.txt"], 0, "", closed=(2,), complete={"out.txt": (RESULT, None)})


def a_sensitivity_range_no_power_of_two_holds(tmp):
    write(tmp, "in.txt", SPECTRUM)
    write(tmp, "sens.txt", b"".join(b"1e20\n" if i % 2 else b"1e-20\n" for i in range(len(X))))
    return Case(["in.txt", *SOLVE, "--sensitivity", "sens.txt", "--output", "out.txt"], 1,
                error("sens.txt: sensitivities from 1e-20 to 1e+20 span more than the solver can hold (a ratio of at "
                      "most about 1e12, as its floor is 1e-12 of the largest)"))


def intensities_beyond_the_largest_double(tmp):
    write(tmp, "in.txt", spectrum_bytes(X, Y * (1e308 / Y.max())))  # each finite, the sum not
    return Case(["in.txt", *SOLVE, "--plot", "p.png", "--output", "out.txt"], 1,
                error("in.txt: the intensities add up to more than the largest double (1.8e+308): divide them by a "
                      "power of ten first"))


def a_width_that_vanishes(tmp):
    write(tmp, "in.txt", SPECTRUM)
    write(tmp, "fwhm.txt", b"10 5e-324\n500 5e-324\n")
    return Case(["in.txt", "--fwhm", "fwhm.txt", "--output", "out.txt"], 2,
                error("--fwhm gives FWHM 5e-324 at position 50.0 (FWHM table from fwhm.txt: 2 rows, 10 to 500): too "
                      "narrow for a Gaussian, whose standard deviation would round to 0"))


def one_channel_at_channel_zero(tmp):
    write(tmp, "x.spe", spe_bytes(np.array([5.0])))
    return Case(["x.spe", "--k", "1e-3", "--output", "out.txt"], 1,
                error("--k 0.001 gives FWHM 0.0 at position 0.0 (FWHM = sqrt(x) * k * x, k = 0.001); widths must be "
                      "positive, and the spectrum has no positive position to take one from"))


def a_files_own_resolution_below_a_sample(tmp):
    # A hundredth of a channel, where the lines are three channels wide: the peaks' law replaces it.
    write(tmp, "x.chn", chn_bytes(Y, energy=(50.0, 1.0), shape=(0.01, 0.0, 0.0)))
    return Case(["x.chn", "--iterations", "2"], 0,
                f"{PROG}: warning: x.chn: the file's resolution (FWHM in channels = 0.01 + 0 ch + 0 ch^2) disagrees "
                "with the widths of 1 of the 1 isolated peaks that follow a law: 178.153 (FWHM 2.92 measured, 0.01 by "
                "it): the law fitted to the peaks is used instead\n")


def an_infinite_width_on_channels(tmp):
    # The module's law at channel 0 is held at channel 1's width; everywhere else it overflows.
    write(tmp, "x.spe", spe_bytes(Y))
    return Case(["x.spe", "--k", "1e300", "--iterations", "2"], 0,
                f"{PROG}: warning: --k 1e+300 disagrees with the widths of 1 of the 1 isolated peaks that follow a "
                "law: 128.153 (FWHM 2.92 measured, 1.45e+303 by it); used as given\n"
                f"{PROG}: warning: --k 1e+300: the FWHM (1e+300 at position 0) is wider than the whole axis "
                f"({len(Y) - 1}) at {len(Y)} of {len(Y)} samples: the result there is nearly flat\n")


def superscript_two_as_spectrum(tmp):
    write(tmp, "x.n42", n42_2011_bytes([N42Measurement(Y)], (0.0, 1.0)))
    return Case(["x.n42", "--spectrum", "\u00b2", "--output", "out.txt"], 1,
                error("x.n42: spectrum '\u00b2': N42 spectra are chosen by their position from 0"))


def counted_zeroes_bomb(tmp):
    write(tmp, "x.n42", b'<RadInstrumentData><RadMeasurement><Spectrum><ChannelData compressionCode="CountedZeroes">'
          b"5 0 16777214 3</ChannelData></Spectrum></RadMeasurement></RadInstrumentData>")
    return Case(["x.n42", "--output", "out.txt"], 1,
                error("x.n42: CountedZeroes runs add up to 16777216 channels from a 166-byte file, more than the 65536 "
                      "such a file plausibly holds"), rss_mb=48)


def a_pgf_picture_without_tex(tmp):
    if shutil.which("xelatex") is not None:
        pytest.skip("xelatex is installed: .pgf pictures can be written")
    write(tmp, "in.txt", SPECTRUM)
    return Case(["in.txt", *SOLVE, "--plot", "p.pgf", "--output", "out.txt"], 3,
                error("--plot 'p.pgf': a .pgf picture needs xelatex, which is not installed (.pdf or .svg need "
                      "nothing more)"))


def a_postscript_picture(tmp):
    write(tmp, "in.txt", SPECTRUM)
    return Case(["in.txt", *SOLVE, "--plot", "p.eps"], 0, "", created=("p.eps",))


def a_picture_of_one_sample(tmp):
    write(tmp, "in.txt", b"5 100\n")
    return Case(["in.txt", *SOLVE, "--plot", "p.png"], 0, "", created=("p.png",))


CASES = [output_is_input, output_is_input_by_another_path, output_is_a_hard_link_to_the_input,
         output_is_a_symlink_to_the_input, output_is_the_sensitivity_file, output_and_plot_are_one_new_file,
         output_on_stdin_redirected_from_the_input, output_is_the_fwhm_table, output_is_the_background,
         result_appended_to_the_input, result_on_dev_stdout_appended_to_the_input,
         result_appended_to_the_sensitivity_file, report_appended_to_the_input, report_appended_to_stdin_the_input,
         output_device_is_full, standard_output_is_full,
         report_to_a_full_standard_output, a_result_beyond_the_file_size_limit,
         a_result_on_standard_output_beyond_the_file_size_limit, a_report_beyond_the_file_size_limit,
         a_peak_table_on_standard_output_beyond_the_file_size_limit, binary_garbage_on_stdin, a_nul_inside_a_line, a_picture_given_as_input,
         decimal_commas_between_semicolons, bar_separated_columns, days_of_iterations, a_response_beyond_memory,
         result_through_a_symlink, result_over_an_existing_file, result_on_standard_output, result_on_dev_stdout,
         semicolon_separated_input, intensities_in_tiny_units, a_width_beyond_the_axis,
         binary_device_as_input, carriage_returns_only, a_line_without_end, an_export_from_energy_zero,
         an_empty_output_name, a_read_only_output, a_name_too_long, a_long_name_whose_temporary_would_be_too_long,
         standard_output_closed, standard_input_closed, standard_error_closed, standard_error_closed_on_success,
         standard_error_on_the_input, standard_error_and_output_on_the_input,
         standard_error_on_the_input_of_a_bad_command_line, standard_error_on_a_file_of_a_folder,
         a_sensitivity_range_no_power_of_two_holds, intensities_beyond_the_largest_double, a_width_that_vanishes,
         one_channel_at_channel_zero, a_files_own_resolution_below_a_sample, an_infinite_width_on_channels,
         superscript_two_as_spectrum, counted_zeroes_bomb, a_pgf_picture_without_tex, a_postscript_picture,
         a_picture_of_one_sample]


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


def _in_child(fds, file_limit):
    """What the child does before it runs the tool: close streams, limit the size of files (with
    SIGXFSZ ignored, a write beyond the limit takes less, or fails with EFBIG)."""
    def prepare():
        for fd in fds:
            os.close(fd)
        if file_limit is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))
    return prepare if fds or file_limit is not None else None


# The tool run in-process, writing its peak resident memory (VmHWM: this process's own, where
# getrusage would count what a forked child inherits from the test runner) to the file $PEAK_FILE.
MEASURED = ("import atexit, os, runpy\n"
            "def peak():\n"
            "    with open('/proc/self/status') as status, open(os.environ['PEAK_FILE'], 'w') as out:\n"
            "        out.write(next(line for line in status if line.startswith('VmHWM:')).split()[1])\n"
            "atexit.register(peak)\n"
            "runpy.run_module('tarnex.deconvolve', run_name='__main__')\n")


def run_measured(args, cwd, stdin, stdout, closed, measure, file_limit=None, stderr=None):
    """(exit status, standard error, peak resident memory in MB or None) of one run of the tool."""
    with tempfile.TemporaryDirectory() as scratch, tempfile.TemporaryFile() as errors:
        peak_file = os.path.join(scratch, "peak")
        command = tool_command(*args)
        if measure:
            command[1:3] = ["-c", MEASURED]
        done = subprocess.run(command, stdin=stdin, stdout=stdout,
                              stderr=subprocess.DEVNULL if 2 in closed else stderr or errors,
                              env=dict(tool_env(), PEAK_FILE=peak_file), cwd=cwd, preexec_fn=_in_child(closed, file_limit),
                              timeout=120)
        errors.seek(0)
        peak = int(open(peak_file).read()) / 1024 if measure else None
        return done.returncode, errors.read().decode(), peak


@pytest.fixture(scope="module")
def baseline_mb(tmp_path_factory):
    """Peak memory of a run that imports what a run reading a file imports and refuses at
    once: the interpreter, NumPy and the tool, whose size depends on the build (a sanitized
    one is larger) and not on the input."""
    folder = tmp_path_factory.mktemp("baseline")
    (folder / "in.txt").write_bytes(b"1 x\n")
    status, _, peak = run_measured(["in.txt", "--output", "out.txt"], folder, subprocess.DEVNULL, subprocess.DEVNULL,
                                   (), True)
    assert status == 1
    return peak


@pytest.mark.parametrize("make", CASES, ids=[case.__name__ for case in CASES])
def test_named_files_survive_and_one_line_says_why(tmp_path, make, request):
    case = make(tmp_path)
    before = tree(tmp_path)
    with contextlib.ExitStack() as files:
        if isinstance(case.stdin, str):
            stdin = files.enter_context(open(tmp_path / case.stdin, "rb"))
        else:
            stdin = files.enter_context(tempfile.TemporaryFile())
            stdin.write(case.stdin)
            stdin.seek(0)
        stdout = subprocess.DEVNULL if case.stdout_file is None else files.enter_context(
            open(tmp_path / case.stdout_file, "ab" if case.stdout_appends else "wb"))
        opened_on = None if case.stderr_file is None else files.enter_context(open(tmp_path / case.stderr_file, "r+b"))
        status, stderr, rss = run_measured(case.args, tmp_path, stdin, stdout, case.closed, case.rss_mb is not None,
                                           case.file_limit, opened_on)
    if isinstance(case.stderr, str):
        assert (status, stderr) == (case.status, case.stderr)
    else:
        assert status == case.status and case.stderr.fullmatch(stderr), stderr
    if rss is not None:
        baseline = request.getfixturevalue("baseline_mb")
        assert rss - baseline <= case.rss_mb, f"{rss:.0f} MB, {baseline:.0f} MB refusing a one-line file"
    after = tree(tmp_path)
    for name, (estimate, delimiter) in case.complete.items():
        rows = data_rows(after.pop(name)[1], delimiter)
        assert np.array_equal(rows[:, 0], X) and np.array_equal(rows[:, 1], estimate)
        before.pop(name, None)
    for name in case.created:
        assert after.pop(name)[1]
    if case.stdout_says is not None:
        assert after.pop(case.stdout_file)[1].decode() == case.stdout_says
        before.pop(case.stdout_file)
    for name in case.cut:
        assert len(after.pop(name)[1]) <= case.file_limit
        before.pop(name)
    assert after == before  # nothing else changed, appeared or was left behind


def _read_fifo(fifo, received, most):
    with open(fifo, "rb") as pipe:
        received.append(pipe.read() if most is None else pipe.read(most))


# A file-size limit does not apply to a FIFO; a reader that leaves early fails the write (of
# more than a pipe holds: a few hundred kB).
@pytest.mark.parametrize(("most", "status", "stderr"), [
    (None, 0, ""),
    (100, 1, error("cannot write 'pipe' (--output): its reader closed it")),
], ids=["read whole", "reader leaves"])
def test_a_fifo_is_written_through_and_stays_a_fifo(tmp_path, most, status, stderr):
    (tmp_path / "in.txt").write_bytes(SPECTRUM if most is None else spectrum_bytes(*counts_spectrum(8000)))
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=_read_fifo, args=(fifo, received, most))
    reader.start()
    done = run_measured(["in.txt", *SOLVE, "--output", "pipe"], tmp_path, subprocess.DEVNULL, subprocess.DEVNULL,
                        (), False, file_limit=LIMIT)
    reader.join(30)
    assert done[:2] == (status, stderr)
    if most is None:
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
    assert (status, stderr) == (0, "")
    expected = np.ldexp(richardson_lucy_reference(X, Y, K, sensitivity, ITERATIONS), 70)
    assert np.array_equal(data_rows(stdout)[:, 1], expected)


def test_json_and_data_cannot_share_standard_output(tmp_path):
    status, stdout, stderr = run_tool("--json", "--output", "-", cwd=tmp_path)
    assert (status, stdout, stderr) == (2, b"", error("--json and an output on standard output cannot share it"))


def test_a_result_that_is_not_finite_is_never_written(tmp_path, monkeypatch, capsys):
    from tarnex.deconvolve.app import cli
    from tarnex.deconvolve import solve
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
    (OSError(28, "No space left on device", "/scratch/swap"), "no space left on the device (/scratch/swap)"),
])
def test_memory_and_system_errors_are_one_line(tmp_path, monkeypatch, capsys, failure, message):
    from tarnex.deconvolve.app import cli
    from tarnex.deconvolve import response

    def fail(*args):
        raise failure

    (tmp_path / "out.txt").write_bytes(b"old\n")
    monkeypatch.setattr(response.dc, "build_gaussian_response", fail)
    monkeypatch.chdir(tmp_path)
    assert cli.main(["--output", "out.txt"]) == 1
    assert capsys.readouterr() == ("", error(message))
    assert os.listdir(tmp_path) == ["out.txt"] and (tmp_path / "out.txt").read_bytes() == b"old\n"


ALTERNATING = np.where(np.arange(len(X)) % 2, 1e6, 1e-6)
# (sensitivity, the power of two the tool scales it by): its largest value into [1, 2)
LARGE_SENSITIVITIES = [(np.full(len(X), 1e8), -26), (np.full(len(X), 1e12), -39), (np.full(len(X), 1e13), -43),
                       (np.full(len(X), 1e16), -53), (ALTERNATING, -19)]


@pytest.mark.parametrize(("sensitivity", "exponent"), LARGE_SENSITIVITIES,
                         ids=["1e8", "1e12", "1e13", "1e16", "alternating 1e6 and 1e-6"])
def test_a_large_sensitivity_is_scaled_as_a_small_one_is(tmp_path, sensitivity, exponent):
    (tmp_path / "in.txt").write_bytes(SPECTRUM)
    (tmp_path / "sens.txt").write_bytes(b"".join(f"{v!r}\n".encode() for v in sensitivity.tolist()))
    status, stdout, stderr = run_tool("in.txt", *SOLVE, "--sensitivity", "sens.txt", "--output", "-", cwd=tmp_path)
    assert (status, stderr) == (0, "")
    result = data_rows(stdout)[:, 1]
    scaled = np.ldexp(sensitivity, exponent)
    assert np.array_equal(result, np.ldexp(richardson_lucy_reference(X, Y, K, scaled, ITERATIONS), exponent))
    if np.all(sensitivity == sensitivity[0]):
        # The answer for s is the answer for 1 divided by s, to the rounding of the guard at s in [1, 2).
        assert np.allclose(result * sensitivity, RESULT, rtol=1e-10, atol=0.0)
