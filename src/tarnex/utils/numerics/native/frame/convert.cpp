// Scalar conversions with the interpreter's own rules for __int__ and float().
#include "frame/convert.hpp"

#include <climits>

#include "frame/ref.hpp"

namespace deconv {
namespace {

// Turns Python arguments into C scalars: signed 32-bit integers, doubles and exact bools. Integers
// funnel through one range check, whether the caller passed an int or an object whose __int__
// result must first be validated. Each converter returns false with a Python exception pending,
// and writes its output only on success, so callers must test the result before using the value.
bool int32_from_long(PyObject* value, std::int32_t& out) {
#if PYLONG_BITS_IN_DIGIT == 30 && PY_VERSION_HEX < 0x030C0000
    // One digit holds magnitudes below 2**30: read it without the general conversion.
    Py_ssize_t digits = Py_SIZE(value);
    // The size carries the sign and its absolute value is the digit count, so -5 has size -1 and
    // digit 5. One digit stays below 2**30, so neither the cast nor the negation can overflow.
    if (digits >= -1 && digits <= 1) {
        auto magnitude = static_cast<std::int32_t>(reinterpret_cast<PyLongObject*>(value)->ob_digit[0]);
        out = digits == 0 ? 0 : (digits > 0 ? magnitude : -magnitude);
        return true;
    }
#endif
    int overflow = 0;
    long long wide = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (wide == -1 && PyErr_Occurred()) {
        return false;
    }
    // On overflow the call returns -1 with no exception set, so 2**64 arrives as wide == -1 with
    // overflow == 1. Testing the range alone would accept it as -1.
    if (overflow != 0 || wide < INT32_MIN || wide > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        return false;
    }
    out = static_cast<std::int32_t>(wide);
    return true;
}

}  // namespace

bool convert_integer(PyObject* value, std::int32_t& out) noexcept {
    if (PyLong_Check(value)) {
        return int32_from_long(value, out);
    }
    // A float has this slot, so 2.7 converts to 2; a str has none and is refused.
    PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
    if (number == nullptr || number->nb_int == nullptr) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return false;
    }
    Ref result(steal, number->nb_int(value));
    if (!result) {
        return false;
    }
    if (!PyLong_CheckExact(result.get())) {
        if (!PyLong_Check(result.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                         Py_TYPE(result.get())->tp_name);
            return false;
        }
        // The call returns a negative value when warning filters turn the deprecation into an
        // exception, and the conversion then fails.
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an "
                             "instance of a strict subclass of int is deprecated, and may be "
                             "removed in a future version of Python.",
                             Py_TYPE(result.get())->tp_name) < 0) {
            return false;
        }
    }
    return int32_from_long(result.get(), out);
}

bool convert_real(PyObject* value, double& out) noexcept {
    if (PyFloat_CheckExact(value)) {
        out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    double converted = PyFloat_AsDouble(value);
    // -1.0 is both the error marker and a legitimate value, so only a pending exception tells them
    // apart.
    if (converted == -1.0 && PyErr_Occurred()) {
        return false;
    }
    out = converted;
    return true;
}

void raise_incorrect_type(const char* parameter_name, const char* expected, PyObject* value) noexcept {
    // The message's two trailing fields are always empty: nothing is formatted into them.
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 parameter_name, expected, Py_TYPE(value)->tp_name);
}

bool test_exact_bool(PyObject* value, const char* parameter_name) noexcept {
    // None passes as well as True and False, while the integers 0 and 1 are refused.
    if (value == Py_None || PyBool_Check(value)) {
        return true;
    }
    raise_incorrect_type(parameter_name, "bool", value);
    return false;
}

}  // namespace deconv
