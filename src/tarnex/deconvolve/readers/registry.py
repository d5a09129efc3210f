"""The spectrum formats the tool reads, one row a format, and the choice of a file's reader:
by its content first, by its extension after.

A new format is a module of its own with a reader returning a Spectrum, and one row below.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Collection
from dataclasses import dataclass

from tarnex.deconvolve.readers.amptek import looks_like_amptek, read_amptek
from tarnex.deconvolve.readers.chn import read_chn
from tarnex.deconvolve.readers.cnf import looks_like_cnf, read_cnf
from tarnex.deconvolve.readers.commented import looks_like_commented_export, read_commented_export
from tarnex.deconvolve.readers.files import GZIP_MAGIC, read_bytes
from tarnex.deconvolve.readers.gsecars import looks_like_gsecars, read_gsecars
from tarnex.deconvolve.readers.mzml.read import ROOTS as MZML_ROOTS
from tarnex.deconvolve.readers.mzml.read import read_mzml
from tarnex.deconvolve.readers.n42 import ROOTS as N42_ROOTS
from tarnex.deconvolve.readers.n42 import read_n42
from tarnex.deconvolve.readers.radiacode import ROOTS as RESULT_FILE_ROOTS
from tarnex.deconvolve.readers.radiacode import read_radiacode
from tarnex.deconvolve.readers.text_report import looks_like_report, read_report
from tarnex.deconvolve.readers.spc import MAGIC as SPC_MAGIC
from tarnex.deconvolve.readers.spc import read_spc
from tarnex.deconvolve.readers.spe import read_spe
from tarnex.deconvolve.readers.spectrum import Spectrum, SpectrumFileError
from tarnex.deconvolve.readers.tka import read_tka
from tarnex.deconvolve.readers.xmlprolog import PROLOG_LIMIT, root_name

CHN_MARKER = b"\xff\xff"  # the word -1 that opens every .chn file; never the start of UTF-8 text

Selector = int | str | None  # which spectrum of a file that holds several; None: the reader's default


@dataclass(frozen=True, kw_only=True)
class Format:
    name: str  # as messages name it
    extensions: tuple[str, ...]  # lower case, with the dot
    sniff: Callable[[bytes], bool] | None = None  # on the file's first bytes; None: by extension only
    xml_roots: Collection[str] = ()  # for XML: the local names of its root element
    read: Callable[[str, Selector], Spectrum]
    holds_several: bool  # a file may hold several spectra, chosen with --spectrum
    gzip_extensions: tuple[str, ...] = ()  # read compressed when the name ends so
    # Names its files carry that other files carry too (.mca): listed for batches, but only the
    # content chooses this reader.
    shared_extensions: tuple[str, ...] = ()


def _spe_head(head: bytes) -> bool:
    return head.removeprefix(b"\xef\xbb\xbf").lstrip().startswith(b"$")


FORMATS: tuple[Format, ...] = (
    Format(name="CHN", extensions=(".chn",), sniff=lambda head: head.startswith(CHN_MARKER),
           read=lambda path, _: read_chn(path), holds_several=False),
    Format(name="SPE", extensions=(".spe",), sniff=_spe_head, read=lambda path, _: read_spe(path),
           holds_several=False),
    Format(name="SPC", extensions=(".spc",), sniff=lambda head: head.startswith(SPC_MAGIC),
           read=lambda path, _: read_spc(path), holds_several=False),
    Format(name="CNF", extensions=(".cnf",), sniff=looks_like_cnf, read=lambda path, _: read_cnf(path),
           holds_several=False),
    Format(name="Amptek MCA", extensions=(), shared_extensions=(".mca",), sniff=looks_like_amptek,
           read=lambda path, _: read_amptek(path), holds_several=False),
    Format(name="GSE/CARS MCA", extensions=(".xrf",), shared_extensions=(".mca",), sniff=looks_like_gsecars,
           read=read_gsecars, holds_several=True),
    # The last two sniffed formats: their headings and comments are plain words that a binary
    # header never starts with.
    Format(name="text report", extensions=(), sniff=looks_like_report, read=lambda path, _: read_report(path),
           holds_several=False),
    Format(name="commented text export", extensions=(), sniff=looks_like_commented_export,
           read=lambda path, _: read_commented_export(path), holds_several=False),
    # Its content is a column of numbers like any text table's: the extension alone chooses it.
    Format(name="TKA", extensions=(".tka",), read=lambda path, _: read_tka(path), holds_several=False),
    Format(name="N42", extensions=(".n42",), xml_roots=N42_ROOTS, read=read_n42, holds_several=True),
    # Instruments' converters write mzML gzipped; it is the one format read compressed.
    Format(name="mzML", extensions=(".mzml",), xml_roots=MZML_ROOTS, read=read_mzml, holds_several=True,
           gzip_extensions=(".mzml.gz",)),
    Format(name="spectrometer result XML", extensions=(), xml_roots=RESULT_FILE_ROOTS, read=read_radiacode,
           holds_several=True),
)


def sniff(head: bytes, path: str) -> Format | None:
    """The format of a file from its first bytes, or None when they look like none of them
    (plain text, or a format named only by the extension)."""
    for row in FORMATS:
        if row.sniff is not None and row.sniff(head):
            return row
    root = root_name(head, path)
    if root is None:
        return None
    for row in FORMATS:
        if root in row.xml_roots:
            return row
    xml = " nor ".join(row.name for row in FORMATS if row.xml_roots)
    raise SpectrumFileError(f"{path}: an XML file with root <{root}>, neither {xml}")


def _by_extension(path: str) -> Format | None:
    extension = os.path.splitext(path)[1].lower()
    return next((row for row in FORMATS if extension in row.extensions), None)


def file_extensions() -> tuple[str, ...]:
    """Every name ending a spectrum file of these formats may have, compressed forms included."""
    return tuple(dict.fromkeys(ending for row in FORMATS
                               for ending in (*row.extensions, *row.shared_extensions, *row.gzip_extensions)))


def format_of(path: str) -> Format | None:
    """The format of the file at `path`, by its content first and its extension after; None
    for a file to be read as plain text."""
    head = read_bytes(path, PROLOG_LIMIT)
    if head.startswith(GZIP_MAGIC):
        for row in FORMATS:
            if path.lower().endswith(row.gzip_extensions):
                return row
        raise SpectrumFileError(f"{path}: gzip-compressed data: gunzip it first (an mzML file is read compressed "
                                "when its name ends in .mzML.gz)")
    found = sniff(head, path) or _by_extension(path)
    if found is not None and not head:
        raise SpectrumFileError(f"{path}: empty file")
    return found


def read_spectrum(path: str, spectrum: Selector = None) -> Spectrum | None:
    """The spectrum in the file at `path`, or None for a file to be read as plain text
    (standard input, "-", is always text).

    `spectrum` chooses one spectrum of a file that holds several (N42, mzML): see read_n42 and
    read_mzml. A file that holds one spectrum takes None or 0.
    """
    if path == "-":
        return None
    found = format_of(path)
    if found is None:
        return None
    if not found.holds_several and spectrum is not None and str(spectrum).strip() != "0":
        raise SpectrumFileError(f"{path}: holds a single spectrum; spectrum {spectrum!r} does not apply")
    return found.read(path, spectrum)
