"""The selected spectra of the inputs, read one after another.

iter_scans reads an mzML file scan by scan with pymzml, which drops each scan's XML once its
Spectrum is made, so memory stays at a few scans whatever the run's size. A batch
(readable_scans) reads less where it runs: only the head of each scan's element (its id,
level, times, precursors: what selects it and what its output keeps), found by the file's
index or a scan of it (readers/mzml/offsets.py), and hands on a ScanAt; read_scan_at decodes its arrays in
the worker that analyses it (readers/mzml/element.py). A gzipped file cannot be read by ranges and
goes the first way. A scan stated centroided is passed over (deconvolution needs a profile);
any other fault of a selected scan is an error. A detector file holds one spectrum, at index 0,
with no MS level or scan number.
"""

from __future__ import annotations

import os
import xml.etree.ElementTree as ET
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from typing import Any

from tarnex.deconvolve.readers.mzml import offsets
from tarnex.deconvolve.batch.selection import Selection
from tarnex.deconvolve.runtime.errors import InputError, ToolError
from tarnex.deconvolve.readers.registry import read_spectrum
from tarnex.deconvolve.readers.spectrum import Spectrum, SpectrumFileError
from tarnex.deconvolve.readers.mzml import read as mzml
from tarnex.deconvolve.readers.mzml.headers import ScanHeader, scan_header
from tarnex.deconvolve.readers.mzml.element import ElementEntry
from tarnex.deconvolve.readers.registry import format_of
from tarnex.deconvolve.resolution.laws import RunLaw



@dataclass(frozen=True, eq=False)
class Scan:
    """One selected spectrum and where it comes from (picklable, for worker processes).

    source: the file's path; index: the spectrum's place in the file, from 0; header: mzML
    only; live_time, real_time (seconds) and start (acquisition start, ISO 8601): detector
    files, where the reader has them; law: the resolution law settled for its run, if any;
    checks_law: whether its analysis checks a law given by --k or --fwhm (its run's first scan).
    """

    source: str
    index: int
    spectrum: Spectrum
    header: ScanHeader | None = None
    live_time: float | None = None
    real_time: float | None = None
    start: str | None = None
    law: RunLaw | None = None
    checks_law: bool = True


@dataclass(frozen=True)
class ScanAt:
    """A selected scan of an mzML file not read yet: its header, and the byte offset of its
    spectrum element, which read_scan_at decodes where the scan is analysed."""

    source: str
    index: int
    offset: int
    header: ScanHeader
    analyser: str | None = None  # the file's (mzml.file_analyser)
    law: RunLaw | None = None
    checks_law: bool = True


@dataclass(frozen=True)
class Unreadable:
    """A selected spectrum (index and header known) or a whole file (None) that could not be
    read, and why, in one line that names the file; a batch that goes on yields it in place."""

    source: str
    message: str
    index: int | None = None
    header: ScanHeader | None = None


Skipped = Callable[[str], None]


def is_mzml(path: str) -> bool:
    """Whether the readers take the file as mzML: by its content, else by its extension."""
    found = format_of(path)
    return found is not None and found.read is mzml.read_mzml


def iter_scans(paths: Iterable[str], selection: Selection, skipped: Skipped | None = None) -> Iterator[Scan]:
    """The selected spectra of the files, in order: files as given, spectra as in each file.
    `skipped` hears one line for each selected scan passed over as centroided."""
    for path in paths:
        if is_mzml(path):
            yield from mzml_scans(path, selection, skipped)
        else:
            yield from detector_scans(path, selection)


Item = Scan | ScanAt | Unreadable


def readable_scans(paths: Iterable[str], selection: Selection, skipped: Skipped | None = None) -> Iterator[Item]:
    """The selected spectra as a batch hands them on, going on past faults: a selected scan
    that cannot be read is an Unreadable in its place, and so is a file that cannot be read
    (or the rest of it, from a fault the reader cannot pass), after which the next file is
    read. An mzML scan comes as a ScanAt, except from a file pymzml reads (mzml.elements_readable)."""
    for path in paths:
        try:
            if not is_mzml(path):
                yield from detector_scans(path, selection)
            elif not mzml.elements_readable(path):
                yield from _mzml_entries(path, selection, skipped, keep_going=True)
            else:
                yield from _mzml_heads(path, selection, skipped)
        except ToolError as error:
            yield Unreadable(path, str(error))
        except MemoryError:  # one file too large to read is that file's fault, not the batch's
            yield Unreadable(path, f"{path}: out of memory reading it")


def _mzml_heads(path: str, selection: Selection, skipped: Skipped | None) -> Iterator[ScanAt | Unreadable]:
    """The selected scans of an mzML file read element by element, from the heads of their elements."""
    analyser = mzml.file_analyser(path)
    try:
        file = open(path, "rb")
    except OSError as error:
        raise InputError(f"cannot read {path!r}: {error.strerror}") from None
    with file:
        said = None if skipped is None else lambda fault: skipped(f"{path}: {fault}")
        for position, offset in enumerate(offsets.spectrum_offsets(file, said)):
            try:
                entry = ElementEntry.parse(offsets.element_head(file, offset), path)
                index = entry.index if entry.index is not None else position
                if selection.exhausted(index):
                    return
                header = _selected(path, index, entry, selection, skipped)
            except (ET.ParseError, ValueError) as error:
                yield Unreadable(path, f"{path}: spectrum {position}: malformed XML ({error})", position)
                continue
            except SpectrumFileError as error:  # a value of its head that does not convert
                yield Unreadable(path, str(error), position)
                continue
            if header is not None:
                yield ScanAt(path, index, offset, header, analyser)


def read_scan_at(item: ScanAt) -> Scan | Unreadable:
    """The scan an item points at, read and decoded; a fault is its Unreadable."""
    try:
        with open(item.source, "rb") as file:
            data = offsets.read_through(file, item.offset, offsets.SPECTRUM_END)
        entry = ElementEntry.parse(data, item.source)
        spectrum = mzml.entry_spectrum(entry, item.index, item.source, analyser=item.analyser)
    except SpectrumFileError as error:
        return Unreadable(item.source, str(error), item.index, item.header)
    except ET.ParseError as error:
        return Unreadable(item.source, f"{item.source}: spectrum {item.index} ({item.header.native_id}): "
                          f"malformed XML ({error})", item.index, item.header)
    except OSError as error:
        return Unreadable(item.source, f"cannot read {item.source!r}: {error.strerror}", item.index, item.header)
    except MemoryError:  # one scan too large to read is that scan's fault, not the batch's
        return Unreadable(item.source, f"{item.source}: spectrum {item.index} ({item.header.native_id}): "
                          "out of memory reading it", item.index, item.header)
    return Scan(item.source, item.index, spectrum, item.header, law=item.law, checks_law=item.checks_law)


def header_of(path: str, native_id: str) -> ScanHeader:
    """The header of an mzML file's scan of this native id (what its output keeps), read from
    the heads of its elements; the id alone where the file does not give it."""
    for item in readable_scans([path], Selection("all")):
        header: ScanHeader | None = getattr(item, "header", None)
        if header is not None and header.native_id == native_id:
            return header
    return ScanHeader(native_id)


def _selected(path: str, index: int, entry: Any, selection: Selection, skipped: Skipped | None) -> ScanHeader | None:
    """The header of an entry the selection takes, or None (a centroided one is said to `skipped`)."""
    native_id = mzml.entry_id(entry)
    scan, level = mzml.scan_number(native_id), entry.ms_level
    if not selection(index, scan, level):
        return None
    if entry.get(mzml.CENTROID) is not None:
        if skipped is not None:
            skipped(f"{path}: spectrum {index} ({native_id}) is centroided, passed over")
        return None
    return scan_header(entry, native_id, scan, level)


def detector_scans(path: str, selection: Selection) -> Iterator[Scan]:
    """The one spectrum of a detector file, when the selection takes index 0."""
    if not selection(0, None, None):
        return
    spectrum = read_spectrum(path)
    if spectrum is None:
        raise InputError(f"{path}: a text table, not a spectrum file; text is analysed one file a run")
    # No reader gives the acquisition start yet; Scan.start waits for the one that will.
    yield Scan(path, 0, spectrum, live_time=spectrum.live_time, real_time=spectrum.real_time)


def mzml_scans(path: str, selection: Selection, skipped: Skipped | None = None) -> Iterator[Scan]:
    """The selected profile scans of an mzML file, read one at a time."""
    for item in _mzml_entries(path, selection, skipped, keep_going=False):
        assert isinstance(item, Scan)  # without keep_going a fault is raised
        yield item


def _mzml_entries(path: str, selection: Selection, skipped: Skipped | None,
                  keep_going: bool) -> Iterator[Scan | Unreadable]:
    """The selected scans; with keep_going, one whose arrays or representation the reader
    refuses is an Unreadable, not the end."""
    analyser = mzml.file_analyser(path)
    with mzml.reading(path) as reader:
        for position, entry in enumerate(reader):
            index = entry.index if entry.index is not None else position
            if selection.exhausted(index):
                return
            header = _selected(path, index, entry, selection, skipped)
            if header is None:
                _release(entry)
                continue
            try:
                spectrum = mzml.entry_spectrum(entry, index, path, analyser=analyser)
            except SpectrumFileError as error:
                if not keep_going:
                    raise
                yield Unreadable(path, str(error), index, header)
                continue
            finally:
                _release(entry)
            yield Scan(path, index, spectrum, header)


def _release(entry: Any) -> None:
    """pymzml's spectrum keeps a bound method of itself, a cycle that leaves it, its XML and its
    arrays to the cycle collector, which comes rarely: a run's scans would pile up. Without that
    reference the spectrum goes when the loop lets it go, and clears its XML as it goes."""
    vars(entry).pop("_decode", None)
