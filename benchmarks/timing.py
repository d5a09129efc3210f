"""Side-by-side timing: the contenders run in turn within each repetition, medians reported."""

from __future__ import annotations

import statistics
import time

import numpy as np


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


def side_by_side(contenders, repeat):
    """Run each zero-argument callable once per repetition, in turn; return their medians (s)
    and their results from the last repetition."""
    times = {name: [] for name in contenders}
    results = {}
    for _ in range(max(repeat, 1)):
        for name, fn in contenders.items():
            t0 = time.perf_counter()
            results[name] = fn()
            times[name].append(time.perf_counter() - t0)
    return {name: statistics.median(t) for name, t in times.items()}, results
