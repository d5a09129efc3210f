"""Column text files: CSV, TSV, semicolon or blank separated, '#' comments, one header line.

Big files are read in chunks of whole lines. A chunk of plain numbers (its bytes checked with
NumPy) goes to NumPy's loadtxt in one call; a chunk the fast path cannot vouch for (the first
lines, text, odd characters, a faulty row) is read line by line, which also words every error.
Both paths accept exactly the same text and give the same doubles.
"""

from __future__ import annotations

import io
import os
import re
import warnings
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import BinaryIO

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.runtime.errors import InputError
from tarnex.deconvolve.readers.spectrum import Spectrum, checked_counts, detector_spectrum

CHUNK_BYTES = 1 << 22
STDIN_NAME = "<stdin>"
NEWLINE = b"\n"


def input_name(source: str) -> str:
    """An input as messages and reports name it: its path as given, or <stdin> for '-'."""
    return STDIN_NAME if source == "-" else source

# Delimiters tried on the first line with content, in this order: a semicolon first, since a
# semicolon-separated file may hold decimal commas, and a tab before a comma for the same reason.
DELIMITERS = (";", "\t", ",")
_NUMBER = r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?"
_FOREIGN = re.compile(rf"{_NUMBER}([|:/]){_NUMBER}(?:\1{_NUMBER})*")
_DECIMAL_COMMA = re.compile(r"[-+]?\d+,\d+(?:[eE][-+]?\d+)?")

# Bytes that never occur in text; tab, line feed, form feed, vertical tab and carriage return do.
_BINARY = np.ones(256, dtype=bool)
_BINARY[32:127] = False
_BINARY[128:] = False
_BINARY[[9, 10, 11, 12, 13]] = False


def _plain_bytes(delimiter: str | None) -> NDArray[np.bool_]:
    table = np.zeros(256, dtype=bool)
    table[list(b"0123456789+-.eE \t\r\n")] = True
    if delimiter is not None:
        table[ord(delimiter)] = True
    return table


_PLAIN = {delimiter: _plain_bytes(delimiter) for delimiter in (None, *DELIMITERS)}

Progress = Callable[[int], None]


@dataclass(frozen=True)
class Table:
    name: str  # the file name as given, or <stdin>, for messages
    columns: tuple[NDArray[np.float64], ...]
    lines: NDArray[np.int64]  # line number (from 1) of each row
    delimiter: str | None  # ";", "\t" or ",", or None for runs of blanks
    header: tuple[str, ...] | None


@dataclass
class _State:
    name: str
    widths: tuple[int, ...]
    what: str
    delimiter: str | None = None
    header: tuple[str, ...] | None = None
    width: int | None = None
    values: list[NDArray[np.float64]] = field(default_factory=list)
    lines: list[NDArray[np.int64]] = field(default_factory=list)

    def expected(self, number: int, found: int, widths: tuple[int, ...]) -> InputError:
        return InputError(f"{self.name}, line {number}: expected {_count(widths)} ({self.what}), found {found}")


def _count(widths: tuple[int, ...]) -> str:
    words = " or ".join(str(w) for w in widths)
    return f"{words} column" + ("" if widths == (1,) else "s")


def is_number(text: str) -> bool:
    """Whether a field reads as a float (nan and inf included)."""
    try:
        float(text)
    except ValueError:
        return False
    return True


def _shown(text: str) -> str:
    """A field as quoted in a message: a long one cut short, so a line stays a line."""
    return repr(text if len(text) <= 40 else text[:37] + "...")


def _hint(text: str, delimiter: str | None) -> str:
    """Why a field that is not a number may still be a number in another convention."""
    foreign = _FOREIGN.fullmatch(text)
    if foreign:
        return f" (looks {foreign.group(1)!r}-separated: use commas, tabs, semicolons or blanks)"
    if delimiter != "," and _DECIMAL_COMMA.fullmatch(text):
        return " (a decimal comma? write the decimal point as '.')"
    if delimiter is None and "," in text and ";" in text:
        return " (looks semicolon-separated)"
    return ""


def _fields(line: str, delimiter: str | None) -> list[str]:
    if delimiter is None:
        return line.split()
    return [part.strip() for part in line.split(delimiter)]


def _read_lines(state: _State, text: str, first_line: int) -> int:
    """Parse `text` line by line; returns the number of the line after it."""
    rows: list[list[float]] = []
    numbers: list[int] = []
    number = first_line
    for number, raw in enumerate(text.split("\n"), start=first_line):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if state.width is None:
            _choose_delimiter(state, line)
        fields = _fields(line, state.delimiter)
        if state.width is None and state.header is None and not any(is_number(f) for f in fields):
            _refuse_foreign_header(state, fields, number)
            state.header = tuple(fields)
            continue
        if state.width is None:
            if len(fields) not in state.widths:
                raise state.expected(number, len(fields), state.widths)
            state.width = len(fields)
        elif len(fields) != state.width:
            raise state.expected(number, len(fields), (state.width,))
        row = []
        for text_field in fields:
            try:
                row.append(float(text_field))
            except ValueError:
                raise InputError(f"{state.name}, line {number}: cannot parse {_shown(text_field)} as a number"
                                 f"{_hint(text_field, state.delimiter)}") from None
        rows.append(row)
        numbers.append(number)
    if rows:
        state.values.append(np.array(rows, dtype=np.float64).reshape(-1))
        state.lines.append(np.array(numbers, dtype=np.int64))
    return number + 1


def _choose_delimiter(state: _State, line: str) -> None:
    state.delimiter = next((d for d in DELIMITERS if d in line), None)


def _refuse_foreign_header(state: _State, fields: list[str], number: int) -> None:
    """A first line of numbers joined by '|' or ':' is data in a form this reader does not
    take, not a header: taking it as one would only move the complaint to the next line."""
    matches = [_FOREIGN.fullmatch(f) for f in fields]
    if all(matches):
        separator = matches[0].group(1) if matches[0] else ""
        raise InputError(f"{state.name}, line {number}: looks {separator!r}-separated: "
                         "use commas, tabs, semicolons or blanks")


def _fast_rows(chunk: bytes, delimiter: str | None, width: int) -> tuple[NDArray[np.float64],
                                                                          NDArray[np.int64]] | None:
    """(values row after row, line index within the chunk of each row) of a chunk of whole
    lines, or None when the chunk holds anything but numbers, blanks, comments and
    `delimiter` in rows of `width` fields. NumPy's loadtxt converts: on these bytes alone
    (no letters, so no 'nan', no '_') it reads every field exactly as float() does."""
    codes = np.frombuffer(chunk, dtype=np.uint8)
    newline = codes == 10
    if b"#" in chunk:  # cut out comments, from a '#' to the end of its line, which stays
        seen = np.cumsum(codes == 35, dtype=np.int64)
        at_line_start = np.maximum.accumulate(np.where(newline, seen, 0))
        codes = codes[(seen == at_line_start) | newline]
        newline = codes == 10
        chunk = codes.tobytes()
    # A carriage return ends a line only before a line feed here, as it does for the line reader.
    if not _PLAIN[delimiter][codes].all() or chunk.count(b"\r") != chunk.count(b"\r\n"):
        return None
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # a chunk of blank lines is not worth a word
            values = np.loadtxt(io.BytesIO(chunk), dtype=np.float64, delimiter=delimiter, comments=None,
                                encoding="ascii", ndmin=2, quotechar=None)
    except ValueError:
        return None
    if values.shape[0] and values.shape[1] != width:
        return None
    lines = _filled_lines(codes, newline, values.shape[0])
    return None if lines is None else (values.reshape(-1), lines)


def _filled_lines(codes: NDArray[np.uint8], newline: NDArray[np.bool_], rows: int) -> NDArray[np.int64] | None:
    """Index within the chunk of each line that holds a field, if there are `rows` of them."""
    count = int(np.count_nonzero(newline))
    if rows == count:  # no blank or comment-only line: the common case
        return np.arange(count, dtype=np.int64)
    content = ~((codes == 32) | (codes == 9) | (codes == 13) | newline)
    starts = np.concatenate(([0], np.flatnonzero(newline)[:-1] + 1))
    filled = np.flatnonzero(np.logical_or.reduceat(content, starts))
    return filled if len(filled) == rows else None


class _NoLineEnd(Exception):
    """CHUNK_BYTES read without a line end, at this byte offset: not a file of lines."""

    def __init__(self, head: bytes, offset: int) -> None:
        super().__init__(offset)
        self.head, self.offset = head, offset


def _chunks(stream: BinaryIO, progress: Progress | None) -> Iterator[tuple[bytes, int]]:
    """(whole lines, byte offset of their start) of the stream, in pieces of about CHUNK_BYTES.
    A stream whose first block has carriage returns and no line feed ends its lines with
    carriage returns alone (old Mac text): they are read as line feeds, byte for byte."""
    carry = b""
    offset = 0
    done = 0
    carriage_returns_only: bool | None = None
    while True:
        block = stream.read(CHUNK_BYTES)
        if not block:
            break
        if carriage_returns_only is None:
            carriage_returns_only = NEWLINE not in block and b"\r" in block
        if carriage_returns_only:
            block = block.replace(b"\r", NEWLINE)
        done += len(block)
        if progress is not None:
            progress(done)
        block = carry + block
        cut = block.rfind(b"\n") + 1
        if cut == 0:
            if len(block) >= CHUNK_BYTES:
                raise _NoLineEnd(block[:CHUNK_BYTES], offset)
            carry = block
            continue
        yield block[:cut], offset
        offset += cut
        carry = block[cut:]
    if carry:
        yield carry + b"\n", offset


def _check_text(state: _State, chunk: bytes, offset: int, first_line: int) -> None:
    """Refuse binary data and text that is not UTF-8, naming the byte and where it is."""
    codes = np.frombuffer(chunk, dtype=np.uint8)
    # Whichever comes first is named: a control byte, or a byte that breaks UTF-8.
    binary = _first(_BINARY[codes])
    if (codes[:binary] >= 128).any():
        try:
            chunk[:binary].decode("utf-8")
        except UnicodeDecodeError as error:
            raise InputError(f"{state.name}: not UTF-8 text ({_where(chunk, error.start, offset, first_line)})"
                             ) from None
    if binary is not None:
        raise InputError(f"{state.name}: binary data, not a text file ({_where(chunk, binary, offset, first_line)})")


def _where(chunk: bytes, at: int, offset: int, first_line: int) -> str:
    line = first_line + chunk.count(NEWLINE, 0, at)
    return f"byte 0x{chunk[at]:02x} at offset {offset + at}, line {line}"


def _parse_chunk(state: _State, chunk: bytes, offset: int, first_line: int) -> int:
    """Parse one chunk of whole lines; returns the number of the line after it."""
    # Without comments, a chunk the fast path takes holds only digits, signs, points, exponents,
    # blanks and the delimiter: it is text, and need not be checked for binary data first.
    if state.width is not None and b"#" not in chunk and _take_fast(state, chunk, first_line):
        return first_line + chunk.count(NEWLINE)
    _check_text(state, chunk, offset, first_line)
    line = first_line
    while chunk and state.width is None:  # the header and the first row decide delimiter and width
        cut = chunk.find(NEWLINE) + 1
        line = _read_lines(state, chunk[:cut - 1].decode("utf-8"), line)
        chunk = chunk[cut:]
    if not chunk:
        return line
    if _take_fast(state, chunk, line):
        return line + chunk.count(NEWLINE)
    return _read_lines(state, chunk[:-1].decode("utf-8"), line)


def _take_fast(state: _State, chunk: bytes, first_line: int) -> bool:
    assert state.width is not None
    fast = _fast_rows(chunk, state.delimiter, state.width)
    if fast is None:
        return False
    values, rows = fast
    state.values.append(values)
    state.lines.append(rows + first_line)
    return True


def parse_stream(stream: BinaryIO, name: str, widths: tuple[int, ...], what: str,
                 progress: Progress | None = None) -> Table:
    """The numeric columns of a text stream. The first line with content may be a header (no
    field a number); every row has the same number of columns, one of `widths`."""
    state = _State(name, widths, what)
    line = 1
    try:
        for chunk, offset in _chunks(stream, progress):
            if offset == 0 and chunk.startswith(b"\xef\xbb\xbf"):
                chunk, offset = chunk[3:], 3
            line = _parse_chunk(state, chunk, offset, line)
    except _NoLineEnd as long:
        _check_text(state, long.head, long.offset, line)  # binary data (/dev/zero, say) is named as such
        raise InputError(f"{name}, line {line}: no line end in {CHUNK_BYTES >> 20} MiB: "
                         "not a text file of rows") from None
    if state.width is None or not state.values:
        raise InputError(f"{name}: no data")
    width = state.width
    columns = tuple(np.concatenate([values[i::width] for values in state.values]) for i in range(width))
    state.values.clear()
    return Table(name, columns, np.concatenate(state.lines), state.delimiter, state.header)


def read_table(path: str, stdin: BinaryIO, widths: tuple[int, ...], what: str,
               progress: Callable[[int, int | None], None] | None = None) -> Table:
    """parse_stream of a file, or of standard input for "-"; `progress` hears (bytes read, size)."""
    if path == "-":
        return parse_stream(stdin, STDIN_NAME, widths, what, _sized(progress, None))
    try:
        with open(path, "rb") as file:
            size = os.fstat(file.fileno()).st_size or None
            return parse_stream(file, path, widths, what, _sized(progress, size))
    except IsADirectoryError:
        raise InputError(f"cannot read {path!r}: it is a directory") from None
    except OSError as error:
        raise InputError(f"cannot read {path!r}: {error.strerror}") from None


def _sized(progress: Callable[[int, int | None], None] | None, size: int | None) -> Progress | None:
    if progress is None:
        return None
    return lambda done: progress(done, size)


def _first(flags: NDArray[np.bool_]) -> int | None:
    return int(np.argmax(flags)) if flags.any() else None


def read_text_spectrum(path: str, stdin: BinaryIO,
                       progress: Callable[[int, int | None], None] | None = None) -> tuple[Spectrum, Table | None]:
    """The spectrum of a text input, and its table as read when it has two columns (its
    delimiter and header shape the tool's output; a sensitivity file's rows match every row).

    One column is the counts of channels 0, 1, 2, ...; two are positions and intensities,
    their first rows at positions at or below 0 left out (a note says so), the rest checked:
    positions finite, positive and ascending, intensities finite and non-negative."""
    table = read_table(path, stdin, (1, 2), "intensity, or position and intensity", progress)
    if len(table.columns) == 1:
        return channel_counts(table), None
    kept, note = without_nonpositive_start(table)
    check_positions(kept)
    check_values(kept, 1, "intensity", positive=False)
    positions, intensities = kept.columns
    unit, label = axis_named(table.header)
    return Spectrum(axis=positions, counts=intensities, unit=unit, label=label, source=table.name,
                    notes=(note,) if note else ()), table


# A position column's header naming an energy and its unit ("Energy_keV", "E [MeV]", "energy (eV)").
_ENERGY_HEADER = re.compile(r"^\s*(?:energy|e)[\s_\-\[\(]*(kev|mev|ev)[\]\)]?\s*$", re.IGNORECASE)
_ENERGY_UNITS = {"kev": "keV", "mev": "MeV", "ev": "eV"}


def axis_named(header: tuple[str, ...] | None) -> tuple[str, str]:
    """(unit, label) of the position column: an energy where its header names one with its unit,
    else a unitless position (every law family is then a candidate)."""
    named = _ENERGY_HEADER.match(header[0]) if header else None
    return (_ENERGY_UNITS[named.group(1).lower()], "Energy") if named else ("", "position")


def channel_counts(table: Table) -> Spectrum:
    """A table of one column as the counts of channels 0, 1, 2, ..., as an uncalibrated
    spectrum file gives them (what many analysers export as text)."""
    channels = np.arange(len(table.columns[0]), dtype=np.float64)
    counts = checked_counts(table.name, table.columns[0], channels, "channel")
    return detector_spectrum(table.name, counts, channels, None)


def without_nonpositive_start(table: Table) -> tuple[Table, str | None]:
    """The table without its first rows at positions at or below 0 (exports often start at
    energy 0), and a note that says what was left out; unchanged when no row, or every row, is
    there (then check_positions names the fault)."""
    x = table.columns[0]
    with np.errstate(invalid="ignore"):
        start = _first(~(x <= 0.0))
    if not start:
        return table, None
    dropped = table.columns[-1][:start]
    rows = "1 row" if start == 1 else f"{start} rows"
    note = (f"{table.name}: {rows} at positions at or below 0 left out (to line {int(table.lines[start - 1])}, "
            f"{float(np.sum(dropped)):.6g} in all): positions must be positive")
    kept = Table(table.name, tuple(column[start:] for column in table.columns), table.lines[start:], table.delimiter,
                 table.header)
    return kept, note


def check_positions(table: Table) -> None:
    """Positions must be finite, positive (the detector width grows with sqrt(x) * x)
    and strictly ascending (the response rows are found by binary search)."""
    x = table.columns[0]
    with np.errstate(invalid="ignore"):
        not_finite = ~np.isfinite(x)
        not_positive = x <= 0.0
        not_ascending = np.concatenate(([False], x[1:] <= x[:-1]))
    row = _first(not_finite | not_positive | not_ascending)
    if row is None:
        return
    value, line = float(x[row]), int(table.lines[row])
    if not_finite[row]:
        raise InputError(f"{table.name}, line {line}: position is not finite ({value!r})")
    if not_positive[row]:
        raise InputError(f"{table.name}, line {line}: positions must be positive (got {value!r})")
    raise InputError(f"{table.name}, line {line}: positions must be strictly ascending "
                     f"({value!r} after {float(x[row - 1])!r})")


def check_values(table: Table, column: int, what: str, positive: bool) -> None:
    """Values must be finite, and non-negative (or, with `positive`, above zero)."""
    values = table.columns[column]
    with np.errstate(invalid="ignore"):
        not_finite = ~np.isfinite(values)
        out_of_range = values <= 0.0 if positive else values < 0.0
    row = _first(not_finite | out_of_range)
    if row is None:
        return
    value, line = float(values[row]), int(table.lines[row])
    if not_finite[row]:
        raise InputError(f"{table.name}, line {line}: {what} is not finite ({value!r})")
    bound = "positive" if positive else "non-negative"
    raise InputError(f"{table.name}, line {line}: {what} must be {bound} (got {value!r})")

