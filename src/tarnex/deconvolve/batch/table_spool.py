"""The rows of a batch's peak table kept on disk until the batch ends, then written in one pass.

A table's columns are known only once every spectrum is in: the peaks' fields are the report's
(report/json.py), and a field one spectrum lacks (a mass peak's charge in a gamma spectrum, a
name where no line matched) may come with a later one. So each spectrum's key and peaks are
pickled into a temporary file (deleted when closed) as they come, the fields gathered in the
order they are first seen, and the table written at the end, which is also when a staged
output is written; memory holds one spectrum's peaks at a time.

A text table's rows may come already written (Rendered: by the worker that analysed the
spectrum, for the fields that spectrum has). A run's spectra nearly always share their fields,
and then the end only copies each spectrum's text; a spectrum written for other fields than
the table's is written again from its peaks.
"""

from __future__ import annotations

import io
import os
import pickle
import tempfile
from collections.abc import Iterator, Mapping, Sequence
from typing import IO, Any, NamedTuple

from tarnex.deconvolve.batch.table import GROUPS, Row, field_kind, open_table

STDOUT_FORM = "csv"


class Rendered(NamedTuple):
    """A spectrum's rows of a text table, as written for `fields` (table.rendered_rows)."""

    form: str
    fields: tuple[str, ...]
    text: str


class TableSpool:
    """Peaks of the spectra of a batch, in order; write(file) makes the table of form `form`."""

    def __init__(self, form: str) -> None:
        self.form = form
        self.spectra = 0
        # field -> a value of each type seen in it, in first-seen order: a type's kind
        # (field_kind) is settled once at the end, not once a cell as the rows come
        self._fields: dict[str, dict[type, Any]] = {}
        self._store = tempfile.TemporaryFile()  # each spectrum's (key, peaks)
        self._texts = tempfile.TemporaryFile()  # each spectrum's (Rendered or None, its place in _store)

    def add(self, key: Row, peaks: Sequence[Mapping[str, Any]], rendered: Rendered | None = None) -> None:
        self._store.seek(0, os.SEEK_END)
        place = self._store.tell()
        pickle.dump((key, list(peaks)), self._store, protocol=pickle.HIGHEST_PROTOCOL)
        usable = rendered is not None and rendered.form == self.form
        pickle.dump((rendered if usable else None, place), self._texts, protocol=pickle.HIGHEST_PROTOCOL)
        self.spectra += 1
        if usable and self.form != "parquet":
            assert rendered is not None
            for field in rendered.fields:  # a text table needs no column types, only the order
                self._fields.setdefault(field, {})
            return
        self._seen(peaks)

    def _seen(self, peaks: Sequence[Mapping[str, Any]]) -> None:
        for entry in peaks:
            for group in GROUPS:
                for field, value in (entry.get(group) or {}).items():
                    types = self._fields.get(field)
                    if types is None:
                        types = self._fields[field] = {}
                    if value is not None and type(value) not in types:
                        types[type(value)] = value

    def fields(self) -> tuple[str, ...]:
        return tuple(self._fields)

    def _kinds(self) -> dict[str, str]:
        return {field: _merged({field_kind([value]) for value in types.values()})
                for field, types in self._fields.items()}

    def _stored(self) -> Iterator[tuple[Rendered | None, int]]:
        self._texts.flush()
        self._texts.seek(0)
        for _ in range(self.spectra):
            yield pickle.load(self._texts)

    def _peaks(self, place: int) -> tuple[Row, list[Mapping[str, Any]]]:
        self._store.flush()
        self._store.seek(place)
        return pickle.load(self._store)  # type: ignore[no-any-return]

    def write(self, file: IO[bytes]) -> None:
        """The whole table (the signature of a staged output's writer)."""
        text = None if self.form == "parquet" else io.TextIOWrapper(file, encoding="utf-8", newline="")
        fields = self.fields()
        table = open_table(self.form, text if text is not None else file, fields, self._kinds())
        for rendered, place in self._stored():
            if rendered is not None and rendered.fields == fields and text is not None:
                text.write(rendered.text)
            else:
                table.write_rows(*self._peaks(place))
        table.close()
        if text is not None:
            text.flush()
            text.detach()  # the file is the caller's: it stays open

    def close(self) -> None:
        self._store.close()
        self._texts.close()


def _merged(kinds: set[str]) -> str:
    """One column type for values seen with these kinds ("float" when none was a value)."""
    if len(kinds) == 1 and kinds != {"float"}:
        return next(iter(kinds))
    return "float" if kinds <= {"float", "int"} else "text"
