// The loop of ML-EM passes, the one place that counts them and asks whether to stop, and a
// pass by the five kernels.
#pragma once
#include <cstdint>

#include "reconstruction/threads/interruption.hpp"
#include "reconstruction/kernels/kernels.hpp"
#include "reconstruction/kernels/problem.hpp"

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

/// `iterations` passes, pass(k) running pass k = 1, 2, ...; the first failing kernel ends
/// them. Between two passes `interruption` may end them early, with no failure. A count of 0
/// or less runs none.
template <class Pass>
Kernel run_passes(std::int32_t iterations, Interruption& interruption, Pass&& pass) noexcept {
    for (std::int64_t k = 1; k <= iterations; ++k) {
        const Kernel failed = pass(k);
        if (failed != Kernel::none) {
            return failed;
        }
        if (k < iterations && interruption.requested()) {
            return Kernel::none;
        }
    }
    return Kernel::none;
}

}  // namespace deconv
