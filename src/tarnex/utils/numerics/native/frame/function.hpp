// The function object type: what the interpreter calls for a module function.
#pragma once
#include <Python.h>

#include "frame/definition.hpp"

namespace deconv {

/// Creates the function object for `definition`, with the defaults of its table as
/// __defaults__ and `globals` as its namespace. New reference, or null with the error set.
PyObject* new_function(const FunctionDefinition& definition, PyObject* globals) noexcept;

/// Makes the function object type ready (exec step).
bool ready_function_type() noexcept;

}  // namespace deconv
