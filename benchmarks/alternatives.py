"""NumPy/SciPy versions of the module's computations, in the module's order of operations.

Each gives the module's result bit for bit: the products and sums are the same IEEE operations
in the same order. Where NumPy's own routine would round differently (np.exp against the C
library's exp, np.add.reduceat's pairwise sums against a left-to-right row sum) the checks below
tell, and the exact form is used instead.

The SciPy solver and the vectorised builder are the test suite's reference (tests/support/reference.py),
which the tests compare with the module bit for bit: one copy serves both. The row-by-row builder
is this file's own: it is the module's algorithm in plain Python floats, as a user would write it,
where the tests' row-by-row form works in NumPy scalars so that it also takes zero or NaN widths.
"""

from __future__ import annotations

import math
import os
import sys

import numpy as np

# The benchmarks run from the source tree, beside the tests.
_TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "support")
if _TESTS not in sys.path:
    sys.path.insert(0, _TESTS)

# The shared forms; run.py times them through this module.
from reference import (  # noqa: E402, F401
    csr_matrix,
    gaussian_exponents,
    gaussian_response_fast_reference,
    libm_exp,
    ml_em_csr,
    sequential_row_sums,
)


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
