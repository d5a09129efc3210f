// richardson_lucy_cy: the sigma array, then the builder's and the solver's native entries.
#include "bindings/richardson_lucy.hpp"

#include <cstddef>
#include <iterator>

#include "frame/names.hpp"
#include "frame/ref.hpp"
#include "frame/state.hpp"
#include "frame/traceback.hpp"
#include "bindings/gaussian_response.hpp"
#include "bindings/ml_em.hpp"
#include "reconstruction/response/resolution_law.hpp"

namespace deconv {
namespace {

constexpr const char qualified_name[] = DECONV_MODULE_NAME ".richardson_lucy_cy";

/// Positions of the parameters, the indices into a call's Arguments.
namespace parameter {
enum Position : std::size_t {
    x, y, k, sensitivity, iterations, reg_tikhonov, reg_tikhonov_lambda, use_sensitivity, count
};
}  // namespace parameter

constexpr Parameter richardson_lucy_parameters[] = {
    {.name = "x", .kind = Kind::array_argument, .element = Element::float64},
    {.name = "y", .kind = Kind::array_argument, .element = Element::float64},
    {.name = "k", .kind = Kind::real},
    {.name = "sensitivity", .kind = Kind::array_argument, .element = Element::float64},
    {.name = "iterations", .kind = Kind::integer, .has_default = true, .default_integer = 30},
    {.name = "reg_tikhonov", .kind = Kind::exact_bool, .has_default = true},
    {.name = "reg_tikhonov_lambda", .kind = Kind::real, .has_default = true, .default_real = 0.001},
    {.name = "use_sensitivity", .kind = Kind::exact_bool, .has_default = true},
};
static_assert(std::size(richardson_lucy_parameters) == parameter::count);

/// The Gaussian response over x with the given sigmas, rows cut at the builder's default.
/// x is acquired again, as a view: NumPy's empty_like has run since the frame held it.
PyObject* build_response(PyObject* x, PyObject* sigmas) {
    View axis_view, sigma_view;
    if (!axis_view.acquire(x, Element::float64, Access::writable)) {
        return fail_at(qualified_name, richardson_lucy_line::view_x);
    }
    if (!sigma_view.acquire(sigmas, Element::float64, Access::writable)) {
        return fail_at(qualified_name, richardson_lucy_line::view_width);
    }
    PyObject* response = gaussian_response_native(axis_view, sigma_view);
    if (response == nullptr) {
        return fail_at(qualified_name, richardson_lucy_line::builder);
    }
    return response;
}

/// Sigmas, response, solver. The frame's holds of x, y and sensitivity, taken just before
/// with no Python code run since, serve the whole call.
PyObject* richardson_lucy_body(const Arguments& a) {
    using namespace parameter;
    Ref empty_like(steal, numpy_attribute(process_state().constants.empty_like));
    if (!empty_like) {
        return fail_at(qualified_name, richardson_lucy_line::width_array);
    }
    Ref sigmas(steal, PyObject_CallOneArg(empty_like.get(), a.objects[y]));
    BufferHold sigmas_hold;
    if (!sigmas || !test_array_result(sigmas.get()) ||
        !hold_array_argument(sigmas.get(), Element::float64, sigmas_hold, true)) {
        return fail_at(qualified_name, richardson_lucy_line::width_array);
    }
    if (!fill_sigmas(a.holds[x].strided<const double>(), a.holds[y].length(), a.reals[k],
                     process_state().fwhm_to_sigma, sigmas_hold.strided<double>())) {
        raise_out_of_bounds();
        return fail_at(qualified_name, richardson_lucy_line::width_loop);
    }
    Ref response(steal, build_response(a.objects[x], sigmas.get()));
    if (!response) {
        return nullptr;
    }
    PyObject* estimate = ml_em_native(a.objects[y], PyTuple_GET_ITEM(response.get(), 0),
                                      PyTuple_GET_ITEM(response.get(), 1), PyTuple_GET_ITEM(response.get(), 2),
                                      a.objects[sensitivity], a.integers[iterations], a.objects[reg_tikhonov],
                                      a.reals[reg_tikhonov_lambda], a.objects[use_sensitivity]);
    if (estimate == nullptr) {
        return fail_at(qualified_name, richardson_lucy_line::solver);
    }
    return estimate;
}

}  // namespace

const FunctionDefinition richardson_lucy_definition =
    define_function("richardson_lucy_cy", qualified_name, richardson_lucy_line::definition,
                    richardson_lucy_parameters, richardson_lucy_body);

}  // namespace deconv
