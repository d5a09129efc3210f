"""SIGINT and SIGTERM from outside, while the tool reads, solves and writes: one line, the
conventional status, and every named file as it was; and the progress line on a terminal."""

from __future__ import annotations

import io
import os
import pty
import signal
import subprocess
import time

import pytest

from toolrun import PROG, counts_spectrum, spectrum_bytes, tool_command, tool_env
from tarnex.deconvolve.progress import Progress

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


def test_a_long_run_shows_progress_on_a_terminal_only(tmp_path):
    main, terminal = pty.openpty()
    process = subprocess.Popen(tool_command("--iterations", "40000", "--output", "out.txt"), stdout=subprocess.PIPE,
                               stderr=terminal, env=tool_env(), cwd=tmp_path)
    os.close(terminal)
    stdout, _ = process.communicate(timeout=120)
    shown = b""
    while True:
        try:
            chunk = os.read(main, 4096)
        except OSError:  # the terminal's other end is closed
            break
        if not chunk:
            break
        shown += chunk
    os.close(main)
    assert process.returncode == 0
    assert f"\r\033[K{PROG}: 40000 iterations, ".encode() in shown and shown.endswith(b"\r\033[K")
    assert b"\033" not in stdout and stdout.startswith(f"{PROG} ".encode())
