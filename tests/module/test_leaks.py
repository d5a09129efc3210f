"""References, buffer exports and memory over many calls, on success and on every failure path.

Each case is one call of a module function with arguments that either succeed or fail at a
chosen point of the work: binding, conversion, type tests, buffer holds and views, NumPy calls,
the builder's rows and the solver's kernels. Repeating a case must leave the arguments' reference
counts as they were, leave no buffer exported and not grow memory.
"""

from __future__ import annotations

import array
import gc
import os
import sys
import tracemalloc

import numpy as np
import psutil
import pytest

OUT_OF_BOUNDS = "Out of bounds on buffer access (axis 0)"
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


class Fake:
    """A stand-in for `np` that forwards everything to NumPy except the attributes given."""

    def __init__(self, **overrides):
        self.__dict__.update(overrides)

    def __getattr__(self, name):
        return getattr(np, name)


def raising(*args, **kwargs):
    raise RuntimeError("injected")


def backed(values, dtype):
    """An ndarray over a bytearray, and the bytearray, which refuses to resize while exported."""
    raw = bytearray(np.asarray(values, dtype=dtype).tobytes())
    return np.frombuffer(raw, dtype=dtype), raw


def solver_problem(n):
    rng = np.random.default_rng(n)
    counts = rng.integers(1, 4, size=n)
    offsets = np.concatenate([[0], np.cumsum(counts)])
    return dict(
        y=rng.uniform(1.0, 10.0, n),
        offsets=offsets,
        indices=rng.integers(-n, n, size=offsets[-1]),
        values=rng.uniform(0.1, 1.0, offsets[-1]),
        sensitivity=rng.uniform(0.5, 1.5, n),
    )


SOLVER_DTYPES = dict(y=np.float64, offsets=np.int64, indices=np.int32, values=np.float64,
                     sensitivity=np.float64)


def solver_args(n, spoil=None):
    """Keyword arguments of ML_EM_cy over bytearrays, and the bytearrays."""
    p = solver_problem(n)
    if spoil is not None:
        spoil(p)
    args, owners = {}, []
    for name, dtype in SOLVER_DTYPES.items():
        value = p[name]
        if value is None:
            args[name] = None
            continue
        if isinstance(value, np.ndarray) and value.dtype != np.dtype(dtype) and value.dtype.kind == "f" \
                and np.dtype(dtype).kind == "f":
            args[name], raw = backed(value, value.dtype)  # a deliberate wrong float type
        else:
            args[name], raw = backed(value, dtype)
        owners.append(raw)
    args["iterations"] = 2
    return args, owners


def rl_args(n, nx=None, readonly_x=False):
    nx = n if nx is None else nx
    x, raw_x = backed(np.linspace(100.0, 400.0, nx), np.float64)
    y, raw_y = backed(np.linspace(1.0, 5.0, n), np.float64)
    s, raw_s = backed(np.ones(n), np.float64)
    if readonly_x:
        x = x.view()
        x.flags.writeable = False
    # Rows of about 40 entries at 200 samples.
    return dict(x=x, y=y, k=0.01, sensitivity=s, iterations=2), [raw_x, raw_y, raw_s]


def builder_args(n, nsigma=2.0, sigma_length=None, sigma_type="d"):
    axis = array.array("d", np.linspace(0.0, 10.0, n))
    m = n if sigma_length is None else sigma_length
    sigma = array.array(sigma_type, [0.2] * m)
    return dict(axis=axis, sigma=sigma, nsigma=nsigma), [axis, sigma]


# Each case: (function name, argument maker taking a size, np replacement or None,
# expected (exception type, message) or None for success). Argument makers return the
# keyword arguments and the objects to resize afterwards.
def _bad_column(p):
    p["indices"][len(p["indices"]) // 2] = 10**6


def _short_sensitivity(p):
    p["sensitivity"] = p["sensitivity"][:-1]


def _float32_sensitivity(p):
    p["sensitivity"] = p["sensitivity"].astype(np.float32)


CASES = {
    "solver ok": ("ML_EM_cy", lambda n: solver_args(n), None, None),
    "solver too many positional": (
        "ML_EM_cy", lambda n: solver_args(n), None,
        (TypeError, "ML_EM_cy() takes at most 9 positional arguments (10 given)")),
    "solver unknown keyword": (
        "ML_EM_cy", lambda n: solver_args(n), None,
        (TypeError, "ML_EM_cy() got an unexpected keyword argument 'z'")),
    "solver iterations not an integer": (
        "ML_EM_cy", lambda n: ({**solver_args(n)[0], "iterations": "x"}, []), None,
        (TypeError, "an integer is required")),
    "solver y a list": (
        "ML_EM_cy", lambda n: ({**solver_args(n)[0], "y": [1.0] * n}, []), None,
        (TypeError, "Argument 'y' has incorrect type (expected numpy.ndarray, got list)")),
    "solver flag not a bool": (
        "ML_EM_cy", lambda n: ({**solver_args(n)[0], "reg_tikhonov": 1}, []), None,
        (TypeError, "Argument 'reg_tikhonov' has incorrect type (expected bool, got int)")),
    "solver last hold refused": (
        "ML_EM_cy", lambda n: solver_args(n, _float32_sensitivity), None,
        (ValueError, "Buffer dtype mismatch, expected 'float64_t' but got 'float'")),
    "solver kernel index error": (
        "ML_EM_cy", lambda n: solver_args(n, _bad_column), None, (IndexError, OUT_OF_BOUNDS)),
    "solver sensitivity index error": (
        "ML_EM_cy", lambda n: solver_args(n, _short_sensitivity), None, (IndexError, OUT_OF_BOUNDS)),
    "solver empty_like raises": (
        "ML_EM_cy", lambda n: solver_args(n), dict(empty_like=raising), (RuntimeError, "injected")),
    "solver last working array refused": (
        "ML_EM_cy", lambda n: solver_args(n),
        dict(empty_like=(lambda calls: lambda a: np.empty(len(a)) if next(calls) % 3 else np.empty((len(a), 1)))(
            iter(range(1, 10**9)))),
        (ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)")),
    "builder ok": ("build_gaussian_response", lambda n: builder_args(n), None, None),
    "builder sigma short": (
        "build_gaussian_response", lambda n: builder_args(n, sigma_length=n // 2), None,
        (IndexError, OUT_OF_BOUNDS)),
    "builder sigma refused": (
        "build_gaussian_response", lambda n: builder_args(n, sigma_type="f"), None,
        (ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'")),
    "builder nsigma not a real": (
        "build_gaussian_response", lambda n: builder_args(n, nsigma="x"), None,
        (TypeError, "must be real number, not str")),
    "builder searchsorted raises": (
        "build_gaussian_response", lambda n: builder_args(n), dict(searchsorted=raising),
        (RuntimeError, "injected")),
    "builder last asarray raises": (
        "build_gaussian_response", lambda n: builder_args(n),
        dict(asarray=lambda a, dtype: raising() if dtype is np.float64 else np.asarray(a, dtype=dtype)),
        (RuntimeError, "injected")),
    "richardson-lucy ok": ("richardson_lucy_cy", lambda n: rl_args(n), None, None),
    "richardson-lucy x short": (
        "richardson_lucy_cy", lambda n: rl_args(n, nx=n - 1), None, (IndexError, OUT_OF_BOUNDS)),
    "richardson-lucy x long": (
        "richardson_lucy_cy", lambda n: rl_args(n, nx=n + 1), None, (IndexError, OUT_OF_BOUNDS)),
    "richardson-lucy x read-only": (
        "richardson_lucy_cy", lambda n: rl_args(n, readonly_x=True), None,
        (ValueError, "buffer source array is read-only")),
    "richardson-lucy k not a real": (
        "richardson_lucy_cy", lambda n: ({**rl_args(n)[0], "k": None}, []), None,
        (TypeError, "must be real number, not NoneType")),
    "richardson-lucy solver ones_like raises": (
        "richardson_lucy_cy", lambda n: rl_args(n), dict(ones_like=raising), (RuntimeError, "injected")),
}


def invoke(dc, name, args, expected):
    """One call; too-many-positional and unknown-keyword cases alter the argument list."""
    func = getattr(dc, name)
    if expected is not None and "positional arguments" in expected[1]:
        values = list(args.values())
        call = lambda: func(*values, False, 0.001, False, None)  # noqa: E731
    elif expected is not None and "unexpected keyword" in expected[1]:
        call = lambda: func(**args, z=1)  # noqa: E731
    else:
        call = lambda: func(**args)  # noqa: E731
    if expected is None:
        return call()
    try:
        call()
    except expected[0] as error:
        assert str(error) == expected[1]
    else:
        raise AssertionError("no exception")
    return None


@pytest.fixture
def numpy_as(dc):
    """Rebinds the module's `np` for one test and restores it afterwards."""
    original = dc.np

    def rebind(overrides):
        dc.np = np if overrides is None else Fake(**overrides)

    yield rebind
    dc.np = original


def tracked(args):
    """The arguments whose reference counts say something (not shared singletons)."""
    return {k: v for k, v in args.items()
            if v is not None and not isinstance(v, (bool, int)) and not (isinstance(v, str) and len(v) < 2)}


@pytest.mark.parametrize("case", CASES)
def test_references_and_exports_are_released(dc, numpy_as, case):
    name, make, overrides, expected = CASES[case]
    args, owners = make(40)
    numpy_as(overrides)
    watched = tracked(args)
    invoke(dc, name, args, expected)  # first-use caches of NumPy and the module fill here
    before = {k: sys.getrefcount(v) for k, v in watched.items()}
    numpy_refs = sys.getrefcount(dc.np)
    for _ in range(50):
        result = invoke(dc, name, args, expected)
    del result
    after = {k: sys.getrefcount(v) for k, v in watched.items()}
    numpy_after = sys.getrefcount(dc.np)  # outside the assert, which would hold its operands
    assert after == before
    assert numpy_after == numpy_refs
    # Nothing may still export a buffer of the arguments: every owner resizes.
    del watched
    args.clear()
    gc.collect()
    for owner in owners:
        owner.extend(bytes(8) if isinstance(owner, bytearray) else array.array(owner.typecode, [0]))


def run_many(dc, name, make, expected, count, n):
    for _ in range(count):
        args, owners = make(n)
        result = invoke(dc, name, args, expected)
        del result, args, owners


@pytest.mark.parametrize("case", CASES)
def test_python_memory_does_not_grow(dc, numpy_as, case):
    name, make, overrides, expected = CASES[case]
    numpy_as(overrides)
    run_many(dc, name, make, expected, 50, 20)  # caches and warning registries fill here
    gc.collect()
    tracemalloc.start()
    growth = []
    try:
        run_many(dc, name, make, expected, 50, 20)
        for _ in range(3):
            gc.collect()
            start, _ = tracemalloc.get_traced_memory()
            run_many(dc, name, make, expected, 400, 20)
            gc.collect()
            end, _ = tracemalloc.get_traced_memory()
            growth.append(end - start)
    finally:
        tracemalloc.stop()
    # A leak grows every block: one leaked float or tuple per call by 10 kB or more, an array
    # by 40 kB or more. Interpreter free lists and caches grow some blocks only.
    assert min(growth) < 8 * 1024, growth


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's quarantine holds freed memory on purpose")
@pytest.mark.parametrize("case", CASES)
def test_resident_memory_does_not_grow(dc, numpy_as, case):
    # Native allocations (the builder's buffers, views, holds) are not traced by tracemalloc;
    # the process's resident size shows them. At these sizes each array the module makes or
    # holds is at least 16 kB (the solver's) or the builder's result is about 100 kB, so a
    # leak of one per call grows 500 calls by 8 MB or more.
    name, make, overrides, expected = CASES[case]
    numpy_as(overrides)
    n = 2000 if name == "ML_EM_cy" else 200
    process = psutil.Process()
    run_many(dc, name, make, expected, 100, n)
    gc.collect()
    start = process.memory_info().rss
    run_many(dc, name, make, expected, 500, n)
    gc.collect()
    grown = process.memory_info().rss - start
    assert grown < 4 * 1024 * 1024, f"resident size grew by {grown} bytes"
