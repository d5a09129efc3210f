// The builder's weights: each row's Gaussian over its window, normalised, and the split of
// that filling over threads. Rows and windows come from gaussian_windows.hpp.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "reconstruction/response/gaussian_windows.hpp"
#include "reconstruction/threads/pool.hpp"
#include "reconstruction/strided.hpp"

namespace deconv {

// ---- rows -------------------------------------------------------------------------------

/// The exponent of row's Gaussian at `position`: -z*z/2 with z = (position - centre) / sigma.
inline double exponent(double position, const Row& row) noexcept {
    const double z = (position - row.centre) / row.sigma;
    return (-0.5 * z) * z;
}

inline double axis_at(Strided<const double> axis, std::int64_t j) noexcept {
    wrap_index(j, axis.length);  // the window was checked when it was found
    return axis.load(j);
}

/*
 * One row's entries: columns start, start + 1, ... and weights exp(-z*z/2) divided by the
 * row's sum, summed in column order. Each exponential is computed once and kept for the division.
 *
 *   axis[n]                 samples; the window's columns index it by the index rule
 *   row                     centre, sigma and a window with start < end inside [-n, n]
 *   columns[end - start]    output: column numbers
 *   weights[end - start]    output: weights
 *
 * Cost: end - start exponentials and divisions.
 */
inline void fill_row(Strided<const double> axis, const Row& row, std::int32_t* columns, double* weights) noexcept {
    const std::int64_t count = row.end - row.start;
    double sum = 0.0;
    if (row.start >= 0 && axis.contiguous()) {
        // Exponents first, in a loop the compiler can vectorise, then the exponentials and
        // their sum: the same operations on the same operands as term by term.
        const auto* positions = reinterpret_cast<const char*>(axis.data) + row.start * axis.stride;
        for (std::int64_t t = 0; t < count; ++t) {
            double position;
            std::memcpy(&position, positions + t * static_cast<std::int64_t>(sizeof(double)), sizeof position);
            weights[t] = exponent(position, row);
        }
        for (std::int64_t t = 0; t < count; ++t) {
            const double g = std::exp(weights[t]);
            weights[t] = g;
            sum = sum + g;
        }
    } else {
        for (std::int64_t t = 0; t < count; ++t) {
            const double g = std::exp(exponent(axis_at(axis, row.start + t), row));
            weights[t] = g;
            sum = sum + g;
        }
    }
    for (std::int64_t t = 0; t < count; ++t) {
        columns[t] = static_cast<std::int32_t>(row.start + t);
        weights[t] = weights[t] / sum;
    }
}

/*
 * The compressed-row offsets of the rows: row_offsets[0] = 0, then each row's end.
 *
 *   rows[n]               the rows with their windows
 *   row_offsets[n + 1]    output
 *
 * Returns nnz. Cost: O(n).
 */
inline std::int64_t set_row_offsets(const std::vector<Row>& rows, std::int64_t* row_offsets) noexcept {
    std::int64_t position = 0;
    row_offsets[0] = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].start < rows[i].end) {
            position += rows[i].end - rows[i].start;
        }
        row_offsets[i + 1] = position;
    }
    return position;
}

/*
 * Rows [first, last) of the matrix, whose offsets are already set.
 *
 *   axis[n], rows[n], row_offsets[n + 1]
 *   columns[nnz], weights[nnz]    output: the entries of those rows, at their offsets
 *
 * Cost: one exponential per entry of those rows.
 */
inline void fill_row_range(Strided<const double> axis, const std::vector<Row>& rows,
                           const std::int64_t* row_offsets, std::size_t first, std::size_t last,
                           std::int32_t* columns, double* weights) noexcept {
    for (std::size_t i = first; i < last; ++i) {
        const Row& row = rows[i];
        if (row.start < row.end) {
            fill_row(axis, row, columns + row_offsets[i], weights + row_offsets[i]);
        }
    }
}

// ---- the split over threads -------------------------------------------------------------

/// Below this many entries a second thread costs more than it saves.
inline constexpr std::int64_t entries_per_worker = std::int64_t(1) << 20;

/// How many threads to ask the pool for, for a matrix of `entries` entries: one per
/// entries_per_worker entries, at least one, at most max_threads (the pool's budget and the
/// usable cores may give fewer).
inline unsigned fill_workers(std::int64_t entries) noexcept {
    return static_cast<unsigned>(
        std::clamp<std::int64_t>(entries / entries_per_worker, 1, static_cast<std::int64_t>(max_threads)));
}

struct RowRange {
    std::size_t first;
    std::size_t last;
};

/*
 * Worker `worker`'s rows, 0 <= worker < workers: the rows of about an equal share of the
 * entries. Shares are consecutive and cover every row; each worker's range is found on its
 * own, so workers can be handed out in any order.
 *
 *   row_offsets[rows + 1]    offsets as set by set_row_offsets
 *
 * Cost: O(log rows).
 */
inline RowRange worker_rows(const std::int64_t* row_offsets, std::size_t rows, unsigned worker,
                            unsigned workers) noexcept {
    const std::int64_t entries = row_offsets[rows];
    // Rows below the first whose offset reaches a share's end belong to that share.
    const auto share_end = [&](unsigned w) -> std::size_t {
        if (w >= workers) {
            return rows;
        }
        const std::int64_t target = entries / workers * w;
        const std::int64_t* reached = std::lower_bound(row_offsets, row_offsets + rows + 1, target);
        return std::min(static_cast<std::size_t>(reached - row_offsets), rows);
    };
    const std::size_t first = share_end(worker);
    return RowRange{first, std::max(first, share_end(worker + 1))};
}

/// What each thread of the crew fills: its share of the rows.
struct FillJob {
    Strided<const double> axis;
    const std::vector<Row>* rows;
    const std::int64_t* row_offsets;
    std::int32_t* columns;
    double* weights;
    unsigned workers;
};

/*
 * Sets the offsets and fills every row. Rows are independent, so large matrices are filled
 * by several threads of the process's pool, each taking rows with about the same number of
 * entries; every weight gets the same bits either way. A helper the pool cannot give leaves
 * its share to the others.
 *
 *   axis[n], rows[n]
 *   row_offsets[n + 1], columns[nnz], weights[nnz]    output
 *
 * Cost: one exponential per entry, over at most max_threads threads.
 */
inline void fill_rows(Strided<const double> axis, const std::vector<Row>& rows, std::int64_t* row_offsets,
                      std::int32_t* columns, double* weights) noexcept {
    Crew crew(fill_workers(set_row_offsets(rows, row_offsets)));
    FillJob job{axis, &rows, row_offsets, columns, weights, crew.size()};
    crew.run(
        [](void* context, unsigned thread) noexcept {
            const auto& mine = *static_cast<const FillJob*>(context);
            const RowRange share = worker_rows(mine.row_offsets, mine.rows->size(), thread, mine.workers);
            fill_row_range(mine.axis, *mine.rows, mine.row_offsets, share.first, share.last, mine.columns,
                           mine.weights);
        },
        &job);
}

}  // namespace deconv
