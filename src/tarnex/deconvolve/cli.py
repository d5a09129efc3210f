"""tarnex-deconvolve: Richardson-Lucy deconvolution of a measured spectrum.

This file parses the command line and reports how the run ended; run.py does the work.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import warnings
from typing import NoReturn, TextIO

# The tool's linear algebra is thousands of tiny systems: BLAS threads only cost it, in start-up
# (NumPy's BLAS starts them on import, so this comes first) and in waking them. A user's
# setting is kept.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from tarnex.deconvolve import signals
from tarnex.deconvolve.about import PROG, version
from tarnex.deconvolve.errors import InputError, ToolError, UsageError
from tarnex.deconvolve.peaks.peak import DEFAULT_SIGNIFICANCE
from tarnex.deconvolve.progress import Progress
from tarnex.deconvolve.resolution.laws import GivenLaw
from tarnex.deconvolve.resolution.option import parse_fwhm
from tarnex.deconvolve.run import run
from tarnex.deconvolve.settings import Settings
from tarnex.deconvolve.synthetic import DEFAULT_K
from tarnex.deconvolve.timing import SANE_ITERATIONS

DEFAULT_ITERATIONS = 30
MAX_ITERATIONS = 2**31 - 1  # the solver counts in a signed 32-bit integer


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


def iteration_count(text: str) -> int:
    try:
        count = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a whole number, got {text!r}") from None
    if count < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {text!r}")
    if count > MAX_ITERATIONS:
        raise argparse.ArgumentTypeError(f"must be at most {MAX_ITERATIONS}, got {text!r}")
    return count


def fwhm_value(text: str) -> GivenLaw:
    """The --fwhm value; a table file named "-" is read from standard input."""
    try:
        return parse_fwhm(text, sys.stdin.buffer)
    except InputError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="Deconvolve a measured spectrum with the Gaussian response of its detector "
        "(Richardson-Lucy), and list its peaks over the continuum before and after. Without INPUT, "
        "a built-in synthetic spectrum is used.",
    )
    parser.add_argument("input", nargs="?", metavar="INPUT",
                        help="a spectrum file (.spe, .chn, .n42, .mzML), a two-column text file of positions and "
                        "intensities (comma, tab, semicolon or blank separated; '#' comments; one header line "
                        "allowed), or '-' for text on standard input")
    parser.add_argument("--spectrum", metavar="N",
                        help="which spectrum of a file that holds several: an index from 0, scan=N or an id "
                        "(default: the first foreground spectrum of N42, the first profile MS1 spectrum of mzML)")
    parser.add_argument("--fwhm", type=fwhm_value, metavar="A,B,C|FILE|auto",
                        help="the detector resolution: FWHM = sqrt(A + B*x + C*x^2), a file of rows of position "
                        "and FWHM, or auto (fitted to the spectrum's peaks). Default: the file's own resolution "
                        "when it has one, else auto")
    parser.add_argument("--k", type=positive_number, metavar="K",
                        help="use the law FWHM = sqrt(x) * k * x instead (the synthetic spectrum's, at "
                        f"k = {DEFAULT_K} by default)")
    parser.add_argument("--significance", type=positive_number, default=DEFAULT_SIGNIFICANCE, metavar="S",
                        help="least net area of a reported peak, in standard deviations of its background "
                        f"(default {DEFAULT_SIGNIFICANCE:g})")
    parser.add_argument("--iterations", type=iteration_count, default=DEFAULT_ITERATIONS, metavar="N",
                        help=f"number of Richardson-Lucy iterations (default {DEFAULT_ITERATIONS})")
    parser.add_argument("--force", action="store_true",
                        help=f"run more than {SANE_ITERATIONS} iterations (refused otherwise, with the time "
                        "they would take)")
    parser.add_argument("--sensitivity", metavar="FILE",
                        help="per-sample sensitivity: one column, or positions and values")
    parser.add_argument("--output", metavar="FILE",
                        help="write positions and deconvolved intensities ('-' for standard output)")
    parser.add_argument("--plot", metavar="FILE.png", help="draw measured against deconvolved (needs matplotlib)")
    parser.add_argument("--json", action="store_true", help="print a machine-readable summary instead of text")
    parser.add_argument("--version", action="version", version=f"{PROG} {version()}")
    return parser


def settings_from(argv: list[str] | None) -> Settings:
    args = build_parser().parse_args(argv)
    if args.input == "-" and args.sensitivity == "-":
        raise UsageError("standard input can feed the input or the sensitivity, not both")
    if args.k is not None and args.fwhm is not None:
        raise UsageError("--k and --fwhm both give the resolution: use one")
    if args.input is None and args.spectrum is not None:
        raise UsageError("--spectrum chooses a spectrum of an input file; the synthetic spectrum has one")
    return Settings(input=args.input, k=args.k, iterations=args.iterations, sensitivity=args.sensitivity,
                    output=args.output, plot=args.plot, json=args.json, force=args.force, fwhm=args.fwhm,
                    spectrum=args.spectrum, significance=args.significance)


def _quiet_stdout() -> None:
    """Keep the interpreter's final flush from reporting a broken standard output again."""
    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


def _fail(message: str) -> None:
    print(f"{PROG}: {message}", file=sys.stderr)


def _one_line_warning(message: Warning | str, category: type[Warning], filename: str, lineno: int,
                      file: TextIO | None = None, line: str | None = None) -> None:
    """A warning from a library (NumPy's, say) as the tool's own line, not file and source."""
    _fail(f"warning: {' '.join(str(message).split())}")


def main(argv: list[str] | None = None) -> int:
    signals.install()
    try:
        with warnings.catch_warnings():
            warnings.showwarning = _one_line_warning
            return _main(argv)
    finally:
        try:
            sys.stdout.flush()
        except OSError:
            _quiet_stdout()


def _main(argv: list[str] | None) -> int:
    try:
        settings = settings_from(argv)
        run(settings, sys.stdin.buffer, sys.stdout, Progress(sys.stderr), lambda note: _fail(f"warning: {note}"))
    except ToolError as error:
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
        _fail(f"error: {error.strerror or error}{where}")
        return 1
    except KeyboardInterrupt:
        _fail("interrupted")
        return 130
    except signals.Terminated:
        _fail("terminated")
        return 143
    return 0
