"""A batch's outputs joined from the parts its workers spooled: the same bytes whatever the
number of workers, nothing of a worker killed mid-part, and the spool gone on every way out."""

from __future__ import annotations

import functools
import hashlib
import os
import pathlib
import re
import signal
import subprocess
import threading

import numpy as np
import pytest
from spectrum_writers import MzMLSpectrum, mzml_bytes, orbitrap_profile
from toolrun import tool_command, tool_env, workers_of

from tarnex.deconvolve.batch.workers import map_ordered, usable_cores
from tarnex.deconvolve.readers.mzml.headers import ScanHeader
from tarnex.deconvolve.readers.mzml.write import MzmlSpool, OutSpectrum, element, spool_elements
from tarnex.deconvolve.runtime.parts import Parts, PartWriter, copy_range, writer_in

IN_WORKER_PROCESSES = pytest.mark.skipif(len(usable_cores()) < 2, reason="needs two usable cores for worker processes")
SCANS = 10
FORMS = ["csv", "jsonl", "parquet"]


@pytest.fixture(scope="module")
def run_file(tmp_path_factory):
    """A run of SCANS MS1 scans, each its own intensities."""
    profile = orbitrap_profile(low=299.0, high=304.0)
    spectra = [MzMLSpectrum(profile.mz, profile.intensity * (1.0 + 0.125 * index), "profile", 1, 100 + index,
                            0.25 * index) for index in range(SCANS)]
    path = tmp_path_factory.mktemp("run") / "run.mzML"
    path.write_bytes(mzml_bytes(spectra, intensity_dtype="<f8", indexed=True))
    return path


def _batch(run_file, out, form, jobs, selection="ms1", env=None):
    """The batch's (table, mzML) bytes, with the peak lists in the mzML too."""
    out.mkdir(exist_ok=True)
    command = tool_command(run_file, "--spectrum", selection, "--peaks", out / f"p.{form}", "--output",
                           out / "o.mzML", "--centroids", "--jobs", jobs)
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env or tool_env(),
                          timeout=600)
    assert done.returncode == 0, done.stderr.decode()
    return (out / f"p.{form}").read_bytes(), (out / "o.mzML").read_bytes()


def _index_holds(data):
    """Every offset of the index at its spectrum, and the checksum that of the bytes before it."""
    found = re.findall(rb'<offset idRef="([^"]*)">(\d+)</offset>', data)
    for native_id, offset in found:
        assert data[int(offset):].startswith(b'<spectrum index="') and \
            b'id="' + native_id + b'"' in data[int(offset):int(offset) + 300]
    head, _, tail = data.partition(b"<fileChecksum>")
    assert tail[:40].decode() == hashlib.sha1(head + b"<fileChecksum>").hexdigest()
    return len(found)


@pytest.mark.timeout(600)
@pytest.mark.parametrize("form", FORMS)
def test_the_outputs_are_the_same_bytes_from_one_worker_and_from_several(tmp_path, run_file, form):
    if form == "parquet":
        pytest.importorskip("pyarrow")
    alone = _batch(run_file, tmp_path / "one", form, "1")
    together = _batch(run_file, tmp_path / "three", form, "3")
    assert alone == together
    assert _index_holds(alone[1]) == 2 * SCANS  # each scan's profile and its peak list


@IN_WORKER_PROCESSES
@pytest.mark.timeout(600)
def test_a_worker_killed_from_outside_leaves_the_outputs_of_the_others(tmp_path, run_file):
    out = tmp_path / "killed"
    out.mkdir()
    command = tool_command(run_file, "--spectrum", "ms1", "--peaks", out / "p.csv", "--output", out / "o.mzML",
                           "--centroids", "--jobs", "2")
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=tool_env()) as process:
        assert process.stdout.readline()  # one scan done, the others to come
        os.kill(workers_of(process.pid)[0], signal.SIGKILL)
        _, stderr = process.communicate(timeout=600)
    # Whatever the kill caught (a scan, or a worker between two), the outputs are those of a
    # batch of the other scans.
    lost = [int(index) for index in re.findall(r"spectrum (\d+) \([^)]*\): a worker process ended", stderr.decode())]
    assert process.returncode == (1 if lost else 0), stderr.decode()
    kept = ",".join(str(index) for index in range(SCANS) if index not in lost)
    assert ((out / "p.csv").read_bytes(), (out / "o.mzML").read_bytes()) == \
        _batch(run_file, tmp_path / "others", "csv", "1", selection=kept)


def _scan(index):
    mz = np.linspace(400.0, 401.0, 64)
    return ScanHeader(f"scan={index}", ms_level=1), mz, np.exp(-((mz - 400.5) / (0.01 + 0.001 * index)) ** 2)


def spooled_or_dies_mid_part(directory, dies_at, index):
    """A scan's element spooled, or, at `dies_at`, half of it written and the process gone."""
    header, mz, intensity = _scan(index)
    made = element(OutSpectrum(header, mz, intensity))
    if index == dies_at:
        writer_in(directory, "mzml-").add(made.rest[:len(made.rest) // 2])
        os._exit(9)
    return spool_elements(directory, made, header)


def _lost(item, why):
    return []


@IN_WORKER_PROCESSES
@pytest.mark.parametrize("dies_at", [0, 4, 7])
def test_a_worker_that_dies_in_the_middle_of_a_part_leaves_nothing_of_it(dies_at):
    parts = Parts()
    try:
        with MzmlSpool(parts=parts) as joined, MzmlSpool() as expected:
            function = functools.partial(spooled_or_dies_mid_part, parts.directory, dies_at)
            for elements in map_ordered(function, range(8), workers=2, lost=_lost):
                for made in elements:
                    joined.add_part(made)
            for index in range(8):
                if index != dies_at:
                    expected.add(*_scan(index))
            assert (joined.count, expected.count) == (7, 7)
            files = []
            for spool in (joined, expected):
                path = os.path.join(parts.directory, f"out{len(files)}.mzML")
                with open(path, "wb") as file:
                    spool.write(file)
                files.append(pathlib.Path(path).read_bytes())
            assert files[0] == files[1]
    finally:
        parts.close()
    assert not os.path.exists(parts.directory)


def _stop(process, how):
    if how == "killed worker":
        os.kill(workers_of(process.pid)[0], signal.SIGKILL)
    elif how == "killed parent":
        process.kill()
    elif how != "end":
        process.send_signal(how)


@IN_WORKER_PROCESSES
@pytest.mark.timeout(600)
@pytest.mark.parametrize("how", ["end", signal.SIGINT, signal.SIGTERM, "killed worker", "killed parent"])
def test_the_spool_files_are_gone_on_every_way_out(tmp_path, run_file, how):
    spools = tmp_path / "tmp"
    spools.mkdir()
    out = tmp_path / "out"
    out.mkdir()
    command = tool_command(run_file, "--spectrum", "ms1", "--peaks", out / "p.csv", "--output", out / "o.mzML",
                           "--jobs", "2")
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=dict(tool_env(), TMPDIR=str(spools))) as process:
        assert process.stdout.readline()
        _stop(process, how)
        process.communicate(timeout=600)  # the workers share standard error: it ends with the last of them
    assert list(spools.iterdir()) == []


@pytest.mark.parametrize("target", ["file", "pipe"])
def test_a_range_is_copied_byte_for_byte_into_a_file_or_a_pipe(tmp_path, target):
    data = bytes(range(256)) * 1000
    with open(tmp_path / "source", "wb") as file:
        file.write(data)
    source = os.open(tmp_path / "source", os.O_RDONLY)
    try:
        if target == "file":
            with open(tmp_path / "target", "wb") as file:
                file.write(b"head")
                file.flush()
                copy_range(source, 1000, 200_000, file.fileno())
            copied = (tmp_path / "target").read_bytes()
        else:
            reading, writing = os.pipe()
            # A pipe holds less than the range: a reader empties it as the copy goes.
            with open(reading, "rb") as drained:
                chunks = []
                thread = threading.Thread(target=lambda: chunks.append(drained.read()))
                thread.start()
                os.write(writing, b"head")
                copy_range(source, 1000, 200_000, writing)
                os.close(writing)
                thread.join()
            copied = chunks[0]
    finally:
        os.close(source)
    assert copied == b"head" + data[1000:201_000]


def test_a_part_is_named_only_once_all_of_it_is_written(tmp_path):
    writer = PartWriter(str(tmp_path), "x-")
    try:
        parts = [writer.add(b"a" * 10), writer.add(b""), writer.add(b"bc")]
    finally:
        writer.close()
    assert [(part.offset, part.length) for part in parts] == [(0, 10), (10, 0), (10, 2)]
    held = Parts()
    try:
        seen = []
        for part in parts:
            with held.viewed(part) as view:
                seen.append(bytes(view))
        assert seen == [b"a" * 10, b"", b"bc"]
        assert not os.path.exists(writer.path)  # held open, its name gone
    finally:
        held.close()
