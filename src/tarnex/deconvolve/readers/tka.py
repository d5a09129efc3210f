"""TKA spectrum files (.tka, written by the MCA programs of teaching-laboratory detectors): one
number a line, the live time and the real time in seconds first, then the counts.

The two times take the places of channels 0 and 1 of the analyser's memory (a file of a
16,384-channel spectrum has 16,384 lines), so the first count is that of channel 2.
"""

from __future__ import annotations

import numpy as np

from tarnex.deconvolve.readers.files import read_bytes
from tarnex.deconvolve.readers.spectrum import Spectrum, SpectrumFileError, checked_counts, detector_spectrum

FIRST_CHANNEL = 2  # channels 0 and 1 hold the times


def parse_tka(text: str, name: str) -> Spectrum:
    """The spectrum in the text of a .tka file; `name` is used in messages."""
    values: list[float] = []
    for number, raw in enumerate(text.splitlines(), start=1):
        fields = raw.split()
        if not fields:
            continue
        if len(fields) != 1:
            raise SpectrumFileError(f"{name}, line {number}: {len(fields)} numbers on a line; a .tka file has one")
        try:
            values.append(float(fields[0]))
        except ValueError:
            what = "the live time" if not values else "the real time" if len(values) == 1 else "a count"
            raise SpectrumFileError(f"{name}, line {number}: cannot read {fields[0][:40]!r} as {what}") from None
    if len(values) < 3:
        raise SpectrumFileError(f"{name}: {len(values)} numbers: a .tka file holds the live and real time, "
                                "then the counts")
    channels = FIRST_CHANNEL + np.arange(len(values) - 2, dtype=np.float64)
    counts = checked_counts(name, values[2:], channels, "channel")
    return detector_spectrum(name, counts, channels, None, live_time=values[0], real_time=values[1])


def read_tka(path: str, data: bytes | None = None) -> Spectrum:
    """Read a .tka file (or its bytes, already read, as `data`)."""
    return parse_tka((read_bytes(path) if data is None else data).decode("latin-1"), path)
