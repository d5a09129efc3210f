"""Batches from the command line: the scans of a simulated run and a folder of simulated
detector files, each spectrum's results the bits of its single run."""

from __future__ import annotations

import contextlib
import csv
import fcntl
import io
import json
import os
import pathlib
import pty
import re
import select
import signal
import struct
import subprocess
import termios

import numpy as np
import pytest
from spectrum_writers import MzMLSpectrum, gamma_spectrum, mzml_bytes, orbitrap_profile, spe_bytes
from toolrun import PROG, data_rows, run_tool, start_tool, tool_command, tool_env, workers_of

from tarnex.deconvolve.readers.mzml.write import CENTROID_PREFIX
from tarnex.deconvolve.batch.scans import iter_scans
from tarnex.deconvolve.batch.selection import parse_selection

pymzml = pytest.importorskip("pymzml")

PROFILE = orbitrap_profile(low=299.0, high=304.0)
# index: MS level, scan number, retention time (minutes)
LAYOUT = [(1, 21, 0.5 + 1 / 3), (2, 22, 0.6), (1, 23, 0.75 + 1 / 7), (1, 24, 1.0 + 1 / 9)]
MS1 = [0, 2, 3]
SPE_NAMES = ["a.spe", "b.spe", "c.spe"]


def run_bytes(fail_at=None):
    spectra = []
    for index, (level, scan, minutes) in enumerate(LAYOUT):
        mz, intensity = PROFILE.mz, PROFILE.intensity * (1.0 + 0.25 * index)
        if index == fail_at:
            mz, intensity = mz[:3], intensity[:3]  # too few points to deconvolve
        spectra.append(MzMLSpectrum(mz, intensity, "profile", level, scan, minutes))
    return mzml_bytes(spectra, intensity_dtype="<f8", indexed=True)


def native_id(index):
    return f"controllerType=0 controllerNumber=1 scan={LAYOUT[index][1]}"


@pytest.fixture(scope="module")
def run_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("run") / "run.mzML"
    path.write_bytes(run_bytes())
    return path


@pytest.fixture(scope="module")
def spe_folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("spe")
    for seed, name in enumerate(SPE_NAMES):
        spectrum = gamma_spectrum(seed=30 + seed)
        (folder / name).write_bytes(spe_bytes(spectrum.counts, live=spectrum.live - seed, real=spectrum.real,
                                              mca_cal=spectrum.calibration))
    return folder


@pytest.fixture(scope="module")
def spe_copies(spe_folder, tmp_path_factory):
    """Four copies of the three spectra: a batch long enough to be stopped in the middle."""
    folder = tmp_path_factory.mktemp("copies")
    for copy in range(4):
        for name in SPE_NAMES:
            (folder / f"{copy}{name}").write_bytes((spe_folder / name).read_bytes())
    return folder


def single_run(tmp_path, path, *spectrum):
    """(summary, deconvolved intensities) of one spectrum run alone."""
    out = tmp_path / "single.txt"
    status, stdout, stderr = run_tool(path, *spectrum, "--json", "--output", out)
    assert status == 0, stderr
    return json.loads(stdout), data_rows(out.read_bytes())[:, 1]


@pytest.fixture(scope="module")
def singles_of_run(run_file, tmp_path_factory):
    scratch = tmp_path_factory.mktemp("singles")
    return {index: single_run(scratch, run_file, "--spectrum", str(index)) for index in MS1}


@pytest.fixture(scope="module")
def run_law(run_file):
    """The --fwhm value of the one law a batch settles for the run's MS1 scans, reported alike on
    every scan with the scans it was estimated from."""
    status, stdout, stderr = run_tool(run_file, "--spectrum", "ms1", "--json")
    assert (status, stderr) == (0, "")
    laws = [json.loads(line)["resolution"] for line in stdout.decode().splitlines()]
    assert len(laws) == len(MS1) and all(law == laws[0] for law in laws)
    assert laws[0]["source"] == "run" and laws[0]["estimated_from"]["index"] in laws[0]["estimated_from"]["among"]
    assert set(laws[0]["estimated_from"]["among"]) <= set(MS1)
    return laws[0]["fwhm_option"]


@pytest.fixture(scope="module")
def singles_given_run_law(run_file, run_law, tmp_path_factory):
    """Each MS1 scan run alone, given the batch's law on the command line."""
    scratch = tmp_path_factory.mktemp("singles")
    return {index: single_run(scratch, run_file, "--spectrum", str(index), "--fwhm", run_law) for index in MS1}


@pytest.fixture(scope="module")
def singles_of_folder(spe_folder, tmp_path_factory):
    scratch = tmp_path_factory.mktemp("singles")
    return {name: single_run(scratch, spe_folder / name)[0] for name in SPE_NAMES}


def same_cell(cell, value):
    """A CSV cell (text), or a JSON Lines or Parquet value, against the single run's value."""
    if isinstance(cell, str) and not isinstance(value, str):
        if value is None:
            return cell == ""
        if isinstance(value, bool):
            return cell == str(value)
        if isinstance(value, (list, dict)):
            return json.loads(cell) == value
        return type(value)(cell) == value
    if isinstance(value, (list, dict)) and isinstance(cell, str):
        return json.loads(cell) == value
    return cell == value


def check_rows(rows, expected):
    """Table rows against [(file, index, single run summary)], every field of every peak."""
    at = 0
    for file, index, info in expected:
        for number, entry in enumerate(info["peaks"]):
            row = rows[at]
            at += 1
            assert (row["file"], int(row["index"]), int(row["peak"])) == (file, index, number)
            assert same_cell(row["listed"], entry["listed"])
            # A mass spectrum peak's m/z is one column: the measured peak's, else the deconvolved's.
            own = [peak["mz"] for peak in (entry["measured"], entry["deconvolved"]) if peak and "mz" in peak]
            if own:
                assert same_cell(row["mz"], own[0]), (file, number)
            for group in ("measured", "deconvolved"):
                for field, value in (entry[group] or {}).items():
                    if field != "mz":
                        assert same_cell(row[f"{group}_{field}"], value), (file, number, group, field)
    assert at == len(rows)


def read_table(data, form):
    if form == "csv":
        return list(csv.DictReader(io.StringIO(data.decode())))
    if form == "jsonl":
        return [json.loads(line) for line in data.decode().splitlines()]
    import pyarrow.parquet as pq

    return pq.read_table(io.BytesIO(data)).to_pylist()


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_ms1_scans_of_a_run_give_the_bits_of_their_single_runs(tmp_path, run_file, singles_given_run_law, jobs):
    singles_of_run = singles_given_run_law
    out, table = tmp_path / "out.mzML", tmp_path / "peaks.csv"
    status, stdout, stderr = run_tool(run_file, "--spectrum", "ms1", "--output", out, "--peaks", table,
                                      "--centroids", "--jobs", jobs)
    assert (status, stderr) == (0, "")
    assert [line.split(":")[0] for line in stdout.decode().splitlines()] == [
        f"{run_file} spectrum {index} ({native_id(index)})" for index in MS1]
    check_rows(read_table(table.read_bytes(), "csv"), [(str(run_file), i, singles_of_run[i][0]) for i in MS1])
    with pymzml.run.Reader(str(out)) as reader:
        read = list(reader)
    assert len(read) == 2 * len(MS1)
    for index, profile, peaks in zip(MS1, read[::2], read[1::2]):
        info, deconvolved = singles_of_run[index]
        assert profile.element.get("id") == native_id(index)
        assert peaks.element.get("id") == CENTROID_PREFIX + native_id(index)
        assert profile.scan_time == (LAYOUT[index][2], "minute") and profile.ms_level == 1
        assert np.array_equal(profile.mz, PROFILE.mz) and np.array_equal(profile.i, deconvolved)
        expected = sorted((entry["deconvolved"]["position"], entry["deconvolved"]["height"])
                          for entry in info["peaks"] if entry["deconvolved"])
        assert np.array_equal(peaks.mz, [mz for mz, _ in expected])
        assert np.array_equal(peaks.i, [height for _, height in expected])
    # The tool's own reader takes the profile scans back, headers and all.
    passed = []
    again = list(iter_scans([str(out)], parse_selection("all"), passed.append))
    assert [scan.header.native_id for scan in again] == [native_id(index) for index in MS1]
    assert [scan.header.retention_time for scan in again] == [LAYOUT[index][2] for index in MS1]
    assert all(np.array_equal(scan.spectrum.counts, singles_of_run[i][1]) for scan, i in zip(again, MS1))
    assert len(passed) == len(MS1)  # the centroid spectra, passed over


def test_fwhm_auto_in_a_batch_gives_each_scan_the_law_of_its_single_run(run_file, singles_of_run):
    status, stdout, stderr = run_tool(run_file, "--spectrum", "ms1", "--json", "--fwhm", "auto", "--jobs", "2")
    assert (status, stderr) == (0, "")
    lines = [json.loads(line) for line in stdout.decode().splitlines()]
    assert [line["resolution"]["source"] for line in lines] == ["auto"] * len(MS1)
    for line, index in zip(lines, MS1):
        assert line["peaks"] == singles_of_run[index][0]["peaks"]
        assert line["resolution"] == singles_of_run[index][0]["resolution"]


@pytest.mark.parametrize(("name", "form"), [("peaks.csv", "csv"), ("peaks.jsonl", "jsonl"),
                                            ("peaks.parquet", "parquet"), ("-", "csv")])
def test_a_folder_of_detector_files_gives_one_table(tmp_path, spe_folder, singles_of_folder, name, form):
    if form == "parquet":
        pytest.importorskip("pyarrow")
    table = tmp_path / name
    status, stdout, stderr = run_tool(spe_folder, "--peaks", "-" if name == "-" else table)
    assert (status, stderr) == (0, "")
    data = stdout if name == "-" else table.read_bytes()
    expected = [(str(spe_folder / n), 0, singles_of_folder[n]) for n in SPE_NAMES]
    check_rows(read_table(data, form), expected)
    if name != "-":
        assert len(stdout.decode().splitlines()) == len(SPE_NAMES)


def test_json_lines_of_a_batch_are_the_single_runs_summaries(spe_folder, singles_of_folder):
    status, stdout, stderr = run_tool(*(spe_folder / n for n in SPE_NAMES), "--json", "--jobs", "2")
    assert (status, stderr) == (0, "")
    lines = [json.loads(line) for line in stdout.decode().splitlines()]
    assert [line["spectrum"]["file"] for line in lines] == [str(spe_folder / n) for n in SPE_NAMES]
    for line, name in zip(lines, SPE_NAMES):
        single = singles_of_folder[name]
        assert line["peaks"] == single["peaks"] and line["resolution"] == single["resolution"]
        assert line["spectrum"]["live_time_s"] == single["live_time"]


def folder_with(content, name="b.spe"):
    """A folder of the three spectra with the middle one's file holding `content`: whatever is
    wrong with it is found as its turn comes."""
    def make(tmp_path, spe_folder):
        folder = tmp_path / "folder"
        folder.mkdir()
        for each in SPE_NAMES:
            if each != "b.spe":
                (folder / each).write_bytes((spe_folder / each).read_bytes())
        (folder / name).write_bytes(content)
        return folder, [str(folder / "a.spe"), str(folder / "c.spe")], f"{folder / name}: "
    make.__name__ = f"folder_with_{name}_{content[:24]!r}"
    return make


broken_folder = folder_with(b"$SPEC_ID:\r\nbroken\r\n$DATA:\r\n0 zz\r\n")
UNREADABLE_FILES = [broken_folder, folder_with(b""), folder_with(b'<?xml version="1.0"?>\n<!DOCTYPE x>\n<mzML/>', "b.mzML"),
                    folder_with(b'<?xml version="1.0"?><svg/>', "b.n42"),
                    folder_with(b'<?xml version="1.0"?><!-- never closed <mzML>', "b.mzML")]


@pytest.mark.parametrize("inputs", [1, 2])
def test_the_ids_of_a_batchs_mzml_are_unique_and_one_inputs_stay_its_own(tmp_path, run_file, inputs):
    for number in range(inputs):
        (tmp_path / f"{number}.mzML").write_bytes(run_file.read_bytes())  # the same ids in each
    status, _, stderr = run_tool(*(f"{number}.mzML" for number in range(inputs)), "--spectrum", "ms1", "--output",
                                 "out.mzML", "--centroids", "--iterations", "3", cwd=tmp_path)
    assert (status, stderr) == (0, "")
    written = (tmp_path / "out.mzML").read_text()
    ids = re.findall(r'<spectrum index="\d+" id="([^"]*)"', written)
    ms1 = [native_id(index) for index, (level, _, _) in enumerate(LAYOUT) if level == 1]
    profiles = ids[::2]
    assert len(set(ids)) == len(ids) == 2 * len(ms1) * inputs
    assert profiles == (ms1 if inputs == 1 else [f"input={n} {scan}" for n in (1, 2) for scan in ms1])
    assert re.findall(r'<offset idRef="([^"]*)"', written) == ids


def broken_run(tmp_path, spe_folder):
    path = tmp_path / "run.mzML"
    path.write_bytes(run_bytes(fail_at=2))
    return path, [str(path)], f"{path} spectrum 2 ({native_id(2)}): "


def damaged_run(tmp_path, spe_folder):
    """Scan 2's element with its first array's base64 cut short: only its worker finds out."""
    data = run_bytes()
    start = data.index(b"<binary>", data.index(b'<spectrum index="2"')) + len(b"<binary>")
    path = tmp_path / "run.mzML"
    path.write_bytes(data[:start] + data[start + 8:])
    return path, [str(path)], f"{path} spectrum 2 ({native_id(2)}): "


@pytest.mark.parametrize("make", [*UNREADABLE_FILES, broken_run, damaged_run],
                         ids=lambda make: make.__name__)
def test_a_failing_spectrum_in_the_middle_is_named_and_the_batch_goes_on(tmp_path, spe_folder, make):
    given, files, failing = make(tmp_path, spe_folder)
    table = tmp_path / "peaks.jsonl"
    status, stdout, stderr = run_tool(given, "--spectrum", "all" if make in UNREADABLE_FILES else "ms1",
                                      "--peaks", table, "--json")
    lines = stderr.splitlines()
    assert status == 1
    assert [line for line in lines if failing in line] == [lines[-2]]
    assert lines[-2].startswith(f"{PROG}: warning: {failing}")
    assert lines[-1] == f"{PROG}: error: 1 of 3 spectra failed (named above); the outputs hold the others"
    summaries = [json.loads(line) for line in stdout.decode().splitlines()]
    assert ["error" in summary for summary in summaries] == [False, True, False]
    rows = read_table(table.read_bytes(), "jsonl")
    assert sorted({row["file"] for row in rows}) == sorted(set(files)) and rows
    assert 2 not in {row["index"] for row in rows}


@contextlib.contextmanager
def held_after_its_first_line(*args):
    """The tool on a batch (JSON lines), its first line read, and the rest held back: standard
    output is a pipe of one page and every line is longer than that, so the tool waits in its
    second line's write until the test reads on. Whatever the test does meanwhile, it does
    while the batch runs, nothing committed, on a fast machine or a busy one.
    Yields (the process, the pipe's reading end)."""
    reading, writing = os.pipe()
    holds = fcntl.fcntl(writing, fcntl.F_SETPIPE_SZ, os.sysconf("SC_PAGE_SIZE"))
    with start_tool(*args, "--json", stdout=writing) as process, open(reading, "rb") as lines:
        os.close(writing)
        first = lines.readline()
        assert len(first) > holds, "a line the pipe holds whole would not hold the tool back"
        yield process, lines


def ended(process, lines, timeout):
    """(standard output after the first line, standard error) once the tool has ended."""
    rest = lines.read()  # to its end: the tool and its workers have let it go
    _, stderr = process.communicate(timeout=timeout)
    return rest, stderr.decode()


@pytest.mark.timeout(120)
@pytest.mark.parametrize(("signum", "jobs"), [(signal.SIGINT, "1"), (signal.SIGTERM, "2"), (signal.SIGINT, "2")])
def test_an_interrupted_batch_leaves_every_output_as_it_was(tmp_path, spe_copies, signum, jobs):
    out = tmp_path / "out"
    out.mkdir()
    table = out / "peaks.csv"
    table.write_text("old\n")
    with held_after_its_first_line(spe_copies, "--peaks", table, "--jobs", jobs) as (process, lines):
        process.send_signal(signum)
        _, stderr = ended(process, lines, timeout=60)
    assert process.returncode == 128 + signum
    # (Under heavy load multiprocessing's resource tracker, which shares standard error, may
    # add its own lines as it ends.)
    said = [line for line in stderr.splitlines() if line.startswith(f"{PROG}:")]
    assert said == [f"{PROG}: {'interrupted' if signum == signal.SIGINT else 'terminated'}"]
    assert "Traceback" not in stderr
    assert [path.name for path in out.iterdir()] == ["peaks.csv"] and table.read_text() == "old\n"


@pytest.mark.timeout(180)
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two usable cores for worker processes")
def test_a_worker_killed_from_outside_loses_its_spectrum_alone(tmp_path, spe_copies):
    table = tmp_path / "peaks.jsonl"
    with subprocess.Popen(tool_command(spe_copies, "--peaks", table, "--jobs", "2"), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=tool_env()) as process:
        assert process.stdout.readline()  # one spectrum done: each worker holds more
        os.kill(workers_of(process.pid)[0], signal.SIGKILL)
        stdout, stderr = process.communicate(timeout=120)
    said = stderr.decode().splitlines()
    lost = [line for line in said if "a worker process ended unexpectedly (exit code -9) while analysing it; a new "
            "worker took its place" in line]
    assert process.returncode == 1 and len(lost) == 1 and "Traceback" not in stderr.decode()
    assert said[-1] == f"{PROG}: error: 1 of 12 spectra failed (named above); the outputs hold the others"
    files = {row["file"] for row in read_table(table.read_bytes(), "jsonl")}
    assert len(files) == 11 and lost[0].split(": ")[2] not in files


@pytest.mark.timeout(180)
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two usable cores for worker processes")
def test_the_workers_of_a_killed_batch_end_quietly(spe_copies):
    with held_after_its_first_line(spe_copies, "--jobs", "2") as (process, lines):
        workers = workers_of(process.pid)
        process.kill()
        _, stderr = ended(process, lines, timeout=120)  # the workers share both streams: they end with them
    assert len(workers) == 2 and stderr == ""


@pytest.mark.parametrize(("arguments", "message"), [
    (["{spe}", "--plot", "p.png"], "--plot draws one spectrum: it is refused in a batch"),
    (["{spe}", "--output", "o.mzML"], "--output in a batch writes the deconvolved scans of mzML inputs as mzML"),
    (["{run}", "--spectrum", "ms1", "--centroids"], "--centroids adds each scan's peak list to the mzML --output"),
    (["{run}", "--centroids"], "--centroids adds peak lists to a batch's mzML --output"),
    (["{spe}", "-", "--peaks", "p.csv"], "standard input cannot feed a batch"),
    (["{spe}", "--peaks", "p.xlsx"], "--peaks 'p.xlsx': name a .csv, .jsonl or .parquet file"),
    (["{spe}", "--spectrum", "ms1", "--peaks", "p.csv"], "--spectrum ms1: no spectrum of the inputs is selected"),
    (["{spe}", "{run}", "--spectrum", "1-2,x"], "--spectrum: 'x' is not a spectrum index"),
    (["{run}", "--spectrum", "ms2", "--json", "--peaks", "-"], "--json and an output on standard output"),
])
def test_what_a_batch_cannot_do_is_refused_before_any_work(tmp_path, run_file, spe_folder, arguments, message):
    given = [a.format(spe=spe_folder, run=run_file) for a in arguments]
    status, stdout, stderr = run_tool(*given, cwd=tmp_path)
    assert status in (1, 2) and stdout == b""
    assert stderr.startswith(f"{PROG}: error: {message}") and len(stderr.splitlines()) == 1
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("spectrum", ["2", "scan=23", "2-2", " 2 "])
def test_one_spectrum_named_is_a_single_run(tmp_path, run_file, singles_of_run, spectrum):
    info, deconvolved = single_run(tmp_path, run_file, "--spectrum", spectrum)
    assert info["peaks"] == singles_of_run[2][0]["peaks"] and "spectrum" not in info
    assert np.array_equal(deconvolved, singles_of_run[2][1])


def test_a_table_of_one_spectrum_is_a_batch_of_it(tmp_path, run_file, singles_of_run):
    table = tmp_path / "peaks.csv"
    status, stdout, stderr = run_tool(run_file, "--spectrum", "scan=23", "--peaks", table)
    assert (status, stderr) == (0, "") and len(stdout.splitlines()) == 1
    check_rows(read_table(table.read_bytes(), "csv"), [(str(run_file), 2, singles_of_run[2][0])])


def on_a_terminal(command):
    """(exit status, what the command wrote to standard error, a terminal of 100 columns)."""
    main, side = pty.openpty()
    fcntl.ioctl(side, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    with subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=side, env=tool_env()) as process:
        os.close(side)
        said = b""
        while select.select([main], [], [], 60)[0]:
            try:
                chunk = os.read(main, 4096)
            except OSError:  # the terminal's other side closed: the tool has ended
                break
            if not chunk:
                break
            said += chunk
    os.close(main)
    return process.returncode, said.decode()


def test_the_progress_bar_counts_the_spectra_on_a_terminal_and_is_erased(tmp_path, spe_folder):
    status, said = on_a_terminal(tool_command(spe_folder, "--peaks", tmp_path / "peaks.csv", "--jobs", "2"))
    assert status == 0
    assert f"{PROG}: " in said and "3/3" in said
    # The last thing drawn erases the bar: blanks then a return (tqdm's), or a return and an
    # erase to the end of the line (the tool's own line, without tqdm).
    last = said.rstrip("\r").rsplit("\r", 1)[-1]
    assert said.endswith(("\r", "\r\x1b[K")) and not last.replace("\x1b[K", "").strip()
