"""Property tests: buffer exporters with generated format strings, item sizes, shapes and strides.

Every generated exporter goes through an independent model of the acceptance rules (dimensions,
then the format, then the item size). Where the rules fix the message, the module must raise
exactly it; for structured or malformed formats, whose message is the parser's choice, it must be
one of the parser's messages; an accepted buffer must give the same result as a plain float64 copy
of the elements it describes, read through its strides.
"""

from __future__ import annotations

import ctypes
import re
import struct

import _testbuffer
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

FUZZ = settings(max_examples=150, deadline=None, derandomize=True, database=None,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

BLANKS = " \t\n\r\f\v"
BIG_ENDIAN = "Big-endian buffer not supported on little-endian compiler"
STANDARD_LONG_DOUBLE = "Python does not define a standard format string size for long double ('g').."

# character: (class, native size, standard size, description)
CHARACTERS = {
    "c": ("any", 1, 1, "'char'"),
    "b": ("signed", 1, 1, "'signed char'"),
    "B": ("unsigned", 1, 1, "'unsigned char'"),
    "h": ("signed", 2, 2, "'short'"),
    "H": ("unsigned", 2, 2, "'unsigned short'"),
    "i": ("signed", 4, 4, "'int'"),
    "I": ("unsigned", 4, 4, "'unsigned int'"),
    "l": ("signed", ctypes.sizeof(ctypes.c_long), 4, "'long'"),
    "L": ("unsigned", ctypes.sizeof(ctypes.c_long), 4, "'unsigned long'"),
    "q": ("signed", 8, 8, "'long long'"),
    "Q": ("unsigned", 8, 8, "'unsigned long long'"),
    "f": ("real", 4, 4, "'float'"),
    "d": ("real", 8, 8, "'double'"),
    "g": ("real", ctypes.sizeof(ctypes.c_longdouble), None, "'long double'"),
    "?": ("unsigned", 1, 1, "'bool'"),
    "O": ("object", 8, 8, "Python object"),
    "P": ("pointer", 8, 8, "a pointer"),
    "s": ("signed", 1, 1, "a string"),
    "p": ("signed", 1, 1, "a string"),
}
COMPLEX = {"f": "'complex float'", "d": "'complex double'", "g": "'complex long double'"}

# Element types: (class, size, name as array argument, name as writable view)
TARGETS = {
    "float64": ("real", 8, "float64_t", "double"),
    "int64": ("signed", 8, "int64_t", None),
    "int32": ("signed", 4, "int32_t", None),
}

# Beginnings of the parser's messages for formats whose exact message the rules leave open.
PARSER_MESSAGES = re.compile(
    r"^(Buffer dtype mismatch(, expected | ?; next field is at offset )|Big-endian buffer not supported|"
    r"Python does not define a standard format string size|Unexpected format string character: '|"
    r"Does not understand character buffer dtype format string \('|Buffer acquisition: Expected '\{' after 'T'|"
    r"Cannot handle repeated arrays in format string|Expected a dimension of size |"
    r"Expected a comma in format string, got '|Expected \d+ dimension|"
    r"Unexpected end of format string, expected '\)')"
)

ACCEPT = "accept"
ANY_PARSER_MESSAGE = "any parser message"


def mismatch(name, got):
    return f"Buffer dtype mismatch, expected '{name}' but got {got}"


def item_size_message(itemsize, name, size):
    return (f"Item size of buffer ({itemsize} byte{'s' if itemsize > 1 else ''}) does not match size of "
            f"'{name}' ({size} byte{'s' if size > 1 else ''})")


def strip(text):
    return text.strip(BLANKS)


def model_format(fmt, target, name, native=True):
    """ACCEPT, ANY_PARSER_MESSAGE, or the exact message for `fmt` matched against one element."""
    text = strip(fmt)
    if text[:1] in ("@", "^", "=", "<"):
        native = text[0] in "@^"
        text = strip(text[1:])
    elif text[:1] in (">", "!"):
        return BIG_ENDIAN
    wrapped = re.fullmatch(r"T\{(.*):[A-Za-z_]\w*:(\s*\d*x)?\s*\}", text, flags=re.S)
    if wrapped:
        inner = model_format(wrapped.group(1), target, name, native)
        return inner if inner in (ACCEPT, BIG_ENDIAN) else ANY_PARSER_MESSAGE
    # Padding after the element does not change what the format describes.
    if not re.fullmatch(r"\d*Zx", text):  # there the x is the complex element's partner
        text = re.sub(r"(\s*\d*x)+$", "", text)
    element = re.fullmatch(r"(\d*)(Z.|[^\d\s])", text, flags=re.S)
    if not element:
        return mismatch(name, "end") if text == "" else ANY_PARSER_MESSAGE
    count = int(element.group(1)) if element.group(1) else 1
    char = element.group(2)
    if char in ("(", "T", "{", "}", ":", "x"):
        return ANY_PARSER_MESSAGE
    if char in ("s", "p") and count != 1:
        return f"Does not understand character buffer dtype format string ('{char}')"
    is_complex = char[0] == "Z"
    key = char[1] if len(char) == 2 else char
    if key not in CHARACTERS or (is_complex and key not in COMPLEX) or char == "Z":
        return f"Unexpected format string character: '{key}'"
    cls, native_size, standard_size, description = CHARACTERS[key]
    size = native_size if native else standard_size
    if size is None:
        return STANDARD_LONG_DOUBLE
    if is_complex:
        cls, size, description = "complex", 2 * size, COMPLEX[key]
    if count == 0:
        return mismatch(name, "end")
    wanted_cls, wanted_size = TARGETS[target][:2]
    if (cls != wanted_cls and cls != "any") or size != wanted_size:
        return mismatch(name, description)
    if count > 1:
        return f"Buffer dtype mismatch, expected end but got {description}"
    return ACCEPT


def model(fmt, itemsize, ndim, target, name):
    """The outcome of a buffer request: ACCEPT, ANY_PARSER_MESSAGE or an exact message."""
    if ndim != 1:
        return f"Buffer has wrong number of dimensions (expected 1, got {ndim})"
    outcome = model_format("B" if fmt is None else fmt, target, name)
    if outcome == ACCEPT and itemsize != TARGETS[target][1]:
        return item_size_message(itemsize, name, TARGETS[target][1])
    return outcome


def check_refusal(excinfo, expected):
    assert excinfo.type is ValueError
    if expected == ANY_PARSER_MESSAGE:
        assert PARSER_MESSAGES.match(str(excinfo.value)), str(excinfo.value)
    else:
        assert str(excinfo.value) == expected


# --- an exporter with any format, item size, shape and strides --------------------------------


class Py_buffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.c_void_p), ("strides", ctypes.c_void_p),
                ("suboffsets", ctypes.c_void_p), ("internal", ctypes.c_void_p)]


# A function object of our own: ctypes.pythonapi's is shared, and other modules set its types.
_from_buffer = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.POINTER(Py_buffer))(
    ("PyMemoryView_FromBuffer", ctypes.pythonapi))


class Exporter:
    """A memoryview that reports exactly the given layout over memory kept here.

    `strides` are in bytes, any sign; the memory covers every element the layout can reach.
    Keep this object alive while the view is used.
    """

    def __init__(self, fmt, itemsize, shape, strides, readonly, fill):
        low = sum(min(0, (n - 1) * s) for n, s in zip(shape, strides) if n > 0)
        high = sum(max(0, (n - 1) * s) for n, s in zip(shape, strides) if n > 0)
        self.base = -low
        size = high - low + max(itemsize, 1)
        self.storage = ctypes.create_string_buffer(bytes(fill(size)), size)
        self.fmt = ctypes.create_string_buffer(fmt.encode("latin-1"))
        ndim = len(shape)
        self.shape = (ctypes.c_ssize_t * max(ndim, 1))(*shape)
        self.strides = (ctypes.c_ssize_t * max(ndim, 1))(*strides)
        count = int(np.prod(shape)) if ndim else 1
        info = Py_buffer(ctypes.addressof(self.storage) + self.base, None, count * itemsize, itemsize,
                         1 if readonly else 0, ndim, ctypes.cast(self.fmt, ctypes.c_char_p),
                         ctypes.addressof(self.shape) if ndim else None,
                         ctypes.addressof(self.strides) if ndim else None, None, None)
        self.view = _from_buffer(ctypes.byref(info))
        self.itemsize, self.shape_, self.strides_ = itemsize, shape, strides

    def doubles(self):
        """The elements of a one-dimensional layout, read as native doubles through the stride."""
        raw = bytes(self.storage)
        n, s = self.shape_[0], self.strides_[0]
        return np.array([struct.unpack_from("<d", raw, self.base + i * s)[0] for i in range(n)])


def filler(seed):
    def fill(size):
        return np.random.default_rng(seed).uniform(0.2, 0.9, (size + 7) // 8).tobytes()[:size]
    return fill


AXIS = np.linspace(0.0, 4.0, 5)


def builder_reference(dc, sigma_values):
    # The builder fed a plain float64 copy: same elements, contiguous.
    return dc.build_gaussian_response(AXIS.copy(), sigma_values)


def same_tuple(a, b):
    return len(a) == len(b) and all(p.dtype == q.dtype and np.array_equal(p, q, equal_nan=True)
                                    for p, q in zip(a, b))


SIMPLE_CHARS = list(CHARACTERS) + ["Zf", "Zd", "Zg", "Zx", "e", "n", "|", "u", "w"]


@st.composite
def format_strings(draw):
    """Formats from a grammar around single elements, and free text from format characters."""
    kind = draw(st.sampled_from([0, 0, 0, 1, 2, 3]))
    if kind == 3:
        return draw(st.text(alphabet="@=<>!^ \nTZ{}():,x0123456789bBhHiIlLqQfdgcspP?Oe|", max_size=12))
    prefix = draw(st.sampled_from(["", "", "@", "=", "<", "^", ">", "!", " ", " < "]))
    count = draw(st.sampled_from(["", "", "", "0", "1", "2", "3", "12345678901234567890"]))
    char = draw(st.one_of(st.just("d"), st.sampled_from(SIMPLE_CHARS)))
    body = f"{count}{char}{draw(st.sampled_from(['', ' ', chr(10)]))}"
    for level in range(kind):
        pad = draw(st.sampled_from(["", "", "8x"]))
        body = f"T{{{body}:f{level}:{pad}}}"
    if kind and draw(st.booleans()):
        body = prefix.strip() + body
    else:
        body = prefix + body
    return body


@st.composite
def layouts(draw):
    """(shape, strides in bytes, item size): mostly one-dimensional, strides of any sign."""
    itemsize = draw(st.sampled_from([1, 2, 4, 8, 8, 8, 16, 3]))
    ndim = draw(st.sampled_from([1, 1, 1, 1, 0, 2, 3]))
    shape = draw(st.lists(st.integers(0, 6), min_size=ndim, max_size=ndim))
    strides = [draw(st.sampled_from([itemsize, -itemsize, 0, 2 * itemsize, -3 * itemsize, itemsize + 1]))
               for _ in shape]
    return shape, strides, itemsize


def builder_call(dc, role, exporter):
    """The builder with `exporter` as its axis or its widths, the other argument plain."""
    if role == "axis":
        return dc.build_gaussian_response(exporter, np.full(5, 0.5))
    return dc.build_gaussian_response(AXIS.copy(), exporter)


@FUZZ
@given(fmt=format_strings(), layout=layouts(), readonly=st.booleans(), seed=st.integers(0, 3),
       role=st.sampled_from(["sigma", "axis"]))
def test_generated_exporter_as_a_writable_view(dc, fmt, layout, readonly, seed, role):
    shape, strides, itemsize = layout
    if len(shape) == 1:
        shape = [5]  # one width per sample of the axis
    exporter = Exporter(fmt, itemsize, shape, strides, readonly, filler(seed))
    if readonly:
        with pytest.raises(BufferError) as excinfo:
            builder_call(dc, role, exporter.view)
        assert str(excinfo.value) == "memoryview: underlying buffer is not writable"
        return
    expected = model(fmt, itemsize, len(shape), "float64", "double")
    if expected == ACCEPT:
        got = builder_call(dc, role, exporter.view)
        # The same elements in a plain float64 array; the axis reaches NumPy's search as such.
        assert same_tuple(got, builder_call(dc, role, exporter.doubles()))
    else:
        with pytest.raises(ValueError) as excinfo:
            builder_call(dc, role, exporter.view)
        check_refusal(excinfo, expected)
    exporter.view.release()  # refuses if the module still held an export


# --- NumPy arrays of any dtype, byte order and layout as array arguments -----------------------

SCALAR_DTYPES = ["<f8", ">f8", "=f8", "<f4", "<f2", "g", "<c16", "<c8", "<i8", ">i8", "<i4", ">i4", "<i2",
                 "i1", "<u8", "<u4", "u1", "?", "S1", "S8", "<U1", "O", "<M8[s]", "<m8[s]", "V8", "q", "l",
                 "<i", "intp"]


@st.composite
def dtypes(draw):
    base = np.dtype(draw(st.sampled_from(SCALAR_DTYPES)))
    kind = draw(st.integers(0, 5))
    if kind == 0:
        return np.dtype([("a", base)])
    if kind == 1:
        return np.dtype([("a", [("b", base)])])
    if kind == 2:
        other = np.dtype(draw(st.sampled_from(SCALAR_DTYPES)))
        return np.dtype([("a", base), ("b", other)], align=draw(st.booleans()))
    if kind == 3:
        offset = draw(st.sampled_from([0, 8]))
        return np.dtype({"names": ["a"], "formats": [base], "offsets": [offset],
                         "itemsize": offset + base.itemsize + draw(st.sampled_from([0, 8]))})
    if kind == 4:
        return np.dtype([("a", base, (draw(st.integers(1, 3)),))])
    return base


def plain(array, target):
    """The elements as a plain array of the target type: single fields unwrapped."""
    while array.dtype.names:
        array = array[array.dtype.names[0]]
    return np.ascontiguousarray(array.astype(target))


@st.composite
def arrays_of(draw, length):
    dtype = draw(dtypes())
    shape = draw(st.sampled_from([(length,), (length,), (length,), (), (length, 2), (2, length, 1)]))
    step = draw(st.sampled_from([1, 1, 2, -1, -2]))
    full = (shape[0] * abs(step),) + shape[1:] if shape else ()
    if dtype.hasobject:
        base = np.zeros(full, dtype=dtype)
    else:
        rng = np.random.default_rng(draw(st.integers(0, 3)))
        raw = rng.integers(1, 3, size=int(np.prod(full)) * dtype.itemsize if full else dtype.itemsize)
        base = np.frombuffer(raw.astype(np.uint8).tobytes(), dtype=dtype)
        base = base.reshape(full) if full else base.reshape(())
        base = base.copy()  # writable, owns its memory
    array = base[::step] if shape else base
    return array


def solver_inputs(n):
    rng = np.random.default_rng(11)
    return dict(y=rng.uniform(1.0, 5.0, n), offsets=np.arange(n + 1, dtype=np.int64),
                indices=np.arange(n, dtype=np.int32), values=rng.uniform(0.5, 1.5, n),
                sensitivity=rng.uniform(0.5, 1.5, n))


PARAMS = dict(y="float64", offsets="int64", indices="int32", values="float64", sensitivity="float64")


def numpy_export_error(array):
    """The exception NumPy itself raises for a formatted, strided buffer request, or None."""
    try:
        _testbuffer.ndarray(array, getbuf=_testbuffer.PyBUF_STRIDES | _testbuffer.PyBUF_FORMAT)
    except Exception as error:  # the module must pass on the exporter's own error
        return type(error), str(error)
    return None


def solve(dc, args):
    try:
        return dc.ML_EM_cy(**args, iterations=2)
    except IndexError as error:
        return IndexError, str(error)


def same_outcome(a, b):
    if isinstance(a, np.ndarray) and isinstance(b, np.ndarray):
        return a.dtype == b.dtype and np.array_equal(a, b, equal_nan=True)
    return a == b


@FUZZ
@given(data=st.data(), param=st.sampled_from(list(PARAMS)))
def test_numpy_array_of_any_dtype_as_an_array_argument(dc, data, param):
    n = 4
    target = PARAMS[param]
    args = solver_inputs(n)
    length = n + 1 if param == "offsets" else n
    array = data.draw(arrays_of(length))
    args[param] = array
    error = numpy_export_error(array)
    if error is not None:
        with pytest.raises(Exception) as excinfo:
            dc.ML_EM_cy(**args, iterations=2)
        assert (excinfo.type, str(excinfo.value)) == error
        return
    fmt = memoryview(array).format
    expected = model(fmt, array.itemsize, array.ndim, target, TARGETS[target][2])
    if expected == ACCEPT:
        got = solve(dc, args)
        args[param] = plain(array, target)
        want = solve(dc, args)
        if param == "y" and isinstance(got, np.ndarray):
            # The estimate is made by ones_like(y), so it has y's (accepted) dtype.
            assert got.dtype == array.dtype
            got = plain(got, "float64")
        # Integer elements made of random bytes may well index outside the matrix: then both
        # calls meet the same index error.
        assert same_outcome(got, want)
    else:
        with pytest.raises(ValueError) as excinfo:
            dc.ML_EM_cy(**args, iterations=2)
        check_refusal(excinfo, expected)


# --- ctypes exporters ------------------------------------------------------------------------


class OneDouble(ctypes.Structure):
    _fields_ = [("a", ctypes.c_double)]


class TwoFields(ctypes.Structure):
    _fields_ = [("a", ctypes.c_double), ("b", ctypes.c_int32)]


class Packed(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("a", ctypes.c_char), ("b", ctypes.c_double)]


class BigEndianDouble(ctypes.BigEndianStructure):
    _fields_ = [("a", ctypes.c_double)]


CTYPES = [ctypes.c_double, ctypes.c_float, ctypes.c_longdouble, ctypes.c_int64, ctypes.c_int32, ctypes.c_long,
          ctypes.c_longlong, ctypes.c_uint64, ctypes.c_char, ctypes.c_bool, ctypes.c_void_p, OneDouble,
          TwoFields, Packed, BigEndianDouble, ctypes.c_double * 2]


@FUZZ
@given(element=st.sampled_from(CTYPES), dims=st.sampled_from([(5,), (5,), (5, 1), (1, 5)]))
def test_ctypes_array_as_a_writable_view(dc, element, dims):
    kind = element
    for size in reversed(dims):
        kind = kind * size
    obj = kind()
    view = memoryview(obj)
    raw = np.frombuffer(bytes(view), dtype=np.uint8) if view.nbytes else np.zeros(0, np.uint8)
    ctypes.memmove(obj, np.full(view.nbytes // 8 + 1, 0.5).tobytes(), view.nbytes)
    del raw
    expected = model(view.format, view.itemsize, view.ndim, "float64", "double")
    if expected == ACCEPT:
        values = np.frombuffer(bytes(memoryview(obj).cast("B")), dtype="<f8")
        got = dc.build_gaussian_response(AXIS.copy(), obj)
        assert same_tuple(got, builder_reference(dc, values.copy()))
    else:
        with pytest.raises(ValueError) as excinfo:
            dc.build_gaussian_response(AXIS.copy(), obj)
        check_refusal(excinfo, expected)
    view.release()


# --- CPython's test exporter -----------------------------------------------------------------

STRUCT_FORMATS = ["d", "<d", "=d", "@d", ">d", "!d", "f", "<f", "q", "<q", "l", "=l", "i", "<i", "I", "Q",
                  "h", "B", "b", "?", "c", "1d", "2d", "dd", "xd", "d8x", "2f", "e"]


@st.composite
def exporters_from_testbuffer(draw):
    fmt = draw(st.sampled_from(STRUCT_FORMATS))
    itemsize = struct.calcsize(fmt)
    ndim = draw(st.sampled_from([1, 1, 1, 2, 0]))
    shape = [5] if ndim == 1 else ([5, 1] if ndim == 2 else [])
    step = draw(st.sampled_from([1, 2, -1, -3]))
    count = 5 * abs(step) if ndim else 1
    items = [struct.unpack(fmt, bytes(range(7, 7 + itemsize)))
             for _ in range(count)] if itemsize else []
    rng = np.random.default_rng(draw(st.integers(0, 3)))
    if fmt.lstrip("<=@^").endswith("d") and len(fmt.lstrip("<=@^")) == 1:
        items = [(float(v),) for v in rng.uniform(0.2, 0.9, count)]
    items = [item[0] if len(item) == 1 else item for item in items]
    flags = _testbuffer.ND_WRITABLE if draw(st.booleans()) else 0
    if ndim == 0:
        exporter = _testbuffer.ndarray(items[0], shape=[], format=fmt, flags=flags | _testbuffer.ND_SCALAR)
    else:
        strides = [step * itemsize] + ([itemsize] if ndim == 2 else [])
        offset = (count - 1) * itemsize if step < 0 else 0
        exporter = _testbuffer.ndarray(items, shape=shape, strides=strides, offset=offset, format=fmt,
                                       flags=flags)
    return exporter, fmt, itemsize, ndim, bool(flags)


@FUZZ
@given(case=exporters_from_testbuffer())
def test_testbuffer_exporter_as_a_writable_view(dc, case):
    exporter, fmt, itemsize, ndim, writable = case
    if not writable:
        with pytest.raises(BufferError) as excinfo:
            dc.build_gaussian_response(AXIS.copy(), exporter)
        assert str(excinfo.value) == "ndarray is not writable"
        return
    expected = model(fmt, itemsize, ndim, "float64", "double")
    if expected == ACCEPT:
        got = dc.build_gaussian_response(AXIS.copy(), exporter)
        assert same_tuple(got, builder_reference(dc, np.array(exporter.tolist(), dtype=np.float64)))
    else:
        with pytest.raises(ValueError) as excinfo:
            dc.build_gaussian_response(AXIS.copy(), exporter)
        check_refusal(excinfo, expected)


@pytest.mark.parametrize("dtype", [[("a", "<f8")], [("a", [("b", "=f8")])],
                                   {"names": ["a"], "formats": ["<f8"], "offsets": [0], "itemsize": 8}])
def test_single_field_record_axis_is_searched_as_doubles(dc, dtype):
    # A record of one double is accepted as a double; NumPy's search must see doubles too,
    # not records, which it cannot compare with a bound.
    plain_axis = np.linspace(0.0, 4.0, 5)
    axis = np.zeros(5, dtype=dtype)
    axis.view(np.float64)[:] = plain_axis
    got = dc.build_gaussian_response(axis, np.full(5, 0.5))
    assert same_tuple(got, dc.build_gaussian_response(plain_axis, np.full(5, 0.5)))
