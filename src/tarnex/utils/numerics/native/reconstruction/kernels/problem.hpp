// The arrays of one solve, as views, and their contiguous form when every array allows it.
#pragma once
#include <cstdint>

#include "reconstruction/kernels/contiguous.hpp"

namespace deconv {

/// The arrays of one solve, as plain views.
struct Problem {
    CsrMatrix matrix;
    Strided<const double> y;
    Strided<const double> sensitivity;
    bool weighted;  // false when sensitivity is None: the division is skipped
    Strided<double> estimate, predicted, ratio, correction;
};

/// A problem whose arrays are all contiguous, of one length n (offsets n + 1 or more, a
/// sensitivity n or more), with every written array sharing no byte with any other array.
struct ContiguousProblem {
    std::int64_t n = 0;
    bool weighted = false;
    ContiguousCsr csr;
    const double* y = nullptr;
    const double* sensitivity = nullptr;
    double* estimate = nullptr;
    double* predicted = nullptr;
    double* ratio = nullptr;
    double* correction = nullptr;
};

/// True (and `contiguous` filled) when the problem has that form and 0 < n <= INT32_MAX.
inline bool contiguous_problem_of(const Problem& p, ContiguousProblem& contiguous) noexcept {
    const std::int64_t n = p.y.length;
    Contiguous<const double> y, s;
    Contiguous<double> e, pr, r, c;
    if (n == 0 || n > INT32_MAX || !contiguous_csr_of(p.matrix, contiguous.csr) || !contiguous_of(p.y, y) ||
        !contiguous_of(p.estimate, e) || !contiguous_of(p.predicted, pr) || !contiguous_of(p.ratio, r) ||
        !contiguous_of(p.correction, c) || (p.weighted && !contiguous_of(p.sensitivity, s))) {
        return false;
    }
    if (e.length != n || pr.length != n || r.length != n || c.length != n || contiguous.csr.offsets.length < n + 1 ||
        (p.weighted && s.length < n)) {
        return false;
    }
    const ByteSpan written[4] = {span_of(p.estimate), span_of(p.predicted), span_of(p.ratio),
                                 span_of(p.correction)};
    for (int w = 0; w < 4; ++w) {
        if (!apart(written[w], p.matrix, p.y, p.sensitivity)) {
            return false;
        }
        for (int other = w + 1; other < 4; ++other) {
            if (overlap(written[w], written[other])) {
                return false;
            }
        }
    }
    contiguous.n = n;
    contiguous.weighted = p.weighted;
    contiguous.y = y.data;
    contiguous.sensitivity = s.data;
    contiguous.estimate = e.data;
    contiguous.predicted = pr.data;
    contiguous.ratio = r.data;
    contiguous.correction = c.data;
    return true;
}

}  // namespace deconv
