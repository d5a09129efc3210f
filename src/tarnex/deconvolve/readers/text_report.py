"""The plain-text spectrum report some detector programs export: sections named on lines of
their own (ACQUISITION INFORMATION, ENERGY CALIBRATION, SPECTRUM), `Key: value` lines, and
under SPECTRUM rows `channel: count count ...`, the channel being that of the row's first count.

Read: `Live Time` and `Real Time` (seconds, or with a unit s/min/h, or h:m:s), `Energy Fit`
(the energy polynomial in the channel number, lowest order first, an optional unit last),
`FWHM Fit` (the FWHM in channels as a polynomial in the channel number, as `$SHAPE_CAL` in
.spe files), the spectrum's name, and the counts. Keys are matched without regard to case,
spacing or punctuation ("LIVE TIME (s):" is `Live Time`); a key may stand in any section, and
lines this reader does not know are passed over, so reports with more in them read alike.
The rows must follow on without gap or overlap.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field

import numpy as np

from tarnex.deconvolve.readers.files import read_bytes
from tarnex.deconvolve.readers.spectrum import (Spectrum, SpectrumFileError, checked_counts, detector_spectrum,
                                                placeholder_calibration)
from tarnex.deconvolve.readers.text import is_number
from tarnex.deconvolve.runtime.numbers import shown, whole_number

SPECTRUM_SECTION = "spectrum"
HEADER_SECTIONS = {"acquisition information", "energy calibration"}
_ROW = re.compile(r"(\d+)\s*:(.*)")
_KEY = re.compile(r"([A-Za-z][^:]*?)\s*:(.*)")
_SEPARATORS = re.compile(r"[\s,;]+")
_CLOCK = re.compile(r"(\d+):(\d{1,2}):(\d{1,2}(?:\.\d*)?)")
_UNITS = {"s": 1.0, "sec": 1.0, "secs": 1.0, "second": 1.0, "seconds": 1.0, "ms": 1e-3,
          "min": 60.0, "mins": 60.0, "minute": 60.0, "minutes": 60.0, "h": 3600.0, "hr": 3600.0, "hours": 3600.0}
_TITLE_KEYS = ("spectrumname", "spectrumtitle", "title", "samplename", "sampledescription", "sampleid")


def _section_name(line: str) -> str | None:
    """The name of a section heading (letters and blanks, maybe decorated or ending in ':')."""
    bare = line.strip().strip("=-*#[]<> \t").rstrip(":").strip()
    if not bare or not re.fullmatch(r"[A-Za-z][A-Za-z ]*", bare):
        return None
    return " ".join(bare.lower().split())


def _key(text: str) -> str:
    return re.sub(r"[^a-z0-9]", "", text.lower())


def looks_like_report(head: bytes) -> bool:
    """Whether the start of a file reads as such a report: a SPECTRUM heading, and an
    acquisition or calibration heading or an `Energy Fit:` line."""
    names = set()
    for line in head.decode("latin-1").splitlines():
        name = _section_name(line)
        if name is not None:
            names.add(name)
        elif (match := _KEY.fullmatch(line.strip())) and _key(match.group(1)) == "energyfit":
            names.add("energy fit")
    return SPECTRUM_SECTION in names and bool(names & (HEADER_SECTIONS | {"energy fit"}))


@dataclass
class _Report:
    keys: dict[str, tuple[int, str]] = field(default_factory=dict)  # normalised key: (line, value)
    first: int | None = None  # the channel of the first count
    counts: list[float] = field(default_factory=list)
    seen_spectrum: bool = False


def _scan(text: str, name: str) -> _Report:
    report = _Report()
    in_spectrum = False
    for number, raw in enumerate(text.splitlines(), start=1):
        line = raw.strip()
        if not line:
            continue
        row = _ROW.fullmatch(line)
        if in_spectrum and row:
            _take_row(report, row, number, name)
            continue
        if in_spectrum and report.first is not None and _section_name(line) is None and not _KEY.fullmatch(line):
            raise SpectrumFileError(f"{name}, line {number}: cannot read {line[:40]!r} as a row 'channel: counts'")
        section = _section_name(line)
        if section is not None:
            if section == SPECTRUM_SECTION and report.seen_spectrum:
                raise SpectrumFileError(f"{name}, line {number}: a second SPECTRUM section")
            in_spectrum = section == SPECTRUM_SECTION
            report.seen_spectrum |= in_spectrum
            continue
        key = _KEY.fullmatch(line)
        if key:
            in_spectrum = in_spectrum and report.first is None  # a key after the rows ends them
            report.keys.setdefault(_key(key.group(1)), (number, key.group(2).strip()))
    return report


def _take_row(report: _Report, row: re.Match[str], number: int, name: str) -> None:
    try:
        channel = whole_number(row.group(1), "the row's channel")
    except ValueError as error:
        raise SpectrumFileError(f"{name}, line {number}: {error}") from None
    fields = [f for f in _SEPARATORS.split(row.group(2).strip()) if f]
    if not fields:
        raise SpectrumFileError(f"{name}, line {number}: the row of channel {channel} has no counts")
    expected = channel if report.first is None else report.first + len(report.counts)
    if channel != expected:
        raise SpectrumFileError(f"{name}, line {number}: the row starts at channel {channel}, "
                                f"but the rows before it end at channel {expected - 1}")
    for text in fields:
        try:
            report.counts.append(float(text))
        except ValueError:
            raise SpectrumFileError(f"{name}, line {number}: cannot read {text!r} as a count") from None
    if report.first is None:
        report.first = channel


def _seconds(report: _Report, key: str, name: str) -> float | None:
    found = next((v for k, v in report.keys.items() if k.startswith(key)), None)
    if found is None or not found[1]:
        return None
    number, value = found
    clock = _CLOCK.fullmatch(value)
    if clock:
        try:
            hours = whole_number(clock.group(1), "the hours")
        except ValueError as error:
            raise SpectrumFileError(f"{name}, line {number}: {error}") from None
        return hours * 3600.0 + int(clock.group(2)) * 60.0 + float(clock.group(3))
    fields = value.split()
    unit = fields[1].lower().rstrip(".") if len(fields) == 2 else "s"
    if not fields or not is_number(fields[0]) or len(fields) > 2 or unit not in _UNITS:
        raise SpectrumFileError(f"{name}, line {number}: cannot read {value!r} as a time")
    return float(fields[0]) * _UNITS[unit]


def _polynomial(report: _Report, key: str, what: str, name: str) -> tuple[tuple[float, ...] | None, str | None]:
    """The coefficients given under `key` (None when absent) and a trailing unit."""
    if key not in report.keys:
        return None, None
    number, value = report.keys[key]
    fields = [f for f in _SEPARATORS.split(value) if f]
    unit = fields.pop() if fields and not is_number(fields[-1]) else None
    coefficients = []
    for text in fields:
        try:
            coefficients.append(float(text))
        except ValueError:
            raise SpectrumFileError(f"{name}, line {number}: cannot read {text!r} as {what} coefficient") from None
    return (tuple(coefficients) if coefficients else None), unit


def parse_report(text: str, name: str) -> Spectrum:
    """The spectrum in the text of such a report; `name` is used in messages."""
    report = _scan(text, name)
    if not report.seen_spectrum:
        raise SpectrumFileError(f"{name}: no SPECTRUM section")
    if report.first is None:
        raise SpectrumFileError(f"{name}: the SPECTRUM section has no rows 'channel: counts'")
    channels = report.first + np.arange(len(report.counts), dtype=np.float64)
    counts = checked_counts(name, report.counts, channels, "channel")
    _check_declared(report, len(counts), name)
    written, unit = _polynomial(report, "energyfit", "an Energy Fit", name)
    energy, notes = placeholder_calibration(name, written)
    shape, _ = _polynomial(report, "fwhmfit", "a FWHM Fit", name)
    title = next((report.keys[k][1] for k in _TITLE_KEYS if k in report.keys), "")
    return detector_spectrum(
        name, counts, channels, energy,
        unit=unit or "keV",
        title=title,
        fwhm_channels=shape if shape is not None and any(shape) else None,
        live_time=_seconds(report, "livetime", name),
        real_time=_seconds(report, "realtime", name),
        notes=notes,
    )


def _check_declared(report: _Report, length: int, name: str) -> None:
    """A stated number of channels or first channel must agree with the rows."""
    for key, value in (("numberofchannels", length), ("startingchannelnumber", report.first)):
        if key in report.keys:
            number, text = report.keys[key]
            if not is_number(text) or float(text) != value:
                raise SpectrumFileError(f"{name}, line {number}: says {shown(text)}, but the rows give {value}")


def read_report(path: str, data: bytes | None = None) -> Spectrum:
    """Read such a report (or its bytes, already read, as `data`)."""
    # Latin-1 decodes any byte, so an accented sample name cannot stop a read.
    return parse_report((read_bytes(path) if data is None else data).decode("latin-1"), path)
