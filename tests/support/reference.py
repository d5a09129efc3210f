"""Reference ML-EM, Gaussian response and Richardson-Lucy computations in NumPy/SciPy.

Written independently of the native module, with the same order of operations, so that
its results can be compared bit for bit. Two forms of the solver are given: a vectorised
one on SciPy's compressed-row products and a plain-loop one that follows the iteration
element by element (for small problems and to cross-check the vectorised one). The
vectorised solver and builder are also the alternatives that the benchmarks time against
the module (benchmarks/alternatives.py), so the tests prove what the benchmarks compare.
"""

from __future__ import annotations

import math

import numpy as np
import scipy.sparse

from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA

GUARD = 1e-12


def _wrap(i, length):
    """Index rule of the module: negative counts from the end; out of range is an IndexError."""
    i = int(i)
    if i < 0:
        i += length
    if not 0 <= i < length:
        raise IndexError("Out of bounds on buffer access (axis 0)")
    return i


def _length(a):
    return 0 if a is None else len(a)


def _row_entries(offsets, i):
    """Entry positions of row i, as the kernels walk them (start, start + 1, ... while < end)."""
    start = int(offsets[_wrap(i, _length(offsets))])
    end = int(offsets[_wrap(i + 1, _length(offsets))])
    return range(start, end)


def csr_matrix(offsets, indices, values, n):
    """The n-row response as a SciPy CSR matrix, entries kept in storage order (no sorting, no merging)."""
    return scipy.sparse.csr_matrix((values, indices, offsets), shape=(n, n))


def normalised_csr(n, offsets, indices, values):
    """The n-row matrix as a SciPy CSR matrix with entries in the kernels' storage order.

    Wraps negative entry positions and column numbers, drops the rows with
    offsets[i] >= offsets[i + 1], and keeps repeated columns as separate entries (SciPy's
    products add them in storage order, as the kernels do).
    """
    n_values, n_indices = _length(values), _length(indices)
    indptr = [0]
    cols = []
    data = []
    for i in range(n):
        for k in _row_entries(offsets, i):
            cols.append(_wrap(indices[_wrap(k, n_indices)], n))
            data.append(values[_wrap(k, n_values)])
        indptr.append(len(cols))
    return csr_matrix(np.array(indptr, dtype=np.int64), np.array(cols, dtype=np.int32),
                      np.array(data, dtype=np.float64), n)


def _sensitivity_divisor(sensitivity, n):
    """fmax(sensitivity[i], 1e-12) for the first n bins."""
    if len(sensitivity) < n:
        raise IndexError("Out of bounds on buffer access (axis 0)")
    return np.fmax(np.asarray(sensitivity, dtype=np.float64)[:n], GUARD)


def ml_em_csr(y, R, sensitivity, iterations):
    """ML-EM estimate after `iterations` passes over the SciPy CSR matrix R (n rows, n columns).

    `R.T @ e` scatters each row in ascending order, entries in storage order, and
    `R @ r` sums each row from 0.0 in storage order: the kernels' orders exactly. The divisor
    fmax(sensitivity, 1e-12) does not change between passes, so it is formed once.
    """
    y = np.asarray(y, dtype=np.float64)
    estimate = np.ones(len(y))
    if iterations <= 0:
        return estimate
    divisor = None if sensitivity is None else _sensitivity_divisor(sensitivity, len(y))
    Rt = R.T
    with np.errstate(all="ignore"):
        for _ in range(iterations):
            predicted = Rt @ estimate
            ratio = y / (predicted + GUARD)
            correction = R @ ratio
            if divisor is not None:
                correction /= divisor
            estimate *= correction
    return estimate


def ml_em_reference(y, offsets, indices, values, sensitivity, iterations):
    """ML-EM estimate after `iterations` passes for any matrix the module accepts (vectorised)."""
    n = len(y)
    if iterations <= 0:
        return np.ones(n)
    return ml_em_csr(y, normalised_csr(n, offsets, indices, values), sensitivity, iterations)


def ml_em_loop_reference(y, offsets, indices, values, sensitivity, iterations):
    """ML-EM estimate computed element by element in plain Python, for small problems."""
    n = len(y)
    n_values, n_indices = _length(values), _length(indices)
    estimate = [np.float64(1.0)] * n
    with np.errstate(all="ignore"):
        for _ in range(max(iterations, 0)):
            predicted = [np.float64(0.0)] * n
            for i in range(n):
                for k in _row_entries(offsets, i):
                    j = _wrap(indices[_wrap(k, n_indices)], n)
                    predicted[j] = (estimate[i] * np.float64(values[_wrap(k, n_values)])) + predicted[j]
            ratio = [np.float64(y[j]) / (predicted[j] + np.float64(GUARD)) for j in range(n)]
            correction = []
            for i in range(n):
                s = np.float64(0.0)
                for k in _row_entries(offsets, i):
                    j = _wrap(indices[_wrap(k, n_indices)], n)
                    s = s + np.float64(values[_wrap(k, n_values)]) * ratio[j]
                correction.append(s)
            if sensitivity is not None:
                for i in range(n):
                    correction[i] = correction[i] / np.fmax(np.float64(sensitivity[_wrap(i, len(sensitivity))]), GUARD)
            estimate = [estimate[i] * correction[i] for i in range(n)]
    return np.array(estimate, dtype=np.float64)


def gaussian_response_reference(axis, sigma, nsigma=5.0):
    """(offsets, indices, values) of the Gaussian response over `axis`, rows cut at nsigma widths."""
    axis = np.asarray(axis, dtype=np.float64)
    f = np.float64(nsigma)
    offsets = [0]
    indices = []
    values = []
    with np.errstate(all="ignore"):
        for i in range(len(axis)):
            c = axis[i]
            s = np.float64(sigma[i])
            h = s * f
            start = int(np.searchsorted(axis, float(c - h)))
            end = int(np.searchsorted(axis, float(c + h), side="right"))
            terms = []
            for j in range(start, end):
                z = (axis[j] - c) / s
                terms.append(np.float64(math.exp(float((np.float64(-0.5) * z) * z))))
            r = np.float64(0.0)
            for w in terms:
                r = r + w
            for j, w in zip(range(start, end), terms):
                indices.append(j)
                values.append(w / r)
            offsets.append(len(values))
    return (
        np.array(offsets, dtype=np.int64),
        np.array(indices, dtype=np.int32),
        np.array(values, dtype=np.float64),
    )


def richardson_lucy_widths(x, n, k):
    """Standard deviations ((sqrt(x_i) * k) * x_i) / FWHM_TO_SIGMA for the first n samples."""
    k = float(k)
    widths = np.empty(n)
    for i in range(n):
        xi = float(x[i])
        root = math.sqrt(xi) if xi >= 0.0 or math.isnan(xi) else math.nan
        widths[i] = ((root * k) * xi) / FWHM_TO_SIGMA
    return widths


def richardson_lucy_reference(x, y, k, sensitivity, iterations):
    """Richardson-Lucy estimate: Gaussian response over x with the widths above, then ML-EM."""
    widths = richardson_lucy_widths(x, len(y), k)
    offsets, indices, values = gaussian_response_reference(x, widths)
    return ml_em_reference(y, offsets, indices, values, sensitivity, iterations)


def libm_exp(t):
    """exp of every element by the C library (math.exp), which the module uses."""
    return np.fromiter(map(math.exp, t.tolist()), dtype=np.float64, count=len(t))


def gaussian_exponents(axis, sigma, nsigma=5.0):
    """offsets, column numbers, row numbers and exponents (-0.5 * z) * z of every entry, for a
    sorted float64 axis: row i spans the columns from searchsorted(axis, c - h) on the left to
    searchsorted(axis, c + h) on the right, with c = axis[i] and h = sigma[i] * nsigma."""
    n = len(axis)
    h = sigma * np.float64(nsigma)
    start = np.searchsorted(axis, axis - h)
    counts = np.maximum(np.searchsorted(axis, axis + h, side="right") - start, 0)
    offsets = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(counts, out=offsets[1:])
    rows = np.repeat(np.arange(n), counts)
    columns = np.arange(offsets[-1]) + np.repeat(start - offsets[:-1], counts)
    z = (axis[columns] - axis[rows]) / sigma[rows]
    return offsets, columns, rows, (np.float64(-0.5) * z) * z


def sequential_row_sums(w, offsets):
    """Sum of each row's terms from 0.0, strictly left to right, vectorised across rows.

    Step k adds the k-th term of every row still that long and 0.0 to the others; adding 0.0
    to a sum of exp terms (never -0.0) leaves it unchanged, so each row gets its own sequence
    of roundings.
    """
    counts = np.diff(offsets)
    n = len(counts)
    r = np.zeros(n)
    if len(w) == 0:
        return r
    starts = offsets[:-1]
    last = len(w) - 1
    for k in range(int(counts.max())):
        term = w[np.minimum(starts + k, last)]
        r += np.where(counts > k, term, 0.0)
    return r


def gaussian_response_fast_reference(axis, sigma, nsigma=5.0, exp=libm_exp):
    """The same matrix as gaussian_response_reference for a sorted axis, vectorised for large ones:
    windows by whole-array searchsorted, `exp` mapping the exponent array (the C library's by
    default), row sums left to right."""
    axis = np.asarray(axis, dtype=np.float64)
    sigma = np.asarray(sigma, dtype=np.float64)
    offsets, columns, rows, exponents = gaussian_exponents(axis, sigma, nsigma)
    weights = exp(exponents)
    return offsets, columns.astype(np.int32), weights / sequential_row_sums(weights, offsets)[rows]
