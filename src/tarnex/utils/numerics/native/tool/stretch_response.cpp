// stretch_response: the response of a gapped axis in one call, each row's window searched and
// its weights normalised within the row's stretch, so that every bit is that of building each
// stretch with build_gaussian_response and joining the blocks.
#include "tool/stretch_response.hpp"

#include <cstdint>
#include <vector>

#include "frame/ref.hpp"
#include "reconstruction/response/gaussian_rows.hpp"
#include "reconstruction/response/stretch_windows.hpp"
#include "tool/holds.hpp"

namespace deconv {
namespace {

constexpr const char function_name[] = "stretch_response";
constexpr Py_ssize_t argument_count = 4;

/// ValueError unless the stops end stretches that follow one another from 0 to n.
bool check_stops(const std::int64_t* stops, std::int64_t stretches, std::int64_t n) {
    std::int64_t previous = 0;
    for (std::int64_t s = 0; s < stretches; ++s) {
        if (stops[s] < previous) {
            PyErr_Format(PyExc_ValueError, "%s: stop %lld is %lld, below the one before it (%lld)", function_name,
                         static_cast<long long>(s), static_cast<long long>(stops[s]),
                         static_cast<long long>(previous));
            return false;
        }
        previous = stops[s];
    }
    if (previous != n) {
        PyErr_Format(PyExc_ValueError, "%s: the stretches end at %lld, but the axis has %lld samples", function_name,
                     static_cast<long long>(previous), static_cast<long long>(n));
        return false;
    }
    return true;
}

/// A new bytearray of `count` uninitialised elements of T, its first element at `data`.
template <class T>
PyObject* new_elements(std::int64_t count, T*& data) {
    PyObject* bytes = PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count) * Py_ssize_t(sizeof(T)));
    if (bytes != nullptr) {
        data = reinterpret_cast<T*>(PyByteArray_AS_STRING(bytes));
    }
    return bytes;
}

}  // namespace

PyObject* stretch_response(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != argument_count) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments (%zd given)", function_name,
                     argument_count, nargs);
        return nullptr;
    }
    BufferHold x, sigma, stops;
    if (!hold_contiguous(function_name, args[0], Element::float64, false, "x", x) ||
        !hold_contiguous(function_name, args[1], Element::float64, false, "sigma", sigma) ||
        !check_length(function_name, sigma, x.length(), "sigma") ||
        !hold_contiguous(function_name, args[2], Element::int64, false, "stops", stops)) {
        return nullptr;
    }
    const double factor = PyFloat_AsDouble(args[3]);
    if (factor == -1.0 && PyErr_Occurred()) {
        return nullptr;
    }
    const std::int64_t n = x.length();
    if (n > max_axis_length) {
        PyErr_Format(PyExc_ValueError, "%s: x has %lld samples, but column numbers are int32: at most %lld",
                     function_name, static_cast<long long>(n), static_cast<long long>(max_axis_length));
        return nullptr;
    }
    const std::int64_t* stop_at = elements<const std::int64_t>(stops);
    if (!check_stops(stop_at, stops.length(), n)) {
        return nullptr;
    }
    const auto axis = x.strided<const double>();
    std::vector<Row> rows;
    std::int64_t entries = 0;
    if (find_stretch_windows(axis, sigma.strided<const double>(), factor, stop_at, stops.length(), rows, entries) !=
            WindowStop::none ||
        !entries_fit(n, entries)) {
        return PyErr_NoMemory();
    }
    std::int64_t* row_offsets = nullptr;
    std::int32_t* columns = nullptr;
    double* weights = nullptr;
    Ref offsets_bytes(steal, new_elements(n + 1, row_offsets));
    Ref indices_bytes(steal, offsets_bytes ? new_elements(entries, columns) : nullptr);
    Ref values_bytes(steal, indices_bytes ? new_elements(entries, weights) : nullptr);
    if (!values_bytes) {
        return nullptr;
    }
    {
        // The weights touch only the held buffers and the bytearrays nobody else has yet.
        UnlockedInterpreter unlocked;
        set_row_offsets(rows, row_offsets);
        fill_row_range(axis, rows, row_offsets, 0, rows.size(), columns, weights);
    }
    return PyTuple_Pack(3, offsets_bytes.get(), indices_bytes.get(), values_bytes.get());
}

}  // namespace deconv
