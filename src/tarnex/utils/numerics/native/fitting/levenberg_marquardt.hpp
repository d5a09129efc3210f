// Gaussians on a straight line fitted by Levenberg-Marquardt, one problem after another of a
// stack padded to one length: plain memory and numbers, no Python.
#pragma once
#include <cstdint>

namespace deconv::fitting {

/// A stack of `problems` fits, row-major: samples [problems][length], parameters
/// [problems][size] with size = 2 + 3 * peaks, laid out as [b0, b1, (area, centre, log sigma)...].
/// A sample's model is b0 + b1 * u + sum of area * step * Gaussian density at x; padding has
/// step 0 and weighs nothing (valid 0, fixed 0).
struct Stack {
    std::int64_t problems = 0;
    std::int64_t length = 0;
    std::int64_t size = 0;
    const double* x = nullptr;
    const double* u = nullptr;
    const double* step = nullptr;
    const double* valid = nullptr;
    const double* fixed = nullptr;  // 1 / variance of each sample; null: Poisson weights from the model
    const double* y = nullptr;
    const double* lower = nullptr;
    const double* upper = nullptr;
    double min_variance = 1.0;  // the least variance a Poisson weight uses
};

/// Fits every problem from its start in `p` and leaves its result there; `failed[i]` is 1
/// where the cost stopped being finite, else 0. Throws std::bad_alloc only.
void descend(const Stack& stack, double* p, std::int64_t* failed);

}  // namespace deconv::fitting
