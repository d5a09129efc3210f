// build_gaussian_response: windows found by np.searchsorted, weights exp(-z*z/2) / row sum.
#include "reconstruction/gaussian_response.hpp"

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <new>
#include <vector>

#include "frame/names.hpp"
#include "frame/native_buffer.hpp"
#include "frame/ref.hpp"
#include "frame/state.hpp"
#include "frame/traceback.hpp"

namespace deconv {
namespace {

constexpr const char qualified_name[] = DECONV_MODULE_NAME ".build_gaussian_response";

/// Column numbers are int32, so the largest, n - 1, must stay below 2**31.
constexpr std::int64_t max_axis_length = std::int64_t(INT32_MAX) + 1;

PyObject* fail(int line) {
    add_traceback(qualified_name, line);
    return nullptr;
}

/// One row: its centre and width as read, and its window [start, end) of columns.
struct Row {
    double centre;
    double width;
    std::int64_t start;
    std::int64_t end;
};

/// `np.searchsorted(axis, bound)` (side "right" when asked) as a signed 64-bit index.
bool search(PyObject* axis, double bound, bool right, std::int64_t& out) {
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

/// Reads row i's centre and width and finds its window. On failure the error is set and
/// the line to report is returned; 0 means success.
int find_row(PyObject* axis_exporter, Strided<const double> axis, Strided<const double> sigma,
             double factor, std::int64_t i, Row& row) {
    if (!axis.checked_load(i, row.centre) || !sigma.checked_load(i, row.width)) {
        PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", 0);
        return gaussian_line::row_read;
    }
    const double h = row.width * factor;
    const double lo = row.centre - h;
    const double hi = row.centre + h;
    if (!search(axis_exporter, lo, false, row.start)) {
        return gaussian_line::search_left;
    }
    if (!search(axis_exporter, hi, true, row.end)) {
        return gaussian_line::search_right;
    }
    // Every column of the window is read from the axis: all must obey the index rule.
    if (row.start < row.end && (row.start < -axis.length || row.end > axis.length)) {
        PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", 0);
        return gaussian_line::entries;
    }
    return 0;
}

double gaussian(double position, const Row& row) {
    const double z = (position - row.centre) / row.width;
    return std::exp((-0.5 * z) * z);
}

double axis_at(Strided<const double> axis, std::int64_t j) {
    wrap_index(j, axis.length);  // the window was checked when it was found
    return axis.load(j);
}

/// Writes row entries: weights exp(-z*z/2) divided by the row's sum, summed in column order.
void fill_row(Strided<const double> axis, const Row& row, std::int32_t* columns, double* weights) {
    double sum = 0.0;
    for (std::int64_t j = row.start; j < row.end; ++j) {
        sum = sum + gaussian(axis_at(axis, j), row);
    }
    for (std::int64_t j = row.start; j < row.end; ++j) {
        *columns++ = static_cast<std::int32_t>(j);
        *weights++ = gaussian(axis_at(axis, j), row) / sum;
    }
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

PyObject* gaussian_response_body(const Arguments& a) {
    return gaussian_response_native(a.views[0], a.views[1], a.reals[2]);
}

constexpr Parameter gaussian_response_parameters[] = {
    {"axis", Kind::write_view, Element::float64},
    {"sigma", Kind::write_view, Element::float64},
    {"nsigma", Kind::real, Element::float64, true, 0, 5.0},
};

}  // namespace

const FunctionDefinition gaussian_response_definition{
    "build_gaussian_response", qualified_name, gaussian_line::definition,
    gaussian_response_parameters, 2, gaussian_response_body,
};

PyObject* gaussian_response_native(const View& axis_view, const View& sigma_view,
                                   std::optional<double> nsigma) noexcept {
    const std::int64_t n = axis_view.length();
    if (n > max_axis_length) {
        PyErr_Format(PyExc_ValueError,
                     "axis has %lld samples, but column numbers are int32: at most %lld samples",
                     static_cast<long long>(n), static_cast<long long>(max_axis_length));
        return fail(gaussian_line::axis_size);
    }
    const double factor = nsigma.value_or(5.0);
    const auto axis = axis_view.strided<const double>();
    const auto sigma = sigma_view.strided<const double>();
    Ref axis_exporter(steal, axis_view.exporter());
    if (!axis_exporter) {
        return fail(gaussian_line::search_left);
    }

    // Rows are collected as they are found, so a failing row stops the build before any
    // memory is committed for rows that will never be read.
    std::vector<Row> rows;
    std::int64_t entries = 0;
    try {
        rows.reserve(static_cast<std::size_t>(std::min({n, sigma.length, std::int64_t(1) << 16})));
        for (std::int64_t i = 0; i < n; ++i) {
            Row& row = rows.emplace_back();
            if (int line = find_row(axis_exporter.get(), axis, sigma, factor, i, row); line != 0) {
                return fail(line);
            }
            if (row.start < row.end) {
                entries += row.end - row.start;  // at most 2n per row: no overflow
            }
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return fail(gaussian_line::entries);
    }

    void* offsets_data = nullptr;
    void* indices_data = nullptr;
    void* values_data = nullptr;
    Ref offsets(steal, new_native_buffer(Element::int64, n + 1, offsets_data));
    if (!offsets) {
        return fail(gaussian_line::entries);
    }
    Ref indices(steal, new_native_buffer(Element::int32, entries, indices_data));
    if (!indices) {
        return fail(gaussian_line::entries);
    }
    Ref values(steal, new_native_buffer(Element::float64, entries, values_data));
    if (!values) {
        return fail(gaussian_line::entries);
    }
    auto* row_offsets = static_cast<std::int64_t*>(offsets_data);
    auto* columns = static_cast<std::int32_t*>(indices_data);
    auto* weights = static_cast<double*>(values_data);
    std::int64_t position = 0;
    row_offsets[0] = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const Row& row = rows[static_cast<std::size_t>(i)];
        if (row.start < row.end) {
            fill_row(axis, row, columns + position, weights + position);
            position += row.end - row.start;
        }
        row_offsets[i + 1] = position;
    }
    rows = std::vector<Row>();

    const Constants& constants = process_state().constants;
    Ref offsets_array(steal, as_numpy(offsets.get(), constants.int64));
    if (!offsets_array) {
        return fail(gaussian_line::asarray_offsets);
    }
    Ref indices_array(steal, as_numpy(indices.get(), constants.int32));
    if (!indices_array) {
        return fail(gaussian_line::asarray_indices);
    }
    Ref values_array(steal, as_numpy(values.get(), constants.float64));
    if (!values_array) {
        return fail(gaussian_line::asarray_values);
    }
    PyObject* result = PyTuple_Pack(3, offsets_array.get(), indices_array.get(), values_array.get());
    if (result == nullptr) {
        return fail(gaussian_line::asarray_values);
    }
    return result;
}

}  // namespace deconv
