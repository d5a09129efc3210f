"""One run of the tool: load, solve, write, report; each step a function."""

from __future__ import annotations

import json
import math
import os
import stat
import time
from collections.abc import Callable
from dataclasses import dataclass
from importlib import metadata
from typing import IO, Any, BinaryIO

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve import analysis, output, response, scaling, signals, widths
from tarnex.deconvolve import peaks as peak_finder
from tarnex.deconvolve.errors import InputError, UsageError
from tarnex.deconvolve.progress import Progress
from tarnex.deconvolve.readers import Spectrum, SpectrumFileError, read_spectrum
from tarnex.deconvolve.readers.text import (
    STDIN_NAME,
    Table,
    check_positions,
    check_values,
    read_table,
    without_nonpositive_start,
)
from tarnex.deconvolve.resolution import DetectorLaw, TableLaw, Auto, segment_slices, segmented_response
from tarnex.deconvolve.synthetic import DEFAULT_K, synthetic_spectrum
from tarnex.deconvolve.textreport import text_report
from tarnex.utils.numerics.native import deconvolution as dc

PROG = "tarnex-deconvolve"
DISTRIBUTION = "tarnex-deconvolution"
# Beyond this many iterations a run takes long enough to ask for --force.
SANE_ITERATIONS = 100_000
ROWS_PER_WRITE = 1 << 16
# The text report lists this many of the most significant peaks; the JSON has them all.
REPORTED_PEAKS = 20

Warn = Callable[[str], None]


def version() -> str:
    try:
        return metadata.version(DISTRIBUTION)
    except metadata.PackageNotFoundError:
        return "(not installed)"


@dataclass(frozen=True)
class Settings:
    input: str | None
    k: float | None  # None: not given
    iterations: int
    sensitivity: str | None
    output: str | None
    plot: str | None
    json: bool
    force: bool
    fwhm: DetectorLaw | TableLaw | Auto | None = None  # None: not given
    spectrum: str | None = None
    significance: float = peak_finder.DEFAULT_SIGNIFICANCE


@dataclass(frozen=True)
class Loaded:
    source: str  # "synthetic", "-" or the input path
    x: NDArray[np.float64]
    y: NDArray[np.float64]
    sensitivity: NDArray[np.float64] | None  # None: all ones
    table: Table | None  # the input's delimiter and header, when it came from a text file
    true_peaks: tuple[tuple[float, float], ...] | None
    seed: int | None
    spectrum: Spectrum | None = None  # when it came from a spectrum file
    unit: str = ""  # of the axis: "keV", "channel", "m/z", or "" when a text file does not say
    label: str = "position"
    segments: tuple[slice, ...] = ()  # stretches between the gaps of the axis; () for one
    notes: tuple[str, ...] = ()  # what the reading left out or chose, said as warnings

    def parts(self) -> list[slice]:
        return list(self.segments) if self.segments else [slice(0, len(self.x))]


@dataclass(frozen=True)
class Solution:
    estimate: NDArray[np.float64]
    resolution: widths.Resolution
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
        spectrum = synthetic_spectrum(DEFAULT_K if settings.k is None else settings.k)
        return Loaded("synthetic", spectrum.x, spectrum.y, None, None, spectrum.peaks, spectrum.seed)
    table: Table | None = None
    note = None
    with progress.step("reading") as step:
        found = _spectrum_file(settings)
        if found is None:
            table = read_table(settings.input, stdin, (2,), "position and intensity", step.advance)
    if table is not None:
        full = table.columns[0]
        table, note = without_nonpositive_start(table)
        check_positions(table)
        check_values(table, 1, "intensity", positive=False)
        x, y = table.columns
    else:
        assert found is not None
        full = x = found.axis
        y = found.counts
    sensitivity = None
    if settings.sensitivity is not None:
        with progress.step("reading the sensitivity") as step:
            # matched against every row of the input, those left out included
            sensitivity = load_sensitivity(settings.sensitivity, full, stdin, step.advance)[len(full) - len(x):]
    if found is None:
        return Loaded(settings.input, x, y, sensitivity, table, None, None, notes=(note,) if note else ())
    segments = segment_slices(found.breaks, len(x)) if found.breaks else []
    return Loaded(settings.input, x, y, sensitivity, None, None, None, found, found.unit, found.label,
                  tuple(segments), found.notes)


def _spectrum_file(settings: Settings) -> Spectrum | None:
    """The input's spectrum when it is a spectrum file; None for text. Pipes and FIFOs are
    read as text: sniffing would consume what they hold."""
    assert settings.input is not None
    path = settings.input
    if path != "-":
        try:
            regular = stat.S_ISREG(os.stat(path).st_mode)
        except OSError:
            regular = True  # the reader names the problem
    if path == "-" or not regular:
        spectrum = None
    else:
        spectrum = read_spectrum(path, settings.spectrum)
    if spectrum is None and settings.spectrum is not None:
        raise UsageError(f"--spectrum chooses one spectrum of a file that holds several; {path!r} is a text file")
    return spectrum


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
    scaling.check_range(values, table.name)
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


def _resolution(settings: Settings, loaded: Loaded, progress: Progress, warn: Warn) -> widths.Resolution:
    """The widths, once the response they make is known to fit in memory."""
    synthetic = loaded.source == "synthetic"
    k = DEFAULT_K if synthetic and settings.k is None and settings.fwhm is None else settings.k
    with progress.step("settling the resolution"):  # long only when it is fitted to a big spectrum
        chosen = widths.choose(loaded.x, loaded.y, k=k, fwhm=settings.fwhm, spectrum=loaded.spectrum,
                               synthetic=synthetic, segments=loaded.parts(),
                               name=STDIN_NAME if loaded.source == "-" else loaded.source)
    for note in response.width_notes(loaded.x, chosen.fwhm, chosen.option()):
        warn(note)
    setting: float | str = chosen.k if chosen.source == "--k" and chosen.k is not None else chosen.option()
    response.check_fits(len(loaded.x), response.entries(loaded.x, chosen.sigma), setting)
    return chosen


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
    chosen = _resolution(settings, loaded, progress, warn)
    scale, y, sensitivity = _scaled(loaded, warn)
    with signals.abandon_on_signal():
        started = time.perf_counter()
        with progress.step("building the response"):
            # Rows end at the gaps of the axis: a removed run of zeros is not blurred across.
            # The builder takes only writable buffers; a reader may hand out a read-only view.
            axis = loaded.x if loaded.x.flags.writeable else loaded.x.copy()
            matrix = segmented_response(axis, chosen.sigma, loaded.segments or None)
        built = time.perf_counter()
        expected = _expected_seconds(settings, y, matrix, sensitivity)
        solve_started = time.perf_counter()
        with progress.step(f"{settings.iterations} iterations", expected):
            estimate = dc.ML_EM_cy(y, *matrix, sensitivity, settings.iterations)
        solved = time.perf_counter()
    if scale.result:
        estimate = np.ldexp(estimate, scale.result)
    return Solution(estimate, chosen, int(matrix[0][-1]), built - started, solved - solve_started, scale)


def check_finite(loaded: Loaded, solution: Solution) -> None:
    not_finite = np.flatnonzero(~np.isfinite(solution.estimate))
    if len(not_finite):
        # Such values would not read back as input: nothing is written.
        raise InputError(f"the result is not finite at {len(not_finite)} samples (first at position "
                         f"{float(loaded.x[not_finite[0]])!r}): nothing written")


def find(settings: Settings, loaded: Loaded, solution: Solution, progress: Progress) -> analysis.Found:
    with progress.step("finding peaks"):
        return analysis.analyse(loaded.x, loaded.y, solution.estimate, solution.resolution.fwhm, loaded.parts(),
                                settings.significance)


def _source(loaded: Loaded) -> dict[str, Any]:
    """What the input was: a spectrum file's calibration, times and title."""
    spectrum = loaded.spectrum
    if spectrum is None:
        return {}
    return {"title": spectrum.title, "calibration": None if spectrum.calibration is None else list(spectrum.calibration),
            "live_time": spectrum.live_time, "real_time": spectrum.real_time}


def _axis_name(loaded: Loaded) -> str:
    """The axis as a column heading: "energy/keV", "channel", "m/z", "position"."""
    name = loaded.label if loaded.label == "m/z" else loaded.label.lower()
    return name if not loaded.unit or loaded.unit.lower() == name else f"{name}/{loaded.unit}"


def summary(settings: Settings, loaded: Loaded, solution: Solution, found: analysis.Found) -> dict[str, Any]:
    seconds = {"response": solution.response_seconds, "solve": solution.solve_seconds,
               "total": solution.response_seconds + solution.solve_seconds}
    listed = {id(row[0] or row[1]) for row in analysis.most_significant(found, REPORTED_PEAKS)}
    result: dict[str, Any] = {
        "version": version(),
        "input": loaded.source,
        **_source(loaded),
        "samples": len(loaded.x),
        "unit": loaded.unit,
        "axis": _axis_name(loaded),
        "segments": len(loaded.parts()),
        "response_nonzeros": solution.nonzeros,
        "iterations": settings.iterations,
        "k": solution.resolution.k,
        "resolution": solution.resolution.as_dict(),
        "seconds": seconds,
        "counts": {"measured": float(loaded.y.sum()), "deconvolved": float(solution.estimate.sum())},
        "scaling": {"intensity": solution.scaling.intensity, "sensitivity": solution.scaling.sensitivity},
        "significance": settings.significance,
        "peaks": [{"measured": analysis.peak_dict(before), "deconvolved": analysis.peak_dict(after),
                   "listed": id(before or after) in listed} for before, after in found.rows],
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


def _comment(loaded: Loaded, solution: Solution, settings: Settings) -> str:
    unit = f" ({loaded.unit})" if loaded.unit else ""
    return (f"{PROG} {version()}: {loaded.label}{unit} and deconvolved intensity; "
            f"{solution.resolution.describe()}; iterations={settings.iterations}")


def write(settings: Settings, plan: Plan, loaded: Loaded, solution: Solution, found: analysis.Found,
          info: dict[str, Any], progress: Progress) -> None:
    estimate = solution.estimate
    outputs: list[tuple[output.Target, output.Writer]] = []
    data = plan.targets.get("--output")
    if data is not None:
        table = loaded.table
        delimiter = table.delimiter if table is not None else _delimiter_for(data.path)
        header = table.header if table is not None else None
        comment = _comment(loaded, solution, settings)
        outputs.append((data, table_writer((loaded.x, estimate), delimiter, header, comment)))
    picture = plan.targets.get("--plot")
    if picture is not None:
        assert plan.figure is not None
        from tarnex.deconvolve.plot import Picture, render

        file_format, figure = plan.figure
        name = STDIN_NAME if loaded.source == "-" else os.path.basename(loaded.source)
        title = f"{name}: {settings.iterations} iterations, {solution.resolution.source} resolution"
        scene = Picture(loaded.x, loaded.y, estimate, found, solution.resolution, loaded.unit, loaded.label,
                        title, loaded.true_peaks, loaded.parts())

        def draw(file: BinaryIO) -> None:
            render(file, file_format, figure, scene)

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


def report(settings: Settings, plan: Plan, info: dict[str, Any]) -> str:
    """The text for standard output: none when an output went there."""
    if any(target.kind == "stdout" for target in plan.targets.values()):
        return ""
    if settings.json:
        return json.dumps(_finite(info), indent=2, allow_nan=False) + "\n"
    return text_report(PROG, info)


def run(settings: Settings, stdin: BinaryIO, stdout: IO[str], progress: Progress, warn: Warn) -> None:
    plan = plan_outputs(settings)
    loaded = load(settings, stdin, progress)
    for note in loaded.notes:
        warn(note)
    scaling.check_total(loaded.y, STDIN_NAME if loaded.source == "-" else loaded.source)
    solution = solve(settings, loaded, progress, warn)
    check_finite(loaded, solution)
    found = find(settings, loaded, solution, progress)
    info = summary(settings, loaded, solution, found)
    text = report(settings, plan, info)
    write(settings, plan, loaded, solution, found, info, progress)
    try:
        stdout.write(text)
        stdout.flush()
    except BrokenPipeError:
        raise
    except OSError as error:
        raise InputError(f"cannot write standard output: {error.strerror}") from None
