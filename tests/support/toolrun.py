"""Running tarnex-deconvolve in a subprocess, and simulated spectra to feed it."""

from __future__ import annotations

import importlib.util
import os
import pathlib
import signal
import subprocess
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROG = "tarnex-deconvolve"

# Run from a checkout without installing, the tool is found in src/ (tarnex is a namespace
# package, so src/ and the directory that holds the compiled module combine).
if importlib.util.find_spec("tarnex.deconvolve") is None:
    sys.path.append(str(ROOT / "src"))


def tool_command(*args):
    return [sys.executable, "-m", "tarnex.deconvolve", *map(str, args)]


def tool_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


def hearing_ctrl_c():
    """A child's SIGINT back at its default action (a Popen preexec_fn). A shell without job
    control starts a background job (a suite run with `&`) with SIGINT ignored, every child
    inherits that, and the tool rightly leaves an ignored SIGINT ignored; a test that sends
    SIGINT means the tool as a user's terminal starts it."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def start_tool(*args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=None):
    """The tool started in the background, hearing SIGINT (hearing_ctrl_c)."""
    return subprocess.Popen(tool_command(*args), stdout=stdout, stderr=stderr, env=tool_env(), cwd=cwd,
                            preexec_fn=hearing_ctrl_c)


def run_tool(*args, stdin=b"", stdout=subprocess.PIPE, cwd=None, timeout=120):
    """(exit status, stdout bytes or None, stderr text)."""
    done = subprocess.run(tool_command(*args), input=stdin, stdout=stdout, stderr=subprocess.PIPE,
                          env=tool_env(), cwd=cwd, timeout=timeout)
    return done.returncode, done.stdout, done.stderr.decode()


def counts_spectrum(n=300, seed=11):
    """Poisson counts of two Gaussian peaks on a flat background; the smallest positive count is 1."""
    x = np.linspace(50.0, 400.0, n)
    expected = 0.8 + 800.0 * np.exp(-0.5 * ((x - 200.0) / 1.5) ** 2) + 300.0 * np.exp(-0.5 * ((x - 320.0) / 2.5) ** 2)
    y = np.random.default_rng(seed).poisson(expected).astype(np.float64)
    assert y[y > 0].min() == 1.0
    return x, y


def spectrum_bytes(x, y, delimiter=" ", header=None):
    lines = [] if header is None else [delimiter.join(header)]
    lines += [f"{a!r}{delimiter}{b!r}" for a, b in zip(x.tolist(), y.tolist())]
    return ("\n".join(lines) + "\n").encode()


def data_rows(text, delimiter=None):
    """The numeric rows of the tool's output: comments and a header left out."""
    rows = []
    for line in text.decode().splitlines():
        if not line or line.startswith("#"):
            continue
        fields = line.split(delimiter)
        try:
            rows.append([float(f) for f in fields])
        except ValueError:
            continue
    return np.array(rows, dtype=np.float64)


def workers_of(pid):
    """The worker processes of the tool's process `pid` (spawned: their command line says so)."""
    children = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as listed:
            children += [int(child) for child in listed.read().split()]
    return [child for child in children if b"spawn_main" in pathlib.Path(f"/proc/{child}/cmdline").read_bytes()]
