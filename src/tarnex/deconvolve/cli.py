"""tarnex-deconvolve: Richardson-Lucy deconvolution of a two-column spectrum."""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time
from dataclasses import dataclass
from importlib import metadata
from typing import IO, Any, NoReturn

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve import peaks as peak_finder
from tarnex.deconvolve.synthetic import FWHM_TO_SIGMA, synthetic_spectrum
from tarnex.deconvolve.textio import (
    InputError,
    StagedFile,
    Table,
    check_positions,
    check_values,
    check_writable,
    format_table,
    parse_table,
    read_text,
)
from tarnex.utils.numerics.native import deconvolution as dc

PROG = "tarnex-deconvolve"
DISTRIBUTION = "tarnex-deconvolution"
DEFAULT_K = 1.464e-4
DEFAULT_ITERATIONS = 30
MAX_ITERATIONS = 2**31 - 1  # the solver counts in a signed 32-bit integer


class UsageError(Exception):
    """A bad command line: reported on one line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def version() -> str:
    try:
        return metadata.version(DISTRIBUTION)
    except metadata.PackageNotFoundError:
        return "(not installed)"


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="Deconvolve a measured spectrum with the Gaussian detector response of FWHM "
        "sqrt(x) * k * x (Richardson-Lucy). Without INPUT, a built-in synthetic spectrum is used.",
    )
    parser.add_argument("input", nargs="?", metavar="INPUT",
                        help="two-column text file of positions and intensities (CSV, TSV or blank "
                        "separated; '#' comments; one header line allowed), or '-' for standard input")
    parser.add_argument("--k", default=None, metavar="K",
                        help=f"resolution coefficient of FWHM = sqrt(x) * k * x (default {DEFAULT_K})")
    parser.add_argument("--iterations", default=None, metavar="N",
                        help=f"number of Richardson-Lucy iterations (default {DEFAULT_ITERATIONS})")
    parser.add_argument("--sensitivity", metavar="FILE",
                        help="per-sample sensitivity: one column, or positions and values")
    parser.add_argument("--output", metavar="FILE", help="write positions and deconvolved intensities")
    parser.add_argument("--plot", metavar="FILE.png", help="draw measured against deconvolved (needs matplotlib)")
    parser.add_argument("--json", action="store_true", help="print a machine-readable summary instead of text")
    parser.add_argument("--version", action="version", version=f"{PROG} {version()}")
    return parser


def parse_k(text: str | None) -> float:
    if text is None:
        return DEFAULT_K
    try:
        k = float(text)
    except ValueError:
        k = math.nan
    if not (math.isfinite(k) and k > 0.0):
        raise UsageError(f"--k must be a positive number, got {text!r}")
    return k


def parse_iterations(text: str | None) -> int:
    if text is None:
        return DEFAULT_ITERATIONS
    try:
        n = int(text)
    except ValueError:
        raise UsageError(f"--iterations must be a whole number, got {text!r}") from None
    if n < 1:
        raise UsageError(f"--iterations must be at least 1, got {text!r}")
    if n > MAX_ITERATIONS:
        raise UsageError(f"--iterations must be at most {MAX_ITERATIONS}, got {text!r}")
    return n


@dataclass(frozen=True)
class Run:
    source: str  # "synthetic", "-" or the input path
    x: NDArray[np.float64]
    y: NDArray[np.float64]
    estimate: NDArray[np.float64]
    nonzeros: int
    k: float
    iterations: int
    response_seconds: float
    solve_seconds: float
    true_peaks: tuple[tuple[float, float], ...] | None
    seed: int | None


def load_input(path: str, stdin: IO[str]) -> Table:
    text, name = read_text(path, stdin)
    table = parse_table(text, name, (2,), "position and intensity")
    check_positions(table)
    check_values(table, 1, "intensity", positive=False)
    return table


def load_sensitivity(path: str, x: NDArray[np.float64], stdin: IO[str]) -> NDArray[np.float64]:
    text, name = read_text(path, stdin)
    table = parse_table(text, name, (1, 2), "sensitivity, or position and sensitivity")
    values = table.columns[-1]
    if len(values) != len(x):
        raise InputError(f"{name} has {len(values)} sensitivity values, but the input has {len(x)} samples")
    if len(table.columns) == 2:
        for position, expected, line in zip(table.columns[0].tolist(), x.tolist(), table.lines):
            if position != expected:
                raise InputError(f"{name}, line {line}: position {position!r} does not match "
                                 f"the input position {expected!r}")
    check_values(table, len(table.columns) - 1, "sensitivity", positive=True)
    return values


def deconvolve(x: NDArray[np.float64], y: NDArray[np.float64], k: float, sensitivity: NDArray[np.float64],
               iterations: int) -> tuple[NDArray[np.float64], int, float, float]:
    """(estimate, response nonzeros, response seconds, solve seconds). The same two steps
    as richardson_lucy_cy, split so that the response can be counted and timed."""
    started = time.perf_counter()
    sigma = np.sqrt(x) * k * x / FWHM_TO_SIGMA
    offsets, indices, values = dc.build_gaussian_response(x, sigma)
    built = time.perf_counter()
    estimate = dc.ML_EM_cy(y, offsets, indices, values, sensitivity, iterations)
    solved = time.perf_counter()
    return estimate, int(offsets[-1]), built - started, solved - built


def _peak(peak: peak_finder.Peak | None) -> dict[str, float] | None:
    if peak is None:
        return None
    return {"position": peak.position, "height": peak.height, "fwhm": peak.fwhm}


def summary(run: Run, output: str | None, plot: str | None) -> dict[str, Any]:
    rows = peak_finder.pair_peaks(peak_finder.find_peaks(run.x, run.y),
                                  peak_finder.find_peaks(run.x, run.estimate))
    result: dict[str, Any] = {
        "version": version(),
        "input": run.source,
        "samples": len(run.x),
        "response_nonzeros": run.nonzeros,
        "iterations": run.iterations,
        "k": run.k,
        "seconds": {"response": run.response_seconds, "solve": run.solve_seconds,
                    "total": run.response_seconds + run.solve_seconds},
        "counts": {"measured": float(run.y.sum()), "deconvolved": float(run.estimate.sum())},
        "peaks": [{"measured": _peak(before), "deconvolved": _peak(after)} for before, after in rows],
        "output": output,
        "plot": plot,
    }
    if run.true_peaks is not None:
        result["seed"] = run.seed
        result["true_peaks"] = [{"position": p, "area": a} for p, a in run.true_peaks]
    return result


def _finite(value: Any) -> Any:
    """JSON has no NaN or infinity: such numbers become null."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {key: _finite(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_finite(item) for item in value]
    return value


def _cell(peak: dict[str, float] | None) -> str:
    if peak is None:
        return f"{'-':>10} {'-':>11} {'-':>9}"
    return f"{peak['position']:10.2f} {peak['height']:11.1f} {peak['fwhm']:9.3f}"


def text_report(info: dict[str, Any]) -> str:
    samples = info["samples"]
    if info["input"] == "synthetic":
        source = f"synthetic spectrum (seed {info['seed']}, {len(info['true_peaks'])} peaks)"
    else:
        source = "<stdin>" if info["input"] == "-" else info["input"]
    seconds = info["seconds"]
    lines = [
        f"{PROG} {info['version']}: {source}",
        f"samples:           {samples}",
        f"response nonzeros: {info['response_nonzeros']} ({info['response_nonzeros'] / samples:.1f} per row)",
        f"iterations:        {info['iterations']}",
        f"k:                 {info['k']:g}",
        f"time:              {seconds['total'] * 1e3:.1f} ms (response {seconds['response'] * 1e3:.1f} ms, "
        f"solve {seconds['solve'] * 1e3:.1f} ms)",
        f"counts:            measured {info['counts']['measured']:.6g}, "
        f"deconvolved {info['counts']['deconvolved']:.6g}",
    ]
    if "true_peaks" in info:
        lines.append("true peaks:        " + ", ".join(
            f"{p['position']:g} (area {p['area']:g})" for p in info["true_peaks"]))
    lines.append(f"peaks:             {len(info['peaks'])}")
    lines.append(f"{'':4}{'measured':^32}  {'deconvolved':^32}")
    lines.append(f"{'':4}{'position':>10} {'height':>11} {'FWHM':>9}  {'position':>10} {'height':>11} {'FWHM':>9}")
    for row in info["peaks"]:
        lines.append(f"{'':4}{_cell(row['measured'])}  {_cell(row['deconvolved'])}")
    for label in ("output", "plot"):
        if info[label] is not None:
            lines.append(f"{label}: {info[label]}")
    return "\n".join(lines) + "\n"


def run(argv: list[str] | None, stdin: IO[str], stdout: IO[str]) -> None:
    args = build_parser().parse_args(argv)
    k = parse_k(args.k)
    iterations = parse_iterations(args.iterations)
    if args.input == "-" and args.sensitivity == "-":
        raise UsageError("standard input can feed the input or the sensitivity, not both")
    if args.output is not None and args.output == args.plot:
        raise UsageError("--output and --plot name the same file")
    plotting = None
    if args.plot is not None:
        from tarnex.deconvolve.plot import require_matplotlib

        plotting = require_matplotlib(args.plot)
        check_writable(args.plot, "--plot")
    if args.output is not None:
        check_writable(args.output, "--output")

    table: Table | None = None
    true_peaks = seed = None
    if args.input is None:
        spectrum = synthetic_spectrum(k)
        x, y, true_peaks, seed = spectrum.x, spectrum.y, spectrum.peaks, spectrum.seed
    else:
        table = load_input(args.input, stdin)
        x, y = table.columns
    if args.sensitivity is not None:
        sensitivity = load_sensitivity(args.sensitivity, x, stdin)
    else:
        sensitivity = np.ones_like(y)

    estimate, nonzeros, response_seconds, solve_seconds = deconvolve(x, y, k, sensitivity, iterations)
    result = Run(args.input or "synthetic", x, y, estimate, nonzeros, k, iterations,
                 response_seconds, solve_seconds, true_peaks, seed)
    info = summary(result, args.output, args.plot)

    staged: list[StagedFile] = []
    try:
        if args.output is not None:
            delimiter = table.delimiter if table is not None else _delimiter_for(args.output)
            header = table.header if table is not None else None
            text = format_table((x, estimate), delimiter, header,
                                f"{PROG} {version()}: k={k!r} iterations={iterations}")
            staged.append(StagedFile(args.output, lambda file: file.write(text.encode("utf-8"))))
        if args.plot is not None:
            assert plotting is not None
            from tarnex.deconvolve.plot import render

            file_format, figure = plotting
            title = f"{PROG}: {info['input']}, k={k:g}, {iterations} iterations"
            windows = [_window(row["measured"], x) for row in info["peaks"] if row["measured"] is not None]
            staged.append(StagedFile(args.plot, lambda file: render(
                file, file_format, figure, x, y, estimate, true_peaks, windows, title)))
    except BaseException:
        for pending in staged:
            pending.discard()
        raise
    for pending in staged:
        pending.commit()

    if args.json:
        json.dump(_finite(info), stdout, indent=2, allow_nan=False)
        stdout.write("\n")
    else:
        stdout.write(text_report(info))


def _window(peak: dict[str, float], x: NDArray[np.float64]) -> tuple[float, float]:
    """Range of positions for a close-up: four widths either side of the peak."""
    step = float(x[-1] - x[0]) / max(1, len(x) - 1)
    half = 4.0 * max(peak["fwhm"], 3.0 * step)
    return peak["position"] - half, peak["position"] + half


def _delimiter_for(path: str) -> str | None:
    lower = path.lower()
    if lower.endswith(".csv"):
        return ","
    if lower.endswith((".tsv", ".tab")):
        return "\t"
    return None


def main(argv: list[str] | None = None) -> int:
    try:
        run(argv, sys.stdin, sys.stdout)
    except UsageError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 2
    except InputError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader went away (as with "| head"): stop quietly, and keep the
        # interpreter's final flush from reporting the closed pipe again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    return 0
