// A module function: its parameter table, converted arguments, and the function object type.
#pragma once
#include <Python.h>

#include <cstdint>
#include <span>

#include "frame/buffer_format.hpp"
#include "frame/views.hpp"

namespace deconv {

inline constexpr int max_parameters = 9;

enum class Kind { integer, real, exact_bool, array_argument, read_view, write_view };

/// One parameter: its name, kind, element type (array kinds) and default (if any).
struct Parameter {
    const char* name;
    Kind kind;
    Element element = Element::float64;
    bool has_default = false;
    std::int32_t default_integer = 0;
    double default_real = 0.0;
};

/// Values of one call after binding and conversion, in parameter order. Holds and views are
/// released when the call's arguments go out of scope, on every path.
struct Arguments {
    PyObject* objects[max_parameters] = {};  // bound object, Py_False for an omitted exact bool
    std::int32_t integers[max_parameters] = {};
    double reals[max_parameters] = {};
    BufferHold holds[max_parameters];
    View views[max_parameters];
};

using Body = PyObject* (*)(const Arguments&);

/// Everything the frame needs to know about a function: names, lines and parameters.
struct FunctionDefinition {
    const char* name;
    const char* qualified_name;
    int definition_line;
    std::span<const Parameter> parameters;
    Py_ssize_t required;  // parameters without a default
    Body body;
};

/// Line reported for a conversion failure of parameter `index` (counted from 0).
inline int parameter_line(const FunctionDefinition& definition, std::size_t index) noexcept {
    return definition.definition_line + static_cast<int>(index) + 1;
}

/// Creates the function object for `definition`, reporting `defaults` as __defaults__ and
/// using `globals` as its namespace. New reference, or null with the error set.
PyObject* new_function(const FunctionDefinition& definition, PyObject* defaults, PyObject* globals) noexcept;

/// Makes the function object type ready (exec step).
bool ready_function_type() noexcept;

}  // namespace deconv
