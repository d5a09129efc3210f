"""One ML_EM_cy call on 1, 2, 4 and 8 cores, the cores set by the calling thread's affinity mask.

The module runs as many threads as the mask allows (at most 8, and only for matrices large
enough), so narrowing the mask is the way to give one call fewer cores. Each core count is timed
in turn within every round; its bound is the bytes a pass must move over the copy bandwidth of as
many threads on the same cores.
"""

from __future__ import annotations

import os
import statistics
import time

import numpy as np

from .table import TIMING_COLUMNS, row
from .timing import run_together

CORE_COUNTS = (1, 2, 4, 8)
CORE_COLUMNS = (*TIMING_COLUMNS[:-1], 10)


def core_counts():
    """The counts of CORE_COUNTS this process has cores for."""
    return tuple(k for k in CORE_COUNTS if k <= len(os.sched_getaffinity(0)))


class on_cores:
    """The calling thread limited to the first `count` of its cores while inside."""

    def __init__(self, count):
        self.all = sorted(os.sched_getaffinity(0))
        self.count = count

    def __enter__(self):
        os.sched_setaffinity(0, self.all[:self.count])

    def __exit__(self, *exc):
        os.sched_setaffinity(0, self.all)


def copy_bandwidth(threads, megabytes, repeat):
    """Bytes read plus bytes written per second by `threads` threads each copying its own array
    of `megabytes` four times over (NumPy's copy runs without the interpreter lock), on the cores
    the caller may use. Every destination is written once before timing, so that page faults
    are not counted."""
    n = megabytes * (1 << 20) // 8
    copies = 4
    arrays = [(np.ones(n), np.ones(n)) for _ in range(threads)]
    times = []
    for _ in range(max(repeat, 3)):
        def copy(src, dst):
            for _ in range(copies):
                np.copyto(dst, src)

        times.append(run_together([lambda pair=pair: copy(*pair) for pair in arrays]))
    return 2 * 8 * n * copies * threads / statistics.median(times)


def core_scaling(dc, problem, iterations, repeat, bytes_a_pass, megabytes, check):
    """Median ms of one call on each core count, its ratio to one core and its pass over the bound;
    `check` is given every result, to hold it to the one-core result bit for bit."""
    p = problem
    counts = core_counts()
    times = {k: [] for k in counts}
    for _ in range(max(repeat, 1)):
        for k in counts:
            with on_cores(k):
                t0 = time.perf_counter()
                result = dc.ML_EM_cy(p.y, p.offsets, p.indices, p.values, p.sensitivity, iterations)
                times[k].append(time.perf_counter() - t0)
            check(result)
    out = {}
    for k in counts:
        with on_cores(k):
            bandwidth = copy_bandwidth(k, megabytes, repeat)
        seconds = statistics.median(times[k])
        bound = bytes_a_pass / bandwidth
        out[str(k)] = {"ms": seconds * 1e3, "ratio": statistics.median(times[1]) / seconds,
                       "bandwidth": bandwidth, "bound_pass_ms": bound * 1e3,
                       "pass_over_bound": seconds / iterations / bound}
    return out


def core_rows(figures, case, settings):
    lines = [row(f"one ML_EM_cy call on k cores (mask), {settings['iterations']} iterations",
                 "ms/call", "bound ms", "pass/bound", "x 1 core", widths=CORE_COLUMNS)]
    for k, r in figures.items():
        label = f"{k} core{'s' if k != '1' else ''} (copy bandwidth {r['bandwidth'] / 1e9:.1f} GB/s)"
        lines.append(row(label, f"{r['ms']:.2f}", f"{r['bound_pass_ms']:.3f}", f"{r['pass_over_bound']:.2f}",
                         f"{r['ratio']:.2f}", widths=CORE_COLUMNS))
    return lines
