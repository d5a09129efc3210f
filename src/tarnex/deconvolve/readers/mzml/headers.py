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
class Param:
    """A cvParam as the file wrote it: accession, name, value, and its unit's (empty if none)."""

    cv: str
    accession: str
    name: str
    value: str = ""
    unit_cv: str = ""
    unit_accession: str = ""
    unit_name: str = ""


@dataclass(frozen=True)
class Precursor:
    """A precursor's selected ion, and how it was fragmented (its activation's terms: HCD, CID,
    the collision energy, ...)."""

    mz: float
    charge: int | None = None
    intensity: float | None = None
    activation: tuple[Param, ...] = ()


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
    activations = _activations(entry)
    return tuple(Precursor(float(p["mz"]), p.get("charge"), p.get("i"),
                           activations[at] if at < len(activations) else ())
                 for at, p in enumerate(entry.selected_precursors or ()))


def _local(tag: str) -> str:
    return tag.rpartition("}")[2]


def _activations(entry: Any) -> list[tuple[Param, ...]]:
    """The terms of each precursor's activation, in the order of the precursors (from the
    entry's XML element; none where it has no element)."""
    element = getattr(entry, "element", None)
    if element is None:
        return []
    found = []
    for precursor in (e for e in element.iter() if _local(e.tag) == "precursor"):
        activation = next((c for c in precursor if _local(c.tag) == "activation"), None)
        params = [] if activation is None else [c for c in activation if _local(c.tag) == "cvParam"]
        found.append(tuple(Param(*(p.get(key, "") for key in ("cvRef", "accession", "name", "value", "unitCvRef",
                                                                "unitAccession", "unitName")))
                           for p in params))
    return found
