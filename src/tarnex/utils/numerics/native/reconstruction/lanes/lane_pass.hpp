// The banded sweep's pass in vector lanes, for the processors that have them.
//
// The lanes' code is built for a wider instruction set than the rest of the module, in its own
// translation unit that shares no inline code with the others, and is chosen once, at load,
// for the processor the module runs on. Its arithmetic is the scalar sweep's, operand for
// operand: lanes run across columns for the forward projection and the ratios (each column's
// sum still takes its rows in order) and across rows for the back projection (each lane one
// row's sum, in storage order); only the products are formed along a row, each on its own.
#pragma once
#include <cstdint>

#include "reconstruction/kernels/kernel.hpp"

namespace deconv {

/// The banded sweep's plan and arrays as plain memory: every row i a column run from first[i]
/// to need[i] (0 for an empty row), with ready[i] the columns below which no later row adds.
/// A pass adds rows [row_begin, row_end) to predictions already zeroed (and holding whatever
/// rows came before), back-projects and updates rows [row_begin, back_end), and touches only
/// the columns [column_begin, column_end), so that threads can run passes over blocks of rows
/// at once; the ratios it settles end at settle_end.
struct BandedRuns {
    std::int64_t row_begin = 0, row_end = 0, back_end = 0;
    std::int64_t column_begin = 0, column_end = 0, settle_end = 0;
    const std::int64_t* offsets = nullptr;  // row_end + 1 of them at least
    std::int64_t entry_limit = 0;           // entries below this lie in both entry arrays
    const double* values = nullptr;
    const std::int32_t* first = nullptr;
    const std::int32_t* need = nullptr;
    const std::int32_t* ready = nullptr;
    const double* y = nullptr;
    const double* sensitivity = nullptr;
    bool weighted = false;
    double* estimate = nullptr;
    double* predicted = nullptr;
    double* ratio = nullptr;
    double* correction = nullptr;
    bool prefetch = false;  // the values come from memory every pass: ask for them ahead
};

using LanePass = Kernel (*)(const BandedRuns&) noexcept;

/// The pass this processor runs in lanes, or null when it runs the scalar sweep: the widest it
/// has, chosen once, when the module is loaded. TARNEX_DECONVOLUTION_LANES=scalar in the
/// environment then keeps the scalar sweep, and =avx2 the 256-bit pass, so that tests can
/// compare them all on one machine.
LanePass lane_pass() noexcept;

/// One pass with 256-bit lanes (AVX2, no fused multiply-add); the scalar sweep's failures.
Kernel banded_pass_avx2(const BandedRuns& runs) noexcept;

/// One pass with 512-bit lanes (AVX-512 F, no fused multiply-add); the scalar sweep's failures.
Kernel banded_pass_avx512(const BandedRuns& runs) noexcept;

}  // namespace deconv
