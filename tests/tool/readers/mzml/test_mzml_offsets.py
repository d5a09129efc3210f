"""Where an mzML file's spectrum elements start: its index checked against its elements, or its tags scanned."""

from __future__ import annotations

import re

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


def _entries(data):
    return list(re.finditer(rb'<offset idRef="([^"]*)">(\d+)</offset>', data))


def _offset_of(data, at, text):
    """The file with the `at`-th index entry's offset written as `text`."""
    entry = _entries(data)[at]
    return data[:entry.start(2)] + text + data[entry.end(2):]


def _swapped(data):
    first, second = _entries(data)[2:4]
    return (data[:first.start(2)] + second.group(2) + data[first.end(2):second.start(2)] + first.group(2)
            + data[second.end(2):])


def _dropped(data):
    entry = _entries(data)[4]
    return data[:entry.start()] + data[entry.end():]


def _list_offset(data, text):
    return re.sub(rb"<indexListOffset>\d+", b"<indexListOffset>" + text, data)


SCAN_2, SCAN_3 = (f"controllerType=0 controllerNumber=1 scan={n}" for n in (3, 4))
# Each index points at the wrong place its own way; the file is then read by its tags.
LYING_INDEXES = [
    (_swapped, f"the entry for {SCAN_2!r} points at {SCAN_3!r}"),
    (lambda data: _offset_of(data, 1, b"1" + b"0" * 40), "an offset '100000000000000000000000...' is not a byte "
                                                          "position within its"),
    (lambda data: _offset_of(data, 1, b"9" * 5000), "an offset '999999999999999999999999...' is not a byte position"),
    (lambda data: _offset_of(data, 3, str(int(_entries(data)[3].group(2)) + 7).encode()),
     "does not point at the start of a spectrum element"),
    (lambda data: _offset_of(data, 5, str(len(data) - 3).encode()), "does not point at the start of a spectrum"),
    (_dropped, "it has 5 entries for the 6 spectra the list counts"),
    (lambda data: _list_offset(data, b"1" + b"0" * 40), "indexListOffset '100000000000000000000000...' is not"),
    (lambda data: _list_offset(data, b"12"), "indexListOffset points at no spectrum index"),
]


@pytest.mark.parametrize(("lie", "why"), LYING_INDEXES,
                         ids=["swapped", "1e40", "5000 digits", "mid-element", "past the last", "one dropped",
                              "list offset 1e40", "list offset elsewhere"])
def test_an_index_that_lies_is_set_aside_in_one_line_and_every_scan_read_once(tmp_path, lie, why):
    data = mzml_bytes(run_of(6), intensity_dtype="<f8", indexed=True)
    path = tmp_path / "run.mzML"
    path.write_bytes(lie(data))
    said = []
    items = list(readable_scans([str(path)], parse_selection("all"), said.append))
    assert [item.index for item in items] == list(range(6))
    assert [np.array_equal(read_scan_at(item).spectrum.counts, PROFILE.intensity + i) for i, item in enumerate(items)] \
        == [True] * 6
    assert len(said) == 1 and said[0].startswith(f"{path}: its index does not match its spectra (") and why in said[0]
    chosen = read_spectrum(str(path), spectrum="3")
    assert np.array_equal(chosen.counts, PROFILE.intensity + 3) and chosen.notes == tuple(said)


def _list_after_a_line_end(data):
    """The list on a line of its own, indexListOffset at the line's end before it (as OpenMS writes)."""
    at = data.index(b"<indexList ")
    return _list_offset(data[:at] + b"\n" + data[at:], str(at).encode())


@pytest.mark.parametrize("layout", [lambda data: data, _list_after_a_line_end], ids=["plain", "line end first"])
def test_a_true_index_is_used_without_a_word(tmp_path, layout):
    data = layout(mzml_bytes(run_of(6), intensity_dtype="<f8", indexed=True))
    path = tmp_path / "run.mzML"
    path.write_bytes(data)
    said = []
    items = list(readable_scans([str(path)], parse_selection("all"), said.append))
    assert [item.offset for item in items] == [int(entry.group(2)) for entry in _entries(data)] and said == []
