// The banded sweep's pass in 256-bit lanes. Built with AVX2 and without fused multiply-add;
// everything here but the entry has internal linkage and nothing inline is shared with the
// module's other translation units, so no code built for AVX2 can stand in for theirs.
//
// Same pass as BandedSweep::pass: rows are added in order, a column's ratio is taken once no
// later row adds to it, and a row is back-projected and updated once its columns' ratios are.
// Forward: each row in blocks of four columns aligned on the column number, so that a row's
// loads of predicted meet the previous row's stores whole and the store buffer forwards them.
// Back projection: a group of rows at a time, a lane a row, the products of four entries of
// each row taken along the row and turned across the lanes; each lane adds its row's products
// in order.
#include "reconstruction/lane_pass.hpp"

#include <immintrin.h>

#include <cstdint>

namespace deconv {
namespace {

constexpr std::int64_t lanes = 4;
constexpr std::int64_t sets = 2;  // sets of lanes back-projected at a time, each its own chains
constexpr std::int64_t group = sets * lanes;

std::int64_t least(std::int64_t a, std::int64_t b) noexcept { return a < b ? a : b; }
std::int64_t most(std::int64_t a, std::int64_t b) noexcept { return a > b ? a : b; }

/// Lanes l with low <= l < high, as a mask.
__m256i lanes_between(std::int64_t low, std::int64_t high) noexcept {
    const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
    return _mm256_andnot_si256(_mm256_cmpgt_epi64(_mm256_set1_epi64x(low), lane),
                               _mm256_cmpgt_epi64(_mm256_set1_epi64x(high), lane));
}

/// The four doubles from base + offset, those outside the mask read as 0 and never touched.
__m256d masked_load(const double* base, std::int64_t offset, __m256i mask) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(base) + static_cast<std::uintptr_t>(offset) * sizeof(double);
    return _mm256_maskload_pd(reinterpret_cast<const double*>(at), mask);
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

/// One row of the forward projection: `count` weights from column `first`, scaled by `bin`.
struct ForwardRow {
    const double* weights;
    std::int64_t first, end;
    __m256d bin;
};

/// predicted[j] = bin * weights[j - first] + predicted[j] for the lanes of block j0 that lie
/// in the row; the other lanes keep their value.
__m256d add_masked(__m256d p, const ForwardRow& row, std::int64_t j0) noexcept {
    const __m256i mask = lanes_between(row.first - j0, row.end - j0);
    const __m256d sum = _mm256_add_pd(_mm256_mul_pd(row.bin, masked_load(row.weights, j0 - row.first, mask)), p);
    return _mm256_blendv_pd(p, sum, _mm256_castsi256_pd(mask));
}

__m256d add_whole(__m256d p, const ForwardRow& row, std::int64_t j0) noexcept {
    return _mm256_add_pd(_mm256_mul_pd(row.bin, _mm256_loadu_pd(row.weights + (j0 - row.first))), p);
}

/// Block j0 of one row, partly covered. The last block of a length that is no multiple of four
/// is added element by element, so that nothing past the end of predicted is touched.
void add_block_masked(double* predicted, std::int64_t n, const ForwardRow& row, std::int64_t j0) noexcept {
    if (j0 + lanes > n) {
        for (std::int64_t j = most(j0, row.first); j < row.end; ++j) {
            predicted[j] = _mm256_cvtsd_f64(row.bin) * row.weights[j - row.first] + predicted[j];
        }
        return;
    }
    _mm256_storeu_pd(predicted + j0, add_masked(_mm256_loadu_pd(predicted + j0), row, j0));
}

/// The forward projection of one row.
void add_row(double* predicted, std::int64_t n, const ForwardRow& row) noexcept {
    if (row.end == row.first) {
        return;
    }
    std::int64_t j = row.first & ~(lanes - 1);
    if (j < row.first || j + lanes > row.end) {
        add_block_masked(predicted, n, row, j);
        j += lanes;
    }
    for (; j + lanes <= row.end; j += lanes) {
        _mm256_storeu_pd(predicted + j, add_whole(_mm256_loadu_pd(predicted + j), row, j));
    }
    if (j < row.end) {
        add_block_masked(predicted, n, row, j);
    }
}

/// ratio[j] = y[j] / (predicted[j] + 1e-12) from `done` on: whole blocks below `end`, and up
/// to `end` itself when it is the last column.
void settle_ratios(const BandedRuns& r, std::int64_t& done, std::int64_t end) noexcept {
    const __m256d guard = _mm256_set1_pd(tiny);
    for (; done + lanes <= end; done += lanes) {
        const __m256d denominator = _mm256_add_pd(_mm256_loadu_pd(r.predicted + done), guard);
        _mm256_storeu_pd(r.ratio + done, _mm256_div_pd(_mm256_loadu_pd(r.y + done), denominator));
    }
    if (end == r.n) {
        for (; done < end; ++done) {
            r.ratio[done] = r.y[done] / (r.predicted[done] + tiny);
        }
    }
}

/// Four rows' products of entries t .. t + 3 (those in each row's mask), turned so that
/// product[k] holds, lane by lane, each row's product of entry t + k.
struct Turned {
    __m256d product[lanes];
};

/// The four rows of one set of lanes: their weights and ratios from their first entry on.
struct LaneRows {
    const double* weights[lanes];
    const double* ratios[lanes];
    std::int64_t count[lanes];
};

Turned turn(const __m256d (&p)[lanes]) noexcept {
    const __m256d low01 = _mm256_unpacklo_pd(p[0], p[1]), high01 = _mm256_unpackhi_pd(p[0], p[1]);
    const __m256d low23 = _mm256_unpacklo_pd(p[2], p[3]), high23 = _mm256_unpackhi_pd(p[2], p[3]);
    return Turned{{_mm256_permute2f128_pd(low01, low23, 0x20), _mm256_permute2f128_pd(high01, high23, 0x20),
                   _mm256_permute2f128_pd(low01, low23, 0x31), _mm256_permute2f128_pd(high01, high23, 0x31)}};
}

Turned products(const LaneRows& rows, std::int64_t t) noexcept {
    __m256d p[lanes];
    for (int r = 0; r < lanes; ++r) {
        p[r] = _mm256_mul_pd(_mm256_loadu_pd(rows.weights[r] + t), _mm256_loadu_pd(rows.ratios[r] + t));
    }
    return turn(p);
}

/// As products, with +0.0 (the product of two masked zeros) for the entries past each row's
/// end. Those are never read: the ratios past a row are the ones the sweep has just stored.
Turned masked_products(const LaneRows& rows, std::int64_t t) noexcept {
    __m256d p[lanes];
    for (int r = 0; r < lanes; ++r) {
        const __m256i mask = lanes_between(0, rows.count[r] - t);
        p[r] = _mm256_mul_pd(masked_load(rows.weights[r], t, mask), masked_load(rows.ratios[r], t, mask));
    }
    return turn(p);
}

__m256d add_in_order(__m256d sum, const Turned& turned) noexcept {
    for (int k = 0; k < lanes; ++k) {
        sum = _mm256_add_pd(sum, turned.product[k]);
    }
    return sum;
}

/// The sums of one set of lanes from entry t on. A lane past its row's last entry adds the
/// product of two masked zeros, +0.0, which leaves every sum as it is: a sum that starts at
/// +0.0 never becomes -0.0 (only -0.0 + -0.0 gives that), and s + 0.0 is s for any other s.
__m256d finish_sums(const LaneRows& rows, std::int64_t t, __m256d sum) noexcept {
    const std::int64_t longest = most(most(rows.count[0], rows.count[1]), most(rows.count[2], rows.count[3]));
    for (; t < longest; t += lanes) {
        sum = add_in_order(sum, masked_products(rows, t));
    }
    return sum;
}

/// Estimate bins from their back projections: divided by the sensitivity when weighted (a NaN
/// or small one by 1e-12), kept as the correction, multiplied into the estimate.
void update_lanes(const BandedRuns& r, std::int64_t i, __m256d sum) noexcept {
    __m256d correction = sum;
    if (r.weighted) {
        const __m256d floor = _mm256_set1_pd(tiny), s = _mm256_loadu_pd(r.sensitivity + i);
        correction = _mm256_div_pd(correction, _mm256_blendv_pd(floor, s, _mm256_cmp_pd(s, floor, _CMP_GT_OQ)));
    }
    _mm256_storeu_pd(r.correction + i, correction);
    _mm256_storeu_pd(r.estimate + i, _mm256_mul_pd(_mm256_loadu_pd(r.estimate + i), correction));
}

void update_row(const BandedRuns& r, std::int64_t i, double sum) noexcept {
    double correction = sum;
    if (r.weighted) {
        const double s = r.sensitivity[i];
        correction = correction / (s > tiny ? s : tiny);
    }
    r.correction[i] = correction;
    r.estimate[i] = r.estimate[i] * correction;
}

/// Back projection and update of rows [first_row, first_row + rows), rows <= group; false, with
/// nothing updated, when one is no longer its planned run.
bool back_project_group(const BandedRuns& r, std::int64_t first_row, std::int64_t rows) noexcept {
    LaneRows set[sets];
    std::int64_t common = INT64_MAX;
    for (std::int64_t g = 0; g < group; ++g) {
        LaneRows& s = set[g / lanes];
        std::int64_t start = 0, count = 0;
        if (g < rows && !planned_run(r, first_row + g, start, count)) {
            return false;
        }
        const std::int64_t first = count > 0 ? r.first[first_row + g] : 0;
        s.weights[g % lanes] = r.values + start;
        s.ratios[g % lanes] = r.ratio + first;
        s.count[g % lanes] = count;  // a lane without a row has no entries
        common = least(common, count);
    }
    __m256d sum[sets];
    for (int s = 0; s < sets; ++s) {
        sum[s] = _mm256_setzero_pd();
    }
    std::int64_t t = 0;
    for (; t + lanes <= common; t += lanes) {
        for (int s = 0; s < sets; ++s) {
            sum[s] = add_in_order(sum[s], products(set[s], t));
        }
    }
    for (int s = 0; s < sets; ++s) {
        sum[s] = finish_sums(set[s], t, sum[s]);
    }
    if (rows == group) {
        for (int s = 0; s < sets; ++s) {
            update_lanes(r, first_row + s * lanes, sum[s]);
        }
        return true;
    }
    alignas(32) double sums[group];
    for (int s = 0; s < sets; ++s) {
        _mm256_store_pd(sums + s * lanes, sum[s]);
    }
    for (std::int64_t g = 0; g < rows; ++g) {
        update_row(r, first_row + g, sums[g]);
    }
    return true;
}

/// The group of rows from first_row reads only columns whose ratios are settled below `settled`.
bool group_ready(const BandedRuns& r, std::int64_t first_row, std::int64_t settled) noexcept {
    for (std::int64_t g = 0; g < group; ++g) {
        if (r.need[first_row + g] > settled) {
            return false;
        }
    }
    return true;
}

}  // namespace

Kernel banded_pass_avx2(const BandedRuns& r) noexcept {
    const std::int64_t n = r.n;
    for (std::int64_t j = 0; j < n; ++j) {
        r.predicted[j] = 0.0;
    }
    std::int64_t ratio_done = 0;  // ratio[j] is this pass's for j < ratio_done
    std::int64_t next_back = 0;   // rows below have been back-projected and updated
    for (std::int64_t i = 0; i < n;) {
        const std::int64_t rows = least(group, n - i);
        std::int64_t start[group], count[group];
        for (std::int64_t g = 0; g < rows; ++g) {
            if (!planned_run(r, i + g, start[g], count[g])) {
                return Kernel::forward;
            }
        }
        ForwardRow forward[group];
        for (std::int64_t g = 0; g < rows; ++g) {
            const std::int64_t first = count[g] > 0 ? r.first[i + g] : 0;
            forward[g] = ForwardRow{r.values + start[g], first, first + count[g], _mm256_set1_pd(r.estimate[i + g])};
        }
        for (std::int64_t g = 0; g < rows; ++g) {
            add_row(r.predicted, n, forward[g]);
        }
        i += rows;
        // Rows wait for the ratios settled a step before, not those just stored: their loads
        // then find the stores retired instead of straddling two still in the buffer.
        const std::int64_t settled = ratio_done;
        settle_ratios(r, ratio_done, r.ready[i - 1]);
        while (next_back + group <= i && group_ready(r, next_back, settled)) {
            if (!back_project_group(r, next_back, group)) {
                return Kernel::back_project_row;
            }
            next_back += group;
        }
    }
    settle_ratios(r, ratio_done, n);
    for (; next_back < n; next_back += group) {
        if (!back_project_group(r, next_back, least(group, n - next_back))) {
            return Kernel::back_project_row;
        }
    }
    return Kernel::none;
}

}  // namespace deconv
