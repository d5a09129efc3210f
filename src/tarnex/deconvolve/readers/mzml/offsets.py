"""Where the <spectrum> elements of an mzML file start, so that each can be read on its own.

An indexed mzML file says so at its end (indexListOffset, then the spectrum index's byte
offsets, each with the id of the element it points at). The index is used only when every
offset points at the start of a spectrum element whose id is the entry's idRef, in ascending
order, as many as the spectrum list counts; otherwise (a file edited since, or written wrong)
it is set aside with one line saying why, and the file is scanned for its elements' start tags
a block at a time, as a file without an index is: no scan read twice, none missed. Offsets
come one at a time: memory holds the index's numbers, not the scans.
"""

from __future__ import annotations

import os
import re
from collections.abc import Callable, Iterator
from typing import BinaryIO
from xml.sax.saxutils import unescape

BLOCK = 1 << 20
TAIL = 1 << 12  # the end of a file that holds indexListOffset
START_TAG = 1 << 10  # bytes that hold a spectrum's start tag, its id among its attributes
SPECTRUM_START = re.compile(rb"<spectrum[\s>]")
SPECTRUM_END = b"</spectrum>"
ARRAYS_START = b"<binaryDataArrayList"
OFFSET_DIGITS = 19  # a byte position of any file a file system holds (2**63 has 19 digits)
_INDEX_OFFSET = re.compile(rb"<indexListOffset>\s*([^<]*?)\s*</indexListOffset>")
_SPECTRUM_INDEX = re.compile(rb"<index\s+name=\"spectrum\"\s*>(.*?)</index>", re.DOTALL)
_OFFSET = re.compile(rb"<offset\b([^>]*)>\s*([^<]*?)\s*</offset>")
_ID_REF = re.compile(rb"\sidRef\s*=\s*([\"'])(.*?)\1", re.DOTALL)
_ELEMENT_ID = re.compile(rb"<spectrum\s[^>]*?(?<=\s)id\s*=\s*([\"'])(.*?)\1", re.DOTALL)
_LIST_COUNT = re.compile(rb"<spectrumList\s[^>]*?(?<=\s)count\s*=\s*[\"']\s*(\d{1,19})\s*[\"']")
_ENTITIES = {"&quot;": '"', "&apos;": "'"}

Warn = Callable[[str], None]


class _Untrusted(Exception):
    """The index does not describe the file's spectra; the message says how."""


def spectrum_offsets(file: BinaryIO, warn: Warn | None = None) -> Iterator[int]:
    """The byte offset of each spectrum element, in the file's order; `warn` hears why an
    index was set aside (the file then scanned)."""
    try:
        indexed = _indexed(file)
    except _Untrusted as why:
        if warn is not None:
            warn(f"its index does not match its spectra ({why}): the spectra are found by reading the whole file")
        indexed = None
    return iter(indexed) if indexed is not None else _scanned(file)


def position(text: bytes, size: int, what: str) -> int:
    """A byte position written in the file, checked to lie within it before it is converted
    or sought (a number of thousands of digits, or beyond the file, would not seek)."""
    if not (text.isdigit() and len(text) <= OFFSET_DIGITS) or int(text) >= size:
        shown = text[:24].decode("ascii", "replace") + ("..." if len(text) > 24 else "")
        raise _Untrusted(f"{what} {shown!r} is not a byte position within its {size} bytes")
    return int(text)


def _indexed(file: BinaryIO) -> list[int] | None:
    """The spectrum index's offsets; None for a file without an index; _Untrusted for an
    index that does not point at the file's spectra."""
    size = file.seek(0, os.SEEK_END)
    file.seek(max(0, size - TAIL))
    found = _INDEX_OFFSET.search(file.read())
    if found is None:
        return None
    file.seek(position(found.group(1), size, "indexListOffset"))
    listed = file.read()  # some writers point at the line's end before the list
    index = _SPECTRUM_INDEX.search(listed) if listed.lstrip().startswith(b"<indexList") else None
    if index is None:
        raise _Untrusted("indexListOffset points at no spectrum index")
    offsets: list[int] = []
    for attributes, text in _OFFSET.findall(index.group(1)):
        offset = position(text, size, "an offset")
        if offsets and offset <= offsets[-1]:
            raise _Untrusted(f"the offset {offset} does not follow {offsets[-1]}")
        _check_points_at(file, offset, _ID_REF.search(attributes))
        offsets.append(offset)
    _check_count(file, len(offsets))
    return offsets


def _check_points_at(file: BinaryIO, offset: int, reference: re.Match[bytes] | None) -> None:
    """The element at `offset` is a spectrum whose id is the reference's."""
    file.seek(offset)
    head = file.read(START_TAG)
    if b">" not in head:  # a start tag longer than most (a long id, many attributes)
        head += file.read(TAIL)
    found = _ELEMENT_ID.match(head)
    if found is None:
        raise _Untrusted(f"the offset {offset} does not point at the start of a spectrum element")
    if reference is not None and _text(reference.group(2)) != _text(found.group(2)):
        raise _Untrusted(f"the entry for {_text(reference.group(2))!r} points at {_text(found.group(2))!r}")


def _check_count(file: BinaryIO, indexed: int) -> None:
    file.seek(0)
    head = file.read(BLOCK)
    count = _LIST_COUNT.search(head)
    if count is not None and int(count.group(1)) != indexed:
        raise _Untrusted(f"it has {indexed} entries for the {int(count.group(1))} spectra the list counts")


def _text(value: bytes) -> str:
    return unescape(value.decode("utf-8", "replace"), _ENTITIES)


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
