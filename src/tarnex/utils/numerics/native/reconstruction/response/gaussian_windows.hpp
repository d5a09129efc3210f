// The builder's rows before their weights: each row's centre, sigma and window of columns,
// found by a search with NumPy's searchsorted answers; and whether the entries can fit.
//
// Extents used below: the axis has n samples, n <= 2**31 so that every column fits int32.
// A row's window [start, end) is a range of column numbers with -n <= start and end <= n
// whenever start < end (an empty window may lie anywhere); such a row has end - start
// entries, and the whole matrix nnz = the sum over its rows, at most 2n per row.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "reconstruction/strided.hpp"

namespace deconv {

/// Column numbers are int32, so the largest, n - 1, must stay below 2**31.
inline constexpr std::int64_t max_axis_length = std::int64_t(INT32_MAX) + 1;

/// One row: its centre and sigma as read, and its window [start, end) of columns.
struct Row {
    double centre;
    double sigma;
    std::int64_t start;
    std::int64_t end;
};

/// Where finding the windows stopped: a read outside the axis or sigma, a failed search for
/// a row's lower or upper bound, a window reaching outside the axis, no memory for the rows.
enum class WindowStop { none, row_outside, lower_search, upper_search, window_outside, no_memory };

/// Row i's centre, sigma and window; `search.find(bound, right, out)` answers as
/// np.searchsorted(axis, bound, side="right" if right else "left") and may fail.
template <class Search>
WindowStop find_row(Search& search, Strided<const double> axis, Strided<const double> sigma, double factor,
                    std::int64_t i, Row& row) noexcept {
    if (!axis.checked_load(i, row.centre) || !sigma.checked_load(i, row.sigma)) {
        return WindowStop::row_outside;
    }
    const double h = row.sigma * factor;
    const double lo = row.centre - h;
    const double hi = row.centre + h;
    if (!search.find(lo, false, row.start)) {
        return WindowStop::lower_search;
    }
    if (!search.find(hi, true, row.end)) {
        return WindowStop::upper_search;
    }
    // Every column of the window is read from the axis: all must obey the index rule.
    if (row.start < row.end && (row.start < -axis.length || row.end > axis.length)) {
        return WindowStop::window_outside;
    }
    return WindowStop::none;
}

/*
 * The rows of every sample in order, each window cut at `factor` sigmas on either side of
 * its centre; stops at the first row that fails, keeping the rows before it.
 *
 *   axis[n], sigma[n or more]    read by the index rule; sigma beyond n is never read
 *   rows                          output: n rows (fewer after a stop)
 *   entries                       output: nnz of the rows found
 *
 * Room is reserved for the rows sigma can describe, no more: a short sigma stops at its
 * row without first taking memory for rows that will never be read.
 * Cost: two searches per row.
 */
template <class Search>
WindowStop find_windows(Strided<const double> axis, Strided<const double> sigma, double factor, Search& search,
                        std::vector<Row>& rows, std::int64_t& entries) noexcept {
    entries = 0;
    try {
        rows.reserve(static_cast<std::size_t>(std::min(axis.length, sigma.length)));
        for (std::int64_t i = 0; i < axis.length; ++i) {
            Row& row = rows.emplace_back();
            if (const WindowStop stop = find_row(search, axis, sigma, factor, i, row); stop != WindowStop::none) {
                return stop;
            }
            if (row.start < row.end) {
                entries += row.end - row.start;  // at most 2n per row: no overflow
            }
        }
    } catch (const std::exception&) {  // bad_alloc, or length_error for an impossible size
        return WindowStop::no_memory;
    }
    return WindowStop::none;
}

/// find_windows with NumPy's own search done natively: never stops at a search.
WindowStop find_windows_natively(Strided<const double> axis, Strided<const double> sigma, double factor,
                                 std::vector<Row>& rows, std::int64_t& entries) noexcept;

/// False when a matrix of n rows and `entries` entries could never fit in this machine's
/// physical memory (8 bytes a sample for the offsets, 12 an entry for column and weight):
/// the allocation itself might succeed under overcommit and the process be killed while
/// filling. Where the system cannot tell its memory size, true: the allocations decide.
bool entries_fit(std::int64_t n, std::int64_t entries) noexcept;

}  // namespace deconv
