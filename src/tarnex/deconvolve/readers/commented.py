"""Text exports of one column of counts whose leading `#` comment lines carry the spectrum's
keys in the manner of .spe blocks: `#ENER_FIT: offset slope [quadratic] [keV]` (energy in keV in
the channel number), `#MEAS_TIM: live real`, `#LIVE_TIME: s`, `#REAL_TIME: s` (a `$` before
the key, as .spe writes it, is read too).

Without them such a file would read as channel counts on channel positions, its calibration
lost. The counts are read as any one-column text table; the first count is channel 0. A first
value equal to the number of values after it, or to that less one, is the channel count or the
last channel's number (as .spe's `$DATA:` line gives it) that exporters write before the
counts, not a count: it is read as that, and the run says so.
"""

from __future__ import annotations

import io
import re

import numpy as np

from tarnex.deconvolve.readers.files import read_bytes
from tarnex.deconvolve.readers.spectrum import (Spectrum, SpectrumFileError, checked_counts, detector_spectrum,
                                                placeholder_calibration)
from tarnex.deconvolve.readers.text import is_number, parse_stream
from tarnex.deconvolve.runtime.errors import InputError

_KEYED = re.compile(rb"#\s*\$?(ENER_FIT|MEAS_TIM|LIVE_TIME|REAL_TIME)\s*:(.*)", re.IGNORECASE)


def _comment_keys(data: bytes) -> tuple[dict[str, tuple[int, str]], bytes | None]:
    """The keys of the leading comment lines, and the first line after them (None if none)."""
    keys: dict[str, tuple[int, str]] = {}
    for number, raw in enumerate(io.BytesIO(data.removeprefix(b"\xef\xbb\xbf")), start=1):  # only the head's lines
        line = raw.strip()
        if not line:
            continue
        if not line.startswith(b"#"):
            return keys, line
        if match := _KEYED.fullmatch(line):
            keys.setdefault(match.group(1).decode().upper(), (number, match.group(2).decode("latin-1").strip()))
    return keys, None


def looks_like_commented_export(head: bytes) -> bool:
    """Leading comment lines with such a key, then a first row of one number."""
    keys, first = _comment_keys(head)
    return bool(keys) and first is not None and len(first.split()) == 1 and is_number(first.decode("latin-1"))


def _numbers(name: str, keys: dict[str, tuple[int, str]], key: str, counts: tuple[int, ...],
             unit: str = "") -> list[float] | None:
    """The numbers a key gives, and the `unit` they may be followed by (s, keV)."""
    if key not in keys:
        return None
    number, text = keys[key]
    fields = text.split()
    if len(fields) > 1 and fields[-1] == unit:
        fields.pop()
    if len(fields) not in counts or not all(is_number(f) for f in fields):
        raise SpectrumFileError(f"{name}, line {number}: #{key} should give {' or '.join(map(str, counts))} numbers, "
                                f"not {text[:40]!r}")
    return [float(f) for f in fields]


def parse_commented_export(data: bytes, name: str) -> Spectrum:
    """The spectrum in the bytes of such an export; `name` is used in messages."""
    keys, _ = _comment_keys(data)
    try:
        table = parse_stream(io.BytesIO(data), name, (1,), "one count a line")
    except InputError as error:
        raise SpectrumFileError(str(error)) from None
    values = table.columns[0]
    notes: tuple[str, ...] = ()
    after = len(values) - 1
    if after > 1 and values[0] in (after, after - 1):
        what = "number of counts after it" if values[0] == after else "number of the last channel after it"
        notes = (f"{name}, line {int(table.lines[0])}: the first value, {values[0]:.0f}, is the {what}: read as "
                 "such, not as the count of channel 0",)
        values = values[1:]
    channels = np.arange(len(values), dtype=np.float64)
    counts = checked_counts(name, values, channels, "channel")
    fit = _numbers(name, keys, "ENER_FIT", (2, 3), "keV")
    calibration, placeholder = placeholder_calibration(name, None if fit is None else tuple(fit))
    measured = _numbers(name, keys, "MEAS_TIM", (2,), "s")
    live = _numbers(name, keys, "LIVE_TIME", (1,), "s") or measured
    real = _numbers(name, keys, "REAL_TIME", (1,), "s") or (measured[1:] if measured else None)
    return detector_spectrum(
        name, counts, channels, calibration,
        live_time=live[0] if live else None,
        real_time=real[0] if real else None,
        notes=(*notes, *placeholder),
    )


def read_commented_export(path: str, data: bytes | None = None) -> Spectrum:
    """Read such an export (or its bytes, already read, as `data`)."""
    return parse_commented_export(read_bytes(path) if data is None else data, path)
