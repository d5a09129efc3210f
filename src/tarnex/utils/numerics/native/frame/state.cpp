// Process-wide state and the run-time lookup of `np`.
#include "frame/state.hpp"

namespace deconv {

ProcessState& process_state() noexcept {
    static ProcessState state;
    return state;
}

PyObject* lookup_numpy() noexcept {
    ProcessState& state = process_state();
    PyObject* name = state.constants.np;
    PyObject* found = PyDict_GetItemWithError(state.namespace_, name);
    if (found == nullptr && !PyErr_Occurred() && state.builtins != nullptr) {
        found = PyDict_GetItemWithError(state.builtins, name);
    }
    if (found == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        }
        return nullptr;
    }
    Py_INCREF(found);
    return found;
}

PyObject* numpy_attribute(PyObject* name) noexcept {
    PyObject* np = lookup_numpy();
    if (np == nullptr) {
        return nullptr;
    }
    PyObject* attribute = PyObject_GetAttr(np, name);
    Py_DECREF(np);
    return attribute;
}

}  // namespace deconv
