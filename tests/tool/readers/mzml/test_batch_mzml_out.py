"""Deconvolved scans written as mzML and read back, scan for scan, by pymzml and the tool."""

from __future__ import annotations

import hashlib
import re
import sys

import numpy as np
import pytest

from tarnex.deconvolve.readers.mzml.write import CENTROID_PREFIX, MzmlSpool, OutSpectrum, write_mzml
from tarnex.deconvolve.batch.scans import iter_scans
from tarnex.deconvolve.readers.mzml.headers import Precursor, ScanHeader
from tarnex.deconvolve.batch.selection import parse_selection

pymzml = pytest.importorskip("pymzml")


def scans(count=5, seed=4):
    """Headers and deconvolved profiles: m/z on a smooth grid, intensities with full float64
    mantissas, retention times that are not short decimals."""
    rng = np.random.default_rng(seed)
    out = []
    for i in range(count):
        mz = 300.0 + np.cumsum(np.full(400 + 10 * i, 1e-3) * (1.0 + np.arange(400 + 10 * i) * 1e-4))
        intensity = rng.gamma(2.0, 1e4, len(mz)) * np.pi
        level = 1 if i % 3 else 2
        header = ScanHeader(f"controllerType=0 controllerNumber=1 scan={100 + i}", 100 + i, level,
                            retention_time=(i + 1) / 7.0, polarity=("positive", "negative", None)[i % 3],
                            filter_string=f"FTMS + p ESI Full ms [{300 + i}-2000]" if i != 1 else None,
                            precursors=(Precursor(450.25 + i, 2, 1.5e5),) if level == 2 else ())
        out.append((header, mz, intensity))
    return out


def centroids_of(mz, intensity):
    top = np.sort(np.argsort(intensity)[-5:])
    return mz[top], intensity[top]


@pytest.mark.parametrize("with_centroids", [False, True])
def test_pymzml_reads_back_every_scan_exactly(tmp_path, with_centroids):
    path = tmp_path / "out.mzML"
    written = scans()
    with MzmlSpool(["/data/run.raw.mzML"], software_version="0.1.0") as spool:
        for header, mz, intensity in written:
            spool.add(header, mz, intensity, centroids_of(mz, intensity) if with_centroids else None)
        assert spool.count == len(written) * (2 if with_centroids else 1)
        with open(path, "wb") as file:
            spool.write(file)
    expected = []
    for header, mz, intensity in written:
        expected.append((header.native_id, header, mz, intensity, False))
        if with_centroids:
            expected.append((CENTROID_PREFIX + header.native_id, header, *centroids_of(mz, intensity), True))
    with pymzml.run.Reader(str(path)) as reader:
        read = list(reader)
        assert len(read) == len(expected) == reader.get_spectrum_count()
        for entry, (native_id, header, mz, intensity, centroided) in zip(read, expected):
            assert entry.element.get("id") == native_id
            assert entry.ms_level == header.ms_level
            assert entry.scan_time == (header.retention_time, "minute")
            assert (entry.get("MS:1000127") is not None) is centroided  # centroid spectrum
            assert (entry.get("MS:1000128") is not None) is not centroided  # profile spectrum
            assert entry.mz.dtype == np.float64 and np.array_equal(entry.mz, mz)
            assert entry.i.dtype == np.float64 and np.array_equal(entry.i, intensity)
            if header.ms_level == 2:
                assert entry.selected_precursors[0]["mz"] == header.precursors[0].mz
                assert entry.selected_precursors[0]["charge"] == header.precursors[0].charge


def test_the_tool_reads_back_the_headers_it_wrote(tmp_path):
    path = tmp_path / "out.mzML"
    written = scans()
    with open(path, "wb") as file:
        write_mzml(file, (OutSpectrum(*scan) for scan in written), len(written), software_version="0.1.0")
    back = list(iter_scans([str(path)], parse_selection("all")))
    assert [scan.header for scan in back] == [header for header, _, _ in written]
    assert all(np.array_equal(scan.spectrum.counts, intensity) for scan, (_, _, intensity) in zip(back, written))


@pytest.mark.parametrize("given", [4, 6])
def test_a_count_that_is_not_the_number_of_spectra_is_refused(tmp_path, given):
    with open(tmp_path / "out.mzML", "wb") as file, pytest.raises(ValueError, match=f"promised {given}"):
        write_mzml(file, (OutSpectrum(*scan) for scan in scans()), given)


def test_without_psims_the_file_is_written_with_an_index_and_checksum_that_hold(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "psims.mzml.writer", None)  # an import of it now fails
    path = tmp_path / "out.mzML"
    written = scans()
    with MzmlSpool(["/data/run.raw.mzML"], software_version="0.1.0") as spool:
        for header, mz, intensity in written:
            spool.add(header, mz, intensity, centroids_of(mz, intensity))
        with open(path, "wb") as file:
            spool.write(file)
    data = path.read_bytes()
    offsets = [int(m.group(1)) for m in re.finditer(rb"<offset idRef=\"[^\"]*\">(\d+)</offset>", data)]
    ids = [m.group(1).decode() for m in re.finditer(rb"<offset idRef=\"([^\"]*)\">", data)]
    assert len(offsets) == 2 * len(written)
    for offset, native_id in zip(offsets, ids):
        assert data[offset:].startswith(b"<spectrum ") and f'id="{native_id}"'.encode() in data[offset:offset + 200]
    index_at = int(re.search(rb"<indexListOffset>(\d+)</indexListOffset>", data).group(1))
    assert data[index_at:].startswith(b"<indexList ")
    head, _, tail = data.partition(b"<fileChecksum>")
    assert tail[:40].decode() == hashlib.sha1(head + b"<fileChecksum>").hexdigest()
