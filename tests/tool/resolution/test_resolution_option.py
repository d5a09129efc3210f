"""The --fwhm value: coefficients, auto, and table files, with one-line errors."""

from __future__ import annotations

import io

import pytest

from tarnex.deconvolve.runtime.errors import InputError
from tarnex.deconvolve.resolution.laws import AUTO, DetectorLaw, HeldFlat, PowerLaw, TableLaw
from tarnex.deconvolve.resolution.option import law_option, parse_fwhm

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


@pytest.mark.parametrize("law", [
    DetectorLaw(2.4, 6e-4, 1e-7),
    PowerLaw(2.5693036193803947e-06, 1.5257447605927923),
    HeldFlat(PowerLaw(3.0e-6 / 7.0, 1.5 + 1e-9), 401.2000212388823, 425.3101125253029),
    HeldFlat(DetectorLaw(1.0 / 3.0, 0.1, 0.0), 10.0, 1000.0 + 1.0 / 9.0),
])
def test_every_estimated_law_is_given_back_exactly_by_its_option(law):
    # Floats by repr: the same bits, so a single run given the option solves with the same widths.
    assert parse_fwhm(law_option(law), STDIN) == law


def test_power_laws_and_held_bounds_are_read_from_their_text():
    assert parse_fwhm(" POWER:3e-6,1.5", STDIN) == PowerLaw(3e-6, 1.5)
    assert parse_fwhm("power:3e-6,1.5,400,430", STDIN) == HeldFlat(PowerLaw(3e-6, 1.5), 400.0, 430.0)
    assert parse_fwhm("2.4,6e-4,1e-7,50,3000", STDIN) == HeldFlat(DetectorLaw(2.4, 6e-4, 1e-7), 50.0, 3000.0)
    assert law_option(TableLaw((1.0, 2.0), (0.1, 0.2))) is None


@pytest.mark.parametrize("value, message", [
    ("power:3e-6", "expected A,B,C"),
    ("power:3e-6,1.5,400", "expected A,B,C"),
    ("power:0,1.5", "positive finite C"),
    ("power:3e-6,inf", "positive finite C and a finite P"),
    ("power:3e-6,1.5,430,400", "LOW at most HIGH"),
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
