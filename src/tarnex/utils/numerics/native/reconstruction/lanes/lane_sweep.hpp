// The banded pass in vector lanes, whatever their width: the order of its steps, the checks of
// the rows, and the back projection of a group of rows a lane a row. Each lane file includes it
// with its own vector operations (a Lanes class, below) and is built for its own instruction set.
//
// Everything here has internal linkage, so each including file has its own copy, built with its
// own flags: no code built for a wider instruction set can stand in for another file's.
//
// Same pass as BandedSweep::pass: rows are added in order, a column's ratio is taken once no
// later row adds to it, and a row is back-projected and updated once its columns' ratios are.
#pragma once
#include <cstdint>

#include "reconstruction/kernels/kernel.hpp"
#include "reconstruction/kernels/prefetch.hpp"
#include "reconstruction/lanes/lane_pass.hpp"

namespace deconv {
namespace {  // NOLINT: one copy per instruction set, on purpose

std::int64_t least(std::int64_t a, std::int64_t b) noexcept { return a < b ? a : b; }
std::int64_t most(std::int64_t a, std::int64_t b) noexcept { return a > b ? a : b; }

/// Where entry k of the values would be, for an address that is only prefetched: the offsets
/// may have been rewritten since they were checked.
const double* entry(const BandedRuns& r, std::int64_t k) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(r.values) + static_cast<std::uintptr_t>(k) * sizeof(double);
    return reinterpret_cast<const double*>(at);
}

/// Row i's entries [start, start + count) when they are still the column run of the plan;
/// the matrix is read again each pass, since another thread may have rewritten it.
bool planned_run(const BandedRuns& r, std::int64_t i, std::int64_t& start, std::int64_t& count) noexcept {
    const std::int64_t s = r.offsets[i], e = r.offsets[i + 1];
    const std::int64_t planned = r.need[i] > 0 ? r.need[i] - r.first[i] : 0;
    if (s < 0 || e < s || e > r.entry_limit || e - s != planned) {
        return false;
    }
    start = s;
    count = planned;
    return true;
}

/// The rows of one set of lanes: their weights and ratios from their first entry on.
template <int width>
struct LaneRows {
    const double* weights[width];
    const double* ratios[width];
    std::int64_t count[width];
};

/// Rows [i, i + rows) of a set of lanes (rows <= width; the lanes past them empty), one by one;
/// false when one is no longer its planned run.
template <int width>
bool planned_lane_rows(const BandedRuns& r, std::int64_t i, std::int64_t rows, LaneRows<width>& set) noexcept {
    for (std::int64_t g = 0; g < width; ++g) {
        std::int64_t start = 0, count = 0;
        if (g < rows && !planned_run(r, i + g, start, count)) {
            return false;
        }
        set.weights[g] = r.values + start;
        set.ratios[g] = r.ratio + (count > 0 ? r.first[i + g] : 0);
        set.count[g] = count;
    }
    return true;
}

/// An estimate bin from its back projection: divided by the sensitivity when weighted (a NaN
/// or small one by 1e-12), kept as the correction, multiplied into the estimate.
void update_row(const BandedRuns& r, std::int64_t i, double sum) noexcept {
    double correction = sum;
    if (r.weighted) {
        const double s = r.sensitivity[i];
        correction = correction / (s > tiny ? s : tiny);
    }
    r.correction[i] = correction;
    r.estimate[i] = r.estimate[i] * correction;
}

/*
 * The vector operations a pass needs of a Lanes class:
 *
 *   Vector, Turned, lanes, sets         the vector type, a set's products turned across its
 *                                       lanes (product[k]: each row's entry t + k), the doubles
 *                                       of a vector, the sets of lanes back-projected at a time
 *                                       (each its own chains)
 *   forward_rows, forward(r, i, rows)   rows added at a time; adds rows [i, i + rows), false
 *                                       when one is no longer its run
 *   zero(), splat(x), load(p), store(p, v), store_aligned(p, v), add(a, b), divide(a, b)
 *   multiply(a, b), tail_load(p, t, left)
 *                                       a product; the first `left` doubles from p + t (all
 *                                       when left >= lanes, none when left <= 0), the others
 *                                       +0.0 and never touched
 *   turn(p)                             the lanes' vectors of entries turned into Turned
 *   lane_rows(r, i, rows, set)          planned_lane_rows, or the same in lanes
 *   update_lanes(r, i, sum)             update_row for the lanes' rows i .. i + lanes - 1
 */

/// ratio[j] = y[j] / (predicted[j] + 1e-12) from `done` on: whole vectors below `end`, and up
/// to `end` itself when it is the last column to settle.
template <class Lanes>
void settle_ratios(const BandedRuns& r, std::int64_t& done, std::int64_t end) noexcept {
    const typename Lanes::Vector guard = Lanes::splat(tiny);
    for (; done + Lanes::lanes <= end; done += Lanes::lanes) {
        Lanes::store(r.ratio + done, Lanes::divide(Lanes::load(r.y + done), Lanes::add(Lanes::load(r.predicted + done), guard)));
    }
    if (end == r.settle_end) {
        for (; done < end; ++done) {
            r.ratio[done] = r.y[done] / (r.predicted[done] + tiny);
        }
    }
}

/// Each row's products of entries t .. t + lanes - 1, turned across the lanes.
template <class Lanes>
[[gnu::always_inline]] inline typename Lanes::Turned products(const LaneRows<Lanes::lanes>& rows, std::int64_t t) noexcept {
    typename Lanes::Vector p[Lanes::lanes];
    for (int r = 0; r < Lanes::lanes; ++r) {
        p[r] = Lanes::multiply(Lanes::load(rows.weights[r] + t), Lanes::load(rows.ratios[r] + t));
    }
    return Lanes::turn(p);
}

/// As products, with +0.0 (the product of two masked zeros) for the entries past each row's
/// end. Those are never read: the ratios past a row are the ones the sweep has just stored.
template <class Lanes>
[[gnu::always_inline]] inline typename Lanes::Turned masked_products(const LaneRows<Lanes::lanes>& rows, std::int64_t t) noexcept {
    typename Lanes::Vector p[Lanes::lanes];
    for (int r = 0; r < Lanes::lanes; ++r) {
        const std::int64_t left = rows.count[r] - t;
        p[r] = Lanes::multiply(Lanes::tail_load(rows.weights[r], t, left), Lanes::tail_load(rows.ratios[r], t, left));
    }
    return Lanes::turn(p);
}

template <class Lanes>
[[gnu::always_inline]] inline typename Lanes::Vector add_in_order(typename Lanes::Vector sum, const typename Lanes::Turned& turned) noexcept {
    for (int k = 0; k < Lanes::lanes; ++k) {
        sum = Lanes::add(sum, turned.product[k]);
    }
    return sum;
}

/// The sums of one set of lanes from entry t on. A lane past its row's last entry adds the
/// product of two masked zeros, +0.0, which leaves every sum as it is: a sum that starts at
/// +0.0 never becomes -0.0 (only -0.0 + -0.0 gives that), and s + 0.0 is s for any other s.
template <class Lanes>
[[gnu::always_inline]] inline typename Lanes::Vector finish_sums(const LaneRows<Lanes::lanes>& rows, std::int64_t t,
                                   typename Lanes::Vector sum) noexcept {
    std::int64_t longest = 0;
    for (int r = 0; r < Lanes::lanes; ++r) {
        longest = most(longest, rows.count[r]);
    }
    for (; t < longest; t += Lanes::lanes) {
        sum = add_in_order<Lanes>(sum, masked_products<Lanes>(rows, t));
    }
    return sum;
}

/// Back projection and update of rows [first_row, first_row + rows), rows <= the group; false,
/// with nothing updated, when one is no longer its planned run.
template <class Lanes>
bool back_project_group(const BandedRuns& r, std::int64_t first_row, std::int64_t rows) noexcept {
    constexpr int lanes = Lanes::lanes, sets = Lanes::sets, group = sets * lanes;
    LaneRows<lanes> set[sets];
    for (int s = 0; s < sets; ++s) {
        if (!Lanes::lane_rows(r, first_row + s * lanes, least(most(rows - s * lanes, 0), lanes), set[s])) {
            return false;
        }
    }
    std::int64_t common = INT64_MAX;  // a lane without a row has no entries
    for (int g = 0; g < group; ++g) {
        common = least(common, set[g / lanes].count[g % lanes]);
    }
    typename Lanes::Vector sum[sets];
    for (int s = 0; s < sets; ++s) {
        sum[s] = Lanes::zero();
    }
    std::int64_t t = 0;
    for (; t + lanes <= common; t += lanes) {
        for (int s = 0; s < sets; ++s) {
            sum[s] = add_in_order<Lanes>(sum[s], products<Lanes>(set[s], t));
        }
    }
    for (int s = 0; s < sets; ++s) {
        sum[s] = finish_sums<Lanes>(set[s], t, sum[s]);
    }
    if (rows == group) {
        for (int s = 0; s < sets; ++s) {
            Lanes::update_lanes(r, first_row + s * lanes, sum[s]);
        }
        return true;
    }
    alignas(64) double sums[group];
    for (int s = 0; s < sets; ++s) {
        Lanes::store_aligned(sums + s * lanes, sum[s]);
    }
    for (std::int64_t g = 0; g < rows; ++g) {
        update_row(r, first_row + g, sums[g]);
    }
    return true;
}

/// The `rows` rows from first_row read only columns whose ratios are settled below `settled`.
template <int rows>
bool rows_ready(const BandedRuns& r, std::int64_t first_row, std::int64_t settled) noexcept {
    for (std::int64_t g = 0; g < rows; ++g) {
        if (r.need[first_row + g] > settled) {
            return false;
        }
    }
    return true;
}

/// One pass: forward_rows rows added at a time, each group of rows back-projected as soon as
/// the ratios of its columns are settled.
template <class Lanes>
Kernel banded_pass(const BandedRuns& r) noexcept {
    constexpr int group = Lanes::sets * Lanes::lanes;
    std::int64_t ratio_done = r.column_begin;  // ratio[j] is this pass's for j < ratio_done
    std::int64_t next_back = r.row_begin;      // rows below have been back-projected and updated
    for (std::int64_t i = r.row_begin; i < r.row_end;) {
        const std::int64_t rows = least(Lanes::forward_rows, r.row_end - i);
        if (!Lanes::forward(r, i, rows)) {
            return Kernel::forward;
        }
        if (r.prefetch) {
            prefetch_ahead(entry(r, r.offsets[i]), entry(r, r.offsets[i + rows]));
        }
        i += rows;
        // Rows wait for the ratios settled a step before, not those just stored: their loads
        // then find the stores retired instead of straddling two still in the buffer.
        const std::int64_t settled = ratio_done;
        settle_ratios<Lanes>(r, ratio_done, least(r.ready[i - 1], r.settle_end));
        const std::int64_t back_limit = least(i, r.back_end);
        while (next_back + group <= back_limit && rows_ready<group>(r, next_back, settled)) {
            if (!back_project_group<Lanes>(r, next_back, group)) {
                return Kernel::back_project_row;
            }
            next_back += group;
        }
    }
    settle_ratios<Lanes>(r, ratio_done, r.settle_end);
    for (; next_back < r.back_end; next_back += group) {
        if (!back_project_group<Lanes>(r, next_back, least(group, r.back_end - next_back))) {
            return Kernel::back_project_row;
        }
    }
    return Kernel::none;
}

}  // namespace
}  // namespace deconv
