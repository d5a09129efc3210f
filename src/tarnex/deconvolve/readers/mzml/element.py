"""One <spectrum> element of an mzML file, read from its own bytes without pymzml.

An ElementEntry answers what the readers ask of a pymzml spectrum (element, get, index,
ms_level, scan_time, selected_precursors, mz, i), with pymzml's meanings, so that
mzml.entry_spectrum and a batch's scan headers read either alike. Binary arrays of 32/64-bit
floats or integers, zlib-compressed or not (what converters write unless told otherwise), are
decoded here; another compression (MS-Numpress) is refused in a line that names it.
"""

from __future__ import annotations

import base64
import binascii
import xml.etree.ElementTree as ET
import zlib
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.readers.mzml import cv
from tarnex.deconvolve.readers.spectrum import SpectrumFileError
from tarnex.deconvolve.readers.xmlprolog import parsed
from tarnex.deconvolve.runtime.numbers import digits_fit, whole_number

ITEM_TYPES = {cv.FLOAT_32.accession: "<f4", cv.FLOAT_64.accession: "<f8", cv.INTEGER_32.accession: "<i4",
              cv.INTEGER_64.accession: "<i8"}
NO_COMPRESSION, ZLIB = cv.NO_COMPRESSION.accession, cv.ZLIB.accession
ARRAYS = {"mz": cv.MZ_ARRAY, "i": cv.INTENSITY_ARRAY}
MS_LEVEL, SCAN_START = cv.MS_LEVEL.accession, cv.SCAN_START_TIME.accession
SELECTED_MZ, SELECTED_INTENSITY = cv.SELECTED_ION_MZ.accession, cv.PEAK_INTENSITY.accession
SELECTED_CHARGE = cv.CHARGE_STATE.accession


def _local(tag: str) -> str:
    return tag.rpartition("}")[2]


def _value(text: str) -> Any:
    """A cvParam's value as pymzml gives it: a float where it reads as one, True for none."""
    if text == "":
        return True
    try:
        return float(text)
    except ValueError:
        return text


def undecoded(array: ET.Element) -> str | None:
    """The compression of a binaryDataArray that is neither none nor zlib, or None."""
    for param in (child for child in array if _local(child.tag) == "cvParam"):
        name, accession = param.get("name") or "", param.get("accession")
        if "compression" in name and accession not in (NO_COMPRESSION, ZLIB):
            return name or accession
    return None


class ElementEntry:
    """A spectrum element; `name` (the file) opens the lines of its errors."""

    def __init__(self, element: ET.Element, name: str, offset: int | None = None) -> None:
        self.element = element
        self.name = name
        self.offset = offset  # where the element starts in its file, when read from one
        self._arrays: dict[str, NDArray[Any]] = {}  # decoded once, as pymzml keeps them

    @classmethod
    def parse(cls, data: bytes, name: str, offset: int | None = None) -> ElementEntry:
        """From the bytes of one element (ET.ParseError when they are not well formed)."""
        return cls(parsed(data), name, offset)

    def undecoded_compression(self) -> str | None:
        """The name of a compression of its arrays that this reader does not decode, or None."""
        arrays = (child for child in self.element.iter() if _local(child.tag) == "binaryDataArray")
        return next((found for found in map(undecoded, arrays) if found is not None), None)

    def _params(self, accession: str) -> list[ET.Element]:
        return [param for param in self.element.iter() if param.get("accession") == accession]

    def get(self, accession: str, default: Any = None) -> Any:
        values = [_value(param.get("value", "")) for param in self._params(accession)]
        if not values:
            return default
        return values[0] if len(values) == 1 else values

    @property
    def index(self) -> int | None:
        text = self.element.get("index")
        fits = text is not None and text.isascii() and text.isdigit() and digits_fit(text)
        return int(text) if fits else None  # type: ignore[arg-type]

    def _whole(self, param: ET.Element, what: str) -> int:
        try:
            return whole_number(param.get("value", ""), what)
        except ValueError as error:
            raise SpectrumFileError(f"{self.name}: {self._what()}: {error}") from None

    @property
    def ms_level(self) -> int | None:
        params = self._params(MS_LEVEL)
        return self._whole(params[0], "its MS level") if params else None

    @property
    def scan_time(self) -> tuple[float | None, str | None]:
        params = self._params(SCAN_START)
        if not params:
            return None, None
        return float(params[0].get("value", "")), params[0].get("unitName", "unicorns")

    @property
    def selected_precursors(self) -> list[dict[str, Any]]:
        mzs = [float(p.get("value", "")) for p in self._params(SELECTED_MZ)]
        intensities = [float(p.get("value", "")) for p in self._params(SELECTED_INTENSITY)]
        charges = [self._whole(p, "its precursor's charge") for p in self._params(SELECTED_CHARGE)]
        out: list[dict[str, Any]] = []
        for at, mz in enumerate(mzs):
            precursor: dict[str, Any] = {"mz": mz}
            if at < len(intensities):
                precursor["i"] = intensities[at]
            if at < len(charges):
                precursor["charge"] = charges[at]
            out.append(precursor)
        return out

    @property
    def mz(self) -> NDArray[Any]:
        if "mz" not in self._arrays:
            self._arrays["mz"] = self._decoded("mz")
        return self._arrays["mz"]

    @property
    def i(self) -> NDArray[Any]:
        if "i" not in self._arrays:
            self._arrays["i"] = self._decoded("i")
        return self._arrays["i"]

    def _what(self) -> str:
        identifier = self.element.get("id") or ""
        return f"spectrum {self.index}" + (f" ({identifier})" if identifier else "")

    def _array(self, which: str) -> ET.Element | None:
        accession, name = ARRAYS[which]
        for array in (child for child in self.element.iter() if _local(child.tag) == "binaryDataArray"):
            params = [child for child in array if _local(child.tag) == "cvParam"]
            if any(p.get("accession") == accession or p.get("name") == name for p in params):
                return array
        return None

    def _decoded(self, which: str) -> NDArray[Any]:
        array = self._array(which)
        if array is None:
            return np.array([], dtype=np.float64)
        params = {p.get("accession"): p for p in array if _local(p.tag) == "cvParam"}
        item = next((ITEM_TYPES[accession] for accession in params if accession in ITEM_TYPES), None)
        if item is None:
            raise SpectrumFileError(f"{self.name}: {self._what()}: its {ARRAYS[which][1]} states no binary data type")
        unknown = undecoded(array)
        if unknown is not None:
            raise SpectrumFileError(f"{self.name}: {self._what()}: its {ARRAYS[which][1]} uses {unknown}, which "
                                    "the batch's mzML reader does not decode (convert the file without it)")
        binary = next((child for child in array if _local(child.tag) == "binary"), None)
        try:
            data = base64.b64decode(binary.text or "") if binary is not None else b""
            if data and ZLIB in params:
                data = zlib.decompress(data)
        except (binascii.Error, zlib.error) as error:
            raise SpectrumFileError(f"{self.name}: {self._what()}: a binary array that does not decode "
                                    f"({error})") from None
        if len(data) % np.dtype(item).itemsize:
            raise SpectrumFileError(f"{self.name}: {self._what()}: its {ARRAYS[which][1]} holds {len(data)} bytes, "
                                    f"not a whole number of {np.dtype(item).itemsize}-byte values")
        return np.frombuffer(data, dtype=item)
