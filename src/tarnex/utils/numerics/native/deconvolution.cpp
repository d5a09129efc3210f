// The extension module deconvolution: process-wide state, create and exec steps, definition.
#include <Python.h>

#include "frame/function.hpp"
#include "frame/import_checks.hpp"
#include "frame/names.hpp"
#include "frame/native_buffer.hpp"
#include "frame/ref.hpp"
#include "frame/state.hpp"
#include "frame/traceback.hpp"
#include "frame/views.hpp"
#include "bindings/gaussian_response.hpp"
#include "bindings/ml_em.hpp"
#include "bindings/richardson_lucy.hpp"
#include "reconstruction/response/resolution_law.hpp"

namespace deconv {
namespace {

// ---- create step ----------------------------------------------------------------------------

/// Copies one spec attribute into the module namespace; a missing attribute is skipped.
bool copy_spec_attribute(PyObject* spec, PyObject* module_dict, const char* from, const char* to,
                         bool skip_none) {
    Ref value(steal, PyObject_GetAttrString(spec, from));
    if (!value) {
        // Only AttributeError counts as a missing attribute; an exception of another type stays
        // set and makes the create step fail.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return true;
        }
        return false;
    }
    // Asked for with `submodule_search_locations`, which is None on the spec of a plain module:
    // binding `__path__` even to None would make the import system take the module for a package.
    if (skip_none && value.get() == Py_None) {
        return true;
    }
    return PyDict_SetItemString(module_dict, to, value.get()) == 0;
}

// Keeps one module per process. The first call records its interpreter and a call from another one
// gets ImportError; once the exec step has stored a module, later calls return that same object
// instead of building a second. Otherwise an empty module is made and filled from the spec, and it
// is the exec step, not this one, that records it in the process state.
PyObject* create_module(PyObject* spec, PyModuleDef*) {
    ProcessState& state = process_state();
    std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter == -1) {
        return nullptr;
    }
    // -1 marks "no interpreter yet"; real IDs start at 0, and the error value -1 has already been
    // turned away above.
    if (state.first_interpreter == -1) {
        state.first_interpreter = interpreter;
    } else if (state.first_interpreter != interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (state.module != nullptr) {
        // The caller owns what a create slot returns, so the stored module is handed out with a
        // reference of its own.
        return Py_NewRef(state.module);
    }
    Ref name(steal, PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module(steal, PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    // Borrowed from `module`, which the Ref keeps alive until the release below.
    PyObject* module_dict = PyModule_GetDict(module.get());
    if (module_dict == nullptr || !copy_spec_attribute(spec, module_dict, "loader", "__loader__", false) ||
        !copy_spec_attribute(spec, module_dict, "origin", "__file__", false) ||
        !copy_spec_attribute(spec, module_dict, "parent", "__package__", false) ||
        !copy_spec_attribute(spec, module_dict, "submodule_search_locations", "__path__", true)) {
        return nullptr;
    }
    return module.release();
}

// ---- exec step ------------------------------------------------------------------------------

bool intern(PyObject*& slot, const char* text) {
    slot = PyUnicode_InternFromString(text);
    return slot != nullptr;
}

bool make_constants(Constants& c) {
    if (!intern(c.np, "np") || !intern(c.ones_like, "ones_like") || !intern(c.empty_like, "empty_like") ||
        !intern(c.searchsorted, "searchsorted") || !intern(c.asarray, "asarray") ||
        !intern(c.side, "side") || !intern(c.right, "right") || !intern(c.dtype, "dtype") ||
        !intern(c.int64, "int64") || !intern(c.int32, "int32") || !intern(c.float64, "float64")) {
        return false;
    }
    // PyTuple_Pack takes its own reference to the string, so the slot in `c` keeps the one it has.
    c.side_kwnames = PyTuple_Pack(1, c.side);
    c.dtype_kwnames = PyTuple_Pack(1, c.dtype);
    return c.side_kwnames != nullptr && c.dtype_kwnames != nullptr;
}

// Needs `state.namespace_` set, so the exec step stores the module's dict before binding anything.
// The attribute takes its own reference, and the Ref drops the one made here.
bool bind_function(PyObject* module, const FunctionDefinition& definition) {
    Ref function(steal, new_function(definition, process_state().namespace_));
    return function && PyObject_SetAttrString(module, definition.name, function.get()) == 0;
}

bool register_dotted_name(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();
    Ref key(steal, PyUnicode_FromString(module_name));
    if (!key) {
        return false;
    }
    // Three results: -1 is an error, 1 leaves the entry already under that name untouched, and 0
    // adds this module.
    int present = PyDict_Contains(modules, key.get());
    if (present < 0) {
        return false;
    }
    return present == 1 || PyDict_SetItem(modules, key.get(), module) == 0;
}

/// Remembers numpy and its own searchsorted, so the builder can tell when `np.searchsorted`
/// is still NumPy's function and search natively with the same algorithm.
void remember_numpy(PyObject* numpy) {
    ProcessState& state = process_state();
    if (state.numpy != nullptr || !PyModule_CheckExact(numpy)) {
        return;
    }
    // Looks straight into the module's dict, so no module-level `__getattr__` runs. The result is
    // borrowed, hence the new reference taken below; the key must have been interned by
    // make_constants first.
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(numpy), state.constants.searchsorted);
    if (found == nullptr) {
        PyErr_Clear();
        return;
    }
    // Both fields are set together, after the last point of failure, so a non-null `numpy` implies
    // a non-null `numpy_searchsorted`.
    state.numpy = Py_NewRef(numpy);
    state.numpy_searchsorted = Py_NewRef(found);
}

bool import_numpy_as_np(PyObject* module) {
    Ref numpy(steal, PyImport_ImportModuleLevel("numpy", nullptr, nullptr, nullptr, 0));
    if (!numpy || PyObject_SetAttrString(module, "np", numpy.get()) != 0) {
        return false;
    }
    remember_numpy(numpy.get());
    return true;
}

/// Failure of the exec step: an entry for steps 6 and later, then the module is forgotten.
int exec_failed(int line) {
    ProcessState& state = process_state();
    // An exec slot that returns -1 with no exception set would surface as a SystemError, so a bare
    // ImportError is supplied.
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, init_entry_name);
    }
    if (line > 0) {
        add_traceback(init_entry_name, line);
    }
    // With `module` null again, a later import passes the checks in create_module and exec_module
    // and starts afresh. The interpreter ID, builtins, constants and remembered numpy stay for
    // that attempt to reuse.
    Py_CLEAR(state.namespace_);
    Py_CLEAR(state.module);
    return -1;
}

// Fills the module in dependency order: process state, types and constants, NumPy, then the three
// functions. A repeat on the stored module does nothing, which is what happens when create_module
// has handed that module back.
int exec_module(PyObject* module) {
    ProcessState& state = process_state();
    if (state.module != nullptr) {
        if (state.module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'deconvolution' has already been imported. Re-initialisation is not "
                        "supported.");
        // Returns directly rather than through exec_failed, which would clear the state that the
        // module already loaded still uses.
        return -1;
    }
    state.module = Py_NewRef(module);
    PyObject* module_dict = PyModule_GetDict(module);
    if (module_dict == nullptr) {
        return exec_failed(0);
    }
    // PyModule_GetDict lends its reference, so the process state takes one of its own.
    state.namespace_ = Py_NewRef(module_dict);

    Ref builtins(steal, PyImport_ImportModule("builtins"));
    if (!builtins || PyObject_SetAttrString(module, "__builtins__", builtins.get()) < 0) {
        return exec_failed(0);
    }
    // Still set if an earlier attempt failed further on; the guard avoids overwriting, and so
    // leaking, that reference.
    if (state.builtins == nullptr) {
        state.builtins = Py_NewRef(PyModule_GetDict(builtins.get()));
    }
    if (!check_python_version()) {
        return exec_failed(0);
    }
    // The null test on `np` keeps a second attempt from interning the constants again over
    // references already held.
    if ((state.constants.np == nullptr && !make_constants(state.constants)) || !ready_view_types() ||
        !ready_native_buffer_type() || !ready_function_type()) {
        return exec_failed(0);
    }
    if (!import_numpy_interface()) {
        return exec_failed(init_line::numpy_interface);
    }
    if (!register_dotted_name(module)) {
        return exec_failed(init_line::registration);
    }
    if (!check_numpy_classes()) {
        return exec_failed(init_line::numpy_classes);
    }
    // Has to follow make_constants, because remember_numpy looks up the interned `searchsorted`.
    if (!import_numpy_as_np(module)) {
        return exec_failed(init_line::numpy_import);
    }
    if (!bind_function(module, ml_em_definition)) {
        return exec_failed(ml_em_definition.definition_line);
    }
    // richardson_lucy_body reads this factor from the process state on each call, so it is set
    // before that function is bound.
    state.fwhm_to_sigma = compute_fwhm_to_sigma();
    if (!bind_function(module, gaussian_response_definition)) {
        return exec_failed(gaussian_response_definition.definition_line);
    }
    if (!bind_function(module, richardson_lucy_definition)) {
        return exec_failed(richardson_lucy_definition.definition_line);
    }
    return 0;
}

// ---- definition -----------------------------------------------------------------------------

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// Static and not const: the interpreter keeps a pointer to the definition, and PyModuleDef_Init
// writes to its header.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    module_short_name,
    nullptr,  // no docstring
    0,        // no per-module state: everything lives in the process state
    nullptr,  // no methods: the functions are made by the exec step
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace deconv

// Multi-phase initialisation: only the definition is returned here, and the import system then
// runs the create and exec slots. The suffix of the function's name must match the last part of
// the module's import name, or the extension is not found.
PyMODINIT_FUNC PyInit_deconvolution(void) {
    return PyModuleDef_Init(&deconv::module_definition);
}
