"""One run of the tool, step by step: plan the outputs, load, solve, find the peaks, name them,
report, write."""

from __future__ import annotations

import os
from dataclasses import dataclass, replace
from typing import IO, Any, BinaryIO

import numpy as np

from tarnex.deconvolve.runtime import output, signals
from tarnex.deconvolve import scaling
from tarnex.deconvolve.runtime.about import PROG
from tarnex.deconvolve.runtime.errors import InputError, UsageError
from tarnex.deconvolve.identify.naming import Naming, lines_table, name_peaks, recalibrated
from tarnex.deconvolve.identify.line_table import LineTable, load_lines
from tarnex.deconvolve.load import Loaded, load, named_inputs
from tarnex.deconvolve.peaks.pairing import Found, analyse
from tarnex.deconvolve.runtime.progress import Progress
from tarnex.deconvolve.readers import Spectrum
from tarnex.deconvolve.readers.text import STDIN_NAME
from tarnex.deconvolve.report.json import json_report, summary
from tarnex.deconvolve.report import plot
from tarnex.deconvolve.report.table import result_writer
from tarnex.deconvolve.report.text import text_report
from tarnex.deconvolve.settings import Settings
from tarnex.deconvolve.solve import Solution, Warn, solve


@dataclass(frozen=True, kw_only=True)
class Plan:
    targets: dict[str, output.Target]  # by option
    figure: tuple[str, Any] | None  # (picture format, Figure class) for --plot
    lines: LineTable | None  # --lines, read before any work


def plan_outputs(settings: Settings) -> Plan:
    """Refuse, before any work, outputs that cannot be written or would overwrite an input."""
    named = {"--output": settings.output, "--plot": settings.plot}
    targets = {option: output.plan(option, path) for option, path in named.items() if path is not None}
    output.refuse_shared(list(targets.values()), named_inputs(settings))
    if settings.json and any(target.kind == "stdout" for target in targets.values()):
        raise UsageError("--json and an output on standard output cannot share it")
    figure = None
    if settings.plot is not None:
        with signals.held():  # an interrupted import of matplotlib can crash the interpreter's exit
            figure = plot.require_matplotlib(settings.plot)
    lines = None if settings.lines is None else load_lines(settings.lines)
    return Plan(targets=targets, figure=figure, lines=lines)


def check_finite(loaded: Loaded, solution: Solution) -> None:
    not_finite = np.flatnonzero(~np.isfinite(solution.estimate))
    if len(not_finite):
        # Such values would not read back as input: nothing is written.
        raise InputError(f"the result is not finite at {len(not_finite)} samples (first at position "
                         f"{float(loaded.x[not_finite[0]])!r}): nothing written")


def find(settings: Settings, loaded: Loaded, solution: Solution, progress: Progress) -> Found:
    with progress.step("finding peaks"):
        return analyse(loaded.x, loaded.y, solution.estimate, solution.resolution.fwhm, loaded.parts(),
                       settings.significance, loaded.variance)


def name(settings: Settings, lines: LineTable | None, loaded: Loaded, solution: Solution, found: Found,
         progress: Progress, warn: Warn) -> tuple[Loaded, Found, Naming]:
    """The peaks' lines (or, for mass spectra, their reading); with --recalibrate, the axis and
    the peaks moved to the calibration the lines measure."""
    with progress.step("naming peaks"):
        table = lines_table(lines, loaded.unit)
        naming = name_peaks(loaded.x, loaded.y, loaded.unit, found, loaded.parts(), solution.resolution.fwhm, table,
                            settings.recalibrate)
    if not settings.recalibrate:
        return loaded, found, naming
    if naming.applied is None:
        warn("--recalibrate: no calibration measured (fewer than two identified lines): positions as in the file")
        return loaded, found, naming
    x, moved = recalibrated(loaded.x, found, naming.applied)
    return replace(loaded, x=x), moved, naming


def write(settings: Settings, plan: Plan, loaded: Loaded, solution: Solution, found: Found, naming: Naming,
          progress: Progress) -> None:
    outputs: list[tuple[output.Target, output.Writer]] = []
    data = plan.targets.get("--output")
    if data is not None:
        outputs.append((data, result_writer(settings, loaded, solution, data.path)))
    picture = plan.targets.get("--plot")
    if picture is not None:
        assert plan.figure is not None
        file_format, figure = plan.figure
        name = STDIN_NAME if loaded.source == "-" else os.path.basename(loaded.source)
        title = f"{name}: {settings.iterations} iterations, {solution.resolution.source} resolution"
        scene = plot.Picture(x=loaded.x, measured=loaded.y, deconvolved=solution.estimate, found=found,
                             resolution=solution.resolution, unit=loaded.unit, label=loaded.label, title=title,
                             true_peaks=loaded.true_peaks, segments=loaded.parts(), naming=naming)

        def draw(file: BinaryIO) -> None:
            plot.render(file, file_format, figure, scene)

        outputs.append((picture, draw))
    with progress.step("writing"):
        output.write_all(outputs)


def report(settings: Settings, plan: Plan, info: dict[str, Any]) -> str:
    """The text for standard output: none when an output went there."""
    if any(target.kind == "stdout" for target in plan.targets.values()):
        return ""
    if settings.json:
        return json_report(info)
    return text_report(PROG, info)


@dataclass(frozen=True, kw_only=True)
class Analysis:
    """One spectrum analysed: what was loaded (on the recalibrated axis with --recalibrate), its
    solution, its peaks and their names, and the summary the reports are made of."""

    loaded: Loaded
    solution: Solution
    found: Found
    naming: Naming
    info: dict[str, Any]


def analyse_spectrum(settings: Settings, lines: LineTable | None, stdin: BinaryIO, progress: Progress, warn: Warn,
            given: Spectrum | None = None) -> Analysis:
    """Load, solve, find, name, summarise: the work on one spectrum, for a single run and for
    each spectrum of a batch alike. `given`: a spectrum already read, instead of settings.input."""
    loaded = load(settings, stdin, progress, given)
    for note in loaded.notes:
        warn(note)
    scaling.check_total(loaded.y, STDIN_NAME if loaded.source == "-" else loaded.source)
    solution = solve(settings, loaded, progress, warn)
    check_finite(loaded, solution)
    found = find(settings, loaded, solution, progress)
    loaded, found, naming = name(settings, lines, loaded, solution, found, progress, warn)
    info = summary(settings, loaded, solution, found, naming)
    return Analysis(loaded=loaded, solution=solution, found=found, naming=naming, info=info)


def run(settings: Settings, stdin: BinaryIO, stdout: IO[str], progress: Progress, warn: Warn) -> None:
    plan = plan_outputs(settings)
    done = analyse_spectrum(settings, plan.lines, stdin, progress, warn)
    text = report(settings, plan, done.info)
    write(settings, plan, done.loaded, done.solution, done.found, done.naming, progress)
    try:
        stdout.write(text)
        stdout.flush()
    except BrokenPipeError:
        raise
    except OSError as error:
        raise InputError(f"cannot write standard output: {error.strerror}") from None
