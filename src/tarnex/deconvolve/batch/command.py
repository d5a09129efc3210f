"""A batch as the command line runs it: the inputs' selected spectra analysed in worker
processes, in input order, into one peak table (--peaks), one mzML file of deconvolved scans
(--output) and a line per spectrum on standard output (JSON Lines with --json).

Every output is staged and moved into place at the end (output.write_all), so an interrupted
batch writes nothing. Until then each worker writes its spectra's table rows and mzML
elements into spool files of its own, in a private directory this process makes and removes
on any way out (runtime.parts), and sends back only where they are; the end joins them in
order, and a worker that dies leaves only bytes no record names. A spectrum that fails is one warning line, the batch goes on, and the
run ends with status 1 after writing what the others gave.
"""

from __future__ import annotations

import contextlib
import os
import shutil
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from functools import partial
from typing import IO, TextIO

from tarnex.deconvolve.runtime import output, signals
from tarnex.deconvolve.runtime.about import version
from tarnex.deconvolve.batch.analysis import Job, Spooled, analyse_scan, spool_scan, spooled
from tarnex.deconvolve.batch.inputs import expand_inputs
from tarnex.deconvolve.readers.mzml.write import MzmlSpool
from tarnex.deconvolve.batch.run_law import with_run_laws
from tarnex.deconvolve.batch.scans import Item, Unreadable, is_mzml, readable_scans
from tarnex.deconvolve.batch.selection import Selection, parse_selection
from tarnex.deconvolve.batch.table import table_form
from tarnex.deconvolve.batch.table_spool import STDOUT_FORM, TableSpool
from tarnex.deconvolve.runtime.progress import Bar, progress_bar
from tarnex.deconvolve.runtime.errors import InputError, ToolError, UsageError
from tarnex.deconvolve.runtime.parts import Parts
from tarnex.deconvolve.identify.line_table import LineTable, load_lines
from tarnex.deconvolve.load import named_inputs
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


class _Collected:
    """What the workers' records give the outputs, as they come: the lines at once, the places
    of the mzML elements and table rows, which the outputs are joined from at the end."""

    def __init__(self, settings: Settings, plan: BatchPlan, stack: contextlib.ExitStack) -> None:
        self.settings = settings
        with signals.held():  # no signal between making the directory and registering its removal
            self.parts = Parts()
            stack.callback(self.parts.close)
        self.table = None if plan.table_form is None else TableSpool(plan.table_form, self.parts)
        self.scans = None
        if self.table is not None:
            stack.callback(_discard, self.table.close)
        if settings.output is not None:
            self.scans = MzmlSpool(plan.paths, version(), _run_id(plan.paths), self.parts)
            stack.callback(_discard, self.scans.close)
        self.text = not any(target.kind == "stdout" for target in plan.targets.values())
        self.numbers = {path: number for number, path in enumerate(plan.paths, start=1)}
        self.analysed = self.failed = self.passed = 0

    def take(self, record: Spooled, stdout: IO[str], warn: Warn) -> None:
        for note in record.notes:
            warn(note)
        if record.error is not None:
            self.failed += 1
            warn(f"{record.name}: {record.error}")
        elif not record.analysed:
            self.passed += 1  # nothing to deconvolve, its note said
            return
        else:
            self.analysed += 1
            if self.table is not None and record.rows is not None:
                self.table.add_part(record.rows)
            if self.scans is not None:
                for made in record.elements:
                    self.scans.add_part(made)
        if record.line is not None:
            output.write_text(stdout, record.line)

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


def _run_id(paths: list[str]) -> str:
    """The output run's id: the input's name without its extensions when there is one input."""
    if len(paths) != 1:
        return "batch"
    return os.path.basename(paths[0]).split(".")[0] or "run"


def run_batch(settings: Settings, stdout: IO[str], stderr: TextIO, warn: Warn) -> None:
    """Run the batch; InputError at the end (status 1) when a spectrum failed, after the
    outputs are written with the others."""
    plan = plan_batch(settings)
    if plan.total == 0:
        raise _none_selected(plan)
    # No more workers than spectra, when their number is known before reading.
    workers = settings.jobs if plan.total is None else min(settings.jobs or plan.total, plan.total)
    with contextlib.ExitStack() as stack:
        collected = _Collected(settings, plan, stack)
        job = Job(settings, plan.lines, profile=settings.output is not None, table=plan.table_form,
                  spool=collected.parts.directory, text=collected.text,
                  numbers=collected.numbers if len(collected.numbers) > 1 else {})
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
                 done: Callable[[], None]) -> Iterator[Spooled]:
    from tarnex.deconvolve.batch.workers import map_ordered  # multiprocessing only when a batch runs

    # A worker whose parent was killed removes the spool files it can no longer (nobody else will).
    orphaned = None if job.spool is None else partial(shutil.rmtree, job.spool, ignore_errors=True)
    return map_ordered(partial(spool_scan, job), items, workers=workers, done=done, lost=partial(_lost, job),
                       orphaned=orphaned)


def _lost(job: Job, item: Item, why: str) -> Spooled:
    """The record of a spectrum whose worker died analysing it (killed, or a crash): what the
    worker had written of it no record names, so no output holds it."""
    said = f"{item.source}: {why} while analysing it; a new worker took its place"
    return spooled(job, analyse_scan(job, Unreadable(item.source, said, item.index, item.header)))


def bar_warn(bar: Bar, warn: Warn) -> Warn:
    """Warnings written above the progress bar, not through it."""
    def say(note: str) -> None:
        with bar.above():
            warn(note)
    return say
