"""ANSI N42.42 spectrum files (.n42), in the 2006 form (root N42InstrumentData) and the 2011
form (root RadInstrumentData).

Elements are matched by local name, so files with or without the namespace read alike.
2006: Spectrum holds ChannelData (attribute Compression), LiveTime, RealTime, and Calibration
elements (Type="Energy" with Equation/Coefficients, or with ArrayXY points of channel and energy,
one a channel or fewer joined by straight lines; Type="FWHM" with ArrayXY points), or names them
in its CalibrationIDs attribute. 2011: Spectrum holds ChannelData (compressionCode) and
LiveTimeDuration, its RadMeasurement the RealTimeDuration and MeasurementClassCode; it refers to
an EnergyCalibration (CoefficientValues, or EnergyBoundaryValues: the n + 1 edges of the n
channels, whose centres are the axis) and an FWHMCalibration
(EnergyValues, FWHMValues) by id. CountedZeroes writes a run of zeros as 0 and its length; the
total is bounded by the file's size before anything is expanded.

Where a channel sits in the calibration's channel variable: the 2011 form places channel i on
[i, i + 1), so its energy is the polynomial at its centre, i + 0.5; the 2006 form writes the
polynomial in the channel number (Form "E = Term0 + Term1*Ch + ..."), as the detector programs
that write it do, so channel i is at i.
"""

from __future__ import annotations

import re
import xml.etree.ElementTree as ET
from collections.abc import Iterator

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.readers.files import read_bytes
from tarnex.deconvolve.readers.spectrum import (Spectrum, SpectrumFileError, calibrated_axis, checked_counts,
                                                detector_spectrum, placeholder_calibration)
from tarnex.deconvolve.readers.text import is_number
from tarnex.deconvolve.readers.xmlprolog import parsed_root

ROOTS = {"N42InstrumentData": 2006, "RadInstrumentData": 2011}
CHANNEL_ORIGIN = {2006: 0.0, 2011: 0.5}
MAX_CHANNELS = 1 << 24  # a bound on what CountedZeroes may expand to
TEXT_PIECE = 1 << 20  # characters of ChannelData converted at a time
PLAIN_CHANNELS = 1 << 16  # any file may expand to this many, the largest common spectrum
CHANNELS_PER_BYTE = 64  # beyond that, at most this many channels per byte of the file
_DURATION = re.compile(r"P(?:(?P<D>[\d.]+)D)?(?:T(?:(?P<H>[\d.]+)H)?(?:(?P<M>[\d.]+)M)?(?:(?P<S>[\d.]+)S)?)?")
_SECONDS = {"D": 86400.0, "H": 3600.0, "M": 60.0, "S": 1.0}


def _local(tag: str) -> str:
    return tag.rpartition("}")[2]


def _children(element: ET.Element, name: str) -> Iterator[ET.Element]:
    return (child for child in element if _local(child.tag) == name)


def _child(element: ET.Element, name: str) -> ET.Element | None:
    return next(_children(element, name), None)


def _all(root: ET.Element, name: str) -> list[ET.Element]:
    return [element for element in root.iter() if _local(element.tag) == name]


def _numbers(element: ET.Element, what: str, name: str) -> list[float]:
    values: list[float] = _converted((element.text or "").split(), what, name).tolist()
    return values


def _converted(fields: list[str], what: str, name: str) -> NDArray[np.float64]:
    try:
        return np.fromiter(map(float, fields), dtype=np.float64, count=len(fields))
    except ValueError:
        bad = next(field for field in fields if not is_number(field))
        raise SpectrumFileError(f"{name}: cannot read {bad!r} in {what} as a number") from None


class _ChannelNumbers:
    """The numbers of one ChannelData, converted as the parser hands over its text in pieces
    (TEXT_PIECE characters at a time), so that a large spectrum's text is never held whole nor
    split into millions of strings; refused once they pass MAX_CHANNELS, however long the rest."""

    def __init__(self, name: str) -> None:
        self.name = name
        self.pending: list[str] = []
        self.held = 0  # characters pending
        self.parts: list[NDArray[np.float64]] = []
        self.count = 0

    def feed(self, text: str) -> None:
        self.pending.append(text)
        self.held += len(text)
        if self.held >= TEXT_PIECE:
            joined = "".join(self.pending)
            cut = max(joined.rfind(" "), joined.rfind("\n"), joined.rfind("\t"), joined.rfind("\r")) + 1
            if cut == 0:
                raise SpectrumFileError(f"{self.name}: ChannelData holds a field of more than {TEXT_PIECE} "
                                        "characters, not a number")
            self.pending, self.held = [joined[cut:]], len(joined) - cut
            self._convert(joined[:cut])

    def close(self) -> NDArray[np.float64]:
        self._convert("".join(self.pending))
        return np.concatenate(self.parts) if self.parts else np.zeros(0)

    def _convert(self, text: str) -> None:
        values = _converted(text.split(), "ChannelData", self.name)
        self.count += len(values)
        if self.count > MAX_CHANNELS:
            raise SpectrumFileError(f"{self.name}: ChannelData holds more than 2**24 ({MAX_CHANNELS}) numbers, "
                                    "more channels than this tool reads")
        self.parts.append(values)


class _ChannelTarget:
    """ElementTree's tree builder, but with each ChannelData's numbers taken as they are parsed
    (see _ChannelNumbers) into `values`, in place of its text."""

    def __init__(self, name: str) -> None:
        self.name = name
        self.builder = ET.TreeBuilder()
        self.values: dict[ET.Element, NDArray[np.float64]] = {}
        self.numbers: _ChannelNumbers | None = None

    def start(self, tag: str, attributes: dict[str, str]) -> ET.Element:
        if self.numbers is not None:  # its text alone would be read: the rest would be lost
            raise SpectrumFileError(f"{self.name}: ChannelData holds an element <{_local(tag)}>, not only numbers")
        element = self.builder.start(tag, attributes)
        if _local(tag) == "ChannelData":
            self.numbers = _ChannelNumbers(self.name)
        return element

    def data(self, text: str) -> None:
        if self.numbers is not None:
            self.numbers.feed(text)
        else:
            self.builder.data(text)

    def end(self, tag: str) -> ET.Element:
        element = self.builder.end(tag)
        if self.numbers is not None:
            self.values[element] = self.numbers.close()
            self.numbers = None
        return element

    def close(self) -> ET.Element:
        return self.builder.close()


def _duration(element: ET.Element | None, name: str) -> float | None:
    """Seconds of an ISO 8601 duration (PT1H2M3.5S), or of a plain number of seconds."""
    if element is None:
        return None
    text = (element.text or "").strip()
    match = _DURATION.fullmatch(text)
    try:
        if match and text != "P" and not text.endswith("T"):
            return sum(float(value) * _SECONDS[unit] for unit, value in match.groupdict().items() if value)
        return float(text)
    except ValueError:
        raise SpectrumFileError(f"{name}: cannot read {text!r} in <{_local(element.tag)}> as a duration") from None


def counted_zeroes_bound(file_bytes: int) -> int:
    """The most channels a CountedZeroes spectrum of a file this size may expand to: zeros
    compress well, but a real spectrum is not a few runs of millions of them."""
    return min(MAX_CHANNELS, max(PLAIN_CHANNELS, CHANNELS_PER_BYTE * file_bytes))


def expand_counted_zeroes(values: list[float] | NDArray[np.float64], name: str,
                          file_bytes: int | None = None) -> NDArray[np.float64]:
    """Channel values with every (0, n) pair replaced by n zeros. The total is checked against
    2**24 and, given the file's size, against counted_zeroes_bound before anything is allocated."""
    data = np.asarray(values, dtype=np.float64)
    zeros = np.flatnonzero(data == 0.0)
    if len(zeros) and zeros[-1] + 1 == len(data):
        raise SpectrumFileError(f"{name}: CountedZeroes data ends in a 0 without its count")
    runs = data[zeros + 1]
    whole = np.isfinite(runs) & (runs >= 1.0)
    whole[whole] = runs[whole] == np.floor(runs[whole])
    if not whole.all():
        run = float(runs[np.argmin(whole)])
        raise SpectrumFileError(f"{name}: CountedZeroes run of {run:g} zeros is not a count of channels")
    total = len(data) - 2 * len(zeros) + float(np.sum(runs))
    if total > MAX_CHANNELS:
        raise SpectrumFileError(f"{name}: CountedZeroes runs add up to {total:.0f} channels, more than the "
                                f"2**24 ({MAX_CHANNELS}) this tool reads")
    if file_bytes is not None and total > counted_zeroes_bound(file_bytes):
        raise SpectrumFileError(f"{name}: CountedZeroes runs add up to {total:.0f} channels from a {file_bytes}-byte "
                                f"file, more than the {counted_zeroes_bound(file_bytes)} such a file plausibly holds")
    repeats = np.ones(len(data), dtype=np.int64)
    repeats[zeros] = runs.astype(np.int64)
    repeats[zeros + 1] = 0
    return np.repeat(data, repeats)


def _channel_data(spectrum: ET.Element, index: int, name: str, file_bytes: int,
                  parsed: dict[ET.Element, NDArray[np.float64]]) -> NDArray[np.float64]:
    data = _child(spectrum, "ChannelData")
    if data is None:
        raise SpectrumFileError(f"{name}: spectrum {index} has no ChannelData")
    values = parsed[data]
    compression = (data.get("compressionCode") or data.get("Compression") or "None").strip()
    if compression == "CountedZeroes":
        values = expand_counted_zeroes(values, name, file_bytes)
    elif compression != "None":
        raise SpectrumFileError(f"{name}: ChannelData compression {compression!r} is not one this tool reads")
    if not len(values):
        raise SpectrumFileError(f"{name}: spectrum {index} has no channels")
    return values


def _by_id(root: ET.Element, name: str, wanted: str | None, attribute: str, file: str) -> ET.Element | None:
    """The element called `name` whose `attribute` is `wanted`; with no reference, the only one
    in the file, if there is just one."""
    candidates = _all(root, name)
    if wanted is None:
        return candidates[0] if len(candidates) == 1 else None
    for element in candidates:
        if element.get(attribute) == wanted:
            return element
    raise SpectrumFileError(f"{file}: the spectrum refers to <{name} {attribute}={wanted!r}>, which the file lacks")


class _Parts:
    """What the two forms hand to the common assembly: the calibration, FWHM table and times."""

    def __init__(self) -> None:
        self.coefficients: tuple[float, ...] | None = None
        self.boundaries: list[float] | None = None
        self.energy_table: tuple[list[float], list[float]] | None = None  # (channels, energies)
        self.unit = "keV"
        self.fwhm: tuple[tuple[float, float], ...] | None = None
        self.live: float | None = None
        self.real: float | None = None
        self.title = ""
        self.detector = ""  # the detector's kind code and description, as the file writes them


def _pairs(positions: list[float], widths: list[float], name: str) -> tuple[tuple[float, float], ...] | None:
    if not positions:
        return None
    if len(positions) != len(widths):
        raise SpectrumFileError(f"{name}: the FWHM calibration has {len(positions)} energies "
                                f"and {len(widths)} widths")
    if any(b <= a for a, b in zip(positions, positions[1:])):
        raise SpectrumFileError(f"{name}: the FWHM calibration's energies are not ascending")
    return tuple(zip(positions, widths))


def _parts_2011(root: ET.Element, spectrum: ET.Element, parents: dict[ET.Element, ET.Element],
                name: str) -> _Parts:
    parts = _Parts()
    calibration = _by_id(root, "EnergyCalibration", spectrum.get("energyCalibrationReference"), "id", name)
    if calibration is not None:
        coefficients = _child(calibration, "CoefficientValues")
        boundaries = _child(calibration, "EnergyBoundaryValues")
        if coefficients is not None:
            parts.coefficients = tuple(_numbers(coefficients, "CoefficientValues", name))
        elif boundaries is not None:
            parts.boundaries = _numbers(boundaries, "EnergyBoundaryValues", name)
    fwhm = _by_id(root, "FWHMCalibration", spectrum.get("fWHMCalibrationReference"), "id", name)
    if fwhm is not None:
        energies, widths = (_child(fwhm, tag) for tag in ("EnergyValues", "FWHMValues"))
        if energies is not None and widths is not None:
            parts.fwhm = _pairs(_numbers(energies, "EnergyValues", name), _numbers(widths, "FWHMValues", name), name)
    parts.live = _duration(_child(spectrum, "LiveTimeDuration"), name)
    measurement = parents.get(spectrum)
    if measurement is not None:
        parts.real = _duration(_child(measurement, "RealTimeDuration"), name)
    remark = _child(spectrum, "Remark")
    parts.title = (remark.text or "").strip() if remark is not None else spectrum.get("id", "")
    wanted = spectrum.get("radDetectorInformationReference")
    detector = next((d for d in _all(root, "RadDetectorInformation") if wanted in (None, d.get("id"))), None)
    if detector is not None:
        fields = (_child(detector, tag) for tag in ("RadDetectorKindCode", "RadDetectorDescription"))
        parts.detector = "; ".join(text for f in fields if f is not None and (text := (f.text or "").strip()))
    return parts


def _parts_2006(root: ET.Element, spectrum: ET.Element, name: str) -> _Parts:
    parts = _Parts()
    references = set((spectrum.get("CalibrationIDs") or "").split())
    calibrations = list(_children(spectrum, "Calibration")) or [
        element for element in _all(root, "Calibration") if element.get("ID") in references]
    if not calibrations:  # a file-wide calibration, if it is the only one of its type
        for kind in ("Energy", "FWHM"):
            found = [element for element in _all(root, "Calibration") if element.get("Type") == kind]
            calibrations += found if len(found) == 1 else []
    for calibration in calibrations:
        kind = calibration.get("Type", "")
        if kind == "Energy":
            if _child(calibration, "Equation") is None and _child(calibration, "ArrayXY") is not None:
                parts.energy_table = _points(calibration, name)
            else:
                parts.coefficients = _equation(calibration, name)
            parts.unit = calibration.get("EnergyUnits", "keV")
        elif kind == "FWHM":
            parts.fwhm = _pairs(*_points(calibration, name), name)
    parts.live = _duration(_child(spectrum, "LiveTime"), name)
    parts.real = _duration(_child(spectrum, "RealTime"), name)
    remark = _child(spectrum, "Remark")
    parts.title = (remark.text or "").strip() if remark is not None else spectrum.get("ID", "")
    return parts


def _points(calibration: ET.Element, name: str) -> tuple[list[float], list[float]]:
    """The X and Y values of a 2006 calibration's ArrayXY. A point's X or Y may be written as
    its value and its uncertainty (<X>412 0.5</X>): the first number is the value."""
    xs, ys = [], []
    for point in _all(calibration, "PointXY"):
        x, y = _child(point, "X"), _child(point, "Y")
        if x is None or y is None:
            raise SpectrumFileError(f"{name}: a PointXY of the {calibration.get('Type', '')} calibration "
                                    "lacks its X or Y")
        x_values, y_values = _numbers(x, "PointXY", name), _numbers(y, "PointXY", name)
        if not (1 <= len(x_values) <= 2 and 1 <= len(y_values) <= 2):
            raise SpectrumFileError(f"{name}: a PointXY holds {len(x_values)} X and {len(y_values)} Y numbers "
                                    "(a value, or a value and its uncertainty)")
        xs.append(x_values[0])
        ys.append(y_values[0])
    return xs, ys


def _equation(calibration: ET.Element, name: str) -> tuple[float, ...] | None:
    equation = _child(calibration, "Equation")
    if equation is None:
        raise SpectrumFileError(f"{name}: the energy calibration is not an equation (only polynomials are read)")
    model = equation.get("Model", "Polynomial")
    if model != "Polynomial":
        raise SpectrumFileError(f"{name}: the energy calibration model {model!r} is not read (only Polynomial)")
    coefficients = _child(equation, "Coefficients")
    return tuple(_numbers(coefficients, "Coefficients", name)) if coefficients is not None else None


def _choose(spectra: list[ET.Element], parents: dict[ET.Element, ET.Element], spectrum: int | str | None,
            name: str) -> int:
    """The index of the spectrum to read: the one asked for by its position from 0, else the
    first of a Foreground measurement, else the first."""
    if spectrum is not None:
        text = str(spectrum).strip()
        if not (text.isascii() and text.isdigit()):  # isdigit alone takes '²', which int() refuses
            raise SpectrumFileError(f"{name}: spectrum {text!r}: N42 spectra are chosen by their position from 0")
        if int(text) >= len(spectra):
            raise SpectrumFileError(f"{name}: no spectrum {int(text)}: the file holds {len(spectra)}, "
                                    "counted from 0")
        return int(text)
    for index, element in enumerate(spectra):
        measurement = parents.get(element)
        code = _child(measurement, "MeasurementClassCode") if measurement is not None else None
        if code is not None and (code.text or "").strip() == "Foreground":
            return index
    return 0


def parse_n42(data: bytes, name: str, spectrum: int | str | None = None) -> Spectrum:
    """The chosen spectrum of the bytes of an N42 file; `name` is used in messages."""
    target = _ChannelTarget(name)
    root = parsed_root(data, name, ROOTS, "an N42 file", "<RadInstrumentData> or <N42InstrumentData>", target)
    spectra = _all(root, "Spectrum")
    if not spectra:
        raise SpectrumFileError(f"{name}: no <Spectrum> element")
    parents = {child: parent for parent in root.iter() for child in parent}
    index = _choose(spectra, parents, spectrum, name)
    element = spectra[index]
    values = _channel_data(element, index, name, len(data), target.values)
    form = ROOTS[_local(root.tag)]
    parts = _parts_2011(root, element, parents, name) if form == 2011 else _parts_2006(root, element, name)
    return _assemble(name, values, parts, CHANNEL_ORIGIN[form])


def _assemble(name: str, values: NDArray[np.float64], parts: _Parts, origin: float) -> Spectrum:
    channels = origin + np.arange(len(values), dtype=np.float64)
    counts = checked_counts(name, values, channels - origin, "channel")
    coefficients, notes = placeholder_calibration(name, parts.coefficients)
    axis = calibrated_axis(name, coefficients, channels)
    if axis is None:  # energies by edges or points, not by a polynomial
        coefficients = None
        if parts.boundaries is not None:
            axis, open_end = _from_boundaries(parts.boundaries, len(values), name)
            notes += open_end
        elif parts.energy_table is not None:
            axis = _from_table(*parts.energy_table, channels, name)
    return detector_spectrum(
        name, counts, channels, coefficients,
        unit=parts.unit,
        axis=axis,
        title=parts.title,
        fwhm_table=parts.fwhm,
        live_time=parts.live,
        real_time=parts.real,
        notes=notes,
        detector=parts.detector,
    )


def _from_boundaries(boundaries: list[float], length: int,
                     name: str) -> tuple[NDArray[np.float64], tuple[str, ...]]:
    """Channel centres from the energies of the channels' lower edges (and the last upper edge),
    and a note where the last channel is open-ended: an upper edge of +inf is an overflow
    channel's (everything above the one before), read as wide as the channel before it."""
    if len(boundaries) not in (length, length + 1):
        raise SpectrumFileError(f"{name}: EnergyBoundaryValues has {len(boundaries)} energies for {length} channels")
    edges = np.asarray(boundaries, dtype=np.float64)
    notes: tuple[str, ...] = ()
    if len(edges) == length + 1 and length > 1 and edges[-1] == np.inf:
        edges = edges[:-1]
        notes = (f"{name}: EnergyBoundaryValues ends in inf (an open-ended last channel): the last channel read as "
                 "wide as the one before it",)
    finite = np.isfinite(edges)
    if not finite.all():
        bad = int(np.argmin(finite))
        raise SpectrumFileError(f"{name}: EnergyBoundaryValues has a non-finite energy ({float(edges[bad])!r}) at edge {bad}")
    if not (np.diff(edges) > 0.0).all():
        raise SpectrumFileError(f"{name}: EnergyBoundaryValues are not ascending")
    if len(edges) == length:  # only the lower edges: the last channel as wide as the one before it
        edges = np.append(edges, 2.0 * edges[-1] - edges[-2] if length > 1 else edges[-1] + 1.0)
    return 0.5 * (edges[:-1] + edges[1:]), notes


def _from_table(table_channels: list[float], energies: list[float], channels: NDArray[np.float64],
                name: str) -> NDArray[np.float64]:
    """Channel energies from a table of (channel, energy) points: one a channel, or fewer,
    joined by straight lines; the table must span the spectrum's channels."""
    if len(table_channels) != len(energies) or len(energies) < 2:
        raise SpectrumFileError(f"{name}: the energy table has {len(table_channels)} channels and "
                                f"{len(energies)} energies (at least 2 of each needed)")
    x, e = np.asarray(table_channels, dtype=np.float64), np.asarray(energies, dtype=np.float64)
    if not (np.isfinite(x).all() and np.isfinite(e).all()):
        raise SpectrumFileError(f"{name}: the energy table has a non-finite value")
    if not ((np.diff(x) > 0.0).all() and (np.diff(e) > 0.0).all()):
        raise SpectrumFileError(f"{name}: the energy table's channels and energies are not both ascending")
    if x[0] > channels[0] or x[-1] < channels[-1]:
        raise SpectrumFileError(f"{name}: the energy table covers channels {x[0]:g} to {x[-1]:g}, "
                                f"the spectrum {channels[0]:g} to {channels[-1]:g}")
    return np.asarray(np.interp(channels, x, e), dtype=np.float64)


def read_n42(path: str, spectrum: int | str | None = None, data: bytes | None = None) -> Spectrum:
    """Read an N42 file (or its bytes, already read, as `data`)."""
    return parse_n42(read_bytes(path) if data is None else data, path, spectrum)
