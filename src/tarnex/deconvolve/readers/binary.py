"""Bounded reads of a binary file's fields: every offset and length is checked against the file
before it is used, so a damaged file gives one line naming the field, never a struct error."""

from __future__ import annotations

import struct
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.readers.spectrum import SpectrumFileError


class Fields:
    """The bytes of a file, read field by field; `name` is the file name for messages."""

    def __init__(self, data: bytes, name: str) -> None:
        self.data = data
        self.name = name

    def fault(self, message: str) -> SpectrumFileError:
        return SpectrumFileError(f"{self.name}: {message}")

    def span(self, offset: int, size: int, what: str) -> bytes:
        """`size` bytes at `offset`, which must lie inside the file."""
        if offset < 0 or size < 0 or offset + size > len(self.data):
            raise self.fault(f"{what} (bytes {offset} to {offset + size}) lies beyond the end of the file "
                             f"({len(self.data)} bytes): the file is cut short or damaged")
        return self.data[offset:offset + size]

    def unpack(self, layout: str, offset: int, what: str) -> tuple[Any, ...]:
        form = struct.Struct(layout)
        return form.unpack(self.span(offset, form.size, what))

    def integer(self, layout: str, offset: int, what: str) -> int:
        (value,) = self.unpack(layout, offset, what)
        return int(value)

    def real(self, layout: str, offset: int, what: str) -> float:
        (value,) = self.unpack(layout, offset, what)
        return float(value)

    def array(self, dtype: str, offset: int, count: int, what: str) -> NDArray[Any]:
        size = np.dtype(dtype).itemsize
        return np.frombuffer(self.span(offset, size * count, what), dtype=dtype, count=count)

    def text(self, offset: int, size: int, what: str) -> str:
        """A fixed-width text field, cut at its first NUL, blanks trimmed."""
        return self.span(offset, size, what).split(b"\0", 1)[0].decode("latin-1").strip()
