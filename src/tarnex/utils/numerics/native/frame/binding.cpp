// Positional/keyword binding with the interpreter's messages, and the common order of checks.
#include "frame/binding.hpp"

#include "frame/convert.hpp"
#include "frame/ref.hpp"
#include "frame/traceback.hpp"

namespace deconv {
namespace {

// Turns a vector call into a checked C++ argument set and runs a function's body on it.
// call_python_entry first has bind_arguments place each given object in the slot of its parameter,
// by position and then by keyword, leaving null where nothing was given. Scalars and views are
// then converted, array arguments and exact bools tested, and array arguments held, before the
// body sees them. Each stage reads the same bound array and stops at the first failure with the
// Python error set, so the order of stages decides which error a caller with several bad arguments
// gets.
void raise_arity(const FunctionDefinition& definition, const char* count_word, Py_ssize_t expected,
                 Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional arguments (%zd given)",
                 definition.name, count_word, expected, given);
}

/// Equality of a keyword with a parameter name: identity, then string comparison. Exact str
/// compares natively; a str subclass goes through its own __eq__, which may raise (-1).
int same_name(PyObject* keyword, PyObject* name) {
    if (keyword == name) {
        return 1;
    }
    if (PyUnicode_CheckExact(keyword)) {
        return PyUnicode_Compare(keyword, name) == 0 ? 1 : 0;
    }
    return PyObject_RichCompareBool(keyword, name, Py_EQ);
}

/// Position of `keyword` among parameters [first, last), -1 if absent, -2 on error.
Py_ssize_t find_parameter(PyObject* names, PyObject* keyword, Py_ssize_t first, Py_ssize_t last) {
    // Identity is tried over the whole range first: an interned keyword is found here without
    // comparing strings or running a subclass's __eq__.
    for (Py_ssize_t i = first; i < last; ++i) {
        if (PyTuple_GET_ITEM(names, i) == keyword) {
            return i;
        }
    }
    for (Py_ssize_t i = first; i < last; ++i) {
        int same = same_name(keyword, PyTuple_GET_ITEM(names, i));
        if (same < 0) {
            return -2;
        }
        if (same > 0) {
            return i;
        }
    }
    return -1;
}

// Looks first among the parameters not filled by position, where a valid keyword must be. The
// positional ones are searched only after that fails, to tell a repeated argument from an unknown
// name: for f(a, b) called as f(1, a=2), a is absent from [1, 2) but found in [0, 1), giving
// "multiple values".
bool bind_keyword(const FunctionDefinition& definition, PyObject* names, PyObject* keyword,
                  PyObject* value, Py_ssize_t positional, PyObject** bound) {
    if (!PyUnicode_Check(keyword)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", definition.name);
        return false;
    }
    auto count = static_cast<Py_ssize_t>(definition.parameters.size());
    Py_ssize_t found = find_parameter(names, keyword, positional, count);
    if (found >= 0) {
        bound[found] = value;
        return true;
    }
    // Only a plain absence leads to the second search; after -2 an error is already set and must
    // reach the caller unchanged.
    if (found == -1) {
        found = find_parameter(names, keyword, 0, positional);
    }
    if (found == -2) {
        return false;
    }
    if (found >= 0) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                     definition.name, keyword);
    } else {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", definition.name,
                     keyword);
    }
    return false;
}

// Goes through the parameters in declaration order and writes each result at the parameter's own
// index, in the array for its kind. An omitted scalar takes the default from its definition.
bool convert_scalars_and_views(const FunctionDefinition& definition, PyObject** bound, Arguments& out) {
    for (std::size_t i = 0; i < definition.parameters.size(); ++i) {
        const Parameter& parameter = definition.parameters[i];
        PyObject* value = bound[i];
        bool ok = true;
        switch (parameter.kind) {
            case Kind::integer:
                if (value == nullptr) {
                    out.integers[i] = parameter.default_integer;
                } else {
                    ok = convert_integer(value, out.integers[i]);
                }
                break;
            case Kind::real:
                if (value == nullptr) {
                    out.reals[i] = parameter.default_real;
                } else {
                    ok = convert_real(value, out.reals[i]);
                }
                break;
            case Kind::read_view:
            case Kind::write_view:
                ok = out.views[i].acquire(value, parameter.element,
                                          parameter.kind == Kind::write_view ? Access::writable
                                                                             : Access::read_only);
                break;
            case Kind::exact_bool:
            case Kind::array_argument:
                break;  // tested after the conversions
        }
        // The traceback names the line of the failing parameter, not that of the whole definition.
        if (!ok) {
            add_traceback(definition.qualified_name, parameter_line(definition, i));
            return false;
        }
    }
    return true;
}

// Tests the parameters of one kind only, so the caller can run all array tests before any bool
// test, wherever they stand in the signature.
bool test_kind(const FunctionDefinition& definition, PyObject** bound, Kind kind) {
    for (std::size_t i = 0; i < definition.parameters.size(); ++i) {
        const Parameter& parameter = definition.parameters[i];
        if (parameter.kind != kind) {
            continue;
        }
        bool ok = kind == Kind::array_argument ? test_array_argument(bound[i], parameter.name)
                                               : test_exact_bool(bound[i], parameter.name);
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool hold_array_arguments(const FunctionDefinition& definition, PyObject** bound, Arguments& out) {
    for (std::size_t i = 0; i < definition.parameters.size(); ++i) {
        const Parameter& parameter = definition.parameters[i];
        if (parameter.kind == Kind::array_argument &&
            !hold_array_argument(bound[i], parameter.element, out.holds[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool bind_arguments(const FunctionDefinition& definition, PyObject* names, PyObject* const* args,
                    Py_ssize_t positional, PyObject* kwnames, PyObject** bound) noexcept {
    auto maximum = static_cast<Py_ssize_t>(definition.parameters.size());
    Py_ssize_t minimum = definition.required;
    if (positional > maximum) {
        raise_arity(definition, "at most", maximum, positional);
        return false;
    }
    Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    // With keywords present the count proves nothing yet, as they may fill the required slots; the
    // loop after binding decides then.
    if (keywords == 0 && positional < minimum) {
        raise_arity(definition, "at least", minimum, positional);
        return false;
    }
    for (Py_ssize_t i = 0; i < positional; ++i) {
        bound[i] = args[i];
    }
    for (Py_ssize_t q = 0; q < keywords; ++q) {
        // In a vector call the keyword values follow the positional ones in args, in the order of
        // kwnames.
        if (!bind_keyword(definition, names, PyTuple_GET_ITEM(kwnames, q), args[positional + q],
                          positional, bound)) {
            return false;
        }
    }
    // The number reported as given is the index of the first gap. With three required parameters,
    // one positional argument and a keyword for the third, slot 1 is empty and the message says 1
    // given.
    for (Py_ssize_t i = positional; i < minimum; ++i) {
        if (bound[i] == nullptr) {
            raise_arity(definition, "at least", minimum, i);
            return false;
        }
    }
    return true;
}

PyObject* call_python_entry(const FunctionDefinition& definition, PyObject* names,
                            PyObject* const* args, Py_ssize_t positional, PyObject* kwnames) noexcept {
    // Must start as nulls: bind_arguments writes only the slots that were given, and null is what
    // later marks an omission.
    PyObject* bound[max_parameters] = {};
    if (!bind_arguments(definition, names, args, positional, kwnames, bound)) {
        add_traceback(definition.qualified_name, definition.definition_line);
        return nullptr;
    }
    // The call keeps its own reference to every bound argument until it returns.
    Ref kept[max_parameters];
    for (std::size_t i = 0; i < definition.parameters.size(); ++i) {
        if (bound[i] == nullptr && definition.parameters[i].kind == Kind::exact_bool) {
            bound[i] = omitted_exact_bool();
        }
        kept[i] = Ref(borrow, bound[i]);
    }
    // Declared after kept, so it is destroyed first: its views and holds go before the references
    // to the objects behind them.
    Arguments arguments;
    for (std::size_t i = 0; i < definition.parameters.size(); ++i) {
        arguments.objects[i] = bound[i];
    }
    // The short circuit keeps the order fixed: a bad scalar is reported before a bad array, and a
    // bad array before a bad bool, whatever their positions.
    if (!convert_scalars_and_views(definition, bound, arguments) ||
        !test_kind(definition, bound, Kind::array_argument) ||
        !test_kind(definition, bound, Kind::exact_bool)) {
        return nullptr;
    }
    if (!hold_array_arguments(definition, bound, arguments)) {
        add_traceback(definition.qualified_name, definition.definition_line);
        return nullptr;
    }
    PyObject* result = definition.body(arguments);
    if (result == nullptr) {
        add_traceback(definition.qualified_name, definition.definition_line);
    }
    return result;
}

}  // namespace deconv
