"""The XML files of handheld spectrometers (RadiaCode and the programs that share its format),
root element ResultDataFile.

Each ResultData holds an EnergySpectrum (the measurement) and may hold a
BackgroundEnergySpectrum, each with NumberOfChannels, an EnergyCalibration (Coefficients of
energy in the channel number, lowest order first, as many as PolynomialOrder + 1),
MeasurementTime in seconds and the counts as Spectrum/DataPoint elements. StartTime and EndTime,
siblings written before each spectrum, give its real time. The device keeps one duration,
MeasurementTime, read as the live time: it is what a background subtraction scales by.
"""

from __future__ import annotations

import xml.etree.ElementTree as ET
from datetime import datetime

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.readers.files import read_bytes
from tarnex.deconvolve.readers.spectrum import (Background, Spectrum, SpectrumFileError, checked_counts,
                                                detector_spectrum, placeholder_calibration)
from tarnex.deconvolve.readers.xmlprolog import parsed_root

ROOTS = {"ResultDataFile"}
FOREGROUND, BACKGROUND = "EnergySpectrum", "BackgroundEnergySpectrum"


def _local(tag: str) -> str:
    return tag.rpartition("}")[2]


def _child(element: ET.Element, name: str) -> ET.Element | None:
    return next((child for child in element if _local(child.tag) == name), None)


def _number(element: ET.Element, name: str) -> float:
    text = (element.text or "").strip()
    try:
        return float(text)
    except ValueError:
        raise SpectrumFileError(f"{name}: cannot read {text!r} in <{_local(element.tag)}> as a number") from None


class _Measured:
    """One spectrum element as read: counts, energy polynomial, seconds, name."""

    def __init__(self, element: ET.Element, name: str) -> None:
        what = _local(element.tag)
        data = _child(element, "Spectrum")
        points = [] if data is None else [_number(p, name) for p in data if _local(p.tag) == "DataPoint"]
        if not points:
            raise SpectrumFileError(f"{name}: <{what}> has no channel counts (Spectrum/DataPoint)")
        declared = _child(element, "NumberOfChannels")
        if declared is not None and _number(declared, name) != len(points):
            raise SpectrumFileError(f"{name}: <{what}> says {_number(declared, name):g} channels, "
                                    f"found {len(points)}")
        channels = np.arange(len(points), dtype=np.float64)
        self.counts: NDArray[np.float64] = checked_counts(name, points, channels, f"{what} channel")
        self.coefficients = _coefficients(element, what, name)
        time = _child(element, "MeasurementTime")
        self.live = None if time is None else _number(time, name)
        label = _child(element, "SpectrumName")
        self.title = (label.text or "").strip() if label is not None else ""


def _coefficients(element: ET.Element, what: str, name: str) -> tuple[float, ...] | None:
    calibration = _child(element, "EnergyCalibration")
    listed = _child(calibration, "Coefficients") if calibration is not None else None
    if listed is None:
        return None
    values = tuple(_number(c, name) for c in listed if _local(c.tag) == "Coefficient")
    order = _child(calibration, "PolynomialOrder") if calibration is not None else None
    if order is not None and _number(order, name) + 1 != len(values):
        raise SpectrumFileError(f"{name}: the energy calibration of <{what}> is of order "
                                f"{_number(order, name):g} but has {len(values)} coefficients")
    return values or None


def _real_time(result: ET.Element, spectrum: ET.Element) -> float | None:
    """EndTime - StartTime of the pair written before `spectrum`, when both read as times."""
    times: dict[str, str] = {}
    for child in result:
        if child is spectrum:
            break
        if _local(child.tag) in ("StartTime", "EndTime"):
            times[_local(child.tag)] = (child.text or "").strip()
    try:
        seconds = (datetime.fromisoformat(times["EndTime"]) - datetime.fromisoformat(times["StartTime"])).total_seconds()
    except (KeyError, ValueError, TypeError):
        return None  # a date in another form only costs the real time, which nothing needs
    return seconds if seconds >= 0.0 else None


def _choose(results: list[ET.Element], spectrum: int | str | None, name: str) -> ET.Element:
    text = "0" if spectrum is None else str(spectrum).strip()
    if not text.isdigit():
        raise SpectrumFileError(f"{name}: spectrum {text!r}: measurements are chosen by their position from 0")
    if int(text) >= len(results):
        raise SpectrumFileError(f"{name}: no measurement {int(text)}: the file holds {len(results)}, counted from 0")
    return results[int(text)]


def parse_radiacode(data: bytes, name: str, spectrum: int | str | None = None) -> Spectrum:
    """The chosen measurement (the first by default) of the bytes of a ResultDataFile, with its
    background; `name` is used in messages."""
    root = parsed_root(data, name, ROOTS, "a spectrometer result file", "<ResultDataFile>")
    results = [e for e in root.iter() if _local(e.tag) == "ResultData" and _child(e, FOREGROUND) is not None]
    if not results:
        raise SpectrumFileError(f"{name}: no <ResultData> with an <{FOREGROUND}>")
    result = _choose(results, spectrum, name)
    element = _child(result, FOREGROUND)
    assert element is not None
    measured = _Measured(element, name)
    channels = np.arange(len(measured.counts), dtype=np.float64)
    coefficients, notes = placeholder_calibration(name, measured.coefficients)
    sample = _child(result, "SampleInfo")
    sample_name = _child(sample, "Name") if sample is not None else None
    title = measured.title or ((sample_name.text or "").strip() if sample_name is not None else "")
    return detector_spectrum(
        name, measured.counts, channels, coefficients,
        title=title,
        live_time=measured.live,
        real_time=_real_time(result, element),
        background=_background(result, len(measured.counts), name),
        notes=notes,
    )


def _background(result: ET.Element, length: int, name: str) -> Background | None:
    element = _child(result, BACKGROUND)
    if element is None:
        return None
    measured = _Measured(element, name)
    if len(measured.counts) != length:
        raise SpectrumFileError(f"{name}: the background has {len(measured.counts)} channels, "
                                f"the spectrum {length}")
    if measured.live is not None and not (np.isfinite(measured.live) and measured.live >= 0.0):
        raise SpectrumFileError(f"{name}: the background's live time is not a duration ({measured.live!r} s)")
    coefficients = measured.coefficients
    if coefficients is not None and not all(np.isfinite(coefficients)):
        raise SpectrumFileError(f"{name}: the background's energy calibration has a non-finite value {coefficients}")
    placeholder = coefficients is None or not any(coefficients[1:])
    return Background(measured.counts, measured.live, None if placeholder else coefficients, measured.title)


def read_radiacode(path: str, spectrum: int | str | None = None, data: bytes | None = None) -> Spectrum:
    """Read a ResultDataFile (or its bytes, already read, as `data`)."""
    return parse_radiacode(read_bytes(path) if data is None else data, path, spectrum)
