// What both sweeps know of the rows, and the steps they share: the plan of each row's columns,
// the forward and back projection of column runs, the ratios, and the update of an estimate bin.
//
// A sweep runs each row's back projection as soon as every forward row touching its columns
// is done, so the matrix comes from memory once a pass, not twice. Each value is still
// computed from the same operands in the same order as by the kernels.
#pragma once
#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

#include "reconstruction/kernels/kernels.hpp"
#include "reconstruction/kernels/problem.hpp"
#include "reconstruction/kernels/prefetch.hpp"
#include "reconstruction/lanes/lane_pass.hpp"

namespace deconv {

class SweepRows {
public:
    /// The problem's contiguous form and room for the plan, about 13 bytes a row: false when
    /// the problem has not that form, or there is no room (the kernels need no plan).
    bool prepare(const Problem& p) noexcept {
        if (!contiguous_problem_of(p, d_)) {
            return false;
        }
        prefetch_ = worth_prefetching(d_.csr.values.length);
        try {
            const auto rows = static_cast<std::size_t>(d_.n);
            first_.assign(rows, 0);
            need_.assign(rows, 0);
            ready_.assign(rows, 0);
            scattered_.assign(rows, 0);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    /// Plans rows [begin, end) by plan_row; threads may plan separate ranges at once. Reads
    /// every offset and column number once.
    bool plan_rows(std::int64_t begin, std::int64_t end) noexcept {
        for (std::int64_t i = begin; i < end; ++i) {
            if (!plan_row(i)) {
                return false;
            }
        }
        return true;
    }

    std::int64_t rows() const noexcept { return d_.n; }

protected:
    static constexpr int group = 4;

    /// Once every row is planned: for each row, the columns below which no later row adds.
    void finish_rows() noexcept {
        untouched_ = d_.n;  // the smallest first column of the rows after i
        for (std::int64_t i = d_.n - 1; i >= 0; --i) {
            ready_[i] = static_cast<std::int32_t>(untouched_);
            if (need_[i] > 0) {
                untouched_ = std::min<std::int64_t>(untouched_, first_[i]);
            }
        }
    }

    /// Entries of row i, a column run, as the plan found them.
    std::int64_t run_length(std::int64_t i) const noexcept { return need_[i] > 0 ? need_[i] - first_[i] : 0; }

    /// Row i's first entry as it is now, if the row is still the column run the plan found.
    /// The rows are checked again as they are read: the plan may be stale if another thread
    /// rewrote the matrix, and then a row that no longer fits is an error.
    bool run_now(std::int64_t i, std::int64_t& start) const noexcept {
        std::int64_t end = 0;
        if (scattered_[i] || !d_.csr.plain_range(i, start, end)) {
            return false;
        }
        return end - start == run_length(i);
    }

    /// The ratios of columns [done, end), whose predicted values are final; done moves to end.
    void settle_ratios(std::int64_t& done, std::int64_t end) const noexcept {
        for (; done < end; ++done) {
            d_.ratio[done] = ratio_of(d_.y[done], d_.predicted[done]);
        }
    }

    /// The forward projection of `rows` column runs from `first_row`; false if one is no
    /// longer its planned run.
    template <int rows>
    bool add_runs(std::int64_t first_row) noexcept {
        std::int64_t first[rows], end[rows], shift[rows];
        double bins[rows];
        for (int g = 0; g < rows; ++g) {
            const std::int64_t i = first_row + g;
            std::int64_t start = 0;
            if (!run_now(i, start)) {
                return false;
            }
            first[g] = first_[i];
            end[g] = first[g] + run_length(i);
            shift[g] = start - first[g];
            bins[g] = d_.estimate[i];
        }
        const double* values = d_.csr.values.data;
        if (rows == 1 || !add_row_band<rows>(d_.predicted, first, end, values, shift, bins)) {
            for (int g = 0; g < rows; ++g) {
                add_scaled_run(d_.predicted + first[g], values + shift[g] + first[g], end[g] - first[g], bins[g]);
            }
        }
        if (prefetch_) {
            prefetch_ahead(values + shift[0] + first[0], values + shift[rows - 1] + end[rows - 1]);
        }
        return true;
    }

    /// Back projection and update of `rows` column runs from `first_row`; false if one is no
    /// longer its planned run.
    template <int rows>
    bool back_project_runs_at(std::int64_t first_row) noexcept {
        RowRun runs[rows];
        for (int r = 0; r < rows; ++r) {
            const std::int64_t i = first_row + r;
            std::int64_t start = 0;
            if (!run_now(i, start)) {
                return false;
            }
            runs[r] = RowRun{start, first_[i], run_length(i)};
        }
        double sums[rows];
        back_project_runs<rows>(runs, d_.csr.values.data, d_.ratio, sums);
        for (int r = 0; r < rows; ++r) {
            update(first_row + r, sums[r]);
        }
        return true;
    }

    /// Estimate bin i from its back projection: divided by its sensitivity when weighted, kept
    /// as the correction, multiplied into the estimate.
    void update(std::int64_t i, double sum) noexcept {
        double correction = sum;
        if (d_.weighted) {
            correction = correction / sensitivity_floor(d_.sensitivity[i], tiny);
        }
        d_.correction[i] = correction;
        d_.estimate[i] = d_.estimate[i] * correction;
    }

    /// The plan and arrays for a pass in lanes over rows [row_begin, row_end) (back-projecting
    /// those below back_end) in the columns [column_begin, column_end), settling up to settle_end.
    BandedRuns banded_runs(std::int64_t row_begin, std::int64_t row_end, std::int64_t back_end,
                           std::int64_t column_begin, std::int64_t column_end, std::int64_t settle_end) const noexcept {
        return BandedRuns{row_begin,      row_end,      back_end,      column_begin,         column_end,
                          settle_end,     d_.csr.offsets.data,         d_.csr.entry_limit(), d_.csr.values.data,
                          first_.data(),  need_.data(), ready_.data(), d_.y,                 d_.sensitivity,
                          d_.weighted,    d_.estimate,  d_.predicted,  d_.ratio,             d_.correction,
                          prefetch_};
    }

    /// Row i's first column and one past its last, and whether it is a run of columns; false
    /// when it does not lie in place or has a column outside.
    bool plan_row(std::int64_t i) noexcept {
        const std::int64_t n = d_.n;
        std::int64_t start = 0, end = 0, first = 0;
        if (!d_.csr.plain_range(i, start, end)) {
            return false;
        }
        if (column_run(d_.csr.indices.data, start, end - start, n, first)) {
            first_[i] = static_cast<std::int32_t>(first);
            need_[i] = end > start ? static_cast<std::int32_t>(first + (end - start)) : 0;
            return true;
        }
        std::int64_t low = n, high = 0;
        for (std::int64_t k = start; k < end; ++k) {
            std::int64_t j = d_.csr.indices.data[k];
            if (!wrap_index(j, n)) {
                return false;
            }
            low = std::min(low, j);
            high = std::max(high, j + 1);
        }
        scattered_[i] = 1;
        first_[i] = static_cast<std::int32_t>(low);
        need_[i] = static_cast<std::int32_t>(high);
        return true;
    }

    ContiguousProblem d_;
    std::int64_t untouched_ = 0;  // the smallest first column of all rows
    // Per row: first column, one past the last column (0 for an empty row), the columns no
    // later row touches, and whether the row is scattered rather than a column run.
    std::vector<std::int32_t> first_, need_, ready_;
    std::vector<std::uint8_t> scattered_;
    bool prefetch_ = false;
};

}  // namespace deconv
