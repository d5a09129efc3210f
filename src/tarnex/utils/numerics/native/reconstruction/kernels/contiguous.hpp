// Contiguous forms of the strided views, and the row pieces the fast paths are built from.
//
// Everything here reads each offset and column number once into a local, checks it, and
// uses only the checked local, so a buffer rewritten by another thread mid-call can change
// results but never move an access outside its buffer.
#pragma once
#include <algorithm>
#include <cstdint>
#include <utility>

#include "reconstruction/kernels/csr.hpp"

namespace deconv {

/// A contiguous, aligned run of T.
template <class T>
struct Contiguous {
    T* data = nullptr;
    std::int64_t length = 0;
};

/// True (and `contiguous` filled) when `view` is contiguous and aligned for T.
template <class T>
bool contiguous_of(Strided<T> view, Contiguous<T>& contiguous) noexcept {
    if (view.length > 1 && view.stride != static_cast<std::int64_t>(sizeof(T))) {
        return false;
    }
    if (reinterpret_cast<std::uintptr_t>(view.data) % alignof(T) != 0) {
        return false;
    }
    contiguous = Contiguous<T>{reinterpret_cast<T*>(view.data), view.length};
    return true;
}

/// The bytes a view touches; empty views touch none.
struct ByteSpan {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};

template <class T>
ByteSpan span_of(Strided<T> view) noexcept {
    if (view.length <= 0) {
        return {};
    }
    const auto first = reinterpret_cast<std::uintptr_t>(view.data);
    const auto last = first + static_cast<std::uintptr_t>((view.length - 1) * view.stride);
    return {std::min(first, last), std::max(first, last) + sizeof(T)};
}

inline bool overlap(ByteSpan a, ByteSpan b) noexcept { return a.begin < b.end && b.begin < a.end; }

/// The compressed-row matrix when all three arrays are contiguous and aligned.
struct ContiguousCsr {
    Contiguous<const std::int64_t> offsets;
    Contiguous<const std::int32_t> indices;
    Contiguous<const double> values;

    /// Entries below this position exist in both entry arrays.
    std::int64_t entry_limit() const noexcept { return std::min(indices.length, values.length); }

    /// Row `row`'s entries [start, end) when they lie inside both entry arrays as they are,
    /// without the index rule's wrap; false sends the row down the checked path.
    bool plain_range(std::int64_t row, std::int64_t& start, std::int64_t& end) const noexcept {
        if (row + 1 >= offsets.length) {
            return false;
        }
        start = offsets.data[row];
        end = offsets.data[row + 1];
        return 0 <= start && start <= end && end <= entry_limit();
    }
};

inline bool contiguous_csr_of(const CsrMatrix& matrix, ContiguousCsr& contiguous) noexcept {
    return contiguous_of(matrix.offsets, contiguous.offsets) && contiguous_of(matrix.indices, contiguous.indices) &&
           contiguous_of(matrix.values, contiguous.values);
}

inline ByteSpan span_of(const CsrMatrix& matrix, int which) noexcept {
    return which == 0 ? span_of(matrix.offsets) : which == 1 ? span_of(matrix.indices) : span_of(matrix.values);
}

/// True when `written` shares no byte with the matrix or the other views.
template <class... Views>
bool apart(ByteSpan written, const CsrMatrix& matrix, Views... others) noexcept {
    for (int which = 0; which < 3; ++which) {
        if (overlap(written, span_of(matrix, which))) {
            return false;
        }
    }
    return (!overlap(written, span_of(others)) && ...);
}

/// True when the `count` columns from entry `start` are first, first + 1, ... with all of
/// them in [0, columns) and no int32 wrap; every column number is read once.
inline bool column_run(const std::int32_t* indices, std::int64_t start, std::int64_t count,
                       std::int64_t columns, std::int64_t& first) noexcept {
    if (count == 0) {
        first = 0;
        return true;
    }
    const std::int64_t leading = indices[start];
    if (leading < 0 || leading + count > std::min<std::int64_t>(columns, std::int64_t(INT32_MAX) + 1)) {
        return false;
    }
    std::uint32_t mismatch = 0;
    const auto base = static_cast<std::uint32_t>(leading);
    for (std::int64_t t = 0; t < count; ++t) {
        mismatch |= static_cast<std::uint32_t>(indices[start + t]) ^ (base + static_cast<std::uint32_t>(t));
    }
    first = leading;
    return mismatch == 0;
}

/// predicted[first + t] = bin * weights[t] + predicted[first + t] for t < count. A plain loop:
/// wide stores of one row overlap the next row's loads at other offsets, which the store
/// buffer cannot forward, and measure slower than element by element.
inline void add_scaled_run(double* predicted, const double* weights, std::int64_t count, double bin) noexcept {
    for (std::int64_t t = 0; t < count; ++t) {
        predicted[t] = bin * weights[t] + predicted[t];
    }
}

/// Columns [low, high) take the rows `first_row`..`last_row` of a group in order:
/// p = bins[g] * values[shift[g] + j] + p for each, with p loaded and stored once.
template <int first_row, int last_row>
void add_rows_over(double* predicted, std::int64_t low, std::int64_t high, const double* values,
                   const std::int64_t* shift, const double* bins) noexcept {
    for (std::int64_t j = low; j < high; ++j) {
        double p = predicted[j];
        for (int g = first_row; g <= last_row; ++g) {
            p = bins[g] * values[shift[g] + j] + p;
        }
        predicted[j] = p;
    }
}

/// Several rows added at once. When their runs start and end in ascending order and the
/// last starts before the first ends, the columns split into stretches each covered by a
/// fixed band of the rows; every column still takes the rows in order, one addition each.
/// Row g's weight for column j is values[shift[g] + j]. False when the runs are not so arranged.
template <int rows, int... up, int... down>
bool add_row_band(double* predicted, const std::int64_t* first, const std::int64_t* end, const double* values,
                  const std::int64_t* shift, const double* bins, std::integer_sequence<int, up...>,
                  std::integer_sequence<int, down...>) noexcept {
    bool banded = first[rows - 1] <= end[0];
    for (int g = 0; g + 1 < rows; ++g) {
        banded = banded && first[g] <= first[g + 1] && end[g] <= end[g + 1];
    }
    if (!banded) {
        return false;
    }
    (add_rows_over<0, up>(predicted, first[up], up + 1 < rows ? first[up + 1] : end[0], values, shift, bins), ...);
    (add_rows_over<down + 1, rows - 1>(predicted, end[down], end[down + 1], values, shift, bins), ...);
    return true;
}

template <int rows>
bool add_row_band(double* predicted, const std::int64_t* first, const std::int64_t* end, const double* values,
                  const std::int64_t* shift, const double* bins) noexcept {
    return add_row_band<rows>(predicted, first, end, values, shift, bins, std::make_integer_sequence<int, rows>{},
                              std::make_integer_sequence<int, rows - 1>{});
}

/// A row whose entries [start, start + count) sit at columns first, first + 1, ...
struct RowRun {
    std::int64_t start;
    std::int64_t first;
    std::int64_t count;
};

/// Back projections of several rows at once: each row's sum is its own chain, in ascending
/// order, so the chains hide each other's add latency.
template <int rows>
void back_project_runs(const RowRun* run, const double* values, const double* ratio, double* sums) noexcept {
    const double* weights[rows];
    const double* ratios[rows];
    double sum[rows];
    std::int64_t common = run[0].count;
    for (int r = 0; r < rows; ++r) {
        weights[r] = values + run[r].start;
        ratios[r] = ratio + run[r].first;
        sum[r] = 0.0;
        common = std::min(common, run[r].count);
    }
    for (std::int64_t t = 0; t < common; ++t) {
        for (int r = 0; r < rows; ++r) {
            sum[r] = sum[r] + weights[r][t] * ratios[r][t];
        }
    }
    for (int r = 0; r < rows; ++r) {
        for (std::int64_t t = common; t < run[r].count; ++t) {
            sum[r] = sum[r] + weights[r][t] * ratios[r][t];
        }
        sums[r] = sum[r];
    }
}

/// fmax(s, 1e-12) written as a selection: NaN, zero and negative sensitivities all give the floor.
inline double sensitivity_floor(double s, double floor) noexcept { return s > floor ? s : floor; }

}  // namespace deconv
