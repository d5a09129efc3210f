// build_gaussian_response: windows found by np.searchsorted, rows filled by gaussian_rows.hpp,
// the memory check, and the result handed to NumPy.
#include "reconstruction/gaussian_response.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <vector>

#if __has_include(<unistd.h>)
#include <unistd.h>
#endif

#include "frame/names.hpp"
#include "frame/native_buffer.hpp"
#include "frame/ref.hpp"
#include "frame/state.hpp"
#include "frame/traceback.hpp"
#include "reconstruction/gaussian_rows.hpp"

namespace deconv {
namespace {

constexpr const char qualified_name[] = DECONV_MODULE_NAME ".build_gaussian_response";

/// Column numbers are int32, so the largest, n - 1, must stay below 2**31.
constexpr std::int64_t max_axis_length = std::int64_t(INT32_MAX) + 1;

/// `np.searchsorted(axis, bound)` (side "right" when asked) as a signed 64-bit index.
bool search_in_python(PyObject* axis, double bound, bool right, std::int64_t& out) {
    const Constants& constants = process_state().constants;
    Ref searchsorted(steal, numpy_attribute(constants.searchsorted));
    Ref value(steal, PyFloat_FromDouble(bound));
    if (!searchsorted || !value) {
        return false;
    }
    PyObject* args[3] = {axis, value.get(), constants.right};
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

/// Finds windows through np.searchsorted. Decides once, at the first search, whether that is
/// NumPy's own function (the axis it is given is described as plain doubles); if so every
/// search is native.
class WindowSearch {
public:
    WindowSearch(PyObject* axis_exporter, Strided<const double> axis)
        : axis_exporter_(axis_exporter), axis_(axis) {}

    bool find(double bound, bool right, std::int64_t& out) {
        if (mode_ == Mode::undecided) {
            mode_ = Mode::python;
            if (numpy_searchsorted_is_bound()) {
                mode_ = sorted_as_numpy_sorts(axis_) ? Mode::native_sorted : Mode::native;
            }
        }
        switch (mode_) {
            case Mode::native_sorted: {
                std::int64_t& hint = right ? right_hint_ : left_hint_;
                out = hint = gallop(axis_, bound, right, hint);
                return true;
            }
            case Mode::native:
                out = bisect(axis_, bound, right, 0, axis_.length);
                return true;
            case Mode::undecided:  // decided above
            case Mode::python:
                return search_in_python(axis_exporter_, bound, right, out);
        }
        return false;  // not reached: every mode returns above
    }

private:
    enum class Mode { undecided, native_sorted, native, python };
    PyObject* axis_exporter_;
    Strided<const double> axis_;
    Mode mode_ = Mode::undecided;
    std::int64_t left_hint_ = 0;
    std::int64_t right_hint_ = 0;
};

/// Reads row i's centre and width and finds its window. On failure the error is set and
/// the line to report is returned; 0 means success.
int find_row(WindowSearch& search, Strided<const double> axis, Strided<const double> sigma,
             double factor, std::int64_t i, Row& row) {
    if (!axis.checked_load(i, row.centre) || !sigma.checked_load(i, row.width)) {
        raise_out_of_bounds();
        return gaussian_line::row_read;
    }
    const double h = row.width * factor;
    const double lo = row.centre - h;
    const double hi = row.centre + h;
    if (!search.find(lo, false, row.start)) {
        return gaussian_line::search_left;
    }
    if (!search.find(hi, true, row.end)) {
        return gaussian_line::search_right;
    }
    // Every column of the window is read from the axis: all must obey the index rule.
    if (row.start < row.end && (row.start < -axis.length || row.end > axis.length)) {
        raise_out_of_bounds();
        return gaussian_line::entries;
    }
    return 0;
}

/// Fails with MemoryError when the entries could never fit in this machine's memory: the
/// allocation itself might succeed under overcommit and the process be killed while filling.
/// Where the system cannot tell its memory size, only the allocations themselves decide.
bool entries_fit(std::int64_t n, std::int64_t entries) {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) {
        return true;
    }
    const double physical = double(pages) * double(page_size);
    const double needed = 8.0 * double(n + 1) + 12.0 * double(entries);
    if (needed > physical) {
        PyErr_NoMemory();
        return false;
    }
#else
    static_cast<void>(n);
    static_cast<void>(entries);
#endif
    return true;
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
    Ref axis_exporter(steal, axis_view.exporter());  // cannot fail: a new reference, or None
    WindowSearch search(axis_exporter.get(), axis);

    // Room is reserved for the rows sigma can describe, no more: a short sigma fails at its
    // row without first taking memory for rows that will never be read.
    std::vector<Row> rows;
    std::int64_t entries = 0;
    try {
        rows.reserve(static_cast<std::size_t>(std::min(n, sigma.length)));
        for (std::int64_t i = 0; i < n; ++i) {
            Row& row = rows.emplace_back();
            if (int line = find_row(search, axis, sigma, factor, i, row); line != 0) {
                return fail_at(qualified_name, line);
            }
            if (row.start < row.end) {
                entries += row.end - row.start;  // at most 2n per row: no overflow
            }
        }
    } catch (const std::exception&) {  // bad_alloc, or length_error for an impossible size
        PyErr_NoMemory();
        return fail_at(qualified_name, gaussian_line::entries);
    }

    if (!entries_fit(n, entries)) {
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
