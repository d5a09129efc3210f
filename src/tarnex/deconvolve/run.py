"""One run of the tool: load, solve, write, report; each step a function."""

from __future__ import annotations

import json
import math
import time
from collections.abc import Callable
from dataclasses import dataclass
from importlib import metadata
from typing import IO, Any, BinaryIO

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve import output, response, scaling, signals
from tarnex.deconvolve import peaks as peak_finder
from tarnex.deconvolve.errors import InputError, UsageError
from tarnex.deconvolve.progress import Progress
from tarnex.deconvolve.readers.text import STDIN_NAME, Table, check_positions, check_values, read_table
from tarnex.deconvolve.synthetic import synthetic_spectrum
from tarnex.utils.numerics.native import deconvolution as dc

PROG = "tarnex-deconvolve"
DISTRIBUTION = "tarnex-deconvolution"
# Beyond this many iterations a run takes long enough to ask for --force.
SANE_ITERATIONS = 100_000
ROWS_PER_WRITE = 1 << 16

Warn = Callable[[str], None]


def version() -> str:
    try:
        return metadata.version(DISTRIBUTION)
    except metadata.PackageNotFoundError:
        return "(not installed)"


@dataclass(frozen=True)
class Settings:
    input: str | None
    k: float
    iterations: int
    sensitivity: str | None
    output: str | None
    plot: str | None
    json: bool
    force: bool


@dataclass(frozen=True)
class Loaded:
    source: str  # "synthetic", "-" or the input path
    x: NDArray[np.float64]
    y: NDArray[np.float64]
    sensitivity: NDArray[np.float64] | None  # None: all ones
    table: Table | None  # the input's delimiter and header, when it came from a file
    true_peaks: tuple[tuple[float, float], ...] | None
    seed: int | None


@dataclass(frozen=True)
class Solution:
    estimate: NDArray[np.float64]
    nonzeros: int
    response_seconds: float
    solve_seconds: float
    scaling: scaling.Scaling


@dataclass(frozen=True)
class Plan:
    targets: dict[str, output.Target]  # by option
    figure: tuple[str, Any] | None  # (picture format, Figure class) for --plot


def plan_outputs(settings: Settings) -> Plan:
    """Refuse, before any work, outputs that cannot be written or would overwrite an input."""
    named = {"--output": settings.output, "--plot": settings.plot}
    targets = {option: output.plan(option, path) for option, path in named.items() if path is not None}
    inputs = [(what, path) for what, path in (("input", settings.input), ("sensitivity file", settings.sensitivity))
              if path is not None]
    output.refuse_shared(list(targets.values()), inputs)
    if settings.json and any(target.kind == "stdout" for target in targets.values()):
        raise UsageError("--json and an output on standard output cannot share it")
    figure = None
    if settings.plot is not None:
        from tarnex.deconvolve.plot import require_matplotlib

        figure = require_matplotlib(settings.plot)
    return Plan(targets, figure)


def load(settings: Settings, stdin: BinaryIO, progress: Progress) -> Loaded:
    if settings.input is None:
        spectrum = synthetic_spectrum(settings.k)
        return Loaded("synthetic", spectrum.x, spectrum.y, None, None, spectrum.peaks, spectrum.seed)
    with progress.step("reading") as step:
        table = read_table(settings.input, stdin, (2,), "position and intensity", step.advance)
    check_positions(table)
    check_values(table, 1, "intensity", positive=False)
    x, y = table.columns
    sensitivity = None
    if settings.sensitivity is not None:
        with progress.step("reading the sensitivity") as step:
            sensitivity = load_sensitivity(settings.sensitivity, x, stdin, step.advance)
    return Loaded(settings.input, x, y, sensitivity, table, None, None)


def load_sensitivity(path: str, x: NDArray[np.float64], stdin: BinaryIO,
                     advance: Callable[[int, int | None], None]) -> NDArray[np.float64]:
    table = read_table(path, stdin, (1, 2), "sensitivity, or position and sensitivity", advance)
    values = table.columns[-1]
    if len(values) != len(x):
        raise InputError(f"{table.name} has {len(values)} sensitivity values, but the input has {len(x)} samples")
    if len(table.columns) == 2:
        differs = np.flatnonzero(table.columns[0] != x)
        if len(differs):
            row = int(differs[0])
            raise InputError(f"{table.name}, line {int(table.lines[row])}: position {float(table.columns[0][row])!r} "
                             f"does not match the input position {float(x[row])!r}")
    check_values(table, len(table.columns) - 1, "sensitivity", positive=True)
    return values


def _duration(seconds: float) -> str:
    for unit, length in (("days", 86400.0), ("hours", 3600.0), ("minutes", 60.0)):
        if seconds >= length:
            return f"{seconds / length:.3g} {unit}"
    return f"{seconds:.3g} s"


def _seconds_per_iteration(y: NDArray[np.float64], matrix: tuple[Any, Any, Any],
                           sensitivity: NDArray[np.float64] | None) -> float:
    """Time a few iterations of the real problem: the estimate is discarded."""
    probe = 1
    while True:
        started = time.perf_counter()
        dc.ML_EM_cy(y, *matrix, sensitivity, probe)
        elapsed = time.perf_counter() - started
        if elapsed > 0.05 or probe >= 512:
            return elapsed / probe
        probe *= 8


def _response_plan(x: NDArray[np.float64], k: float, warn: Warn) -> NDArray[np.float64]:
    """The widths, once the response they make is known to fit in memory."""
    widths = response.sigma(x, k)
    for note in response.width_warnings(x, k):
        warn(note)
    response.check_fits(len(x), response.entries(x, widths), k)
    return widths


def _scaled(loaded: Loaded, warn: Warn) -> tuple[scaling.Scaling, NDArray[np.float64], NDArray[np.float64] | None]:
    """(scaling, intensities, sensitivity) as the solver gets them."""
    scale = scaling.choose(loaded.y, loaded.sensitivity)
    for note in scaling.warnings(scale):
        warn(note)
    y = np.ldexp(loaded.y, scale.intensity) if scale.intensity else loaded.y
    sensitivity = loaded.sensitivity
    if sensitivity is not None and scale.sensitivity:
        sensitivity = np.ldexp(sensitivity, scale.sensitivity)
    return scale, y, sensitivity


def _expected_seconds(settings: Settings, y: NDArray[np.float64], matrix: tuple[Any, Any, Any],
                      sensitivity: NDArray[np.float64] | None) -> float | None:
    """How long a count beyond the sane bound will take; refused without --force."""
    if settings.iterations <= SANE_ITERATIONS:
        return None
    per_iteration = _seconds_per_iteration(y, matrix, sensitivity)
    expected = per_iteration * settings.iterations
    if not settings.force:
        raise UsageError(f"--iterations {settings.iterations} would take about {_duration(expected)} "
                         f"({per_iteration * 1e3:.3g} ms each): use at most {SANE_ITERATIONS}, or add --force")
    return expected


def solve(settings: Settings, loaded: Loaded, progress: Progress, warn: Warn) -> Solution:
    """The response from the widths, then ML-EM, on data scaled so the result does not
    depend on the intensities' unit (unscaled for counts: then exactly richardson_lucy_cy)."""
    widths = _response_plan(loaded.x, settings.k, warn)
    scale, y, sensitivity = _scaled(loaded, warn)
    with signals.abandon_on_signal():
        started = time.perf_counter()
        with progress.step("building the response"):
            matrix = dc.build_gaussian_response(loaded.x, widths)
        built = time.perf_counter()
        expected = _expected_seconds(settings, y, matrix, sensitivity)
        solve_started = time.perf_counter()
        with progress.step(f"{settings.iterations} iterations", expected):
            estimate = dc.ML_EM_cy(y, *matrix, sensitivity, settings.iterations)
        solved = time.perf_counter()
    if scale.result:
        estimate = np.ldexp(estimate, scale.result)
    return Solution(estimate, int(matrix[0][-1]), built - started, solved - solve_started, scale)


def _peak(peak: peak_finder.Peak | None) -> dict[str, float] | None:
    if peak is None:
        return None
    return {"position": peak.position, "height": peak.height, "fwhm": peak.fwhm}


def summary(settings: Settings, loaded: Loaded, solution: Solution) -> dict[str, Any]:
    rows = peak_finder.pair_peaks(peak_finder.find_peaks(loaded.x, loaded.y),
                                  peak_finder.find_peaks(loaded.x, solution.estimate))
    seconds = {"response": solution.response_seconds, "solve": solution.solve_seconds,
               "total": solution.response_seconds + solution.solve_seconds}
    result: dict[str, Any] = {
        "version": version(),
        "input": loaded.source,
        "samples": len(loaded.x),
        "response_nonzeros": solution.nonzeros,
        "iterations": settings.iterations,
        "k": settings.k,
        "seconds": seconds,
        "counts": {"measured": float(loaded.y.sum()), "deconvolved": float(solution.estimate.sum())},
        "scaling": {"intensity": solution.scaling.intensity, "sensitivity": solution.scaling.sensitivity},
        "peaks": [{"measured": _peak(before), "deconvolved": _peak(after)} for before, after in rows],
        "output": settings.output,
        "plot": settings.plot,
    }
    if loaded.true_peaks is not None:
        result["seed"] = loaded.seed
        result["true_peaks"] = [{"position": p, "area": a} for p, a in loaded.true_peaks]
    return result


def _delimiter_for(path: str) -> str | None:
    lower = path.lower()
    if lower.endswith(".csv"):
        return ","
    if lower.endswith((".tsv", ".tab")):
        return "\t"
    return None


def table_writer(columns: tuple[NDArray[np.float64], ...], delimiter: str | None,
                 header: tuple[str, ...] | None, comment: str) -> output.Writer:
    """Columns as text that the text reader reads back to the same doubles (repr round-trips),
    written a block of rows at a time so a big result never sits in memory as one string."""
    joiner = delimiter if delimiter is not None else " "

    def write(file: BinaryIO) -> None:
        file.write(f"# {comment}\n".encode())
        if header is not None:
            file.write((joiner.join(header) + "\n").encode())
        for start in range(0, len(columns[0]), ROWS_PER_WRITE):
            block = zip(*(column[start:start + ROWS_PER_WRITE].tolist() for column in columns))
            file.write("".join(joiner.join(map(repr, row)) + "\n" for row in block).encode())

    return write


def _window(peak: dict[str, float], x: NDArray[np.float64]) -> tuple[float, float]:
    """Range of positions for a close-up: four widths either side of the peak."""
    step = float(x[-1] - x[0]) / max(1, len(x) - 1)
    half = 4.0 * max(peak["fwhm"], 3.0 * step)
    return peak["position"] - half, peak["position"] + half


def write(settings: Settings, plan: Plan, loaded: Loaded, solution: Solution, info: dict[str, Any],
          progress: Progress) -> None:
    estimate = solution.estimate
    not_finite = np.flatnonzero(~np.isfinite(estimate))
    if len(not_finite):
        # Such values would not read back as input: nothing is written.
        raise InputError(f"the result is not finite at {len(not_finite)} samples (first at position "
                         f"{float(loaded.x[not_finite[0]])!r}): nothing written")
    outputs: list[tuple[output.Target, output.Writer]] = []
    data = plan.targets.get("--output")
    if data is not None:
        table = loaded.table
        delimiter = table.delimiter if table is not None else _delimiter_for(data.path)
        header = table.header if table is not None else None
        comment = f"{PROG} {version()}: k={settings.k!r} iterations={settings.iterations}"
        outputs.append((data, table_writer((loaded.x, estimate), delimiter, header, comment)))
    picture = plan.targets.get("--plot")
    if picture is not None:
        assert plan.figure is not None
        from tarnex.deconvolve.plot import render

        file_format, figure = plan.figure
        title = f"{PROG}: {info['input']}, k={settings.k:g}, {settings.iterations} iterations"
        windows = [_window(row["measured"], loaded.x) for row in info["peaks"] if row["measured"] is not None]

        def draw(file: BinaryIO) -> None:
            render(file, file_format, figure, loaded.x, loaded.y, estimate, loaded.true_peaks, windows, title)

        outputs.append((picture, draw))
    with progress.step("writing"):
        output.write_all(outputs)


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
        source = STDIN_NAME if info["input"] == "-" else info["input"]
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


def report(settings: Settings, plan: Plan, info: dict[str, Any]) -> str:
    """The text for standard output: none when an output went there."""
    if any(target.kind == "stdout" for target in plan.targets.values()):
        return ""
    if settings.json:
        return json.dumps(_finite(info), indent=2, allow_nan=False) + "\n"
    return text_report(info)


def run(settings: Settings, stdin: BinaryIO, stdout: IO[str], progress: Progress, warn: Warn) -> None:
    plan = plan_outputs(settings)
    loaded = load(settings, stdin, progress)
    solution = solve(settings, loaded, progress, warn)
    info = summary(settings, loaded, solution)
    text = report(settings, plan, info)
    write(settings, plan, loaded, solution, info, progress)
    try:
        stdout.write(text)
        stdout.flush()
    except BrokenPipeError:
        raise
    except OSError as error:
        raise InputError(f"cannot write standard output: {error.strerror}") from None
