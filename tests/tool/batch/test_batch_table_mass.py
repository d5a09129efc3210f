"""The batch table's columns for mass spectra: each scan's MS level, first precursor and
polarity, and one `mz` column for a peak's m/z as read (the measured peak's, else the
deconvolved's), in every form."""

from __future__ import annotations

import csv
import io
import json

import numpy as np
import pytest

from tarnex.deconvolve.batch.scans import Scan
from tarnex.deconvolve.batch.table import FLAGS, open_table, peak_columns
from tarnex.deconvolve.readers import Spectrum
from tarnex.deconvolve.readers.mzml.headers import Precursor, ScanHeader

SPECTRUM = Spectrum(axis=np.arange(4.0), counts=np.ones(4), unit="m/z", label="m/z", source="run.mzML")
MS2 = Scan("run.mzML", 3, SPECTRUM, ScanHeader("scan=4", 4, 2, 1.5, "negative", None,
                                                (Precursor(785.8426, 2, 1e6), Precursor(500.1))))
MS1 = Scan("run.mzML", 2, SPECTRUM, ScanHeader("scan=3", 3, 1, 1.4, "positive"))
FIELDS = ("position", "mz", "area")
PEAKS = [{"measured": {"position": 301.14101, "mz": 301.14105, "area": 5.0},
          "deconvolved": {"position": 301.1411, "mz": 301.1411, "area": 5.5}, "listed": True},
         {"measured": None, "deconvolved": {"position": 302.6215, "mz": 302.6215, "area": 1.0}, "listed": False}]


def test_one_mz_column_and_no_group_copies_of_it():
    columns = peak_columns(FIELDS)
    assert "mz" in columns and "measured_mz" not in columns and "deconvolved_mz" not in columns
    assert columns.index("mz") == columns.index(FLAGS[-1]) + 1  # right after the flags
    assert {"measured_position", "deconvolved_position", "measured_area"} <= set(columns)
    assert "mz" not in peak_columns(("position", "area"))  # a detector table has none


@pytest.mark.parametrize("form", ["csv", "jsonl"])
def test_scan_columns_and_mz_in_the_rows(form):
    buffer = io.StringIO()
    table = open_table(form, buffer, FIELDS)
    table.write(MS2, PEAKS)
    table.write(MS1, PEAKS[:1])
    table.close()
    text = buffer.getvalue()
    rows = list(csv.DictReader(io.StringIO(text))) if form == "csv" else [json.loads(line) for line in text.splitlines()]
    got = [(r["ms_level"], r["precursor_mz"], r["precursor_charge"], r["polarity"], r["mz"]) for r in rows]
    if form == "csv":
        got = [tuple(None if v == "" else v for v in row) for row in got]
        expected = [("2", "785.8426", "2", "negative", "301.14105"), ("2", "785.8426", "2", "negative", "302.6215"),
                    ("1", None, None, "positive", "301.14105")]
    else:
        expected = [(2, 785.8426, 2, "negative", 301.14105), (2, 785.8426, 2, "negative", 302.6215),
                    (1, None, None, "positive", 301.14105)]
    assert got == expected


def test_parquet_types_the_scan_columns():
    pq = pytest.importorskip("pyarrow.parquet")
    buffer = io.BytesIO()
    table = open_table("parquet", buffer, FIELDS, kinds={"position": "float", "mz": "float", "area": "float"})
    table.write(MS2, PEAKS)
    table.close()
    read = pq.read_table(io.BytesIO(buffer.getvalue()))
    assert str(read.schema.field("ms_level").type) == "int64" and str(read.schema.field("polarity").type) == "string"
    assert read.column("mz").to_pylist() == [301.14105, 302.6215]
    assert read.column("precursor_charge").to_pylist() == [2, 2]
