// Binding of positional and keyword arguments to a function's parameters.
#pragma once
#include <Python.h>

#include "frame/definition.hpp"

namespace deconv {

/// Fills `bound` (borrowed, null where not given) from a vector call. `names` holds the
/// interned parameter names. False with TypeError (or a comparison's error) set.
bool bind_arguments(const FunctionDefinition& definition, PyObject* names, PyObject* const* args,
                    Py_ssize_t positional, PyObject* kwnames, PyObject** bound) noexcept;

/// Runs a call through the Python entry: bind, convert and test in the fixed order, hold the
/// array arguments, then the body.
PyObject* call_python_entry(const FunctionDefinition& definition, PyObject* names,
                            PyObject* const* args, Py_ssize_t positional, PyObject* kwnames) noexcept;

}  // namespace deconv
