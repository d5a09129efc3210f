// build_gaussian_response: the windows found natively while np.searchsorted is NumPy's own and
// by calling it otherwise, the memory check, the rows filled without the lock, and the result
// handed to NumPy.
#include "bindings/gaussian_response.hpp"

#include <cstdint>
#include <iterator>
#include <vector>

#include "frame/names.hpp"
#include "frame/native_buffer.hpp"
#include "frame/ref.hpp"
#include "frame/state.hpp"
#include "frame/traceback.hpp"
#include "reconstruction/response/gaussian_rows.hpp"
#include "reconstruction/response/gaussian_windows.hpp"

namespace deconv {
namespace {

constexpr const char qualified_name[] = DECONV_MODULE_NAME ".build_gaussian_response";

/// True when `np.searchsorted` is NumPy's own function, as bound at import, so searching
/// natively gives what the call would. Reads two dictionaries and runs no Python code.
bool numpy_searchsorted_is_bound() {
    const ProcessState& state = process_state();
    if (state.numpy == nullptr) {
        return false;
    }
    PyObject* np = find_numpy();
    if (np != state.numpy) {
        PyErr_Clear();
        return false;
    }
    PyObject* searchsorted = PyDict_GetItemWithError(PyModule_GetDict(np), state.constants.searchsorted);
    PyErr_Clear();
    return searchsorted == state.numpy_searchsorted;
}

/// The windows' searches as calls of np.searchsorted, on a fresh exporter of the axis.
class PythonSearch {
public:
    explicit PythonSearch(PyObject* axis_exporter) noexcept : axis_exporter_(axis_exporter) {}

    /// `np.searchsorted(axis, bound)` (side "right" when asked) as a signed 64-bit index.
    bool find(double bound, bool right, std::int64_t& out) noexcept {
        const Constants& constants = process_state().constants;
        Ref searchsorted(steal, numpy_attribute(constants.searchsorted));
        Ref value(steal, PyFloat_FromDouble(bound));
        if (!searchsorted || !value) {
            return false;
        }
        PyObject* args[3] = {axis_exporter_, value.get(), constants.right};
        Ref found(steal, PyObject_Vectorcall(searchsorted.get(), args, 2,
                                             right ? constants.side_kwnames : nullptr));
        if (!found) {
            return false;
        }
        Ref index(steal, PyNumber_Index(found.get()));
        if (!index) {
            return false;
        }
        long long position = PyLong_AsLongLong(index.get());
        if (position == -1 && PyErr_Occurred()) {
            return false;
        }
        out = position;
        return true;
    }

private:
    PyObject* axis_exporter_;
};

/// Every row's window, searched natively when that gives what np.searchsorted would. No
/// Python code runs before the first search, so the choice made here is the one the first
/// search would make. On failure the error is set and the line to report is returned; 0
/// means success.
int find_rows(const View& axis_view, Strided<const double> axis, Strided<const double> sigma, double factor,
              std::vector<Row>& rows, std::int64_t& entries) {
    WindowStop stop = WindowStop::none;
    if (!numpy_searchsorted_is_bound()) {
        Ref axis_exporter(steal, axis_view.exporter());  // cannot fail: a new reference, or None
        PythonSearch search(axis_exporter.get());
        stop = find_windows(axis, sigma, factor, search, rows, entries);
    } else {
        stop = find_windows_natively(axis, sigma, factor, rows, entries);
    }
    switch (stop) {
        case WindowStop::none:
            return 0;
        case WindowStop::row_outside:
            raise_out_of_bounds();
            return gaussian_line::row_read;
        case WindowStop::lower_search:
            return gaussian_line::search_left;
        case WindowStop::upper_search:
            return gaussian_line::search_right;
        case WindowStop::window_outside:
            raise_out_of_bounds();
            return gaussian_line::entries;
        case WindowStop::no_memory:
            PyErr_NoMemory();
            return gaussian_line::entries;
    }
    return gaussian_line::entries;  // not reached: every stop returns above
}

/// np.asarray(buffer, dtype=np.<dtype>)
PyObject* as_numpy(PyObject* buffer, PyObject* dtype_name) {
    const Constants& constants = process_state().constants;
    Ref asarray(steal, numpy_attribute(constants.asarray));
    if (!asarray) {
        return nullptr;
    }
    Ref dtype(steal, numpy_attribute(dtype_name));
    if (!dtype) {
        return nullptr;
    }
    PyObject* args[2] = {buffer, dtype.get()};
    return PyObject_Vectorcall(asarray.get(), args, 1, constants.dtype_kwnames);
}

/// Positions of the parameters, the indices into a call's Arguments.
namespace parameter {
enum Position : std::size_t { axis, sigma, nsigma, count };
}  // namespace parameter

constexpr Parameter gaussian_response_parameters[] = {
    {.name = "axis", .kind = Kind::write_view, .element = Element::float64},
    {.name = "sigma", .kind = Kind::write_view, .element = Element::float64},
    {.name = "nsigma", .kind = Kind::real, .has_default = true, .default_real = 5.0},
};
static_assert(std::size(gaussian_response_parameters) == parameter::count);

PyObject* gaussian_response_body(const Arguments& a) {
    using namespace parameter;
    return gaussian_response_native(a.views[axis], a.views[sigma], a.reals[nsigma]);
}

}  // namespace

const FunctionDefinition gaussian_response_definition =
    define_function("build_gaussian_response", qualified_name, gaussian_line::definition,
                    gaussian_response_parameters, gaussian_response_body);

PyObject* gaussian_response_native(const View& axis_view, const View& sigma_view,
                                   std::optional<double> nsigma) noexcept {
    const std::int64_t n = axis_view.length();
    if (n > max_axis_length) {
        PyErr_Format(PyExc_ValueError,
                     "axis has %lld samples, but column numbers are int32: at most %lld samples",
                     static_cast<long long>(n), static_cast<long long>(max_axis_length));
        return fail_at(qualified_name, gaussian_line::axis_size);
    }
    const double factor = nsigma.value_or(5.0);
    const auto axis = axis_view.strided<const double>();
    const auto sigma = sigma_view.strided<const double>();
    std::vector<Row> rows;
    std::int64_t entries = 0;
    if (const int line = find_rows(axis_view, axis, sigma, factor, rows, entries); line != 0) {
        return fail_at(qualified_name, line);
    }
    if (!entries_fit(n, entries)) {
        PyErr_NoMemory();
        return fail_at(qualified_name, gaussian_line::entries);
    }
    void* offsets_data = nullptr;
    void* indices_data = nullptr;
    void* values_data = nullptr;
    Ref offsets(steal, new_native_buffer(Element::int64, n + 1, offsets_data));
    if (!offsets) {
        return fail_at(qualified_name, gaussian_line::entries);
    }
    Ref indices(steal, new_native_buffer(Element::int32, entries, indices_data));
    if (!indices) {
        return fail_at(qualified_name, gaussian_line::entries);
    }
    Ref values(steal, new_native_buffer(Element::float64, entries, values_data));
    if (!values) {
        return fail_at(qualified_name, gaussian_line::entries);
    }
    auto* row_offsets = static_cast<std::int64_t*>(offsets_data);
    auto* columns = static_cast<std::int32_t*>(indices_data);
    auto* weights = static_cast<double*>(values_data);
    {
        // The weights touch only the held views and native buffers.
        UnlockedInterpreter unlocked;
        fill_rows(axis, rows, row_offsets, columns, weights);
    }
    rows = std::vector<Row>();

    const Constants& constants = process_state().constants;
    Ref offsets_array(steal, as_numpy(offsets.get(), constants.int64));
    if (!offsets_array) {
        return fail_at(qualified_name, gaussian_line::asarray_offsets);
    }
    Ref indices_array(steal, as_numpy(indices.get(), constants.int32));
    if (!indices_array) {
        return fail_at(qualified_name, gaussian_line::asarray_indices);
    }
    Ref values_array(steal, as_numpy(values.get(), constants.float64));
    if (!values_array) {
        return fail_at(qualified_name, gaussian_line::asarray_values);
    }
    PyObject* result = PyTuple_Pack(3, offsets_array.get(), indices_array.get(), values_array.get());
    if (result == nullptr) {
        return fail_at(qualified_name, gaussian_line::asarray_values);
    }
    return result;
}

}  // namespace deconv
