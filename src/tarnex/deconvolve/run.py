"""One run of the tool: plan the outputs, analyse the spectrum (analysis.py), report, write."""

from __future__ import annotations

import os
import sys
from dataclasses import dataclass
from typing import IO, Any, BinaryIO

from tarnex.deconvolve.analysis import analyse_spectrum
from tarnex.deconvolve.identify.line_table import LineTable, load_lines
from tarnex.deconvolve.identify.naming import Naming
from tarnex.deconvolve.load import Loaded, named_inputs
from tarnex.deconvolve.peaks.pairing import Found
from tarnex.deconvolve.report import plot
from tarnex.deconvolve.report.json import json_report
from tarnex.deconvolve.report.table import result_writer
from tarnex.deconvolve.report.text import text_report
from tarnex.deconvolve.runtime import output, signals
from tarnex.deconvolve.runtime.about import PROG
from tarnex.deconvolve.runtime.errors import UsageError
from tarnex.deconvolve.runtime.progress import Progress
from tarnex.deconvolve.settings import Settings
from tarnex.deconvolve.solve import Solution, Warn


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


def write(settings: Settings, plan: Plan, loaded: Loaded, solution: Solution, found: Found, naming: Naming,
          progress: Progress, text: str = "") -> None:
    """The outputs and the report `text` on standard output, committed as one step."""
    outputs: list[tuple[output.Target, output.Writer]] = []
    if text:
        outputs.append((output.REPORT, output.text_writer(text)))
    data = plan.targets.get("--output")
    if data is not None:
        outputs.append((data, result_writer(settings, loaded, solution, data.path)))
    picture = plan.targets.get("--plot")
    if picture is not None:
        assert plan.figure is not None
        file_format, figure = plan.figure
        name = os.path.basename(loaded.name)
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


def run(settings: Settings, stdin: BinaryIO, stdout: IO[str], progress: Progress, warn: Warn) -> None:
    plan = plan_outputs(settings)
    done = analyse_spectrum(settings, plan.lines, stdin, progress, warn)
    text = report(settings, plan, done.info)
    if stdout is not sys.stdout:  # a caller's own stream (a test's, an embedding's) takes the report itself
        write(settings, plan, done.loaded, done.solution, done.found, done.naming, progress)
        output.write_text(stdout, text)
        return
    write(settings, plan, done.loaded, done.solution, done.found, done.naming, progress, text)
