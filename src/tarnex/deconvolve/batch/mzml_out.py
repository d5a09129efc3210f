"""Deconvolved profile spectra as an indexed mzML file, written with the optional package psims.

Each scan keeps its native id, MS level, retention time, polarity, filter string and
precursors; arrays are 64-bit floats, zlib-compressed, so a reader gets back the exact values.
With centroids, each scan's peak list follows its profile spectrum as a spectrum of its own,
stated centroided, whose id is the scan's after CENTROID_PREFIX (its "scan=N" kept, and last:
pymzml takes the number that ends a large file's last id for its index).

An mzML file states its number of spectra before the first one, and a batch knows it only at
the end; so MzmlSpool keeps the scans on disk (a temporary file, deleted when closed) as they
come and writes the file in one pass when asked, which is also when a staged output is written.
"""

from __future__ import annotations

import importlib
import os
import pickle
import tempfile
import warnings
from collections.abc import Iterable, Iterator, Sequence
from typing import IO, Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.batch.scans import ScanHeader
from tarnex.deconvolve.errors import Unavailable

EXTRA = "mzml-out"
CENTROID_PREFIX = "peaks=centroid "
SOFTWARE = "tarnex-deconvolve"
PROCESSING = "deconvolution"
FLOAT64 = {"m/z array": np.float64, "intensity array": np.float64}


class OutSpectrum(NamedTuple):
    header: ScanHeader
    mz: NDArray[np.float64]
    intensity: NDArray[np.float64]
    centroided: bool = False


def _psims_writer() -> Any:
    try:
        return importlib.import_module("psims.mzml.writer")  # optional and untyped: reached by name
    except ImportError:
        raise Unavailable("writing mzML needs the optional package psims "
                          f"(pip install 'tarnex-deconvolution[{EXTRA}]')") from None


def _precursor_list(header: ScanHeader) -> list[dict[str, Any]] | None:
    if not header.precursors:
        return None
    return [{"mz": p.mz, "charge": p.charge, "intensity": p.intensity} for p in header.precursors]


def _write_one(writer: Any, item: OutSpectrum) -> None:
    header = item.header
    params: list[Any] = [{"ms level": header.ms_level}] if header.ms_level is not None else []
    if header.filter_string:
        params.append({"filter string": header.filter_string})
    native_id = (CENTROID_PREFIX if item.centroided else "") + header.native_id
    writer.write_spectrum(np.asarray(item.mz, dtype=np.float64), np.asarray(item.intensity, dtype=np.float64),
                          id=native_id, polarity=header.polarity, centroided=item.centroided,
                          precursor_information=_precursor_list(header), scan_start_time=header.retention_time,
                          params=params, encoding=FLOAT64)


def write_mzml(file: IO[bytes], spectra: Iterable[OutSpectrum], count: int, sources: Sequence[str] = (),
               software_version: str = "", run_id: str = "run") -> None:
    """Write `count` spectra (exactly) to an open binary file as indexed mzML, one at a time.
    `sources` are the input files, named in the file's description; `software_version` is the
    tool's, named as the software that processed the data."""
    module = _psims_writer()
    with warnings.catch_warnings(), module.MzMLWriter(file, close=False) as writer:
        warnings.simplefilter("ignore")  # psims warns of sections an mzML may leave out
        writer.controlled_vocabularies()
        writer.file_description(["MS1 spectrum", "MSn spectrum"], source_files=[
            {"id": f"source{i}", "name": os.path.basename(path), "location": _location(path)}
            for i, path in enumerate(sources)])
        writer.software_list([{"id": SOFTWARE, "version": software_version, "params": ["custom unreleased software tool"]}])
        writer.instrument_configuration_list([writer.InstrumentConfiguration(id="instrument", component_list=[],
                                                                             params=["instrument model"])])
        writer.data_processing_list([{"id": PROCESSING, "processing_methods": [
            {"order": 0, "software_reference": SOFTWARE, "params": ["data transformation"]}]}])
        written = 0
        with writer.run(id=run_id, instrument_configuration="instrument"):
            with writer.spectrum_list(count=count, data_processing_method=PROCESSING):
                for item in spectra:
                    _write_one(writer, item)
                    written += 1
                if written != count:  # the count is already in the file: a mismatch is the caller's fault
                    raise ValueError(f"write_mzml was promised {count} spectra and given {written}")


def _location(path: str) -> str:
    return "file://" + os.path.dirname(os.path.abspath(path))


class MzmlSpool:
    """Deconvolved scans collected on disk, written as one mzML file by write(file)."""

    def __init__(self, sources: Sequence[str] = (), software_version: str = "", run_id: str = "run") -> None:
        _psims_writer()  # refuse before the work, not after it
        self.sources = tuple(sources)
        self.software_version = software_version
        self.run_id = run_id
        self.count = 0
        self._store = tempfile.TemporaryFile()

    def add(self, header: ScanHeader, mz: NDArray[np.float64], intensity: NDArray[np.float64],
            centroids: tuple[NDArray[np.float64], NDArray[np.float64]] | None = None) -> None:
        """One scan's deconvolved profile, and its peak list (m/z, intensity) when given."""
        self._store.seek(0, os.SEEK_END)
        pickle.dump(OutSpectrum(header, mz, intensity), self._store, protocol=pickle.HIGHEST_PROTOCOL)
        self.count += 1
        if centroids is not None:
            pickle.dump(OutSpectrum(header, *centroids, centroided=True), self._store,
                        protocol=pickle.HIGHEST_PROTOCOL)
            self.count += 1

    def _stored(self) -> Iterator[OutSpectrum]:
        self._store.flush()
        self._store.seek(0)
        for _ in range(self.count):
            yield pickle.load(self._store)

    def write(self, file: IO[bytes]) -> None:
        """The mzML file of every scan added so far (the signature of a staged output's writer)."""
        write_mzml(file, self._stored(), self.count, self.sources, self.software_version, self.run_id)

    def close(self) -> None:
        self._store.close()

    def __enter__(self) -> MzmlSpool:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
