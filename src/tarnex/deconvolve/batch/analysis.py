"""One spectrum of a batch analysed, in a worker process or in the tool's own: the single run's
analysis (analysis.analyse_spectrum) on a spectrum already read (or read here, from a ScanAt), with the law
settled for its run where there is one, its failure caught and said in a line.

analyse_scan is what the workers call, by name; what it returns is small and picklable: the
spectrum's table key, the run's summary (its peaks among it), the notes the analysis warned
of, and the deconvolved profile when the batch writes mzML.
"""

from __future__ import annotations

import io
import warnings
from dataclasses import dataclass, replace
from typing import Any

from tarnex.deconvolve.readers.mzml.write import Element, OutSpectrum, element
from tarnex.deconvolve.batch.scans import Item, ScanAt, Unreadable, read_scan_at
from tarnex.deconvolve.readers.mzml.headers import ScanHeader
from tarnex.deconvolve.readers.mzml.samples import NotProfile
from tarnex.deconvolve.batch.table import TEXT_FORMS, Row, peak_fields, rendered_rows, spectrum_key, unread_key
from tarnex.deconvolve.batch.table_spool import Rendered
from tarnex.deconvolve.runtime.errors import ToolError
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
