"""Hostile arguments: conversions and keyword names that raise or misbehave, exporters that fail
or are changed from Python code during a call, and arrays rewritten by another thread while the
solver runs without the lock. Errors must be the documented ones; memory must stay safe.
"""

from __future__ import annotations

import array
import sys
import threading
import warnings

import _testbuffer
import numpy as np
import pytest

from helpers import entries, ml_em_line, module_frames, parameter_line, richardson_lucy_line
from reference import ml_em_reference

OUT_OF_BOUNDS = "Out of bounds on buffer access (axis 0)"
N = 10


def problem():
    rng = np.random.default_rng(5)
    offsets = np.arange(0, 3 * N + 1, 3, dtype=np.int64)
    return dict(y=rng.uniform(1, 9, N), offsets=offsets, indices=rng.integers(-N, N, 3 * N).astype(np.int32),
                values=rng.uniform(0.1, 1, 3 * N), sensitivity=rng.uniform(0.5, 1.5, N))


class Boom(Exception):
    pass


class IntRaises:
    def __int__(self):
        raise Boom("__int__")


class IntGivesFloat:
    def __int__(self):
        return 2.5


class IntSubclass(int):
    pass


class IntGivesSubclass:
    def __int__(self):
        return IntSubclass(3)


class IntGivesHuge:
    def __int__(self):
        return 2**40


class IndexOnly:
    def __index__(self):
        return 3


class FloatRaises:
    def __float__(self):
        raise Boom("__float__")


class FloatGivesInt:
    def __float__(self):
        return 1


class IndexRaises:
    def __index__(self):
        raise Boom("__index__")


class FloatSubclass(float):
    pass


class FloatGivesSubclass:
    def __float__(self):
        return FloatSubclass(0.5)


SCALARS = [
    # (function, parameter, value, exception, message); the traceback entry is at the parameter's line
    ("ML_EM_cy", "iterations", IntRaises(), Boom, "__int__"),
    ("ML_EM_cy", "iterations", IntGivesFloat(), TypeError, "__int__ returned non-int (type float)"),
    ("ML_EM_cy", "iterations", IntGivesHuge(), OverflowError, "Python int too large to convert to C int"),
    ("ML_EM_cy", "iterations", IndexOnly(), TypeError, "an integer is required"),
    ("ML_EM_cy", "reg_tikhonov_lambda", FloatRaises(), Boom, "__float__"),
    ("ML_EM_cy", "reg_tikhonov_lambda", IndexRaises(), Boom, "__index__"),
    ("ML_EM_cy", "reg_tikhonov_lambda", FloatGivesInt(), TypeError,
     "FloatGivesInt.__float__ returned non-float (type int)"),
    ("richardson_lucy_cy", "k", FloatRaises(), Boom, "__float__"),
    ("richardson_lucy_cy", "iterations", IntRaises(), Boom, "__int__"),
    ("build_gaussian_response", "nsigma", IndexRaises(), Boom, "__index__"),
]


def full_args(func):
    p = problem()
    if func == "ML_EM_cy":
        return p
    if func == "build_gaussian_response":
        return dict(axis=np.linspace(0, 5, N), sigma=np.full(N, 0.5))
    return dict(x=np.linspace(100, 200, N), y=p["y"], k=0.01, sensitivity=None)


@pytest.mark.parametrize("func,param,value,exception,message", SCALARS,
                         ids=[f"{c[0]}-{c[1]}-{type(c[2]).__name__}" for c in SCALARS])
def test_conversion_that_raises_or_misbehaves(dc, func, param, value, exception, message):
    args = full_args(func)
    args[param] = value
    refs = sys.getrefcount(value)
    with pytest.raises(exception) as excinfo:
        getattr(dc, func)(**args)
    assert str(excinfo.value) == message
    assert module_frames(excinfo)[-1] == entries((func, parameter_line(func, param)))[0]
    del excinfo
    assert sys.getrefcount(value) == refs


def test_int_subclass_from_int_warns_and_is_used(dc):
    p = problem()
    message = ("__int__ returned non-int (type IntSubclass).  The ability to return an instance of a "
               "strict subclass of int is deprecated, and may be removed in a future version of Python.")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = dc.ML_EM_cy(**p, iterations=IntGivesSubclass())
    assert [str(w.message) for w in caught] == [message]
    assert np.array_equal(result, dc.ML_EM_cy(**p, iterations=3))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning) as excinfo:
            dc.ML_EM_cy(**p, iterations=IntGivesSubclass())
    assert str(excinfo.value) == message


def test_float_subclass_from_float_is_accepted(dc):
    p = problem()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        result = dc.ML_EM_cy(**p, iterations=2, reg_tikhonov_lambda=FloatGivesSubclass())
    assert np.array_equal(result, dc.ML_EM_cy(**p, iterations=2))


# --- keyword names ---------------------------------------------------------------------------


class Name(str):
    """A str subclass; equality may be overridden per instance class."""


class EqRaises(str):
    def __eq__(self, other):
        raise Boom("__eq__")

    __hash__ = str.__hash__


class EqAlwaysTrue(str):
    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


class EqNotImplemented(str):
    def __eq__(self, other):
        return NotImplemented

    __hash__ = str.__hash__


class Truthless:
    def __bool__(self):
        raise Boom("__bool__")


class EqTruthless(str):
    def __eq__(self, other):
        return Truthless()

    __hash__ = str.__hash__


def call_with_keywords(func, positional, keywords):
    """A vector call whose keyword names are the given objects, str subclasses included."""
    return func(*positional, **dict(keywords))


@pytest.mark.parametrize("name_type", [Name, EqNotImplemented])
def test_str_subclass_keyword_binds_by_value(dc, name_type):
    # NotImplemented from the subclass leaves the comparison to str's own equality.
    p = problem()
    keywords = [(name_type(k), v) for k, v in p.items()] + [(name_type("iterations"), 4)]
    assert np.array_equal(call_with_keywords(dc.ML_EM_cy, [], keywords), dc.ML_EM_cy(**p, iterations=4))


@pytest.mark.parametrize("name_type,exception,message", [
    (EqRaises, Boom, "__eq__"),
    (EqTruthless, Boom, "__bool__"),
])
def test_keyword_comparison_that_misbehaves(dc, name_type, exception, message):
    p = problem()
    values = [p[k] for k in ("y", "offsets", "indices", "values", "sensitivity")]
    keyword = name_type("iterations")
    refs = sys.getrefcount(keyword)
    with pytest.raises(exception) as excinfo:
        call_with_keywords(dc.ML_EM_cy, values, [(keyword, 3)])
    assert str(excinfo.value) == message
    assert module_frames(excinfo) == entries(("ML_EM_cy", ml_em_line.definition))
    del excinfo
    assert sys.getrefcount(keyword) == refs


def test_keyword_equal_to_everything_binds_to_the_first_open_parameter(dc):
    p = problem()
    values = [p[k] for k in ("y", "offsets", "indices", "values", "sensitivity")]
    # With all five required parameters given by position, the first open one is iterations.
    result = call_with_keywords(dc.ML_EM_cy, values, [(EqAlwaysTrue("anything"), 2)])
    assert np.array_equal(result, dc.ML_EM_cy(*values, 2))


# --- exporters -------------------------------------------------------------------------------


def test_exporter_whose_export_fails(dc):
    sigma = _testbuffer.ndarray([0.5] * N, shape=[N], format="d",
                                flags=_testbuffer.ND_WRITABLE | _testbuffer.ND_GETBUF_FAIL)
    with pytest.raises(BufferError) as excinfo:
        dc.build_gaussian_response(np.linspace(0, 5, N), sigma)
    assert str(excinfo.value) == "ND_GETBUF_FAIL: forced test exception"
    assert module_frames(excinfo) == entries(("build_gaussian_response",
                                               parameter_line("build_gaussian_response", "sigma")))


@pytest.mark.parametrize("param", ["axis", "sigma"])
@pytest.mark.parametrize("length", [-1, -5, -(2**62)])
def test_exporter_reporting_a_negative_length_is_refused(dc, param, length):
    # Only a broken exporter reports this; read as a length it would let every index through.
    from test_fuzz_buffers import Exporter

    exporter = Exporter("d", 8, [length], [8], False, lambda size: bytes(size))
    args = dict(axis=np.linspace(0.0, 4.0, 5), sigma=np.full(5, 0.5))
    args[param] = exporter.view
    with pytest.raises(ValueError) as excinfo:
        dc.build_gaussian_response(**args)
    assert str(excinfo.value) == f"Buffer has a negative length in dimension 0 ({length})"
    assert module_frames(excinfo) == entries(("build_gaussian_response",
                                               parameter_line("build_gaussian_response", param)))
    del excinfo
    exporter.view.release()  # refuses if the module still held an export


def test_exporters_cannot_be_changed_during_a_call(dc):
    # Python code that the builder runs (NumPy's search) tries to resize, release or
    # re-shape the exporters of axis and sigma: each refuses while the module holds them.
    axis = array.array("d", np.linspace(0.0, 5.0, N))
    raw = bytearray(np.full(N, 0.5).tobytes())
    sigma = memoryview(raw).cast("d")
    pushable = _testbuffer.ndarray([0.5] * N, shape=[N], format="d", flags=_testbuffer.ND_WRITABLE)
    changes = {
        "axis": lambda: axis.extend([1.0]),
        "bytearray": lambda: raw.extend(b"x"),
        "memoryview": lambda: sigma.release(),
        "testbuffer": lambda: pushable.push([1.0], shape=[1], format="d"),
    }
    attempts, outcomes = [], []

    class Fake:
        def __getattr__(self, name):
            return getattr(np, name)

        def searchsorted(self, a, v, side="left"):
            for name in attempts:
                try:
                    changes[name]()
                except BufferError:
                    outcomes.append((name, "refused"))
                else:
                    outcomes.append((name, "changed"))
            return np.searchsorted(a, v, side=side)

    expected = dc.build_gaussian_response(np.asarray(axis), np.asarray(sigma))
    original = dc.np
    dc.np = Fake()
    try:
        attempts[:] = ["axis", "bytearray", "memoryview"]
        got = dc.build_gaussian_response(axis, sigma)
        attempts[:] = ["testbuffer"]
        got_pushable = dc.build_gaussian_response(axis, pushable)
    finally:
        dc.np = original
    assert {o for _, o in outcomes} == {"refused"} and len(outcomes) == 2 * N * 4
    for a, b, c in zip(got, got_pushable, expected):
        assert np.array_equal(a, c) and np.array_equal(b, c)
    # Released afterwards: each change now succeeds (the memoryview first, as it exports raw).
    for name in ("axis", "memoryview", "bytearray", "testbuffer"):
        changes[name]()


class ReshapingNumpy:
    """NumPy as `np`, except that the first call of `function` reshapes `target` in place to one
    row after doing its work: the arrays stay held, but setting the shape ignores the exports."""

    def __init__(self, function, target):
        self.function, self.target, self.done = function, target, False

    def __getattr__(self, name):
        real = getattr(np, name)
        if name != self.function:
            return real

        def call(*args, **kwargs):
            result = real(*args, **kwargs)
            if not self.done:
                self.done = True
                self.target.shape = (1, -1)
            return result

        return call


RESHAPED = [
    # (function, NumPy function that reshapes, argument reshaped, traceback entries innermost first)
    # The solver's views of its inputs are taken after its working arrays are made.
    ("ML_EM_cy", "ones_like", "offsets", [("ML_EM_cy", ml_em_line.views), ("ML_EM_cy", ml_em_line.definition)]),
    ("ML_EM_cy", "empty_like", "sensitivity", [("ML_EM_cy", ml_em_line.views), ("ML_EM_cy", ml_em_line.definition)]),
    # Richardson-Lucy's view of x is taken after the width array is made.
    ("richardson_lucy_cy", "empty_like", "x", [("richardson_lucy_cy", richardson_lucy_line.view_x),
      ("richardson_lucy_cy", richardson_lucy_line.definition)]),
    # The solver, reached from Richardson-Lucy after NumPy's calls, holds y and sensitivity again.
    ("richardson_lucy_cy", "empty_like", "y",
     [("ML_EM_cy", ml_em_line.holds), ("richardson_lucy_cy", richardson_lucy_line.solver),
      ("richardson_lucy_cy", richardson_lucy_line.definition)]),
    ("richardson_lucy_cy", "asarray", "sensitivity",
     [("ML_EM_cy", ml_em_line.holds), ("richardson_lucy_cy", richardson_lucy_line.solver),
      ("richardson_lucy_cy", richardson_lucy_line.definition)]),
]


@pytest.mark.parametrize("func,function,param,frames", RESHAPED, ids=[f"{c[0]}-{c[1]}-{c[2]}" for c in RESHAPED])
def test_argument_reshaped_by_numpy_is_refused_where_it_is_acquired_again(dc, func, function, param, frames):
    args = full_args(func)
    if args.get("sensitivity") is None:
        args["sensitivity"] = np.ones(N)
    arrays = {name: a for name, a in args.items() if isinstance(a, np.ndarray)}
    refs = {name: sys.getrefcount(a) for name, a in arrays.items()}
    original = dc.np
    dc.np = ReshapingNumpy(function, args[param])
    try:
        with pytest.raises(ValueError) as excinfo:
            getattr(dc, func)(**args)
    finally:
        dc.np = original
    assert args[param].shape == (1, N if param != "offsets" else N + 1)
    assert str(excinfo.value) == "Buffer has wrong number of dimensions (expected 1, got 2)"
    assert module_frames(excinfo) == entries(*frames)
    del excinfo
    assert {name: sys.getrefcount(a) for name, a in arrays.items()} == refs


# --- arrays rewritten while the solver runs without the lock ----------------------------------


# A fixed number of calls while another thread rewrites their arguments: the same work on a
# fast machine and a slow one, each call a fresh chance for the writer to land mid-pass.
CALLS_UNDER_A_WRITER = 2000


def scribble(arrays, stop, rng):
    """Rewrites the matrix and vectors with garbage: huge, negative and out-of-range indices."""
    offsets, indices, values, y = arrays
    n = len(y)
    garbage64 = np.array([-(2**63), 2**63 - 1, -1, 0, 1, n, -n - 1, 2**40, -(2**40)], dtype=np.int64)
    garbage32 = np.array([-(2**31), 2**31 - 1, -1, 0, n, -n, -n - 1, n - 1], dtype=np.int32)
    specials = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, -1e-12, 1e300, 5e-324])
    while not stop.is_set():
        k = rng.integers(0, 4)
        if k == 0:
            offsets[rng.integers(0, len(offsets), 8)] = rng.choice(garbage64, 8)
        elif k == 1:
            indices[rng.integers(0, len(indices), 64)] = rng.choice(garbage32, 64)
        elif k == 2:
            values[rng.integers(0, len(values), 64)] = rng.choice(specials, 64)
        else:
            y[rng.integers(0, n, 64)] = rng.choice(specials, 64)


@pytest.mark.timeout(120)
def test_arrays_rewritten_during_the_passes(dc):
    n = 20_000
    rng = np.random.default_rng(6)
    offsets = np.arange(0, 3 * n + 1, 3, dtype=np.int64)
    indices = rng.integers(-n, n, 3 * n).astype(np.int32)
    values = rng.uniform(0.1, 1.0, 3 * n)
    y = rng.uniform(1.0, 10.0, n)
    sensitivity = np.ones(n)
    stop = threading.Event()
    writer = threading.Thread(target=scribble, args=((offsets, indices, values, y), stop, rng))
    outcomes = {"result": 0, "index error": 0}
    writer.start()
    try:
        for _ in range(CALLS_UNDER_A_WRITER):
            try:
                result = dc.ML_EM_cy(y, offsets, indices, values, sensitivity, 50)
            except IndexError as error:
                assert str(error) == OUT_OF_BOUNDS
                outcomes["index error"] += 1
            else:
                assert result.shape == (n,) and result.dtype == np.float64
                outcomes["result"] += 1
    finally:
        stop.set()
        writer.join()
    assert sum(outcomes.values()) == CALLS_UNDER_A_WRITER
    # Once the writer has stopped, the same arrays, made well-formed again, give the
    # reference result: nothing of the scribbled runs stayed behind.
    offsets[:] = np.arange(0, 3 * n + 1, 3)
    indices[:] = rng.integers(-n, n, 3 * n)
    values[:] = rng.uniform(0.1, 1.0, 3 * n)
    y[:] = rng.uniform(1.0, 10.0, n)
    expected = ml_em_reference(y, offsets, indices, values, sensitivity, 5)
    assert np.array_equal(dc.ML_EM_cy(y, offsets, indices, values, sensitivity, 5), expected)


@pytest.mark.timeout(120)
def test_widths_and_axis_rewritten_during_richardson_lucy(dc):
    # The width loop and the builder run with the lock held, but NumPy's search runs Python
    # code, so other threads may write the axis and the widths in between.
    n = 300
    x = np.linspace(100.0, 300.0, n)
    y = np.linspace(1.0, 9.0, n)
    stop = threading.Event()
    rng = np.random.default_rng(7)

    def write():
        specials = np.array([np.nan, -1.0, 0.0, 1e308, -np.inf, np.inf])
        while not stop.is_set():
            x[rng.integers(0, n, 16)] = rng.choice(specials, 16)

    writer = threading.Thread(target=write)
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    writer.start()
    try:
        for _ in range(CALLS_UNDER_A_WRITER):
            try:
                result = dc.richardson_lucy_cy(x, y, 0.01, None, 3)
            except IndexError as error:
                assert str(error) == OUT_OF_BOUNDS
            else:
                assert result.shape == (n,)
    finally:
        stop.set()
        writer.join()
        sys.setswitchinterval(old)
