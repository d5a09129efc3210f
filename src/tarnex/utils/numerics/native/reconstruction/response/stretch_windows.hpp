// The windows of a response whose rows end where the axis's stretch ends: each stretch
// searched as if it were the whole axis, then its columns numbered along the whole axis.
#pragma once
#include <cstdint>
#include <exception>
#include <vector>

#include "reconstruction/response/gaussian_windows.hpp"
#include "reconstruction/response/window_search.hpp"

namespace deconv {

/// Elements [first, last) of `whole` as a view of their own.
inline Strided<const double> stretch_of(Strided<const double> whole, std::int64_t first, std::int64_t last) noexcept {
    return Strided<const double>{whole.data + first * whole.stride, last - first, whole.stride};
}

/*
 * Every row's window within its stretch: the windows find_windows_natively gives on the
 * stretch alone, shifted by the stretch's first column, so that the weights filled over the
 * whole axis are bit for bit those of a build of each stretch by itself.
 *
 *   axis[n], sigma[n]         samples and widths
 *   stops[stretches]          each stretch's end, nondecreasing, the last n: stretch s is
 *                             [stops[s - 1], stops[s]), the first starting at 0
 *   rows                      output: n rows, windows in columns of the whole axis
 *   entries                   output: nnz
 *
 * Stops only for want of memory (the search itself never fails on a view it can read).
 * Cost: two galloping searches per row, and one pass over each stretch to see it is sorted.
 */
inline WindowStop find_stretch_windows(Strided<const double> axis, Strided<const double> sigma, double factor,
                                       const std::int64_t* stops, std::int64_t stretches, std::vector<Row>& rows,
                                       std::int64_t& entries) noexcept {
    entries = 0;
    try {
        rows.reserve(static_cast<std::size_t>(axis.length));
    } catch (const std::exception&) {
        return WindowStop::no_memory;
    }
    std::int64_t first = 0;
    for (std::int64_t s = 0; s < stretches; ++s) {
        const std::int64_t last = stops[s];
        const std::size_t first_row = rows.size();
        std::int64_t found = 0;
        const WindowStop stop = find_windows_natively(stretch_of(axis, first, last), stretch_of(sigma, first, last),
                                                      factor, rows, found);
        if (stop != WindowStop::none) {
            return stop;
        }
        for (std::size_t i = first_row; i < rows.size(); ++i) {
            rows[i].start += first;
            rows[i].end += first;
        }
        entries += found;
        first = last;
    }
    return WindowStop::none;
}

}  // namespace deconv
