"""What an mzML file says about one of its scans, beyond its arrays: its id and number, MS level,
retention time, polarity, filter string and precursors, read from a pymzml spectrum or an
element's head alike (both answer `get(accession)`), and carried to a batch's outputs."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from tarnex.deconvolve.readers.mzml import cv

POSITIVE, NEGATIVE = cv.POSITIVE_SCAN.accession, cv.NEGATIVE_SCAN.accession
FILTER_STRING = cv.FILTER_STRING.accession
UNITS_PER_MINUTE = {"millisecond": 60000.0, "second": 60.0, "minute": 1.0, "hour": 1.0 / 60.0}


@dataclass(frozen=True)
class Precursor:
    mz: float
    charge: int | None = None
    intensity: float | None = None


@dataclass(frozen=True)
class ScanHeader:
    """What an mzML file says about one of its scans, carried to the output. native_id: the
    scan's id; scan: the N of "scan=N" in it, or None; retention_time in minutes; polarity
    "positive", "negative" or None."""

    native_id: str
    scan: int | None = None
    ms_level: int | None = None
    retention_time: float | None = None
    polarity: str | None = None
    filter_string: str | None = None
    precursors: tuple[Precursor, ...] = ()


def scan_header(entry: Any, native_id: str, scan: int | None, level: int | None) -> ScanHeader:
    """The header of a scan whose id, number and MS level are known."""
    return ScanHeader(native_id, scan, level, _minutes(entry), _polarity(entry), entry.get(FILTER_STRING),
                      _precursors(entry, level))


def _minutes(entry: Any) -> float | None:
    value, unit = entry.scan_time
    per_minute = UNITS_PER_MINUTE.get(str(unit).lower())
    if value is None or per_minute is None:
        return None
    return float(value) if per_minute == 1.0 else float(value) / per_minute


def _polarity(entry: Any) -> str | None:
    if entry.get(POSITIVE) is not None:
        return "positive"
    return "negative" if entry.get(NEGATIVE) is not None else None


def _precursors(entry: Any, level: int | None) -> tuple[Precursor, ...]:
    if level is None or level < 2:
        return ()
    return tuple(Precursor(float(p["mz"]), p.get("charge"), p.get("i")) for p in entry.selected_precursors or ())
