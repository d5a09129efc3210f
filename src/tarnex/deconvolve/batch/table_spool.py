"""The rows of a batch's peak table kept on disk until the batch ends, then written in one pass.

A table's columns are known only once every spectrum is in: the peaks' fields are the report's
(report/json.py), and a field one spectrum lacks (a mass peak's charge in a gamma spectrum, a
name where no line matched) may come with a later one. So each spectrum's key and peaks are
pickled into a temporary file (deleted when closed) as they come, the fields gathered in the
order they are first seen, and the table written at the end, which is also when a staged
output is written; memory holds one spectrum's peaks at a time.
"""

from __future__ import annotations

import io
import os
import pickle
import tempfile
from collections.abc import Iterator, Mapping, Sequence
from typing import IO, Any

from tarnex.deconvolve.batch.table import GROUPS, Row, field_kind, open_table

STDOUT_FORM = "csv"


class TableSpool:
    """Peaks of the spectra of a batch, in order; write(file) makes the table of form `form`."""

    def __init__(self, form: str) -> None:
        self.form = form
        self.spectra = 0
        # field -> a value of each type seen in it, in first-seen order: a type's kind
        # (field_kind) is settled once at the end, not once a cell as the rows come
        self._fields: dict[str, dict[type, Any]] = {}
        self._store = tempfile.TemporaryFile()

    def add(self, key: Row, peaks: Sequence[Mapping[str, Any]]) -> None:
        for entry in peaks:
            for group in GROUPS:
                for field, value in (entry.get(group) or {}).items():
                    types = self._fields.get(field)
                    if types is None:
                        types = self._fields[field] = {}
                    if value is not None and type(value) not in types:
                        types[type(value)] = value
        self._store.seek(0, os.SEEK_END)
        pickle.dump((key, list(peaks)), self._store, protocol=pickle.HIGHEST_PROTOCOL)
        self.spectra += 1

    def fields(self) -> tuple[str, ...]:
        return tuple(self._fields)

    def _kinds(self) -> dict[str, str]:
        return {field: _merged({field_kind([value]) for value in types.values()}) for field, types in self._fields.items()}

    def _stored(self) -> Iterator[tuple[Row, list[Mapping[str, Any]]]]:
        self._store.flush()
        self._store.seek(0)
        for _ in range(self.spectra):
            yield pickle.load(self._store)

    def write(self, file: IO[bytes]) -> None:
        """The whole table (the signature of a staged output's writer)."""
        text = None if self.form == "parquet" else io.TextIOWrapper(file, encoding="utf-8", newline="")
        table = open_table(self.form, text if text is not None else file, self.fields(), self._kinds())
        for key, peaks in self._stored():
            table.write_rows(key, peaks)
        table.close()
        if text is not None:
            text.flush()
            text.detach()  # the file is the caller's: it stays open

    def close(self) -> None:
        self._store.close()


def _merged(kinds: set[str]) -> str:
    """One column type for values seen with these kinds ("float" when none was a value)."""
    if len(kinds) == 1 and kinds != {"float"}:
        return next(iter(kinds))
    return "float" if kinds <= {"float", "int"} else "text"
