// The tool's native module: its definition, and the glue of the peak fitter (the gapped
// response's is in tool/stretch_response.cpp).
//
// descend(x, u, step, valid, fixed, y, lower, upper, min_variance, p, failed, normal, null_normal,
// cost, tailed, binned) fits a stack of problems padded to one length (the arrays flattened row by row,
// `fixed` None for Poisson weights, `tailed` whether each peak has a low-side tail, `binned`
// whether each sample holds its channel's integral of the lines) from the
// starts in `p`, writes the results into `p` and 1 into
// `failed[i]` where a fit's cost stopped being finite. At the results it writes each problem's
// J^T W J into `normal` with the weights the fit ends with (Poisson from the model, or the fixed
// ones), into `null_normal` with those of the line alone (Poisson from b0 + b1 u, or the fixed
// ones), and its cost sum W (y - model)^2 into `cost`: the covariances and significances are
// their inverses, so the model and its derivatives have this one home. The interpreter lock is
// released while it fits.
#include <Python.h>

#include <cmath>
#include <cstdint>
#include <new>

#include "fitting/levenberg_marquardt.hpp"
#include "frame/buffer_format.hpp"
#include "frame/ref.hpp"
#include "frame/views.hpp"
#include "tool/holds.hpp"
#include "tool/stretch_response.hpp"

namespace deconv {
namespace {

constexpr Py_ssize_t argument_count = 16;

constexpr const char function_name[] = "descend";

/// The stack's dimensions from the lengths of failed (problems), x (samples) and p (parameters).
bool stack_dimensions(fitting::Stack& stack, std::int64_t samples, std::int64_t parameters) {
    if (stack.problems == 0) {
        if (samples != 0 || parameters != 0) {
            PyErr_SetString(PyExc_ValueError, "descend: no problems, but samples or parameters given");
            return false;
        }
        return true;
    }
    stack.length = samples / stack.problems;
    stack.size = parameters / stack.problems;
    if (stack.length < 1 || stack.length * stack.problems != samples) {
        PyErr_SetString(PyExc_ValueError, "descend: the samples are not the same number for every problem");
        return false;
    }
    std::int64_t per_peak = stack.tailed ? 5 : 3;
    if (stack.size < 2 || (stack.size - 2) % per_peak != 0 || stack.size * stack.problems != parameters) {
        PyErr_Format(PyExc_ValueError, "descend: a problem's parameters must be 2 + %d per peak%s",
                     static_cast<int>(per_peak), stack.tailed ? " with tails" : "");
        return false;
    }
    // The working Jacobian, and the normal matrices of the whole stack.
    std::int64_t jacobian = 0, matrices = 0;
    if (__builtin_mul_overflow(stack.length, stack.size, &jacobian) ||
        __builtin_mul_overflow(parameters, stack.size, &matrices)) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

PyObject* descend(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != argument_count) {
        PyErr_Format(PyExc_TypeError, "descend() takes %zd positional arguments (%zd given)", argument_count, nargs);
        return nullptr;
    }
    static constexpr const char* sample_names[] = {"x", "u", "step", "valid", "fixed", "y"};
    BufferHold samples[6], lower, upper, p, failed, normal, null_normal, cost;
    fitting::Stack stack;
    static constexpr const char* switch_names[] = {"tailed", "binned"};
    for (int i = 0; i < 2; ++i) {
        if (!PyBool_Check(args[14 + i])) {
            PyErr_Format(PyExc_TypeError, "descend: %s must be a bool, not %.100s", switch_names[i],
                         Py_TYPE(args[14 + i])->tp_name);
            return nullptr;
        }
    }
    stack.tailed = args[14] == Py_True;
    stack.binned = args[15] == Py_True;
    stack.min_variance = PyFloat_AsDouble(args[8]);
    if (stack.min_variance == -1.0 && PyErr_Occurred()) {
        return nullptr;
    }
    if (!(std::isfinite(stack.min_variance) && stack.min_variance > 0.0)) {
        PyErr_SetString(PyExc_ValueError, "descend: min_variance must be positive and finite");
        return nullptr;
    }
    if (!hold_contiguous(function_name, args[10], Element::int64, true, "failed", failed) ||
        !hold_contiguous(function_name, args[9], Element::float64, true, "p", p) ||
        !hold_contiguous(function_name, args[6], Element::float64, false, "lower", lower) ||
        !hold_contiguous(function_name, args[7], Element::float64, false, "upper", upper) ||
        !check_length(function_name, lower, p.length(), "lower") ||
        !check_length(function_name, upper, p.length(), "upper")) {
        return nullptr;
    }
    for (int i = 0; i < 6; ++i) {
        bool absent = i == 4 && args[i] == Py_None;
        if (!absent &&
            (!hold_contiguous(function_name, args[i], Element::float64, false, sample_names[i], samples[i]) ||
             !check_length(function_name, samples[i], samples[0].length(), sample_names[i]))) {
            return nullptr;
        }
    }
    stack.problems = failed.length();
    if (!stack_dimensions(stack, samples[0].length(), p.length())) {
        return nullptr;
    }
    // A matrix of size * size for each problem: p.length() * size elements, checked not to overflow.
    std::int64_t matrices = p.length() * stack.size;
    if (!hold_contiguous(function_name, args[11], Element::float64, true, "normal", normal) ||
        !check_length(function_name, normal, matrices, "normal") ||
        !hold_contiguous(function_name, args[12], Element::float64, true, "null_normal", null_normal) ||
        !check_length(function_name, null_normal, matrices, "null_normal") ||
        !hold_contiguous(function_name, args[13], Element::float64, true, "cost", cost) ||
        !check_length(function_name, cost, stack.problems, "cost")) {
        return nullptr;
    }
    const double* data[6];
    for (int i = 0; i < 6; ++i) {
        data[i] = samples[i].length() == 0 ? nullptr : elements<const double>(samples[i]);
    }
    stack.x = data[0], stack.u = data[1], stack.step = data[2], stack.valid = data[3], stack.fixed = data[4];
    stack.y = data[5];
    stack.lower = elements<const double>(lower);
    stack.upper = elements<const double>(upper);
    fitting::Results results;
    results.p = elements<double>(p);
    results.failed = elements<std::int64_t>(failed);
    results.normal = elements<double>(normal);
    results.null_normal = elements<double>(null_normal);
    results.cost = elements<double>(cost);
    bool out_of_memory = false;
    {
        UnlockedInterpreter unlocked;
        try {
            fitting::descend(stack, results);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    }
    if (out_of_memory) {
        return PyErr_NoMemory();
    }
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"descend", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(descend)), METH_FASTCALL,
     "descend(x, u, step, valid, fixed, y, lower, upper, min_variance, p, failed, normal, null_normal, cost, tailed, binned)\n"
     "--\n\n"
     "Levenberg-Marquardt fits of Gaussians (each with a low-side tail where tailed) on a straight\n"
     "line (integrated over each sample's channel where binned), a stack of problems padded to one length; the results replace the starts in p, and at them each problem's normal matrices\n"
     "(with the fit's weights and with the line's alone) and cost are written."},
    {"stretch_response", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stretch_response)),
     METH_FASTCALL,
     "stretch_response(x, sigma, stops, nsigma)\n"
     "--\n\n"
     "The Gaussian response of an axis cut into stretches, each row's window and sum within its\n"
     "stretch: (offsets, indices, values) as bytearrays of int64, int32 and float64."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "peakfit", "The tool's native code: its peak fitter and its gapped response.", 0, methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace deconv

PyMODINIT_FUNC PyInit_peakfit(void) {
    return PyModuleDef_Init(&deconv::module_definition);
}
