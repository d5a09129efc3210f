"""The --fwhm value: coefficients, auto, and table files, with one-line errors."""

from __future__ import annotations

import io

import pytest

from tarnex.deconvolve.errors import InputError
from tarnex.deconvolve.resolution.laws import AUTO, DetectorLaw, TableLaw
from tarnex.deconvolve.resolution.option import parse_fwhm

STDIN = io.BytesIO(b"")


@pytest.fixture
def table_file(tmp_path):
    def write(text):
        path = tmp_path / "fwhm.csv"
        path.write_text(text)
        return str(path)
    return write


def test_parse_fwhm_reads_coefficients_auto_and_tables(table_file):
    assert parse_fwhm("2.4,6e-4,1e-7", STDIN) == DetectorLaw(2.4, 6e-4, 1e-7)
    assert parse_fwhm("auto", STDIN) is AUTO and parse_fwhm("AUTO", STDIN) is AUTO
    path = table_file("energy,fwhm\n# measured with sources\n122,1.1\n662,1.5\n1332,1.9\n")
    law = parse_fwhm(path, STDIN)
    assert law == TableLaw((122.0, 662.0, 1332.0), (1.1, 1.5, 1.9), source=path)
    assert float(law.fwhm(2000.0)) == 1.9


@pytest.mark.parametrize("value, message", [
    ("1,2", "expected A,B,C"),
    ("1,2,3,4", "expected A,B,C"),
    ("no-such-file.txt", "expected A,B,C"),
    ("nan,1,1", "must be finite"),
    ("-1,0.01,0", "A must be at least 0"),
    ("0,0,0", "not all zero"),
])
def test_parse_fwhm_rejects_bad_values(value, message):
    with pytest.raises(InputError, match=message):
        parse_fwhm(value, STDIN)


@pytest.mark.parametrize("text, message", [
    ("122,1.1\n100,1.5\n", "line 2: positions must be strictly ascending"),
    ("122,1.1\n662,0\n", "line 2: FWHM must be positive"),
    ("122,1.1,3\n", "line 1: expected 2 columns"),
    ("", "no data"),
])
def test_bad_fwhm_tables_name_the_file_and_the_line(table_file, text, message):
    path = table_file(text)
    with pytest.raises(InputError) as error:
        parse_fwhm(path, STDIN)
    assert str(error.value).startswith(path) and message in str(error.value)


def test_a_table_named_dash_is_read_from_the_stream_given(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "-").write_text("")  # "-" names a file only when one exists
    law = parse_fwhm("-", io.BytesIO(b"100 1.5\n200 2.5\n"))
    assert law == TableLaw((100.0, 200.0), (1.5, 2.5), source="-")
