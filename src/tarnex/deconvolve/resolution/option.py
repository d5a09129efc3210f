"""The value of --fwhm: `A,B,C` (FWHM = sqrt(A + B x + C x^2)), a file of rows of position and
FWHM, or `auto`. A bad value is an InputError of one line; the option's converter in cli.py
makes it the parser's error."""

from __future__ import annotations

import math
import os
from typing import BinaryIO

import numpy as np

from tarnex.deconvolve.errors import InputError
from tarnex.deconvolve.readers.text import check_values, read_table
from tarnex.deconvolve.resolution.laws import AUTO, DetectorLaw, GivenLaw, TableLaw


def parse_fwhm(text: str, stdin: BinaryIO) -> GivenLaw:
    """The law or AUTO that `text` names; `stdin` is read for a table file named "-"."""
    if text.strip().lower() == "auto":
        return AUTO
    numbers = _numbers(text.split(","))
    if numbers is not None and len(numbers) == 3:
        return _detector_law(numbers, text)
    if numbers is not None or not os.path.exists(text):
        raise InputError(
            f"expected A,B,C (FWHM = sqrt(A + B*x + C*x^2)), a file of position and FWHM, or auto; got {text!r}")
    return read_fwhm_table(text, stdin)


def _numbers(fields: list[str]) -> list[float] | None:
    try:
        return [float(f) for f in fields]
    except ValueError:
        return None


def _detector_law(numbers: list[float], text: str) -> DetectorLaw:
    if not all(math.isfinite(v) for v in numbers):
        raise InputError(f"A, B and C must be finite numbers, got {text!r}")
    a, b, c = numbers
    if a < 0.0 or (a == 0.0 and b <= 0.0 and c <= 0.0):
        raise InputError(
            f"sqrt(A + B*x + C*x^2) must be a positive width: A must be at least 0, and A, B, C not all zero "
            f"or below, got {text!r}")
    return DetectorLaw(a, b, c)


def read_fwhm_table(path: str, stdin: BinaryIO) -> TableLaw:
    """The FWHM table of a file (two columns: position, FWHM; the text forms the tool reads),
    or an InputError naming the file and the problem."""
    table = read_table(path, stdin, (2,), "position and FWHM")
    name = table.name
    check_values(table, 1, "FWHM", positive=True)
    positions, fwhms = table.columns
    for i in range(1, len(positions)):
        if not positions[i] > positions[i - 1]:
            raise InputError(f"{name}, line {table.lines[i]}: positions must be strictly ascending "
                             f"({float(positions[i])!r} after {float(positions[i - 1])!r})")
    if not np.all(np.isfinite(positions)):
        raise InputError(f"{name}: positions must be finite")
    return TableLaw(tuple(positions.tolist()), tuple(fwhms.tolist()), source=path)
