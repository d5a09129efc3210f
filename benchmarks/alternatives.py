"""NumPy/SciPy versions of the module's computations, in the module's order of operations.

Each gives the module's result bit for bit: the products and sums are the same IEEE operations
in the same order. Where NumPy's own routine would round differently (np.exp against the C
library's exp, np.add.reduceat's pairwise sums against a left-to-right row sum) the checks below
tell, and the exact form is used instead.
"""

from __future__ import annotations

import math

import numpy as np
import scipy.sparse

GUARD = 1e-12


# --- ML-EM -----------------------------------------------------------------------------------

def csr_response(offsets, indices, values, n):
    """The response as a SciPy CSR matrix, entries kept in storage order (no sorting, no merging)."""
    return scipy.sparse.csr_matrix((values, indices, offsets), shape=(n, n))


def ml_em_scipy(y, R, sensitivity, iterations):
    """ML-EM with SciPy products: R.T @ e scatters row by row, R @ r sums each row from 0.0.

    The sensitivity divisor fmax(sensitivity, 1e-12) does not change between passes, so it is
    formed once; the divisions themselves are the same.
    """
    Rt = R.T
    divisor = np.fmax(sensitivity, GUARD)
    estimate = np.ones_like(y)
    for _ in range(iterations):
        predicted = Rt @ estimate
        ratio = y / (predicted + GUARD)
        correction = (R @ ratio) / divisor
        estimate *= correction
    return estimate


# --- Gaussian response: the row-by-row path ----------------------------------------------------

def gaussian_rows_per_row(axis, sigma, nsigma=5.0, rows=None):
    """The builder's own algorithm driven from Python: two np.searchsorted calls per row, then
    the row sum of exp((-0.5 * z) * z) left to right and each weight divided by it (exp by the
    C library through math.exp, the exponentials computed for the sum and again for the weights).

    `rows` picks the rows to build (all by default); the result holds those rows only.
    Meant for positive widths: a zero width would raise ZeroDivisionError in Python.
    """
    a = axis.tolist()
    s_all = sigma.tolist()
    f = float(nsigma)
    search = np.searchsorted
    exp = math.exp
    offsets = [0]
    indices = []
    values = []
    for i in range(len(a)) if rows is None else rows:
        c = a[i]
        s = s_all[i]
        h = s * f
        start = int(search(axis, c - h))
        end = int(search(axis, c + h, side="right"))
        r = 0.0
        for j in range(start, end):
            z = (a[j] - c) / s
            r = r + exp((-0.5 * z) * z)
        for j in range(start, end):
            z = (a[j] - c) / s
            indices.append(j)
            values.append(exp((-0.5 * z) * z) / r)
        offsets.append(len(values))
    return (np.asarray(offsets, dtype=np.int64), np.asarray(indices, dtype=np.int32),
            np.asarray(values, dtype=np.float64))


def select_rows(offsets, indices, values, rows):
    """The given rows of a compressed-row matrix, as a matrix of those rows alone."""
    rows = np.asarray(rows)
    starts = offsets[rows]
    counts = offsets[rows + 1] - starts
    sub_offsets = np.zeros(len(rows) + 1, dtype=np.int64)
    np.cumsum(counts, out=sub_offsets[1:])
    positions = np.arange(sub_offsets[-1]) + np.repeat(starts - sub_offsets[:-1], counts)
    return sub_offsets, indices[positions], values[positions]


# --- Gaussian response: vectorised -------------------------------------------------------------

def libm_exp(t):
    """exp of every element by the C library (math.exp), which the module uses."""
    return np.fromiter(map(math.exp, t.tolist()), dtype=np.float64, count=len(t))


def window_bounds(axis, sigma, nsigma):
    """First and one-past-last column of every row: lo = c - s*f searched left, hi = c + h right."""
    h = sigma * nsigma
    start = np.searchsorted(axis, axis - h)
    end = np.searchsorted(axis, axis + h, side="right")
    return start, np.maximum(end - start, 0)


def gaussian_exponents(axis, sigma, nsigma=5.0):
    """offsets, column numbers, row numbers and exponents (-0.5 * z) * z of every entry."""
    n = len(axis)
    start, counts = window_bounds(axis, sigma, nsigma)
    offsets = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(counts, out=offsets[1:])
    rows = np.repeat(np.arange(n), counts)
    cols = np.arange(offsets[-1]) + np.repeat(start - offsets[:-1], counts)
    z = (axis[cols] - axis[rows]) / sigma[rows]
    return offsets, cols, rows, (-0.5 * z) * z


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


def gaussian_rows_vectorised(axis, sigma, nsigma=5.0, exp=libm_exp):
    """The Gaussian response with whole-array NumPy operations; `exp` maps the exponent array."""
    offsets, cols, rows, t = gaussian_exponents(axis, sigma, nsigma)
    w = exp(t)
    r = sequential_row_sums(w, offsets)
    return offsets, cols.astype(np.int32), w / r[rows]


# --- Checks of NumPy's rounding on this machine -------------------------------------------------

def count_differences(a, b):
    """Elements that differ in their bits (NaNs in the same place count as equal)."""
    return int(np.count_nonzero(~((a == b) | (np.isnan(a) & np.isnan(b)))))


def numpy_exp_differences(t):
    """How many elements of np.exp(t) differ from the C library's exp(t)."""
    return count_differences(np.exp(t), libm_exp(t))


def reduceat_differences(w, offsets):
    """How many row sums of np.add.reduceat differ from the left-to-right sums (non-empty rows)."""
    counts = np.diff(offsets)
    full = counts > 0
    if not full.any():
        return 0
    pairwise = np.add.reduceat(w, offsets[:-1][full])
    return count_differences(pairwise, sequential_row_sums(w, offsets)[full])
