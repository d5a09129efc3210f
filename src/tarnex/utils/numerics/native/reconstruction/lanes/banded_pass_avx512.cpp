// The banded sweep's pass in 512-bit lanes, the vector operations of lane_sweep.hpp's pass.
// Built with AVX-512 (F) and no contraction into fused multiply-add; everything here but the
// entry has internal linkage, so no code built for AVX-512 can stand in for another file's.
//
// Forward: eight rows at a time, block of eight columns by block (aligned on the column
// number), each block held in a register while the rows are added to it in order, so that
// short rows do not wait on the store of the row before. Back projection: sixteen rows, a lane
// a row, the products of eight entries of each row taken along the row and turned across the
// lanes by three rounds of shuffles.
//
// GCC 12's own AVX-512 headers start the results of unpacks and lane shuffles from an undefined
// vector, which its flow analysis then reports as maybe uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <cstdint>

#include "reconstruction/lanes/lane_sweep.hpp"

namespace deconv {
namespace {

constexpr std::int64_t lanes = 8;
constexpr std::int64_t sets = 2;  // sets of lanes back-projected at a time, each its own chains
constexpr std::int64_t forward_group = 8;  // rows added to a block in a register, one after the other

/// Lanes l with low <= l < high, as a mask.
[[gnu::always_inline]] inline __mmask8 lanes_between(std::int64_t low, std::int64_t high) noexcept {
    const __m512i lane = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
    const __mmask8 above = _mm512_cmpge_epi64_mask(lane, _mm512_set1_epi64(low));
    return _mm512_mask_cmplt_epi64_mask(above, lane, _mm512_set1_epi64(high));
}

/// The eight doubles from base + offset, those outside the mask read as +0.0 and never touched.
[[gnu::always_inline]] inline __m512d masked_load(const double* base, std::int64_t offset, __mmask8 mask) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(base) + static_cast<std::uintptr_t>(offset) * sizeof(double);
    return _mm512_maskz_loadu_pd(mask, reinterpret_cast<const double*>(at));
}

/// The rows of one forward group: where their weights would sit for column 0 (a row's weight
/// of column j is at base + j), their columns [first, end), and their estimate bins.
struct GroupRows {
    std::uintptr_t base[forward_group];
    std::int64_t first[forward_group];
    std::int64_t end[forward_group];
    double bin[forward_group];
    std::int64_t rows = 0;
    std::int64_t low = 0;   // the first block's column
    std::int64_t high = 0;  // past the last column of any row
    std::int64_t inner_low = 0, inner_high = 0;  // the columns that every row of the group covers
};

/// Eight rows' runs, a lane a row: where each starts, its first column (0 for an empty row) and
/// its entries.
struct Runs {
    __m512i start;
    __m512i first;
    __m512i count;
};

/// Rows [i, i + rows) (rows <= 8; the lanes past them empty) when each is still the column run
/// of the plan: planned_run's checks in lanes, the matrix read again each pass since another
/// thread may have rewritten it.
[[gnu::always_inline]] inline bool planned_runs(const BandedRuns& r, std::int64_t i, std::int64_t rows,
                                                Runs& runs) noexcept {
    const __mmask8 inside = lanes_between(0, rows);
    const __m512i zero = _mm512_setzero_si512();
    const __m512i s = _mm512_maskz_loadu_epi64(inside, r.offsets + i);
    const __m512i e = _mm512_maskz_loadu_epi64(inside, r.offsets + i + 1);
    const auto wide = [&](const std::int32_t* column) {
        return _mm512_cvtepi32_epi64(_mm512_castsi512_si256(_mm512_maskz_loadu_epi32(inside, column + i)));
    };
    const __m512i need = wide(r.need), column = wide(r.first);
    const __m512i count = _mm512_mask_sub_epi64(zero, _mm512_cmpgt_epi64_mask(need, zero), need, column);
    const __mmask8 bad = _mm512_cmplt_epi64_mask(s, zero) | _mm512_cmplt_epi64_mask(e, s) |
                         _mm512_cmpgt_epi64_mask(e, _mm512_set1_epi64(r.entry_limit)) |
                         _mm512_cmpneq_epi64_mask(_mm512_sub_epi64(e, s), count);
    runs = Runs{s, _mm512_maskz_mov_epi64(_mm512_cmpgt_epi64_mask(count, zero), column), count};
    return bad == 0;
}

/// The addresses of `base`'s elements at the lanes' positions.
[[gnu::always_inline]] inline __m512i addresses(const double* base, __m512i at) noexcept {
    const auto origin = static_cast<long long>(reinterpret_cast<std::uintptr_t>(base));
    return _mm512_add_epi64(_mm512_set1_epi64(origin), _mm512_slli_epi64(at, 3));
}

/// The first column of the nonempty rows (mask not empty): in a band, the first row's, which
/// one comparison confirms more quickly than a reduction finds it.
[[gnu::always_inline]] inline std::int64_t least_first(__mmask8 nonempty, __m512i first) noexcept {
    const __m512i first_row = _mm512_broadcastq_epi64(_mm512_castsi512_si128(first));
    if ((nonempty & 1) != 0 && _mm512_mask_cmplt_epi64_mask(nonempty, first, first_row) == 0) {
        return _mm_cvtsi128_si64(_mm512_castsi512_si128(first));
    }
    return _mm512_mask_reduce_min_epi64(nonempty, first);
}

/// One past the last column of the nonempty rows (mask not empty): in a band, the last row's.
[[gnu::always_inline]] inline std::int64_t most_end(__mmask8 nonempty, std::int64_t rows, __m512i end) noexcept {
    const __m512i last_row = _mm512_permutexvar_epi64(_mm512_set1_epi64(rows - 1), end);
    if (((nonempty >> (rows - 1)) & 1) != 0 && _mm512_mask_cmpgt_epi64_mask(nonempty, end, last_row) == 0) {
        return _mm_cvtsi128_si64(_mm512_castsi512_si128(last_row));
    }
    return _mm512_mask_reduce_max_epi64(nonempty, end);
}

/// The columns that every row of the group covers, when they are those a band gives (the last
/// row's first to the first row's end), which two comparisons confirm; none otherwise.
[[gnu::always_inline]] inline void inner_columns(__mmask8 nonempty, std::int64_t rows, __m512i first, __m512i end,
                                                 GroupRows& g) noexcept {
    const __m512i last_first = _mm512_permutexvar_epi64(_mm512_set1_epi64(rows - 1), first);
    const __m512i first_end = _mm512_broadcastq_epi64(_mm512_castsi512_si128(end));
    const bool banded = nonempty == static_cast<__mmask8>((1u << rows) - 1) &&
                        _mm512_mask_cmpgt_epi64_mask(nonempty, first, last_first) == 0 &&
                        _mm512_mask_cmplt_epi64_mask(nonempty, end, first_end) == 0;
    g.inner_low = banded ? _mm_cvtsi128_si64(_mm512_castsi512_si128(last_first)) : 0;
    g.inner_high = banded ? _mm_cvtsi128_si64(_mm512_castsi512_si128(first_end)) : 0;
}

/// The forward group's rows from row i on (at most forward_group, one a lane); false when one
/// is no longer its run.
bool gather_rows(const BandedRuns& r, std::int64_t i, std::int64_t rows, GroupRows& g) noexcept {
    static_assert(forward_group == lanes);
    Runs runs;
    if (!planned_runs(r, i, rows, runs)) {
        return false;
    }
    const __mmask8 nonempty = _mm512_cmpgt_epi64_mask(runs.count, _mm512_setzero_si512());
    const __m512i end = _mm512_add_epi64(runs.first, runs.count);
    _mm512_storeu_si512(g.base, addresses(r.values, _mm512_sub_epi64(runs.start, runs.first)));
    _mm512_storeu_si512(g.first, runs.first);
    _mm512_storeu_si512(g.end, end);
    _mm512_storeu_pd(g.bin, _mm512_maskz_loadu_pd(lanes_between(0, rows), r.estimate + i));
    g.rows = rows;
    g.low = nonempty ? least_first(nonempty, runs.first) & ~(lanes - 1) : r.column_end;
    g.high = nonempty ? most_end(nonempty, rows, end) : 0;
    inner_columns(nonempty, rows, runs.first, end, g);
    return true;
}

/// The group's column bounds in lanes, so that a row's mask over a block is two comparisons.
struct GroupBounds {
    __m512i first[forward_group];
    __m512i count[forward_group];
};

[[gnu::always_inline]] inline GroupBounds bounds_of(const GroupRows& g, std::int64_t rows) noexcept {
    GroupBounds b;
    for (std::int64_t k = 0; k < rows; ++k) {
        b.first[k] = _mm512_set1_epi64(g.first[k]);
        b.count[k] = _mm512_set1_epi64(g.end[k] - g.first[k]);
    }
    return b;
}

/// predicted[j0 .. j0 + 8) plus each of the first `rows` rows' products there, row after row,
/// the lanes outside a row kept as they are.
[[gnu::always_inline]] inline __m512d add_rows(__m512d p, const GroupRows& g, const GroupBounds& b,
                                               std::int64_t rows, std::int64_t j0) noexcept {
    const __m512i columns = _mm512_add_epi64(_mm512_set1_epi64(j0), _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7));
    for (std::int64_t k = 0; k < rows; ++k) {
        // first <= column < end as one unsigned comparison: columns before the row wrap high.
        const __mmask8 mask = _mm512_cmplt_epu64_mask(_mm512_sub_epi64(columns, b.first[k]), b.count[k]);
        const auto at = g.base[k] + static_cast<std::uintptr_t>(j0) * sizeof(double);
        const __m512d w = _mm512_maskz_loadu_pd(mask, reinterpret_cast<const double*>(at));
        p = _mm512_mask_add_pd(p, mask, _mm512_mul_pd(_mm512_set1_pd(g.bin[k]), w), p);
    }
    return p;
}

/// As add_rows, for a block inside every row of the group: no lane to leave out.
[[gnu::always_inline]] inline __m512d add_whole_rows(__m512d p, const GroupRows& g, std::int64_t rows,
                                                     std::int64_t j0) noexcept {
    for (std::int64_t k = 0; k < rows; ++k) {
        const auto at = g.base[k] + static_cast<std::uintptr_t>(j0) * sizeof(double);
        p = _mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(g.bin[k]), _mm512_loadu_pd(reinterpret_cast<const double*>(at))), p);
    }
    return p;
}

/// Block j0 of the group's rows where it reaches outside the pass's columns (other threads may
/// be adding into the columns beside them): only the lanes inside are loaded and stored.
[[gnu::always_inline]] inline void add_rows_masked(double* predicted, std::int64_t begin, std::int64_t end,
                                                   const GroupRows& g, const GroupBounds& b, std::int64_t rows,
                                                   std::int64_t j0) noexcept {
    const __mmask8 inside = lanes_between(begin - j0, end - j0);
    _mm512_mask_storeu_pd(predicted + j0, inside, add_rows(masked_load(predicted, j0, inside), g, b, rows, j0));
}

/// The forward projection of `rows` rows of the group, block by block over the columns they
/// cover, each block held in a register while the rows are added to it in order.
[[gnu::always_inline]] inline void add_rows_by_block(const BandedRuns& r, const GroupRows& g,
                                                     std::int64_t rows) noexcept {
    // Locals, since a vector store may alias anything and would have them read again.
    double* const predicted = r.predicted;
    const std::int64_t begin = r.column_begin, end = r.column_end, high = g.high;
    const GroupBounds b = bounds_of(g, rows);
    std::int64_t j0 = g.low;
    if (j0 < high && j0 < begin) {
        add_rows_masked(predicted, begin, end, g, b, rows, j0);
        j0 += lanes;
    }
    const std::int64_t inner_low = g.inner_low, inner_high = least(g.inner_high, end);
    for (; j0 < high && j0 + lanes <= end && j0 < inner_low; j0 += lanes) {
        _mm512_storeu_pd(predicted + j0, add_rows(_mm512_loadu_pd(predicted + j0), g, b, rows, j0));
    }
    for (; j0 + lanes <= inner_high; j0 += lanes) {
        _mm512_storeu_pd(predicted + j0, add_whole_rows(_mm512_loadu_pd(predicted + j0), g, rows, j0));
    }
    for (; j0 < high && j0 + lanes <= end; j0 += lanes) {
        _mm512_storeu_pd(predicted + j0, add_rows(_mm512_loadu_pd(predicted + j0), g, b, rows, j0));
    }
    if (j0 < high) {  // the last block, past the end of the columns
        add_rows_masked(predicted, begin, end, g, b, rows, j0);
    }
}

/// The forward projection of the group: a whole group's rows in a loop of fixed length.
void add_group(const BandedRuns& r, const GroupRows& g) noexcept {
    if (g.rows == forward_group) {
        add_rows_by_block(r, g, forward_group);
    } else {
        add_rows_by_block(r, g, g.rows);
    }
}

/// Eight rows' products of entries t .. t + 7 (those in each row's mask), turned so that
/// product[k] holds, lane by lane, each row's product of entry t + k.
struct Turned {
    __m512d product[lanes];
};

using Rows = LaneRows<lanes>;

[[gnu::always_inline]] inline Turned turn(const __m512d (&p)[lanes]) noexcept {
    // Pairs of rows interleaved, then pairs of pairs, then the halves of four rows each.
    __m512d pairs[lanes];
    for (int k = 0; k < lanes; k += 2) {
        pairs[k] = _mm512_unpacklo_pd(p[k], p[k + 1]);
        pairs[k + 1] = _mm512_unpackhi_pd(p[k], p[k + 1]);
    }
    const __m512i even = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
    const __m512i odd = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
    __m512d quads[lanes];
    for (int half = 0; half < 2; ++half) {
        const int at = 4 * half;
        quads[at + 0] = _mm512_permutex2var_pd(pairs[at + 0], even, pairs[at + 2]);  // entries 0 and 4
        quads[at + 1] = _mm512_permutex2var_pd(pairs[at + 0], odd, pairs[at + 2]);   // 2 and 6
        quads[at + 2] = _mm512_permutex2var_pd(pairs[at + 1], even, pairs[at + 3]);  // 1 and 5
        quads[at + 3] = _mm512_permutex2var_pd(pairs[at + 1], odd, pairs[at + 3]);   // 3 and 7
    }
    Turned turned;
    constexpr int entry_of_quad[4] = {0, 2, 1, 3};
    for (int q = 0; q < 4; ++q) {
        turned.product[entry_of_quad[q]] = _mm512_shuffle_f64x2(quads[q], quads[q + 4], 0x44);
        turned.product[entry_of_quad[q] + 4] = _mm512_shuffle_f64x2(quads[q], quads[q + 4], 0xEE);
    }
    return turned;
}

/// Estimate bins from their back projections: divided by the sensitivity when weighted (a NaN
/// or small one by 1e-12), kept as the correction, multiplied into the estimate.
void update_lanes(const BandedRuns& r, std::int64_t i, __m512d sum) noexcept {
    __m512d correction = sum;
    if (r.weighted) {
        const __m512d floor = _mm512_set1_pd(tiny), s = _mm512_loadu_pd(r.sensitivity + i);
        correction = _mm512_div_pd(correction, _mm512_mask_blend_pd(_mm512_cmp_pd_mask(s, floor, _CMP_GT_OQ), floor, s));
    }
    _mm512_storeu_pd(r.correction + i, correction);
    _mm512_storeu_pd(r.estimate + i, _mm512_mul_pd(_mm512_loadu_pd(r.estimate + i), correction));
}

/// Rows [i, i + rows) added to the predictions, a group of forward_group rows at a time.
bool add_rows(const BandedRuns& r, std::int64_t i, std::int64_t rows) noexcept {
    GroupRows forward;
    if (!gather_rows(r, i, rows, forward)) {
        return false;
    }
    add_group(r, forward);
    return true;
}

struct Avx512 {
    using Vector = __m512d;
    using Turned = deconv::Turned;
    static constexpr int lanes = deconv::lanes, sets = deconv::sets;
    static constexpr std::int64_t forward_rows = forward_group;
    static bool forward(const BandedRuns& r, std::int64_t i, std::int64_t rows) noexcept { return add_rows(r, i, rows); }
    static Vector zero() noexcept { return _mm512_setzero_pd(); }
    static Vector splat(double x) noexcept { return _mm512_set1_pd(x); }
    static Vector load(const double* p) noexcept { return _mm512_loadu_pd(p); }
    static void store(double* p, Vector v) noexcept { _mm512_storeu_pd(p, v); }
    static void store_aligned(double* p, Vector v) noexcept { _mm512_store_pd(p, v); }
    static Vector add(Vector a, Vector b) noexcept { return _mm512_add_pd(a, b); }
    static Vector divide(Vector a, Vector b) noexcept { return _mm512_div_pd(a, b); }
    static bool lane_rows(const BandedRuns& r, std::int64_t i, std::int64_t rows, Rows& set) noexcept {
        Runs runs;
        if (!planned_runs(r, i, rows, runs)) {
            return false;
        }
        _mm512_storeu_si512(set.weights, addresses(r.values, runs.start));
        _mm512_storeu_si512(set.ratios, addresses(r.ratio, runs.first));
        _mm512_storeu_si512(set.count, runs.count);
        return true;
    }
    static Vector multiply(Vector a, Vector b) noexcept { return _mm512_mul_pd(a, b); }
    static Vector tail_load(const double* base, std::int64_t t, std::int64_t left) noexcept {
        return masked_load(base, t, lanes_between(0, left));
    }
    static Turned turn(const Vector (&p)[lanes]) noexcept { return deconv::turn(p); }
    static void update_lanes(const BandedRuns& r, std::int64_t i, Vector sum) noexcept { deconv::update_lanes(r, i, sum); }
};

}  // namespace

Kernel banded_pass_avx512(const BandedRuns& r) noexcept { return banded_pass<Avx512>(r); }

}  // namespace deconv
