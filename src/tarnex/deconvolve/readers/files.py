"""Reading a spectrum file's bytes, with the one-line message the tool reports on failure."""

from __future__ import annotations

import gzip
import zlib

from tarnex.deconvolve.readers.spectrum import SpectrumFileError

GZIP_MAGIC = b"\x1f\x8b"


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
