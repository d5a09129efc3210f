"""Side-by-side timing: the contenders run in turn within each repetition, medians reported."""

from __future__ import annotations

import math
import statistics
import threading
import time

import numpy as np


def run_together(bodies):
    """Seconds from the moment the threads running `bodies` are released together until the
    last has returned; the threads are started before the clock does."""
    start = threading.Barrier(len(bodies) + 1)

    def run(body):
        start.wait()
        body()

    workers = [threading.Thread(target=run, args=(body,)) for body in bodies]
    for w in workers:
        w.start()
    start.wait()
    t0 = time.perf_counter()
    for w in workers:
        w.join()
    return time.perf_counter() - t0


class Mismatch(AssertionError):
    """Two computations that must agree to the bit do not."""


def assert_identical(name, expected, actual):
    """Raise Mismatch unless the arrays agree in dtype, shape and every bit (NaNs where NaNs)."""
    if len(expected) != len(actual):
        raise Mismatch(f"{name}: {len(actual)} results, expected {len(expected)}")
    for i, (e, a) in enumerate(zip(expected, actual)):
        e = np.asarray(e)
        a = np.asarray(a)
        if e.dtype != a.dtype or e.shape != a.shape:
            raise Mismatch(f"{name}: item {i} is {a.dtype}{a.shape}, expected {e.dtype}{e.shape}")
        floating = e.dtype.kind == "f"
        if not np.array_equal(e, a, equal_nan=floating):
            same = e == a
            if floating:
                same |= np.isnan(e) & np.isnan(a)
            bad = np.flatnonzero(~same)
            raise Mismatch(f"{name}: item {i} differs in {len(bad)} of {e.size} elements "
                           f"(first at {bad[0]}: {a[bad[0]]!r}, expected {e[bad[0]]!r})")


def side_by_side(contenders, repeat, min_run=0.0):
    """Time each zero-argument callable `repeat` times, the contenders in turn in every round;
    return their medians (seconds a call) and the result of each one's last call.

    A callable whose first call takes less than `min_run` seconds has that call counted as a
    warm-up, and each of its runs then makes enough calls to last about `min_run`.
    """
    times = {name: [] for name in contenders}
    calls = dict.fromkeys(contenders, 1)
    results = {}
    first = True
    while any(len(t) < max(repeat, 1) for t in times.values()):
        for name, fn in contenders.items():
            if len(times[name]) >= max(repeat, 1):
                continue
            number = calls[name]
            t0 = time.perf_counter()
            for _ in range(number):
                results[name] = fn()
            seconds = (time.perf_counter() - t0) / number
            if first and seconds < min_run:
                calls[name] = math.ceil(min_run / max(seconds, 1e-7))
                continue
            times[name].append(seconds)
        first = False
    return {name: statistics.median(t) for name, t in times.items()}, results
