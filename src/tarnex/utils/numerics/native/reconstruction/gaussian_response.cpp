// build_gaussian_response: windows found by np.searchsorted, weights exp(-z*z/2) / row sum.
#include "reconstruction/gaussian_response.hpp"

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include <unistd.h>

#include "frame/names.hpp"
#include "frame/native_buffer.hpp"
#include "frame/ref.hpp"
#include "frame/state.hpp"
#include "frame/traceback.hpp"
#include "reconstruction/pool.hpp"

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

/// NumPy's ordering of doubles in searchsorted: NaN sorts after every number.
inline bool sorts_before(double a, double b) { return a < b || (b != b && a == a); }

/// Whether NumPy's search sends `key` to the right of an axis value: for side "left" the
/// values sorting before the key, for side "right" also those equal to it.
inline bool goes_right(double value, double key, bool right) {
    return right ? !sorts_before(key, value) : sorts_before(value, key);
}

/// NumPy's bisection for one key over [low, high): the first index whose value does not
/// send the key to its right, on any axis, sorted or not, when started from [0, n).
std::int64_t bisect(Strided<const double> axis, double key, bool right, std::int64_t low, std::int64_t high) {
    while (low < high) {
        const std::int64_t middle = low + ((high - low) >> 1);
        if (goes_right(axis.load(middle), key, right)) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

/// On an axis sorted in NumPy's order the predicate holds on a prefix, so its end is the one
/// answer any search gives; it is found by galloping from the previous row's answer.
std::int64_t gallop(Strided<const double> axis, double key, bool right, std::int64_t hint) {
    const std::int64_t n = axis.length;
    std::int64_t low = 0;   // the predicate holds on [0, low)
    std::int64_t high = n;  // and fails on [high, n)
    if (hint < n && goes_right(axis.load(hint), key, right)) {
        low = hint + 1;
        for (std::int64_t step = 1;; step <<= 1) {
            const std::int64_t probe = low + step - 1;
            if (probe >= n) {
                break;
            }
            if (!goes_right(axis.load(probe), key, right)) {
                high = probe;
                break;
            }
            low = probe + 1;
        }
    } else {
        high = hint;
        for (std::int64_t step = 1;; step <<= 1) {
            const std::int64_t probe = high - step;
            if (probe < 0) {
                break;
            }
            if (goes_right(axis.load(probe), key, right)) {
                low = probe + 1;
                break;
            }
            high = probe;
        }
    }
    return bisect(axis, key, right, low, high);
}

bool sorted_as_numpy_sorts(Strided<const double> axis) {
    for (std::int64_t i = 1; i < axis.length; ++i) {
        if (sorts_before(axis.load(i), axis.load(i - 1))) {
            return false;
        }
    }
    return true;
}

/// True when `np.searchsorted` is NumPy's own function, as bound at import, so searching
/// natively gives what the call would. Reads two dictionaries and runs no Python code.
bool numpy_searchsorted_is_bound() {
    const ProcessState& state = process_state();
    if (state.numpy == nullptr) {
        return false;
    }
    PyObject* np = PyDict_GetItemWithError(state.namespace_, state.constants.np);
    if (np == nullptr && !PyErr_Occurred() && state.builtins != nullptr) {
        np = PyDict_GetItemWithError(state.builtins, state.constants.np);
    }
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
            default:
                return search_in_python(axis_exporter_, bound, right, out);
        }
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
        PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", 0);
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
/// Each exponential is computed once and kept for the division.
void fill_row(Strided<const double> axis, const Row& row, std::int32_t* columns, double* weights) {
    const std::int64_t count = row.end - row.start;
    double sum = 0.0;
    if (row.start >= 0 && axis.contiguous()) {
        // Exponents first, in a loop the compiler can vectorise, then the exponentials and
        // their sum: the same operations on the same operands as term by term.
        const auto* positions = reinterpret_cast<const char*>(axis.data) + row.start * axis.stride;
        for (std::int64_t t = 0; t < count; ++t) {
            double position;
            std::memcpy(&position, positions + t * sizeof(double), sizeof position);
            const double z = (position - row.centre) / row.width;
            weights[t] = (-0.5 * z) * z;
        }
        for (std::int64_t t = 0; t < count; ++t) {
            const double g = std::exp(weights[t]);
            weights[t] = g;
            sum = sum + g;
        }
    } else {
        for (std::int64_t t = 0; t < count; ++t) {
            const double g = gaussian(axis_at(axis, row.start + t), row);
            weights[t] = g;
            sum = sum + g;
        }
    }
    for (std::int64_t t = 0; t < count; ++t) {
        columns[t] = static_cast<std::int32_t>(row.start + t);
        weights[t] = weights[t] / sum;
    }
}

/// Fails with MemoryError when the entries could never fit in this machine's memory: the
/// allocation itself might succeed under overcommit and the process be killed while filling.
bool entries_fit(std::int64_t n, std::int64_t entries) {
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
    return true;
}

/// Rows [first, last) of the matrix, whose offsets are already set.
void fill_row_range(Strided<const double> axis, const std::vector<Row>& rows, const std::int64_t* row_offsets,
                    std::size_t first, std::size_t last, std::int32_t* columns, double* weights) {
    for (std::size_t i = first; i < last; ++i) {
        const Row& row = rows[i];
        if (row.start < row.end) {
            fill_row(axis, row, columns + row_offsets[i], weights + row_offsets[i]);
        }
    }
}

/// Below this many entries a second thread costs more than it saves.
constexpr std::int64_t entries_per_worker = std::int64_t(1) << 20;

/// What each thread of the crew fills: rows [bounds[t], bounds[t + 1]).
struct FillJob {
    Strided<const double> axis;
    const std::vector<Row>* rows;
    const std::int64_t* row_offsets;
    std::int32_t* columns;
    double* weights;
    std::size_t bounds[max_threads + 1];
};

/// Rows are independent, so large matrices are filled by several threads of the process's
/// pool, each taking rows with about the same number of entries; every weight gets the same
/// bits either way.
void fill_rows(Strided<const double> axis, const std::vector<Row>& rows, std::int64_t* row_offsets,
               std::int32_t* columns, double* weights) {
    std::int64_t position = 0;
    row_offsets[0] = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].start < rows[i].end) {
            position += rows[i].end - rows[i].start;
        }
        row_offsets[i + 1] = position;
    }
    Crew crew(static_cast<unsigned>(std::clamp<std::int64_t>(position / entries_per_worker, 1, max_threads)));
    const unsigned workers = crew.size();
    FillJob job{axis, &rows, row_offsets, columns, weights, {}};
    for (unsigned w = 1; w < workers; ++w) {
        // Rows below the first whose offset reaches the target go to the workers before.
        const std::int64_t target = position / workers * w;
        const std::int64_t* reached = std::lower_bound(row_offsets, row_offsets + rows.size() + 1, target);
        job.bounds[w] = std::clamp(static_cast<std::size_t>(reached - row_offsets), job.bounds[w - 1], rows.size());
    }
    job.bounds[workers] = rows.size();
    crew.run(
        [](void* context, unsigned thread) noexcept {
            const auto& job = *static_cast<const FillJob*>(context);
            fill_row_range(job.axis, *job.rows, job.row_offsets, job.bounds[thread], job.bounds[thread + 1],
                           job.columns, job.weights);
        },
        &job);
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
                return fail(line);
            }
            if (row.start < row.end) {
                entries += row.end - row.start;  // at most 2n per row: no overflow
            }
        }
    } catch (const std::exception&) {  // bad_alloc, or length_error for an impossible size
        PyErr_NoMemory();
        return fail(gaussian_line::entries);
    }

    if (!entries_fit(n, entries)) {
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
    {
        // The weights touch only the held views and native buffers.
        UnlockedInterpreter unlocked;
        fill_rows(axis, rows, row_offsets, columns, weights);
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
