"""Reading a spectrum file's bytes, with the one-line message the tool reports on failure."""

from __future__ import annotations

import gzip
import os
import zlib

from tarnex.deconvolve.readers.spectrum import SpectrumFileError

GZIP_MAGIC = b"\x1f\x8b"
# A gzipped spectrum file (XML around base64) shrinks a few times; one that grows by more than
# this factor, beyond a size any file may reach, is a bomb, not data.
GZIP_RATIO = 64
GZIP_ANY = 1 << 26
GZIP_BLOCK = 1 << 20


def read_bytes(path: str, limit: int | None = None) -> bytes:
    """The file's bytes (the first `limit` of them when given)."""
    try:
        with open(path, "rb") as file:
            return file.read() if limit is None else file.read(limit)
    except OSError as error:
        raise SpectrumFileError(f"cannot read {path!r}: {error.strerror}") from None


def read_head(path: str, limit: int) -> bytes:
    """The first `limit` bytes of the file's content, decompressed when it is gzipped."""
    head = read_bytes(path, limit)
    if not head.startswith(GZIP_MAGIC):
        return head
    try:
        with gzip.open(path, "rb") as file:
            return file.read(limit)
    except (OSError, EOFError, zlib.error) as error:
        raise SpectrumFileError(f"{path}: a damaged gzip file ({error})") from None


def check_gzip_size(path: str) -> None:
    """Refuse a gzip file that expands beyond GZIP_RATIO times its size (and GZIP_ANY bytes),
    counted in blocks so that no more than one block is ever held."""
    try:
        limit = max(GZIP_ANY, GZIP_RATIO * os.path.getsize(path))
        expanded = 0
        with gzip.open(path, "rb") as file:
            while block := file.read(GZIP_BLOCK):
                expanded += len(block)
                if expanded > limit:
                    raise SpectrumFileError(f"{path}: gzip data that expands to more than {limit} bytes, over "
                                            f"{GZIP_RATIO} times the file's size: not a spectrum file")
    except (OSError, EOFError, zlib.error) as error:
        raise SpectrumFileError(f"{path}: a damaged gzip file ({error})") from None
