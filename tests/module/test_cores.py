"""One call on several cores: rows split into blocks between threads, every bit as on one core.

The number of threads follows the calling thread's CPU affinity mask (at most 8), so the tests set
that mask around a call. Matrices are large enough for every thread to get a block.
"""
from __future__ import annotations

import hashlib
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse

CORES = sorted(os.sched_getaffinity(0))
THREAD_COUNTS = (1, 2, 3, 4, 8)
ITERATIONS = 4


def on_cores(count):
    """Context: the calling thread limited to `count` of its cores (skips when it has fewer)."""

    class Mask:
        def __enter__(self):
            if count > len(CORES):
                pytest.skip(f"needs {count} usable cores")
            os.sched_setaffinity(0, CORES[:count])

        def __exit__(self, *exc):
            os.sched_setaffinity(0, CORES)

    return Mask()


def scipy_ml_em(y, offsets, indices, values, sensitivity, iterations):
    """ML-EM by SciPy's CSR products, which take rows in order and entries in storage order."""
    n = len(y)
    columns = np.where(indices < 0, indices + n, indices)
    R = scipy.sparse.csr_matrix((values, columns, offsets - offsets[0]), shape=(n, n))
    estimate = np.ones(n)
    with np.errstate(all="ignore"):
        for _ in range(iterations):
            ratio = y / (R.T @ estimate + 1e-12)
            correction = R @ ratio
            if sensitivity is not None:
                correction = correction / np.fmax(sensitivity, 1e-12)
            estimate = estimate * correction
    return estimate


def from_rows(first, counts, rng):
    """Rows that are runs of columns first[i], first[i] + 1, ... of counts[i] entries."""
    offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    starts = np.repeat(offsets[:-1], counts)
    indices = (np.repeat(first, counts) + np.arange(offsets[-1]) - starts).astype(np.int32)
    return offsets, indices


def band(n, rng, half_width=20):
    first = np.clip(np.arange(n) - half_width + rng.integers(-2, 3, n), 0, n - 1)
    counts = np.minimum(2 * half_width + 1 + rng.integers(-3, 4, n), n - first)
    return first, counts


def banded(n, rng):
    return from_rows(*band(n, rng), rng)


def banded_empty_rows(n, rng):
    # Every other row empty: whichever row a block starts at, it or the row before is empty.
    first, counts = band(n, rng)
    counts[::2] = 0
    return from_rows(first, counts, rng)


def banded_wide_rows(n, rng):
    # Every 700th row reaches 15000 columns back, across blocks: with three threads and more,
    # columns are touched by rows of three blocks.
    first, counts = band(n, rng)
    wide = np.arange(15_000, n, 700)
    first[wide] = wide - 15_000
    counts[wide] = 15_041
    return from_rows(first, counts, rng)


def scattered(n, rng):
    # Runs with columns moved a few places, some written negative (counted from the end), and
    # every 500th row also touching column 0: not runs, and column 0 is in every block.
    offsets, indices = banded(n, rng)
    moved = rng.random(len(indices)) < 0.3
    indices[moved] = np.clip(indices[moved] + rng.integers(-3, 4, moved.sum()), 0, n - 1)
    indices[::500] = 0
    negative = rng.random(len(indices)) < 0.1
    indices[negative] -= n
    return offsets, indices


def one_giant_row(n, rng):
    # Five rows, the first holding nearly every entry: most blocks are empty.
    counts = np.array([700_000, 1, 2, 1, 3])
    offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    return offsets, rng.integers(-5, 5, offsets[-1]).astype(np.int32)


MATRICES = {
    "banded": (40_000, banded),
    "banded, empty rows at every seam": (60_000, banded_empty_rows),
    "banded, rows across three blocks": (40_000, banded_wide_rows),
    "scattered columns, negative ones": (40_000, scattered),
    "more threads than rows": (5, one_giant_row),
}


@pytest.fixture(scope="module", params=MATRICES)
def problem(request):
    n, build = MATRICES[request.param]
    rng = np.random.default_rng(sorted(MATRICES).index(request.param))
    offsets, indices = build(n, rng)
    assert len(indices) >= 8 * 2**16  # enough entries for 8 threads
    p = dict(y=rng.uniform(0.0, 60.0, n), offsets=offsets, indices=indices,
             values=rng.uniform(0.05, 1.0, len(indices)), sensitivity=rng.uniform(0.5, 1.5, n))
    return p, scipy_ml_em(iterations=ITERATIONS, **p)


@pytest.mark.parametrize("threads", THREAD_COUNTS)
@pytest.mark.parametrize("weighted", [True, False], ids=["sensitivity", "no sensitivity"])
def test_threads_give_the_bits_of_one_thread(dc, problem, threads, weighted):
    p, expected = problem
    if not weighted:
        p = dict(p, sensitivity=None)
        expected = scipy_ml_em(iterations=ITERATIONS, **p)
    with on_cores(threads):
        got = dc.ML_EM_cy(**p, iterations=ITERATIONS)
    assert np.array_equal(got, expected, equal_nan=True)


@pytest.mark.parametrize("threads", [2, 8])
def test_threaded_calls_reject_a_bad_column_as_one_thread_does(dc, threads):
    rng = np.random.default_rng(3)
    offsets, indices = banded(40_000, rng)
    indices[len(indices) * 3 // 4] = 40_000  # one past the last column, in the last blocks
    p = dict(y=rng.uniform(0.0, 60.0, 40_000), offsets=offsets, indices=indices,
             values=rng.uniform(0.05, 1.0, len(indices)), sensitivity=None)
    with pytest.raises(IndexError, match=r"Out of bounds on buffer access \(axis 0\)"):
        with on_cores(threads):
            dc.ML_EM_cy(**p, iterations=2)


SUBPROCESS_CALL = textwrap.dedent("""
    import hashlib, json, os, resource, sys, threading
    import numpy as np
    cores, callers, headroom = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[4])
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cores])
    from tarnex.utils.numerics.native import deconvolution as dc
    p = dict(np.load(sys.argv[3]))
    if headroom:
        # Little address space left: a helper's stack may not fit, the call's arrays do.
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))
        resource.setrlimit(resource.RLIMIT_AS, (size + headroom * 2**20, resource.RLIM_INFINITY))

    def helpers():
        names = []
        for task in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{task}/comm") as comm:
                    names.append(comm.read().strip())
            except FileNotFoundError:  # a joined Python thread still leaving the system
                pass
        return names.count("deconv helper")

    results = [None] * callers

    def call(k):
        results[k] = dc.ML_EM_cy(p["y"], p["offsets"], p["indices"], p["values"], p["sensitivity"], 6)

    if callers == 1:
        call(0)  # on the main thread: a Python thread would need room for its stack too
    workers = [threading.Thread(target=call, args=(k,)) for k in range(callers if callers > 1 else 0)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    print(json.dumps({"helpers": helpers(),
                      "digests": sorted({hashlib.sha256(r.tobytes()).hexdigest() for r in results})}))
""")


@pytest.fixture(scope="module")
def saved_problem(tmp_path_factory):
    rng = np.random.default_rng(11)
    offsets, indices = banded(60_000, rng)
    p = dict(y=rng.uniform(0.0, 60.0, 60_000), offsets=offsets, indices=indices,
             values=rng.uniform(0.05, 1.0, len(indices)), sensitivity=rng.uniform(0.5, 1.5, 60_000))
    path = tmp_path_factory.mktemp("cores") / "problem.npz"
    np.savez(path, **p)
    return path, hashlib.sha256(scipy_ml_em(iterations=6, **p).tobytes()).hexdigest()


def run_with_cores(path, cores, callers, headroom_mb=0):
    if cores > len(CORES):
        pytest.skip(f"needs {cores} usable cores")
    arguments = [str(cores), str(callers), str(path), str(headroom_mb)]
    done = subprocess.run([sys.executable, "-c", SUBPROCESS_CALL, *arguments],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr  # a failure says why
    return json.loads(done.stdout)


@pytest.mark.parametrize("cores", [1, 2, 4])
def test_affinity_mask_sets_the_threads_and_not_the_bits(saved_problem, cores):
    path, expected = saved_problem
    report = run_with_cores(path, cores, callers=1)
    # The helpers stay in the pool after the call, named: one a core beyond the caller's own.
    assert report["helpers"] == cores - 1
    assert report["digests"] == [expected]


def test_concurrent_calls_share_one_budget_of_cores(saved_problem):
    # Twelve calls at once on four cores: no more than three helpers in all, whichever call
    # gets them, and every call exact.
    path, expected = saved_problem
    report = run_with_cores(path, 4, callers=12)
    assert report["helpers"] <= 3
    assert report["digests"] == [expected]


@pytest.mark.parametrize("headroom_mb", [6, 14])
def test_helpers_that_cannot_start_leave_their_share_to_the_others(saved_problem, headroom_mb):
    path, expected = saved_problem
    report = run_with_cores(path, 4, callers=1, headroom_mb=headroom_mb)
    assert report["helpers"] < 3
    assert report["digests"] == [expected]


FORKED_CALL = textwrap.dedent("""
    import hashlib, os, sys
    import numpy as np
    from tarnex.utils.numerics.native import deconvolution as dc
    p = dict(np.load(sys.argv[1]))

    def call():
        result = dc.ML_EM_cy(p["y"], p["offsets"], p["indices"], p["values"], p["sensitivity"], 6)
        return hashlib.sha256(result.tobytes()).hexdigest()

    parent = call()  # the parent's helpers now exist; a forked child has none of them
    read, write = os.pipe()
    child = os.fork()
    if child == 0:
        os.write(write, call().encode())
        os._exit(0)
    os.close(write)
    got = os.read(read, 64).decode()
    os.waitpid(child, 0)
    print(parent, got)
""")


def test_a_forked_child_solves_on_helpers_of_its_own(saved_problem):
    path, expected = saved_problem
    if len(CORES) < 2:
        pytest.skip("needs 2 usable cores")
    done = subprocess.run([sys.executable, "-c", FORKED_CALL, str(path)], capture_output=True, text=True,
                          timeout=120, check=True)
    assert done.stdout.split() == [expected, expected]
