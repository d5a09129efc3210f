// A module function as a table: its parameters, the converted arguments of one call, its body.
#pragma once
#include <Python.h>

#include <cstdint>
#include <span>

#include "frame/buffer_format.hpp"
#include "frame/views.hpp"

namespace deconv {

inline constexpr int max_parameters = 9;

enum class Kind { integer, real, exact_bool, array_argument, read_view, write_view };

/// One parameter: its name, kind, element type (array and view kinds) and default (if any).
/// Rows are written with designated initializers, naming only what applies.
struct Parameter {
    const char* name = nullptr;
    Kind kind = Kind::integer;
    Element element = Element::float64;
    bool has_default = false;
    std::int32_t default_integer = 0;
    double default_real = 0.0;
};

/// The value an omitted exact bool takes in calls and reports in __defaults__.
inline PyObject* omitted_exact_bool() noexcept { return Py_False; }

/// Values of one call after binding and conversion, indexed by parameter position. Holds and views are
/// released when the call's arguments go out of scope, on every path.
struct Arguments {
    PyObject* objects[max_parameters] = {};  // bound object, or omitted_exact_bool()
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
    Py_ssize_t required;  // the leading parameters, which have no default
    Body body;
};

/// A definition whose parameter table is checked while compiling: named rows, at most
/// max_parameters of them, defaults only on trailing scalars. The required count is read
/// off the table. A table that breaks a rule does not compile.
consteval FunctionDefinition define_function(const char* name, const char* qualified_name, int definition_line,
                                             std::span<const Parameter> parameters, Body body) {
    if (parameters.size() > static_cast<std::size_t>(max_parameters)) {
        throw "more parameters than Arguments has room for";
    }
    Py_ssize_t required = 0;
    for (const Parameter& parameter : parameters) {
        if (parameter.name == nullptr) {
            throw "a parameter without a name";
        }
        const bool scalar = parameter.kind == Kind::integer || parameter.kind == Kind::real ||
                            parameter.kind == Kind::exact_bool;
        if (parameter.has_default && !scalar) {
            throw "an array or view parameter with a default";
        }
        if (!parameter.has_default) {
            if (required != &parameter - parameters.data()) {
                throw "a parameter without a default after one with a default";
            }
            ++required;
        }
    }
    return FunctionDefinition{name, qualified_name, definition_line, parameters, required, body};
}

/// Line reported for a conversion failure of parameter `index` (counted from 0).
inline int parameter_line(const FunctionDefinition& definition, std::size_t index) noexcept {
    return definition.definition_line + static_cast<int>(index) + 1;
}

}  // namespace deconv
