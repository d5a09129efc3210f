// A detector line's low-energy tail: the density of an exponential on the low side of the
// centre, blurred by the line's Gaussian, and its derivatives.
#pragma once

namespace deconv::fitting {

/// The tail density at t = (x - centre) / sigma for a decay length tau * sigma:
///   exp(t / tau + 1 / (2 tau^2)) erfc((t + 1 / tau) / sqrt 2) / (2 tau sigma),
/// of unit area, written as exp(-t^2 / 2) erfcx((t + 1 / tau) / sqrt 2) / (2 tau sigma) far
/// above the centre, where the first form's two factors would overflow and underflow.
double low_tail(double t, double tau, double sigma);

}  // namespace deconv::fitting
