// Import-time checks of the interpreter and of NumPy, with NumPy's own interface routine.
#include "frame/import_checks.hpp"

// Verifies at import that the running interpreter and NumPy match what the module was built for. A
// different Python minor version only warns, whereas a failed NumPy interface import or a class
// smaller than its header layout raises. The class checks also record NumPy's ndarray type in the
// process state for later use. Every check reports failure by returning false with an exception
// set, including when a warning has been turned into an error.
#define NPY_NO_DEPRECATED_API NPY_1_23_API_VERSION
// Both version macros must precede the NumPy headers, which read them while being included.
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

#include "frame/names.hpp"
#include "frame/ref.hpp"
#include "frame/state.hpp"

namespace deconv {
namespace {

// These are written out by hand, so building for another Python minor version means changing them
// too.
constexpr int built_major = 3;
constexpr int built_minor = 11;

/// Replaces the pending error by `replacement`, keeping the original as its context.
void replace_error(PyObject* type, const char* message) {
    PyObject *old_type, *old_value, *old_traceback;
    // Fetching clears the pending error and returns its three parts as owned references.
    // Normalizing turns the value into a real exception instance, which setting a traceback or
    // context requires.
    PyErr_Fetch(&old_type, &old_value, &old_traceback);
    PyErr_NormalizeException(&old_type, &old_value, &old_traceback);
    if (old_value != nullptr && old_traceback != nullptr) {
        PyException_SetTraceback(old_value, old_traceback);
    }
    PyErr_SetString(type, message);
    // With no earlier exception there is nothing to chain, so the new error simply stays pending.
    if (old_value == nullptr) {
        Py_XDECREF(old_type);
        Py_XDECREF(old_traceback);
        return;
    }
    PyObject *new_type, *new_value, *new_traceback;
    PyErr_Fetch(&new_type, &new_value, &new_traceback);
    PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
    PyException_SetContext(new_value, old_value);  // steals old_value
    Py_XDECREF(old_type);
    Py_XDECREF(old_traceback);
    // PyErr_Restore takes over all three new references, so they are not released here.
    PyErr_Restore(new_type, new_value, new_traceback);
}

// A smaller class is an error under both rules; they differ only in whether a larger one passes
// silently or warns.
enum class SizeRule { at_least, warn_if_larger };

struct ClassCheck {
    const char* name;
    Py_ssize_t built_size;
    SizeRule rule;
};

/// Raised when a class is smaller than at build time, warned when larger (where that is allowed).
constexpr char size_changed[] =
    "%.200s.%.200s size changed, may indicate binary incompatibility. "
    "Expected %zd from the headers this module was built with, got %zd at run time";

// Compares the runtime instance size with the built one. For a built size of 16, an actual 8
// raises ValueError, and 24 warns under warn_if_larger but passes silently under at_least. When
// out is given, it receives an owned reference, and only on success.
bool check_class(PyObject* owner, const char* owner_name, const ClassCheck& check, PyObject** out) {
    Ref found(steal, PyObject_GetAttrString(owner, check.name));
    if (!found) {
        return false;
    }
    if (!PyType_Check(found.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", owner_name, check.name);
        return false;
    }
    Py_ssize_t actual = reinterpret_cast<PyTypeObject*>(found.get())->tp_basicsize;
    if (actual < check.built_size) {
        PyErr_Format(PyExc_ValueError, size_changed, owner_name, check.name, check.built_size, actual);
        return false;
    }
    if (actual > check.built_size && check.rule == SizeRule::warn_if_larger &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 1, size_changed, owner_name, check.name, check.built_size,
                         actual) < 0) {
        return false;
    }
    if (out != nullptr) {
        *out = found.release();
    }
    return true;
}

constexpr Py_ssize_t scalar_size = sizeof(PyObject);

// The position of ndarray matters: check_numpy_classes picks it out as entry 3, so inserting or
// reordering rows above it must be matched there.
constexpr ClassCheck numpy_classes[] = {
    {"dtype", sizeof(PyArray_Descr), SizeRule::at_least},
    {"flatiter", sizeof(PyArrayIterObject), SizeRule::at_least},
    {"broadcast", sizeof(PyArrayMultiIterObject), SizeRule::at_least},
    {"ndarray", sizeof(PyArrayObject_fields), SizeRule::at_least},
    {"generic", scalar_size, SizeRule::warn_if_larger},
    {"number", scalar_size, SizeRule::warn_if_larger},
    {"integer", scalar_size, SizeRule::warn_if_larger},
    {"signedinteger", scalar_size, SizeRule::warn_if_larger},
    {"unsignedinteger", scalar_size, SizeRule::warn_if_larger},
    {"inexact", scalar_size, SizeRule::warn_if_larger},
    {"floating", scalar_size, SizeRule::warn_if_larger},
    {"complexfloating", scalar_size, SizeRule::warn_if_larger},
    {"flexible", scalar_size, SizeRule::warn_if_larger},
    {"character", scalar_size, SizeRule::warn_if_larger},
    {"ufunc", sizeof(PyUFuncObject), SizeRule::at_least},
};

}  // namespace

bool check_python_version() noexcept {
    // Py_Version packs major and minor into its top two bytes: 0x030B04F0 yields 3 and 0x0B, which
    // is 11. The micro version is ignored.
    int major = static_cast<int>((Py_Version >> 24) & 0xff);
    int minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (major == built_major && minor == built_minor) {
        return true;
    }
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' does not match runtime version %d.%d",
                  built_major, built_minor, module_name, major, minor);
    // A null category means RuntimeWarning. The mismatch therefore fails the import only when
    // filters raise that warning as an exception.
    return PyErr_WarnEx(nullptr, message, 1) == 0;
}

bool import_numpy_interface() noexcept {
    // Besides checking versions, this fills the function table that NumPy's C API macros use, so
    // it must succeed before any of them is called.
    if (_import_array() == 0) {
        return true;
    }
    // Ensures that an error is pending, so that replace_error has a cause to keep as context.
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_RuntimeError, "NumPy's native interface could not be verified");
    }
    replace_error(PyExc_ImportError,
                  "numpy.core.multiarray failed to import (this module imports and checks NumPy's "
                  "native interface automatically when it is imported; the check cannot be "
                  "switched off without rebuilding the module)");
    return false;
}

bool check_numpy_classes() noexcept {
    Ref builtins(steal, PyImport_ImportModule("builtins"));
    if (!builtins || !check_class(builtins.get(), "builtins",
                                  {"type", sizeof(PyHeapTypeObject), SizeRule::warn_if_larger}, nullptr)) {
        return false;
    }
    Ref numpy(steal, PyImport_ImportModule("numpy"));
    if (!numpy) {
        return false;
    }
    for (const ClassCheck& check : numpy_classes) {
        PyObject* found = nullptr;
        // Comparing pointers is enough here because both sides come from the same table; only
        // ndarray's type is requested back.
        bool is_ndarray = check.name == numpy_classes[3].name;
        if (!check_class(numpy.get(), "numpy", check, is_ndarray ? &found : nullptr)) {
            return false;
        }
        if (found != nullptr) {
            // The state takes over the reference, and any type stored by an earlier run is
            // released.
            Py_XSETREF(process_state().ndarray, reinterpret_cast<PyTypeObject*>(found));
        }
    }
    return true;
}

}  // namespace deconv
