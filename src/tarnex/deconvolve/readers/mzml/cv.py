"""The terms of the PSI-MS vocabulary (and the one unit of the Unit Ontology) that the tool reads
and writes in mzML, each an accession with its name as the vocabulary spells it."""

from __future__ import annotations

from typing import NamedTuple


class Term(NamedTuple):
    accession: str
    name: str

    @property
    def cv(self) -> str:
        """The vocabulary's id in the file's cvList: "MS" or "UO"."""
        return self.accession.partition(":")[0]


# Binary data arrays: what they hold, their type and their compression.
MZ_ARRAY = Term("MS:1000514", "m/z array")
INTENSITY_ARRAY = Term("MS:1000515", "intensity array")
FLOAT_32 = Term("MS:1000521", "32-bit float")
FLOAT_64 = Term("MS:1000523", "64-bit float")
INTEGER_32 = Term("MS:1000519", "32-bit integer")
INTEGER_64 = Term("MS:1000522", "64-bit integer")
NO_COMPRESSION = Term("MS:1000576", "no compression")
ZLIB = Term("MS:1000574", "zlib compression")

# A spectrum: its level, representation and polarity.
MS_LEVEL = Term("MS:1000511", "ms level")
MS1_SPECTRUM = Term("MS:1000579", "MS1 spectrum")
MSN_SPECTRUM = Term("MS:1000580", "MSn spectrum")
PROFILE = Term("MS:1000128", "profile spectrum")
CENTROID = Term("MS:1000127", "centroid spectrum")
POSITIVE_SCAN = Term("MS:1000130", "positive scan")
NEGATIVE_SCAN = Term("MS:1000129", "negative scan")

# Its scan and precursors.
SCAN_START_TIME = Term("MS:1000016", "scan start time")
FILTER_STRING = Term("MS:1000512", "filter string")
NO_COMBINATION = Term("MS:1000795", "no combination")
SELECTED_ION_MZ = Term("MS:1000744", "selected ion m/z")
CHARGE_STATE = Term("MS:1000041", "charge state")
PEAK_INTENSITY = Term("MS:1000042", "peak intensity")

# The instrument's mass analyser, which sets how its resolution runs with m/z.
FT_ICR = Term("MS:1000079", "fourier transform ion cyclotron resonance mass spectrometer")
ORBITRAP = Term("MS:1000484", "orbitrap")
TIME_OF_FLIGHT = Term("MS:1000084", "time-of-flight")

# What a written file says of itself.
CUSTOM_SOFTWARE = Term("MS:1000799", "custom unreleased software tool")
INSTRUMENT_MODEL = Term("MS:1000031", "instrument model")
DATA_TRANSFORMATION = Term("MS:1000452", "data transformation")

# Units.
MZ = Term("MS:1000040", "m/z")
DETECTOR_COUNTS = Term("MS:1000131", "number of detector counts")
MINUTE = Term("UO:0000031", "minute")
