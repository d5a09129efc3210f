"""Reading a spectrum file's bytes, with the one-line message the tool reports on failure."""

from __future__ import annotations

from tarnex.deconvolve.readers.spectrum import SpectrumFileError


def read_bytes(path: str, limit: int | None = None) -> bytes:
    """The file's bytes (the first `limit` of them when given)."""
    try:
        with open(path, "rb") as file:
            return file.read() if limit is None else file.read(limit)
    except OSError as error:
        raise SpectrumFileError(f"cannot read {path!r}: {error.strerror}") from None
