// richardson_lucy_cy: widths sqrt(x)*k*x, a Gaussian response over x, then ML-EM on y.
#pragma once
#include <Python.h>

#include <cstdint>

#include "frame/function.hpp"

namespace deconv {

extern const FunctionDefinition richardson_lucy_definition;

/// Native entry; `x`, `y`, `sensitivity` are NumPy arrays or None. New reference to the
/// estimate, or null with the error set and this function's traceback entry added.
PyObject* richardson_lucy_native(PyObject* x, PyObject* y, double k, PyObject* sensitivity,
                                 std::int32_t iterations = 30, PyObject* reg_tikhonov = Py_False,
                                 double reg_tikhonov_lambda = 0.001,
                                 PyObject* use_sensitivity = Py_False) noexcept;

}  // namespace deconv
