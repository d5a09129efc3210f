// Levenberg-Marquardt on Gaussians (with low-side tails or none) over a straight line, with Poisson
// weights renewed from the model until the parameters settle (which approaches the Poisson
// maximum likelihood).
#include "fitting/levenberg_marquardt.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "fitting/channel_counts.hpp"
#include "fitting/low_tail.hpp"

namespace deconv::fitting {
namespace {

// Each fit is weighted least squares with the weights renewed from the model at most
// RENEWALS times; it has settled when no parameter moved by more than SETTLED of itself or
// SETTLED_DEVIATIONS of its standard deviation since the last renewal (a slope near zero
// never settles relative to itself).
constexpr std::int64_t RENEWALS = 4;
constexpr double SETTLED = 1e-5;
constexpr double SETTLED_DEVIATIONS = 1e-3;
// For each weighting: converged when an iteration lowers the cost by no more than TOLERANCE of
// it (FIRST_TOLERANCE for the first Poisson weighting, which is always renewed: near its minimum
// is enough), or when neither the step tried nor the one the quadratic model predicts would; at
// most ITERATIONS steps.
constexpr double TOLERANCE = 1e-7;
constexpr double FIRST_TOLERANCE = 1e-4;
constexpr std::int64_t ITERATIONS = 100;
// The cost is a chi-square: a fall below SMALLEST_GAIN moves the parameters by a few hundredths
// of their standard deviations at most, however large the cost (a crawl along the valley of a
// degenerate fit, two peaks on one spot, would otherwise take every step it is allowed).
constexpr double SMALLEST_GAIN = 1e-3;
// Damping, relative to the normal matrix's diagonal, starts at FIRST_DAMPING; past MOST_DAMPING
// no downhill step is left.
constexpr double FIRST_DAMPING = 1e-3;
constexpr double LEAST_DAMPING = 1e-12;
constexpr double MOST_DAMPING = 1e12;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
const double SQRT_2PI = std::sqrt(2.0 * M_PI);

using Index = std::int64_t;

/// One problem's samples and bounds, and the working memory its descent reuses.
class Problem {
public:
    Problem(const Stack& stack)
        : stack_(stack), n_(stack.length), m_(stack.size), per_peak_(stack.tailed ? 5 : 3),
          peaks_((stack.size - 2) / per_peak_),
          jac_(static_cast<std::size_t>(n_ * m_)), model_(static_cast<std::size_t>(n_)),
          line_(static_cast<std::size_t>(n_)), weight_(static_cast<std::size_t>(n_)),
          residual_(static_cast<std::size_t>(n_)), trial_residual_(static_cast<std::size_t>(n_)),
          normal_(static_cast<std::size_t>(m_ * m_)),
          scaled_(static_cast<std::size_t>(m_ * m_)), gradient_(static_cast<std::size_t>(m_)),
          rhs_(static_cast<std::size_t>(m_)), z_(static_cast<std::size_t>(m_)),
          root_(static_cast<std::size_t>(m_)), free_(static_cast<std::size_t>(m_)),
          trial_(static_cast<std::size_t>(m_)), anchor_(static_cast<std::size_t>(m_)),
          pivot_(static_cast<std::size_t>(m_)) {}

    /// Fits problem `row` from the start in p (its result left there); true when it failed.
    bool fit(Index row, double* p);
    /// Problem `row`'s normal matrices and cost at p (the fit's result) into `results`.
    void summarise(Index row, const double* p, const Results& results);

private:
    void select(Index row);
    void evaluate(const double* p, bool with_jacobian);
    double peak(Index i, const double* q, double* derivative) const;
    double gaussian_peak(Index i, const double* q, double* derivative) const;
    double tailed_peak(Index i, const double* q, double* derivative) const;
    void weigh(const std::vector<double>& model);
    double cost_of(const std::vector<double>& residual) const;
    void normal_equations();
    double damped_step(const double* p, double damping);
    bool solve();
    bool settled(const double* p) const;

    const Stack& stack_;
    Index n_, m_, per_peak_, peaks_;
    const double *x_ = nullptr, *u_ = nullptr, *step_ = nullptr, *valid_ = nullptr, *fixed_ = nullptr,
                 *y_ = nullptr, *lower_ = nullptr, *upper_ = nullptr;
    std::vector<double> jac_, model_, line_, weight_, residual_, trial_residual_, normal_, scaled_, gradient_,
        rhs_, z_, root_, free_, trial_, anchor_;
    std::vector<Index> pivot_;
};

void Problem::select(Index row) {
    Index samples = row * n_, parameters = row * m_;
    x_ = stack_.x + samples;
    u_ = stack_.u + samples;
    step_ = stack_.step + samples;
    valid_ = stack_.valid + samples;
    fixed_ = stack_.fixed == nullptr ? nullptr : stack_.fixed + samples;
    y_ = stack_.y + samples;
    lower_ = stack_.lower + parameters;
    upper_ = stack_.upper + parameters;
}

/// The model at p into model_, its line alone into line_, and with_jacobian its derivatives into
/// jac_ (row-major, a row a sample).
void Problem::evaluate(const double* p, bool with_jacobian) {
    for (Index i = 0; i < n_; ++i) {
        double line = p[0] + p[1] * u_[i];
        double peaks = 0.0;
        double* row = jac_.data() + i * m_;
        for (Index k = 0; k < peaks_; ++k) {
            const double* q = p + 2 + per_peak_ * k;
            peaks += peak(i, q, with_jacobian ? row + 2 + per_peak_ * k : nullptr);
        }
        if (with_jacobian) {
            row[0] = 1.0;
            row[1] = u_[i];
        }
        model_[static_cast<std::size_t>(i)] = line + peaks;
        line_[static_cast<std::size_t>(i)] = line;
    }
}

/// Peak q's counts at sample i, of the stack's kind, its derivatives into `derivative` unless null.
/// Binned, the channel's edges lie half its step either side of x (padding, of step 0, holds none).
double Problem::peak(Index i, const double* q, double* derivative) const {
    if (stack_.binned) {
        double low = x_[i] - 0.5 * step_[i], high = x_[i] + 0.5 * step_[i];
        return stack_.tailed ? tailed_counts(low, high, q, derivative) : gaussian_counts(low, high, q, derivative);
    }
    return stack_.tailed ? tailed_peak(i, q, derivative) : gaussian_peak(i, q, derivative);
}

/// Peak q = [area, centre, log sigma]'s counts at sample i, its derivatives into `derivative`
/// unless null.
double Problem::gaussian_peak(Index i, const double* q, double* derivative) const {
    double area = q[0], centre = q[1], sigma = std::exp(q[2]);
    double t = (x_[i] - centre) / sigma;
    double shape = step_[i] * std::exp(-0.5 * t * t) / (sigma * SQRT_2PI);
    double counts = shape * area;
    if (derivative != nullptr) {
        derivative[0] = shape;
        derivative[1] = counts * t / sigma;
        derivative[2] = counts * (t * t - 1.0);  // d/d(log sigma) = sigma d/d(sigma)
    }
    return counts;
}

/// Peak q = [area, centre, log sigma, eta, log tau]'s counts at sample i, a share eta of its
/// area in the low tail, its derivatives into `derivative` unless null. With G the Gaussian
/// and T the tail density, dT/dt = (T - G) / tau, whence the derivatives by the chain rule.
double Problem::tailed_peak(Index i, const double* q, double* derivative) const {
    double area = q[0], centre = q[1], sigma = std::exp(q[2]), eta = q[3], tau = std::exp(q[4]);
    double t = (x_[i] - centre) / sigma;
    double gaussian = std::exp(-0.5 * t * t) / (sigma * SQRT_2PI);
    double tail = low_tail(t, tau, sigma);
    double shape = step_[i] * ((1.0 - eta) * gaussian + eta * tail);
    double counts = shape * area;
    if (derivative != nullptr) {
        double scaled = step_[i] * area;
        derivative[0] = shape;
        derivative[1] = scaled * ((1.0 - eta) * gaussian * t / sigma + eta * (gaussian - tail) / (tau * sigma));
        derivative[2] = scaled * ((1.0 - eta) * gaussian * (t * t - 1.0) - eta * (tail + t * (tail - gaussian) / tau));
        derivative[3] = scaled * (tail - gaussian);
        derivative[4] = scaled * eta * (gaussian / (tau * tau) - tail * (1.0 + t / tau + 1.0 / (tau * tau)));
    }
    return counts;
}

/// Weights for `model` into weight_: Poisson for counts, else the fixed ones; nothing on padding.
void Problem::weigh(const std::vector<double>& model) {
    for (Index i = 0; i < n_; ++i) {
        auto s = static_cast<std::size_t>(i);
        weight_[s] = fixed_ != nullptr ? fixed_[i] : valid_[i] / std::max(model[s], stack_.min_variance);
    }
}

double Problem::cost_of(const std::vector<double>& residual) const {
    double cost = 0.0;
    for (Index i = 0; i < n_; ++i) {
        auto s = static_cast<std::size_t>(i);
        cost += weight_[s] * residual[s] * residual[s];
    }
    return cost;
}

/// J^T W J and J^T W r at the point whose Jacobian jac_ holds.
void Problem::normal_equations() {
    std::fill(normal_.begin(), normal_.end(), 0.0);
    std::fill(gradient_.begin(), gradient_.end(), 0.0);
    for (Index i = 0; i < n_; ++i) {
        const double* row = jac_.data() + i * m_;
        double w = weight_[static_cast<std::size_t>(i)];
        double wr = w * residual_[static_cast<std::size_t>(i)];
        for (Index a = 0; a < m_; ++a) {
            double wa = w * row[a];
            gradient_[static_cast<std::size_t>(a)] += wr * row[a];
            double* out = normal_.data() + a * m_;
            for (Index b = 0; b <= a; ++b) {
                out[b] += wa * row[b];
            }
        }
    }
    for (Index a = 0; a < m_; ++a) {
        for (Index b = a + 1; b < m_; ++b) {
            normal_[static_cast<std::size_t>(a * m_ + b)] = normal_[static_cast<std::size_t>(b * m_ + a)];
        }
    }
}

/// The step solving (normal + damping * diag(normal)) step = gradient into z_ (already divided
/// by the diagonal's root), and the gain in cost it predicts. A parameter at a bound that its
/// gradient pushes beyond is held there: left free, the clipped step would fail again and again.
double Problem::damped_step(const double* p, double damping) {
    for (Index a = 0; a < m_; ++a) {
        auto s = static_cast<std::size_t>(a);
        bool held = (p[a] <= lower_[a] && gradient_[s] < 0.0) || (p[a] >= upper_[a] && gradient_[s] > 0.0);
        free_[s] = held ? 0.0 : 1.0;
        root_[s] = std::sqrt(std::max(normal_[static_cast<std::size_t>(a * m_ + a)], 1e-300));
    }
    // Scaled to a unit diagonal, the damping adds to it alike for every parameter.
    for (Index a = 0; a < m_; ++a) {
        auto sa = static_cast<std::size_t>(a);
        for (Index b = 0; b < m_; ++b) {
            auto sb = static_cast<std::size_t>(b);
            auto at = static_cast<std::size_t>(a * m_ + b);
            scaled_[at] = normal_[at] / (root_[sa] * root_[sb]) * (free_[sa] * free_[sb]);
        }
        auto diagonal = static_cast<std::size_t>(a * m_ + a);
        scaled_[diagonal] = (free_[sa] == 0.0 ? 1.0 : scaled_[diagonal]) + damping;
        rhs_[sa] = gradient_[sa] / root_[sa] * free_[sa];
    }
    if (!solve()) {
        std::fill(z_.begin(), z_.end(), NaN);
    }
    double predicted = 0.0;
    for (Index a = 0; a < m_; ++a) {
        auto s = static_cast<std::size_t>(a);
        predicted += z_[s] * (rhs_[s] + damping * z_[s]);
    }
    return predicted;
}

/// scaled_ z = rhs_ by LU with partial pivoting (scaled_ is overwritten); false when singular.
bool Problem::solve() {
    double* a = scaled_.data();
    for (Index i = 0; i < m_; ++i) {
        z_[static_cast<std::size_t>(i)] = rhs_[static_cast<std::size_t>(i)];
    }
    for (Index col = 0; col < m_; ++col) {
        Index best = col;
        for (Index r = col + 1; r < m_; ++r) {
            if (std::abs(a[r * m_ + col]) > std::abs(a[best * m_ + col])) {
                best = r;
            }
        }
        if (a[best * m_ + col] == 0.0) {
            return false;
        }
        if (best != col) {
            for (Index c = 0; c < m_; ++c) {
                std::swap(a[best * m_ + c], a[col * m_ + c]);
            }
            std::swap(z_[static_cast<std::size_t>(best)], z_[static_cast<std::size_t>(col)]);
        }
        for (Index r = col + 1; r < m_; ++r) {
            double factor = a[r * m_ + col] / a[col * m_ + col];
            for (Index c = col; c < m_; ++c) {
                a[r * m_ + c] -= factor * a[col * m_ + c];
            }
            z_[static_cast<std::size_t>(r)] -= factor * z_[static_cast<std::size_t>(col)];
        }
    }
    for (Index r = m_ - 1; r >= 0; --r) {
        double sum = z_[static_cast<std::size_t>(r)];
        for (Index c = r + 1; c < m_; ++c) {
            sum -= a[r * m_ + c] * z_[static_cast<std::size_t>(c)];
        }
        z_[static_cast<std::size_t>(r)] = sum / a[r * m_ + r];
    }
    return true;
}

/// Whether no parameter moved since the weighting began by more than SETTLED of itself or
/// SETTLED_DEVIATIONS of its standard deviation (of each alone, from the normal matrix's diagonal).
/// A NaN anywhere counts as settled: there is nothing a renewal could improve.
bool Problem::settled(const double* p) const {
    double largest = -std::numeric_limits<double>::infinity();
    for (Index a = 0; a < m_; ++a) {
        auto s = static_cast<std::size_t>(a);
        double moved = std::abs(p[a] - anchor_[s]);
        double relative = moved / (std::abs(p[a]) + 1e-12) / SETTLED;
        double deviations =
            moved * std::sqrt(std::max(normal_[static_cast<std::size_t>(a * m_ + a)], 0.0)) / SETTLED_DEVIATIONS;
        if (std::isnan(relative) || std::isnan(deviations)) {
            return true;
        }
        largest = std::max(largest, std::min(relative, deviations));
    }
    return !(largest >= 1.0);
}

bool Problem::fit(Index row, double* p) {
    select(row);
    evaluate(p, false);
    for (Index i = 0; i < n_; ++i) {
        residual_[static_cast<std::size_t>(i)] = y_[i] - model_[static_cast<std::size_t>(i)];
    }
    weigh(model_);
    double cost = cost_of(residual_);
    if (!std::isfinite(cost)) {
        return true;
    }
    std::copy(p, p + m_, anchor_.begin());
    double damping = FIRST_DAMPING, growth = 2.0;
    Index steps = 0, renewals = 0;
    bool stale = true;
    // The first Poisson weighting is always renewed; fixed weights are the last.
    const double first_tolerance = fixed_ == nullptr ? FIRST_TOLERANCE : TOLERANCE;
    for (;;) {
        if (stale) {
            evaluate(p, true);
            normal_equations();
            stale = false;
        }
        double predicted = damped_step(p, damping);
        for (Index a = 0; a < m_; ++a) {
            auto s = static_cast<std::size_t>(a);
            // max then min, so that a NaN step stays NaN and is rejected.
            trial_[s] = std::min(std::max(p[a] + z_[s] / root_[s], lower_[a]), upper_[a]);
        }
        evaluate(trial_.data(), false);
        for (Index i = 0; i < n_; ++i) {
            trial_residual_[static_cast<std::size_t>(i)] = y_[i] - model_[static_cast<std::size_t>(i)];
        }
        double trial_cost = cost_of(trial_residual_);
        double gain = cost - trial_cost;
        bool accepted = std::isfinite(trial_cost) && gain >= 0.0;
        // Rounding-level costs: no real gain taken, none predicted, none lost.
        bool flat = predicted <= TOLERANCE * cost && std::abs(gain) <= TOLERANCE * cost;
        double tolerance = renewals == 0 ? first_tolerance : TOLERANCE;
        bool converged = (accepted && (gain <= tolerance * trial_cost || gain <= SMALLEST_GAIN)) || flat;
        if (accepted) {
            std::copy(trial_.begin(), trial_.end(), p);
            residual_.swap(trial_residual_);
            cost = trial_cost;
            stale = true;
        }
        // Nielsen's update: damping follows how well the quadratic model predicted the gain.
        double quality = predicted > 0.0 ? gain / predicted : 1.0;
        double shrink = std::max(1.0 / 3.0, 1.0 - std::pow(2.0 * quality - 1.0, 3));
        damping = accepted ? std::max(damping * shrink, LEAST_DAMPING) : damping * growth;
        growth = accepted ? 2.0 : 2.0 * growth;
        ++steps;
        if (!(converged || damping > MOST_DAMPING || steps >= ITERATIONS)) {
            continue;
        }
        ++renewals;
        if (settled(p) || renewals >= RENEWALS || fixed_ != nullptr) {
            return false;
        }
        evaluate(p, false);
        weigh(model_);
        cost = cost_of(residual_);
        std::copy(p, p + m_, anchor_.begin());
        // A renewal starts next to the minimum: no more damping than the last weighting ended with.
        damping = std::min(damping, FIRST_DAMPING);
        growth = 2.0;
        steps = 0;
        stale = true;
        if (!std::isfinite(cost)) {
            return true;
        }
    }
}

void Problem::summarise(Index row, const double* p, const Results& results) {
    select(row);
    evaluate(p, true);
    for (Index i = 0; i < n_; ++i) {
        residual_[static_cast<std::size_t>(i)] = y_[i] - model_[static_cast<std::size_t>(i)];
    }
    Index matrix = row * m_ * m_;
    weigh(model_);
    results.cost[row] = cost_of(residual_);
    normal_equations();
    std::copy(normal_.begin(), normal_.end(), results.normal + matrix);
    // The null hypothesis: no peaks, the samples' variance the line's alone.
    weigh(line_);
    normal_equations();
    std::copy(normal_.begin(), normal_.end(), results.null_normal + matrix);
}

}  // namespace

void descend(const Stack& stack, const Results& results) {
    Problem problem(stack);
    for (Index row = 0; row < stack.problems; ++row) {
        double* p = results.p + row * stack.size;
        results.failed[row] = problem.fit(row, p) ? 1 : 0;
        problem.summarise(row, p, results);
    }
}

}  // namespace deconv::fitting
