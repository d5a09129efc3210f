// The function object type: vector call into the Python entry, and the attributes that let
// inspect report each function's full signature.
#include "frame/function.hpp"

#include <structmember.h>

#include <cassert>
#include <cstddef>

#include "frame/binding.hpp"
#include "frame/names.hpp"
#include "frame/ref.hpp"

namespace deconv {
namespace {

// Implements a callable Python object backed by a static function definition. Construction builds
// the reported attributes first, then allocates the object and moves ownership of them into it.
// Calls go through the vectorcall pointer to the shared Python entry, which receives the
// definition and the tuple of parameter names. The attributes imitate those of an ordinary
// function so that inspect can derive a signature, but replacing the reported defaults leaves
// calls unchanged. The type must be made ready before the first object is created.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDefinition* definition;
    PyObject* name;         // str
    PyObject* parameters;   // tuple of interned parameter names
    PyObject* module;       // str
    PyObject* defaults;     // tuple or None: reported only, calls use the definition's
    PyObject* code;
    PyObject* annotations;  // dict
    PyObject* globals;      // the module namespace
};

// Set by ready_function_type; new_function dereferences it without a check, so the ready step has
// to succeed first.
PyTypeObject* function_type = nullptr;

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf,
                              PyObject* kwnames) {
    FunctionObject* function = as_function(self);
    // PyVectorcall_NARGS strips the flag bit that a caller may put into nargsf, leaving the plain
    // positional count. Values passed by keyword follow the positional ones in args, with their
    // names in kwnames.
    PyObject* result = call_python_entry(*function->definition, function->parameters, args,
                                         PyVectorcall_NARGS(nargsf), kwnames);
    // The calling protocol demands that a null result and a pending exception occur together;
    // debug builds stop here if the entry breaks that rule.
    assert((result == nullptr) == (PyErr_Occurred() != nullptr));
    return result;
}

// Releases the references the object owns; the definition is only a borrowed pointer and is left
// alone. Instances of a heap type also own a reference to their type, so the type is read before
// the memory is freed and released last.
void function_dealloc(PyObject* self) {
    FunctionObject* function = as_function(self);
    Py_XDECREF(function->name);
    Py_XDECREF(function->parameters);
    Py_XDECREF(function->module);
    Py_XDECREF(function->defaults);
    Py_XDECREF(function->code);
    Py_XDECREF(function->annotations);
    Py_XDECREF(function->globals);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->name, self);
}

/// Pickled by reference: the module's dotted name and the function's name.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->name); }

// The getters hand out new references without null checks, which holds because new_function fills
// every field before the object can be seen.
PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
PyObject* get_module(PyObject* self, void*) { return Py_NewRef(as_function(self)->module); }
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_defaults(PyObject* self, void*) { return Py_NewRef(as_function(self)->defaults); }
PyObject* get_code(PyObject* self, void*) { return Py_NewRef(as_function(self)->code); }
PyObject* get_annotations(PyObject* self, void*) { return Py_NewRef(as_function(self)->annotations); }
PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(as_function(self)->globals); }

int set_defaults(PyObject* self, PyObject* value, void*) {
    // A null value means the attribute is being deleted; that is stored as None, so the getter
    // still has an object to return.
    if (value == nullptr) {
        value = Py_None;
    }
    if (value != Py_None && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    // Warn before changing anything: if filters turn the warning into an exception, the old
    // defaults stay in place.
    if (PyErr_WarnEx(PyExc_RuntimeWarning,
                     "changes to __defaults__ do not affect the values used in calls", 1) < 0) {
        return -1;
    }
    FunctionObject* function = as_function(self);
    // Py_SETREF stores the new value before releasing the old one, so code run by that release
    // never sees a dangling field.
    Py_SETREF(function->defaults, Py_NewRef(value));
    return 0;
}

// inspect accepts a non-function callable as function-like when these attributes exist with the
// expected types, such as a real code object and a tuple or None for the defaults. Only
// __defaults__ has a setter; assigning to another entry raises AttributeError.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_name, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_none, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec-style creation recognises this special member name and takes from it the offset
// of the vectorcall pointer. The offset must follow the struct if its fields move.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Routing tp_call through PyVectorcall_Call makes both calling protocols end in
// function_vectorcall, so they behave alike.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

// Instantiation from Python is disallowed because such an object would have null fields, which the
// getters and the call path do not expect.
PyType_Spec function_spec = {
    DECONV_MODULE_NAME "._function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

PyObject* interned_names(const FunctionDefinition& definition) {
    Ref names(steal, PyTuple_New(static_cast<Py_ssize_t>(definition.parameters.size())));
    if (!names) {
        return nullptr;
    }
    for (std::size_t i = 0; i < definition.parameters.size(); ++i) {
        PyObject* name = PyUnicode_InternFromString(definition.parameters[i].name);
        if (name == nullptr) {
            return nullptr;
        }
        // The tuple takes over the reference to the name. If a later name fails, releasing the
        // partly filled tuple also releases the names already placed, and its empty slots are
        // harmless.
        PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), name);
    }
    return names.release();
}

/// A code object with the function's name, file, first line and parameters as locals, with
/// the flags of an ordinary function (optimised, new locals).
PyObject* signature_code(const FunctionDefinition& definition, PyObject* names) {
    // PyCode_NewEmpty gives a code object with no parameters. Code objects are immutable, so the
    // signature is added by calling its replace method with keyword changes, which returns a new
    // object.
    Ref code(steal, reinterpret_cast<PyObject*>(
                        PyCode_NewEmpty(source_path, definition.name, definition.definition_line)));
    if (!code) {
        return nullptr;
    }
    Ref replace(steal, PyObject_GetAttrString(code.get(), "replace"));
    Ref empty(steal, PyTuple_New(0));
    // One count serves as both co_argcount and co_nlocals, since the parameters are the only
    // locals. With three names both are 3, matching the length of co_varnames as the code
    // constructor requires.
    Ref count(steal, PyLong_FromSsize_t(PyTuple_GET_SIZE(names)));
    Ref flags(steal, PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS));
    Ref changes(steal, PyDict_New());
    // The null tests come first, so the dictionary calls run only when all the objects exist.
    if (!replace || !empty || !count || !flags || !changes ||
        PyDict_SetItemString(changes.get(), "co_argcount", count.get()) < 0 ||
        PyDict_SetItemString(changes.get(), "co_nlocals", count.get()) < 0 ||
        PyDict_SetItemString(changes.get(), "co_varnames", names) < 0 ||
        PyDict_SetItemString(changes.get(), "co_flags", flags.get()) < 0) {
        return nullptr;
    }
    return PyObject_Call(replace.get(), empty.get(), changes.get());
}

/// __defaults__ as the function reports them, read off its parameter table.
PyObject* reported_defaults(const FunctionDefinition& definition) {
    // With five parameters of which three are required, the tuple has two slots. define_function
    // counts the parameters without defaults as required, so the loop below fills the tuple
    // exactly. With no defaults the result is an empty tuple, not None.
    Ref defaults(steal, PyTuple_New(static_cast<Py_ssize_t>(definition.parameters.size()) - definition.required));
    if (!defaults) {
        return nullptr;
    }
    Py_ssize_t slot = 0;
    for (const Parameter& parameter : definition.parameters) {
        if (!parameter.has_default) {
            continue;
        }
        PyObject* value = nullptr;
        switch (parameter.kind) {
            case Kind::integer:
                value = PyLong_FromLong(parameter.default_integer);
                break;
            case Kind::real:
                value = PyFloat_FromDouble(parameter.default_real);
                break;
            case Kind::exact_bool:
                value = Py_NewRef(omitted_exact_bool());
                break;
            case Kind::array_argument:
            case Kind::read_view:
            case Kind::write_view:
                value = Py_NewRef(Py_None);  // not reached: define_function refuses such defaults
                break;
        }
        if (value == nullptr) {
            return nullptr;
        }
        PyTuple_SET_ITEM(defaults.get(), slot++, value);
    }
    return defaults.release();
}

}  // namespace

// Everything that can fail is built before or at the allocation, so an early return only has to
// let the Ref holders release their contents and no half-filled object reaches the deallocator.
PyObject* new_function(const FunctionDefinition& definition, PyObject* globals) noexcept {
    Ref defaults(steal, reported_defaults(definition));
    if (!defaults) {
        return nullptr;
    }
    Ref names(steal, interned_names(definition));
    if (!names) {
        return nullptr;
    }
    Ref name(steal, PyUnicode_InternFromString(definition.name));
    Ref module(steal, PyUnicode_InternFromString(module_name));
    Ref code(steal, signature_code(definition, names.get()));
    Ref annotations(steal, PyDict_New());
    if (!name || !module || !code || !annotations) {
        return nullptr;
    }
    // tp_alloc returns zeroed memory and takes the reference to the heap type that
    // function_dealloc later gives back.
    PyObject* object = function_type->tp_alloc(function_type, 0);
    if (object == nullptr) {
        return nullptr;
    }
    FunctionObject* function = as_function(object);
    function->vectorcall = function_vectorcall;
    // Only the address is kept, so the definition must outlive every function object made from it.
    function->definition = &definition;
    function->name = name.release();
    function->parameters = names.release();
    function->module = module.release();
    function->defaults = defaults.release();
    function->code = code.release();
    function->annotations = annotations.release();
    // globals is borrowed from the caller, so the object takes its own reference, unlike the
    // fields above that receive ownership through release.
    function->globals = Py_NewRef(globals);
    return object;
}

bool ready_function_type() noexcept { return ready_type(function_type, function_spec); }

}  // namespace deconv
