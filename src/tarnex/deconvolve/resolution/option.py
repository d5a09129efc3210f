"""The value of --fwhm: `A,B,C` (FWHM = sqrt(A + B x + C x^2)), `power:C,P` (FWHM = c x^p), a
file of rows of position and FWHM, or `auto`. Either law may end with `,LOW,HIGH`: held flat
outside LOW to HIGH, as an estimated law is, so that every law the tool estimates can be given
back exactly (law_option writes it, floats by repr). A bad value is an InputError of one line;
the option's converter in cli.py makes it the parser's error."""

from __future__ import annotations

import math
import os
from typing import BinaryIO

import numpy as np

from tarnex.deconvolve.runtime.errors import InputError
from tarnex.deconvolve.readers.text import check_values, read_table
from tarnex.deconvolve.resolution.laws import AUTO, DetectorLaw, GivenLaw, HeldFlat, Law, PowerLaw, TableLaw

POWER = "power:"
EXPECTED = ("expected A,B,C (FWHM = sqrt(A + B*x + C*x^2)), power:C,P (FWHM = C*x^P), either followed by "
            ",LOW,HIGH to hold it flat outside them, a file of position and FWHM, or auto")


def parse_fwhm(text: str, stdin: BinaryIO) -> GivenLaw:
    """The law or AUTO that `text` names; `stdin` is read for a table file named "-"."""
    if text.strip().lower() == "auto":
        return AUTO
    power = text.strip()[:len(POWER)].lower() == POWER
    numbers = _numbers((text.strip()[len(POWER):] if power else text).split(","))
    if numbers is not None and len(numbers) in ((2, 4) if power else (3, 5)):
        law: DetectorLaw | PowerLaw = _power_law(numbers[:2], text) if power else _detector_law(numbers[:3], text)
        return _held_flat(law, numbers[len(numbers) - 2:], text) if len(numbers) in (4, 5) else law
    if power or numbers is not None or not os.path.exists(text):
        raise InputError(f"{EXPECTED}; got {text!r}")
    return read_fwhm_table(text, stdin)


def law_option(law: Law) -> str | None:
    """The --fwhm value that gives exactly `law` (repr round-trips every float), or None for a
    law no value gives (a table, which is a file, or the module's law, which is --k)."""
    if isinstance(law, HeldFlat):
        inner = law_option(law.law)
        return None if inner is None else f"{inner},{law.low!r},{law.high!r}"
    if isinstance(law, DetectorLaw):
        return f"{law.a!r},{law.b!r},{law.c!r}"
    if isinstance(law, PowerLaw):
        return f"{POWER}{law.c!r},{law.p!r}"
    return None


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


def _power_law(numbers: list[float], text: str) -> PowerLaw:
    c, p = numbers
    if not all(math.isfinite(v) for v in numbers) or not c > 0.0:
        raise InputError(f"power:C,P needs a positive finite C and a finite P, got {text!r}")
    return PowerLaw(c, p)


def _held_flat(law: Law, bounds: list[float], text: str) -> HeldFlat:
    low, high = bounds
    if not (math.isfinite(low) and math.isfinite(high) and low <= high):
        raise InputError(f"LOW,HIGH must be finite with LOW at most HIGH, got {text!r}")
    return HeldFlat(law, low, high)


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
