"""SIGINT and SIGTERM from outside, while the tool reads, solves and writes: one line, the
conventional status, and every named file as it was; and the progress line on a terminal."""

from __future__ import annotations

import collections
import io
import os
import pty
import random
import select
import signal
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import pytest

from spectrum_writers import ORBITRAP_K, MzMLSpectrum, mzml_bytes, orbitrap_profile
from toolrun import PROG, counts_spectrum, spectrum_bytes, tool_command, tool_env
from tarnex.deconvolve.runtime.progress import Progress

SIGNALS = [(signal.SIGINT, 130, "interrupted"), (signal.SIGTERM, 143, "terminated")]
IDS = ["SIGINT", "SIGTERM"]


def _interrupt_by_default():
    # A shell that runs the suite in the background ignores SIGINT for it, and children inherit an
    # ignored SIGINT; the tool as a user starts it hears Ctrl-C.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.fixture
def start():
    """Starts the tool; whatever is still running when the test ends is killed."""
    started = []

    def start(*args, cwd):
        process = subprocess.Popen(tool_command(*args), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   env=tool_env(), cwd=cwd, preexec_fn=_interrupt_by_default)
        started.append(process)
        return process

    yield start
    for process in started:
        if process.poll() is None:
            process.kill()
            process.communicate()


def finish(process):
    _, stderr = process.communicate(timeout=60)
    return process.returncode, stderr.decode()


@pytest.mark.parametrize(("signum", "status", "word"), SIGNALS, ids=IDS)
def test_a_signal_while_reading(start, tmp_path, signum, status, word):
    os.mkfifo(tmp_path / "in.fifo")
    (tmp_path / "out.txt").write_bytes(b"old\n")
    process = start("in.fifo", "--output", "out.txt", cwd=tmp_path)
    x, y = counts_spectrum()
    with open(tmp_path / "in.fifo", "wb") as writer:  # opens once the tool opens it to read
        writer.write(spectrum_bytes(x, y)[:2000])
        writer.flush()
        time.sleep(0.5)
        process.send_signal(signum)
        assert finish(process) == (status, f"{PROG}: {word}\n")
    assert (tmp_path / "out.txt").read_bytes() == b"old\n"
    assert sorted(os.listdir(tmp_path)) == ["in.fifo", "out.txt"]


@pytest.mark.parametrize(("signum", "status", "word"), SIGNALS, ids=IDS)
def test_a_signal_while_writing_removes_the_staged_file(start, tmp_path, signum, status, word):
    # The picture is staged beside p.png before the data go through the FIFO, which the test
    # reads slowly: the tool is held mid-write with a temporary file on disk.
    pytest.importorskip("matplotlib")
    x, y = counts_spectrum(50_000)
    (tmp_path / "in.txt").write_bytes(spectrum_bytes(x, y))
    (tmp_path / "p.png").write_bytes(b"old picture")
    os.mkfifo(tmp_path / "out.fifo")
    process = start("in.txt", "--k", "1e-4", "--iterations", "2", "--plot", "p.png", "--output", "out.fifo",
                    cwd=tmp_path)
    with open(tmp_path / "out.fifo", "rb") as reader:
        assert reader.read(10)
        staged = [name for name in os.listdir(tmp_path) if name.startswith(".p.png.")]
        assert len(staged) == 1
        process.send_signal(signum)
        assert finish(process) == (status, f"{PROG}: {word}\n")
    assert (tmp_path / "p.png").read_bytes() == b"old picture"
    assert sorted(os.listdir(tmp_path)) == ["in.txt", "out.fifo", "p.png"]


@pytest.mark.parametrize(("signum", "status", "word"), SIGNALS, ids=IDS)
def test_a_signal_during_a_long_solve(start, tmp_path, signum, status, word):
    (tmp_path / "out.txt").write_bytes(b"old\n")
    process = start("--iterations", "1000000", "--force", "--output", "out.txt", cwd=tmp_path)
    time.sleep(2.0)
    assert process.poll() is None  # still iterating: a million passes take minutes
    process.send_signal(signum)
    started = time.monotonic()
    assert finish(process) == (status, f"{PROG}: {word}\n")
    assert time.monotonic() - started < 10.0
    assert os.listdir(tmp_path) == ["out.txt"] and (tmp_path / "out.txt").read_bytes() == b"old\n"


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize(("stream", "delay", "drawn"), [
    (Terminal(), 0.0, True),
    (Terminal(), 30.0, False),  # a short step draws nothing
    (io.StringIO(), 0.0, False),  # nor does anything but a terminal
], ids=["terminal", "short", "not a terminal"])
def test_progress_line_is_drawn_on_a_terminal_and_erased(stream, delay, drawn):
    progress = Progress(stream, delay=delay, interval=0.01)
    with progress.step("reading") as step:
        step.advance(50, 200)
        time.sleep(0.1)
    text = stream.getvalue()
    if drawn:
        assert f"\r\033[K{PROG}: reading  25 %, 0 s\r" in text and text.endswith("\r\033[K")
    else:
        assert text == ""


def _terminal_output(main: int) -> bytes:
    shown = b""
    while True:
        try:
            chunk = os.read(main, 4096)
        except OSError:  # the terminal's other end is closed
            return shown
        if not chunk:
            return shown
        shown += chunk


def test_a_long_run_shows_progress_on_a_terminal_only(tmp_path):
    iterations = 20000  # a few seconds of work, past the line's delay; far longer under sanitizers
    main, terminal = pty.openpty()
    process = subprocess.Popen(tool_command("--iterations", str(iterations), "--output", "out.txt"),
                               stdout=subprocess.PIPE, stderr=terminal, env=tool_env(), cwd=tmp_path)
    os.close(terminal)
    # The terminal is read while the run goes on: a slow run's progress lines would otherwise
    # fill the terminal's buffer and block the tool.
    with ThreadPoolExecutor(1) as reader:
        shown_later = reader.submit(_terminal_output, main)
        stdout, _ = process.communicate(timeout=300)
        shown = shown_later.result(timeout=60)
    os.close(main)
    assert process.returncode == 0
    assert f"\r\033[K{PROG}: {iterations} iterations, ".encode() in shown and shown.endswith(b"\r\033[K")
    assert b"\033" not in stdout and stdout.startswith(f"{PROG} ".encode())


# ------------------------------------------------------------- signals at random moments from the start


def test_the_entry_holds_signals_before_anything_heavy_is_imported():
    # The handlers cover the imports only if the entry module itself imports none of them.
    heavy = ["numpy", "matplotlib", "pymzml", "tarnex.utils.numerics.native.deconvolution", "tarnex.deconvolve.app.cli"]
    probe = f"import sys, tarnex.deconvolve.app.entry; print([m for m in {heavy!r} if m in sys.modules])"
    done = subprocess.run([*tool_command()[:1], "-c", probe], capture_output=True, text=True, env=tool_env(),
                          timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "[]\n", "")


TRIALS = 200
LATEST = 0.5  # seconds after the start: the imports (NumPy, matplotlib, pymzml) and the first steps
BOTH_WITHIN = 0.05  # a SIGINT followed by a SIGTERM at most this much later
RUNS = [
    ["--json"],  # the synthetic spectrum
    ["small.txt", "--json", "--k", "2e-3", "--iterations", "3"],
    ["small.txt", "--json", "--k", "2e-3", "--iterations", "3", "--plot", "{n}.png"],  # matplotlib on the way
    ["run.mzML", "--json", "--k", repr(ORBITRAP_K), "--iterations", "3"],  # pymzml imported on the way
]


@dataclass(frozen=True)
class Trial:
    args: list[str]
    delay: float
    signums: tuple[int, ...]
    gap: float  # between the two signals of a pair


def _tool_took_over(pid):
    """Whether the tool's own code has run: SIGTERM, which the interpreter leaves at its default, is
    caught, held or ignored. Before that the interpreter is still starting, and its own start-up
    decides what a signal does (the tool has no line running yet)."""
    try:
        with open(f"/proc/{pid}/status") as status:
            fields = dict(line.split(":", 1) for line in status if ":" in line)
    except FileNotFoundError:
        return True  # already gone: it finished
    term = 1 << (signal.SIGTERM - 1)
    return any(int(fields[name], 16) & term for name in ("SigCgt", "SigBlk", "SigIgn"))


def _run(trial, cwd, env):
    """(took over, reported before the signal, exit status, standard output, standard error)."""
    process = subprocess.Popen(tool_command(*trial.args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                               cwd=cwd, preexec_fn=_interrupt_by_default)
    time.sleep(trial.delay)
    took_over = _tool_took_over(process.pid)
    reported = None  # None: it had ended before the signal
    if process.poll() is None:
        process.send_signal(trial.signums[0])
        # The report is the run's last step: written already, a finish with status 0 is right.
        reported = bool(select.select([process.stdout], [], [], 0)[0])
        for signum in trial.signums[1:]:
            time.sleep(trial.gap)
            process.send_signal(signum)
    stdout, stderr = process.communicate(timeout=120)
    return took_over, reported, process.returncode, stdout, stderr.decode(errors="replace")


def _verdict(trial, took_over, reported, status, stdout, stderr):
    expected = {signal.SIGINT: (130, "interrupted"), signal.SIGTERM: (143, "terminated")}[trial.signums[0]]
    if status in (-signal.SIGABRT, 128 + signal.SIGABRT) or "Fatal Python error" in stderr:
        verdict = "abort"
    elif "Traceback" in stderr or "Exception ignored" in stderr:
        verdict = "traceback"
    elif (status, stderr) == (expected[0], f"{PROG}: {expected[1]}\n"):
        verdict = "one line"
    elif (status, stderr) == (0, "") and reported is not False and stdout.rstrip().endswith(b"}"):
        verdict = "finished first"
    elif status == 0:
        verdict = "ignored"
    else:
        verdict = f"status {status}"
    return verdict if took_over else f"interpreter: {verdict}"


@pytest.mark.slow
@pytest.mark.timeout(300)
def test_signals_at_random_moments_from_the_start(tmp_path):
    """A few hundred runs, each sent SIGINT, SIGTERM or both at a random moment of its first
    LATEST seconds. Every one the tool's code had taken over ends with the first signal's line
    and status, or had finished before it; none aborts, prints a traceback or ignores it. Runs
    the signal caught while the interpreter was still starting are counted apart: they must
    still end (not with status 0), in whatever way the interpreter ends."""
    x, y = counts_spectrum()
    (tmp_path / "small.txt").write_bytes(spectrum_bytes(x, y))
    profile = orbitrap_profile()
    (tmp_path / "run.mzML").write_bytes(mzml_bytes([MzMLSpectrum(profile.mz, profile.intensity)]))
    inputs = sorted(os.listdir(tmp_path))
    rng = random.Random(21)
    pairs = [(signal.SIGINT,), (signal.SIGTERM,), (signal.SIGINT, signal.SIGTERM)]
    trials = [Trial([arg.format(n=n) for arg in rng.choice(RUNS)], rng.uniform(0.0, LATEST), rng.choice(pairs),
                    rng.uniform(0.0, BOTH_WITHIN)) for n in range(TRIALS)]
    env = dict(tool_env(), OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")  # one core per run
    with ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
        results = list(pool.map(lambda trial: _run(trial, tmp_path, env), trials))
    verdicts = [_verdict(trial, *result) for trial, result in zip(trials, results)]
    tally = collections.Counter(verdicts)
    print(dict(tally))
    wrong = [(verdict, trial, result[2], result[4][-300:]) for verdict, trial, result in zip(verdicts, trials, results)
             if verdict not in ("one line", "finished first") and not (verdict.startswith("interpreter: ")
                                                                        and verdict != "interpreter: ignored")]
    assert wrong == []
    assert tally["one line"] >= TRIALS // 2  # most signals land in the tool's hands
    # Nothing staged is left behind; the pictures that exist are the finished runs' own.
    left = sorted(set(os.listdir(tmp_path)) - set(inputs))
    assert all(name.endswith(".png") and not name.startswith(".") for name in left), left
