// The names of the pass's kernels, as statuses, and the guard both divisions share: plain
// values, so that code built for another instruction set can include them without sharing code.
#pragma once

namespace deconv {

enum class Kernel { none, forward, compute_ratio, back_project_row, apply_sensitivity, multiply_update };

/// Added to every prediction before the ratio's division, and the floor of every sensitivity.
inline constexpr double tiny = 1e-12;

}  // namespace deconv
