"""ML_EM_cy: results against the NumPy/SciPy reference, malformed inputs, lock release."""

from __future__ import annotations

import sys
import threading
import time

import numpy as np
import pytest

from helpers import entries, kernel_line, ml_em_line, module_frames, strided
from reference import ml_em_loop_reference, ml_em_reference

OUT_OF_BOUNDS = "Out of bounds on buffer access (axis 0)"
ARRAYS = ("y", "offsets", "indices", "values", "sensitivity")


def random_matrix(rng, n, max_row=7):
    """Rows of 0..max_row-1 entries, columns drawn from -n..n-1: negative, repeated, unsorted."""
    counts = rng.integers(0, max_row, size=n)
    offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    indices = rng.integers(-n, n, size=offsets[-1]).astype(np.int32)
    values = rng.uniform(0.05, 2.0, size=offsets[-1])
    return offsets, indices, values


def random_problem(seed, n=40):
    rng = np.random.default_rng(seed)
    offsets, indices, values = random_matrix(rng, n)
    return dict(
        y=rng.uniform(0.0, 50.0, size=n),
        offsets=offsets,
        indices=indices,
        values=values,
        sensitivity=rng.uniform(0.5, 1.5, size=n),
    )


def case_random(seed):
    return random_problem(seed)


def case_strided_and_reversed(seed):
    p = random_problem(seed)
    steps = dict(y=3, offsets=-1, indices=2, values=-3, sensitivity=-2)
    return {name: strided(p[name], steps[name], -7) for name in ARRAYS}


def case_special_sensitivities(seed):
    p = random_problem(seed, n=12)
    p["sensitivity"] = np.array([0.0, -1.0, np.nan, 1e-13, 1e-300, -np.inf, np.inf, 5e-13, 1e-12, 2.0, -0.0, 3.0])
    return p


def case_no_sensitivity(seed):
    p = random_problem(seed)
    p["sensitivity"] = None
    return p


def case_long_sensitivity_and_surplus_rows(seed):
    p = random_problem(seed)
    rng = np.random.default_rng(seed + 100)
    p["sensitivity"] = np.concatenate([p["sensitivity"], [0.0, np.nan, -5.0]])
    extra = p["offsets"][-1] + np.array([3, 1, 4])
    p["offsets"] = np.concatenate([p["offsets"], extra]).astype(np.int64)
    p["indices"] = np.concatenate([p["indices"], rng.integers(0, 40, 4)]).astype(np.int32)
    p["values"] = np.concatenate([p["values"], rng.uniform(0, 1, 4)])
    return p


def case_shifted_and_falling_offsets(seed):
    # Offsets that start past 0, rows whose start lies above their end (empty) and
    # rows that reuse entries of other rows, and negative entry positions from the end.
    rng = np.random.default_rng(seed)
    n, nnz = 30, 90
    p = random_problem(seed, n=n)
    p["indices"] = rng.integers(-n, n, size=nnz).astype(np.int32)
    p["values"] = rng.uniform(0.05, 2.0, size=nnz)
    offsets = rng.integers(0, nnz + 1, size=n + 1)
    offsets[0] = 5
    offsets[3], offsets[4] = -4, 2  # entries -4, -3, -2, -1, 0, 1
    offsets[7], offsets[8] = 60, 10  # empty
    p["offsets"] = offsets.astype(np.int64)
    return p


def case_all_rows_empty(seed):
    p = random_problem(seed, n=10)
    p.update(offsets=np.full(11, 4, dtype=np.int64), indices=np.array([1, 2], np.int32), values=np.array([1.0, 2.0]))
    return p


def case_no_entries_none_arrays(seed):
    # Empty rows never touch indices or values, so None there is no error.
    p = random_problem(seed, n=10)
    p.update(offsets=np.zeros(11, dtype=np.int64), indices=None, values=None)
    return p


def case_zero_measurements(seed):
    p = random_problem(seed)
    p["y"][::3] = 0.0
    p["values"][::5] = 0.0
    return p


def case_single_bin(seed):
    return dict(
        y=np.array([7.5]),
        offsets=np.array([0, 3], np.int64),
        indices=np.array([0, -1, 0], np.int32),
        values=np.array([0.5, 0.25, 0.125]),
        sensitivity=np.array([0.75]),
    )


CASES = [
    case_random,
    case_strided_and_reversed,
    case_special_sensitivities,
    case_no_sensitivity,
    case_long_sensitivity_and_surplus_rows,
    case_shifted_and_falling_offsets,
    case_all_rows_empty,
    case_no_entries_none_arrays,
    case_zero_measurements,
    case_single_bin,
]


def copies(problem):
    return {name: (None if a is None else a.copy()) for name, a in problem.items()}


def assert_unchanged(problem, before):
    for name in ARRAYS:
        if before[name] is None:
            assert problem[name] is None
        else:
            assert np.array_equal(problem[name], before[name], equal_nan=True), name


def call(dc, p, iterations, **options):
    return dc.ML_EM_cy(p["y"], p["offsets"], p["indices"], p["values"], p["sensitivity"], iterations, **options)


@pytest.mark.parametrize("iterations", [1, 2, 25])
@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("make", CASES, ids=lambda f: f.__name__[5:])
def test_matches_reference(dc, make, seed, iterations):
    p = make(seed)
    before = copies(p)
    result = call(dc, p, iterations)
    expected = ml_em_reference(p["y"], p["offsets"], p["indices"], p["values"], p["sensitivity"], iterations)
    assert type(result) is np.ndarray and result.dtype == np.float64 and result.shape == (len(p["y"]),)
    assert np.array_equal(result, expected, equal_nan=True)
    for name in ARRAYS:
        assert p[name] is None or not np.shares_memory(result, p[name])
    assert_unchanged(p, before)


@pytest.mark.parametrize("make", CASES, ids=lambda f: f.__name__[5:])
def test_vectorised_reference_matches_plain_loops(make):
    p = make(3)
    args = [p[name] for name in ARRAYS]
    assert np.array_equal(ml_em_reference(*args, 4), ml_em_loop_reference(*args, 4), equal_nan=True)


def test_default_iterations_is_30(dc):
    p = random_problem(5)
    result = dc.ML_EM_cy(p["y"], p["offsets"], p["indices"], p["values"], p["sensitivity"])
    assert np.array_equal(result, ml_em_reference(*[p[name] for name in ARRAYS], 30))


def test_no_sensitivity_equals_all_ones(dc):
    p = random_problem(6)
    with_ones = call(dc, dict(p, sensitivity=np.ones(len(p["y"]))), 10)
    without = call(dc, dict(p, sensitivity=None), 10)
    assert np.array_equal(with_ones, without)


def test_identity_one_pass(dc):
    rng = np.random.default_rng(7)
    n = 25
    y = rng.uniform(-3.0, 100.0, size=n)
    y[[2, 9]] = [0.0, -1e-12]
    offsets = np.arange(n + 1, dtype=np.int64)
    # Row i addresses column i once by its plain and once by its negative number.
    for indices in (np.arange(n, dtype=np.int32), np.arange(-n, 0, dtype=np.int32)):
        result = dc.ML_EM_cy(y, offsets, indices, np.ones(n), np.ones(n), 1)
        e = np.ones(n)
        assert np.array_equal(result, e * (y / (e + 1e-12)))


def test_no_entries_one_pass_gives_zero(dc):
    y = np.array([1.0, 2.0, 0.0, -4.0])
    result = dc.ML_EM_cy(y, np.zeros(5, np.int64), np.zeros(0, np.int32), np.zeros(0), np.ones(4), 3)
    assert np.array_equal(result, np.zeros(4))


@pytest.mark.parametrize("iterations", [0, -1, -(2**31)])
def test_no_pass_gives_ones(dc, iterations):
    p = random_problem(8)
    assert np.array_equal(call(dc, p, iterations), np.ones(len(p["y"])))
    # Even a malformed matrix is never read when no pass runs.
    bad = dict(p, offsets=None, indices=np.array([10**6], np.int32), sensitivity=np.zeros(0))
    assert np.array_equal(call(dc, bad, iterations), np.ones(len(p["y"])))


@pytest.mark.parametrize(
    "arrays",
    [
        (None, None, None, None, None),
        (np.zeros(0), np.zeros(0, np.int64), np.zeros(0, np.int32), np.zeros(0), np.zeros(0)),
        (np.zeros(0), np.array([5, 2], np.int64), None, np.ones(3), None),
    ],
    ids=["none", "empty", "mixed"],
)
def test_empty_y_gives_empty_result(dc, arrays):
    y = np.zeros(0)
    result = dc.ML_EM_cy(y, *arrays[1:], 10)
    assert type(result) is np.ndarray and result.dtype == np.float64 and result.shape == (0,)


@pytest.mark.parametrize(
    "options",
    [
        dict(reg_tikhonov=True),
        dict(reg_tikhonov=None),
        dict(reg_tikhonov_lambda=0.0),
        dict(reg_tikhonov_lambda=-1e300),
        dict(reg_tikhonov_lambda=float("nan")),
        dict(use_sensitivity=True),
        dict(use_sensitivity=None),
        dict(reg_tikhonov=True, reg_tikhonov_lambda=10.0, use_sensitivity=True),
    ],
)
def test_options_do_not_change_result(dc, options):
    p = random_problem(9)
    assert np.array_equal(call(dc, p, 12, **options), call(dc, p, 12))


def test_result_is_new_each_call(dc):
    p = random_problem(10)
    first, second = call(dc, p, 3), call(dc, p, 3)
    assert not np.shares_memory(first, second)


# Malformed inputs: the pass stops at the failing access and the error reaches the caller.

IN_PASSES = [("ML_EM_cy", ml_em_line.passes), ("ML_EM_cy", ml_em_line.definition)]
FORWARD = entries(("forward", kernel_line.forward), *IN_PASSES)
SENSITIVITY = entries(("apply_sensitivity", kernel_line.apply_sensitivity), *IN_PASSES)


def bad_column_too_large(p):
    p["indices"][len(p["indices"]) // 2] = len(p["y"])


def bad_column_too_negative(p):
    p["indices"][-1] = -len(p["y"]) - 1


def bad_offsets_too_short(p):
    p["offsets"] = p["offsets"][:-1].copy()


def bad_offsets_none(p):
    p["offsets"] = None


def bad_indices_none(p):
    p["indices"] = None


def bad_values_none(p):
    p["values"] = None


def bad_indices_shorter_than_values(p):
    p["indices"] = p["indices"][:-2].copy()


def bad_values_shorter_than_indices(p):
    p["values"] = p["values"][:-1].copy()


def bad_sensitivity_short(p):
    p["sensitivity"] = p["sensitivity"][:-1].copy()


def bad_sensitivity_empty(p):
    p["sensitivity"] = np.zeros(0)


MALFORMED = [
    (bad_column_too_large, FORWARD),
    (bad_column_too_negative, FORWARD),
    (bad_offsets_too_short, FORWARD),
    (bad_offsets_none, FORWARD),
    (bad_indices_none, FORWARD),
    (bad_values_none, FORWARD),
    (bad_indices_shorter_than_values, FORWARD),
    (bad_values_shorter_than_indices, FORWARD),
    (bad_sensitivity_short, SENSITIVITY),
    (bad_sensitivity_empty, SENSITIVITY),
]


def well_formed(seed=11, n=20):
    # Every row non-empty, so that any access to a missing matrix array fails.
    rng = np.random.default_rng(seed)
    p = random_problem(seed, n=n)
    counts = rng.integers(1, 5, size=n)
    p["offsets"] = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    p["indices"] = rng.integers(-n, n, size=p["offsets"][-1]).astype(np.int32)
    p["values"] = rng.uniform(0.1, 1.0, size=p["offsets"][-1])
    return p


def argument_refcounts(p):
    return {name: sys.getrefcount(p[name]) for name in ARRAYS if p[name] is not None}


@pytest.mark.parametrize("spoil, expected", MALFORMED, ids=lambda v: v.__name__[4:] if callable(v) else "")
def test_malformed_input_raises(dc, capfd, spoil, expected):
    p = well_formed()
    spoil(p)
    before = copies(p)
    refs = argument_refcounts(p)
    for _ in range(3):
        with pytest.raises(IndexError) as excinfo:
            call(dc, p, 4)
        assert str(excinfo.value) == OUT_OF_BOUNDS
        assert module_frames(excinfo) == expected
        del excinfo
    assert argument_refcounts(p) == refs
    assert_unchanged(p, before)
    assert capfd.readouterr().err == ""


def test_y_none_fails_making_working_arrays(dc):
    p = well_formed()
    p["y"] = None
    refs = argument_refcounts(p)
    with pytest.raises(ValueError) as excinfo:
        call(dc, p, 4)
    assert str(excinfo.value) == "Buffer has wrong number of dimensions (expected 1, got 0)"
    assert module_frames(excinfo) == entries(("ML_EM_cy", ml_em_line.estimate), ("ML_EM_cy", ml_em_line.definition))
    del excinfo
    assert argument_refcounts(p) == refs


@pytest.mark.parametrize("malformed", [False, True])
def test_buffers_released(dc, malformed):
    # bytearray-backed arrays refuse to resize while a buffer export is alive.
    p = well_formed()
    backing = {}
    for name in ARRAYS:
        raw = bytearray(p[name].tobytes())
        backing[name] = raw
        p[name] = np.frombuffer(raw, dtype=p[name].dtype)
    if malformed:
        p["indices"][0] = 10**6
        with pytest.raises(IndexError):
            call(dc, p, 2)
    else:
        call(dc, p, 2)
    p.clear()
    for raw in backing.values():
        raw.extend(b"\0" * 8)


# Lock release and concurrent calls.


def ring_problem(n, seed):
    rng = np.random.default_rng(seed)
    rows = np.arange(n)
    indices = np.stack([rows - 1, rows, (rows + 1) % n], axis=1).ravel().astype(np.int32)
    values = np.tile(rng.uniform(0.1, 1.0, size=3), n)
    return dict(
        y=rng.uniform(1.0, 100.0, size=n),
        offsets=np.arange(0, 3 * n + 1, 3, dtype=np.int64),
        indices=indices,
        values=values,
        sensitivity=rng.uniform(0.5, 1.5, size=n),
    )


@pytest.mark.timeout(300)
def test_lock_released_during_passes(dc):
    # Released, this thread runs while the call works, and reads the calling thread's CPU time
    # in the middle of the call; held, it could read it only before the passes began or after
    # they ended. The call is made to cost about half a second of CPU time from a short one's
    # (the work it does, which a busy machine does not shrink as it would a span of the clock).
    p = ring_problem(200_000, 12)
    started = time.process_time()
    call(dc, p, 10)
    iterations = max(20, int(10 * 0.5 / max(time.process_time() - started, 1e-6)))
    seen, ready, done = {}, threading.Event(), threading.Event()

    def worker():
        seen["clock"] = time.pthread_getcpuclockid(threading.get_ident())
        seen["before"] = time.clock_gettime(seen["clock"])
        ready.set()
        call(dc, p, iterations)
        seen["after"] = time.clock_gettime(seen["clock"])
        done.set()

    thread = threading.Thread(target=worker)
    thread.start()
    ready.wait()
    looks = []
    while not done.is_set():
        looks.append(time.clock_gettime(seen["clock"]))
    thread.join()
    work = seen["after"] - seen["before"]
    assert any(0.25 * work < look - seen["before"] < 0.75 * work for look in looks)


def test_concurrent_calls_equal_serial(dc):
    problems = [random_problem(seed, n=20_000) for seed in range(4)]
    serial = [call(dc, p, 40) for p in problems]
    barrier = threading.Barrier(len(problems))
    results = [None] * len(problems)

    def worker(i):
        barrier.wait()
        results[i] = call(dc, problems[i], 40)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(problems))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, serial):
        assert np.array_equal(got, want, equal_nan=True)
