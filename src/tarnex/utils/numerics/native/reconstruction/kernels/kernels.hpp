// The projection kernels of one ML-EM pass, over strided views, free of Python objects.
//
// Each kernel checks every access by the index rule before it applies an entry; at the first
// bad access it stops (what it wrote so far stays) and reports itself as the failing kernel.
// No allocation, no copies; every product and sum is rounded on its own, in the stated order.
// Contiguous views take a fast path with the same arithmetic in the same order per element; any
// row it cannot take goes through the checked path, so errors are those of the checked order.
#pragma once
#include <cmath>
#include <cstdint>

#include "reconstruction/kernels/csr.hpp"
#include "reconstruction/kernels/contiguous.hpp"
#include "reconstruction/kernels/kernel.hpp"

namespace deconv {

/// The ratio of one measured sample to its prediction, the guard added to the prediction.
inline double ratio_of(double y, double predicted) noexcept { return y / (predicted + tiny); }

/// Calls visit(weight, column) for the entries of `row` in storage order, each access checked
/// by the index rule first; false at the first bad access.
template <class Visit>
bool visit_row(const CsrMatrix& matrix, std::int64_t row, std::int64_t columns, Visit visit) noexcept {
    std::int64_t start = 0, end = 0;
    if (!matrix.row_range(row, start, end)) {
        return false;
    }
    for (std::int64_t k = start; k < end; ++k) {
        double weight = 0.0;
        std::int64_t j = 0;
        if (!matrix.entry(k, columns, weight, j)) {
            return false;
        }
        visit(weight, j);
    }
    return true;
}

/// Adds row `row` of the matrix, scaled by `bin`, into predicted; false at a bad access.
inline bool forward_row(const CsrMatrix& matrix, std::int64_t row, double bin, Strided<double> predicted) noexcept {
    return visit_row(matrix, row, predicted.length, [&](double weight, std::int64_t j) {
        const double p = bin * weight;
        predicted.store(j, p + predicted.load(j));
    });
}

/// predicted = 0, then for rows i ascending: predicted[indices[k]] = estimate[i]*values[k] + it.
/// Reads offsets[0..n], the row entries and estimate[0..n); writes predicted; O(n + nnz).
inline Kernel forward_checked(const CsrMatrix& matrix, Strided<const double> estimate,
                              Strided<double> predicted) noexcept {
    for (std::int64_t j = 0; j < predicted.length; ++j) {
        predicted.store(j, 0.0);
    }
    for (std::int64_t i = 0; i < estimate.length; ++i) {
        if (!forward_row(matrix, i, estimate.load(i), predicted)) {
            return Kernel::forward;
        }
    }
    return Kernel::none;
}

/// ratio[j] = y[j] / (predicted[j] + 1e-12) for j < len(y); O(len(y)).
inline Kernel compute_ratio_checked(Strided<const double> y, Strided<const double> predicted,
                                    Strided<double> ratio) noexcept {
    for (std::int64_t j = 0; j < y.length; ++j) {
        if (j >= predicted.length || j >= ratio.length) {
            return Kernel::compute_ratio;
        }
        ratio.store(j, ratio_of(y.load(j), predicted.load(j)));
    }
    return Kernel::none;
}

/// Sum over the entries of `row`, in storage order, of values[k] * ratio[indices[k]].
inline bool back_project_row(const CsrMatrix& matrix, Strided<const double> ratio, std::int64_t row,
                             double& sum) noexcept {
    sum = 0.0;
    return visit_row(matrix, row, ratio.length, [&](double weight, std::int64_t j) { sum = sum + weight * ratio.load(j); });
}

/// correction[i] = back projection of row i, for every i < len(correction); O(n + nnz).
inline Kernel backward_checked(const CsrMatrix& matrix, Strided<const double> ratio,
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
inline Kernel apply_sensitivity_checked(Strided<const double> sensitivity,
                                        Strided<double> correction) noexcept {
    for (std::int64_t j = 0; j < correction.length; ++j) {
        if (j >= sensitivity.length) {
            return Kernel::apply_sensitivity;
        }
        correction.store(j, correction.load(j) / std::fmax(sensitivity.load(j), tiny));
    }
    return Kernel::none;
}

/// estimate[i] *= correction[i]; O(len(estimate)).
inline Kernel multiply_update_checked(Strided<const double> correction, Strided<double> estimate) noexcept {
    for (std::int64_t i = 0; i < estimate.length; ++i) {
        if (i >= correction.length) {
            return Kernel::multiply_update;
        }
        estimate.store(i, estimate.load(i) * correction.load(i));
    }
    return Kernel::none;
}


// ---- Contiguous fast paths ----------------------------------------------------------------

/// The contiguous forms of a matrix kernel's views, when it can take the fast path: everything
/// contiguous and aligned, and the written view sharing no byte with what the kernel reads.
inline bool contiguous_matrix_views(const CsrMatrix& matrix, Strided<const double> input,
                                    Strided<double> output, ContiguousCsr& csr, Contiguous<const double>& in,
                                    Contiguous<double>& out) noexcept {
    return contiguous_csr_of(matrix, csr) && contiguous_of(input, in) && contiguous_of(output, out) &&
           apart(span_of(output), matrix, input);
}

/// Calls visit(weight, column) for entries [start, end), which lie in place in contiguous arrays:
/// each column number is read once, checked by the index rule, then used; false at a bad one.
template <class Visit>
bool visit_contiguous_entries(const ContiguousCsr& csr, std::int64_t start, std::int64_t end,
                              std::int64_t columns, Visit visit) noexcept {
    for (std::int64_t k = start; k < end; ++k) {
        std::int64_t j = csr.indices.data[k];
        if (!wrap_index(j, columns)) {
            return false;
        }
        visit(csr.values.data[k], j);
    }
    return true;
}

/// Row `row` with contiguous arrays: a column run is added without a check per entry; other rows
/// whose entries lie in place check each column once; the rest take the checked path.
inline bool forward_row_contiguous(const CsrMatrix& matrix, const ContiguousCsr& csr, std::int64_t row,
                                   double bin, double* predicted, std::int64_t columns,
                                   Strided<double> predicted_view) noexcept {
    std::int64_t start = 0, end = 0, first = 0;
    if (!csr.plain_range(row, start, end)) {
        return forward_row(matrix, row, bin, predicted_view);
    }
    const std::int64_t count = end - start;
    if (column_run(csr.indices.data, start, count, columns, first)) {
        add_scaled_run(predicted + first, csr.values.data + start, count, bin);
        return true;
    }
    return visit_contiguous_entries(csr, start, end, columns, [&](double weight, std::int64_t j) {
        predicted[j] = bin * weight + predicted[j];
    });
}

inline Kernel forward(const CsrMatrix& matrix, Strided<const double> estimate, Strided<double> predicted) noexcept {
    ContiguousCsr csr;
    Contiguous<const double> e;
    Contiguous<double> p;
    if (!contiguous_matrix_views(matrix, estimate, predicted, csr, e, p)) {
        return forward_checked(matrix, estimate, predicted);
    }
    std::fill(p.data, p.data + p.length, 0.0);
    for (std::int64_t i = 0; i < e.length; ++i) {
        if (!forward_row_contiguous(matrix, csr, i, e.data[i], p.data, p.length, predicted)) {
            return Kernel::forward;
        }
    }
    return Kernel::none;
}

inline Kernel compute_ratio(Strided<const double> y, Strided<const double> predicted, Strided<double> ratio) noexcept {
    Contiguous<const double> dy, dp;
    Contiguous<double> dr;
    if (!contiguous_of(y, dy) || !contiguous_of(predicted, dp) || !contiguous_of(ratio, dr) ||
        overlap(span_of(ratio), span_of(y)) || overlap(span_of(ratio), span_of(predicted))) {
        return compute_ratio_checked(y, predicted, ratio);
    }
    const std::int64_t n = std::min({dy.length, dp.length, dr.length});
    for (std::int64_t j = 0; j < n; ++j) {
        dr.data[j] = ratio_of(dy.data[j], dp.data[j]);
    }
    return n < dy.length ? Kernel::compute_ratio : Kernel::none;
}

/// Row `row`'s back projection with contiguous arrays, or false at a bad access.
inline bool back_project_row_contiguous(const CsrMatrix& matrix, const ContiguousCsr& csr, std::int64_t row,
                                        const double* ratio, std::int64_t columns,
                                        Strided<const double> ratio_view, double& sum) noexcept {
    std::int64_t start = 0, end = 0;
    if (!csr.plain_range(row, start, end)) {
        return back_project_row(matrix, ratio_view, row, sum);
    }
    sum = 0.0;
    return visit_contiguous_entries(csr, start, end, columns,
                                    [&](double weight, std::int64_t j) { sum = sum + weight * ratio[j]; });
}

inline Kernel backward(const CsrMatrix& matrix, Strided<const double> ratio, Strided<double> correction) noexcept {
    ContiguousCsr csr;
    Contiguous<const double> r;
    Contiguous<double> c;
    if (!contiguous_matrix_views(matrix, ratio, correction, csr, r, c)) {
        return backward_checked(matrix, ratio, correction);
    }
    constexpr int group = 4;
    RowRun pending[group];
    int waiting = 0;
    std::int64_t first_waiting = 0;
    for (std::int64_t i = 0; i < c.length; ++i) {
        std::int64_t start = 0, end = 0, first = 0;
        if (csr.plain_range(i, start, end) && column_run(csr.indices.data, start, end - start, r.length, first)) {
            if (waiting == 0) {
                first_waiting = i;
            }
            pending[waiting++] = RowRun{start, first, end - start};
            if (waiting == group) {
                back_project_runs<group>(pending, csr.values.data, r.data, c.data + first_waiting);
                waiting = 0;
            }
            continue;
        }
        for (int w = 0; w < waiting; ++w) {
            back_project_runs<1>(pending + w, csr.values.data, r.data, c.data + first_waiting + w);
        }
        waiting = 0;
        double sum = 0.0;
        if (!back_project_row_contiguous(matrix, csr, i, r.data, r.length, ratio, sum)) {
            return Kernel::back_project_row;
        }
        c.data[i] = sum;
    }
    for (int w = 0; w < waiting; ++w) {
        back_project_runs<1>(pending + w, csr.values.data, r.data, c.data + first_waiting + w);
    }
    return Kernel::none;
}

inline Kernel apply_sensitivity(Strided<const double> sensitivity, Strided<double> correction) noexcept {
    Contiguous<const double> s;
    Contiguous<double> c;
    if (!contiguous_of(sensitivity, s) || !contiguous_of(correction, c) || overlap(span_of(correction), span_of(sensitivity))) {
        return apply_sensitivity_checked(sensitivity, correction);
    }
    const std::int64_t n = std::min(s.length, c.length);
    for (std::int64_t j = 0; j < n; ++j) {
        c.data[j] = c.data[j] / sensitivity_floor(s.data[j], tiny);
    }
    return n < c.length ? Kernel::apply_sensitivity : Kernel::none;
}

inline Kernel multiply_update(Strided<const double> correction, Strided<double> estimate) noexcept {
    Contiguous<const double> c;
    Contiguous<double> e;
    if (!contiguous_of(correction, c) || !contiguous_of(estimate, e) || overlap(span_of(estimate), span_of(correction))) {
        return multiply_update_checked(correction, estimate);
    }
    const std::int64_t n = std::min(c.length, e.length);
    for (std::int64_t i = 0; i < n; ++i) {
        e.data[i] = e.data[i] * c.data[i];
    }
    return n < e.length ? Kernel::multiply_update : Kernel::none;
}

}  // namespace deconv
