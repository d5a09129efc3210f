// ML_EM_cy's Python glue: its parameter table, and the native entry richardson_lucy_cy calls.
#pragma once
#include <Python.h>

#include <cstdint>

#include "frame/definition.hpp"

namespace deconv {

extern const FunctionDefinition ml_em_definition;

/// The solver's native entry, for callers that ran Python code since they held the arrays
/// (NumPy arrays or None, already type-tested): it holds them again itself. Runs its passes
/// without the interpreter lock; new reference to the estimate, or null with the error set
/// and the solver's traceback entry added.
PyObject* ml_em_native(PyObject* y, PyObject* offsets, PyObject* indices, PyObject* values,
                       PyObject* sensitivity, std::int32_t iterations = 30,
                       PyObject* reg_tikhonov = Py_False, double reg_tikhonov_lambda = 0.001,
                       PyObject* use_sensitivity = Py_False) noexcept;

}  // namespace deconv
