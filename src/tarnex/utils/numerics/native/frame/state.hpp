// Process-wide state of the module: written by the import steps only, read by every call.
#pragma once
#include <Python.h>

#include <cstdint>

namespace deconv {

/// Interned names and constant objects made once by the exec step.
struct Constants {
    PyObject* np = nullptr;
    PyObject* ones_like = nullptr;
    PyObject* empty_like = nullptr;
    PyObject* searchsorted = nullptr;
    PyObject* asarray = nullptr;
    PyObject* side = nullptr;
    PyObject* right = nullptr;
    PyObject* dtype = nullptr;
    PyObject* int64 = nullptr;
    PyObject* int32 = nullptr;
    PyObject* float64 = nullptr;
    PyObject* side_kwnames = nullptr;   // ("side",)
    PyObject* dtype_kwnames = nullptr;  // ("dtype",)
};

struct ProcessState {
    std::int64_t first_interpreter = -1;
    PyObject* module = nullptr;     // strong; cleared only when the exec step fails
    PyObject* namespace_ = nullptr; // strong; the module's __dict__
    PyObject* builtins = nullptr;   // strong; the builtins module's __dict__
    PyTypeObject* ndarray = nullptr;
    PyObject* numpy = nullptr;             // strong; the numpy module bound to `np` at import
    PyObject* numpy_searchsorted = nullptr; // strong; numpy.searchsorted as it was at import
    double fwhm_to_sigma = 0.0;
    Constants constants;
};

ProcessState& process_state() noexcept;

/// The module-level name `np`, looked up in the namespace, then the builtins: a borrowed
/// reference, or null, with a lookup error set or none when the name is unbound.
PyObject* find_numpy() noexcept;

/// `np` as a new reference, or null with NameError (or a lookup error) set.
PyObject* lookup_numpy() noexcept;

/// `np.<attribute>` as a new reference, or null with the error set.
PyObject* numpy_attribute(PyObject* name) noexcept;

}  // namespace deconv
