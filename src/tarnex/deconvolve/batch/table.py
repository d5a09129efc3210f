"""The peak table of a batch: one row per peak of every spectrum, written as the rows come.

Columns: where the spectrum comes from (KEY_COLUMNS: its file, index, mzML id and scan number,
retention time in minutes, MS level, first precursor's m/z and charge and the polarity, or a
detector file's live and real time in seconds and its start), the peak's number within the
spectrum, its flags (today's "listed"), its `mz` (a mass spectrum's: the measured peak's
position as read, apex where it tails, else the deconvolved peak's), then for each of GROUPS
("measured", "deconvolved") the other fields of a peak, as `measured_position` (the fitted
centre, which `mz` equals for a symmetric peak) and so on: a group's own `mz` is that one
column, not a column of each group.
A peak entry is the report's: {"measured": {field: value} or None, "deconvolved": ...,
"listed": bool}. Numbers that are not finite, and what a spectrum or peak lacks, are empty:
an empty CSV cell, a JSON null, a Parquet null.

Forms: CSV and JSON Lines to an open text file, Parquet (when pyarrow is importable) to an
open binary file, in row groups of PARQUET_ROWS.
"""

from __future__ import annotations

import csv
import importlib
import io
import math
from collections.abc import Iterable, Iterator, Mapping, Sequence
from typing import IO, Any, Protocol

from tarnex.deconvolve.batch.scans import Scan, Unreadable
from tarnex.deconvolve.readers.mzml.headers import ScanHeader
from tarnex.deconvolve.runtime.errors import Unavailable
from tarnex.deconvolve.report.json import json_line

KEY_COLUMNS = ("file", "index", "native_id", "scan", "retention_time_min", "ms_level", "precursor_mz",
               "precursor_charge", "polarity", "live_time_s", "real_time_s", "start")
# A mass spectrum peak's m/z as read: one column, from the first group that has it.
MZ = "mz"
GROUPS = ("measured", "deconvolved")
# The report's `listed`, and two of a measured peak's flags as true or false.
FLAGS = ("listed", "tailing", "poor_fit")
FORMS = {".csv": "csv", ".jsonl": "jsonl", ".ndjson": "jsonl", ".parquet": "parquet"}
PARQUET_ROWS = 65536

Row = dict[str, Any]


def _group_fields(fields: Sequence[str]) -> tuple[str, ...]:
    return tuple(field for field in fields if field != MZ)


def peak_columns(fields: Sequence[str]) -> tuple[str, ...]:
    """The table's columns for peaks of these fields (the keys of the report's peak dicts)."""
    own = (MZ,) if MZ in fields else ()
    return (*KEY_COLUMNS, "peak", *FLAGS, *own, *(f"{group}_{field}" for group in GROUPS for field in _group_fields(fields)))


def _header_key(header: ScanHeader | None) -> Row:
    """The key columns an mzML scan's header fills."""
    first = header.precursors[0] if header is not None and header.precursors else None
    return {"native_id": header.native_id if header else None, "scan": header.scan if header else None,
            "retention_time_min": header.retention_time if header else None,
            "ms_level": header.ms_level if header else None, "precursor_mz": first.mz if first else None,
            "precursor_charge": first.charge if first else None, "polarity": header.polarity if header else None}


def spectrum_key(scan: Scan) -> Row:
    return {"file": scan.source, "index": scan.index, **_header_key(scan.header),
            "live_time_s": scan.live_time, "real_time_s": scan.real_time, "start": scan.start}


def unread_key(item: Unreadable) -> Row:
    """The key columns of a spectrum that could not be read, as far as they are known."""
    return {"file": item.source, "index": item.index, **_header_key(item.header),
            "live_time_s": None, "real_time_s": None, "start": None}


def _value(value: Any) -> Any:
    return None if isinstance(value, float) and not math.isfinite(value) else value


def flat_cell(value: Any) -> Any:
    """A cell of a flat table (CSV, Parquet): a field holding a list or a dict (a peak's line
    candidates, say) is its JSON text."""
    return json_line(value).rstrip("\n") if isinstance(value, (list, dict)) else value


def peak_rows(scan: Scan, peaks: Iterable[Mapping[str, Any]], fields: Sequence[str]) -> Iterator[Row]:
    """The rows of one spectrum's peaks; ValueError for a peak field not among `fields`."""
    return key_rows(spectrum_key(scan), peaks, fields)


def key_rows(key: Row, peaks: Iterable[Mapping[str, Any]], fields: Sequence[str]) -> Iterator[Row]:
    """The rows of the peaks of the spectrum whose key columns are `key` (spectrum_key)."""
    columns = peak_columns(fields)
    for cells in _cells(key, peaks, fields):
        yield dict(zip(columns, cells))


def _cells(key: Row, peaks: Iterable[Mapping[str, Any]], fields: Sequence[str]) -> Iterator[list[Any]]:
    """Each peak's row as a list in the order of peak_columns(fields)."""
    known = frozenset(fields)
    own = MZ in known
    grouped = _group_fields(fields)
    head = [key[column] for column in KEY_COLUMNS]
    for number, entry in enumerate(peaks):
        row = [*head, number, *(entry.get(flag, flag.replace("_", " ") in entry.get("flags", ())) for flag in FLAGS)]
        if own:
            row.append(_value(next((peak[MZ] for group in GROUPS if (peak := entry.get(group)) and MZ in peak), None)))
        for group in GROUPS:
            peak = entry.get(group) or {}
            if not known.issuperset(peak):
                raise ValueError(f"peak fields {sorted(set(peak) - known)} are not columns of the table")
            row += [_value(peak.get(field)) for field in grouped]
        yield row


class PeakTable(Protocol):
    def write(self, scan: Scan, peaks: Iterable[Mapping[str, Any]]) -> int:
        """Write one spectrum's rows; returns their number."""

    def write_rows(self, key: Row, peaks: Iterable[Mapping[str, Any]]) -> int:
        """The same, for the spectrum whose key columns are `key`."""

    def close(self) -> None:
        """Finish the table (the file stays open: it is the caller's)."""


class CsvTable:
    def __init__(self, file: IO[str], fields: Sequence[str]) -> None:
        self.fields = tuple(fields)
        self._writer = csv.writer(file, lineterminator="\n")
        self._writer.writerow(peak_columns(self.fields))

    def write(self, scan: Scan, peaks: Iterable[Mapping[str, Any]]) -> int:
        return self.write_rows(spectrum_key(scan), peaks)

    def write_rows(self, key: Row, peaks: Iterable[Mapping[str, Any]]) -> int:
        rows = [[flat_cell(value) if isinstance(value, (list, dict)) else value for value in row]
                for row in _cells(key, peaks, self.fields)]
        self._writer.writerows(rows)  # csv writes None as an empty cell, floats by repr
        return len(rows)

    def close(self) -> None:
        pass


class JsonLinesTable:
    def __init__(self, file: IO[str], fields: Sequence[str]) -> None:
        self.fields = tuple(fields)
        self._file = file

    def write(self, scan: Scan, peaks: Iterable[Mapping[str, Any]]) -> int:
        return self.write_rows(spectrum_key(scan), peaks)

    def write_rows(self, key: Row, peaks: Iterable[Mapping[str, Any]]) -> int:
        rows = [json_line(row) for row in key_rows(key, peaks, self.fields)]
        self._file.writelines(rows)
        return len(rows)

    def close(self) -> None:
        pass


class ParquetTable:
    def __init__(self, file: IO[bytes], fields: Sequence[str], rows_per_group: int = PARQUET_ROWS,
                 kinds: Mapping[str, str] | None = None) -> None:
        try:
            self._pa = importlib.import_module("pyarrow")  # optional and untyped: reached by name
            parquet = importlib.import_module("pyarrow.parquet")
        except ImportError:
            raise Unavailable("a Parquet table needs the optional package pyarrow (pip install pyarrow)") from None
        self.fields = tuple(fields)
        self._kinds = dict(kinds or {})
        self._schema = self._pa.schema([(name, self._type(name)) for name in peak_columns(self.fields)])
        self._writer = parquet.ParquetWriter(file, self._schema)
        self._rows: list[Row] = []
        self._rows_per_group = rows_per_group

    def _type(self, column: str) -> Any:
        pa = self._pa
        types = {"file": pa.string(), "native_id": pa.string(), "start": pa.string(), "index": pa.int64(),
                 "scan": pa.int64(), "peak": pa.int64(), "ms_level": pa.int64(), "precursor_charge": pa.int64(),
                 "polarity": pa.string(), **{flag: pa.bool_() for flag in FLAGS}}
        by_kind = {"float": pa.float64(), "int": pa.int64(), "bool": pa.bool_(), "text": pa.string()}
        field = column.partition("_")[2] if column.partition("_")[0] in GROUPS else None
        return types.get(column, by_kind[self._kinds.get(field, "float")] if field else pa.float64())

    def write(self, scan: Scan, peaks: Iterable[Mapping[str, Any]]) -> int:
        return self.write_rows(spectrum_key(scan), peaks)

    def write_rows(self, key: Row, peaks: Iterable[Mapping[str, Any]]) -> int:
        rows = [{column: flat_cell(value) for column, value in row.items()}
                for row in key_rows(key, peaks, self.fields)]
        self._rows.extend(rows)
        if len(self._rows) >= self._rows_per_group:
            self._flush()
        return len(rows)

    def _flush(self) -> None:
        if self._rows:
            self._writer.write_table(self._pa.Table.from_pylist(self._rows, schema=self._schema))
            self._rows = []

    def close(self) -> None:
        self._flush()
        self._writer.close()


TEXT_FORMS = ("csv", "jsonl")


def peak_fields(peaks: Iterable[Mapping[str, Any]]) -> tuple[str, ...]:
    """The fields of the peaks' groups, in the order first seen (a table's, over its spectra)."""
    seen: dict[str, None] = {}
    for entry in peaks:
        for group in GROUPS:
            seen.update(dict.fromkeys(entry.get(group) or ()))
    return tuple(seen)


def rendered_rows(form: str, key: Row, peaks: Sequence[Mapping[str, Any]], fields: Sequence[str]) -> str:
    """One spectrum's rows as a table of a text form (TEXT_FORMS) with these fields writes them."""
    buffer = io.StringIO()
    table = open_table(form, buffer, fields)
    start = buffer.tell()  # past a CSV header
    table.write_rows(key, peaks)
    return buffer.getvalue()[start:]


def table_form(path: str) -> str | None:
    """The form a table's file name asks for ("csv", "jsonl", "parquet"), or None."""
    lower = path.lower()
    return next((form for extension, form in FORMS.items() if lower.endswith(extension)), None)


def field_kind(values: Iterable[Any]) -> str:
    """The column type a field's values need: "bool", "int", "float" or "text" (what is
    neither a number nor a flag, a list of candidates say, is written as its JSON text)."""
    kinds = {"bool" if isinstance(v, bool) else "int" if isinstance(v, int) else
             "float" if isinstance(v, float) else "text" for v in values if v is not None}
    if "text" in kinds or ("bool" in kinds and len(kinds) > 1):
        return "text"
    if "float" in kinds:
        return "float"
    return "int" if kinds == {"int"} else "bool" if kinds == {"bool"} else "float"


def open_table(form: str, file: IO[Any], fields: Sequence[str], kinds: Mapping[str, str] | None = None) -> PeakTable:
    """A table writer of that form over an open file: text for csv and jsonl, binary for parquet.
    `kinds`: each field's field_kind, for Parquet's column types (default float)."""
    writers = {"csv": CsvTable, "jsonl": JsonLinesTable, "parquet": ParquetTable}
    if form not in writers:
        raise ValueError(f"no table form {form!r}: one of {', '.join(writers)}")
    if form == "parquet":
        return ParquetTable(file, fields, kinds=kinds)
    return writers[form](file, fields)  # type: ignore[no-any-return]
