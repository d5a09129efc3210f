"""Throughput of several threads calling ML_EM_cy at once, each on its own copy of the data."""

from __future__ import annotations

import statistics

from .timing import run_together


def _own_copy(problem):
    return (problem.y.copy(), problem.offsets.copy(), problem.indices.copy(), problem.values.copy(),
            problem.sensitivity.copy())


def concurrent_calls(dc, problem, threads, calls, iterations):
    """Wall time for `threads` threads that each make `calls` ML_EM_cy calls, started together.

    Returns (seconds, results of every thread's last call).
    """
    data = [_own_copy(problem) for _ in range(threads)]
    results = [None] * threads

    def work(t):
        y, offsets, indices, values, sensitivity = data[t]
        for _ in range(calls):
            results[t] = dc.ML_EM_cy(y, offsets, indices, values, sensitivity, iterations)

    seconds = run_together([lambda t=t: work(t) for t in range(threads)])
    return seconds, results


def thread_scaling(dc, problem, counts, calls, iterations, repeat, check):
    """Calls per second for each thread count (median of `repeat` runs) and its ratio to one
    thread (`counts` must hold 1); `check` gets the last results of the threads of every run."""
    rows = {}
    for _ in range(max(repeat, 1)):
        for threads in counts:
            seconds, results = concurrent_calls(dc, problem, threads, calls, iterations)
            check(results)
            rows.setdefault(threads, []).append(threads * calls / seconds)
    medians = {threads: statistics.median(r) for threads, r in rows.items()}
    return {str(threads): {"calls_per_second": cps, "ratio": cps / medians[1]} for threads, cps in medians.items()}
