"""Amptek MCA text files (.mca, written by the DppMCA and PMCA programs of Amptek's CdTe,
Si-PIN and silicon-drift detectors): sections opened by lines `<<NAME>>`.

Read: `<<PMCA SPECTRUM>>` (lines `KEY - value`: LIVE_TIME and REAL_TIME in seconds, TAG and
DESCRIPTION for the title), `<<CALIBRATION>>` (a `LABEL - unit` line, then one `channel energy`
point a line) and `<<DATA>>` (one count a line, channel 0 first, up to `<<END>>`). Of the
configuration and status sections after `<<END>>`, only the status's `Device Type:` and
`Detector Type:` lines are read: with the description they describe the detector. Calibration points make an
energy line: one point the line through it and zero, as the program itself draws it; more the
least-squares line through them.
"""

from __future__ import annotations

import re

import numpy as np

from tarnex.deconvolve.readers.files import read_bytes
from tarnex.deconvolve.readers.spectrum import (Spectrum, SpectrumFileError, checked_counts, detector_spectrum,
                                                line_through_points)
from tarnex.deconvolve.readers.text import is_number

MARKER = b"<<PMCA SPECTRUM>>"
_SECTION = re.compile(r"<<\s*([^<>]*?)\s*>>")
_KEY = re.compile(r"([A-Za-z_][A-Za-z0-9_ ]*?)\s+-\s*(.*)")
ENERGY_UNITS = {"ev": "eV", "kev": "keV", "mev": "MeV"}


def looks_like_amptek(head: bytes) -> bool:
    return head.removeprefix(b"\xef\xbb\xbf").lstrip().startswith(MARKER)


def _sections(text: str) -> dict[str, list[tuple[int, str]]]:
    """The lines with content of each section, by its name in capitals; DATA ends at <<END>>."""
    sections: dict[str, list[tuple[int, str]]] = {}
    current: list[tuple[int, str]] | None = None
    for number, raw in enumerate(text.splitlines(), start=1):
        line = raw.strip()
        match = _SECTION.fullmatch(line)
        if match:
            name = match.group(1).upper()
            current = None if name == "END" or name.endswith(" END") else sections.setdefault(name, [])
        elif line and current is not None:
            current.append((number, line))
    return sections


def _seconds(name: str, keys: dict[str, tuple[int, str]], key: str) -> float | None:
    if key not in keys or not keys[key][1]:
        return None
    number, value = keys[key]
    if not is_number(value):
        raise SpectrumFileError(f"{name}, line {number}: cannot read {value!r} as the {key.lower().replace('_', ' ')}")
    return float(value)


def _points(name: str, rows: list[tuple[int, str]]) -> tuple[str, list[tuple[float, float]]]:
    """The unit a LABEL line names (keV when it names none) and the calibration points."""
    unit = "keV"
    points = []
    for number, line in rows:
        label = _KEY.fullmatch(line)
        if label and label.group(1).upper() == "LABEL":
            unit = ENERGY_UNITS.get(label.group(2).strip().lower(), unit)
            continue
        fields = line.split()
        if len(fields) != 2 or not all(is_number(f) for f in fields):
            raise SpectrumFileError(f"{name}, line {number}: cannot read {line[:40]!r} as a calibration point "
                                    "'channel energy'")
        points.append((float(fields[0]), float(fields[1])))
    return unit, points


def _counts(name: str, rows: list[tuple[int, str]]) -> list[float]:
    values: list[float] = []
    for number, line in rows:
        for field in line.split():
            try:
                values.append(float(field))
            except ValueError:
                raise SpectrumFileError(f"{name}, line {number}: cannot read {field!r} as a count") from None
    return values


def parse_amptek(text: str, name: str) -> Spectrum:
    """The spectrum in the text of an Amptek .mca file; `name` is used in messages."""
    sections = _sections(text)
    if "DATA" not in sections:
        raise SpectrumFileError(f"{name}: no <<DATA>> section (not an Amptek MCA spectrum)")
    values = _counts(name, sections["DATA"])
    if not values:
        raise SpectrumFileError(f"{name}: the <<DATA>> section holds no counts")
    channels = np.arange(len(values), dtype=np.float64)
    counts = checked_counts(name, values, channels, "channel")
    keys: dict[str, tuple[int, str]] = {}
    for number, line in sections.get("PMCA SPECTRUM", []):
        if match := _KEY.fullmatch(line):
            keys.setdefault(match.group(1).strip().upper(), (number, match.group(2).strip()))
    unit, points = _points(name, sections.get("CALIBRATION", []))
    calibration, notes = line_through_points(name, points)
    title = next((keys[k][1] for k in ("DESCRIPTION", "TAG") if k in keys and keys[k][1]), "")
    return detector_spectrum(
        name, counts, channels, calibration,
        unit=unit,
        title=title,
        live_time=_seconds(name, keys, "LIVE_TIME"),
        real_time=_seconds(name, keys, "REAL_TIME"),
        notes=notes,
        detector=_detector(keys, sections.get("DPP STATUS", [])),
    )


_STATUS_DETECTOR = re.compile(r"(?:Device|Detector) Type:\s*(\S.*)", re.IGNORECASE)


def _detector(keys: dict[str, tuple[int, str]], status: list[tuple[int, str]]) -> str:
    """The file's own words for its detector: its description and the status's device and
    detector type ("X-123SDD", "PX5"), joined by "; "."""
    described = keys.get("DESCRIPTION", (0, ""))[1]
    types = [match.group(1).strip() for _, line in status if (match := _STATUS_DETECTOR.fullmatch(line))]
    return "; ".join(text for text in (described, *types) if text)


def read_amptek(path: str, data: bytes | None = None) -> Spectrum:
    """Read an Amptek .mca file (or its bytes, already read, as `data`)."""
    # Status lines carry a degree sign in the board's own 8-bit code page: Latin-1 reads any byte.
    return parse_amptek((read_bytes(path) if data is None else data).decode("latin-1"), path)
