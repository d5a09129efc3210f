"""Spectra per second of whole batch processes, the tool's and a peer's, on 1 core and on all.

    python benchmarks/batch_throughput.py [--scans 2000] [--measured FILE] [--cores 1,all]
                                          [--peer-python PYTHON] [--small 200]

Inputs: a measured run (default: the QExactive file of the shared data, its 20 MS1 scans; it
is read where it is, never copied), and a simulated run of SCANS Orbitrap-like profile scans
(isotope patterns with FWHM = k (m/z)^1.5 on a grid uniform in frequency, Poisson noise, a
seed per scan) written with the tool's mzML writer to a temporary file. A run of SMALL scans of
the same kind shows whether memory grows with the number of scans.

Each configuration is one new process from interpreter start to exit, on the first CORES of
this process's usable cores (the affinity mask, inherited by every process it starts):

  tool  tarnex-deconvolve RUN --spectrum ms1 --peaks peaks.csv --output out.mzML --jobs CORES:
        reading, the whole analysis of every MS1 scan (resolution, deconvolution, peaks, names),
        both outputs written.
  peer  pyopenms (in PEER_PYTHON's separate environment, never the project's): MzMLFile.load,
        PeakPickerHiRes.pickExperiment over every scan, MzMLFile.store.

Peak memory is ru_maxrss as wait4 gives it for the process: the largest resident size of it and
of every process it waited for (the tool's workers), not their sum.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from typing import Any

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MEASURED = "/work/shared/data/spectra/openms_FeatureFinderMultiplex_1_input_QExactive.mzML"
PEER_PYTHON = "/work/venv-peer/bin/python"

K = 3.0e-6  # FWHM = k (m/z)^1.5: resolving power about 17000 at m/z 400
LOW, HIGH = 400.0, 430.0
SAMPLES_PER_FWHM = 6.0
COMPOUNDS = ((401.2, 1, 2.0e5), (409.7, 2, 1.2e5), (415.05, 1, 8.0e4), (422.3, 1, 3.0e5))


# ---------------------------------------------------------------------------------- the simulated run


def grid() -> np.ndarray:
    step = 0.5 * K / SAMPLES_PER_FWHM
    f = np.arange(1.0 / math.sqrt(HIGH), 1.0 / math.sqrt(LOW), step)
    return np.sort(1.0 / (f * f))


def simulated_scan(mz: np.ndarray, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    expected = np.full(len(mz), 0.5)
    width = np.abs(np.gradient(mz))
    for mono, charge, total in COMPOUNDS:
        for isotope in range(4):
            centre = mono + isotope * 1.0033548 / charge
            sigma = K * centre**1.5 / 2.3548200450309493
            area = total * (0.3 ** isotope) * (1.0 + 0.3 * math.sin(seed / 17.0 + isotope))
            expected += area * width * np.exp(-0.5 * ((mz - centre) / sigma) ** 2) / (sigma * math.sqrt(2 * math.pi))
    return rng.poisson(expected).astype(np.float64)


def write_run(path: str, scans: int) -> int:
    """A run of `scans` profile MS1 scans; the number of samples a scan."""
    sys.path.insert(0, os.path.join(ROOT, "src"))
    from tarnex.deconvolve.readers.mzml.write import OutSpectrum, write_mzml
    from tarnex.deconvolve.readers.mzml.headers import ScanHeader

    mz = grid()

    def spectra() -> Iterator[OutSpectrum]:
        for i in range(scans):
            header = ScanHeader(f"controllerType=0 controllerNumber=1 scan={i + 1}", i + 1, 1, i * 0.01, "positive")
            yield OutSpectrum(header, mz, simulated_scan(mz, i))

    with open(path, "wb") as file:
        write_mzml(file, spectra(), scans, software_version="benchmark")
    return len(mz)


# ---------------------------------------------------------------------------------- in the peer's process


def peer(path: str, out: str) -> None:
    """pyopenms's whole job on a run: load, pick every scan, store; one JSON line."""
    import pyopenms as oms

    experiment = oms.MSExperiment()
    oms.MzMLFile().load(path, experiment)
    picked = oms.PeakPickerHiRes().pickExperiment(experiment, True)
    oms.MzMLFile().store(out, picked)
    print(json.dumps({"spectra": picked.getNrSpectra(), "peaks": sum(s.size() for s in picked.getSpectra())}),
          flush=True)


# ---------------------------------------------------------------------------------- timing


def timed(command: list[str], cores: list[int], env: dict[str, str]) -> tuple[float, int, str]:
    """(wall seconds, peak RSS in KiB, standard output) of one process on `cores`."""
    with tempfile.TemporaryFile() as stdout, tempfile.TemporaryFile() as stderr:
        started = time.perf_counter()
        process = subprocess.Popen(command, stdout=stdout, stderr=stderr, env=env,
                                   preexec_fn=lambda: os.sched_setaffinity(0, cores))
        _, status, usage = os.wait4(process.pid, 0)
        seconds = time.perf_counter() - started
        process.returncode = os.waitstatus_to_exitcode(status)
        stdout.seek(0)
        stderr.seek(0)
        text, errors = stdout.read().decode(), stderr.read().decode()
    if process.returncode != 0:
        raise RuntimeError(f"{command[:4]}... ended with {process.returncode}: {errors.strip()[-500:]}")
    return seconds, usage.ru_maxrss, text


def tool_row(run: str, cores: list[int], scratch: str) -> dict[str, Any]:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "build", "dev-site"),
                                                       os.path.join(ROOT, "src"), os.environ.get("PYTHONPATH", "")]))
    command = [sys.executable, "-m", "tarnex.deconvolve", run, "--spectrum", "ms1", "--peaks",
               os.path.join(scratch, "peaks.csv"), "--output", os.path.join(scratch, "out.mzML"),
               "--jobs", str(len(cores))]
    seconds, rss, text = timed(command, cores, env)
    return {"spectra": len(text.splitlines()), "seconds": seconds, "rss_kib": rss}


def peer_row(python: str, run: str, cores: list[int], scratch: str) -> dict[str, Any]:
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    command = [python, os.path.abspath(__file__), "--peer", run, os.path.join(scratch, "picked.mzML")]
    seconds, rss, text = timed(command, cores, env)
    report = next(line for line in reversed(text.splitlines()) if line.startswith("{"))  # pyopenms prints too
    return {**json.loads(report), "seconds": seconds, "rss_kib": rss}


def core_sets(text: str) -> list[list[int]]:
    usable = sorted(os.sched_getaffinity(0))
    return [usable if item == "all" else usable[:int(item)] for item in text.split(",")]


def cpu_model() -> str:
    with open("/proc/cpuinfo") as f:
        return next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "unknown")


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--scans", type=int, default=2000)
    parser.add_argument("--small", type=int, default=200, help="scans of the run that shows memory against size")
    parser.add_argument("--measured", default=MEASURED)
    parser.add_argument("--cores", default="1,all", help="core counts, comma-separated ('all': every usable core)")
    parser.add_argument("--peer-python", default=PEER_PYTHON)
    parser.add_argument("--peer", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peer:
        peer(*args.peer)
        return
    has_peer = os.path.exists(args.peer_python)
    print(f"machine: {cpu_model()}, nproc {os.cpu_count()}, {len(os.sched_getaffinity(0))} usable cores")
    print(f"{'input':<34} {'who':<5} {'cores':>5} {'spectra':>7} {'seconds':>8} {'spectra/s':>9} {'peak RSS MiB':>12}")
    with tempfile.TemporaryDirectory() as scratch:
        runs = []
        if os.path.exists(args.measured):
            runs.append((os.path.basename(args.measured)[:34], args.measured))
        for scans in (args.small, args.scans):
            path = os.path.join(scratch, f"simulated{scans}.mzML")
            samples = write_run(path, scans)
            runs.append((f"simulated, {scans} x {samples} samples", path))
        for label, run in runs:
            for cores in core_sets(args.cores):
                rows = [("tool", tool_row(run, cores, scratch))]
                if has_peer:
                    rows.append(("peer", peer_row(args.peer_python, run, cores, scratch)))
                for who, r in rows:
                    print(f"{label:<34} {who:<5} {len(cores):>5} {r['spectra']:>7} {r['seconds']:>8.2f} "
                          f"{r['spectra'] / r['seconds']:>9.2f} {r['rss_kib'] / 1024:>12.1f}", flush=True)
    if not has_peer:
        print(f"peer: {args.peer_python} not found, not timed")


if __name__ == "__main__":
    main()
