"""The command line: parsed into Settings (argparse, with a converter for each option), the run
or the batch started, and how it ended reported in one line and an exit status.

run.py and batch/command.py do the work. The program's entry is entry.py, which handles
signals before this module's imports.
"""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import re
import stat
import sys
import warnings
from dataclasses import replace
from typing import NoReturn, TextIO

from tarnex.deconvolve.runtime import output, signals
from tarnex.deconvolve.runtime.about import PROG, version
from tarnex.deconvolve.batch.inputs import names_several
from tarnex.deconvolve.batch.selection import parse_selection
from tarnex.deconvolve.runtime.errors import InputError, ToolError, UsageError
from tarnex.deconvolve.runtime.logs import warning_text
from tarnex.deconvolve.runtime.numbers import shown, whole_number
from tarnex.deconvolve.peaks.peak import DEFAULT_SIGNIFICANCE
from tarnex.deconvolve.runtime.progress import Progress
from tarnex.deconvolve.resolution.laws import GivenLaw
from tarnex.deconvolve.resolution.option import parse_fwhm
from tarnex.deconvolve.run import run
from tarnex.deconvolve.settings import DEFAULT_TOP, Settings
from tarnex.deconvolve.subtraction import OWN_BACKGROUND
from tarnex.deconvolve.synthetic import DEFAULT_K
from tarnex.deconvolve.timing import SANE_ITERATIONS

DEFAULT_ITERATIONS = 30
MAX_ITERATIONS = 2**31 - 1  # the solver counts in a signed 32-bit integer
NUMBERED = re.compile(r"(ms[0-9]+:)?\s*(scan=)?[0-9][0-9,\s-]*", re.ASCII | re.IGNORECASE)  # --spectrum's lists


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def positive_number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0.0):
        raise argparse.ArgumentTypeError(f"must be a positive number, got {text!r}")
    return value


def positive_count(text: str, most: int | None = None) -> int:
    """A whole number of at least 1 (and at most `most`)."""
    try:
        count = whole_number(text, "it")
    except ValueError as error:
        if most is not None and text.strip().isdigit():
            raise argparse.ArgumentTypeError(f"must be at most {most}, got {shown(text)}") from None
        raise argparse.ArgumentTypeError(str(error).removeprefix("it ")) from None
    if count < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {shown(text)}")
    if most is not None and count > most:
        raise argparse.ArgumentTypeError(f"must be at most {most}, got {shown(text)}")
    return count


def iteration_count(text: str) -> int:
    return positive_count(text, MAX_ITERATIONS)


def fwhm_value(text: str) -> GivenLaw:
    """The --fwhm value; a table file named "-" is read from standard input."""
    try:
        return parse_fwhm(text, sys.stdin.buffer)
    except InputError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def background_file(text: str) -> str:
    """The --background value: the input's own background, or a file that can hold a spectrum
    (not a folder, nor a device such as /dev/null, which give no spectrum, let alone a live time)."""
    if text == OWN_BACKGROUND:
        return text
    try:
        mode = os.stat(text).st_mode
    except OSError:
        return text  # missing or unreadable: its reader says which
    if stat.S_ISDIR(mode):
        raise argparse.ArgumentTypeError(f"{text!r} is a folder: name the background's spectrum file")
    if not stat.S_ISREG(mode) and not stat.S_ISFIFO(mode):
        raise argparse.ArgumentTypeError(f"{text!r} is a device, not a spectrum file")
    return text


def output_path(text: str) -> str:
    if not text:
        raise argparse.ArgumentTypeError("must name a file, or '-' for standard output")
    return text


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="Deconvolve a measured spectrum with the Gaussian response of its detector "
        "(Richardson-Lucy), and list its peaks over the continuum before and after. Without INPUT, "
        "a built-in synthetic spectrum is used.",
    )
    parser.add_argument("input", nargs="*", metavar="INPUT",
                        help="a spectrum file (.spe, .chn, .n42, .mzML), a two-column text file of positions and "
                        "intensities (comma, tab, semicolon or blank separated; '#' comments; one header line "
                        "allowed), or '-' for text on standard input. Several INPUTs, a folder (its spectrum "
                        "files) or a pattern such as 'data/*.spe' make a batch")
    parser.add_argument("--spectrum", metavar="WHICH",
                        help="which spectra: an index from 0, scan=N or a native id picks one (default: the first "
                        "foreground spectrum of N42, the first profile MS1 spectrum of mzML); all, ms1, ms2, index "
                        "lists 0-9,15,20-, scan=100-200,305 or ms1:0-99 make a batch (default in a batch: all)")
    batch = parser.add_argument_group(
        "batch", "several spectra (or inputs) in one run, analysed each as a single run would, in worker processes, "
        "results in input order, a progress bar on a terminal. A spectrum that fails is one warning line; the "
        "others go on, and the run ends with status 1 once the outputs hold them")
    batch.add_argument("--peaks", type=output_path, metavar="FILE",
                       help="write one table of the peaks of every spectrum: .csv, .jsonl or .parquet (pyarrow) by "
                       "the name's ending, or '-' for CSV on standard output; makes a batch even of one spectrum")
    batch.add_argument("--centroids", action="store_true",
                       help="in a batch's mzML --output, follow each deconvolved scan with its peak list (m/z and "
                       "height of the deconvolved peaks)")
    batch.add_argument("--jobs", type=positive_count, metavar="N",
                       help="worker processes of a batch, sharing the usable cores (default: one a usable core)")
    parser.add_argument("--fwhm", type=fwhm_value, metavar="A,B,C|power:C,P|FILE|auto",
                        help="the detector resolution: FWHM = sqrt(A + B*x + C*x^2), or C*x^P (power:C,P), either "
                        "optionally followed by ,LOW,HIGH to hold it flat outside them; a file of rows of position "
                        "and FWHM; or auto (fitted to the spectrum's peaks; in a batch, to each scan's own). Default: "
                        "the file's own resolution when it has one, else auto (in a batch, one law an mzML run, "
                        "estimated from its first scans)")
    parser.add_argument("--k", type=positive_number, metavar="K",
                        help="use the law FWHM = sqrt(x) * k * x instead (the synthetic spectrum's, at "
                        f"k = {DEFAULT_K} by default)")
    parser.add_argument("--significance", type=positive_number, default=DEFAULT_SIGNIFICANCE, metavar="S",
                        help="least net area of a reported peak, in standard deviations of its background "
                        f"(default {DEFAULT_SIGNIFICANCE:g})")
    parser.add_argument("--lines", metavar="FILE",
                        help="name the peaks from these lines (rows of: position [uncertainty] name [intensity "
                        "[group]], in the axis' unit) instead of the built-in gamma lines")
    parser.add_argument("--recalibrate", action="store_true",
                        help="report positions (and write --output) on the energy calibration the identified "
                        "lines measure")
    shown = parser.add_mutually_exclusive_group()
    shown.add_argument("--top", type=positive_count, default=DEFAULT_TOP, metavar="N",
                       help=f"list the N most significant peaks in the text (default {DEFAULT_TOP})")
    shown.add_argument("--all", dest="top", action="store_const", const=None, help="list every peak in the text")
    parser.add_argument("--iterations", type=iteration_count, default=DEFAULT_ITERATIONS, metavar="N",
                        help=f"number of Richardson-Lucy iterations (default {DEFAULT_ITERATIONS})")
    parser.add_argument("--force", action="store_true",
                        help=f"run more than {SANE_ITERATIONS} iterations (refused otherwise, with the time "
                        "they would take)")
    parser.add_argument("--sensitivity", metavar="FILE",
                        help="per-sample sensitivity: one column, or positions and values")
    parser.add_argument("--background", type=background_file, metavar=f"FILE|{OWN_BACKGROUND}",
                        help="subtract a background spectrum scaled by live time: a spectrum file measured on the "
                        f"same channels, or {OWN_BACKGROUND} for the one the input file carries (spectrometer XML)")
    parser.add_argument("--output", type=output_path, metavar="FILE",
                        help="write positions and deconvolved intensities ('-' for standard output); in a batch of "
                        "mzML inputs, the deconvolved profile scans as one indexed mzML file (with several inputs, "
                        "each id prefixed with its input's number: input=N)")
    parser.add_argument("--plot", type=output_path, metavar="FILE.png",
                        help="draw measured against deconvolved (needs matplotlib; one spectrum only)")
    parser.add_argument("--json", action="store_true",
                        help="print a machine-readable summary instead of text; in a batch, one JSON line a spectrum")
    parser.add_argument("--version", action="version", version=f"{PROG} {version()}")
    return parser


def one_spectrum(text: str | None) -> str | None:
    """The --spectrum of a single run, or None when it names a batch's several spectra. An
    index or scan number of the batch grammar is given in the readers' form ("3", "scan=7");
    text the grammar does not take (a native id) is theirs to match."""
    if text is None:
        return None
    try:
        selection = parse_selection(text)
    except ValueError as error:
        if NUMBERED.fullmatch(text.strip()):  # numbers too long: no native id looks so
            raise UsageError(f"--spectrum: {error}") from None
        return text
    if not selection.single():
        return None
    if selection.indices is not None:
        return str(selection.indices.spans[0][0])
    assert selection.scans is not None
    return f"scan={selection.scans.spans[0][0]}"


def is_batch(args: argparse.Namespace) -> bool:
    """Several spectra: several INPUTs, a folder or a pattern, a --spectrum of several, or a
    peak table asked for."""
    inputs: list[str] = args.input
    return (len(inputs) > 1 or any(names_several(name) for name in inputs) or args.peaks is not None
            or (args.spectrum is not None and one_spectrum(args.spectrum) is None))


def settings_from(argv: list[str] | None) -> Settings:
    args = build_parser().parse_args(argv)
    if args.k is not None and args.fwhm is not None:
        raise UsageError("--k and --fwhm both give the resolution: use one")
    if args.input and is_batch(args):
        return replace(_common_settings(args, None), spectrum=args.spectrum, inputs=tuple(args.input),
                       peaks=args.peaks, centroids=args.centroids, jobs=args.jobs)
    if args.centroids:
        raise UsageError("--centroids adds peak lists to a batch's mzML --output (several spectra or inputs)")
    single = args.input[0] if args.input else None
    if single == "-" and args.sensitivity == "-":
        raise UsageError("standard input can feed the input or the sensitivity, not both")
    if single is None and args.spectrum is not None:
        raise UsageError("--spectrum chooses a spectrum of an input file; the synthetic spectrum has one")
    if single is None and args.background is not None:
        raise UsageError("--background is subtracted from an input file's spectrum; the synthetic spectrum has none")
    if single is None and args.peaks is not None:
        raise UsageError("--peaks tabulates the peaks of input files; the synthetic spectrum is not one")
    return replace(_common_settings(args, single), spectrum=one_spectrum(args.spectrum))


def _common_settings(args: argparse.Namespace, single: str | None) -> Settings:
    return Settings(input=single, k=args.k, iterations=args.iterations, sensitivity=args.sensitivity,
                    output=args.output, plot=args.plot, json=args.json, force=args.force, fwhm=args.fwhm,
                    significance=args.significance, lines=args.lines, recalibrate=args.recalibrate, top=args.top,
                    background=args.background)


def _quiet_stdout() -> None:
    """Keep the interpreter's final flush from reporting a broken standard output again."""
    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


def _fail(message: str) -> None:
    print(f"{PROG}: {message}", file=sys.stderr)


def _one_line_warning(message: Warning | str, category: type[Warning], filename: str, lineno: int,
                      file: TextIO | None = None, line: str | None = None) -> None:
    """A warning from a library (NumPy's, say) as the tool's own line, not file and source."""
    _fail(f"warning: {warning_text(message, category)}")


def _reopen_closed_streams() -> set[str]:
    """Standard streams the tool was started without (`<&-`, `>&-`, `2>&-`), given /dev/null so
    that no file opened later takes their descriptor and receives what was meant for them."""
    closed = set()
    for fd, name, mode in ((0, "stdin", "r"), (1, "stdout", "w"), (2, "stderr", "w")):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
            setattr(sys, name, open(fd, mode, closefd=False))
            closed.add(name)
    return closed


def main(argv: list[str] | None = None) -> int:
    closed = _reopen_closed_streams()
    try:
        with warnings.catch_warnings():
            warnings.showwarning = _one_line_warning
            return _main(argv, closed)
    finally:
        try:
            sys.stdout.flush()
        except OSError:
            _quiet_stdout()


def _refuse_closed(settings: Settings, closed: frozenset[str] | set[str]) -> None:
    """With standard error closed the exit status alone tells how the run ended; a closed
    standard output would lose the report, a closed standard input the data read from it."""
    if "stdout" in closed:
        raise ToolError("cannot write standard output: it is closed")
    if "stdin" in closed and "-" in (settings.input, settings.sensitivity):
        raise ToolError("cannot read standard input: it is closed")


OUTPUT_OPTIONS = ("--output", "--plot", "--peaks")


def _named_inputs(argv: list[str] | None) -> list[tuple[str, str]]:
    """Every argument that may name a file read (an option's value after '=' too; not an
    output's), for the check of standard error before the line of a refusal goes there: the
    run may fail before its inputs are known as such."""
    arguments = sys.argv[1:] if argv is None else argv
    names: set[str] = set()
    for before, argument in zip(["", *arguments], arguments):
        option, _, value = argument.partition("=")
        if before not in OUTPUT_OPTIONS and option not in OUTPUT_OPTIONS:
            names.update(part for part in (argument, value) if part)
    return [("file named on the command line", name) for name in sorted(names)
            if name == "-" or os.path.isfile(name)]


def _refused_stderr(error: output.StandardErrorIsInput) -> int:
    if error.stdout_free:
        with contextlib.suppress(OSError):
            output.write_text(sys.stdout, f"{PROG}: error: {error}\n")
    return error.status


def _main(argv: list[str] | None, closed: frozenset[str] | set[str] = frozenset()) -> int:
    try:
        settings = settings_from(argv)
        _refuse_closed(settings, closed)
        warn = lambda note: _fail(f"warning: {note}")  # noqa: E731
        if settings.inputs:
            with signals.held():  # the batch's modules (workers, spools) cost a single run nothing
                from tarnex.deconvolve.batch.command import run_batch
            run_batch(settings, sys.stdout, sys.stderr, warn)
        else:
            run(settings, sys.stdin.buffer, sys.stdout, Progress(sys.stderr), warn)
    except output.StandardErrorIsInput as error:
        return _refused_stderr(error)
    except ToolError as error:
        try:
            output.refuse_stderr_on_input(_named_inputs(argv))
        except output.StandardErrorIsInput as refused:
            return _refused_stderr(refused)
        _fail(f"error: {error}")
        return error.status
    except BrokenPipeError:
        # The reader went away (as with "| head"): stop quietly.
        return 1
    except MemoryError:
        _fail("error: out of memory")
        return 1
    except OSError as error:
        where = f" ({error.filename})" if error.filename else ""
        _fail(f"error: {output.reason(error)}{where}")
        return 1
    return 0
