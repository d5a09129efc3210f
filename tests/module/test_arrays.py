"""Array arguments and typed views: type tests, buffer checks, format strings, strides, holds."""

from __future__ import annotations

import array
import ctypes
import struct
import sys
import types

import _testbuffer
import numpy as np
import pytest

from helpers import (
    QUALIFIED,
    entries,
    gaussian_line,
    ml_em_line,
    module_frames,
    parameter_line,
    richardson_lucy_line,
)

N = 6

# The builder's two views and the line each reports when its buffer is refused.
AXIS_LINE = parameter_line("build_gaussian_response", "axis")
SIGMA_LINE = parameter_line("build_gaussian_response", "sigma")
BUILDER_VIEWS = [("axis", AXIS_LINE), ("sigma", SIGMA_LINE)]

# Parameter order of the three functions, for building positional calls.
ORDER = {
    "ML_EM_cy": ("y", "offsets", "indices", "values", "sensitivity"),
    "richardson_lucy_cy": ("x", "y", "k", "sensitivity"),
    "build_gaussian_response": ("axis", "sigma"),
}

# (function, parameter, dtype it takes, name of T in messages, line of a refused buffer)
ARRAY_PARAMS = [
    ("ML_EM_cy", "y", np.float64, "float64_t", ml_em_line.definition),
    ("ML_EM_cy", "offsets", np.int64, "int64_t", ml_em_line.definition),
    ("ML_EM_cy", "indices", np.int32, "int32_t", ml_em_line.definition),
    ("ML_EM_cy", "values", np.float64, "float64_t", ml_em_line.definition),
    ("ML_EM_cy", "sensitivity", np.float64, "float64_t", ml_em_line.definition),
    ("richardson_lucy_cy", "x", np.float64, "float64_t", richardson_lucy_line.definition),
    ("richardson_lucy_cy", "y", np.float64, "float64_t", richardson_lucy_line.definition),
    ("richardson_lucy_cy", "sensitivity", np.float64, "float64_t", richardson_lucy_line.definition),
]
VIEW_PARAMS = [
    ("build_gaussian_response", "axis", np.float64, "double", AXIS_LINE),
    ("build_gaussian_response", "sigma", np.float64, "double", SIGMA_LINE),
]


def problem(dc):
    """Arguments of all three functions on one small, well-formed problem."""
    axis = np.linspace(1.0, 3.5, N)
    sigma = np.linspace(0.3, 0.8, N)
    offsets, indices, values = dc.build_gaussian_response(axis, sigma)
    rng = np.random.default_rng(11)
    y = rng.uniform(0.5, 2.0, N)
    sensitivity = rng.uniform(0.8, 1.2, N)
    return {
        "ML_EM_cy": dict(y=y, offsets=offsets, indices=indices, values=values, sensitivity=sensitivity),
        "richardson_lucy_cy": dict(x=axis.copy(), y=y.copy(), k=0.5, sensitivity=sensitivity.copy()),
        "build_gaussian_response": dict(axis=axis.copy(), sigma=sigma.copy()),
    }


def call(dc, func, args, **replaced):
    merged = {**args, **replaced}
    return getattr(dc, func)(*[merged[name] for name in ORDER[func]])


def same_result(a, b):
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same_result(p, q) for p, q in zip(a, b))
    return a.dtype == b.dtype and np.array_equal(a, b)


def mismatch(name, description):
    return f"Buffer dtype mismatch, expected '{name}' but got {description}"


def exporter_error(obj, writable):
    """The error that `obj`'s exporter itself raises for a strided, formatted buffer request."""
    flags = _testbuffer.PyBUF_STRIDES | _testbuffer.PyBUF_FORMAT
    if writable:
        flags |= _testbuffer.PyBUF_WRITABLE
    with pytest.raises(Exception) as excinfo:
        _testbuffer.ndarray(obj, getbuf=flags)
    return type(excinfo.value), str(excinfo.value)


class NumpyWith:
    """Stands in for the module's `np`: NumPy itself with some attributes replaced."""

    def __init__(self, **replaced):
        self.__dict__.update(replaced)

    def __getattr__(self, name):
        return getattr(np, name)


class Sub(np.ndarray):
    pass


# --- Exporters with any format string, shape, stride and sub-offsets -------------------------


class Py_buffer(ctypes.Structure):
    _fields_ = [
        ("buf", ctypes.c_void_p),
        ("obj", ctypes.c_void_p),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p),
        ("shape", ctypes.c_void_p),
        ("strides", ctypes.c_void_p),
        ("suboffsets", ctypes.c_void_p),
        ("internal", ctypes.c_void_p),
    ]


_memoryview_from_buffer = ctypes.pythonapi.PyMemoryView_FromBuffer
_memoryview_from_buffer.restype = ctypes.py_object
_memoryview_from_buffer.argtypes = [ctypes.POINTER(Py_buffer)]


class RawView:
    """A memoryview over `data` that reports `fmt` and `itemsize` as given, whatever they say.

    NumPy and the struct module only make formats they understand; this one lets the parser
    see any text. The memoryview points into memory owned here, so keep this object alive.
    """

    def __init__(self, data, fmt, itemsize, length):
        self.storage = ctypes.create_string_buffer(bytes(data), max(len(data), 1))
        self.fmt = ctypes.create_string_buffer(fmt.encode())
        self.shape = (ctypes.c_ssize_t * 1)(length)
        self.strides = (ctypes.c_ssize_t * 1)(itemsize)
        info = Py_buffer(
            ctypes.addressof(self.storage), None, itemsize * length, itemsize, 0, 1,
            ctypes.cast(self.fmt, ctypes.c_char_p), ctypes.addressof(self.shape),
            ctypes.addressof(self.strides), None, None,
        )
        self.view = _memoryview_from_buffer(ctypes.byref(info))


class PyType_Slot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("pfunc", ctypes.c_void_p)]


class TypeDefinition(ctypes.Structure):  # the C API record of a heap type
    _fields_ = [
        ("name", ctypes.c_char_p),
        ("basicsize", ctypes.c_int),
        ("itemsize", ctypes.c_int),
        ("flags", ctypes.c_uint),
        ("slots", ctypes.POINTER(PyType_Slot)),
    ]


_new_heap_type = ctypes.pythonapi.PyType_FromSpec
_new_heap_type.restype = ctypes.py_object
_new_heap_type.argtypes = [ctypes.POINTER(TypeDefinition)]
_GETBUFFER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.POINTER(Py_buffer), ctypes.c_int)
_RELEASEBUFFER = ctypes.CFUNCTYPE(None, ctypes.py_object, ctypes.POINTER(Py_buffer))
_Py_bf_getbuffer, _Py_bf_releasebuffer = 1, 2
_Py_TPFLAGS_DEFAULT = 1 << 18


def indirect_exporter(values):
    """An object whose buffer (PIL style: an array of pointers) always comes with sub-offsets.

    Well-behaved exporters refuse a request without PyBUF_INDIRECT instead; this one hands the
    sub-offsets out regardless, so the consumer's own direct-access check is what stops it.
    Returns the object and a record of its buffer requests and releases.
    """
    data = (ctypes.c_double * len(values))(*values)
    pointers = (ctypes.c_void_p * len(values))(
        *[ctypes.addressof(data) + 8 * i for i in range(len(values))]
    )
    shape = (ctypes.c_ssize_t * 1)(len(values))
    strides = (ctypes.c_ssize_t * 1)(ctypes.sizeof(ctypes.c_void_p))
    suboffsets = (ctypes.c_ssize_t * 1)(0)
    fmt = ctypes.create_string_buffer(b"d")
    record = types.SimpleNamespace(gets=0, releases=0)

    def getbuffer(obj, view, flags):
        record.gets += 1
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(obj))
        v = view.contents
        v.buf, v.obj, v.len, v.itemsize = ctypes.addressof(pointers), id(obj), 8 * len(values), 8
        v.readonly, v.ndim, v.format = 0, 1, ctypes.cast(fmt, ctypes.c_char_p)
        v.shape, v.strides = ctypes.addressof(shape), ctypes.addressof(strides)
        v.suboffsets, v.internal = ctypes.addressof(suboffsets), None
        return 0

    def releasebuffer(obj, view):
        record.releases += 1

    callbacks = (_GETBUFFER(getbuffer), _RELEASEBUFFER(releasebuffer))
    slots = (PyType_Slot * 3)(
        PyType_Slot(_Py_bf_getbuffer, ctypes.cast(callbacks[0], ctypes.c_void_p)),
        PyType_Slot(_Py_bf_releasebuffer, ctypes.cast(callbacks[1], ctypes.c_void_p)),
        PyType_Slot(0, None),
    )
    definition = TypeDefinition(b"test_arrays.IndirectExporter", 0, 0, _Py_TPFLAGS_DEFAULT, slots)
    exporter_type = _new_heap_type(ctypes.byref(definition))
    exporter_type.keep = (data, pointers, shape, strides, suboffsets, fmt, callbacks, slots, definition)
    return exporter_type(), record


# --- Type test of array arguments ------------------------------------------------------------


@pytest.mark.parametrize("func,param", [(f, p) for f, p, *_ in ARRAY_PARAMS])
def test_array_argument_refuses_a_list_without_traceback_entry(dc, func, param):
    args = problem(dc)[func]
    with pytest.raises(TypeError) as excinfo:
        call(dc, func, args, **{param: [1.0] * N})
    assert str(excinfo.value) == (
        f"Argument '{param}' has incorrect type (expected numpy.ndarray, got list)"
    )
    assert module_frames(excinfo) == []


@pytest.mark.parametrize(
    "value,type_name",
    [
        (array.array("d", [1.0] * N), "array.array"),
        (memoryview(np.ones(N)), "memoryview"),
        (bytearray(8 * N), "bytearray"),
        (tuple([1.0] * N), "tuple"),
        (np.float64(1.0), "numpy.float64"),
    ],
)
def test_array_argument_refuses_buffer_exporters_that_are_not_ndarrays(dc, value, type_name):
    args = problem(dc)["ML_EM_cy"]
    with pytest.raises(TypeError) as excinfo:
        dc.ML_EM_cy(value, args["offsets"], args["indices"], args["values"], args["sensitivity"])
    assert str(excinfo.value) == (
        f"Argument 'y' has incorrect type (expected numpy.ndarray, got {type_name})"
    )
    assert module_frames(excinfo) == []


@pytest.mark.parametrize("func", ["ML_EM_cy", "richardson_lucy_cy"])
def test_ndarray_subclass_is_an_array_argument(dc, func):
    args = problem(dc)[func]
    expected = call(dc, func, args)
    as_sub = {k: (v.view(Sub) if isinstance(v, np.ndarray) else v) for k, v in args.items()}
    result = call(dc, func, as_sub)
    assert np.array_equal(np.asarray(result), expected)


# --- Buffer checks: dimensions, byte order, element type, item size --------------------------


def _bad_value(kind, dtype, length):
    if kind == "0-d":
        return np.array(1, dtype=dtype)
    if kind == "2-d":
        return np.ones((length, 1), dtype=dtype)
    if kind == "2-d of another type":  # the dimension check comes first
        return np.ones((length, 2), dtype=np.int8)
    if kind == "big-endian":
        return np.ones(length, dtype=np.dtype(dtype).newbyteorder(">"))
    if kind == "other type":
        return np.ones(length, dtype=np.float32 if np.dtype(dtype).kind == "f" else np.int16)
    if kind == "padded item":
        padded = np.dtype({"names": ["a"], "formats": [dtype], "itemsize": 16})
        return np.zeros(length, dtype=padded)
    raise AssertionError(kind)


def _bad_message(kind, dtype, name):
    if kind == "0-d":
        return "Buffer has wrong number of dimensions (expected 1, got 0)"
    if kind in ("2-d", "2-d of another type"):
        return "Buffer has wrong number of dimensions (expected 1, got 2)"
    if kind == "big-endian":
        return "Big-endian buffer not supported on little-endian compiler"
    if kind == "other type":
        return mismatch(name, "'float'" if np.dtype(dtype).kind == "f" else "'short'")
    if kind == "padded item":
        size = np.dtype(dtype).itemsize
        return f"Item size of buffer (16 bytes) does not match size of '{name}' ({size} bytes)"
    raise AssertionError(kind)


@pytest.mark.parametrize(
    "kind", ["0-d", "2-d", "2-d of another type", "big-endian", "other type", "padded item"]
)
@pytest.mark.parametrize("func,param,dtype,name,line", ARRAY_PARAMS + VIEW_PARAMS)
def test_refused_buffer_names_the_type_and_the_line(dc, func, param, dtype, name, line, kind):
    args = problem(dc)[func]
    value = _bad_value(kind, dtype, len(args[param]))
    with pytest.raises(ValueError) as excinfo:
        call(dc, func, args, **{param: value})
    assert str(excinfo.value) == _bad_message(kind, dtype, name)
    assert module_frames(excinfo) == entries((func, line))


# NumPy arrays of every element type, with the description the mismatch message gives them
# (NumPy exports int64 as "l" and longlong as "q" where long is 8 bytes).
NUMPY_DESCRIPTIONS = [
    (np.float32, "'float'"),
    (np.float64, "'double'"),
    (np.longdouble, "'long double'"),
    (np.complex64, "'complex float'"),
    (np.complex128, "'complex double'"),
    (np.clongdouble, "'complex long double'"),
    (np.int8, "'signed char'"),
    (np.int16, "'short'"),
    (np.int32, "'int'"),
    (np.int64, "'long'"),
    (np.longlong, "'long long'"),
    (np.uint8, "'unsigned char'"),
    (np.uint16, "'unsigned short'"),
    (np.uint32, "'unsigned int'"),
    (np.uint64, "'unsigned long'"),
    (np.ulonglong, "'unsigned long long'"),
    (np.bool_, "'bool'"),
    (object, "Python object"),
    ("S1", "a string"),
    ("V8", "end"),
]
# Element types whose format the parser itself refuses.
NUMPY_UNPARSED = [
    (np.float16, "Unexpected format string character: 'e'"),
    ("S5", "Does not understand character buffer dtype format string ('s')"),
    ("U1", "Unexpected format string character: 'w'"),
]
TARGETS = [
    ("ML_EM_cy", "y", "float64_t", ml_em_line.definition, {np.dtype(np.float64)}),
    ("ML_EM_cy", "offsets", "int64_t", ml_em_line.definition, {np.dtype(np.int64), np.dtype(np.longlong)}),
    ("ML_EM_cy", "indices", "int32_t", ml_em_line.definition, {np.dtype(np.int32)}),
    ("build_gaussian_response", "axis", "double", AXIS_LINE, {np.dtype(np.float64)}),
]


@pytest.mark.parametrize(
    "func,param,name,line,accepted", TARGETS, ids=[f"{t[0]}-{t[1]}" for t in TARGETS]
)
def test_numpy_element_types(dc, func, param, name, line, accepted):
    args = problem(dc)[func]
    length = len(args[param])
    cases = [(dtype, mismatch(name, description)) for dtype, description in NUMPY_DESCRIPTIONS]
    for dtype, expected in cases + NUMPY_UNPARSED:
        value = np.zeros(length, dtype=dtype)
        if value.dtype in accepted:
            continue
        with pytest.raises(ValueError) as excinfo:
            call(dc, func, args, **{param: value})
        assert str(excinfo.value) == expected, dtype
        assert module_frames(excinfo) == entries((func, line))


def test_integer_arguments_take_both_native_names_of_their_size(dc):
    args = problem(dc)["ML_EM_cy"]
    expected = dc.ML_EM_cy(**args)
    for offsets_type in (np.int64, np.longlong):
        for indices_type in (np.int32, np.intc):
            result = dc.ML_EM_cy(
                **{**args, "offsets": args["offsets"].astype(offsets_type),
                   "indices": args["indices"].astype(indices_type)}
            )
            assert np.array_equal(result, expected)


# A structure of one double is transparent; anything more or less is refused.
STRUCTURED = [
    (np.dtype([("a", "f8")]), None),
    (np.dtype([("a", [("b", "f8")])]), None),
    (np.dtype([("a", "f8")], align=True), None),
    (np.dtype([("a", "f8"), ("b", "i4")]), "Buffer dtype mismatch, expected end but got 'int'"),
    (np.dtype("f8,f8"), "Buffer dtype mismatch, expected end but got 'double'"),
    (np.dtype([("a", "i1"), ("b", "f8")]), "MISMATCH 'signed char'"),
    (np.dtype({"names": ["a"], "formats": ["f8"], "offsets": [8], "itemsize": 16}),
     "Buffer dtype mismatch; next field is at offset 8 but 0 expected"),
    (np.dtype([("a", "f8", (2,))]), "Expected 0 dimension(s), got 1"),
    (np.dtype([("a", "f8", (1,))]), "Expected 0 dimension(s), got 1"),
    (np.dtype([("a", ">f8")]), "Big-endian buffer not supported on little-endian compiler"),
]


@pytest.mark.parametrize(
    "func,param,name,line",
    [("ML_EM_cy", "y", "float64_t", ml_em_line.definition), ("build_gaussian_response", "sigma", "double", SIGMA_LINE)],
)
@pytest.mark.parametrize("dtype,message", STRUCTURED, ids=[str(d) for d, _ in STRUCTURED])
def test_structured_element_types(dc, func, param, name, line, dtype, message):
    args = problem(dc)[func]
    value = np.zeros(N, dtype=dtype)
    if message is None:
        value.view(np.float64)[...] = args[param]
        result = call(dc, func, args, **{param: value})
        expected = call(dc, func, args)
        if func == "ML_EM_cy":  # the estimate is made like y, so it has y's dtype
            assert result.dtype == dtype
            result = result.view(np.float64)
        assert same_result(result, expected)
        return
    with pytest.raises(ValueError) as excinfo:
        call(dc, func, args, **{param: value})
    if message.startswith("MISMATCH "):
        message = mismatch(name, message[len("MISMATCH "):])
    assert str(excinfo.value) == message
    assert module_frames(excinfo) == entries((func, line))


def test_exporter_failure_of_an_array_argument_propagates(dc):
    args = problem(dc)["ML_EM_cy"]
    dates = np.zeros(N, dtype="M8[s]")  # NumPy exports no buffer for datetimes
    error = exporter_error(dates, writable=False)
    with pytest.raises(Exception) as excinfo:
        dc.ML_EM_cy(**{**args, "y": dates})
    assert (type(excinfo.value), str(excinfo.value)) == error
    assert module_frames(excinfo) == entries(("ML_EM_cy", ml_em_line.definition))


@pytest.mark.parametrize(
    "param,new_dtype,message",
    [
        ("y", np.int64, "Buffer dtype mismatch, expected 'const double' but got 'long'"),
        ("offsets", np.float64, "Buffer dtype mismatch, expected 'const int64_t' but got 'double'"),
        ("indices", np.float32, "Buffer dtype mismatch, expected 'const int32_t' but got 'float'"),
        ("values", np.uint64, "Buffer dtype mismatch, expected 'const double' but got 'unsigned long'"),
        ("sensitivity", np.int64, "Buffer dtype mismatch, expected 'const double' but got 'long'"),
    ],
)
def test_solver_read_only_views_check_the_buffer_again(dc, monkeypatch, param, new_dtype, message):
    # The solver views its inputs afresh after NumPy has run; an input whose dtype was
    # changed meanwhile (NumPy allows it while a buffer is exported) is caught there.
    args = problem(dc)["ML_EM_cy"]
    target = args[param]
    old_dtype = target.dtype
    calls = []

    def empty_like(a):
        calls.append(None)
        if len(calls) == 3:
            target.dtype = new_dtype
        return np.empty(N)

    monkeypatch.setattr(dc, "np", NumpyWith(ones_like=lambda a: np.ones(N), empty_like=empty_like))
    before = {name: sys.getrefcount(a) for name, a in args.items()}
    with pytest.raises(ValueError) as excinfo:
        dc.ML_EM_cy(**args)
    assert str(excinfo.value) == message
    assert module_frames(excinfo) == entries(("ML_EM_cy", ml_em_line.views), ("ML_EM_cy", ml_em_line.definition))
    del excinfo
    target.dtype = old_dtype
    after = {name: sys.getrefcount(a) for name, a in args.items()}
    assert after == before


# --- Format strings seen by a view -----------------------------------------------------------

BIG_ENDIAN = "Big-endian buffer not supported on little-endian compiler"
STANDARD_LONG_DOUBLE = "Python does not define a standard format string size for long double ('g').."


def _d(description):
    return mismatch("double", description)


# (format, item size, message or None when accepted as double)
FORMATS = [
    ("d", 8, None),
    ("@d", 8, None),
    ("=d", 8, None),
    ("<d", 8, None),
    ("^d", 8, None),
    (" d", 8, None),
    ("d ", 8, None),
    ("\n d\n", 8, None),
    (" < d", 8, None),
    ("T{d:a:}", 8, None),
    ("T{T{d:a:}:b:}", 8, None),
    (">d", 8, BIG_ENDIAN),
    ("!d", 8, BIG_ENDIAN),
    ("<g", 16, STANDARD_LONG_DOUBLE),
    ("=g", 16, STANDARD_LONG_DOUBLE),
    ("g", 16, _d("'long double'")),
    ("l", 8, _d("'long'")),
    ("<l", 4, _d("'long'")),
    ("q", 8, _d("'long long'")),
    ("<q", 8, _d("'long long'")),
    ("Q", 8, _d("'unsigned long long'")),
    ("i", 4, _d("'int'")),
    ("I", 4, _d("'unsigned int'")),
    ("h", 2, _d("'short'")),
    ("H", 2, _d("'unsigned short'")),
    ("b", 1, _d("'signed char'")),
    ("B", 1, _d("'unsigned char'")),
    ("c", 1, _d("'char'")),
    ("?", 1, _d("'bool'")),
    ("f", 4, _d("'float'")),
    ("Zf", 8, _d("'complex float'")),
    ("Zd", 16, _d("'complex double'")),
    ("Zg", 32, _d("'complex long double'")),
    ("O", 8, _d("Python object")),
    ("P", 8, _d("a pointer")),
    ("s", 1, _d("a string")),
    ("p", 1, _d("a string")),
    ("0d", 8, _d("end")),
    ("", 8, _d("end")),
    ("2d", 16, "Buffer dtype mismatch, expected end but got 'double'"),
    ("dd", 16, "Buffer dtype mismatch, expected end but got 'double'"),
    ("T{d:a:i:b:}", 16, "Buffer dtype mismatch, expected end but got 'int'"),
    ("xd", 16, "Buffer dtype mismatch; next field is at offset 1 but 0 expected"),
    ("d8x", 16, "Item size of buffer (16 bytes) does not match size of 'double' (8 bytes)"),
    ("d", 1, "Item size of buffer (1 byte) does not match size of 'double' (8 bytes)"),
    ("(2)d", 16, "Expected 0 dimension(s), got 1"),
    ("2(2)d", 32, "Cannot handle repeated arrays in format string"),
    ("(2d", 16, "Expected a comma in format string, got 'd'"),
    ("(2", 16, "Unexpected end of format string, expected ')'"),
    ("5s", 5, "Does not understand character buffer dtype format string ('s')"),
    ("Tx", 8, "Buffer acquisition: Expected '{' after 'T'"),
    ("T{d", 8, "Does not understand character buffer dtype format string ('{')"),
    ("e", 2, "Unexpected format string character: 'e'"),
    ("n", 8, "Unexpected format string character: 'n'"),
    ("Zx", 8, "Unexpected format string character: 'x'"),
    ("}", 8, "Unexpected format string character: '}'"),
    ("|d", 8, "Unexpected format string character: '|'"),
]


def _format_bytes(sigma, itemsize):
    """sigma's doubles, padded with zeros to fill N items of the given size."""
    data = sigma.tobytes()
    return data + bytes(max(0, N * itemsize - len(data)))


def _check_sigma_format(dc, exporter, message):
    args = problem(dc)["build_gaussian_response"]
    if message is None:
        result = dc.build_gaussian_response(args["axis"], exporter)
        assert same_result(result, dc.build_gaussian_response(args["axis"], args["sigma"]))
        return
    with pytest.raises(ValueError) as excinfo:
        dc.build_gaussian_response(args["axis"], exporter)
    assert str(excinfo.value) == message
    assert module_frames(excinfo) == entries(("build_gaussian_response", SIGMA_LINE))


@pytest.mark.parametrize("fmt,itemsize,message", FORMATS, ids=[repr(f) for f, *_ in FORMATS])
def test_format_string_of_a_view(dc, fmt, itemsize, message):
    sigma = problem(dc)["build_gaussian_response"]["sigma"]
    raw = RawView(_format_bytes(sigma, itemsize), fmt, itemsize, N)
    _check_sigma_format(dc, raw.view, message)
    raw.view.release()  # refuses while the module still holds an export


def _struct_formats():
    for fmt, itemsize, message in FORMATS:
        try:
            if struct.calcsize(fmt) == itemsize:
                yield fmt, itemsize, message
        except struct.error:
            pass


@pytest.mark.parametrize(
    "fmt,itemsize,message", list(_struct_formats()), ids=[repr(f) for f, *_ in _struct_formats()]
)
def test_format_string_from_testbuffer_exporter(dc, fmt, itemsize, message):
    # The same table through CPython's own test exporter, wherever struct knows the format.
    sigma = problem(dc)["build_gaussian_response"]["sigma"]
    data = _format_bytes(sigma, itemsize)
    items = [struct.unpack_from(fmt, data, i * itemsize) for i in range(N)]
    items = [item[0] if len(item) == 1 else item for item in items]
    exporter = _testbuffer.ndarray(items, shape=[N], format=fmt, flags=_testbuffer.ND_WRITABLE)
    _check_sigma_format(dc, exporter, message)


@pytest.mark.parametrize("param,line", BUILDER_VIEWS)
def test_format_checks_apply_to_axis_too(dc, param, line):
    args = problem(dc)["build_gaussian_response"]
    for fmt, itemsize, message in [(">d", 8, BIG_ENDIAN), ("<g", 16, STANDARD_LONG_DOUBLE),
                                   ("Zd", 16, _d("'complex double'")), ("2(2)d", 32,
                                   "Cannot handle repeated arrays in format string")]:
        raw = RawView(bytes(N * itemsize), fmt, itemsize, N)
        with pytest.raises(ValueError) as excinfo:
            call(dc, "build_gaussian_response", args, **{param: raw.view})
        assert str(excinfo.value) == message
        assert module_frames(excinfo) == entries(("build_gaussian_response", line))
    # An accepted prefix reaches NumPy's search through the axis wrapper unchanged.
    raw = RawView(args[param].tobytes(), "^d", 8, N)
    expected = dc.build_gaussian_response(args["axis"], args["sigma"])
    assert same_result(call(dc, "build_gaussian_response", args, **{param: raw.view}), expected)


@pytest.mark.parametrize("param,line", BUILDER_VIEWS)
def test_view_needing_suboffsets_is_refused(dc, param, line):
    args = problem(dc)["build_gaussian_response"]
    exporter, record = indirect_exporter(args[param])
    refs = sys.getrefcount(exporter)
    with pytest.raises(ValueError) as excinfo:
        call(dc, "build_gaussian_response", args, **{param: exporter})
    assert str(excinfo.value) == "Buffer not compatible with direct access in dimension 0."
    assert module_frames(excinfo) == entries(("build_gaussian_response", line))
    assert record.gets == record.releases == 1
    del excinfo  # its traceback holds call()'s frame, which refers to the exporter
    after = sys.getrefcount(exporter)
    assert after == refs


@pytest.mark.parametrize("param,line", BUILDER_VIEWS)
def test_testbuffer_sub_offset_exporter_refuses_a_direct_request(dc, param, line):
    # _testbuffer's PIL array will not give a buffer without PyBUF_INDIRECT, which views never
    # ask for; its own error reaches the caller.
    args = problem(dc)["build_gaussian_response"]
    pil = _testbuffer.ndarray(
        list(args[param]), shape=[N], format="d",
        flags=_testbuffer.ND_WRITABLE | _testbuffer.ND_PIL,
    )
    with pytest.raises(BufferError) as excinfo:
        call(dc, "build_gaussian_response", args, **{param: pil})
    assert str(excinfo.value) == "ndarray cannot be represented without suboffsets"
    assert module_frames(excinfo) == entries(("build_gaussian_response", line))


# --- Views of other exporters: array.array, memoryview, bytearray -----------------------------


def _writable_views(values):
    """Writable float64 exporters with the elements `values`, and the object to resize after."""
    aa = array.array("d", values)
    yield "array.array", aa, aa
    aa = array.array("d", values)
    yield "memoryview of array.array", memoryview(aa), aa
    ba = bytearray(np.asarray(values).tobytes())
    yield "cast memoryview of bytearray", memoryview(ba).cast("d"), ba
    ba = bytearray(np.asarray(values).repeat(2).tobytes())
    yield "memoryview step 2", memoryview(ba).cast("d")[::2], ba
    ba = bytearray(np.asarray(values)[::-1].tobytes())
    yield "reversed memoryview", memoryview(ba).cast("d")[::-1], ba


def _resize(owner):
    owner.extend(array.array("d", [0.0]) if isinstance(owner, array.array) else bytes(8))


def test_writable_exporters_are_views(dc):
    args = problem(dc)["build_gaussian_response"]
    expected = dc.build_gaussian_response(args["axis"], args["sigma"])
    axes = list(_writable_views(args["axis"]))
    sigmas = list(_writable_views(args["sigma"]))
    for (name_a, axis, owner_a), (name_s, sigma, owner_s) in zip(axes, sigmas):
        assert same_result(dc.build_gaussian_response(axis, sigma), expected), (name_a, name_s)
        for view in (axis, sigma):
            if isinstance(view, memoryview):
                view.release()
        _resize(owner_a)
        _resize(owner_s)


@pytest.mark.parametrize(
    "typecode,message",
    [
        ("f", _d("'float'")),
        ("q", _d("'long long'")),
        ("l", _d("'long'")),
        ("i", _d("'int'")),
        ("h", _d("'short'")),
        ("b", _d("'signed char'")),
        ("B", _d("'unsigned char'")),
        ("u", "Unexpected format string character: 'w'"),
    ],
)
def test_array_array_of_another_type_is_refused(dc, typecode, message):
    args = problem(dc)["build_gaussian_response"]
    init = "abcdef" if typecode == "u" else [1] * N
    for param, line in BUILDER_VIEWS:
        value = array.array(typecode, init)
        with pytest.raises(ValueError) as excinfo:
            call(dc, "build_gaussian_response", args, **{param: value})
        assert str(excinfo.value) == message
        assert module_frames(excinfo) == entries(("build_gaussian_response", line))
        value.extend(value[:1])


def test_memoryview_cast_to_another_format_is_refused(dc):
    args = problem(dc)["build_gaussian_response"]
    ba = bytearray(8 * N)
    for fmt, description in [("B", "'unsigned char'"), ("q", "'long long'"), ("f", "'float'")]:
        view = memoryview(ba).cast(fmt)
        with pytest.raises(ValueError) as excinfo:
            dc.build_gaussian_response(view, args["sigma"])
        assert str(excinfo.value) == _d(description)
        view.release()
    ba.extend(b"x")


def _read_only_exporters(values):
    data = np.asarray(values, dtype=np.float64)
    frozen = data.copy()
    frozen.flags.writeable = False
    yield "read-only ndarray", frozen
    yield "broadcast ndarray", np.broadcast_to(data[:1], (len(data),))
    yield "memoryview of bytes", memoryview(data.tobytes()).cast("d")
    yield "read-only memoryview", memoryview(array.array("d", data)).toreadonly()
    yield "bytes", data.tobytes()


@pytest.mark.parametrize("param,line", BUILDER_VIEWS)
def test_read_only_buffer_is_refused_as_writable_view(dc, param, line):
    args = problem(dc)["build_gaussian_response"]
    for name, value in _read_only_exporters(args[param]):
        error = exporter_error(value, writable=True)
        with pytest.raises(Exception) as excinfo:
            call(dc, "build_gaussian_response", args, **{param: value})
        assert (type(excinfo.value), str(excinfo.value)) == error, name
        assert module_frames(excinfo) == entries(("build_gaussian_response", line)), name


def test_read_only_ndarray_error_is_numpys(dc):
    frozen = np.linspace(0.0, 1.0, N)
    frozen.flags.writeable = False
    with pytest.raises(ValueError) as excinfo:
        dc.build_gaussian_response(frozen, np.ones(N))
    assert str(excinfo.value) == "buffer source array is read-only"
    assert module_frames(excinfo) == entries(("build_gaussian_response", AXIS_LINE))


@pytest.mark.parametrize("param,line", BUILDER_VIEWS)
@pytest.mark.parametrize("value", [5, 1.5, [1.0, 2.0], "ab", object()], ids=repr)
def test_non_exporter_is_refused_as_view(dc, param, line, value):
    args = problem(dc)["build_gaussian_response"]
    with pytest.raises(TypeError) as excinfo:
        call(dc, "build_gaussian_response", args, **{param: value})
    assert str(excinfo.value) == (
        f"a bytes-like object is required, not '{type(value).__name__}'"
    )
    assert module_frames(excinfo) == entries(("build_gaussian_response", line))


# --- Read-only arrays as array arguments -----------------------------------------------------


def _frozen(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def test_read_only_arrays_are_array_arguments(dc):
    args = problem(dc)["ML_EM_cy"]
    frozen = {k: _frozen(v) for k, v in args.items()}
    assert np.array_equal(dc.ML_EM_cy(**frozen), dc.ML_EM_cy(**args))
    rl = problem(dc)["richardson_lucy_cy"]
    result = dc.richardson_lucy_cy(rl["x"], _frozen(rl["y"]), rl["k"], _frozen(rl["sensitivity"]))
    assert np.array_equal(result, call(dc, "richardson_lucy_cy", rl))


def test_read_only_x_fails_at_its_writable_view(dc):
    args = problem(dc)["richardson_lucy_cy"]
    with pytest.raises(ValueError) as excinfo:
        call(dc, "richardson_lucy_cy", args, x=_frozen(args["x"]))
    assert str(excinfo.value) == "buffer source array is read-only"
    assert module_frames(excinfo) == entries(("richardson_lucy_cy", richardson_lucy_line.view_x),
                                                  ("richardson_lucy_cy", richardson_lucy_line.definition))


# --- Strides ---------------------------------------------------------------------------------


def strided(a, how):
    """A view with the elements of `a`, read through a step of 2, reversed, or both."""
    a = np.asarray(a)
    if how == "step 2":
        base = np.full(2 * len(a), -3, dtype=a.dtype)
        base[::2] = a
        return base[::2]
    if how == "reversed":
        return a[::-1].copy()[::-1]
    if how == "reversed step 2":
        base = np.full(2 * len(a), -3, dtype=a.dtype)
        base[::-2] = a
        return base[::-2]
    raise AssertionError(how)


STRIDES = ["step 2", "reversed", "reversed step 2"]


@pytest.mark.parametrize("how", STRIDES)
@pytest.mark.parametrize("func", list(ORDER))
def test_strided_arrays_are_read_through_their_stride(dc, func, how):
    args = problem(dc)[func]
    expected = call(dc, func, args)
    for param in ORDER[func]:
        if param == "k":
            continue
        value = strided(args[param], how)
        assert not value.flags.c_contiguous
        assert same_result(call(dc, func, args, **{param: value}), expected), param
    every = {k: (strided(v, how) if isinstance(v, np.ndarray) else v) for k, v in args.items()}
    assert same_result(call(dc, func, every), expected)


def _zero_stride(value, length, writable):
    if writable:
        return np.lib.stride_tricks.as_strided(np.array([value]), shape=(length,), strides=(0,))
    return np.broadcast_to(np.float64(value), (length,))


@pytest.mark.parametrize(
    "func,param,value,writable",
    [
        ("ML_EM_cy", "y", 1.5, False),
        ("ML_EM_cy", "sensitivity", 0.75, False),
        ("richardson_lucy_cy", "sensitivity", 0.75, False),
        ("richardson_lucy_cy", "y", 2.0, True),
        ("build_gaussian_response", "axis", 2.0, True),
        ("build_gaussian_response", "sigma", 0.4, True),
    ],
)
def test_zero_stride_arrays_are_accepted(dc, func, param, value, writable):
    args = problem(dc)[func]
    zero = _zero_stride(value, N, writable)
    assert zero.strides == (0,)
    expected = call(dc, func, args, **{param: np.full(N, value)})
    assert same_result(call(dc, func, args, **{param: zero}), expected)


# --- Holds released on every path ------------------------------------------------------------


def _ml_em(dc, a):
    return dc.ML_EM_cy(a["y"], a["offsets"], a["indices"], a["values"], a["sensitivity"])


def _rl(dc, a):
    return dc.richardson_lucy_cy(a["x"], a["y"], 0.5, a["sensitivity"])


def _make(dc, func, **replace):
    args = problem(dc)[func]
    args.pop("k", None)
    for name, change in replace.items():
        args[name] = change(args[name])
    return args


HOLD_CASES = [
    # (id, function, changes to the arguments, replaced NumPy attributes, exception)
    ("solver ok", _ml_em, {}, None, None),
    ("solver indices refused", _ml_em, {"indices": lambda a: a.astype(np.int64)}, None, ValueError),
    ("solver sensitivity refused", _ml_em, {"sensitivity": lambda a: a.astype(np.float32)}, None,
     ValueError),
    ("solver working array refused", _ml_em, {}, dict(ones_like=lambda a: [1.0] * len(a)), TypeError),
    ("solver third working array refused", _ml_em, {},
     dict(empty_like=lambda a: np.empty((len(a), 2))), ValueError),
    ("solver pass fails", _ml_em, {"sensitivity": lambda a: a[:2]}, None, IndexError),
    ("solver pass fails on offsets", _ml_em, {"offsets": lambda a: a[:3]}, None, IndexError),
    ("rl ok", _rl, {}, None, None),
    ("rl y refused", _rl, {"y": lambda a: a.astype(np.float32)}, None, ValueError),
    ("rl sensitivity refused", _rl, {"sensitivity": lambda a: a.reshape(2, -1)}, None, ValueError),
    ("rl width array refused", _rl, {}, dict(empty_like=lambda a: [0.0] * len(a)), TypeError),
    ("rl x short", _rl, {"x": lambda a: a[:3]}, None, IndexError),
    ("rl x read-only", _rl, {"x": _frozen}, None, ValueError),
    ("rl builder fails", _rl, {"x": lambda a: np.append(a, 4.0)}, None, IndexError),
    ("rl solver fails", _rl, {"sensitivity": lambda a: a[:2]}, None, IndexError),
]


@pytest.mark.parametrize(
    "run,changes,patch,exception", [c[1:] for c in HOLD_CASES], ids=[c[0] for c in HOLD_CASES]
)
def test_array_arguments_are_released(dc, monkeypatch, run, changes, patch, exception):
    func = "ML_EM_cy" if run is _ml_em else "richardson_lucy_cy"
    args = _make(dc, func, **changes)
    if patch:
        monkeypatch.setattr(dc, "np", NumpyWith(**patch))
    before = {name: sys.getrefcount(a) for name, a in args.items()}
    if exception is None:
        result = run(dc, args)
        del result
    else:
        with pytest.raises(exception) as excinfo:
            run(dc, args)
        del excinfo
    after = {name: sys.getrefcount(a) for name, a in args.items()}
    assert after == before


@pytest.mark.parametrize("outcome", ["ok", "refused", "pass fails"])
def test_ndarray_over_array_array_lets_go(dc, outcome):
    # The ndarrays keep the array.array exports; once they are gone, nothing may remain.
    args = problem(dc)["ML_EM_cy"]
    typecodes = dict(y="d", offsets="q", indices="i", values="d", sensitivity="d")
    owners = {k: array.array(typecodes[k], args[k].tolist()) for k in typecodes}
    if outcome == "pass fails":
        owners["sensitivity"] = array.array("d", [1.0])
    views = {k: np.frombuffer(owners[k], dtype=args[k].dtype) for k in owners}
    if outcome == "refused":
        views["values"] = np.frombuffer(owners["values"], dtype=np.int64)
    if outcome == "ok":
        result = dc.ML_EM_cy(**views)
        assert np.array_equal(result, dc.ML_EM_cy(**args))
    else:
        with pytest.raises((ValueError, IndexError)):
            dc.ML_EM_cy(**views)
    del views
    for owner in owners.values():
        owner.append(owner[0])


def _failing_searchsorted(failing_side):
    def searchsorted(a, v, side="left"):
        if side == failing_side:
            del a  # keep the axis wrapper out of the traceback's frame
            raise RuntimeError("searchsorted refused")
        return np.searchsorted(a, v, side=side)

    return searchsorted


def _failing_asarray(*args, **kwargs):
    del args, kwargs
    raise RuntimeError("asarray refused")


BUILDER_HOLD_CASES = [
    # (id, sigma from the double values, NumPy replacements, exception, innermost module entry)
    ("ok", lambda s: array.array("d", s), None, None, None),
    ("sigma refused", lambda s: array.array("f", s), None, ValueError, ("build_gaussian_response", SIGMA_LINE)),
    ("sigma read-only", lambda s: bytes(array.array("d", s)), None, BufferError,
     ("build_gaussian_response", SIGMA_LINE)),
    ("sigma short", lambda s: array.array("d", s[:2]), None, IndexError,
     ("build_gaussian_response", gaussian_line.row_read)),
    ("search left fails", lambda s: array.array("d", s), dict(searchsorted=_failing_searchsorted("left")),
     RuntimeError, ("build_gaussian_response", gaussian_line.search_left)),
    ("search right fails", lambda s: array.array("d", s), dict(searchsorted=_failing_searchsorted("right")),
     RuntimeError, ("build_gaussian_response", gaussian_line.search_right)),
    ("asarray fails", lambda s: array.array("d", s), dict(asarray=_failing_asarray), RuntimeError,
     ("build_gaussian_response", gaussian_line.asarray_offsets)),
]


@pytest.mark.parametrize(
    "make_sigma,patch,exception,entry", [c[1:] for c in BUILDER_HOLD_CASES],
    ids=[c[0] for c in BUILDER_HOLD_CASES],
)
def test_view_exports_are_released(dc, monkeypatch, make_sigma, patch, exception, entry):
    args = problem(dc)["build_gaussian_response"]
    axis = array.array("d", args["axis"])
    sigma = make_sigma(list(args["sigma"]))
    if patch:
        monkeypatch.setattr(dc, "np", NumpyWith(**patch))
    if exception is None:
        expected = dc.build_gaussian_response(args["axis"], args["sigma"])
        assert same_result(dc.build_gaussian_response(axis, sigma), expected)
    else:
        with pytest.raises(exception) as excinfo:
            dc.build_gaussian_response(axis, sigma)
        frames = module_frames(excinfo)
        assert frames[:1] == entries(entry)
        assert all(name.startswith(QUALIFIED) for name, _ in frames), frames
        del excinfo
    axis.append(0.0)
    if isinstance(sigma, array.array):
        sigma.append(0.0)


def test_width_array_and_working_arrays_are_dropped(dc, monkeypatch):
    # Arrays that the module asks NumPy for are released by the time the call returns,
    # except the estimate, which is the result itself.
    args = problem(dc)["ML_EM_cy"]
    made = []

    def ones_like(a):
        made.append(np.ones_like(a))
        return made[-1]

    def empty_like(a):
        made.append(np.empty_like(a))
        return made[-1]

    monkeypatch.setattr(dc, "np", NumpyWith(ones_like=ones_like, empty_like=empty_like))
    result = dc.ML_EM_cy(**args)
    assert len(made) == 4 and result is made[0]
    # Left: the list's reference and getrefcount's own argument (and `result` for the estimate).
    counts = [sys.getrefcount(made[i]) for i in range(4)]
    assert counts == [3, 2, 2, 2]
    made.clear()
    rl = problem(dc)["richardson_lucy_cy"]
    with pytest.raises(IndexError):
        dc.richardson_lucy_cy(rl["x"][:3], rl["y"], rl["k"], rl["sensitivity"])
    assert len(made) == 1
    count = sys.getrefcount(made[0])  # outside the assert, which would hold its operands
    assert count == 2


# --- Arrays returned by NumPy calls ----------------------------------------------------------

# The Python entry's own traceback entry, at its definition line.
SOLVER_CALL = ("ML_EM_cy", ml_em_line.definition)
RL_CALL = ("richardson_lucy_cy", richardson_lucy_line.definition)
RESULT_CASES = [
    ("ML_EM_cy", dict(ones_like=lambda a: [1.0] * len(a)), TypeError,
     "Cannot convert list to numpy.ndarray", entries(("ML_EM_cy", ml_em_line.estimate), SOLVER_CALL)),
    ("ML_EM_cy", dict(empty_like=lambda a: tuple(a)), TypeError,
     "Cannot convert tuple to numpy.ndarray", entries(("ML_EM_cy", ml_em_line.predicted), SOLVER_CALL)),
    ("ML_EM_cy", dict(empty_like=lambda a: np.empty((len(a), 1))), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)",
     entries(("ML_EM_cy", ml_em_line.predicted), SOLVER_CALL)),
    ("ML_EM_cy", dict(ones_like=lambda a: np.ones(len(a), np.float32)), ValueError,
     "Buffer dtype mismatch, expected 'float64_t' but got 'float'",
     entries(("ML_EM_cy", ml_em_line.estimate), SOLVER_CALL)),
    ("richardson_lucy_cy", dict(empty_like=lambda a: np.empty(len(a), np.float32)), ValueError,
     "Buffer dtype mismatch, expected 'float64_t' but got 'float'",
     entries(("richardson_lucy_cy", richardson_lucy_line.width_array), RL_CALL)),
    ("richardson_lucy_cy", dict(empty_like=lambda a: np.empty((len(a), 1))), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)",
     entries(("richardson_lucy_cy", richardson_lucy_line.width_array), RL_CALL)),
    ("richardson_lucy_cy", dict(empty_like=lambda a: list(a)), TypeError,
     "Cannot convert list to numpy.ndarray",
     entries(("richardson_lucy_cy", richardson_lucy_line.width_array), RL_CALL)),
    ("richardson_lucy_cy", dict(ones_like=lambda a: [1.0] * len(a)), TypeError,
     "Cannot convert list to numpy.ndarray",
     entries(("ML_EM_cy", ml_em_line.estimate), ("richardson_lucy_cy", richardson_lucy_line.solver), RL_CALL)),
]


@pytest.mark.parametrize("func,patch,exception,message,entries", RESULT_CASES)
def test_numpy_result_must_be_a_float64_vector(dc, monkeypatch, func, patch, exception, message, entries):
    args = problem(dc)[func]
    monkeypatch.setattr(dc, "np", NumpyWith(**patch))
    with pytest.raises(exception) as excinfo:
        call(dc, func, args)
    assert str(excinfo.value) == message
    assert module_frames(excinfo) == entries


def test_numpy_result_may_be_an_ndarray_subclass(dc, monkeypatch):
    args = problem(dc)["ML_EM_cy"]
    rl = problem(dc)["richardson_lucy_cy"]
    expected, expected_rl = dc.ML_EM_cy(**args), call(dc, "richardson_lucy_cy", rl)
    made = []

    def ones_like(a):
        made.append(np.ones_like(a).view(Sub))
        return made[-1]

    monkeypatch.setattr(
        dc, "np", NumpyWith(ones_like=ones_like, empty_like=lambda a: np.empty_like(a).view(Sub))
    )
    result = dc.ML_EM_cy(**args)
    assert result is made[0] and np.array_equal(result, expected)
    assert np.array_equal(call(dc, "richardson_lucy_cy", rl), expected_rl)
