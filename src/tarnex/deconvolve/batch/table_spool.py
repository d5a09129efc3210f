"""The rows of a batch's peak table kept on disk until the batch ends, then written in one pass.

A table's columns are known only once every spectrum is in: the peaks' fields are the report's
(report/json.py), and a field one spectrum lacks (a mass peak's charge in a gamma spectrum, a
name where no line matched) may come with a later one. So each spectrum's key and peaks are
pickled into a spool file (runtime.parts) by the worker that analysed it, with the fields it
has in the order first seen (for Parquet, a value of each type seen in each field: its column
type), and the table written at the end, which is also when a staged output is written; the
process that writes it holds each spectrum's fields and places, never its peaks, until then.

A text table's rows come already written (Rendered, spooled as their UTF-8 bytes: by the
worker, for the fields that spectrum has). A run's spectra nearly always share their fields,
and then the end only copies each spectrum's bytes; a spectrum written for other fields than
the table's is written again from its peaks.
"""

from __future__ import annotations

import io
import pickle
import tempfile
from collections.abc import Iterator, Mapping, Sequence
from typing import IO, Any, NamedTuple

from tarnex.deconvolve.batch.table import GROUPS, Row, field_kind, open_table
from tarnex.deconvolve.runtime.parts import Part, Parts, writer_in

STDOUT_FORM = "csv"

Seen = dict[str, dict[type, Any]]  # field -> a value of each type seen in it, in first-seen order


class Rendered(NamedTuple):
    """A spectrum's rows of a text table, as written for `fields` (table.rendered_rows)."""

    form: str
    fields: tuple[str, ...]
    text: str


class SpooledRows(NamedTuple):
    """A spectrum of the table as a worker spooled it (spool_rows): its fields (with their
    types' values where the table needs them: seen), its pickled (key, peaks), and its rows
    written for those fields when the table's form is a text form."""

    fields: tuple[str, ...]
    seen: Seen | None
    peaks: Part
    text: Part | None


def seen_in(peaks: Sequence[Mapping[str, Any]]) -> Seen:
    """A value of each type of each field of the peaks' groups, fields and types in first-seen order."""
    seen: Seen = {}
    for entry in peaks:
        for group in GROUPS:
            for field, value in (entry.get(group) or {}).items():
                types = seen.get(field)
                if types is None:
                    types = seen[field] = {}
                if value is not None and type(value) not in types:
                    types[type(value)] = value
    return seen


def spool_rows(directory: str, form: str, key: Row, peaks: Sequence[Mapping[str, Any]],
               rendered: Rendered | None = None) -> SpooledRows:
    """One spectrum's part of a table of form `form`, written by this process into its own spool
    files of `directory` (runtime.parts); OSError when the file system refuses."""
    stored = writer_in(directory, "peaks-").add(pickle.dumps((key, list(peaks)), protocol=pickle.HIGHEST_PROTOCOL))
    usable = rendered is not None and rendered.form == form and form != "parquet"
    if usable:
        assert rendered is not None
        return SpooledRows(rendered.fields, None, stored, writer_in(directory, "rows-").add(rendered.text.encode("utf-8")))
    seen = seen_in(peaks)
    return SpooledRows(tuple(seen), seen if form == "parquet" else None, stored, None)


class TableSpool:
    """Peaks of the spectra of a batch, in order; write(file) makes the table of form `form`.
    Without `parts` the spool makes its own (and removes it when closed)."""

    def __init__(self, form: str, parts: Parts | None = None) -> None:
        self.form = form
        self.spectra = 0
        # field -> a value of each type seen in it, in first-seen order: a type's kind
        # (field_kind) is settled once at the end, not once a cell as the rows come
        self._fields: Seen = {}
        self._own = parts is None
        self.parts = Parts() if parts is None else parts
        self._places = tempfile.TemporaryFile()  # each spectrum's (text part or None, peaks part)

    def add(self, key: Row, peaks: Sequence[Mapping[str, Any]], rendered: Rendered | None = None) -> None:
        self.add_part(spool_rows(self.parts.directory, self.form, key, peaks, rendered))

    def add_part(self, spooled: SpooledRows) -> None:
        """A spectrum another process (or spool_rows) wrote into files of the spool's parts."""
        self.parts.hold(spooled.peaks)
        if spooled.text is not None:
            self.parts.hold(spooled.text)
        pickle.dump((spooled.fields, spooled.text, spooled.peaks), self._places, protocol=pickle.HIGHEST_PROTOCOL)
        self.spectra += 1
        for field in spooled.fields:  # a text table needs no column types, only the order
            types = self._fields.setdefault(field, {})
            for kind, value in (spooled.seen or {}).get(field, {}).items():
                types.setdefault(kind, value)

    def fields(self) -> tuple[str, ...]:
        return tuple(self._fields)

    def _kinds(self) -> dict[str, str]:
        return {field: _merged({field_kind([value]) for value in types.values()})
                for field, types in self._fields.items()}

    def _stored(self) -> Iterator[tuple[tuple[str, ...], Part | None, Part]]:
        self._places.flush()
        self._places.seek(0)
        for _ in range(self.spectra):
            yield pickle.load(self._places)

    def write(self, file: IO[bytes]) -> None:
        """The whole table (the signature of a staged output's writer)."""
        text = None if self.form == "parquet" else io.TextIOWrapper(file, encoding="utf-8", newline="")
        fields = self.fields()
        table = open_table(self.form, text if text is not None else file, fields, self._kinds())
        for own_fields, rows, peaks in self._stored():
            if rows is not None and own_fields == fields and text is not None:
                text.flush()
                _copy(self.parts, rows, file)
            else:
                with self.parts.viewed(peaks) as view:
                    key, stored = pickle.loads(view)
                table.write_rows(key, stored)
        table.close()
        if text is not None:
            text.flush()
            text.detach()  # the file is the caller's: it stays open

    def close(self) -> None:
        self._places.close()
        if self._own:
            self.parts.close()


def _copy(parts: Parts, part: Part, file: IO[bytes]) -> None:
    """A part's bytes into the file: by the kernel where the file can (a staged output's Sink)."""
    copy_from = getattr(file, "copy_from", None)
    if copy_from is None:
        with parts.viewed(part) as view:
            file.write(view)
    else:
        copy_from(parts.fd(part), part.offset, part.length)


def _merged(kinds: set[str]) -> str:
    """One column type for values seen with these kinds ("float" when none was a value)."""
    if len(kinds) == 1 and kinds != {"float"}:
        return next(iter(kinds))
    return "float" if kinds <= {"float", "int"} else "text"
