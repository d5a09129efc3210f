"""ORTEC binary spectrum files (.chn), little-endian throughout.

A 32-byte header (the word -1, MCA and segment numbers, start time, real and live time in
ticks of 20 ms, the first channel and the number of channels), one 32-bit count per channel,
then, in files written since the trailer was introduced, a 512-byte trailer: the word -101 or
-102, the energy calibration (offset and slope; -102 adds a quadratic term), the FWHM in
channels as a quadratic in the channel number, and the detector and sample descriptions.
"""

from __future__ import annotations

import struct

import numpy as np

from tarnex.deconvolve.readers.files import read_bytes
from tarnex.deconvolve.readers.spectrum import (Spectrum, SpectrumFileError, checked_counts, detector_spectrum,
                                                placeholder_calibration)

HEADER = struct.Struct("<hHH2sII8s4sHH")
TRAILER_CALIBRATION = struct.Struct("<hh3f3f")
TRAILER_SIZE = 512
DESCRIPTION_OFFSETS = (256, 320)  # detector, then sample: a length byte and up to 63 characters
TICK_SECONDS = 0.02
MARKER = -1
TRAILER_MARKERS = (-101, -102)


def parse_chn(data: bytes, name: str) -> Spectrum:
    """The spectrum in the bytes of a .chn file; `name` is used in messages."""
    if len(data) < HEADER.size:
        raise SpectrumFileError(f"{name}: {len(data)} bytes, too short for the {HEADER.size}-byte .chn header")
    marker, _mca, _segment, _seconds, real_ticks, live_ticks, _date, _time, first, length = HEADER.unpack_from(data)
    if marker != MARKER:
        raise SpectrumFileError(f"{name}: not an ORTEC .chn file (its first word is {marker}, not {MARKER})")
    if length == 0:
        raise SpectrumFileError(f"{name}: the header says 0 channels")
    found = (len(data) - HEADER.size) // 4
    if found < length:
        raise SpectrumFileError(f"{name}: the header says {length} channels, found {found}")
    end = HEADER.size + 4 * length
    values = np.frombuffer(data, dtype="<u4", count=length, offset=HEADER.size).astype(np.float64)
    channels = first + np.arange(length, dtype=np.float64)
    counts = checked_counts(name, values, channels, "channel")
    energy, shape, title = _trailer(data[end:], name)
    energy, notes = placeholder_calibration(name, energy)
    return detector_spectrum(
        name, counts, channels, energy,
        title=title,
        fwhm_channels=shape if any(shape or ()) else None,
        live_time=live_ticks * TICK_SECONDS,
        real_time=real_ticks * TICK_SECONDS,
        notes=notes,
    )


def _trailer(tail: bytes, name: str) -> tuple[tuple[float, ...] | None, tuple[float, ...] | None, str]:
    """Energy and FWHM polynomials and the title from what follows the counts, if anything."""
    if not tail:
        return None, None, ""
    if len(tail) < 2:
        raise SpectrumFileError(f"{name}: 1 stray byte after the counts")
    (marker,) = struct.unpack_from("<h", tail)
    if marker not in TRAILER_MARKERS:
        raise SpectrumFileError(f"{name}: {len(tail)} bytes after the counts do not start a trailer "
                                f"(first word {marker}, not -101 or -102)")
    if len(tail) < TRAILER_SIZE:
        raise SpectrumFileError(f"{name}: the trailer is cut short ({len(tail)} of {TRAILER_SIZE} bytes)")
    _, _, e0, e1, e2, w0, w1, w2 = TRAILER_CALIBRATION.unpack_from(tail)
    energy = (e0, e1, e2) if marker == -102 else (e0, e1)  # the older trailer is linear
    descriptions = [_description(tail, offset) for offset in DESCRIPTION_OFFSETS]
    title = " - ".join(text for text in reversed(descriptions) if text)  # sample first
    return energy, (w0, w1, w2), title


def _description(tail: bytes, offset: int) -> str:
    length = min(tail[offset], 63)
    return tail[offset + 1:offset + 1 + length].decode("latin-1").strip()


def read_chn(path: str, data: bytes | None = None) -> Spectrum:
    """Read a .chn file (or its bytes, already read, as `data`)."""
    return parse_chn(read_bytes(path) if data is None else data, path)
