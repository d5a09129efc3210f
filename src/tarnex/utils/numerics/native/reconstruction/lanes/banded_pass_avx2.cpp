// The banded sweep's pass in 256-bit lanes, the vector operations of lane_sweep.hpp's pass.
// Built with AVX2 and without fused multiply-add; everything here but the entry has internal
// linkage, so no code built for AVX2 can stand in for another file's.
//
// Forward: each row in blocks of four columns aligned on the column number, so that a row's
// loads of predicted meet the previous row's stores whole and the store buffer forwards them.
// Back projection: eight rows at a time, a lane a row, the products of four entries of each row
// taken along the row and turned across the lanes.
#include <immintrin.h>

#include <cstdint>

#include "reconstruction/lanes/lane_sweep.hpp"

namespace deconv {
namespace {

constexpr std::int64_t lanes = 4;
constexpr std::int64_t sets = 2;  // sets of lanes back-projected at a time, each its own chains
constexpr std::int64_t group = sets * lanes;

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

/// The columns a pass may touch: other threads may be adding into the columns beside them.
struct Columns {
    std::int64_t begin, end;
};

/// Block j0 of one row, partly covered. A block reaching outside the pass's columns is added
/// element by element, so that nothing past them (nor past the end of predicted) is touched.
void add_block_masked(double* predicted, Columns columns, const ForwardRow& row, std::int64_t j0) noexcept {
    if (j0 < columns.begin || j0 + lanes > columns.end) {
        for (std::int64_t j = most(j0, row.first); j < least(row.end, j0 + lanes); ++j) {
            predicted[j] = _mm256_cvtsd_f64(row.bin) * row.weights[j - row.first] + predicted[j];
        }
        return;
    }
    _mm256_storeu_pd(predicted + j0, add_masked(_mm256_loadu_pd(predicted + j0), row, j0));
}

/// The forward projection of one row.
void add_row(double* predicted, Columns columns, const ForwardRow& row) noexcept {
    if (row.end == row.first) {
        return;
    }
    std::int64_t j = row.first & ~(lanes - 1);
    if (j < row.first || j + lanes > row.end) {
        add_block_masked(predicted, columns, row, j);
        j += lanes;
    }
    for (; j + lanes <= row.end; j += lanes) {
        _mm256_storeu_pd(predicted + j, add_whole(_mm256_loadu_pd(predicted + j), row, j));
    }
    if (j < row.end) {
        add_block_masked(predicted, columns, row, j);
    }
}

/// Four rows' products of entries t .. t + 3 (those in each row's mask), turned so that
/// product[k] holds, lane by lane, each row's product of entry t + k.
struct Turned {
    __m256d product[lanes];
};

using Rows = LaneRows<lanes>;

Turned turn(const __m256d (&p)[lanes]) noexcept {
    const __m256d low01 = _mm256_unpacklo_pd(p[0], p[1]), high01 = _mm256_unpackhi_pd(p[0], p[1]);
    const __m256d low23 = _mm256_unpacklo_pd(p[2], p[3]), high23 = _mm256_unpackhi_pd(p[2], p[3]);
    return Turned{{_mm256_permute2f128_pd(low01, low23, 0x20), _mm256_permute2f128_pd(high01, high23, 0x20),
                   _mm256_permute2f128_pd(low01, low23, 0x31), _mm256_permute2f128_pd(high01, high23, 0x31)}};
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

/// Rows [i, i + rows) added to the predictions, one after the other.
bool add_rows(const BandedRuns& r, std::int64_t i, std::int64_t rows) noexcept {
    std::int64_t start[group], count[group];
    for (std::int64_t g = 0; g < rows; ++g) {
        if (!planned_run(r, i + g, start[g], count[g])) {
            return false;
        }
    }
    ForwardRow forward[group];
    for (std::int64_t g = 0; g < rows; ++g) {
        const std::int64_t first = count[g] > 0 ? r.first[i + g] : 0;
        forward[g] = ForwardRow{r.values + start[g], first, first + count[g], _mm256_set1_pd(r.estimate[i + g])};
    }
    for (std::int64_t g = 0; g < rows; ++g) {
        add_row(r.predicted, Columns{r.column_begin, r.column_end}, forward[g]);
    }
    return true;
}

struct Avx2 {
    using Vector = __m256d;
    using Turned = deconv::Turned;
    static constexpr int lanes = deconv::lanes, sets = deconv::sets;
    static constexpr std::int64_t forward_rows = group;
    static bool forward(const BandedRuns& r, std::int64_t i, std::int64_t rows) noexcept { return add_rows(r, i, rows); }
    static Vector zero() noexcept { return _mm256_setzero_pd(); }
    static Vector splat(double x) noexcept { return _mm256_set1_pd(x); }
    static Vector load(const double* p) noexcept { return _mm256_loadu_pd(p); }
    static void store(double* p, Vector v) noexcept { _mm256_storeu_pd(p, v); }
    static void store_aligned(double* p, Vector v) noexcept { _mm256_store_pd(p, v); }
    static Vector add(Vector a, Vector b) noexcept { return _mm256_add_pd(a, b); }
    static Vector divide(Vector a, Vector b) noexcept { return _mm256_div_pd(a, b); }
    static bool lane_rows(const BandedRuns& r, std::int64_t i, std::int64_t rows, Rows& set) noexcept {
        return planned_lane_rows(r, i, rows, set);
    }
    static Vector multiply(Vector a, Vector b) noexcept { return _mm256_mul_pd(a, b); }
    static Vector tail_load(const double* base, std::int64_t t, std::int64_t left) noexcept {
        return masked_load(base, t, lanes_between(0, left));
    }
    static Turned turn(const Vector (&p)[lanes]) noexcept { return deconv::turn(p); }
    static void update_lanes(const BandedRuns& r, std::int64_t i, Vector sum) noexcept { deconv::update_lanes(r, i, sum); }
};

}  // namespace

Kernel banded_pass_avx2(const BandedRuns& r) noexcept { return banded_pass<Avx2>(r); }

}  // namespace deconv
