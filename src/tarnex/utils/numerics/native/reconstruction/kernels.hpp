// The projection kernels of one ML-EM pass, over strided views, free of Python objects.
//
// Each kernel checks every access by the index rule before it applies an entry; at the first
// bad access it stops (what it wrote so far stays) and reports itself as the failing kernel.
// No allocation, no copies; every product and sum is rounded on its own, in the stated order.
#pragma once
#include <cmath>
#include <cstdint>

#include "reconstruction/csr.hpp"

namespace deconv {

enum class Kernel { none, forward, compute_ratio, back_project_row, apply_sensitivity, multiply_update };

inline constexpr double tiny = 1e-12;

/// predicted = 0, then for rows i ascending: predicted[indices[k]] = estimate[i]*values[k] + it.
/// Reads offsets[0..n], the row entries and estimate[0..n); writes predicted; O(n + nnz).
inline Kernel forward(const CsrMatrix& matrix, Strided<const double> estimate,
                      Strided<double> predicted) noexcept {
    for (std::int64_t j = 0; j < predicted.length; ++j) {
        predicted.store(j, 0.0);
    }
    for (std::int64_t i = 0; i < estimate.length; ++i) {
        std::int64_t start = 0, end = 0;
        if (!matrix.row_range(i, start, end)) {
            return Kernel::forward;
        }
        const double bin = estimate.load(i);
        for (std::int64_t k = start; k < end; ++k) {
            double weight = 0.0;
            std::int64_t j = 0;
            if (!matrix.entry(k, predicted.length, weight, j)) {
                return Kernel::forward;
            }
            const double p = bin * weight;
            predicted.store(j, p + predicted.load(j));
        }
    }
    return Kernel::none;
}

/// ratio[j] = y[j] / (predicted[j] + 1e-12) for j < len(y); O(len(y)).
inline Kernel compute_ratio(Strided<const double> y, Strided<const double> predicted,
                            Strided<double> ratio) noexcept {
    for (std::int64_t j = 0; j < y.length; ++j) {
        if (j >= predicted.length || j >= ratio.length) {
            return Kernel::compute_ratio;
        }
        ratio.store(j, y.load(j) / (predicted.load(j) + tiny));
    }
    return Kernel::none;
}

/// Sum over the entries of `row`, in storage order, of values[k] * ratio[indices[k]].
inline bool back_project_row(const CsrMatrix& matrix, Strided<const double> ratio, std::int64_t row,
                             double& sum) noexcept {
    sum = 0.0;
    std::int64_t start = 0, end = 0;
    if (!matrix.row_range(row, start, end)) {
        return false;
    }
    for (std::int64_t k = start; k < end; ++k) {
        double weight = 0.0;
        std::int64_t j = 0;
        if (!matrix.entry(k, ratio.length, weight, j)) {
            return false;
        }
        sum = sum + weight * ratio.load(j);
    }
    return true;
}

/// correction[i] = back projection of row i, for every i < len(correction); O(n + nnz).
inline Kernel backward(const CsrMatrix& matrix, Strided<const double> ratio,
                       Strided<double> correction) noexcept {
    for (std::int64_t i = 0; i < correction.length; ++i) {
        double sum = 0.0;
        if (!back_project_row(matrix, ratio, i, sum)) {
            return Kernel::back_project_row;
        }
        correction.store(i, sum);
    }
    return Kernel::none;
}

/// correction[j] /= fmax(sensitivity[j], 1e-12): a NaN, zero or negative sensitivity
/// divides by 1e-12; O(len(correction)).
inline Kernel apply_sensitivity(Strided<const double> sensitivity, Strided<double> correction) noexcept {
    for (std::int64_t j = 0; j < correction.length; ++j) {
        if (j >= sensitivity.length) {
            return Kernel::apply_sensitivity;
        }
        correction.store(j, correction.load(j) / std::fmax(sensitivity.load(j), tiny));
    }
    return Kernel::none;
}

/// estimate[i] *= correction[i]; O(len(estimate)).
inline Kernel multiply_update(Strided<const double> correction, Strided<double> estimate) noexcept {
    for (std::int64_t i = 0; i < estimate.length; ++i) {
        if (i >= correction.length) {
            return Kernel::multiply_update;
        }
        estimate.store(i, estimate.load(i) * correction.load(i));
    }
    return Kernel::none;
}

}  // namespace deconv
