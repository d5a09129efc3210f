"""Tables of lines: the shipped gamma and X-ray fluorescence tables, and a user's own (--lines FILE).

A lines file is text, one line a row, fields separated by blanks or commas:

    POSITION [UNCERTAINTY] NAME [INTENSITY [GROUP]]

POSITION is the energy (keV) or m/z of the line, UNCERTAINTY its one-standard-deviation
uncertainty in the same unit, NAME what emits it (a nuclide such as Cs-137, a compound; no
blanks, not a number), INTENSITY its emission probability per decay or any relative intensity
(compared only between the rows of one name), GROUP a decay chain or family the name belongs
to. A '#' starts a comment; blank lines are skipped. For example:

    # energy  sigma  name     probability
    661.657   0.003  Cs-137   0.851
    1460.82          K-40     0.1066
"""

from __future__ import annotations

import functools
import math
import re
from dataclasses import dataclass
from importlib import resources

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.runtime.errors import InputError

BUILTIN_NAME = "built-in gamma lines"
BUILTIN_FILE = "gamma_lines.txt"
XRAY_NAME = "built-in X-ray fluorescence lines"
XRAY_FILE = "xray_lines.txt"
FIELD_SEPARATOR = re.compile(r"[\s,]+")
SHOWN_CHARACTERS = 40


@dataclass(frozen=True)
class LineTable:
    """Rows of lines in the order of the file. `uncertainty` and `intensity` are NaN where a
    row gives none; `group` is the row's name where it gives none. `header` holds the comment
    lines before the first row (the shipped table names its source there)."""

    position: NDArray[np.float64]
    uncertainty: NDArray[np.float64]
    name: tuple[str, ...]
    intensity: NDArray[np.float64]
    group: tuple[str, ...]
    source: str
    header: tuple[str, ...] = ()

    def __len__(self) -> int:
        return len(self.name)

    def rows_of(self, name: str) -> NDArray[np.intp]:
        """Indices of the rows of one name."""
        return np.flatnonzero(np.array(self.name, dtype=object) == name)

    def names(self) -> tuple[str, ...]:
        """Each name once, in the order of first appearance."""
        return tuple(dict.fromkeys(self.name))


def _number(text: str) -> float | None:
    try:
        return float(text)
    except ValueError:
        return None


def _shown(text: str) -> str:
    return repr(text if len(text) <= SHOWN_CHARACTERS else text[:SHOWN_CHARACTERS] + "...")


class _RowReader:
    """Parses the fields of one row, raising the one-line error that names file and line."""

    def __init__(self, source: str, number: int, fields: list[str]):
        self.where = f"{source}, line {number}"
        self.fields = fields

    def fail(self, message: str) -> InputError:
        return InputError(f"{self.where}: {message}")

    def positive(self, text: str, what: str) -> float:
        value = _number(text)
        if value is None:
            raise self.fail(f"cannot parse {_shown(text)} as the {what} (a number)")
        if not (math.isfinite(value) and value > 0.0):
            raise self.fail(f"the {what} must be a positive number (got {_shown(text)})")
        return value

    def row(self) -> tuple[float, float, str, float, str | None]:
        fields = list(self.fields)
        position = self.positive(fields.pop(0), "position")
        uncertainty = _number(fields[0]) if fields else None
        if uncertainty is None:
            uncertainty = math.nan
        elif math.isfinite(uncertainty) and uncertainty >= 0.0:
            fields.pop(0)
        else:
            raise self.fail(f"the uncertainty must be a finite number, 0 or more (got {_shown(fields[0])})")
        if not fields:
            raise self.fail("expected a name after the position")
        name = fields.pop(0)
        if _number(name) is not None:
            raise self.fail(f"expected a name, found the number {_shown(name)}: at most one number "
                            "(the uncertainty) goes between position and name")
        intensity = self.positive(fields.pop(0), "intensity") if fields else math.nan
        group = fields.pop(0) if fields else None
        if fields:
            raise self.fail(f"unexpected {_shown(' '.join(fields))} after the group "
                            "(fields: position [uncertainty] name [intensity [group]])")
        return position, uncertainty, name, intensity, group


def _frozen(values: tuple[float, ...]) -> NDArray[np.float64]:
    # Read-only, so that the one shared built-in table cannot be changed by a caller.
    array = np.array(values, dtype=np.float64)
    array.flags.writeable = False
    return array


def parse_lines(text: str, source: str) -> LineTable:
    """The table in `text`; `source` names it in messages (a path, or the built-in name)."""
    rows: list[tuple[float, float, str, float, str | None]] = []
    header: list[str] = []
    for number, raw in enumerate(text.splitlines(), start=1):
        content, _, comment = raw.partition("#")
        fields = [f for f in FIELD_SEPARATOR.split(content.strip()) if f]
        if not fields:
            if not rows and raw.lstrip().startswith("#"):
                header.append(comment.strip())
            continue
        rows.append(_RowReader(source, number, fields).row())
    if not rows:
        raise InputError(f"{source}: no lines (rows of: position [uncertainty] name [intensity [group]])")
    position, uncertainty, name, intensity, group = zip(*rows)
    return LineTable(position=_frozen(position), uncertainty=_frozen(uncertainty),
                     name=tuple(name), intensity=_frozen(intensity),
                     group=tuple(g if g is not None else n for g, n in zip(group, name)),
                     source=source, header=tuple(header))


def load_lines(path: str) -> LineTable:
    """A user's lines file (--lines FILE), or a one-line InputError naming what is wrong."""
    try:
        with open(path, "rb") as file:
            data = file.read()
    except IsADirectoryError:
        raise InputError(f"cannot read {path!r}: it is a directory") from None
    except OSError as error:
        raise InputError(f"cannot read {path!r}: {error.strerror}") from None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        line = data.count(b"\n", 0, error.start) + 1
        raise InputError(f"{path}, line {line}: not UTF-8 text") from None
    return parse_lines(text, path)


def _shipped(file: str, name: str) -> LineTable:
    return parse_lines(resources.files(__package__).joinpath(file).read_text(encoding="utf-8"), name)


@functools.cache
def builtin_lines() -> LineTable:
    """The shipped table of common gamma and X-ray lines (energies in keV)."""
    return _shipped(BUILTIN_FILE, BUILTIN_NAME)


@functools.cache
def builtin_xray_lines() -> LineTable:
    """The shipped table of the elements' K and L fluorescence lines (energies in keV)."""
    return _shipped(XRAY_FILE, XRAY_NAME)
