"""One run of the tool: plan the outputs, analyse the spectrum (analysis.py), report, write."""

from __future__ import annotations

import os
import sys
from dataclasses import dataclass
from typing import IO, Any, BinaryIO

from tarnex.deconvolve.analysis import analyse_spectrum
from tarnex.deconvolve.batch.scans import header_of, is_mzml
from tarnex.deconvolve.identify.line_table import LineTable, load_lines
from tarnex.deconvolve.identify.naming import Naming
from tarnex.deconvolve.load import Loaded, named_inputs
from tarnex.deconvolve.peaks.pairing import Found
from tarnex.deconvolve.report import plot
from tarnex.deconvolve.report.json import json_line, json_report
from tarnex.deconvolve.report.table import result_writer
from tarnex.deconvolve.report.text import text_report
from tarnex.deconvolve.runtime import output, signals
from tarnex.deconvolve.readers.mzml.samples import NotProfile
from tarnex.deconvolve.readers.mzml.write import OutSpectrum, write_mzml
from tarnex.deconvolve.runtime.about import PROG, version
from tarnex.deconvolve.runtime.errors import UsageError
from tarnex.deconvolve.runtime.progress import Progress
from tarnex.deconvolve.settings import Settings
from tarnex.deconvolve.solve import Solution, Warn


@dataclass(frozen=True, kw_only=True)
class Plan:
    targets: dict[str, output.Target]  # by option
    figure: tuple[str, Any] | None  # (picture format, Figure class) for --plot
    lines: LineTable | None  # --lines, read before any work


# What --output writes, by its file's extension: the deconvolved profile as mzML (for an
# mzML input), or as a text table.
MZML_OUTPUT = ".mzml"
TEXT_OUTPUTS = (".txt", ".csv", ".tsv", ".tab")


def _output_form(settings: Settings, target: output.Target) -> str:
    """"mzml" or "text" for the --output target; a file of another extension is refused.
    Standard output and streams (pipes, devices) take the text."""
    lower = target.path.lower()
    if target.kind == "file" and lower.endswith(MZML_OUTPUT):
        if settings.input in (None, "-") or not is_mzml(settings.input):
            raise UsageError(f"--output {target.path!r}: mzML is written for an mzML input, and "
                             f"{settings.input or 'the synthetic spectrum'!r} is not one; name a .txt, .csv or .tsv file")
        return "mzml"
    if target.kind == "file" and not lower.endswith(TEXT_OUTPUTS):
        raise UsageError(f"--output {target.path!r}: name a .txt, .csv or .tsv file (the deconvolved spectrum as "
                         "text), or .mzML for an mzML input")
    return "text"


def plan_outputs(settings: Settings) -> Plan:
    """Refuse, before any work, outputs that cannot be written or would overwrite an input."""
    named = {"--output": settings.output, "--plot": settings.plot}
    targets = {option: output.plan(option, path) for option, path in named.items() if path is not None}
    output.refuse_shared(list(targets.values()), named_inputs(settings))
    if "--output" in targets:
        _output_form(settings, targets["--output"])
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
    if data is not None and _output_form(settings, data) == "mzml":
        outputs.append((data, _mzml_writer(loaded, solution)))
    elif data is not None:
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


def _mzml_writer(loaded: Loaded, solution: Solution) -> output.Writer:
    """The deconvolved scan as mzML, with what the source says of it (its header)."""
    assert loaded.spectrum is not None
    header = header_of(loaded.source, loaded.spectrum.title)

    def write_file(file: BinaryIO) -> None:
        write_mzml(file, [OutSpectrum(header, loaded.x, solution.estimate)], 1, [loaded.source], version())

    return write_file


def report(settings: Settings, plan: Plan, info: dict[str, Any]) -> str:
    """The text for standard output: none when an output went there."""
    if any(target.kind == "stdout" for target in plan.targets.values()):
        return ""
    if settings.json:
        return json_report(info)
    return text_report(PROG, info)


def run(settings: Settings, stdin: BinaryIO, stdout: IO[str], progress: Progress, warn: Warn) -> None:
    plan = plan_outputs(settings)
    try:
        done = analyse_spectrum(settings, plan.lines, stdin, progress, warn)
    except NotProfile as passed:  # nothing to deconvolve: said in one line, not a failure
        warn(f"{passed}; passed over")
        if settings.json:  # a script reading the report hears it too
            output.write_text(stdout, json_line({"input": settings.input, "spectrum": settings.spectrum,
                                                 "passed_over": str(passed)}))
        return
    text = report(settings, plan, done.info)
    if stdout is not sys.stdout:  # a caller's own stream (a test's, an embedding's) takes the report itself
        write(settings, plan, done.loaded, done.solution, done.found, done.naming, progress)
        output.write_text(stdout, text)
        return
    write(settings, plan, done.loaded, done.solution, done.found, done.naming, progress, text)
