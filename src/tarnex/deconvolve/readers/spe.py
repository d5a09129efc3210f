"""ASCII spectrum files of the IAEA and ORTEC kind (.spe): blocks opened by `$NAME:` lines.

Blocks read: `$DATA:` (a line "first last", then the counts of channels first..last, any number
a line), `$MEAS_TIM:` ("live real", seconds), `$MCA_CAL:` (a line with the number of
coefficients, then the coefficients of energy in the channel number, lowest order first, and an
optional unit), `$ENER_FIT:` (offset and slope, used when `$MCA_CAL:` is absent), `$SHAPE_CAL:`
(like `$MCA_CAL:`, the FWHM in channels) and `$SPEC_ID:` (the title). Other blocks are skipped.
"""

from __future__ import annotations

import re
from dataclasses import dataclass

import numpy as np

from tarnex.deconvolve.readers.files import read_bytes
from tarnex.deconvolve.readers.spectrum import (EXACT_CHANNELS, Spectrum, SpectrumFileError, checked_counts,
                                                detector_spectrum, is_whole, placeholder_calibration)
from tarnex.deconvolve.readers.text import is_number

_BLOCK = re.compile(r"\$([A-Za-z0-9_]+):")


@dataclass
class _Block:
    line: int  # line number (from 1) of the $NAME: line
    rows: list[tuple[int, str]]  # (line number, text) of the lines that follow, blank ones left out


def _blocks(text: str, name: str) -> dict[str, _Block]:
    blocks: dict[str, _Block] = {}
    current: _Block | None = None
    for number, raw in enumerate(text.splitlines(), start=1):
        line = raw.strip()
        match = _BLOCK.match(line) if line.startswith("$") else None
        if match:
            key = match.group(1).upper()
            if key in blocks and key == "DATA":
                raise SpectrumFileError(f"{name}, line {number}: a second $DATA block")
            current = blocks.setdefault(key, _Block(number, []))
            rest = line[match.end():].strip()
            if rest:
                current.rows.append((number, rest))
        elif current is not None and line:
            current.rows.append((number, line))
    return blocks


def _numbers(name: str, row: tuple[int, str], what: str, count: int | None = None) -> list[float]:
    number, text = row
    fields = text.split()
    values = []
    for field in fields if count is None else fields[:count]:
        try:
            values.append(float(field))
        except ValueError:
            raise SpectrumFileError(f"{name}, line {number}: cannot read {field!r} as {what}") from None
    if count is not None and len(values) < count:
        raise SpectrumFileError(f"{name}, line {number}: expected {count} numbers ({what}), found {len(values)}")
    return values


def _first_row(name: str, blocks: dict[str, _Block], key: str) -> tuple[int, str]:
    block = blocks[key]
    if not block.rows:
        raise SpectrumFileError(f"{name}, line {block.line}: ${key} is empty")
    return block.rows[0]


def _present(blocks: dict[str, _Block], key: str) -> bool:
    """Whether an optional block is there with content: programs write some of them empty."""
    return key in blocks and bool(blocks[key].rows)


def _polynomial(name: str, blocks: dict[str, _Block], key: str) -> tuple[float, ...] | None:
    """An ORTEC coefficient block: the count, then that many coefficients on the next line."""
    if not _present(blocks, key):
        return None
    row = _first_row(name, blocks, key)
    (count,) = _numbers(name, row, "the number of coefficients", 1)
    if not is_whole(count) or not 1 <= count <= 10:
        raise SpectrumFileError(f"{name}, line {row[0]}: ${key} has {count:g} coefficients")
    rows = blocks[key].rows
    if len(rows) < 2:
        raise SpectrumFileError(f"{name}, line {row[0]}: ${key} says {int(count)} coefficients, found none")
    number, text = rows[1]
    fields = text.split()
    if fields and not is_number(fields[-1]):
        fields.pop()  # the unit, read by _unit
    coefficients = tuple(_numbers(name, (number, " ".join(fields)), f"a ${key} coefficient", int(count)))
    return coefficients


def _unit(blocks: dict[str, _Block]) -> str:
    """The unit written after the $MCA_CAL coefficients, keV when there is none."""
    rows = blocks["MCA_CAL"].rows if "MCA_CAL" in blocks else []
    if len(rows) >= 2:
        for field in rows[1][1].split():
            if not is_number(field):
                return field
    return "keV"


def _data(name: str, blocks: dict[str, _Block]) -> tuple[int, np.ndarray]:
    if "DATA" not in blocks:
        raise SpectrumFileError(f"{name}: no $DATA: block (not an ASCII IAEA/ORTEC spectrum)")
    block = blocks["DATA"]
    first_row = _first_row(name, blocks, "DATA")
    first, last = _numbers(name, first_row, "the first and last channel", 2)
    if not (is_whole(first) and is_whole(last)) or first < 0 or last < first:
        raise SpectrumFileError(f"{name}, line {first_row[0]}: $DATA channels {first:g} to {last:g} are not a range")
    if last >= EXACT_CHANNELS:
        raise SpectrumFileError(f"{name}, line {first_row[0]}: $DATA channels {first:.0f} to {last:.0f} reach 2**53, "
                                "beyond which channel numbers are not held exactly")
    expected = int(last) - int(first) + 1
    values = _counts(name, block.rows[1:])
    if len(values) != expected:
        raise SpectrumFileError(f"{name}: $DATA says {expected} channels, found {len(values)}")
    return int(first), np.asarray(values, dtype=np.float64)


def _counts(name: str, rows: list[tuple[int, str]]) -> list[float]:
    """The numbers of the count rows: all at once, and row by row only to name a bad field."""
    try:
        return list(map(float, " ".join(text for _, text in rows).split()))
    except ValueError:
        values: list[float] = []
        for row in rows:
            values.extend(_numbers(name, row, "a count"))
        return values


def parse_spe(text: str, name: str) -> Spectrum:
    """The spectrum in the text of a .spe file; `name` is used in messages."""
    blocks = _blocks(text, name)
    first, values = _data(name, blocks)
    channels = first + np.arange(len(values), dtype=np.float64)
    counts = checked_counts(name, values, channels, "channel")
    live = real = None
    if _present(blocks, "MEAS_TIM"):
        live, real = _numbers(name, _first_row(name, blocks, "MEAS_TIM"), "the live and real time", 2)
    calibration, notes = _energy(name, blocks)
    title = " ".join(text for _, text in blocks["SPEC_ID"].rows) if "SPEC_ID" in blocks else ""
    remarks = blocks["SPEC_REM"].rows if "SPEC_REM" in blocks else []
    detector = next((text.split("#", 1)[1].strip() for _, text in remarks if text.upper().startswith("DETDESC#")), "")
    return detector_spectrum(
        name, counts, channels, calibration,
        unit=_unit(blocks),
        title=title,
        fwhm_channels=_shape(name, blocks),
        live_time=live,
        real_time=real,
        notes=notes,
        detector=detector,
    )


def _energy(name: str, blocks: dict[str, _Block]) -> tuple[tuple[float, ...] | None, tuple[str, ...]]:
    """$MCA_CAL, else $ENER_FIT; all zeros in both (the software's "not calibrated") is none."""
    written = [_polynomial(name, blocks, "MCA_CAL")]
    if _present(blocks, "ENER_FIT"):
        written.append(tuple(_numbers(name, _first_row(name, blocks, "ENER_FIT"), "an $ENER_FIT coefficient")))
    given = [c for c in written if c is not None]
    calibration = next((c for c in given if any(c)), None)
    if calibration is None and given:
        return placeholder_calibration(name, given[0])
    return calibration, ()


def _shape(name: str, blocks: dict[str, _Block]) -> tuple[float, ...] | None:
    shape = _polynomial(name, blocks, "SHAPE_CAL")
    return shape if shape is not None and any(shape) else None


def read_spe(path: str, data: bytes | None = None) -> Spectrum:
    """Read a .spe file (or its bytes, already read, as `data`)."""
    if data is None:
        data = read_bytes(path)
    # The format is ASCII; Latin-1 decodes any byte, so stray accented titles cannot stop a read.
    return parse_spe(data.decode("latin-1"), path)
