// ML_EM_cy: holds, working arrays from NumPy, views, the passes run without the lock, and
// the traceback entries of what stopped them.
#include "bindings/ml_em.hpp"

#include <cstddef>
#include <iterator>

#include "frame/names.hpp"
#include "frame/ref.hpp"
#include "frame/signal_check.hpp"
#include "frame/state.hpp"
#include "frame/traceback.hpp"
#include "reconstruction/sweeps/ml_em.hpp"

namespace deconv {
namespace {

constexpr const char qualified_name[] = DECONV_MODULE_NAME ".ML_EM_cy";

/// Positions of the parameters, the indices into a call's Arguments.
namespace parameter {
enum Position : std::size_t {
    y, offsets, indices, values, sensitivity, iterations, reg_tikhonov, reg_tikhonov_lambda, use_sensitivity,
    count
};
}  // namespace parameter

constexpr Parameter ml_em_parameters[] = {
    {.name = "y", .kind = Kind::array_argument, .element = Element::float64},
    {.name = "offsets", .kind = Kind::array_argument, .element = Element::int64},
    {.name = "indices", .kind = Kind::array_argument, .element = Element::int32},
    {.name = "values", .kind = Kind::array_argument, .element = Element::float64},
    {.name = "sensitivity", .kind = Kind::array_argument, .element = Element::float64},
    {.name = "iterations", .kind = Kind::integer, .has_default = true, .default_integer = 30},
    {.name = "reg_tikhonov", .kind = Kind::exact_bool, .has_default = true},
    {.name = "reg_tikhonov_lambda", .kind = Kind::real, .has_default = true, .default_real = 0.001},
    {.name = "use_sensitivity", .kind = Kind::exact_bool, .has_default = true},
};
static_assert(std::size(ml_em_parameters) == parameter::count);

constexpr Element element_of(std::size_t position) { return ml_em_parameters[position].element; }

/// A working array made by `np.<maker>(y)`, checked as a 1-D float64 array and held.
struct WorkingArray {
    Ref array;
    BufferHold hold;

    bool make(PyObject* maker_name, PyObject* y) {
        Ref maker(steal, numpy_attribute(maker_name));
        if (!maker) {
            return false;
        }
        array = Ref(steal, PyObject_CallOneArg(maker.get(), y));
        return array && test_array_result(array.get()) &&
               hold_array_argument(array.get(), Element::float64, hold);
    }
};

struct KernelEntry {
    const char* qualified_name;
    int line;
};

/// The traceback entry of the kernel that stopped a pass.
KernelEntry kernel_entry(Kernel failed) {
    switch (failed) {
        case Kernel::forward:
            return {DECONV_MODULE_NAME ".forward", kernel_line::forward};
        case Kernel::compute_ratio:
            return {DECONV_MODULE_NAME ".compute_ratio", kernel_line::compute_ratio};
        case Kernel::back_project_row:
            return {DECONV_MODULE_NAME ".back_project_row", kernel_line::back_project_row};
        case Kernel::apply_sensitivity:
            return {DECONV_MODULE_NAME ".apply_sensitivity", kernel_line::apply_sensitivity};
        case Kernel::multiply_update:
            return {DECONV_MODULE_NAME ".multiply_update", kernel_line::multiply_update};
        case Kernel::none:
            break;  // not asked: the solver reports only a kernel that failed
    }
    return {qualified_name, ml_em_line::passes};
}

/// The nine views of one solve, in the order they are taken.
struct SolverViews {
    View estimate, predicted, ratio, correction, y, offsets, indices, values, sensitivity;
};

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

bool take_views(SolverViews& v, WorkingArray (&work)[4], PyObject* y, PyObject* offsets,
                PyObject* indices, PyObject* values, PyObject* sensitivity) {
    return v.estimate.acquire(work[0].array.get(), Element::float64, Access::writable) &&
           v.predicted.acquire(work[1].array.get(), Element::float64, Access::writable) &&
           v.ratio.acquire(work[2].array.get(), Element::float64, Access::writable) &&
           v.correction.acquire(work[3].array.get(), Element::float64, Access::writable) &&
           v.y.acquire(y, element_of(parameter::y), Access::read_only) &&
           v.offsets.acquire(offsets, element_of(parameter::offsets), Access::read_only) &&
           v.indices.acquire(indices, element_of(parameter::indices), Access::read_only) &&
           v.values.acquire(values, element_of(parameter::values), Access::read_only) &&
           v.sensitivity.acquire(sensitivity, element_of(parameter::sensitivity), Access::read_only);
}

/// The solve once the five arrays are held (by the caller, for the whole call): working
/// arrays, views, passes.
PyObject* solve(PyObject* y, PyObject* offsets, PyObject* indices, PyObject* values, PyObject* sensitivity,
                std::int32_t iterations) {
    const ProcessState& state = process_state();
    WorkingArray work[4];
    PyObject* makers[4] = {state.constants.ones_like, state.constants.empty_like,
                           state.constants.empty_like, state.constants.empty_like};
    constexpr int maker_lines[4] = {ml_em_line::estimate, ml_em_line::predicted, ml_em_line::ratio,
                                    ml_em_line::correction};
    for (int i = 0; i < 4; ++i) {
        if (!work[i].make(makers[i], y)) {
            return fail_at(qualified_name, maker_lines[i]);
        }
    }
    // The inputs are acquired again as views: NumPy's calls above run Python code, which may
    // have reshaped an input in place since it was held.
    SolverViews views;
    if (!take_views(views, work, y, offsets, indices, values, sensitivity)) {
        return fail_at(qualified_name, ml_em_line::views);
    }
    const Problem problem = problem_of(views, sensitivity != Py_None);
    Kernel failed = Kernel::none;
    SignalCheck signals;
    {
        UnlockedInterpreter unlocked;
        failed = solve(problem, iterations, signals);
    }
    if (signals.raised()) {
        return fail_at(qualified_name, ml_em_line::passes);  // a signal handler's exception, the passes abandoned
    }
    if (failed != Kernel::none) {
        raise_out_of_bounds();
        KernelEntry entry = kernel_entry(failed);
        add_traceback(entry.qualified_name, entry.line);
        return fail_at(qualified_name, ml_em_line::passes);
    }
    return work[0].array.release();
}

/// The frame has just held the five arrays, with no Python code run since: they serve the
/// whole call, where holding them again could not fail.
PyObject* ml_em_body(const Arguments& a) {
    using namespace parameter;
    return solve(a.objects[y], a.objects[offsets], a.objects[indices], a.objects[values], a.objects[sensitivity],
                 a.integers[iterations]);
}

}  // namespace

const FunctionDefinition ml_em_definition =
    define_function("ML_EM_cy", qualified_name, ml_em_line::definition, ml_em_parameters, ml_em_body);

PyObject* ml_em_native(PyObject* y, PyObject* offsets, PyObject* indices, PyObject* values,
                       PyObject* sensitivity, std::int32_t iterations, PyObject* /*reg_tikhonov*/,
                       double /*reg_tikhonov_lambda*/, PyObject* /*use_sensitivity*/) noexcept {
    // The regularisation options are accepted and type-checked by the callers; the update
    // has no regularisation term and always applies the sensitivity when one is given.
    // The caller ran NumPy since it held y and sensitivity, and made the response arrays
    // itself: each is held here, and a failure is this entry's own.
    PyObject* inputs[] = {y, offsets, indices, values, sensitivity};  // parameters y to sensitivity
    BufferHold holds[std::size(inputs)];
    for (std::size_t i = 0; i < std::size(inputs); ++i) {
        if (!hold_array_argument(inputs[i], element_of(parameter::y + i), holds[i])) {
            return fail_at(qualified_name, ml_em_line::holds);
        }
    }
    return solve(y, offsets, indices, values, sensitivity, iterations);
}

}  // namespace deconv
