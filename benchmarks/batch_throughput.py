"""Throughput of the batch machinery over a simulated profile mzML run, on 1 core and on all.

    python benchmarks/batch_throughput.py [--scans N] [--iterations N] [--runs 1x1,8x1,8x8] [--keep FILE]

Writes a run of N simulated Orbitrap-like profile scans (isotope patterns with FWHM = k (m/z)^1.5
on a grid uniform in frequency, Poisson noise, a seed per scan) with the tool's mzML writer,
then for each configuration CORESxWORKERS (the process's affinity mask cut to CORES usable
cores, WORKERS worker processes sharing them) starts a new process that reads the scans one after another,
deconvolves each with richardson_lucy_cy in the worker pool and takes the estimates back in
order. Timed by the wall clock from the process's start to its exit (interpreter, imports and
worker start included); peak RSS of the parent and of the largest worker. Until the run is
wired to the pool this times reading and deconvolution, not the peak analysis or the outputs.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import resource
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from typing import Any

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "src"))

K = 3.0e-6  # FWHM = k (m/z)^1.5: resolving power about 17000 at m/z 400
LOW, HIGH = 400.0, 430.0
SAMPLES_PER_FWHM = 6.0
COMPOUNDS = ((401.2, 1, 2.0e5), (409.7, 2, 1.2e5), (415.05, 1, 8.0e4), (422.3, 1, 3.0e5))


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
    from tarnex.deconvolve.batch.mzml_out import OutSpectrum, write_mzml
    from tarnex.deconvolve.batch.scans import ScanHeader

    mz = grid()

    def spectra() -> Iterator[OutSpectrum]:
        for i in range(scans):
            header = ScanHeader(f"controllerType=0 controllerNumber=1 scan={i + 1}", i + 1, 1, i * 0.01, "positive")
            yield OutSpectrum(header, mz, simulated_scan(mz, i))

    with open(path, "wb") as file:
        write_mzml(file, spectra(), scans, software_version="benchmark")
    return len(mz)


def deconvolve_scan(scan: Any) -> np.ndarray:
    from tarnex.utils.numerics.native import deconvolution

    axis = scan.spectrum.axis
    axis = axis if axis.flags.writeable else axis.copy()  # the module takes writable buffers, as the run does
    return deconvolution.richardson_lucy_cy(axis, scan.spectrum.counts, K, None, ITERATIONS)


ITERATIONS = int(os.environ.get("BATCH_ITERATIONS", "30"))  # the workers read it when they import this


def child(path: str, workers: int) -> None:
    """One whole process: read, deconvolve in the pool, take the estimates back."""
    from tarnex.deconvolve.batch.scans import iter_scans
    from tarnex.deconvolve.batch.selection import parse_selection
    from tarnex.deconvolve.batch.workers import map_ordered

    count = total = 0
    for estimate in map_ordered(deconvolve_scan, iter_scans([path], parse_selection("ms1")), workers=workers):
        count += 1
        total += float(estimate.sum())
    own = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    workers_peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss  # the largest reaped child
    print(json.dumps({"spectra": count, "sum": total, "rss_parent_kib": own, "rss_worker_kib": workers_peak}))


def timed(path: str, cores: int, workers: int, iterations: int) -> dict[str, Any]:
    env = dict(os.environ, BATCH_ITERATIONS=str(iterations))
    mask = sorted(os.sched_getaffinity(0))[:cores]
    started = time.perf_counter()
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", path, "--workers", str(workers)],
                          capture_output=True, text=True, env=env, check=True,
                          preexec_fn=lambda: os.sched_setaffinity(0, mask))
    seconds = time.perf_counter() - started
    result: dict[str, Any] = json.loads(done.stdout.splitlines()[-1])
    result.update(cores=cores, workers=workers, seconds=seconds, spectra_per_second=result["spectra"] / seconds)
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scans", type=int, default=2000)
    parser.add_argument("--iterations", type=int, default=ITERATIONS)
    cores = len(os.sched_getaffinity(0))
    parser.add_argument("--runs", default=f"1x1,{cores}x1,{cores}x{cores}",
                        help="CORESxWORKERS configurations to time, comma-separated")
    parser.add_argument("--workers", type=int, default=1, help=argparse.SUPPRESS)
    parser.add_argument("--keep", help="write the simulated run here (kept) instead of a temporary file")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.workers)
        return
    with tempfile.TemporaryDirectory() as scratch:
        path = args.keep or os.path.join(scratch, "simulated.mzML")
        started = time.perf_counter()
        samples = write_run(path, args.scans)
        print(f"simulated run: {args.scans} profile scans of {samples} samples, "
              f"{os.path.getsize(path) / 1e6:.1f} MB, written in {time.perf_counter() - started:.1f} s; "
              f"richardson_lucy_cy, {args.iterations} iterations a scan; {len(os.sched_getaffinity(0))} usable cores")
        print(f"{'cores':>5} {'workers':>7} {'seconds':>8} {'spectra/s':>10} {'parent RSS MiB':>15} "
              f"{'worker RSS MiB':>15}")
        sums = set()
        for run in args.runs.split(","):
            cores, workers = (int(part) for part in run.split("x"))
            r = timed(path, cores, workers, args.iterations)
            sums.add(r["sum"])
            print(f"{cores:>5} {workers:>7} {r['seconds']:>8.2f} {r['spectra_per_second']:>10.1f} "
                  f"{r['rss_parent_kib'] / 1024:>15.1f} {r['rss_worker_kib'] / 1024:>15.1f}")
        print("estimates identical in every configuration" if len(sums) == 1 else f"estimates DIFFER: {sums}")


if __name__ == "__main__":
    main()
