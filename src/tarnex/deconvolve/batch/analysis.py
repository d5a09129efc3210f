"""One spectrum of a batch analysed, in a worker process or in the tool's own: the single run's
analysis (analysis.analyse_spectrum) on a spectrum already read (or read here, from a ScanAt), with the law
settled for its run where there is one, its failure caught and said in a line.

analyse_scan gives an Outcome: the spectrum's table key, the run's summary (its peaks among
it), the notes the analysis warned of, and the deconvolved profile when the batch writes mzML.
spool_scan is what the batch's workers call, by name: the same analysis, but the spectrum's
parts of the outputs (its mzML elements, its table rows, its line on standard output) are
made here, the first two written into this process's spool files (runtime.parts), and what
goes back to the parent is a small record of them (Spooled).
"""

from __future__ import annotations

import contextlib
import io
import warnings
from collections.abc import Iterator
from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.readers.mzml.write import Element, OutSpectrum, Spooled as SpooledElement, element, \
    spool_elements, with_id
from tarnex.deconvolve.batch.scans import Item, ScanAt, Unreadable, read_scan_at
from tarnex.deconvolve.readers.mzml.headers import ScanHeader
from tarnex.deconvolve.readers.mzml.samples import NotProfile
from tarnex.deconvolve.batch.table import TEXT_FORMS, Row, peak_fields, rendered_rows, spectrum_key, unread_key
from tarnex.deconvolve.batch.table_spool import Rendered, SpooledRows, spool_rows
from tarnex.deconvolve.report.json import json_line
from tarnex.deconvolve.runtime.errors import InputError, ToolError
from tarnex.deconvolve.runtime.output import reason
from tarnex.deconvolve.runtime.logs import warning_text
from tarnex.deconvolve.identify.line_table import LineTable
from tarnex.deconvolve.runtime.progress import Progress
from tarnex.deconvolve.analysis import analyse_spectrum
from tarnex.deconvolve.settings import Settings


@dataclass(frozen=True)
class Job:
    """What every spectrum of the batch shares: the settings, the --lines table, whether the
    deconvolved profile is wanted back (for --output), and the text form of --peaks, whose rows
    are then written here (table.TEXT_FORMS), where the spectra are analysed side by side."""

    settings: Settings
    lines: LineTable | None = None
    profile: bool = False
    table: str | None = None
    # For spool_scan: the private directory of the spool files, whether the spectrum's line on
    # standard output is wanted, and each input's number (from 1) when there are several.
    spool: str | None = None
    text: bool = True
    numbers: dict[str, int] = field(default_factory=dict)


@dataclass(frozen=True)
class Outcome:
    name: str  # the spectrum as messages name it
    key: Row | None  # its table key (table.spectrum_key); None for a file not read
    header: ScanHeader | None
    notes: tuple[str, ...] = ()
    info: dict[str, Any] | None = None  # the single run's summary; None when it failed
    error: str | None = None
    profile: Element | None = None  # the deconvolved profile's element of the mzML output, made here
    rows: Rendered | None = None  # its rows of a text --peaks table, for the fields it has


def scan_name(source: str, index: int | None, header: ScanHeader | None) -> str:
    """"run.mzML spectrum 3 (controllerType=0 ... scan=4)", or a detector file's path alone."""
    if header is None:
        return source if index in (None, 0) else f"{source} spectrum {index}"
    return f"{source} spectrum {index} ({header.native_id})" if header.native_id else f"{source} spectrum {index}"


def _own_line(note: str, source: str, name: str) -> str:
    """A note as a line of the batch: named after the spectrum, not only after its file."""
    return f"{name}: {note.removeprefix(f'{source}: ')}"


def _error_text(error: Exception) -> str:
    if isinstance(error, ToolError):
        return str(error)
    if isinstance(error, MemoryError):
        return "out of memory"
    return f"{type(error).__name__}: {' '.join(str(error).split())}"


def analyse_scan(job: Job, item: Item) -> Outcome:
    """The Outcome of one item; a failure is caught here, so the batch goes on."""
    if isinstance(item, ScanAt):
        item = read_scan_at(item)
    if isinstance(item, Unreadable):
        key = None if item.index is None else unread_key(item)
        return Outcome(name=scan_name(item.source, item.index, item.header), key=key, header=item.header,
                       error=item.message.removeprefix(f"{item.source}: "))
    name = scan_name(item.source, item.index, item.header)
    notes: list[str] = []
    settings = replace(job.settings, input=item.source, spectrum=None)
    if item.law is not None:
        settings = replace(settings, fwhm=item.law)
    if not item.checks_law:
        settings = replace(settings, check_law=False)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            done = analyse_spectrum(settings, job.lines, io.BytesIO(), Progress(io.StringIO()), notes.append,
                                    item.spectrum)
    except NotProfile as passed:  # nothing to deconvolve: a note, not a failure
        return Outcome(name=name, key=spectrum_key(item), header=item.header,
                       notes=(*(_own_line(note, item.source, name) for note in notes),
                              _own_line(f"{passed}; passed over", item.source, name)))
    except Exception as error:  # one spectrum's fault, of whatever kind, is not the batch's
        return Outcome(name=name, key=spectrum_key(item), header=item.header, error=_error_text(error),
                       notes=tuple(_own_line(note, item.source, name) for note in notes))
    notes += [warning_text(warning.message, warning.category) for warning in caught]
    profile = element(OutSpectrum(item.header, done.loaded.x, done.solution.estimate)) \
        if job.profile and item.header is not None else None
    key = spectrum_key(item)
    return Outcome(name=name, key=key, header=item.header, info=done.info, profile=profile,
                   rows=_rows(job.table, key, done.info["peaks"]),
                   notes=tuple(_own_line(note, item.source, name) for note in notes))


def _rows(form: str | None, key: Row, peaks: list[dict[str, Any]]) -> Rendered | None:
    if form not in TEXT_FORMS:
        return None
    fields = peak_fields(peaks)
    return Rendered(form, fields, rendered_rows(form, key, peaks, fields))


@dataclass(frozen=True)
class Spooled:
    """A spectrum's Outcome as the parent of a batch takes it: its outputs already made, the
    mzML elements and table rows in spool files (runtime.parts) and only their places here."""

    name: str
    key: Row | None
    notes: tuple[str, ...]
    error: str | None = None
    analysed: bool = False  # False with no error: passed over, its notes say why
    line: str | None = None  # its line on standard output (JSON with --json)
    elements: tuple[SpooledElement, ...] = ()
    rows: SpooledRows | None = None


def spool_scan(job: Job, item: Item) -> Spooled:
    """analyse_scan, the spectrum's parts of the outputs written into this process's spool
    files of job.spool; InputError (the batch's end) when they cannot be written."""
    return spooled(job, analyse_scan(job, item))


def spooled(job: Job, outcome: Outcome) -> Spooled:
    """The record of an outcome, its outputs made and (but for its line) written into spool files."""
    settings = job.settings
    if outcome.error is not None:
        line = json_line({"spectrum": outcome.key or {"file": outcome.name}, "error": outcome.error}) \
            if settings.json else None
        return Spooled(outcome.name, outcome.key, outcome.notes, error=outcome.error, line=line)
    if outcome.info is None:
        return Spooled(outcome.name, outcome.key, outcome.notes)
    assert outcome.key is not None and job.spool is not None
    rows = elements = None
    if job.table is not None:
        with _spooling("--peaks"):
            rows = spool_rows(job.spool, job.table, outcome.key, outcome.info["peaks"], outcome.rows)
    if outcome.header is not None and outcome.profile is not None:
        header, profile = _own_ids(job.numbers, outcome.key["file"], outcome.header, outcome.profile)
        with _spooling("--output"):
            elements = spool_elements(job.spool, profile, header,
                                      centroids(outcome.info) if settings.centroids else None)
    line = None
    if job.text:
        line = json_line({"spectrum": outcome.key, **outcome.info}) if settings.json else _text_line(outcome)
    return Spooled(outcome.name, outcome.key, outcome.notes, analysed=True, line=line,
                   elements=tuple(elements or ()), rows=rows)


@contextlib.contextmanager
def _spooling(option: str) -> Iterator[None]:
    """A failing write to the spool files an output waits in, said of that output."""
    try:
        yield
    except OSError as error:
        raise InputError(f"cannot hold {option} in a temporary file until the batch ends: "
                         f"{reason(error)}; nothing written") from None


def _own_ids(numbers: dict[str, int], source: str, header: ScanHeader, profile: Element) -> tuple[ScanHeader, Element]:
    """With several inputs, a scan's id after its input's number (input=N, from 1), since
    two runs' scans may share ids and an mzML file's ids must be unique; one input's stay."""
    if len(numbers) < 2:
        return header, profile
    native_id = f"input={numbers[source]} {header.native_id}"
    return replace(header, native_id=native_id), with_id(profile, native_id)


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
