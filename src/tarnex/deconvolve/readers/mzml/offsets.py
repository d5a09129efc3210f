"""Where the <spectrum> elements of an mzML file start, so that each can be read on its own.

An indexed mzML file says so at its end (indexListOffset, then the spectrum index's byte
offsets); an index that does not point at spectrum elements (a file edited since, or written
wrong) is not trusted, and a file without one is scanned for its elements' start tags a block
at a time. Offsets come one at a time: memory holds the index's numbers, not the scans.
"""

from __future__ import annotations

import os
import re
from collections.abc import Iterator
from typing import BinaryIO

BLOCK = 1 << 20
TAIL = 1 << 12  # the end of a file that holds indexListOffset
SPECTRUM_START = re.compile(rb"<spectrum[\s>]")
SPECTRUM_END = b"</spectrum>"
ARRAYS_START = b"<binaryDataArrayList"
_INDEX_OFFSET = re.compile(rb"<indexListOffset>\s*(\d+)\s*</indexListOffset>")
_SPECTRUM_INDEX = re.compile(rb"<index\s+name=\"spectrum\"\s*>(.*?)</index>", re.DOTALL)
_OFFSET = re.compile(rb"<offset\b[^>]*>\s*(\d+)\s*</offset>")


def spectrum_offsets(file: BinaryIO) -> Iterator[int]:
    """The byte offset of each spectrum element, in the file's order."""
    indexed = _indexed(file)
    return iter(indexed) if indexed is not None else _scanned(file)


def _indexed(file: BinaryIO) -> list[int] | None:
    """The spectrum index's offsets, when the file has an index whose ends point at spectra."""
    size = file.seek(0, os.SEEK_END)
    file.seek(max(0, size - TAIL))
    found = _INDEX_OFFSET.search(file.read())
    if found is None or int(found.group(1)) >= size:
        return None
    file.seek(int(found.group(1)))
    index = _SPECTRUM_INDEX.search(file.read())
    if index is None:
        return None
    offsets = [int(number) for number in _OFFSET.findall(index.group(1))]
    if offsets and not all(_starts_spectrum(file, offset) for offset in (offsets[0], offsets[-1])):
        return None
    return offsets


def _starts_spectrum(file: BinaryIO, offset: int) -> bool:
    file.seek(offset)
    return SPECTRUM_START.match(file.read(len(b"<spectrum "))) is not None


def _scanned(file: BinaryIO) -> Iterator[int]:
    """The start tags found reading the file a block at a time (a tag may straddle two). The
    caller reads each element through the same file between blocks: every block is read from
    the scan's own position, wherever the element reads left the file."""
    keep = len(b"<spectrum ") - 1
    position = 0
    carried = b""
    while True:
        file.seek(position)
        block = file.read(BLOCK)
        if not block:
            return
        data = carried + block
        base = position - len(carried)
        for match in SPECTRUM_START.finditer(data):
            yield base + match.start()
        carried = data[-keep:]
        position += len(block)


def read_through(file: BinaryIO, start: int, end: bytes) -> bytes:
    """The bytes from `start` through the first `end` after it (or to the file's end)."""
    file.seek(start)
    data = b""
    while True:
        block = file.read(BLOCK if data else BLOCK // 16)
        searched = max(0, len(data) - len(end) + 1)
        data += block
        at = data.find(end, searched)
        if at >= 0:
            return data[:at + len(end)]
        if not block:
            return data


def element_head(file: BinaryIO, start: int) -> bytes:
    """The spectrum element at `start` without its binary arrays, closed so that it parses:
    its id, index, cvParams, scan list and precursors, for choosing it and for its header."""
    file.seek(start)
    data = b""
    while block := file.read(TAIL):
        searched = max(0, len(data) - len(ARRAYS_START) + 1)
        data += block
        arrays = data.find(ARRAYS_START, searched)
        closed = data.find(SPECTRUM_END, searched)
        if closed >= 0 and (arrays < 0 or closed < arrays):
            return data[:closed + len(SPECTRUM_END)]
        if arrays >= 0:
            return data[:arrays] + SPECTRUM_END
    return data
