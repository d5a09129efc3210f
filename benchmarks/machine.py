"""The machine the figures come from, and its memory bandwidth measured in the same run."""

from __future__ import annotations

import os
import platform
import statistics
import time

import numpy as np


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def describe(module):
    import scipy

    try:
        usable = len(os.sched_getaffinity(0))
    except AttributeError:
        usable = os.cpu_count()
    return {
        "cpu": cpu_model(),
        "cores": os.cpu_count(),
        "usable_cores": usable,
        "python": platform.python_version(),
        "numpy": np.__version__,
        "scipy": scipy.__version__,
        "module": module.__file__,
    }


def copy_bandwidth(megabytes, repeat):
    """Bytes read plus bytes written per second by one thread copying one large array to another.

    The destination is written once before timing so that page faults are not counted.
    """
    n = megabytes * (1 << 20) // 8
    src = np.ones(n)
    dst = np.empty_like(src)
    np.copyto(dst, src)
    times = []
    for _ in range(max(repeat, 3)):
        t0 = time.perf_counter()
        np.copyto(dst, src)
        times.append(time.perf_counter() - t0)
    seconds = statistics.median(times)
    return {"bytes": 2 * src.nbytes, "seconds": seconds, "bytes_per_second": 2 * src.nbytes / seconds}

