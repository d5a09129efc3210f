// A line's counts in a channel as differences of its distribution function at the edges. The
// Gaussian's is Phi; the low tail's follows from dT/dx = (T - G) / (tau sigma), T and G the
// densities per unit x: the tail's integral is Phi's plus tau sigma T. Every derivative is then
// a difference of densities at the two edges.
#include "fitting/channel_counts.hpp"

#include <cmath>

#include "fitting/low_tail.hpp"

namespace deconv::fitting {
namespace {

const double SQRT_2PI = std::sqrt(2.0 * M_PI);

/// Phi(b) - Phi(a) for a <= b, from the side where the complements do not cancel.
double normal_mass(double a, double b) {
    const double root_half = std::sqrt(0.5);
    if (a >= 0.0) {
        return 0.5 * (std::erfc(a * root_half) - std::erfc(b * root_half));
    }
    if (b <= 0.0) {
        return 0.5 * (std::erfc(-b * root_half) - std::erfc(-a * root_half));
    }
    return 0.5 * (std::erf(b * root_half) - std::erf(a * root_half));
}

/// A line's standardised positions and Gaussian densities per unit x at a channel's two edges.
struct Edges {
    Edges(double low, double high, double centre, double width)
        : sigma(width), t_low((low - centre) / width), t_high((high - centre) / width),
          g_low(std::exp(-0.5 * t_low * t_low) / (width * SQRT_2PI)),
          g_high(std::exp(-0.5 * t_high * t_high) / (width * SQRT_2PI)) {}

    double sigma, t_low, t_high, g_low, g_high;
};

}  // namespace

double gaussian_counts(double low, double high, const double* q, double* derivative) {
    double area = q[0];
    Edges edge(low, high, q[1], std::exp(q[2]));
    double mass = normal_mass(edge.t_low, edge.t_high);
    if (derivative != nullptr) {
        derivative[0] = mass;
        derivative[1] = area * (edge.g_low - edge.g_high);
        derivative[2] = area * edge.sigma * (edge.t_low * edge.g_low - edge.t_high * edge.g_high);
    }
    return area * mass;
}

double tailed_counts(double low, double high, const double* q, double* derivative) {
    double area = q[0], eta = q[3], tau = std::exp(q[4]);
    Edges edge(low, high, q[1], std::exp(q[2]));
    double tail_low = low_tail(edge.t_low, tau, edge.sigma), tail_high = low_tail(edge.t_high, tau, edge.sigma);
    double gaussian_mass = normal_mass(edge.t_low, edge.t_high);
    // The tail's counts less the Gaussian's: what a share eta moved into the tail adds.
    double tail_excess = tau * edge.sigma * (tail_high - tail_low);
    double share = gaussian_mass + eta * tail_excess;
    if (derivative != nullptr) {
        // tau dT/dtau at an edge plus T: the tail excess's derivative by log tau, over tau sigma.
        auto by_log_tau = [&](double t, double tail, double gaussian) {
            return (gaussian - tail * (t * tau + 1.0)) / (tau * tau);
        };
        derivative[0] = share;
        derivative[1] = area * ((1.0 - eta) * (edge.g_low - edge.g_high) + eta * (tail_low - tail_high));
        derivative[2] = area * edge.sigma *
                        ((1.0 - eta) * (edge.t_low * edge.g_low - edge.t_high * edge.g_high) +
                         eta * (edge.t_low * tail_low - edge.t_high * tail_high));
        derivative[3] = area * tail_excess;
        derivative[4] = area * eta * tau * edge.sigma *
                        (by_log_tau(edge.t_high, tail_high, edge.g_high) - by_log_tau(edge.t_low, tail_low, edge.g_low));
    }
    return area * share;
}

}  // namespace deconv::fitting
