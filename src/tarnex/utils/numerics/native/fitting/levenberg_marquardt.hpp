// Gaussians on a straight line, each with a low-side tail or none, fitted by Levenberg-Marquardt,
// one problem after another of a stack padded to one length: plain memory and numbers, no Python.
#pragma once
#include <cstdint>

namespace deconv::fitting {

/// A stack of `problems` fits, row-major: samples [problems][length], parameters
/// [problems][size] with size = 2 + 3 * peaks, laid out as [b0, b1, (area, centre, log sigma)...].
/// A sample's model is b0 + b1 * u + sum of area * step * Gaussian density at x; padding has
/// step 0 and weighs nothing (valid 0, fixed 0). With `tailed`, size = 2 + 5 * peaks, each peak
/// [area, centre, log sigma, eta, log tau] and its density (1 - eta) Gaussian + eta low_tail,
/// the tail's decay length tau sigma: the area is the line's whole, tail included. With
/// `binned`, each sample holds the density integrated over its channel, from x - step / 2 to
/// x + step / 2, in place of step times the density at x: lines a few channels wide or less.
struct Stack {
    std::int64_t problems = 0;
    std::int64_t length = 0;
    std::int64_t size = 0;
    bool tailed = false;
    bool binned = false;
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

/// What descend writes of each problem, row-major like the stack. The matrices and the cost are
/// those at the parameters in `p`, whatever the fit ended with (padding weighs nothing in them).
struct Results {
    double* p = nullptr;             // [problems][size]: the starts, replaced by the results
    std::int64_t* failed = nullptr;  // [problems]: 1 where the cost stopped being finite, else 0
    double* normal = nullptr;        // [problems][size][size]: J^T W J, W Poisson from the model or the fixed
    double* null_normal = nullptr;   // [problems][size][size]: J^T W J, W Poisson from the line alone or the fixed
    double* cost = nullptr;          // [problems]: sum of W (y - model)^2, W as in `normal`
};

/// Fits every problem from its start in results.p and fills `results`. Throws std::bad_alloc only.
void descend(const Stack& stack, const Results& results);

}  // namespace deconv::fitting
