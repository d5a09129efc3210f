"""Where an mzML file's spectrum elements start: its index checked against its elements, or its tags scanned."""

from __future__ import annotations

import numpy as np
import pytest
from spectrum_writers import MzMLSpectrum, mzml_bytes, orbitrap_profile

from tarnex.deconvolve.batch.scans import ScanAt, read_scan_at, readable_scans
from tarnex.deconvolve.batch.selection import parse_selection
from tarnex.deconvolve.readers import read_spectrum
from tarnex.deconvolve.readers.mzml import offsets

PROFILE = orbitrap_profile(strip_zeros=False)
LARGE_RUN = 3000  # about 16 MiB uncompressed: many of the tag scan's blocks


def run_of(count: int) -> list[MzMLSpectrum]:
    """Scans told apart by the offset added to their intensities: scan i holds PROFILE + i."""
    return [MzMLSpectrum(PROFILE.mz, PROFILE.intensity + i, "profile", 1, i + 1) for i in range(count)]


@pytest.fixture(scope="module")
def large_unindexed(tmp_path_factory):
    path = tmp_path_factory.mktemp("large") / "run.mzML"
    path.write_bytes(mzml_bytes(run_of(LARGE_RUN), intensity_dtype="<f8", compress=False))
    assert path.stat().st_size > 8 * offsets.BLOCK
    return path


@pytest.mark.parametrize("chosen", [100, 1500, LARGE_RUN - 1])
def test_a_large_unindexed_file_gives_the_scan_asked_for(large_unindexed, chosen):
    spectrum = read_spectrum(str(large_unindexed), spectrum=str(chosen))
    assert np.array_equal(spectrum.counts, PROFILE.intensity + chosen)


def test_a_batch_of_a_large_unindexed_file_reads_every_scan_once(large_unindexed):
    items = list(readable_scans([str(large_unindexed)], parse_selection("all")))
    assert [item.index for item in items] == list(range(LARGE_RUN))
    assert all(isinstance(item, ScanAt) for item in items)
    with open(large_unindexed, "rb") as file:
        starts = list(offsets.spectrum_offsets(file))
    assert [item.offset for item in items] == starts
    for item in (items[0], items[LARGE_RUN // 2], items[-1]):
        assert np.array_equal(read_scan_at(item).spectrum.counts, PROFILE.intensity + item.index)
