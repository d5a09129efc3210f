"""Reading the selected spectra of many files one after another."""

from __future__ import annotations

import gzip
import re
import tracemalloc

import numpy as np
import pytest
from spectrum_writers import MzMLSpectrum, gamma_spectrum, mzml_bytes, namespace_prefixed, orbitrap_profile, spe_bytes

from tarnex.deconvolve.batch.scans import Scan, ScanAt, Unreadable, iter_scans, read_scan_at, readable_scans
from tarnex.deconvolve.batch.selection import parse_selection
from tarnex.deconvolve.runtime.errors import InputError
from tarnex.deconvolve.readers import SpectrumFileError

PROFILE = orbitrap_profile(strip_zeros=False)
# index: level, representation, scan number
LAYOUT = [(1, "profile", 11), (2, "profile", 12), (2, "centroid", 13), (1, "profile", 14), (1, None, 15),
          (2, "profile", 16)]


def spectra(layout=LAYOUT):
    """Profile spectra that differ from scan to scan, and centroids where the layout says."""
    out = []
    for index, (level, representation, scan) in enumerate(layout):
        mz = PROFILE.mz if representation != "centroid" else PROFILE.mz[::40]
        intensity = (PROFILE.intensity + index)[:len(mz)] if representation != "centroid" else np.arange(len(mz)) + 1.0
        out.append(MzMLSpectrum(mz, intensity, representation, level, scan))
    return out


@pytest.fixture
def run(tmp_path):
    path = tmp_path / "run.mzML"
    path.write_bytes(mzml_bytes(spectra(), intensity_dtype="<f8", indexed=True))
    return str(path)


@pytest.mark.parametrize(("text", "indices"), [
    ("all", [0, 1, 3, 4, 5]),
    ("ms1", [0, 3, 4]),
    ("ms2", [1, 5]),
    ("scan=12-14", [1, 3]),
    ("1-3", [1, 3]),
    ("ms2:4-", [5]),
])
def test_selected_profile_scans_come_in_file_order_with_their_arrays(run, text, indices):
    passed = []
    scans = list(iter_scans([run], parse_selection(text), passed.append))
    assert [scan.index for scan in scans] == indices
    written = spectra()
    for scan in scans:
        header = scan.header
        level, _, number = LAYOUT[scan.index]
        assert (header.ms_level, header.scan) == (level, number)
        assert header.native_id == f"controllerType=0 controllerNumber=1 scan={number}"
        assert scan.source == run and scan.spectrum.title == header.native_id
        assert np.array_equal(scan.spectrum.axis, written[scan.index].mz)
        assert np.array_equal(scan.spectrum.counts, written[scan.index].intensity)
    centroid_taken = parse_selection(text)(2, 13, 2)
    assert passed == ([f"{run}: spectrum 2 (controllerType=0 controllerNumber=1 scan=13) is centroided, passed over"]
                      if centroid_taken else [])


def test_reading_stops_after_the_last_index_a_list_takes(tmp_path):
    # The third spectrum is broken: a list that ends before it never reads it.
    broken = spectra()[:2] + [MzMLSpectrum(PROFILE.mz, PROFILE.intensity[:-1], "profile", 1, 99)]
    path = tmp_path / "broken.mzML"
    path.write_bytes(mzml_bytes(broken))
    assert [scan.index for scan in iter_scans([str(path)], parse_selection("0-1"))] == [0, 1]
    with pytest.raises(SpectrumFileError, match=r"spectrum 2 .* m/z values and .* intensities"):
        list(iter_scans([str(path)], parse_selection("all")))


def test_a_gzipped_run_and_detector_files_in_one_batch(tmp_path):
    gamma = gamma_spectrum(channels=512)
    detector = tmp_path / "a.spe"
    detector.write_bytes(spe_bytes(gamma.counts, live=gamma.live, real=gamma.real))
    packed = tmp_path / "run.mzML.gz"
    packed.write_bytes(gzip.compress(mzml_bytes(spectra()[:2])))
    scans = list(iter_scans([str(packed), str(detector)], parse_selection("all")))
    assert [(scan.source, scan.index) for scan in scans] == [(str(packed), 0), (str(packed), 1), (str(detector), 0)]
    last = scans[-1]
    assert last.header is None and (last.live_time, last.real_time) == (gamma.live, gamma.real)
    assert np.array_equal(last.spectrum.counts, gamma.counts)
    assert list(iter_scans([str(detector)], parse_selection("ms1"))) == []


def test_a_text_table_is_refused_in_a_batch(tmp_path):
    table = tmp_path / "t.txt"
    table.write_text("1 2\n2 3\n3 4\n4 5\n")
    with pytest.raises(InputError, match="a text table, not a spectrum file"):
        list(iter_scans([str(table)], parse_selection("all")))


def _peak_bytes(path, count):
    tracemalloc.start()
    try:
        for _ in iter_scans([str(path)], parse_selection("all")):
            pass
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.mark.timeout(120)
def test_memory_does_not_grow_with_the_number_of_scans(tmp_path):
    peaks = {}
    for count in (20, 320):
        path = tmp_path / f"run{count}.mzML"
        path.write_bytes(mzml_bytes([MzMLSpectrum(PROFILE.mz, PROFILE.intensity + i, "profile", 1, i + 1)
                                     for i in range(count)], compress=False))
        peaks[count] = _peak_bytes(path, count)
    # Sixteen times the scans: were they kept, the peak would be about sixteen times as high.
    assert peaks[320] < 1.5 * peaks[20], peaks


def read_in_workers(path, text="all", passed=None):
    """What a batch's workers read: each item the main process hands on, read where it lands."""
    items = list(readable_scans([str(path)], parse_selection(text), passed.append if passed is not None else None))
    return items, [read_scan_at(item) if isinstance(item, ScanAt) else item for item in items]


@pytest.mark.parametrize("indexed", [True, False])
@pytest.mark.parametrize("text", ["all", "ms1", "scan=12-14"])
def test_scans_read_in_the_workers_are_those_pymzml_reads(tmp_path, indexed, text):
    path = tmp_path / "run.mzML"
    stripped = orbitrap_profile(strip_zeros=True)  # gaps in the grid: breaks to be found alike
    layout = spectra() + [MzMLSpectrum(stripped.mz, stripped.intensity, "profile", 1, 17, 2.5 + 1 / 3)]
    path.write_bytes(mzml_bytes(layout, mz_dtype="<f4", intensity_dtype="<f4", indexed=indexed))
    by_pymzml, by_workers = [], []
    expected = list(iter_scans([str(path)], parse_selection(text), by_pymzml.append))
    items, read = read_in_workers(path, text, by_workers)
    assert all(isinstance(item, ScanAt) for item in items) and by_workers == by_pymzml
    assert [scan.index for scan in read] == [scan.index for scan in expected] and expected
    for here, there in zip(read, expected):
        assert isinstance(here, Scan) and here.header == there.header
        assert np.array_equal(here.spectrum.axis, there.spectrum.axis)
        assert np.array_equal(here.spectrum.counts, there.spectrum.counts)
        assert (here.spectrum.breaks, here.spectrum.title) == (there.spectrum.breaks, there.spectrum.title)


def test_a_run_whose_elements_carry_a_namespace_prefix_gives_the_same_scans(tmp_path):
    data = mzml_bytes(spectra(), mz_dtype="<f4", intensity_dtype="<f4", indexed=True)
    (tmp_path / "plain.mzML").write_bytes(data)
    (tmp_path / "prefixed.mzML").write_bytes(namespace_prefixed(data))
    _, plain = read_in_workers(tmp_path / "plain.mzML", "ms1")
    _, prefixed = read_in_workers(tmp_path / "prefixed.mzML", "ms1")
    assert [s.header for s in plain] == [s.header for s in prefixed] and plain
    assert all(np.array_equal(a.spectrum.counts, b.spectrum.counts) for a, b in zip(plain, prefixed))


@pytest.mark.parametrize(("damage", "found_by"), [
    (lambda element: element.replace(b'defaultArrayLength="', b'defaultArrayLength=="', 1), "the main process"),
    (lambda element: element.replace(b"</binary>", b"</binar>", 1), "the worker"),
    (lambda element: re.sub(rb"<binary>.{8}", b"<binary>", element, count=1), "the worker"),  # no zlib header
])
def test_a_damaged_scan_is_one_unreadable_and_the_others_are_read(tmp_path, damage, found_by):
    intact = mzml_bytes(spectra(), intensity_dtype="<f8")
    start = intact.index(b"<spectrum index=\"1\"")
    stop = intact.index(b"</spectrum>", start)
    path = tmp_path / "run.mzML"
    path.write_bytes(intact[:start] + damage(intact[start:stop]) + intact[stop:])
    items, read = read_in_workers(path)
    assert isinstance(items[1], Unreadable if found_by == "the main process" else ScanAt)
    failed = [item for item in read if isinstance(item, Unreadable)]
    assert len(failed) == 1 and failed[0].index == 1 and "spectrum 1" in failed[0].message
    assert failed[0].message.startswith(f"{path}: ")
    (tmp_path / "intact.mzML").write_bytes(intact)
    whole = {scan.index: scan for scan in iter_scans([str(tmp_path / "intact.mzML")], parse_selection("all"))}
    others = [scan for scan in read if not isinstance(scan, Unreadable)]
    assert [scan.index for scan in others] == [index for index in whole if index != 1]
    assert all(np.array_equal(scan.spectrum.counts, whole[scan.index].spectrum.counts) for scan in others)
