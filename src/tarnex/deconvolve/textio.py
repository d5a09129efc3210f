"""Reading column text files and writing result files atomically."""

from __future__ import annotations

import math
import os
import tempfile
from collections.abc import Callable
from dataclasses import dataclass
from typing import IO

import numpy as np
from numpy.typing import NDArray


class InputError(Exception):
    """A problem with the data or files: reported on one line, exit status 1."""


@dataclass(frozen=True)
class Table:
    name: str  # the file name as given, or <stdin>, for messages
    columns: tuple[NDArray[np.float64], ...]
    lines: tuple[int, ...]  # line number (from 1) of each row
    delimiter: str | None  # "," or "\t", or None for runs of blanks
    header: tuple[str, ...] | None


def _fields(line: str, delimiter: str | None) -> list[str]:
    if delimiter is None:
        return line.split()
    return [field.strip() for field in line.split(delimiter)]


def _is_number(field: str) -> bool:
    try:
        float(field)
    except ValueError:
        return False
    return True


def parse_table(text: str, name: str, widths: tuple[int, ...], what: str) -> Table:
    """The numeric columns of `text`: CSV, TSV or blank separated, `#` starts a comment,
    and the first line with content may be a header (a line none of whose fields is a
    number). Every row has the same number of columns, one of `widths`."""
    delimiter: str | None = None
    header: tuple[str, ...] | None = None
    rows: list[list[float]] = []
    lines: list[int] = []
    width: int | None = None
    for number, raw in enumerate(text.split("\n"), start=1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if width is None:  # the header line, then the first row, decide the delimiter
            delimiter = "," if "," in line else "\t" if "\t" in line else None
        fields = _fields(line, delimiter)
        if width is None and header is None and not any(_is_number(f) for f in fields):
            header = tuple(fields)
            continue
        if width is None:
            if len(fields) not in widths:
                raise InputError(f"{name}, line {number}: expected {_count(widths)} ({what}), found {len(fields)}")
            width = len(fields)
        elif len(fields) != width:
            raise InputError(f"{name}, line {number}: expected {_count((width,))} ({what}), found {len(fields)}")
        row = []
        for field in fields:
            try:
                row.append(float(field))
            except ValueError:
                raise InputError(f"{name}, line {number}: cannot parse {field!r} as a number") from None
        rows.append(row)
        lines.append(number)
    if not rows:
        raise InputError(f"{name}: no data")
    assert width is not None
    data = np.array(rows, dtype=np.float64).reshape(len(rows), width)
    columns = tuple(np.ascontiguousarray(data[:, i]) for i in range(width))
    return Table(name, columns, tuple(lines), delimiter, header)


def _count(widths: tuple[int, ...]) -> str:
    words = " or ".join(str(w) for w in widths)
    return f"{words} column" + ("" if widths == (1,) else "s")


def read_text(path: str, stdin: IO[str] | None = None) -> tuple[str, str]:
    """(text, name for messages) of a file, or of standard input for "-"."""
    if path == "-":
        assert stdin is not None
        try:
            return stdin.read(), "<stdin>"
        except UnicodeDecodeError as error:
            raise InputError(f"<stdin>: not UTF-8 text (byte {error.start})") from None
    try:
        with open(path, encoding="utf-8-sig") as file:
            return file.read(), path
    except UnicodeDecodeError as error:
        raise InputError(f"{path}: not UTF-8 text (byte {error.start})") from None
    except OSError as error:
        raise InputError(f"cannot read {path!r}: {error.strerror}") from None


def check_positions(table: Table) -> None:
    """Positions must be finite, positive (the detector width grows with sqrt(x) * x)
    and strictly ascending (the response rows are found by binary search)."""
    x = table.columns[0].tolist()
    for i, value in enumerate(x):
        line = table.lines[i]
        if not math.isfinite(value):
            raise InputError(f"{table.name}, line {line}: position is not finite ({value!r})")
        if value <= 0.0:
            raise InputError(f"{table.name}, line {line}: positions must be positive (got {value!r})")
        if i and value <= x[i - 1]:
            raise InputError(
                f"{table.name}, line {line}: positions must be strictly ascending ({value!r} after {x[i - 1]!r})"
            )


def check_values(table: Table, column: int, what: str, positive: bool) -> None:
    """Values must be finite, and non-negative (or, with `positive`, above zero)."""
    for value, line in zip(table.columns[column].tolist(), table.lines):
        if not math.isfinite(value):
            raise InputError(f"{table.name}, line {line}: {what} is not finite ({value!r})")
        if value < 0.0 or (positive and value == 0.0):
            bound = "positive" if positive else "non-negative"
            raise InputError(f"{table.name}, line {line}: {what} must be {bound} (got {value!r})")


def format_table(columns: tuple[NDArray[np.float64], ...], delimiter: str | None,
                 header: tuple[str, ...] | None, comment: str) -> str:
    """Columns as text that parse_table reads back to the same doubles (repr round-trips)."""
    joiner = delimiter if delimiter is not None else " "
    out = [f"# {comment}\n"]
    if header is not None:
        out.append(joiner.join(header) + "\n")
    for row in zip(*columns):
        out.append(joiner.join(repr(float(v)) for v in row) + "\n")
    return "".join(out)


class StagedFile:
    """A file written in full under a temporary name beside its destination, and moved
    into place only by commit(), so a failure never leaves a partial file behind."""

    def __init__(self, path: str, write: Callable[[IO[bytes]], object]) -> None:
        self.path = path
        directory = os.path.dirname(os.path.abspath(path))
        try:
            fd, self.temporary = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(path) + ".",
                                                  suffix=".tmp")
        except OSError as error:
            raise InputError(f"cannot write {path!r}: {error.strerror}") from None
        try:
            with os.fdopen(fd, "wb") as file:
                write(file)
                file.flush()
                os.fsync(file.fileno())
            # mkstemp makes the file private; give it the mode a plain open() would.
            os.chmod(self.temporary, 0o666 & ~_umask())
        except OSError as error:
            self.discard()
            raise InputError(f"cannot write {path!r}: {error.strerror}") from None
        except BaseException:
            self.discard()
            raise

    def commit(self) -> None:
        try:
            os.replace(self.temporary, self.path)
        except OSError as error:
            self.discard()
            raise InputError(f"cannot write {self.path!r}: {error.strerror}") from None

    def discard(self) -> None:
        try:
            os.unlink(self.temporary)
        except FileNotFoundError:
            pass


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def check_writable(path: str, option: str) -> None:
    """Refuse early what cannot become a file, before any work is done."""
    if os.path.isdir(path):
        raise InputError(f"cannot write {path!r} ({option}): it is a directory")
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise InputError(f"cannot write {path!r} ({option}): no directory {directory!r}")
