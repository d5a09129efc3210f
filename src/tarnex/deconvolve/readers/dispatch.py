"""Choosing the reader of a spectrum file: by its content first, by its extension after."""

from __future__ import annotations

import os

from tarnex.deconvolve.readers.chn import read_chn
from tarnex.deconvolve.readers.files import GZIP_MAGIC, read_bytes
from tarnex.deconvolve.readers.mzml import ROOTS as MZML_ROOTS
from tarnex.deconvolve.readers.mzml import read_mzml
from tarnex.deconvolve.readers.n42 import ROOTS as N42_ROOTS
from tarnex.deconvolve.readers.n42 import read_n42
from tarnex.deconvolve.readers.spe import read_spe
from tarnex.deconvolve.readers.spectrum import Spectrum, SpectrumFileError
from tarnex.deconvolve.readers.xmlprolog import PROLOG_LIMIT, root_name

CHN_MARKER = b"\xff\xff"  # the word -1 that opens every .chn file; never the start of UTF-8 text
_EXTENSIONS = {".spe": "spe", ".chn": "chn", ".n42": "n42", ".mzml": "mzml"}


def sniff(head: bytes, path: str) -> str | None:
    """The format of a file from its first bytes ("spe", "chn", "n42", "mzml"), or None when
    they look like none of them (plain text, or a format named only by the extension)."""
    if head.startswith(CHN_MARKER):
        return "chn"
    start = head.removeprefix(b"\xef\xbb\xbf").lstrip()
    if start.startswith(b"$"):
        return "spe"
    root = root_name(head, path)
    if root is None:
        return None
    if root in N42_ROOTS:
        return "n42"
    if root in MZML_ROOTS:
        return "mzml"
    raise SpectrumFileError(f"{path}: an XML file with root <{root}>, neither N42 nor mzML")


def read_spectrum(path: str, spectrum: int | str | None = None) -> Spectrum | None:
    """The spectrum in the file at `path`, or None for a file to be read as plain text
    (standard input, "-", is always text).

    `spectrum` chooses one spectrum of a file that holds several (N42, mzML): see read_n42 and
    read_mzml. A file that holds one spectrum takes None or 0.
    """
    if path == "-":
        return None
    head = read_bytes(path, PROLOG_LIMIT)
    if head.startswith(GZIP_MAGIC):
        if path.lower().endswith(".mzml.gz"):
            return read_mzml(path, spectrum)  # the one format read compressed, as instruments' converters write it
        raise SpectrumFileError(f"{path}: gzip-compressed data: gunzip it first (an mzML file is read compressed "
                                "when its name ends in .mzML.gz)")
    extension = os.path.splitext(path)[1].lower()
    kind = sniff(head, path) or _EXTENSIONS.get(extension)
    if kind is None:
        return None
    if not head:
        raise SpectrumFileError(f"{path}: empty file")
    if kind in ("spe", "chn") and spectrum is not None and str(spectrum).strip() != "0":
        raise SpectrumFileError(f"{path}: holds a single spectrum; spectrum {spectrum!r} does not apply")
    if kind == "spe":
        return read_spe(path)
    if kind == "chn":
        return read_chn(path)
    if kind == "n42":
        return read_n42(path, spectrum)
    return read_mzml(path, spectrum)
