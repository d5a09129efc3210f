"""SIGINT and SIGTERM from outside, while the tool reads, solves and writes: one line, the
conventional status, and every named file as it was; and the progress line on a terminal."""

from __future__ import annotations

import collections
import io
import json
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
from toolrun import PROG, counts_spectrum, hearing_ctrl_c, spectrum_bytes, tool_command, tool_env
from tarnex.deconvolve.runtime.progress import DELAY as PROGRESS_DELAY, Progress

SIGNALS = [(signal.SIGINT, 130, "interrupted"), (signal.SIGTERM, 143, "terminated")]
IDS = ["SIGINT", "SIGTERM"]


@pytest.fixture
def start():
    """Starts the tool; whatever is still running when the test ends is killed."""
    started = []

    def start(*args, cwd):
        process = subprocess.Popen(tool_command(*args), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   env=tool_env(), cwd=cwd, preexec_fn=hearing_ctrl_c)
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
    # The open returns once the tool opens the FIFO to read: its own code is running, and it
    # waits for the rest of the data whenever the signal comes.
    with open(tmp_path / "in.fifo", "wb") as writer:
        writer.write(spectrum_bytes(x, y)[:2000])
        writer.flush()
        process.send_signal(signum)
        assert finish(process) == (status, f"{PROG}: {word}\n")
    assert (tmp_path / "out.txt").read_bytes() == b"old\n"
    assert sorted(os.listdir(tmp_path)) == ["in.fifo", "out.txt"]


@pytest.mark.parametrize(("signum", "status", "word"), SIGNALS, ids=IDS)
def test_a_signal_during_the_commit_waits_for_every_output(start, tmp_path, signum, status, word):
    # The picture is staged beside p.png before the data go through the FIFO, which the test
    # reads slowly: the tool is held mid-commit with a temporary file on disk. The signal waits
    # for the commit, after which every output is complete, and the run ends as it would have.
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
        rest = reader.read()
        status, stderr = finish(process)
        # The run ends as it would have: status 0, and no word of the signal (--k, chosen for a
        # small response, is warned of as narrower than the peaks).
        assert status == 0 and all(line.startswith(f"{PROG}: warning: --k ") for line in stderr.splitlines())
    assert rest.endswith(b"\n") and (tmp_path / "p.png").read_bytes().startswith(b"\x89PNG")
    assert sorted(os.listdir(tmp_path)) == ["in.txt", "out.fifo", "p.png"]


@pytest.mark.parametrize(("signum", "status", "word"), SIGNALS, ids=IDS)
def test_a_signal_while_a_fifo_output_waits_for_its_reader(start, tmp_path, signum, status, word):
    # No reader ever opens the FIFO: the tool waits in its open, after staging the picture,
    # and the signal still ends it, every named file as it was.
    pytest.importorskip("matplotlib")
    x, y = counts_spectrum()
    (tmp_path / "in.txt").write_bytes(spectrum_bytes(x, y))
    (tmp_path / "p.png").write_bytes(b"old picture")
    os.mkfifo(tmp_path / "out.fifo")
    process = start("in.txt", "--k", "2e-3", "--iterations", "2", "--plot", "p.png", "--output", "out.fifo",
                    cwd=tmp_path)
    deadline = time.monotonic() + 120  # a guard against a hang, not a measure of speed
    while open(f"/proc/{process.pid}/wchan").read() != "wait_for_partner":  # Linux: in a FIFO's open
        assert time.monotonic() < deadline and process.poll() is None
        time.sleep(0.01)
    assert any(name.startswith(".p.png.") for name in os.listdir(tmp_path))
    process.send_signal(signum)
    assert finish(process) == (status, f"{PROG}: {word}\n")
    assert (tmp_path / "p.png").read_bytes() == b"old picture"
    assert sorted(os.listdir(tmp_path)) == ["in.txt", "out.fifo", "p.png"]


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
    line = f"\r\033[K{PROG}: reading  25 %, "  # then the seconds so far
    with progress.step("reading") as step:
        step.advance(50, 200)
        # A line to be drawn is waited for; one not to be drawn would come at once or never.
        deadline = time.monotonic() + 60.0
        while drawn and line not in stream.getvalue() and time.monotonic() < deadline:
            time.sleep(0.001)
    text = stream.getvalue()
    if drawn:
        assert line in text and text.endswith("\r\033[K")
    else:
        assert text == ""


ENDLESS = ["--iterations", "1000000000", "--force"]  # hours of passes on any machine: only a signal ends it


class TerminalReader:
    """What the tool writes to a terminal (its standard error), read as it comes: a run's
    progress lines would otherwise fill the terminal's buffer and block the tool."""

    def __init__(self):
        self.main, self.terminal = pty.openpty()
        self.shown = b""

    def wait_for(self, text: bytes, timeout: float = 120.0) -> None:
        """Reads until `text` has been shown; the timeout only guards against a hang."""
        deadline = time.monotonic() + timeout
        while text not in self.shown:
            assert time.monotonic() < deadline, f"{text!r} not shown; the terminal shows {self.shown[-300:]!r}"
            if select.select([self.main], [], [], 1.0)[0]:
                self.read_once()

    def read_once(self) -> bool:
        try:
            chunk = os.read(self.main, 4096)
        except OSError:  # the terminal's other end is closed
            return False
        self.shown += chunk
        return bool(chunk)

    def read_to_end(self) -> bytes:
        while self.read_once():
            pass
        os.close(self.main)
        return self.shown


@pytest.mark.timeout(300)
@pytest.mark.parametrize(("signums", "status", "word"), [
    ((signal.SIGINT,), 130, "interrupted"),
    ((signal.SIGTERM,), 143, "terminated"),
    ((signal.SIGINT, signal.SIGTERM), 130, "interrupted"),  # the first signal decides
], ids=["SIGINT", "SIGTERM", "SIGINT then SIGTERM"])
def test_a_signal_during_a_long_solve_on_a_terminal(tmp_path, signums, status, word):
    # The first progress line of the passes is the sign that the solve runs: the signals come
    # then, the line is erased and the tool's one line follows, every named file as it was.
    (tmp_path / "out.txt").write_bytes(b"old\n")
    reader = TerminalReader()
    process = subprocess.Popen(tool_command(*ENDLESS, "--output", "out.txt"), stdout=subprocess.PIPE,
                               stderr=reader.terminal, env=tool_env(), cwd=tmp_path, preexec_fn=hearing_ctrl_c)
    os.close(reader.terminal)
    try:
        reader.wait_for(f"{PROG}: {ENDLESS[1]} iterations, ".encode())
        for signum in signums:
            process.send_signal(signum)
        with ThreadPoolExecutor(1) as pool:
            shown_later = pool.submit(reader.read_to_end)
            stdout, _ = process.communicate(timeout=120)
            shown = shown_later.result(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode == status
    # The terminal turns the tool's newline into CR LF.
    assert shown.endswith(f"\r\033[K{PROG}: {word}\r\n".encode()), shown[-200:]
    assert stdout == b""
    assert os.listdir(tmp_path) == ["out.txt"] and (tmp_path / "out.txt").read_bytes() == b"old\n"


def _seconds_of_solve(run_stdout: bytes) -> float:
    return json.loads(run_stdout)["seconds"]["solve"]


@pytest.mark.timeout(600)
def test_a_long_solve_draws_nothing_on_standard_error_that_is_not_a_terminal(tmp_path):
    # The run is made to last past the progress line's delay by its number of passes, grown
    # from what the last run measured until the solve has lasted long enough: on a fast machine
    # more passes, on a slow one fewer.
    iterations = 2000
    while True:
        done = subprocess.run(tool_command("--iterations", str(iterations), "--force", "--json", "--output", "out.txt"),
                              capture_output=True, env=tool_env(), cwd=tmp_path, timeout=500)
        assert (done.returncode, done.stderr) == (0, b"")
        solve_seconds = _seconds_of_solve(done.stdout)
        if solve_seconds > PROGRESS_DELAY + 1.0:
            break
        iterations = int(iterations * max(2.0, 1.5 * (PROGRESS_DELAY + 1.0) / max(solve_seconds, 1e-3)))
    assert b"\033" not in done.stdout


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
    """(took over, exit status, standard output, standard error)."""
    process = subprocess.Popen(tool_command(*trial.args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                               cwd=cwd, preexec_fn=hearing_ctrl_c)
    time.sleep(trial.delay)
    took_over = _tool_took_over(process.pid)
    if process.poll() is None:
        process.send_signal(trial.signums[0])
        for signum in trial.signums[1:]:
            time.sleep(trial.gap)
            process.send_signal(signum)
    stdout, stderr = process.communicate(timeout=120)
    return took_over, process.returncode, stdout, stderr.decode(errors="replace")


def _verdict(trial, took_over, status, stdout, stderr):
    expected = {signal.SIGINT: (130, "interrupted"), signal.SIGTERM: (143, "terminated")}[trial.signums[0]]
    if status in (-signal.SIGABRT, 128 + signal.SIGABRT) or "Fatal Python error" in stderr:
        verdict = "abort"
    elif "Traceback" in stderr or "Exception ignored" in stderr:
        verdict = "traceback"
    elif (status, stderr) == (expected[0], f"{PROG}: {expected[1]}\n"):
        verdict = "one line"
    elif (status, stderr) == (0, "") and stdout.rstrip().endswith(b"}"):
        # Finished before the signal, or it came during the commit (the report's write and the
        # picture's rename), which it waits for: either way every output is complete.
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
    wrong = [(verdict, trial, result[1], result[3][-300:]) for verdict, trial, result in zip(verdicts, trials, results)
             if verdict not in ("one line", "finished first") and not (verdict.startswith("interpreter: ")
                                                                        and verdict != "interpreter: ignored")]
    # How many signals land before the run ends depends on the machine's speed: no share of
    # them is asked for. The tests above send theirs after a sign that the tool is running.
    assert wrong == []
    # Nothing staged is left behind; the pictures that exist are the finished runs' own.
    left = sorted(set(os.listdir(tmp_path)) - set(inputs))
    assert all(name.endswith(".png") and not name.startswith(".") for name in left), left
