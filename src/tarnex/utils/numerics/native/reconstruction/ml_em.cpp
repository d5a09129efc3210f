// ML_EM_cy: holds, working arrays from NumPy, views, and the passes run without the lock.
#include "reconstruction/ml_em.hpp"

#include "frame/names.hpp"
#include "frame/ref.hpp"
#include "frame/signal_check.hpp"
#include "frame/state.hpp"
#include "frame/traceback.hpp"
#include "reconstruction/parallel_passes.hpp"

namespace deconv {
namespace {

// Computes one ML-EM solve for Python callers, from CSR arrays to a new estimate array. Argument
// handling enters through ml_em_body, which unpacks the converted arguments for ml_em_native. That
// function checks and holds the inputs, makes four working arrays shaped like y, gathers all nine
// as a Problem and calls solve with the interpreter unlocked. Python errors are raised only after
// the lock is back, and each error path leaves through fail with its own line number.
constexpr const char qualified_name[] = DECONV_MODULE_NAME ".ML_EM_cy";

// Returns nullptr so that an error path is a single return statement; the Python exception must
// already be set.
PyObject* fail(int line) {
    add_traceback(qualified_name, line);
    return nullptr;
}

/// A working array made by `np.<maker>(y)`, checked as a 1-D float64 array and held.
struct WorkingArray {
    Ref array;
    // Declared after array, so it is destroyed first and the buffer is let go before the reference
    // to its owner.
    BufferHold hold;

    bool make(PyObject* maker_name, PyObject* y) {
        Ref maker(steal, numpy_attribute(maker_name));
        if (!maker) {
            return false;
        }
        array = Ref(steal, PyObject_CallOneArg(maker.get(), y));
        // The order matters: a failed call leaves array null, and && then keeps the null from the
        // checks.
        return array && test_array_result(array.get()) &&
               hold_array_argument(array.get(), Element::float64, hold);
    }
};

struct KernelEntry {
    const char* qualified_name;
    int line;
};

// The default also catches Kernel::none, so callers must rule that out first.
KernelEntry kernel_entry(Kernel kernel) {
    switch (kernel) {
        case Kernel::forward:
            return {DECONV_MODULE_NAME ".forward", kernel_line::forward};
        case Kernel::compute_ratio:
            return {DECONV_MODULE_NAME ".compute_ratio", kernel_line::compute_ratio};
        case Kernel::back_project_row:
            return {DECONV_MODULE_NAME ".back_project_row", kernel_line::back_project_row};
        case Kernel::apply_sensitivity:
            return {DECONV_MODULE_NAME ".apply_sensitivity", kernel_line::apply_sensitivity};
        default:
            return {DECONV_MODULE_NAME ".multiply_update", kernel_line::multiply_update};
    }
}

/// The nine views of one solve, in the order they are taken.
struct SolverViews {
    View estimate, predicted, ratio, correction, y, offsets, indices, values, sensitivity;
};

// The initialisers are positional and several neighbours share a type, so swapping two of them
// would still compile; keep the member order of Problem.
Problem problem_of(const SolverViews& views, bool weighted) {
    return Problem{
        CsrMatrix{views.offsets.strided<const std::int64_t>(), views.indices.strided<const std::int32_t>(),
                  views.values.strided<const double>()},
        views.y.strided<const double>(),
        views.sensitivity.strided<const double>(),
        weighted,
        views.estimate.strided<double>(),
        views.predicted.strided<double>(),
        views.ratio.strided<double>(),
        views.correction.strided<double>(),
    };
}

// work must be in the order estimate, predicted, ratio, correction. Only these are taken writable,
// and the first failure skips the remaining views.
bool take_views(SolverViews& v, WorkingArray (&work)[4], PyObject* y, PyObject* offsets,
                PyObject* indices, PyObject* values, PyObject* sensitivity) {
    return v.estimate.acquire(work[0].array.get(), Element::float64, Access::writable) &&
           v.predicted.acquire(work[1].array.get(), Element::float64, Access::writable) &&
           v.ratio.acquire(work[2].array.get(), Element::float64, Access::writable) &&
           v.correction.acquire(work[3].array.get(), Element::float64, Access::writable) &&
           v.y.acquire(y, Element::float64, Access::read_only) &&
           v.offsets.acquire(offsets, Element::int64, Access::read_only) &&
           v.indices.acquire(indices, Element::int32, Access::read_only) &&
           v.values.acquire(values, Element::float64, Access::read_only) &&
           v.sensitivity.acquire(sensitivity, Element::float64, Access::read_only);
}

// The subscripts are positions in ml_em_parameters, whatever the kind: iterations is entry 5,
// hence integers[5], and reg_tikhonov_lambda is reals[7]. Reordering the table means changing them
// here too.
PyObject* ml_em_body(const Arguments& a) {
    return ml_em_native(a.objects[0], a.objects[1], a.objects[2], a.objects[3], a.objects[4],
                        a.integers[5], a.objects[6], a.reals[7], a.objects[8]);
}

constexpr Parameter ml_em_parameters[] = {
    {"y", Kind::array_argument, Element::float64},
    {"offsets", Kind::array_argument, Element::int64},
    {"indices", Kind::array_argument, Element::int32},
    {"values", Kind::array_argument, Element::float64},
    {"sensitivity", Kind::array_argument, Element::float64},
    {"iterations", Kind::integer, Element::float64, true, 30},
    {"reg_tikhonov", Kind::exact_bool, Element::float64, true},
    {"reg_tikhonov_lambda", Kind::real, Element::float64, true, 0, 0.001},
    {"use_sensitivity", Kind::exact_bool, Element::float64, true},
};

}  // namespace

const FunctionDefinition ml_em_definition{
    "ML_EM_cy", qualified_name, ml_em_line::definition, ml_em_parameters, 5, ml_em_body,
};

// Returns a new reference to the estimate, or nullptr with an exception set.
PyObject* ml_em_native(PyObject* y, PyObject* offsets, PyObject* indices, PyObject* values,
                       PyObject* sensitivity, std::int32_t iterations, PyObject* /*reg_tikhonov*/,
                       double /*reg_tikhonov_lambda*/, PyObject* /*use_sensitivity*/) noexcept {
    // The regularisation options are accepted and type-checked by the callers; the update
    // has no regularisation term and always applies the sensitivity when one is given.
    BufferHold holds[5];
    PyObject* inputs[5] = {y, offsets, indices, values, sensitivity};
    constexpr Element input_elements[5] = {Element::float64, Element::int64, Element::int32,
                                           Element::float64, Element::float64};
    for (int i = 0; i < 5; ++i) {
        if (!hold_array_argument(inputs[i], input_elements[i], holds[i])) {
            return fail(ml_em_line::holds);
        }
    }
    const ProcessState& state = process_state();
    WorkingArray work[4];
    // A pass reads the estimate before writing it, so it needs defined starting values; the other
    // three first appear as kernel outputs and can start uninitialised. y was checked as float64
    // above, so arrays made like it are float64 too.
    PyObject* makers[4] = {state.constants.ones_like, state.constants.empty_like,
                           state.constants.empty_like, state.constants.empty_like};
    constexpr int maker_lines[4] = {ml_em_line::estimate, ml_em_line::predicted, ml_em_line::ratio,
                                    ml_em_line::correction};
    for (int i = 0; i < 4; ++i) {
        if (!work[i].make(makers[i], y)) {
            return fail(maker_lines[i]);
        }
    }
    SolverViews views;
    if (!take_views(views, work, y, offsets, indices, values, sensitivity)) {
        return fail(ml_em_line::views);
    }
    const Problem problem = problem_of(views, sensitivity != Py_None);
    Kernel failed = Kernel::none;
    SignalCheck signals;
    {
        // Nothing in this scope may touch Python objects; the closing brace takes the lock back
        // before signals and errors are examined.
        UnlockedInterpreter unlocked;
        // Interruption is asked for only between passes: with 30 iterations, after passes 1 to 29
        // but not after the last.
        failed = solve(problem, iterations, signals);
    }
    // An interrupted solve also returns Kernel::none, so without this test a half-finished
    // estimate would pass for a result.
    if (signals.raised()) {
        return fail(ml_em_line::passes);  // a signal handler's exception, the passes abandoned
    }
    if (failed != Kernel::none) {
        PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", 0);
        // The kernel's entry is added before this function's, so the traceback shows the kernel as
        // the inner frame.
        KernelEntry entry = kernel_entry(failed);
        add_traceback(entry.qualified_name, entry.line);
        return fail(ml_em_line::passes);
    }
    // Ownership passes to the caller; the other three working arrays are dropped on return.
    return work[0].array.release();
}

}  // namespace deconv
