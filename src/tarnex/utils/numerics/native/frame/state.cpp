// Process-wide state and the run-time lookup of `np`.
#include "frame/state.hpp"

namespace deconv {

// Holds the single state object and resolves np afresh on each call, so a rebinding of the name
// takes effect.
ProcessState& process_state() noexcept {
    static ProcessState state;
    return state;
}

PyObject* find_numpy() noexcept {
    const ProcessState& state = process_state();
    PyObject* found = PyDict_GetItemWithError(state.namespace_, state.constants.np);
    // Null without an error means the key is absent; a real lookup error is passed on instead of
    // being hidden by a second lookup.
    if (found == nullptr && !PyErr_Occurred() && state.builtins != nullptr) {
        found = PyDict_GetItemWithError(state.builtins, state.constants.np);
    }
    return found;
}

PyObject* lookup_numpy() noexcept {
    PyObject* found = find_numpy();
    if (found == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", process_state().constants.np);
        }
        return nullptr;
    }
    return Py_NewRef(found);
}

PyObject* numpy_attribute(PyObject* name) noexcept {
    PyObject* np = lookup_numpy();
    if (np == nullptr) {
        return nullptr;
    }
    PyObject* attribute = PyObject_GetAttr(np, name);
    // The owned reference keeps np alive through the attribute lookup, which may run Python code
    // that rebinds the name.
    Py_DECREF(np);
    return attribute;
}

}  // namespace deconv
