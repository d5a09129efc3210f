"""The text reader: its fast path over chunks and its line-by-line path agree on every text,
give the doubles that were written, and name the right line for a fault anywhere in a file."""

from __future__ import annotations

import io

import numpy as np
import pytest

import toolrun  # noqa: F401  (puts the tool on the path when run from a checkout)
from tarnex.deconvolve.runtime.errors import InputError
from tarnex.deconvolve.readers import text

ROWS = 3000
rng = np.random.default_rng(3)
POSITIONS = np.cumsum(rng.uniform(0.01, 2.0, ROWS)) + 1.0
VALUES = np.where(rng.uniform(size=ROWS) < 0.2, 0.0, rng.exponential(300.0, ROWS))


def formatted(value, style):
    return {"repr": repr, "exp": lambda v: f"{v:.17e}", "plus": lambda v: f"+{v!r}"}[style](float(value))


# (name, delimiter, line template, numbers' style, header, line ending)
STYLES = [
    ("blanks", None, "{a} {b}", "repr", None, "\n"),
    ("runs of blanks", None, "  {a}    {b}   ", "repr", "energy counts", "\n"),
    ("tab between blanks", "\t", " {a} \t  {b} ", "repr", "energy\tcounts", "\n"),
    ("comma with spaces", ",", "{a} , {b}", "exp", "energy,counts", "\n"),
    ("tab", "\t", "{a}\t{b}", "plus", None, "\r\n"),
    ("semicolon", ";", "{a};{b}", "repr", "energy;counts", "\n"),
    ("trailing comments", None, "{a} {b}  # note, with; odd | text é", "repr", None, "\n"),
]


def spectrum_text(delimiter, template, style, header, ending, gaps):
    lines = ["# simulated spectrum"] + ([header] if header else [])
    for i, (a, b) in enumerate(zip(POSITIONS, VALUES)):
        if gaps and i % 97 == 0:
            lines += ["", "# a comment between rows"]
        lines.append(template.format(a=formatted(a, style), b=formatted(b, style)))
    return ending.join(lines).encode()  # no line ending after the last line


def line_by_line(monkeypatch):
    monkeypatch.setattr(text, "_fast_rows", lambda *args: None)


@pytest.mark.parametrize(("name", "delimiter", "template", "style", "header", "ending"), STYLES,
                         ids=[style[0] for style in STYLES])
@pytest.mark.parametrize("gaps", [False, True], ids=["dense", "gaps"])
@pytest.mark.parametrize("chunk", [97, 1 << 23])
def test_both_paths_read_back_the_written_doubles(monkeypatch, name, delimiter, template, style, header, ending,
                                                  gaps, chunk):
    monkeypatch.setattr(text, "CHUNK_BYTES", chunk)
    data = spectrum_text(delimiter, template, style, header, ending, gaps)
    vouched = []
    fast_rows = text._fast_rows
    monkeypatch.setattr(text, "_fast_rows", lambda *args: vouched.append(fast_rows(*args)) or vouched[-1])
    fast = text.parse_stream(io.BytesIO(data), "in.txt", (2,), "position and intensity")
    assert vouched and all(rows is not None for rows in vouched)  # the fast path read all but the first line
    line_by_line(monkeypatch)
    slow = text.parse_stream(io.BytesIO(data), "in.txt", (2,), "position and intensity")
    for table in (fast, slow):
        assert np.array_equal(table.columns[0], POSITIONS) and np.array_equal(table.columns[1], VALUES)
        assert table.delimiter == delimiter
        assert table.header == (None if header is None else tuple(header.split(delimiter)))
    lines = data.decode().split(ending)
    assert [lines[i - 1].split("#")[0].strip() != "" for i in fast.lines] == [True] * ROWS
    assert np.array_equal(fast.lines, slow.lines)


BAD_LINES = [
    ("1,,2", ",", "in.txt, line {n}: expected 2 columns (position and intensity), found 3"),
    (",1", ",", "in.txt, line {n}: cannot parse '' as a number"),
    ("1 2,3", ",", "in.txt, line {n}: cannot parse '1 2' as a number"),
    ("1,2,", ",", "in.txt, line {n}: expected 2 columns (position and intensity), found 3"),
    ("3 4 5", None, "in.txt, line {n}: expected 2 columns (position and intensity), found 3"),
    ("7", None, "in.txt, line {n}: expected 2 columns (position and intensity), found 1"),
    ("1e 2", None, "in.txt, line {n}: cannot parse '1e' as a number"),
    ("1.2.3 2", None, "in.txt, line {n}: cannot parse '1.2.3' as a number"),
    ("1;5 2", None, "in.txt, line {n}: cannot parse '1;5' as a number"),
    ("1|5 2", None, "in.txt, line {n}: cannot parse '1|5' as a number (looks '|'-separated: use commas, tabs, "
     "semicolons or blanks)"),
    ("2,5\t7", "\t", "in.txt, line {n}: cannot parse '2,5' as a number (a decimal comma? write the decimal point "
     "as '.')"),
    ("a" * 50 + " 2", None, "in.txt, line {n}: cannot parse '" + "a" * 37 + "...' as a number"),
    ("1 \x002", None, "in.txt: binary data, not a text file (byte 0x00 at offset {offset}, line {n})"),
    ("1 2\x1b", None, "in.txt: binary data, not a text file (byte 0x1b at offset {offset}, line {n})"),
]


@pytest.mark.parametrize(("bad", "delimiter", "message"), BAD_LINES, ids=[case[0] for case in BAD_LINES])
@pytest.mark.parametrize("chunk", [64, 1 << 23])
def test_a_fault_deep_in_a_file_names_its_line(monkeypatch, bad, delimiter, message, chunk):
    monkeypatch.setattr(text, "CHUNK_BYTES", chunk)
    joiner = " " if delimiter is None else delimiter
    good = [f"{a!r}{joiner}{b!r}" for a, b in zip(POSITIONS[:2500].tolist(), VALUES[:2500].tolist())]
    lines = good[:2000] + [bad] + good[2000:]
    data = ("\n".join(lines) + "\n").encode()
    offset = data.index(bad.encode()) + next((i for i, c in enumerate(bad) if ord(c) < 32 and c != "\t"), 0)
    with pytest.raises(InputError) as raised:
        text.parse_stream(io.BytesIO(data), "in.txt", (2,), "position and intensity")
    assert str(raised.value) == message.format(n=2001, offset=offset)


@pytest.mark.parametrize(("data", "message"), [
    (b"\xef\xbb\xbfx y\n1 2\n2 nan\n", "in.txt, line 3: intensity is not finite (nan)"),
    (b"1 2\n2 3\n\n2 5\n", "in.txt, line 4: positions must be strictly ascending (2.0 after 2.0)"),
    (b"1 2\n2 3\n-3 5\n", "in.txt, line 3: positions must be positive (got -3.0)"),
    (b"1 2\n2 3\n3 -5\n", "in.txt, line 3: intensity must be non-negative (got -5.0)"),
    (b"1 2\n2 3\ninf 5\n", "in.txt, line 3: position is not finite (inf)"),
])
def test_checks_name_the_first_bad_row(data, message):
    table = text.parse_stream(io.BytesIO(data), "in.txt", (2,), "position and intensity")
    with pytest.raises(InputError) as raised:
        text.check_positions(table)
        text.check_values(table, 1, "intensity", positive=False)
    assert str(raised.value) == message


def test_invalid_utf8_is_named_where_it_starts():
    data = "x y\n1 2\n".encode() + "# caf\u00e9\n".encode("latin-1") + b"3 4\n"
    with pytest.raises(InputError) as raised:
        text.parse_stream(io.BytesIO(data), "in.txt", (2,), "position and intensity")
    assert str(raised.value) == "in.txt: not UTF-8 text (byte 0xe9 at offset 13, line 3)"


def random_field(rng):
    if rng.random() < 0.5:
        return str(rng.choice(["1", "2.5", "-3e4", ".5", "5.", "+7", "1E+3", "0", "00012", "1e-400", "1e400", "-0"]))
    return "".join(rng.choice(list("0123456789+-.eE"), size=int(rng.integers(0, 6))))


@pytest.mark.parametrize("delimiter", [None, ",", ";", "\t"])
def test_the_fast_path_accepts_only_what_the_line_reader_reads_the_same(delimiter):
    # Fields made of the characters the fast path lets through, most of them malformed: a
    # line it vouches for must give exactly the line reader's doubles.
    rng = np.random.default_rng(17)
    vouched = 0
    for _ in range(2000):
        separator = " " if delimiter is None else str(rng.choice([delimiter, f" {delimiter}", f"{delimiter} "]))
        line = separator.join(random_field(rng) for _ in range(int(rng.choice([1, 2, 2, 3]))))
        fast = text._fast_rows((line + "\n").encode(), delimiter, 2)
        if fast is None:
            continue
        state = text._State("in.txt", (2,), "position and intensity", delimiter=delimiter, width=2)
        text._read_lines(state, line, 1)  # raises if the line reader refuses what the fast path took
        assert np.array_equal(fast[0], np.concatenate(state.values) if state.values else np.zeros(0)), line
        vouched += 1
    assert vouched > 100


@pytest.mark.parametrize(("header", "unit", "label"), [
    ("Energy_keV,Counts", "keV", "Energy"),
    ("energy [keV],counts", "keV", "Energy"),
    ("E (keV),counts", "keV", "Energy"),
    ("E [MeV],Counts", "MeV", "Energy"),
    ("energy (eV),intensity", "eV", "Energy"),
    ("Energy,Counts", "", "position"),  # no unit: the law family stays open
    ("Channel_keV_fit,Counts", "", "position"),
    ("position,keVin", "", "position"),  # a longer word is no unit
    ("x,y", "", "position"),
    (None, "", "position"),
])
def test_a_position_header_naming_an_energy_and_its_unit_sets_the_axis(header, unit, label):
    data = "".join(f"{line}\n" for line in ["# a comment", *([header] if header else []),
                                             "5.1,2581", "7.6,7226", "10.0,6000"]).encode()
    spectrum, _ = text.read_text_spectrum("-", io.BytesIO(data))
    assert (spectrum.unit, spectrum.label) == (unit, label)
