"""A batch as the command line runs it: the inputs' selected spectra analysed in worker
processes, in input order, into one peak table (--peaks), one mzML file of deconvolved scans
(--output) and a line per spectrum on standard output (JSON Lines with --json).

Every output is staged and moved into place at the end (output.write_all), so an interrupted
batch writes nothing; until then the table and the scans wait in temporary files that are
deleted on any way out. A spectrum that fails is one warning line, the batch goes on, and the
run ends with status 1 after writing what the others gave.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass, replace
from functools import partial
from typing import IO, Any, TextIO

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.runtime import output
from tarnex.deconvolve.runtime.about import version
from tarnex.deconvolve.batch.analysis import Job, Outcome, analyse_scan
from tarnex.deconvolve.batch.inputs import expand_inputs
from tarnex.deconvolve.readers.mzml.headers import ScanHeader
from tarnex.deconvolve.readers.mzml.write import Element, MzmlSpool, with_id
from tarnex.deconvolve.batch.run_law import with_run_laws
from tarnex.deconvolve.batch.scans import Item, Unreadable, is_mzml, readable_scans
from tarnex.deconvolve.batch.selection import Selection, parse_selection
from tarnex.deconvolve.batch.table import table_form
from tarnex.deconvolve.batch.table_spool import STDOUT_FORM, TableSpool
from tarnex.deconvolve.runtime.progress import Bar, progress_bar
from tarnex.deconvolve.runtime.errors import InputError, ToolError, UsageError
from tarnex.deconvolve.identify.line_table import LineTable, load_lines
from tarnex.deconvolve.load import named_inputs
from tarnex.deconvolve.report.json import json_line
from tarnex.deconvolve.settings import Settings
from tarnex.deconvolve.solve import Warn

EVERY_SPECTRUM = "all"  # a batch's selection when --spectrum is not given
TABLE_FORMS = ".csv, .jsonl or .parquet"


@dataclass(frozen=True, kw_only=True)
class BatchPlan:
    paths: list[str]
    selection: Selection
    targets: dict[str, output.Target]  # by option
    table_form: str | None  # of --peaks
    lines: LineTable | None
    total: int | None  # spectra the bar counts to, when known before reading (detector files)


def _table_form(path: str) -> str:
    if path == output.STDOUT:
        return STDOUT_FORM
    form = table_form(path)
    if form is None:
        raise UsageError(f"--peaks {path!r}: name a {TABLE_FORMS} file (or '-' for CSV on standard output)")
    return form


def _refuse_for_batch(settings: Settings, paths: list[str]) -> None:
    if settings.plot is not None:
        raise UsageError("--plot draws one spectrum: it is refused in a batch (several spectra or inputs)")
    if output.STDOUT in paths or settings.sensitivity == output.STDOUT:
        raise UsageError("standard input cannot feed a batch: name files")
    if settings.output is not None:
        detector = next((path for path in paths if _is_mzml(path) is False), None)
        if detector is not None:
            raise UsageError(f"--output in a batch writes the deconvolved scans of mzML inputs as mzML; {detector!r} "
                             "is not mzML (deconvolve a detector file on its own to write its spectrum)")
    elif settings.centroids:
        raise UsageError("--centroids adds each scan's peak list to the mzML --output: give --output")


def _is_mzml(path: str) -> bool | None:
    """Whether an input is mzML; None for one whose content cannot be told (empty, not
    well-formed, another kind of XML): that is its own fault, said as its turn comes, not a
    reason to refuse the batch."""
    try:
        return is_mzml(path)
    except ToolError:
        return None


def plan_batch(settings: Settings) -> BatchPlan:
    """The batch's inputs, selection and outputs, each refused before any work when it cannot be."""
    try:
        selection = parse_selection(settings.spectrum if settings.spectrum is not None else EVERY_SPECTRUM)
    except ValueError as error:
        raise UsageError(f"--spectrum: {error}") from None
    paths = expand_inputs(settings.inputs)
    _refuse_for_batch(settings, paths)
    named = {"--output": settings.output, "--peaks": settings.peaks}
    targets = {option: output.plan(option, path) for option, path in named.items() if path is not None}
    output.refuse_shared(list(targets.values()), [("input", path) for path in paths] + named_inputs(settings))
    if settings.json and any(target.kind == "stdout" for target in targets.values()):
        raise UsageError("--json and an output on standard output cannot share it")
    form = None if settings.peaks is None else _table_form(settings.peaks)
    lines = None if settings.lines is None else load_lines(settings.lines)
    detector_only = not any(_is_mzml(path) for path in paths)
    total = (len(paths) if selection(0, None, None) else 0) if detector_only else None
    return BatchPlan(paths=paths, selection=selection, targets=targets, table_form=form, lines=lines, total=total)


def centroids(info: dict[str, Any]) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """(m/z, height) of the deconvolved peaks, ascending in m/z: the scan's peak list."""
    peaks = [entry["deconvolved"] for entry in info["peaks"] if entry.get("deconvolved")]
    peaks.sort(key=lambda peak: peak["position"])
    return (np.array([peak["position"] for peak in peaks], dtype=np.float64),
            np.array([peak["height"] for peak in peaks], dtype=np.float64))


def _text_line(outcome: Outcome) -> str:
    assert outcome.info is not None
    peaks = outcome.info["peaks"]
    listed = sum(1 for entry in peaks if entry.get("listed"))
    resolution = outcome.info.get("resolution", {}).get("description", "")
    return f"{outcome.name}: {len(peaks)} peaks ({listed} listed); {resolution}\n"


class _Collected:
    """What the outcomes give the outputs, as they come."""

    def __init__(self, settings: Settings, plan: BatchPlan, stack: contextlib.ExitStack) -> None:
        self.settings = settings
        self.table = None if plan.table_form is None else TableSpool(plan.table_form)
        self.scans = None
        if self.table is not None:
            stack.callback(_discard, self.table.close)
        if settings.output is not None:
            self.scans = MzmlSpool(plan.paths, version(), _run_id(plan.paths))
            stack.callback(_discard, self.scans.close)
        self.text = not any(target.kind == "stdout" for target in plan.targets.values())
        self.numbers = {path: number for number, path in enumerate(plan.paths, start=1)}
        self.analysed = self.failed = self.passed = 0

    def take(self, outcome: Outcome, stdout: IO[str], warn: Warn) -> None:
        for note in outcome.notes:
            warn(note)
        if outcome.error is not None:
            self.failed += 1
            warn(f"{outcome.name}: {outcome.error}")
            if self.settings.json:
                output.write_text(stdout, json_line({"spectrum": outcome.key or {"file": outcome.name},
                                                     "error": outcome.error}))
            return
        if outcome.info is None:
            self.passed += 1  # nothing to deconvolve, its note said
            return
        assert outcome.key is not None
        self.analysed += 1
        if self.table is not None:
            with _spooling("--peaks"):
                self.table.add(outcome.key, outcome.info["peaks"], outcome.rows)
        if self.scans is not None and outcome.header is not None and outcome.profile is not None:
            header, profile = self._own_ids(outcome.key["file"], outcome.header, outcome.profile)
            with _spooling("--output"):
                self.scans.add_element(profile, header,
                                       centroids=centroids(outcome.info) if self.settings.centroids else None)
        if self.text:
            output.write_text(stdout, json_line({"spectrum": outcome.key, **outcome.info}) if self.settings.json
                              else _text_line(outcome))

    def _own_ids(self, source: str, header: ScanHeader, profile: Element) -> tuple[ScanHeader, Element]:
        """With several inputs, a scan's id after its input's number (input=N, from 1), since
        two runs' scans may share ids and an mzML file's ids must be unique; one input's stay."""
        if len(self.numbers) < 2:
            return header, profile
        native_id = f"input={self.numbers[source]} {header.native_id}"
        return replace(header, native_id=native_id), with_id(profile, native_id)

    def writers(self, plan: BatchPlan) -> list[tuple[output.Target, output.Writer]]:
        writers: list[tuple[output.Target, output.Writer]] = []
        if self.table is not None:
            writers.append((plan.targets["--peaks"], self.table.write))
        if self.scans is not None:
            writers.append((plan.targets["--output"], self.scans.write))
        return writers


def _discard(close: Callable[[], None]) -> None:
    """Close a spool whose content is done with: what its buffer still held, and failed to
    write, is lost with it, and must not hide why the run ends."""
    with contextlib.suppress(OSError):
        close()


@contextlib.contextmanager
def _spooling(option: str) -> Iterator[None]:
    """A failing write to the temporary file an output waits in, said of that output."""
    try:
        yield
    except OSError as error:
        raise InputError(f"cannot hold {option} in a temporary file until the batch ends: "
                         f"{output.reason(error)}; nothing written") from None


def _run_id(paths: list[str]) -> str:
    """The output run's id: the input's name without its extensions when there is one input."""
    if len(paths) != 1:
        return "batch"
    return os.path.basename(paths[0]).split(".")[0] or "run"


def run_batch(settings: Settings, stdout: IO[str], stderr: TextIO, warn: Warn) -> None:
    """Run the batch; InputError at the end (status 1) when a spectrum failed, after the
    outputs are written with the others."""
    plan = plan_batch(settings)
    job = Job(settings, plan.lines, profile=settings.output is not None, table=plan.table_form)
    if plan.total == 0:
        raise _none_selected(plan)
    # No more workers than spectra, when their number is known before reading.
    workers = settings.jobs if plan.total is None else min(settings.jobs or plan.total, plan.total)
    with contextlib.ExitStack() as stack:
        collected = _Collected(settings, plan, stack)
        with progress_bar(plan.total, stderr) as bar:
            say = bar_warn(bar, warn)
            items = with_run_laws(readable_scans(plan.paths, plan.selection, say), settings)
            for outcome in map_outcomes(job, items, workers, bar.tick):
                with bar.above():  # standard output may be the bar's terminal too
                    collected.take(outcome, stdout, warn)
        if collected.analysed + collected.failed + collected.passed == 0:
            raise _none_selected(plan)
        if collected.analysed + collected.failed == 0:
            warn(f"every one of the {collected.passed} spectra was passed over (named above); nothing written")
            return
        if collected.analysed == 0:
            raise InputError(f"every one of the {collected.failed} spectra failed (named above); nothing written")
        output.write_all(collected.writers(plan))
    if collected.failed:
        raise InputError(f"{collected.failed} of {collected.analysed + collected.failed} spectra failed (named "
                         "above); the outputs hold the others")


def _none_selected(plan: BatchPlan) -> InputError:
    return InputError(f"--spectrum {plan.selection.text}: no spectrum of the inputs is selected; nothing written")


def map_outcomes(job: Job, items: Iterable[Item], workers: int | None,
                 done: Callable[[], None]) -> Iterator[Outcome]:
    from tarnex.deconvolve.batch.workers import map_ordered  # multiprocessing only when a batch runs

    return map_ordered(partial(analyse_scan, job), items, workers=workers, done=done, lost=partial(_lost, job))


def _lost(job: Job, item: Item, why: str) -> Outcome:
    """The outcome of a spectrum whose worker died analysing it (killed, or a crash)."""
    said = f"{item.source}: {why} while analysing it; a new worker took its place"
    return analyse_scan(job, Unreadable(item.source, said, item.index, item.header))


def bar_warn(bar: Bar, warn: Warn) -> Warn:
    """Warnings written above the progress bar, not through it."""
    def say(note: str) -> None:
        with bar.above():
            warn(note)
    return say
