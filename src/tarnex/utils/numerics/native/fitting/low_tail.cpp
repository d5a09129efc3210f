// The low-side tail of a line (the Gaussian-convolved exponential of germanium and
// scintillator fits); its derivatives follow from the Gaussian's, so the fitter writes them.
#include "fitting/low_tail.hpp"

#include <cmath>

namespace deconv::fitting {
namespace {

// erfc(z) underflows past z = 26.5; from here on erfcx is its asymptotic series, whose
// terms after EXPANSION_TERMS fall below a double's precision at this z.
constexpr double FAR_ABOVE = 26.0;
constexpr int EXPANSION_TERMS = 9;

/// exp(z^2) erfc(z) for z >= FAR_ABOVE: (1 / (z sqrt pi)) sum_k (-1)^k (2k - 1)!! / (2 z^2)^k.
double scaled_complement(double z) {
    double ratio = 1.0 / (2.0 * z * z);
    double term = 1.0, sum = 1.0;
    for (int k = 1; k < EXPANSION_TERMS; ++k) {
        term *= -(2.0 * k - 1.0) * ratio;
        sum += term;
    }
    return sum / (z * std::sqrt(M_PI));
}

}  // namespace

double low_tail(double t, double tau, double sigma) {
    double z = (t + 1.0 / tau) / std::sqrt(2.0);
    // Below FAR_ABOVE the exponent t / tau + 1 / (2 tau^2) stays below 677 whatever tau is.
    double blurred = z < FAR_ABOVE ? std::exp(t / tau + 0.5 / (tau * tau)) * std::erfc(z)
                                   : std::exp(-0.5 * t * t) * scaled_complement(z);
    return blurred / (2.0 * tau * sigma);
}

}  // namespace deconv::fitting
