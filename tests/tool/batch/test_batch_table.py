"""The combined peak table: a row per peak, in CSV, JSON Lines and Parquet, read back exactly."""

from __future__ import annotations

import csv
import io
import json
import math

import numpy as np
import pytest

from tarnex.deconvolve.report.json import peak_dict
from tarnex.deconvolve.batch.scans import Scan
from tarnex.deconvolve.readers.mzml.headers import ScanHeader
from tarnex.deconvolve.batch.table import (KEY_COLUMNS, open_table, peak_columns, peak_fields, peak_rows, rendered_rows,
                                          spectrum_key, table_form)
from tarnex.deconvolve.batch.table_spool import Rendered, TableSpool
from tarnex.deconvolve.peaks import Peak
from tarnex.deconvolve.readers import Spectrum

SPECTRUM = Spectrum(axis=np.arange(4.0), counts=np.ones(4), unit="m/z", label="m/z", source="run.mzML")
MS_SCAN = Scan("run.mzML", 7, SPECTRUM, ScanHeader("controllerType=0 controllerNumber=1 scan=8", 8, 1, 0.1 + 0.2,
                                                    "positive"))
GAMMA_SCAN = Scan("a.spe", 0, SPECTRUM, live_time=3581.24, real_time=3600.5)
FIELDS = tuple(peak_dict(Peak(0, 1.0, 1.0, 1.0, 0, 1)))


def peak(position, area=math.nan):
    return peak_dict(Peak(3, position, 10.0 / 3.0, 0.1, 2, 5, area=area, significance=1e-300))


# The report's peak entries: a line seen in both, one only after deconvolution, one with NaN
# and two flags that are columns.
MS_PEAKS = [{"measured": peak(301.14103), "deconvolved": peak(301.141, area=1.0 / 7.0), "listed": True,
             "flags": ["narrow"]},
            {"measured": None, "deconvolved": peak(302.6215), "listed": False, "flags": []}]
GAMMA_PEAKS = [{"measured": peak(661.657, area=math.inf), "deconvolved": None, "listed": True,
                "flags": ["poor fit", "tailing"]}]


def expected_rows():
    rows = []
    for scan, peaks in ((MS_SCAN, MS_PEAKS), (GAMMA_SCAN, GAMMA_PEAKS)):
        header = scan.header
        key = {"file": scan.source, "index": scan.index, "native_id": header and header.native_id,
               "scan": header and header.scan, "retention_time_min": header and header.retention_time,
               "ms_level": header and header.ms_level, "precursor_mz": None, "precursor_charge": None,
               "polarity": header and header.polarity,
               "live_time_s": scan.live_time, "real_time_s": scan.real_time, "start": None}
        for number, entry in enumerate(peaks):
            row = {**key, "peak": number, "listed": entry["listed"], "tailing": "tailing" in entry["flags"],
                   "poor_fit": "poor fit" in entry["flags"]}
            for group in ("measured", "deconvolved"):
                for field in FIELDS:
                    value = (entry[group] or {}).get(field)
                    row[f"{group}_{field}"] = value if value is None or math.isfinite(value) else None
            rows.append(row)
    return rows


def written(form, file):
    table = open_table(form, file, FIELDS)
    counts = [table.write(MS_SCAN, MS_PEAKS), table.write(GAMMA_SCAN, GAMMA_PEAKS), table.write(MS_SCAN, [])]
    table.close()
    assert counts == [2, 1, 0]


def test_columns_are_the_key_the_flags_and_each_group_of_fields():
    columns = peak_columns(FIELDS)
    assert columns[:len(KEY_COLUMNS)] == KEY_COLUMNS
    assert columns[len(KEY_COLUMNS):len(KEY_COLUMNS) + 4] == ("peak", "listed", "tailing", "poor_fit")
    assert columns[-len(FIELDS):] == tuple(f"deconvolved_{field}" for field in FIELDS)
    assert list(expected_rows()[0]) == list(columns)


def test_csv_reads_back_every_number_exactly():
    text = io.StringIO()
    written("csv", text)
    rows = list(csv.DictReader(io.StringIO(text.getvalue())))
    assert list(rows[0]) == list(peak_columns(FIELDS))
    for got, want in zip(rows, expected_rows(), strict=True):
        for column, value in want.items():
            cell = got[column]
            if value is None:
                assert cell == ""
            elif isinstance(value, bool):
                assert cell == str(value)
            elif isinstance(value, (int, float)):
                assert type(value)(cell) == value, column
            else:
                assert cell == value


def test_json_lines_are_one_object_a_peak_with_nulls_for_what_is_not_a_number():
    text = io.StringIO()
    written("jsonl", text)
    lines = text.getvalue().splitlines()
    assert [json.loads(line) for line in lines] == expected_rows()
    assert "NaN" not in text.getvalue() and "Infinity" not in text.getvalue()


def test_parquet_holds_the_same_rows():
    pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq

    data = io.BytesIO()
    written("parquet", data)
    table = pq.read_table(io.BytesIO(data.getvalue()))
    assert table.column_names == list(peak_columns(FIELDS))
    assert table.to_pylist() == expected_rows()


def test_a_peak_field_the_table_lacks_is_refused():
    entry = {"measured": {**peak(1.0), "skew": 0.5}, "deconvolved": None, "listed": True}
    with pytest.raises(ValueError, match=r"\['skew'\] are not columns"):
        list(peak_rows(MS_SCAN, [entry], FIELDS))


@pytest.mark.parametrize(("path", "form"), [("peaks.csv", "csv"), ("P.JSONL", "jsonl"), ("p.ndjson", "jsonl"),
                                            ("p.parquet", "parquet"), ("p.txt", None), ("csv", None)])
def test_form_from_the_file_name(path, form):
    assert table_form(path) == form


def test_an_unknown_form_is_refused():
    with pytest.raises(ValueError, match="no table form 'xlsx'"):
        open_table("xlsx", io.StringIO(), FIELDS)


@pytest.mark.parametrize("form", ["csv", "jsonl"])
def test_rows_written_in_the_workers_make_the_table_the_peaks_make(form):
    # The second spectrum brings a field the first lacks: the first's rows, written for fewer
    # fields, are written again from its peaks.
    named = [{**entry, "deconvolved": entry["deconvolved"] and {**entry["deconvolved"], "name": "Cs-137"}}
             for entry in MS_PEAKS]
    spectra = [(spectrum_key(GAMMA_SCAN), GAMMA_PEAKS), (spectrum_key(MS_SCAN), named),
               (spectrum_key(MS_SCAN), MS_PEAKS)]
    tables = []
    for in_workers in (False, True):
        spool = TableSpool(form)
        for key, peaks in spectra:
            rendered = Rendered(form, peak_fields(peaks), rendered_rows(form, key, peaks, peak_fields(peaks)))
            spool.add(key, peaks, rendered if in_workers else None)
        file = io.BytesIO()
        spool.write(file)
        spool.close()
        tables.append(file.getvalue())
    assert tables[0] == tables[1] and b"Cs-137" in tables[0]
    assert len(tables[0].decode().splitlines()) == (1 if form == "csv" else 0) + len(GAMMA_PEAKS) + 2 * len(MS_PEAKS)
