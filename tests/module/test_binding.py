"""Argument binding, scalar conversion, order of checks and traceback entries."""

import ctypes
import functools
import math
import sys
import warnings
from fractions import Fraction

import numpy as np
import pytest

from helpers import DEFINITION_LINE, entries, ml_em_line, module_frames, parameter_line, richardson_lucy_line

INT_SUBCLASS_WARNING = ("__int__ returned non-int (type {}).  The ability to return an instance of "
                        "a strict subclass of int is deprecated, and may be removed in a future "
                        "version of Python.")


# A tiny identity-matrix problem whose estimate after n passes is about 1e-12 / (n + 1): each
# iteration count gives its own result, so the results show the converted integer.
Y = np.full(3, 1e-12)
OFFSETS = np.arange(4, dtype=np.int64)
INDICES = np.arange(3, dtype=np.int32)
VALUES = np.ones(3)
SOLVER_ARGS = (Y, OFFSETS, INDICES, VALUES, None)

X = np.linspace(1.0, 4.0, 7)
RL_Y = np.linspace(1.0, 2.0, 7)

AXIS = np.linspace(0.0, 10.0, 11)
SIGMA = np.ones(11)

F32 = np.ones(3, dtype=np.float32)
F64 = np.ones(4)


def same(a, b):
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same(p, q) for p, q in zip(a, b))
    return a.dtype == b.dtype and np.array_equal(a, b)


def buffer_request_error(obj, writable):
    """The error the interpreter or the exporter gives for a strided, formatted buffer request."""
    flags = 0x0004 | 0x0018 | (0x0001 if writable else 0)  # FORMAT | STRIDES | WRITABLE
    view = ctypes.create_string_buffer(256)  # room for a Py_buffer
    get = ctypes.pythonapi.PyObject_GetBuffer
    get.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int]
    try:
        get(obj, view, flags)
    except Exception as e:
        return type(e), str(e)
    ctypes.pythonapi.PyBuffer_Release.argtypes = [ctypes.c_void_p]
    ctypes.pythonapi.PyBuffer_Release(view)
    raise AssertionError(f"{obj!r} exports a buffer")


def float_conversion_error(value):
    """The interpreter's float conversion error, as math.fabs reports it."""
    try:
        math.fabs(value)
    except Exception as e:
        return type(e), str(e)
    raise AssertionError(f"{value!r} converts to float")


def int_conversion_error(value):
    try:
        int(value)
    except Exception as e:
        return type(e), str(e)
    raise AssertionError(f"{value!r} converts to int")


def incorrect_type(param, expected, got):
    return (TypeError, f"Argument '{param}' has incorrect type (expected {expected}, got {got})")


def vectorcall(f, args, kwnames):
    """Call f through the vector call protocol with the given keyword names."""
    call = ctypes.pythonapi.PyObject_Vectorcall
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object]
    stack = (ctypes.py_object * max(len(args), 1))(*args)
    return call(f, ctypes.cast(stack, ctypes.c_void_p), len(args) - len(kwnames), kwnames)


# ---------------------------------------------------------------------------------------------
# Binding

N = None
BINDING_ERRORS = [
    # (function, positional, keywords, message)
    ("ML_EM_cy", (N,) * 10, {}, "ML_EM_cy() takes at most 9 positional arguments (10 given)"),
    ("ML_EM_cy", (N,) * 10, {"z": 1}, "ML_EM_cy() takes at most 9 positional arguments (10 given)"),
    ("ML_EM_cy", (), {}, "ML_EM_cy() takes at least 5 positional arguments (0 given)"),
    ("ML_EM_cy", (N,) * 4, {}, "ML_EM_cy() takes at least 5 positional arguments (4 given)"),
    ("ML_EM_cy", (), dict(y=N, offsets=N, values=N, sensitivity=N),
     "ML_EM_cy() takes at least 5 positional arguments (2 given)"),
    ("ML_EM_cy", (N,), dict(indices=N, values=N, sensitivity=N),
     "ML_EM_cy() takes at least 5 positional arguments (1 given)"),
    ("ML_EM_cy", (N,) * 3, dict(iterations=2, use_sensitivity=True),
     "ML_EM_cy() takes at least 5 positional arguments (3 given)"),
    ("ML_EM_cy", (), dict(offsets=N, indices=N, values=N, sensitivity=N),
     "ML_EM_cy() takes at least 5 positional arguments (0 given)"),
    ("ML_EM_cy", (N,) * 5, dict(y=N), "ML_EM_cy() got multiple values for keyword argument 'y'"),
    ("ML_EM_cy", (N,) * 6, dict(iterations=1),
     "ML_EM_cy() got multiple values for keyword argument 'iterations'"),
    ("ML_EM_cy", (N,) * 5, dict(z=1), "ML_EM_cy() got an unexpected keyword argument 'z'"),
    ("ML_EM_cy", (N,) * 5, dict(Y=1), "ML_EM_cy() got an unexpected keyword argument 'Y'"),
    # keywords are checked in order, before the missing parameters
    ("ML_EM_cy", (), dict(z=1), "ML_EM_cy() got an unexpected keyword argument 'z'"),
    ("ML_EM_cy", (N,), dict(z=1, y=N), "ML_EM_cy() got an unexpected keyword argument 'z'"),
    ("ML_EM_cy", (N,), dict(y=N, z=1), "ML_EM_cy() got multiple values for keyword argument 'y'"),
    ("build_gaussian_response", (N,) * 4, {},
     "build_gaussian_response() takes at most 3 positional arguments (4 given)"),
    ("build_gaussian_response", (N,), {},
     "build_gaussian_response() takes at least 2 positional arguments (1 given)"),
    ("build_gaussian_response", (), dict(sigma=N),
     "build_gaussian_response() takes at least 2 positional arguments (0 given)"),
    ("build_gaussian_response", (N,), dict(nsigma=1.0),
     "build_gaussian_response() takes at least 2 positional arguments (1 given)"),
    ("build_gaussian_response", (N, N), dict(axis=N),
     "build_gaussian_response() got multiple values for keyword argument 'axis'"),
    ("build_gaussian_response", (N, N), dict(sigmas=N),
     "build_gaussian_response() got an unexpected keyword argument 'sigmas'"),
    ("richardson_lucy_cy", (N,) * 9, {},
     "richardson_lucy_cy() takes at most 8 positional arguments (9 given)"),
    ("richardson_lucy_cy", (N, N, 1.0), {},
     "richardson_lucy_cy() takes at least 4 positional arguments (3 given)"),
    ("richardson_lucy_cy", (), dict(x=N, y=N, sensitivity=N),
     "richardson_lucy_cy() takes at least 4 positional arguments (2 given)"),
    ("richardson_lucy_cy", (), dict(y=N, k=1.0, sensitivity=N),
     "richardson_lucy_cy() takes at least 4 positional arguments (0 given)"),
    ("richardson_lucy_cy", (N, N, 1.0, N), dict(k=2.0),
     "richardson_lucy_cy() got multiple values for keyword argument 'k'"),
    ("richardson_lucy_cy", (N, N, 1.0, N), dict(lam=2.0),
     "richardson_lucy_cy() got an unexpected keyword argument 'lam'"),
]


@pytest.mark.parametrize("name, args, kwargs, message", BINDING_ERRORS)
def test_binding_errors(dc, name, args, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        getattr(dc, name)(*args, **kwargs)
    assert str(excinfo.value) == message
    assert module_frames(excinfo.value) == entries((name, DEFINITION_LINE[name]))


@pytest.mark.parametrize("how", ["call", "__call__", "partial"])
@pytest.mark.parametrize("name", list(DEFINITION_LINE))
def test_generic_call_with_non_str_keyword(dc, name, how):
    f = getattr(dc, name)
    calls = {
        "call": lambda: f(**{1: 2}),
        "__call__": lambda: f.__call__(None, None, None, **{1: 2}),
        "partial": lambda: functools.partial(f, **{1: 2})(None),
    }
    with pytest.raises(TypeError) as excinfo:
        calls[how]()
    assert str(excinfo.value) == "keywords must be strings"


LAST_PARAMETER = {"ML_EM_cy": "use_sensitivity", "build_gaussian_response": "nsigma",
                  "richardson_lucy_cy": "use_sensitivity"}


@pytest.mark.parametrize("first_is_str", [False, True])
@pytest.mark.parametrize("name", list(DEFINITION_LINE))
def test_vectorcall_with_non_str_keyword_name(dc, name, first_is_str):
    # Only the C level can pass keyword names that are not str.
    kwnames = (LAST_PARAMETER[name], b"x") if first_is_str else (1,)
    args = (N, N) + (N,) * len(kwnames)
    with pytest.raises(TypeError) as excinfo:
        vectorcall(getattr(dc, name), args, kwnames)
    assert str(excinfo.value) == f"{name}() keywords must be strings"
    assert module_frames(excinfo.value) == entries((name, DEFINITION_LINE[name]))


def test_vectorcall_with_empty_keyword_names(dc):
    # An empty tuple of keyword names counts as no keywords at all.
    with pytest.raises(TypeError) as excinfo:
        vectorcall(dc.ML_EM_cy, (N,) * 4, ())
    assert str(excinfo.value) == "ML_EM_cy() takes at least 5 positional arguments (4 given)"
    assert same(vectorcall(dc.ML_EM_cy, SOLVER_ARGS + (2,), ()), dc.ML_EM_cy(*SOLVER_ARGS, 2))


class Name(str):
    __hash__ = str.__hash__


class RaisingName(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise RuntimeError("comparison refused")


def test_keyword_binding_forms_agree(dc):
    expected = dc.ML_EM_cy(*SOLVER_ARGS, 2, False, 0.5, True)
    y, off, ind, val, sens = SOLVER_ARGS
    calls = [
        lambda: dc.ML_EM_cy(use_sensitivity=True, reg_tikhonov_lambda=0.5, reg_tikhonov=False,
                            iterations=2, sensitivity=sens, values=val, indices=ind,
                            offsets=off, y=y),
        lambda: dc.ML_EM_cy(y, off, sensitivity=sens, indices=ind, values=val, iterations=2,
                            use_sensitivity=True, reg_tikhonov_lambda=0.5),
        # str subclasses and strings that are not interned match by their characters
        lambda: dc.ML_EM_cy(y, off, ind, val, **{Name("sensitivity"): sens,
                                                 Name("iterations"): 2}),
        lambda: dc.ML_EM_cy(y, off, ind, val, sens, **{"".join(["itera", "tions"]): 2}),
    ]
    for call in calls:
        assert same(call(), expected)
    assert not same(dc.ML_EM_cy(*SOLVER_ARGS), expected)
    # omitted trailing parameters take the defaults, whatever is given after them
    assert same(dc.ML_EM_cy(*SOLVER_ARGS, use_sensitivity=True), dc.ML_EM_cy(*SOLVER_ARGS, 30))
    assert same(dc.build_gaussian_response(sigma=SIGMA, axis=AXIS),
                dc.build_gaussian_response(AXIS, SIGMA, 5.0))
    assert same(dc.richardson_lucy_cy(X, RL_Y, sensitivity=None, k=0.3, iterations=3),
                dc.richardson_lucy_cy(X, RL_Y, 0.3, None, 3))


def test_keyword_comparison_that_raises_ends_binding(dc):
    with pytest.raises(RuntimeError) as excinfo:
        dc.ML_EM_cy(*SOLVER_ARGS[:4], **{RaisingName("sensitivity"): None})
    assert str(excinfo.value) == "comparison refused"
    assert module_frames(excinfo.value) == entries(("ML_EM_cy", ml_em_line.definition))


# ---------------------------------------------------------------------------------------------
# Integer kind


class Converts:
    """Gives `result` from its conversion method, or raises it if it is an exception."""

    def __init__(self, result):
        self.result = result

    def __repr__(self):
        return f"{type(self).__name__}({self.result!r})"

    def _result(self):
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


class IntLike(Converts):
    def __int__(self):
        return self._result()


class IndexOnly:
    def __index__(self):
        return 2

    def __repr__(self):
        return "IndexOnly()"


class MyInt(int):
    def __int__(self):  # never called: the int value itself is used
        return 5


@pytest.mark.parametrize("value, equivalent", [
    (2.9, 2), (-2.9, -2), (True, 1), (False, 0), (np.int64(3), 3), (np.float64(2.5), 2),
    (np.int32(1), 1), (MyInt(2), 2), (IntLike(3), 3), (-2**31, -2**31), (-2**30 - 5, -2**30 - 5),
], ids=repr)
def test_integer_conversion_accepts(dc, value, equivalent):
    result = dc.ML_EM_cy(*SOLVER_ARGS, value)
    assert same(result, dc.ML_EM_cy(*SOLVER_ARGS, equivalent))
    if equivalent > 0:
        assert not same(result, dc.ML_EM_cy(*SOLVER_ARGS, equivalent + 1))
    else:  # no pass runs
        assert same(result, np.ones(3))


def test_integer_conversion_in_richardson_lucy(dc):
    result = dc.richardson_lucy_cy(X, RL_Y, 0.3, None, 2.9)
    assert same(result, dc.richardson_lucy_cy(X, RL_Y, 0.3, None, 2))
    assert not same(result, dc.richardson_lucy_cy(X, RL_Y, 0.3, None, 3))


OVERFLOW = (OverflowError, "Python int too large to convert to C int")
INTEGER_ERRORS = [
    ("3", (TypeError, "an integer is required")),
    (None, (TypeError, "an integer is required")),
    (IndexOnly(), (TypeError, "an integer is required")),
    (b"3", (TypeError, "an integer is required")),
    (2**31, OVERFLOW),
    (-2**31 - 1, OVERFLOW),
    (2**64, OVERFLOW),
    (-2**100, OVERFLOW),
    (3e9, OVERFLOW),
    (IntLike(2**31), OVERFLOW),
    (IntLike(2.0), (TypeError, "__int__ returned non-int (type float)")),
    (IntLike("2"), (TypeError, "__int__ returned non-int (type str)")),
    (IntLike(ZeroDivisionError("no count")), (ZeroDivisionError, "no count")),
    (float("nan"), int_conversion_error(float("nan"))),
    (float("inf"), int_conversion_error(float("inf"))),
]


@pytest.mark.parametrize("value, error", INTEGER_ERRORS, ids=repr)
def test_integer_conversion_errors(dc, value, error):
    with pytest.raises(error[0]) as excinfo:
        dc.ML_EM_cy(*SOLVER_ARGS, value)
    assert type(excinfo.value) is error[0]
    assert str(excinfo.value) == error[1]
    assert module_frames(excinfo.value) == entries(("ML_EM_cy", parameter_line("ML_EM_cy", "iterations")))


@pytest.mark.parametrize("returned, type_name, equivalent", [
    (True, "bool", 1), (MyInt(2), "MyInt", 2),
])
def test_integer_conversion_of_int_subclass_result(dc, returned, type_name, equivalent):
    message = INT_SUBCLASS_WARNING.format(type_name)
    with pytest.warns(DeprecationWarning) as record:
        result = dc.ML_EM_cy(*SOLVER_ARGS, IntLike(returned))
    assert [str(w.message) for w in record] == [message]
    assert same(result, dc.ML_EM_cy(*SOLVER_ARGS, equivalent))

    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning) as excinfo:
            dc.ML_EM_cy(*SOLVER_ARGS, IntLike(returned))
    assert str(excinfo.value) == message
    assert module_frames(excinfo.value) == entries(("ML_EM_cy", parameter_line("ML_EM_cy", "iterations")))


# ---------------------------------------------------------------------------------------------
# Real kind


class FloatLike(Converts):
    def __float__(self):
        return self._result()


class Index:
    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return f"Index({self.value!r})"

    def __index__(self):
        return self.value


@pytest.mark.parametrize("value, equivalent", [
    (1, 1.0), (True, 1.0), (FloatLike(0.5), 0.5), (Index(1), 1.0), (np.float32(0.5), 0.5),
    (Fraction(1, 2), 0.5), (np.float64(0.25), 0.25),
], ids=repr)
def test_real_conversion_accepts(dc, value, equivalent):
    # k and nsigma change the result, so it shows the converted value
    result = dc.richardson_lucy_cy(X, RL_Y, value, None, 3)
    assert same(result, dc.richardson_lucy_cy(X, RL_Y, equivalent, None, 3))
    assert not same(result, dc.richardson_lucy_cy(X, RL_Y, equivalent * 1.5, None, 3))
    built = dc.build_gaussian_response(AXIS, SIGMA, value)
    assert same(built, dc.build_gaussian_response(AXIS, SIGMA, equivalent))
    assert not same(built, dc.build_gaussian_response(AXIS, SIGMA, equivalent + 1.0))


@pytest.mark.parametrize("value", [-1.0, FloatLike(-1.0), -1, 1, Index(-1), 1e300],
                         ids=repr)
def test_real_conversion_minus_one_is_a_value(dc, value):
    # -1.0 is a failure of the float conversion only when an exception is pending
    assert same(dc.ML_EM_cy(*SOLVER_ARGS, 2, reg_tikhonov_lambda=value),
                dc.ML_EM_cy(*SOLVER_ARGS, 2))
    assert same(dc.richardson_lucy_cy(X, RL_Y, 0.3, None, 2, reg_tikhonov_lambda=value),
                dc.richardson_lucy_cy(X, RL_Y, 0.3, None, 2))


REAL_ERROR_VALUES = ["0.5", None, 10**400, -10**400, FloatLike(1), FloatLike("x"),
                     FloatLike(ValueError("no width")), Index(2**1100), [0.5]]


@pytest.mark.parametrize("value", REAL_ERROR_VALUES, ids=repr)
def test_real_conversion_errors(dc, value):
    error = float_conversion_error(value)
    with pytest.raises(error[0]) as excinfo:
        dc.ML_EM_cy(*SOLVER_ARGS, reg_tikhonov_lambda=value)
    assert (type(excinfo.value), str(excinfo.value)) == error
    assert module_frames(excinfo.value) == entries(("ML_EM_cy", parameter_line("ML_EM_cy", "reg_tikhonov_lambda")))


# ---------------------------------------------------------------------------------------------
# Traceback entry of a conversion failure at the parameter's line

READ_ONLY = np.ones(11)
READ_ONLY.flags.writeable = False

CONVERSION_LINES = [
    # (function, call with one bad argument, expected error, parameter whose line is reported)
    ("ML_EM_cy", lambda f: f(*SOLVER_ARGS, "x"), (TypeError, "an integer is required"), "iterations"),
    ("ML_EM_cy", lambda f: f(*SOLVER_ARGS, reg_tikhonov_lambda="x"),
     float_conversion_error("x"), "reg_tikhonov_lambda"),
    ("build_gaussian_response", lambda f: f(AXIS, SIGMA, "x"), float_conversion_error("x"), "nsigma"),
    ("build_gaussian_response", lambda f: f([0.0], SIGMA),
     buffer_request_error([0.0], writable=True), "axis"),
    ("build_gaussian_response", lambda f: f(READ_ONLY, SIGMA),
     buffer_request_error(READ_ONLY, writable=True), "axis"),
    ("build_gaussian_response", lambda f: f(AXIS, READ_ONLY),
     buffer_request_error(READ_ONLY, writable=True), "sigma"),
    ("build_gaussian_response", lambda f: f(AXIS, 1.0),
     buffer_request_error(1.0, writable=True), "sigma"),
    ("richardson_lucy_cy", lambda f: f(X, RL_Y, "x", None), float_conversion_error("x"), "k"),
    ("richardson_lucy_cy", lambda f: f(X, RL_Y, 0.3, None, None),
     (TypeError, "an integer is required"), "iterations"),
    ("richardson_lucy_cy", lambda f: f(X, RL_Y, 0.3, None, 2**31), OVERFLOW, "iterations"),
    ("richardson_lucy_cy", lambda f: f(X, RL_Y, 0.3, None, reg_tikhonov_lambda=None),
     float_conversion_error(None), "reg_tikhonov_lambda"),
]


@pytest.mark.parametrize("name, call, error, parameter", CONVERSION_LINES,
                         ids=[f"{c[0]}-{parameter_line(c[0], c[3])}" for c in CONVERSION_LINES])
def test_conversion_failure_entry_at_parameter_line(dc, name, call, error, parameter):
    line = parameter_line(name, parameter)
    with pytest.raises(error[0]) as excinfo:
        call(getattr(dc, name))
    assert (type(excinfo.value), str(excinfo.value)) == error
    frames = module_frames(excinfo.value)
    assert frames[-1:] == entries((name, line))  # the outermost entry
    if name != "build_gaussian_response":
        assert frames == entries((name, line))


# ---------------------------------------------------------------------------------------------
# Exact bool kind


@pytest.mark.parametrize("value, type_name", [
    (1, "int"), (0, "int"), (1.0, "float"), ("True", "str"), (np.bool_(True), "numpy.bool"),
    (MyInt(0), "MyInt"), ([], "list"),
], ids=repr)
@pytest.mark.parametrize("param", ["reg_tikhonov", "use_sensitivity"])
@pytest.mark.parametrize("name", ["ML_EM_cy", "richardson_lucy_cy"])
def test_exact_bool_refuses(dc, name, param, value, type_name):
    args = SOLVER_ARGS if name == "ML_EM_cy" else (X, RL_Y, 0.3, None)
    with pytest.raises(TypeError) as excinfo:
        getattr(dc, name)(*args, **{param: value})
    assert str(excinfo.value) == (f"Argument '{param}' has incorrect type "
                                  f"(expected bool, got {type_name})")
    assert module_frames(excinfo.value) == []


def test_exact_bool_accepts_true_false_none(dc):
    expected = dc.ML_EM_cy(*SOLVER_ARGS, 2)
    for value in (True, False, None):
        assert same(dc.ML_EM_cy(*SOLVER_ARGS, 2, value, 0.001, value), expected)
    expected = dc.richardson_lucy_cy(X, RL_Y, 0.3, None, 2)
    for value in (True, False, None):
        assert same(dc.richardson_lucy_cy(X, RL_Y, 0.3, None, 2, value, 0.001, value), expected)


@pytest.mark.parametrize("name, call, error, frames", [
    ("ML_EM_cy", lambda dc: dc.ML_EM_cy([1.0], OFFSETS, INDICES, VALUES, None),
     incorrect_type("y", "numpy.ndarray", "list"), []),
    ("ML_EM_cy", lambda dc: dc.ML_EM_cy(Y, OFFSETS, INDICES, VALUES, F32),
     (ValueError, "Buffer dtype mismatch, expected 'float64_t' but got 'float'"),
     [ml_em_line.definition]),
    ("richardson_lucy_cy", lambda dc: dc.richardson_lucy_cy(X, RL_Y, 0.3, (1.0,)),
     incorrect_type("sensitivity", "numpy.ndarray", "tuple"), []),
    ("richardson_lucy_cy", lambda dc: dc.richardson_lucy_cy(X, np.ones((2, 2)), 0.3, None),
     (ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
     [richardson_lucy_line.definition]),
], ids=["type-solver", "hold-solver", "type-rl", "hold-rl"])
def test_array_argument_failure_entries(dc, name, call, error, frames):
    # a type test adds no entry; a failed buffer hold adds one at the definition line
    with pytest.raises(error[0]) as excinfo:
        call(dc)
    assert (type(excinfo.value), str(excinfo.value)) == error
    assert module_frames(excinfo.value) == entries(*((name, line) for line in frames))


# ---------------------------------------------------------------------------------------------
# Order of checks: the first failure in the common order wins

def solver_call(**changes):
    kwargs = dict(y=Y, offsets=OFFSETS, indices=INDICES, values=VALUES, sensitivity=None)
    kwargs.update(changes)
    return lambda dc: dc.ML_EM_cy(**kwargs)


def rl_call(**changes):
    kwargs = dict(x=X, y=RL_Y, k=0.3, sensitivity=None)
    kwargs.update(changes)
    return lambda dc: dc.richardson_lucy_cy(**kwargs)


def builder_call(**changes):
    kwargs = dict(axis=AXIS, sigma=SIGMA)
    kwargs.update(changes)
    return lambda dc: dc.build_gaussian_response(**kwargs)


INTEGER_REQUIRED = (TypeError, "an integer is required")
ORDER_CASES = [
    ("bad count, list y", solver_call(y=[1.0], iterations="x"), INTEGER_REQUIRED),
    ("bad lambda, list y", solver_call(y=[1.0], reg_tikhonov_lambda="x"),
     float_conversion_error("x")),
    ("bad count, bad lambda", solver_call(iterations="x", reg_tikhonov_lambda="x"),
     INTEGER_REQUIRED),
    ("list y, bad bool", solver_call(y=[1.0], reg_tikhonov=1),
     incorrect_type("y", "numpy.ndarray", "list")),
    ("tuple offsets, list indices", solver_call(offsets=(0,), indices=[0]),
     incorrect_type("offsets", "numpy.ndarray", "tuple")),
    ("float32 y, list offsets", solver_call(y=F32, offsets=[0]),
     incorrect_type("offsets", "numpy.ndarray", "list")),
    ("list sensitivity, bad bool", solver_call(sensitivity=[1.0], use_sensitivity=0),
     incorrect_type("sensitivity", "numpy.ndarray", "list")),
    ("float32 y, bad bool", solver_call(y=F32, use_sensitivity=1),
     incorrect_type("use_sensitivity", "bool", "int")),
    ("two bad bools", solver_call(reg_tikhonov=1, use_sensitivity=1.0),
     incorrect_type("reg_tikhonov", "bool", "int")),
    ("float32 y, float64 offsets", solver_call(y=F32, offsets=F64),
     (ValueError, "Buffer dtype mismatch, expected 'float64_t' but got 'float'")),
    ("float64 offsets, float64 indices", solver_call(offsets=F64, indices=F64),
     (ValueError, "Buffer dtype mismatch, expected 'int64_t' but got 'double'")),
    ("unknown keyword, bad count", solver_call(iterations="x", z=1),
     (TypeError, "ML_EM_cy() got an unexpected keyword argument 'z'")),
    ("bad k, bad count", rl_call(k="x", iterations="x"), float_conversion_error("x")),
    ("list x, bad count", rl_call(x=[1.0], iterations=None), INTEGER_REQUIRED),
    ("list sensitivity, bad bool", rl_call(sensitivity=[1.0], reg_tikhonov=1),
     incorrect_type("sensitivity", "numpy.ndarray", "list")),
    ("float32 x, bad bool", rl_call(x=F32, use_sensitivity=1),
     incorrect_type("use_sensitivity", "bool", "int")),
    ("float32 x, list y", rl_call(x=F32, y=[1.0]), incorrect_type("y", "numpy.ndarray", "list")),
    ("list axis, bad nsigma", builder_call(axis=[0.0], nsigma="x"),
     buffer_request_error([0.0], writable=True)),
    ("read-only sigma, bad nsigma", builder_call(sigma=READ_ONLY, nsigma="x"),
     buffer_request_error(READ_ONLY, writable=True)),
    ("read-only axis, list sigma", builder_call(axis=READ_ONLY, sigma=[0.0]),
     buffer_request_error(READ_ONLY, writable=True)),
]


@pytest.mark.parametrize("call, error", [c[1:] for c in ORDER_CASES],
                         ids=[c[0] for c in ORDER_CASES])
def test_order_of_checks(dc, call, error):
    with pytest.raises(error[0]) as excinfo:
        call(dc)
    assert (type(excinfo.value), str(excinfo.value)) == error


# ---------------------------------------------------------------------------------------------
# References


def test_calls_leave_argument_reference_counts_unchanged(dc):
    y, off, ind, val = (a.copy() for a in (Y, OFFSETS, INDICES, VALUES))
    sens = np.ones(3)
    count, lam, flag = IntLike(2), FloatLike(0.5), object()
    bad_count, bad_lam, listed = IntLike(2.0), FloatLike("x"), [1.0]
    f32, bad_ind = F32.copy(), np.array([0, 1, 7], dtype=np.int32)
    x, ry = X.copy(), RL_Y.copy()
    axis, sigma, nsigma = AXIS.copy(), SIGMA.copy(), FloatLike(2.0)
    objects = [y, off, ind, val, sens, count, lam, flag, bad_count, bad_lam, listed, f32,
               bad_ind, x, ry, axis, sigma, nsigma, READ_ONLY]
    calls = [
        lambda: dc.ML_EM_cy(y, off, ind, val, sens, count, True, lam, None),
        lambda: dc.ML_EM_cy(y, off, ind, val, sens, iterations=count, reg_tikhonov_lambda=lam),
        lambda: dc.ML_EM_cy(y, off, ind, val, sens, y=y),
        lambda: dc.ML_EM_cy(y, off, ind, val, sens, bad_count),
        lambda: dc.ML_EM_cy(y, off, ind, val, sens, count, False, bad_lam),
        lambda: dc.ML_EM_cy(y, off, ind, val, listed),
        lambda: dc.ML_EM_cy(y, off, ind, val, sens, count, flag),
        lambda: dc.ML_EM_cy(y, off, ind, f32, sens),
        lambda: dc.ML_EM_cy(y, off, bad_ind, val, sens, count),
        lambda: dc.richardson_lucy_cy(x, ry, lam, sens[:0], count),
        lambda: dc.richardson_lucy_cy(x, ry, lam, None, count, use_sensitivity=flag),
        lambda: dc.richardson_lucy_cy(x, f32, lam, None),
        lambda: dc.richardson_lucy_cy(x, ry, bad_lam, None),
        lambda: dc.build_gaussian_response(axis, sigma, nsigma),
        lambda: dc.build_gaussian_response(axis, READ_ONLY, nsigma),
        lambda: dc.build_gaussian_response(axis, sigma, bad_lam),
        lambda: dc.build_gaussian_response(listed, sigma),
    ]

    def run(call):
        try:
            call()
        except Exception:
            pass

    for call in calls:
        run(call)  # warm up whatever the first call creates
        before = [sys.getrefcount(o) for o in objects]
        run(call)
        after = [sys.getrefcount(o) for o in objects]
        assert after == before
