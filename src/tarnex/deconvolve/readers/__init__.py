"""Readers of spectrum files, one module a format and one row of registry.py each: each returns
a Spectrum or raises a one-line SpectrumFileError."""

from tarnex.deconvolve.readers.registry import FORMATS, Format, read_spectrum
from tarnex.deconvolve.readers.spectrum import Spectrum, SpectrumFileError

__all__ = ["FORMATS", "Format", "Spectrum", "SpectrumFileError", "read_spectrum"]
