// The ML-EM passes: the five kernels in turn, or one sweep for banded matrices.
//
// A Gaussian response is banded: every row is a run of columns and later rows start no
// earlier. One sweep per pass then runs each row's back projection as soon as every forward
// row touching its columns is done, so the matrix comes from memory once a pass, not twice.
// Each value is still computed from the same operands in the same order as by the kernels.
#pragma once
#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

#include "reconstruction/interruption.hpp"
#include "reconstruction/kernels.hpp"
#include "reconstruction/prefetch.hpp"
#include "reconstruction/problem.hpp"

namespace deconv {

/// One ML-EM pass by the kernels: forward, ratio, backward, sensitivity, update.
inline Kernel run_pass(const Problem& p) noexcept {
    Kernel failed = forward(p.matrix, p.estimate.as_const(), p.predicted);
    if (failed == Kernel::none) {
        failed = compute_ratio(p.y, p.predicted.as_const(), p.ratio);
    }
    if (failed == Kernel::none) {
        failed = backward(p.matrix, p.ratio.as_const(), p.correction);
    }
    if (failed == Kernel::none && p.weighted) {
        failed = apply_sensitivity(p.sensitivity, p.correction);
    }
    if (failed == Kernel::none) {
        failed = multiply_update(p.correction.as_const(), p.estimate);
    }
    return failed;
}

/// What a sweep needs to know of the rows: each row's first column, the columns no later
/// row touches once a row is added, and the columns a row's back projection reads.
class BandedSweep {
public:
    /// True when the sweep applies: all arrays contiguous and apart, one length, every row a
    /// column run in place. Reads every offset and column number once; allocates 12 bytes a row.
    bool plan(const Problem& p) noexcept {
        try {
            return plan_rows(p);
        } catch (const std::exception&) {  // no room for the plan: the kernels need none
            return false;
        }
    }

    /// One pass. The rows are checked again as they are read: the plan may be stale if
    /// another thread rewrote the matrix, and then a row that no longer fits is an error.
    Kernel pass() noexcept {
        std::fill(d_.predicted, d_.predicted + d_.n, 0.0);
        std::int64_t ratio_done = 0;  // ratio[j] is this pass's for j < ratio_done
        std::int64_t next_back = 0;   // rows below have been back-projected and updated
        for (std::int64_t i = 0; i < d_.n;) {
            const std::int64_t added = i + group <= d_.n ? add_rows<group>(i) : add_rows<1>(i);
            if (added == 0) {
                return Kernel::forward;
            }
            i += added;
            for (const std::int64_t final_columns = ready_[i - 1]; ratio_done < final_columns; ++ratio_done) {
                d_.ratio[ratio_done] = d_.y[ratio_done] / (d_.predicted[ratio_done] + tiny);
            }
            while (next_back + group <= i && group_ready(next_back, ratio_done)) {
                if (!back_project<group>(next_back)) {
                    return Kernel::back_project_row;
                }
                next_back += group;
            }
        }
        for (; next_back + group <= d_.n; next_back += group) {
            if (!back_project<group>(next_back)) {
                return Kernel::back_project_row;
            }
        }
        for (; next_back < d_.n; ++next_back) {
            if (!back_project<1>(next_back)) {
                return Kernel::back_project_row;
            }
        }
        return Kernel::none;
    }

private:
    static constexpr int group = 4;

    bool plan_rows(const Problem& p) {
        if (!contiguous_problem_of(p, d_)) {
            return false;
        }
        prefetch_ = worth_prefetching(d_.csr.values.length);

        const auto rows = static_cast<std::size_t>(d_.n);
        first_.assign(rows, 0);
        need_.assign(rows, 0);
        ready_.assign(rows, 0);
        for (std::int64_t i = 0; i < d_.n; ++i) {
            std::int64_t start = 0, end = 0, first = 0;
            if (!d_.csr.plain_range(i, start, end) || !column_run(d_.csr.indices.data, start, end - start, d_.n, first)) {
                return false;
            }
            first_[i] = static_cast<std::int32_t>(first);
            need_[i] = end > start ? static_cast<std::int32_t>(first + (end - start)) : 0;
        }
        std::int64_t untouched_below = d_.n;  // the smallest first column of the rows after i
        for (std::int64_t i = d_.n - 1; i >= 0; --i) {
            ready_[i] = static_cast<std::int32_t>(untouched_below);
            if (need_[i] > 0) {
                untouched_below = std::min<std::int64_t>(untouched_below, first_[i]);
            }
        }
        return true;
    }

    /// Row i's entries as they are now, if they still fit the planned run.
    bool row(std::int64_t i, std::int64_t& start, std::int64_t& count) const noexcept {
        std::int64_t end = 0;
        if (!d_.csr.plain_range(i, start, end)) {
            return false;
        }
        count = end - start;
        return first_[i] + count <= d_.n;
    }

    /// The forward projection of `rows` rows from `first_row`; how many were added (all), or 0.
    template <int rows>
    std::int64_t add_rows(std::int64_t first_row) noexcept {
        std::int64_t first[rows], end[rows], shift[rows];
        double bins[rows];
        for (int g = 0; g < rows; ++g) {
            const std::int64_t i = first_row + g;
            std::int64_t start = 0, count = 0;
            if (!row(i, start, count)) {
                return 0;
            }
            first[g] = first_[i];
            end[g] = first[g] + count;
            shift[g] = start - first[g];
            bins[g] = d_.estimate[i];
        }
        if (rows == 1 || !add_row_band<rows>(d_.predicted, first, end, d_.csr.values.data, shift, bins)) {
            for (int g = 0; g < rows; ++g) {
                add_scaled_run(d_.predicted + first[g], d_.csr.values.data + shift[g] + first[g], end[g] - first[g], bins[g]);
            }
        }
        if (prefetch_) {
            prefetch_ahead(d_.csr.values.data + shift[0] + first[0], d_.csr.values.data + shift[rows - 1] + end[rows - 1]);
        }
        return rows;
    }

    bool group_ready(std::int64_t first_row, std::int64_t ratio_done) const noexcept {
        for (int r = 0; r < group; ++r) {
            if (need_[first_row + r] > ratio_done) {
                return false;
            }
        }
        return true;
    }

    /// Back projection, sensitivity and update of `rows` rows from `first_row`.
    template <int rows>
    bool back_project(std::int64_t first_row) noexcept {
        RowRun runs[rows];
        for (int r = 0; r < rows; ++r) {
            std::int64_t start = 0, count = 0;
            if (!row(first_row + r, start, count)) {
                return false;
            }
            runs[r] = RowRun{start, first_[first_row + r], count};
        }
        double sums[rows];
        back_project_runs<rows>(runs, d_.csr.values.data, d_.ratio, sums);
        for (int r = 0; r < rows; ++r) {
            const std::int64_t i = first_row + r;
            double correction = sums[r];
            if (d_.weighted) {
                correction = correction / sensitivity_floor(d_.sensitivity[i], tiny);
            }
            d_.correction[i] = correction;
            d_.estimate[i] = d_.estimate[i] * correction;
        }
        return true;
    }

    ContiguousProblem d_;
    std::vector<std::int32_t> first_, need_, ready_;
    bool prefetch_ = false;
};

/// `iterations` passes, by sweeps when the matrix is banded; the first failing kernel. Between
/// passes `interruption` may end the solve early, with no failure.
inline Kernel run_passes(const Problem& problem, std::int32_t iterations, Interruption& interruption) noexcept {
    if (iterations <= 0) {
        return Kernel::none;
    }
    BandedSweep sweep;
    const bool banded = sweep.plan(problem);
    for (std::int32_t remaining = iterations; remaining > 0; --remaining) {
        const Kernel failed = banded ? sweep.pass() : run_pass(problem);
        if (failed != Kernel::none) {
            return failed;
        }
        if (remaining > 1 && interruption.requested()) {
            return Kernel::none;
        }
    }
    return Kernel::none;
}

}  // namespace deconv
