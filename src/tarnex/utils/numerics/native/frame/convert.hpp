// The scalar parameter kinds: integer (signed 32-bit), real (double) and exact bool.
#pragma once
#include <Python.h>

#include <cstdint>

namespace deconv {

/// int (subclasses included) or any object with __int__; false with the error set.
bool convert_integer(PyObject* value, std::int32_t& out) noexcept;

/// float, or whatever the interpreter's float conversion accepts; false with the error set.
bool convert_real(PyObject* value, double& out) noexcept;

/// True, False or None exactly; otherwise TypeError naming the parameter.
bool test_exact_bool(PyObject* value, const char* parameter_name) noexcept;

/// The argument-type TypeError shared by exact bools and array arguments.
void raise_incorrect_type(const char* parameter_name, const char* expected, PyObject* value) noexcept;

}  // namespace deconv
