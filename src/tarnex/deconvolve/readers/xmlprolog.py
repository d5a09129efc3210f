"""The prolog of an XML file: its root element's name, and the refusal of a DOCTYPE.

Entities can only be declared in a DOCTYPE, and a DOCTYPE can only stand before the root
element; no N42 or mzML file needs one. Refusing it here, before any parser sees the file,
rules out entity expansion bombs and external entities for every XML reader alike.
"""

from __future__ import annotations

import re
import xml.etree.ElementTree as ET
from collections.abc import Collection
from typing import Any
from xml.parsers import expat

from tarnex.deconvolve.readers.spectrum import SpectrumFileError

PROLOG_LIMIT = 1 << 16  # bytes read to find the root element
FEED_BLOCK = 1 << 20
NO_MEMORY = expat.errors.codes[expat.errors.XML_ERROR_NO_MEMORY]
_NAME = re.compile(r"<([^\s/>]+)")
# The byte-order marks, UTF-32's before UTF-16's (whose little-endian mark begins UTF-32's).
_BOMS = ((b"\xef\xbb\xbf", "utf-8"), (b"\x00\x00\xfe\xff", "utf-32-be"), (b"\xff\xfe\x00\x00", "utf-32-le"),
         (b"\xff\xfe", "utf-16-le"), (b"\xfe\xff", "utf-16-be"))
# Without a mark, the zero bytes around the first '<' (or '<?') tell how wide a character is
# and in which order its bytes stand, as the XML recommendation's appendix F lays out.
_UNMARKED = ((b"\x00\x00\x00<", "utf-32-be"), (b"<\x00\x00\x00", "utf-32-le"), (b"\x00<\x00?", "utf-16-be"),
             (b"<\x00?\x00", "utf-16-le"))
WIDE = ("utf-16-le", "utf-16-be", "utf-32-le", "utf-32-be")


def encoding(head: bytes) -> tuple[str | None, int]:
    """The encoding the start of an XML file shows by its byte-order mark or its first bytes
    (None: UTF-8 or another 8-bit encoding, which its declaration would name), and the
    length of the mark."""
    for bom, name in _BOMS:
        if head.startswith(bom):
            return name, len(bom)
    return next((name for start, name in _UNMARKED if head.startswith(start)), None), 0


def _decode(head: bytes) -> str:
    name, mark = encoding(head)
    if name is not None:
        return head[mark:].decode(name, errors="ignore")
    # The markup of a prolog is ASCII, so Latin-1 shows it faithfully in any 8-bit encoding.
    return head.decode("latin-1")


def root_name(head: bytes, name: str) -> str | None:
    """The local name (without prefix) of the root element, or None when `head` (the start of a
    file) is not XML at all. A DOCTYPE, or a prolog that does not end, is an error."""
    text = _decode(head)
    position = len(text) - len(text.lstrip())
    if not text.startswith("<", position):
        return None
    while True:
        position = len(text) - len(text[position:].lstrip())
        if position == len(text):
            where = "in its first 64 KiB" if len(head) >= PROLOG_LIMIT else "at all"
            raise SpectrumFileError(f"{name}: XML without a root element {where}")
        if text.startswith("<?", position):
            end = _after(text, position, "?>", name)
        elif text.startswith("<!--", position):
            end = _after(text, position, "-->", name)
        elif text.startswith("<!DOCTYPE", position):
            raise SpectrumFileError(f"{name}: XML with a DOCTYPE declaration is refused "
                                    "(it can declare entities; spectrum files need none)")
        elif text.startswith("<", position) and (match := _NAME.match(text, position)):
            return match.group(1).rpartition(":")[2]
        else:
            raise SpectrumFileError(f"{name}: malformed XML before the root element")
        position = end


def _after(text: str, position: int, closing: str, name: str) -> int:
    end = text.find(closing, position)
    if end < 0:
        raise SpectrumFileError(f"{name}: malformed XML: {text[position:position + 4]!r} not closed before the root element")
    return end + len(closing)


def parsed_root(data: bytes, name: str, roots: Collection[str], kind: str, expected: str,
                target: Any = None) -> ET.Element:
    """The root element of the bytes of an XML file of the `kind` ("an N42 file") whose root is
    one of `roots` (named in `expected`), refused in one line before the whole file is parsed
    when its root is another, and in one line when the XML is malformed. `target`: the tree
    builder, when not ElementTree's own (see ET.XMLParser)."""
    root_tag = root_name(data[:PROLOG_LIMIT], name)
    if root_tag not in roots:
        found = f"its root element is <{root_tag}>" if root_tag else "it is not XML"
        raise SpectrumFileError(f"{name}: not {kind} ({found}, not {expected})")
    try:
        return parsed(data, target)
    except ET.ParseError as error:
        raise SpectrumFileError(f"{name}: malformed XML ({error})") from None


def parsed(data: bytes, target: Any = None) -> ET.Element:
    """ET.fromstring (with `target` as its tree builder when given), but with the parser's running
    out of memory raised as MemoryError: expat reports it as a parse error ("out of memory: line
    1, column 0"), which is not the file's fault."""
    try:
        if target is None:
            return ET.fromstring(data)
        parser = ET.XMLParser(target=target)
        view = memoryview(data)
        for start in range(0, len(data), FEED_BLOCK):  # the parser hands text on a block at a time
            parser.feed(view[start:start + FEED_BLOCK])
        root: ET.Element = parser.close()
        return root
    except ET.ParseError as error:
        if error.code == NO_MEMORY:
            raise MemoryError from None
        raise
