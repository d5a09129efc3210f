"""The module-level `np` rebound to objects whose NumPy calls raise or return the wrong thing.

Every fault either gives the exact error that a bad NumPy result is documented to give, with the
module's traceback entries, or a result equal to an independent computation; and after the call
neither the arguments nor the objects the fake handed out are referenced by the module.
"""

from __future__ import annotations

import math
import sys

import numpy as np
import pytest

from helpers import entries, gaussian_line, kernel_line, ml_em_line, module_frames, richardson_lucy_line

OUT_OF_BOUNDS = "Out of bounds on buffer access (axis 0)"
N = 12


class FakeNumpy:
    """Forwards to NumPy except for the attributes given; records what its fakes returned."""

    def __init__(self, **overrides):
        self.__dict__.update(overrides)

    def __getattr__(self, name):
        return getattr(np, name)


@pytest.fixture
def fake_np(dc):
    """Rebinds `dc.np` for the test; the original binding is always restored."""
    original = dc.np

    def install(**overrides):
        dc.np = FakeNumpy(**overrides)
        return dc.np

    yield install
    dc.np = original


def raising(*args, **kwargs):
    raise ZeroDivisionError("from numpy")


def solver_args():
    rng = np.random.default_rng(3)
    offsets = np.arange(0, 2 * N + 1, 2, dtype=np.int64)
    return dict(y=rng.uniform(1, 9, N), offsets=offsets, indices=rng.integers(-N, N, 2 * N).astype(np.int32),
                values=rng.uniform(0.1, 1, 2 * N), sensitivity=rng.uniform(0.5, 1.5, N), iterations=3)


def builder_args():
    return dict(axis=np.linspace(0.0, 10.0, N), sigma=np.full(N, 0.6), nsigma=2.0)


def rl_args():
    return dict(x=np.linspace(100.0, 200.0, N), y=np.linspace(1.0, 3.0, N), k=0.02, sensitivity=None,
                iterations=3)


ARGS = dict(ML_EM_cy=solver_args, build_gaussian_response=builder_args, richardson_lucy_cy=rl_args)

# The Python entry's own traceback entry, at its definition line, outermost in every case below.
SOLVER_CALL = ("ML_EM_cy", ml_em_line.definition)
BUILDER_CALL = ("build_gaussian_response", gaussian_line.definition)
RL_CALL = ("richardson_lucy_cy", richardson_lucy_line.definition)


def nth_call(n, bad, good):
    """A fake that behaves like `good` except on its n-th call (counted from 1)."""
    count = [0]

    def fake(*args, **kwargs):
        count[0] += 1
        return bad(*args, **kwargs) if count[0] == n else good(*args, **kwargs)

    return fake


def as_strided_huge(a):
    # An ndarray that claims 2**40 elements over one: legal for NumPy, and each kernel
    # must stop at the first index the other arrays do not have.
    return np.lib.stride_tricks.as_strided(np.ones(1), shape=(2**40,), strides=(0,))


def read_only(a):
    out = np.empty_like(a)
    out.flags.writeable = False
    return out


def search_window(left, right):
    def searchsorted(a, v, side="left"):
        return left if side == "left" else right

    return searchsorted


FAULTS = [
    # (function, overrides, exception, message, traceback entries innermost first)
    ("ML_EM_cy", dict(ones_like=raising), ZeroDivisionError, "from numpy",
     [("ML_EM_cy", ml_em_line.estimate), SOLVER_CALL]),
    # empty_like makes predicted, ratio and correction in this order.
    ("ML_EM_cy", dict(empty_like=nth_call(3, raising, np.empty_like)), ZeroDivisionError, "from numpy",
     [("ML_EM_cy", ml_em_line.correction), SOLVER_CALL]),
    ("ML_EM_cy", dict(empty_like=nth_call(1, lambda a: 1.5, np.empty_like)), TypeError,
     "Cannot convert float to numpy.ndarray", [("ML_EM_cy", ml_em_line.predicted), SOLVER_CALL]),
    ("ML_EM_cy", dict(empty_like=nth_call(2, lambda a: memoryview(bytearray(8 * len(a))).cast("d"),
                                          np.empty_like)),
     TypeError, "Cannot convert memoryview to numpy.ndarray", [("ML_EM_cy", ml_em_line.ratio), SOLVER_CALL]),
    ("ML_EM_cy", dict(empty_like=nth_call(3, lambda a: np.empty(len(a), np.int64), np.empty_like)), ValueError,
     "Buffer dtype mismatch, expected 'float64_t' but got 'long'",
     [("ML_EM_cy", ml_em_line.correction), SOLVER_CALL]),
    ("ML_EM_cy", dict(ones_like=lambda a: np.ones((len(a), 1))), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)",
     [("ML_EM_cy", ml_em_line.estimate), SOLVER_CALL]),
    ("ML_EM_cy", dict(ones_like=lambda a: np.ones(())), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 0)",
     [("ML_EM_cy", ml_em_line.estimate), SOLVER_CALL]),
    ("ML_EM_cy", dict(ones_like=lambda a: np.ones(len(a), np.complex128)), ValueError,
     "Buffer dtype mismatch, expected 'float64_t' but got 'complex double'",
     [("ML_EM_cy", ml_em_line.estimate), SOLVER_CALL]),
    ("ML_EM_cy", dict(empty_like=read_only), ValueError, "buffer source array is read-only",
     [("ML_EM_cy", ml_em_line.views), SOLVER_CALL]),
    ("ML_EM_cy", dict(ones_like=lambda a: np.ones(len(a) + 1)), IndexError, OUT_OF_BOUNDS,
     [("forward", kernel_line.forward), ("ML_EM_cy", ml_em_line.passes), SOLVER_CALL]),
    ("ML_EM_cy", dict(ones_like=as_strided_huge), IndexError, OUT_OF_BOUNDS,
     [("forward", kernel_line.forward), ("ML_EM_cy", ml_em_line.passes), SOLVER_CALL]),
    ("ML_EM_cy", dict(empty_like=nth_call(2, lambda a: np.empty(len(a) - 1), np.empty_like)), IndexError,
     OUT_OF_BOUNDS, [("compute_ratio", kernel_line.compute_ratio), ("ML_EM_cy", ml_em_line.passes), SOLVER_CALL]),
    ("ML_EM_cy", dict(empty_like=nth_call(2, lambda a: None, np.empty_like)), IndexError,
     OUT_OF_BOUNDS, [("compute_ratio", kernel_line.compute_ratio), ("ML_EM_cy", ml_em_line.passes), SOLVER_CALL]),
    ("ML_EM_cy", dict(ones_like=None), TypeError, "'NoneType' object is not callable",
     [("ML_EM_cy", ml_em_line.estimate), SOLVER_CALL]),
    ("build_gaussian_response", dict(searchsorted=raising), ZeroDivisionError, "from numpy",
     [("build_gaussian_response", gaussian_line.search_left), BUILDER_CALL]),
    ("build_gaussian_response", dict(searchsorted=nth_call(8, raising, np.searchsorted)), ZeroDivisionError,
     "from numpy", [("build_gaussian_response", gaussian_line.search_right), BUILDER_CALL]),
    ("build_gaussian_response", dict(searchsorted=lambda a, v, side="left": 1.0), TypeError,
     "'float' object cannot be interpreted as an integer",
     [("build_gaussian_response", gaussian_line.search_left), BUILDER_CALL]),
    ("build_gaussian_response", dict(searchsorted=lambda a, v, side="left": 2**64), OverflowError,
     "int too big to convert", [("build_gaussian_response", gaussian_line.search_left), BUILDER_CALL]),
    ("build_gaussian_response", dict(searchsorted=search_window(0, 2**40)), IndexError, OUT_OF_BOUNDS,
     [("build_gaussian_response", gaussian_line.entries), BUILDER_CALL]),
    ("build_gaussian_response", dict(searchsorted=search_window(-(2**40), 1)), IndexError, OUT_OF_BOUNDS,
     [("build_gaussian_response", gaussian_line.entries), BUILDER_CALL]),
    ("build_gaussian_response", dict(searchsorted=search_window(0, N + 1)), IndexError, OUT_OF_BOUNDS,
     [("build_gaussian_response", gaussian_line.entries), BUILDER_CALL]),
    ("build_gaussian_response", dict(searchsorted=search_window(-N - 1, 0)), IndexError, OUT_OF_BOUNDS,
     [("build_gaussian_response", gaussian_line.entries), BUILDER_CALL]),
    ("build_gaussian_response", dict(asarray=raising), ZeroDivisionError, "from numpy",
     [("build_gaussian_response", gaussian_line.asarray_offsets), BUILDER_CALL]),
    ("build_gaussian_response", dict(asarray=nth_call(3, raising, np.asarray)), ZeroDivisionError, "from numpy",
     [("build_gaussian_response", gaussian_line.asarray_values), BUILDER_CALL]),
    ("richardson_lucy_cy", dict(empty_like=raising), ZeroDivisionError, "from numpy",
     [("richardson_lucy_cy", richardson_lucy_line.width_array), RL_CALL]),
    ("richardson_lucy_cy", dict(empty_like=lambda a: np.empty(len(a) - 1)), IndexError, OUT_OF_BOUNDS,
     [("richardson_lucy_cy", richardson_lucy_line.width_loop), RL_CALL]),
    ("richardson_lucy_cy", dict(empty_like=lambda a: None), IndexError, OUT_OF_BOUNDS,
     [("richardson_lucy_cy", richardson_lucy_line.width_loop), RL_CALL]),
    ("richardson_lucy_cy", dict(empty_like=read_only), ValueError, "buffer source array is read-only",
     [("richardson_lucy_cy", richardson_lucy_line.width_array), RL_CALL]),
    ("richardson_lucy_cy", dict(empty_like=lambda a: np.empty(len(a), np.float32)), ValueError,
     "Buffer dtype mismatch, expected 'float64_t' but got 'float'",
     [("richardson_lucy_cy", richardson_lucy_line.width_array), RL_CALL]),
    ("richardson_lucy_cy", dict(searchsorted=raising), ZeroDivisionError, "from numpy",
     [("build_gaussian_response", gaussian_line.search_left), ("richardson_lucy_cy", richardson_lucy_line.builder),
      RL_CALL]),
    ("richardson_lucy_cy", dict(asarray=lambda a, dtype: np.asarray(a, dtype=np.int64)), ValueError,
     "Buffer dtype mismatch, expected 'int32_t' but got 'long'",
     [("ML_EM_cy", ml_em_line.holds), ("richardson_lucy_cy", richardson_lucy_line.solver), RL_CALL]),
    ("richardson_lucy_cy", dict(asarray=lambda a, dtype: list(np.asarray(a, dtype=dtype))), TypeError,
     "a bytes-like object is required, not 'list'",
     [("ML_EM_cy", ml_em_line.holds), ("richardson_lucy_cy", richardson_lucy_line.solver), RL_CALL]),
    ("richardson_lucy_cy", dict(ones_like=lambda a: np.ones(len(a), np.float32)), ValueError,
     "Buffer dtype mismatch, expected 'float64_t' but got 'float'",
     [("ML_EM_cy", ml_em_line.estimate), ("richardson_lucy_cy", richardson_lucy_line.solver), RL_CALL]),
]


def fault_id(case):
    func, overrides = case[0], case[1]
    return f"{func}-{'-'.join(overrides)}-{case[2].__name__}-{FAULTS.index(case)}"


def references(args):
    return {k: sys.getrefcount(v) for k, v in args.items() if isinstance(v, np.ndarray)}


def keeping(overrides, handed_out):
    """Wraps every callable fake so that each object it returns is remembered."""
    wrapped = {}
    for name, fake in overrides.items():
        if callable(fake):
            def remember(*args, _fake=fake, **kwargs):
                result = _fake(*args, **kwargs)
                handed_out.append(result)
                return result

            wrapped[name] = remember
        else:
            wrapped[name] = fake
    return wrapped


@pytest.mark.parametrize("case", FAULTS, ids=fault_id)
def test_numpy_fault_gives_its_error_and_keeps_nothing(dc, fake_np, case):
    func, overrides, exception, message, frames = case
    args = ARGS[func]()
    handed_out = []
    fake_np(**keeping(overrides, handed_out))
    before = references(args)
    with pytest.raises(exception) as excinfo:
        getattr(dc, func)(**args)
    assert str(excinfo.value) == message
    assert module_frames(excinfo) == entries(*frames)
    del excinfo
    assert references(args) == before
    # Each returned object is referenced only by the list and getrefcount's argument.
    kept = [i for i, obj in enumerate(handed_out) if not isinstance(obj, (int, float, type(None)))]
    counts = [sys.getrefcount(handed_out[i]) for i in kept]
    assert counts == [2] * len(kept)


def test_none_from_ones_like_is_returned_as_the_estimate(dc, fake_np):
    # None passes the array-result test and gives an empty estimate, which no kernel indexes.
    fake_np(ones_like=lambda a: None)
    assert dc.ML_EM_cy(**solver_args()) is None


def test_negative_window_counts_from_the_end(dc, fake_np):
    # A search result in -n..-1 follows the index rule: the window's columns wrap around.
    args = builder_args()
    axis, sigma = args["axis"], args["sigma"]
    fake_np(searchsorted=search_window(-3, 2))
    offsets, indices, values = dc.build_gaussian_response(**args)
    columns = list(range(-3, 2))
    want_values = []
    for i in range(N):
        terms = [math.exp((-0.5 * ((axis[j] - axis[i]) / sigma[i])) * ((axis[j] - axis[i]) / sigma[i]))
                 for j in columns]
        total = 0.0
        for t in terms:
            total += t
        want_values += [t / total for t in terms]
    assert np.array_equal(offsets, np.arange(0, 5 * N + 1, 5))
    assert np.array_equal(indices, np.tile(columns, N))
    assert np.array_equal(values, np.array(want_values))
