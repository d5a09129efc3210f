"""ORTEC integer spectrum files (.Spc), little-endian, in 128-byte records (record n starts at
byte (n - 1) * 128).

Record 1 holds the file's type (INFTYP 1, FILTYP 1 for integer counts) and pointers to the
other records: the acquisition information (default file name, date, time, then live and real
time as 10-character decimal text), the sample and detector descriptions, the first record of
the counts (SPCTRP, 32 four-byte counts a record), the number of channels (SPCCHN), the first
channel's number (ABSTCH), and the real and live times as 32-bit floats. The last record used
(LSTREC) starts with the energy calibration, three 32-bit floats (offset, slope, quadratic in
the channel number). The layout of the FWHM calibration is not in the published notes this
reader follows, so the file's resolution is not read.
"""

from __future__ import annotations

import numpy as np

from tarnex.deconvolve.readers.binary import Fields
from tarnex.deconvolve.readers.files import read_bytes
from tarnex.deconvolve.readers.spectrum import Spectrum, checked_counts, detector_spectrum, placeholder_calibration

RECORD = 128
MAGIC = b"\x01\x00\x01\x00"  # INFTYP 1, FILTYP 1: an integer spectrum
COUNTS_PER_RECORD = 32
MAX_CHANNELS = 1 << 16  # the channel count is a 16-bit word
# Byte offsets in record 1.
ACQIRP, SAMDRP, LSTREC, SPCTRP, SPCRCN, SPCCHN, ABSTCH, RLTMDT, LVTMDT = 8, 10, 56, 60, 62, 64, 66, 90, 94
# Byte offsets in the acquisition information record.
LIVE_TEXT, REAL_TEXT, TIME_TEXT_SIZE = 38, 48, 10


def _record(fields: Fields, pointer: int, what: str) -> int:
    """The byte offset of a record named by a pointer of record 1, which must be in the file."""
    records = len(fields.data) // RECORD
    if not 1 <= pointer <= records:
        raise fields.fault(f"the {what} record pointer is {pointer}, but the file holds {records} records")
    return (pointer - 1) * RECORD


def _seconds(fields: Fields, acquisition: int | None, offset: int, binary: int, what: str) -> float:
    """A time from the acquisition record's text, which keeps its digits, else record 1's float."""
    if acquisition is not None:
        text = fields.text(acquisition + offset, TIME_TEXT_SIZE, f"the {what} text")
        try:
            return float(text)
        except ValueError:
            pass  # blank or garbled text: the float of record 1 says the same
    return fields.real("<f", binary, f"the {what}")


def parse_spc(data: bytes, name: str) -> Spectrum:
    """The spectrum in the bytes of an ORTEC integer .Spc file; `name` is used in messages."""
    fields = Fields(data, name)
    if len(data) < RECORD:
        raise fields.fault(f"{len(data)} bytes, too short for the {RECORD}-byte first record of a .Spc file")
    inftyp, filtyp = fields.unpack("<HH", 0, "the file type")
    if (inftyp, filtyp) != (1, 1):
        raise fields.fault(f"not an ORTEC integer .Spc file (INFTYP {inftyp}, FILTYP {filtyp}; expected 1 and 1)")
    length = fields.integer("<H", SPCCHN, "the number of channels")
    if length == 0:
        raise fields.fault("the header says 0 channels")
    start = _record(fields, fields.integer("<H", SPCTRP, "the counts pointer"), "counts")
    records = fields.integer("<H", SPCRCN, "the number of count records")
    if records * COUNTS_PER_RECORD < length:
        raise fields.fault(f"{records} count records cannot hold the {length} channels the header says")
    values = fields.array("<i4", start, length, f"the counts of {length} channels").astype(np.float64)
    first = fields.integer("<H", ABSTCH, "the first channel")
    channels = first + np.arange(length, dtype=np.float64)
    counts = checked_counts(name, values, channels, "channel")
    acquisition_pointer = fields.integer("<H", ACQIRP, "the acquisition record pointer")
    acquisition = _record(fields, acquisition_pointer, "acquisition") if acquisition_pointer else None
    live = _seconds(fields, acquisition, LIVE_TEXT, LVTMDT, "live time")
    real = _seconds(fields, acquisition, REAL_TEXT, RLTMDT, "real time")
    energy, notes = placeholder_calibration(name, _energy(fields))
    sample = fields.integer("<H", SAMDRP, "the sample record pointer")
    title = fields.text(_record(fields, sample, "sample description"), RECORD, "the sample description") if sample else ""
    return detector_spectrum(
        name, counts, channels, energy,
        title=title,
        live_time=live,
        real_time=real,
        notes=notes,
    )


def _energy(fields: Fields) -> tuple[float, ...] | None:
    pointer = fields.integer("<H", LSTREC, "the last record pointer")
    if pointer == 0:
        return None
    offset = _record(fields, pointer, "calibration (last)")
    return tuple(float(c) for c in fields.unpack("<3f", offset, "the energy calibration"))


def read_spc(path: str, data: bytes | None = None) -> Spectrum:
    """Read an ORTEC integer .Spc file (or its bytes, already read, as `data`)."""
    return parse_spc(read_bytes(path) if data is None else data, path)
