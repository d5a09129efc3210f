// richardson_lucy_cy's resolution law: a FWHM of sqrt(x)*k*x at position x, as a Gaussian sigma.
#pragma once
#include <cmath>
#include <cstdint>

#include "reconstruction/strided.hpp"

namespace deconv {

/// 2*sqrt(2*ln 2), the FWHM of a Gaussian over its sigma, in exactly this order of operations.
inline double compute_fwhm_to_sigma() noexcept {
    const double t = std::log(2.0);
    const double u = t + t;
    const double s = std::sqrt(u);
    return s + s;
}

/*
 * The sigma of each sample: ((sqrt(x_i) * k) * x_i) / fwhm_to_sigma, in increasing i.
 *
 *   x[samples or more]        positions
 *   sigmas[samples or more]   output
 *
 * False at the first i outside x or sigmas, the sigmas before it written. Cost: O(samples).
 */
inline bool fill_sigmas(Strided<const double> x, std::int64_t samples, double k, double fwhm_to_sigma,
                        Strided<double> sigmas) noexcept {
    for (std::int64_t i = 0; i < samples; ++i) {
        if (i >= x.length || i >= sigmas.length) {
            return false;
        }
        const double xi = x.load(i);
        sigmas.store(i, ((std::sqrt(xi) * k) * xi) / fwhm_to_sigma);
    }
    return true;
}

}  // namespace deconv
