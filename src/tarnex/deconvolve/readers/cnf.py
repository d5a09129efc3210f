"""Canberra CAM files (.cnf, written by Genie 2000), little-endian.

From byte 0x70 the file lists its sections, 0x30 bytes each (a 32-bit section id at +0x00,
the section's byte offset in the file at +0x0A), up to an id of 0. Each section repeats its
0x30-byte header, then holds its data. Sections read:

- acquisition parameters (id 0x12000): the number of channels / 256 in the byte at +0x8A; two
  16-bit offsets in the section's own header, at +0x22 (calibration block) and +0x24 (time
  block) from the header's start, each counted from the header's end. The time block holds
  real and live time at +0x09 and +0x11, each a 64-bit count of 100 ns ticks stored inverted
  (bitwise not); the calibration block holds the energy polynomial A0..A3 in the channel
  number at +0x44 and the FWHM coefficients B0..B3 at +0xDC, as PDP-11 32-bit floats, and
  the energy unit at +0x5C.
- channel data (id 0x12005): one 32-bit count per channel from +0x1D0.
- sample parameters (id 0x12001): the sample name, 64 characters, at +0x00 (the title).

Offsets within a section are counted from the end of its header. Genie's FWHM calibration is
FWHM = B0 + B1 sqrt(E) in the energy unit; it is carried as a table of that law at points
spread over the axis.
"""

from __future__ import annotations

import math

import numpy as np

from tarnex.deconvolve.readers.binary import Fields
from tarnex.deconvolve.readers.files import read_bytes
from tarnex.deconvolve.readers.spectrum import (Spectrum, calibrated_axis, checked_counts, detector_spectrum,
                                                placeholder_calibration)

SECTION_LIST, SECTION_HEADER = 0x70, 0x30
MAX_SECTIONS = 512
ACQUISITION, SAMPLE, CHANNELS = 0x12000, 0x12001, 0x12005
CALIBRATION_BLOCK, TIME_BLOCK, CHANNELS_BY_256 = 0x22, 0x24, 0x8A
REAL_TIME, LIVE_TIME = 0x09, 0x11
ENERGY, ENERGY_UNIT, FWHM = 0x44, 0x5C, 0xDC
COUNTS = 0x1D0
TICK_SECONDS_INVERSE = 10_000_000  # 100 ns ticks in a second
FWHM_POINTS = 257  # where Genie's sqrt law is tabulated; linear between them to < 1e-3 of a width


def sections(head: bytes, limit: int = MAX_SECTIONS) -> dict[int, int]:
    """The first offset of each section id in the list that starts at 0x70, as far as `head`
    holds it."""
    found: dict[int, int] = {}
    for index in range(limit):
        entry = SECTION_LIST + index * SECTION_HEADER
        if entry + SECTION_HEADER > len(head):
            break
        identifier = int.from_bytes(head[entry:entry + 4], "little")
        if identifier == 0:
            break
        found.setdefault(identifier, int.from_bytes(head[entry + 0x0A:entry + 0x0E], "little"))
    return found


def looks_like_cnf(head: bytes) -> bool:
    return ACQUISITION in sections(head, 16)


def pdp11_float(raw: bytes) -> float:
    """A PDP-11 (DEC F) float: the high 16-bit word first; sign, 8-bit exponent excess 128,
    23 fraction bits after a hidden 0.1 (binary); an exponent of 0 is zero."""
    bits = int.from_bytes(raw[2:4] + raw[0:2], "little")
    exponent = (bits >> 23) & 0xFF
    if exponent == 0:
        return 0.0
    magnitude = math.ldexp((1 << 23 | (bits & 0x7FFFFF)) / (1 << 24), exponent - 128)
    return -magnitude if bits >> 31 else magnitude


def _section(fields: Fields, found: dict[int, int], identifier: int, what: str) -> int:
    """The offset of a section's data (after its repeated header)."""
    if identifier not in found:
        raise fields.fault(f"no {what} section (id 0x{identifier:X}) in the section list")
    start = found[identifier]
    fields.span(start, SECTION_HEADER, f"the {what} section header")
    return start + SECTION_HEADER


def _floats(fields: Fields, offset: int, what: str) -> tuple[float, ...]:
    raw = fields.span(offset, 16, what)
    return tuple(pdp11_float(raw[i:i + 4]) for i in range(0, 16, 4))


def _seconds(fields: Fields, offset: int, what: str) -> float:
    ticks = ~fields.integer("<Q", offset, what) & 0xFFFFFFFFFFFFFFFF
    return ticks / TICK_SECONDS_INVERSE


def parse_cnf(data: bytes, name: str) -> Spectrum:
    """The spectrum in the bytes of a Canberra .cnf file; `name` is used in messages."""
    fields = Fields(data, name)
    found = sections(data)
    if ACQUISITION not in found:
        raise fields.fault("not a Canberra CAM (.cnf) file: its section list names no acquisition parameters")
    parameters = _section(fields, found, ACQUISITION, "acquisition parameter")
    length = 256 * fields.integer("<B", parameters + CHANNELS_BY_256, "the number of channels")
    if length == 0:
        raise fields.fault("the acquisition parameters say 0 channels")
    counts_at = _section(fields, found, CHANNELS, "channel data") + COUNTS
    values = fields.array("<u4", counts_at, length, f"the counts of {length} channels").astype(np.float64)
    channels = np.arange(length, dtype=np.float64)
    counts = checked_counts(name, values, channels, "channel")
    header = parameters - SECTION_HEADER  # the block offsets stand in the header, counted from its end
    times = parameters + fields.integer("<H", header + TIME_BLOCK, "the time block offset")
    calibration = parameters + fields.integer("<H", header + CALIBRATION_BLOCK, "the calibration block offset")
    energy, notes = placeholder_calibration(name, _trimmed(_floats(fields, calibration + ENERGY,
                                                                   "the energy calibration")))
    axis = calibrated_axis(name, energy, channels)
    unit = fields.text(calibration + ENERGY_UNIT, 4, "the energy unit") or "keV"
    width = _floats(fields, calibration + FWHM, "the FWHM calibration")
    return detector_spectrum(
        name, counts, channels, energy,
        unit=unit,
        axis=axis,
        title=_title(fields, found),
        fwhm_table=_fwhm_table(axis, width[0], width[1]) if axis is not None and any(width[:2]) else None,
        live_time=_seconds(fields, times + LIVE_TIME, "the live time"),
        real_time=_seconds(fields, times + REAL_TIME, "the real time"),
        notes=notes,
    )


def _trimmed(coefficients: tuple[float, ...]) -> tuple[float, ...]:
    """The polynomial without its vanishing highest terms (offset and slope always kept)."""
    kept = len(coefficients)
    while kept > 2 and coefficients[kept - 1] == 0.0:
        kept -= 1
    return coefficients[:kept]


def _fwhm_table(axis: np.ndarray, b0: float, b1: float) -> tuple[tuple[float, float], ...]:
    picks = np.unique(np.linspace(0, len(axis) - 1, min(FWHM_POINTS, len(axis))).round().astype(int))
    energies = axis[picks]
    widths = b0 + b1 * np.sqrt(np.maximum(energies, 0.0))
    return tuple(zip(energies.tolist(), widths.tolist()))


def _title(fields: Fields, found: dict[int, int]) -> str:
    if SAMPLE not in found:
        return ""
    return fields.text(_section(fields, found, SAMPLE, "sample parameter"), 64, "the sample name")


def read_cnf(path: str, data: bytes | None = None) -> Spectrum:
    """Read a Canberra .cnf file (or its bytes, already read, as `data`)."""
    return parse_cnf(read_bytes(path) if data is None else data, path)
