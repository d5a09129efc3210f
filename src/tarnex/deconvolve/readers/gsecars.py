"""The GSE/CARS MCA text files of X-ray beamlines (.mca, .xrf: the EPICS multi-element
fluorescence detectors): `KEY: values` header lines, one value per detector element, then
`DATA:` and one row per channel with a column per element.

Read: VERSION (the file's mark), ELEMENTS, CHANNELS, REAL_TIME and LIVE_TIME (seconds),
CAL_OFFSET, CAL_SLOPE and CAL_QUAD (energy in keV = offset + slope c + quad c^2 in the channel
c, from 0), and the counts. ROI, ENVIRONMENT and other lines are passed over.

A beamline user analyses the elements summed, each aligned to the first element's energy
scale (their gains differ by parts per thousand, a few channels at the top of the axis): so is
the spectrum read by default. An element's counts are moved onto the first element's channels
in proportion to how their energy spans overlap, which keeps every count. Elements that
counted nothing (switched off, or dead) are left out of the sum, with a note. The sum's live
and real times are the means of the summed elements' (the array as one detector over the same
exposure). `--spectrum N` reads element N alone, from 0, on its own calibration.
"""

from __future__ import annotations

import re

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.readers.files import read_bytes
from tarnex.deconvolve.readers.spectrum import (Spectrum, SpectrumFileError, calibrated_axis, checked_counts,
                                                detector_spectrum, is_whole, polyval)
from tarnex.deconvolve.readers.text import is_number

_KEY = re.compile(r"([A-Z][A-Z0-9_]*)\s*:(.*)")
MAX_ELEMENTS = 1024


def looks_like_gsecars(head: bytes) -> bool:
    text = head.removeprefix(b"\xef\xbb\xbf").lstrip()
    return text.startswith(b"VERSION:") and (b"\nELEMENTS:" in text or b"\nCHANNELS:" in text)


def _header(text: str, name: str) -> tuple[dict[str, tuple[int, str]], list[tuple[int, str]]]:
    """The header's keys (first of each) and the lines with content after DATA:."""
    keys: dict[str, tuple[int, str]] = {}
    lines = text.splitlines()
    for number, raw in enumerate(lines, start=1):
        if not raw.strip():
            continue
        match = _KEY.match(raw.strip())
        if match is None:
            raise SpectrumFileError(f"{name}, line {number}: cannot read {raw.strip()[:40]!r} as a header line "
                                    "'KEY: values' before DATA:")
        if match.group(1) == "DATA":
            rows = [(n, line.strip()) for n, line in enumerate(lines[number:], start=number + 1) if line.strip()]
            return keys, rows
        keys.setdefault(match.group(1), (number, match.group(2).strip()))
    raise SpectrumFileError(f"{name}: no DATA: line (not a GSE/CARS MCA file)")


def _values(name: str, keys: dict[str, tuple[int, str]], key: str, elements: int) -> list[float] | None:
    """The key's value for each element, or None when the file does not give the key."""
    if key not in keys:
        return None
    number, text = keys[key]
    fields = text.split()
    if len(fields) != elements or not all(is_number(f) for f in fields):
        raise SpectrumFileError(f"{name}, line {number}: {key} should give {elements} numbers, one an element, "
                                f"not {text[:40]!r}")
    return [float(f) for f in fields]


def _elements(name: str, keys: dict[str, tuple[int, str]]) -> int:
    if "ELEMENTS" not in keys:
        return 1
    number, text = keys["ELEMENTS"]
    if not is_number(text) or not is_whole(float(text)) or not 1 <= float(text) <= MAX_ELEMENTS:
        raise SpectrumFileError(f"{name}, line {number}: ELEMENTS {text!r} is not a number of detector elements")
    return int(float(text))


def _table(name: str, rows: list[tuple[int, str]], elements: int) -> NDArray[np.float64]:
    values = []
    for number, line in rows:
        fields = line.split()
        if len(fields) != elements:
            raise SpectrumFileError(f"{name}, line {number}: expected {elements} counts (one an element), "
                                    f"found {len(fields)}")
        try:
            values.append([float(f) for f in fields])
        except ValueError:
            raise SpectrumFileError(f"{name}, line {number}: cannot read {line[:40]!r} as counts") from None
    if not values:
        raise SpectrumFileError(f"{name}: no counts after DATA:")
    return np.array(values, dtype=np.float64)


def _aligned(counts: NDArray[np.float64], own: NDArray[np.float64], reference: NDArray[np.float64]) -> NDArray[np.float64]:
    """Counts on channels whose energy edges are `own` moved onto the channels of edges
    `reference`, each share in proportion to the overlap; nothing beyond the own edges."""
    cumulative = np.concatenate(([0.0], np.cumsum(counts)))
    return np.diff(np.interp(reference, own, cumulative))


def _edges(coefficients: tuple[float, ...], length: int) -> NDArray[np.float64]:
    return polyval(np.arange(length + 1, dtype=np.float64) - 0.5, coefficients)


def parse_gsecars(text: str, name: str, spectrum: int | str | None = None) -> Spectrum:
    """The summed elements (or the one chosen) of the text of a GSE/CARS MCA file."""
    keys, rows = _header(text, name)
    elements = _elements(name, keys)
    table = _table(name, rows, elements)
    if "CHANNELS" in keys and keys["CHANNELS"][1].split()[:1] != [str(len(table))]:
        number, declared = keys["CHANNELS"]
        raise SpectrumFileError(f"{name}, line {number}: CHANNELS says {declared!r}, the data hold {len(table)} rows")
    channels = np.arange(len(table), dtype=np.float64)
    for element in range(elements):
        checked_counts(name, table[:, element], channels, f"element {element} channel")
    live = _values(name, keys, "LIVE_TIME", elements)
    real = _values(name, keys, "REAL_TIME", elements)
    terms = [_values(name, keys, key, elements) for key in ("CAL_OFFSET", "CAL_SLOPE", "CAL_QUAD")]
    calibrations = [tuple(0.0 if t is None else t[e] for t in terms) for e in range(elements)]
    chosen = _chosen(name, spectrum, elements)
    kept, notes = ([chosen], ()) if chosen is not None else _counting(name, table)
    reference = calibrations[kept[0]]
    axis = calibrated_axis(name, reference, channels)
    counts = _summed(name, table, kept, calibrations, aligned=axis is not None)
    title = ""
    if chosen is not None:
        title = f"element {chosen}"
    elif len(kept) > 1:
        title = f"sum of {len(kept)} elements on element {kept[0]}'s energy scale"
    return detector_spectrum(
        name, counts, channels, reference,
        axis=axis,
        title=title,
        live_time=_mean(live, kept),
        real_time=_mean(real, kept),
        notes=notes,
    )


def _counting(name: str, table: NDArray[np.float64]) -> tuple[list[int], tuple[str, ...]]:
    """The elements that counted anything (the first if none did), and a note on the others."""
    elements = table.shape[1]
    kept = [e for e in range(elements) if table[:, e].any()] or [0]
    left = [str(e) for e in range(elements) if e not in kept]
    if not left:
        return kept, ()
    which = f"element {left[0]} counted nothing and is" if len(left) == 1 else \
        f"elements {', '.join(left)} counted nothing and are"
    return kept, (f"{name}: {which} left out of the sum",)


def _summed(name: str, table: NDArray[np.float64], kept: list[int], calibrations: list[tuple[float, ...]],
            aligned: bool) -> NDArray[np.float64]:
    """The kept elements' counts summed on the first kept element's channels (channel by
    channel where the first is uncalibrated, or an element shares its calibration or has none)."""
    reference = calibrations[kept[0]]
    channels = np.arange(len(table), dtype=np.float64)
    counts = np.zeros(len(table), dtype=np.float64)
    for element in kept:
        own = calibrations[element]
        if not aligned or own == reference or calibrated_axis(name, own, channels) is None:
            counts += table[:, element]
        else:
            counts += _aligned(table[:, element], _edges(own, len(table)), _edges(reference, len(table)))
    return counts


def _mean(seconds: list[float] | None, kept: list[int]) -> float | None:
    return None if seconds is None else float(np.mean([seconds[e] for e in kept]))


def _chosen(name: str, spectrum: int | str | None, elements: int) -> int | None:
    if spectrum is None:
        return None
    text = str(spectrum).strip()
    if not (text.isascii() and text.isdigit()) or int(text) >= elements:
        raise SpectrumFileError(f"{name}: spectrum {text!r}: the file's {elements} detector elements are chosen "
                                f"by their position from 0 (no choice sums them)")
    return int(text)


def read_gsecars(path: str, spectrum: int | str | None = None, data: bytes | None = None) -> Spectrum:
    """Read a GSE/CARS MCA file (or its bytes, already read, as `data`)."""
    return parse_gsecars((read_bytes(path) if data is None else data).decode("latin-1"), path, spectrum)
