"""Readers of spectrum files, one module a format: each returns a Spectrum or raises a one-line
SpectrumFileError."""

from tarnex.deconvolve.readers.dispatch import read_spectrum
from tarnex.deconvolve.readers.spectrum import Spectrum, SpectrumFileError

__all__ = ["Spectrum", "SpectrumFileError", "read_spectrum"]
