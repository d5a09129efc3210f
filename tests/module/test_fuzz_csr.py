"""Property tests: random compressed-row matrices and axes against plain-Python references.

Matrices have random lengths, offsets (falling, shifted, huge, negative) and column numbers
(negative ones included), any stride. Each call must give exactly the reference's estimate, or,
where the reference meets an index outside the index rule, IndexError with the module's message.
"""

from __future__ import annotations

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

from helpers import strided
from reference import gaussian_response_reference, ml_em_loop_reference

FUZZ = settings(max_examples=200, deadline=None, derandomize=True, database=None,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
OUT_OF_BOUNDS = "Out of bounds on buffer access (axis 0)"

INT64_EXTREMES = [-(2**63), -(2**63) + 1, 2**63 - 1, 2**40, -(2**40)]
INT32_EXTREMES = [-(2**31), 2**31 - 1]
SPECIAL_DOUBLES = [0.0, -0.0, 1.0, -1e-12, 1e-300, 5e-324, 1e300, np.inf, -np.inf, np.nan]


def doubles():
    return st.one_of(st.sampled_from(SPECIAL_DOUBLES), st.floats(-5.0, 100.0))


@st.composite
def lengths_near(draw, n):
    return draw(st.sampled_from([n, n, n, max(n - 1, 0), n + 1, 0, n + 3]))


@st.composite
def offsets_for(draw, rows, nnz):
    length = draw(lengths_near(rows + 1))
    running = draw(st.integers(-3, 3))
    out = []
    for _ in range(length):
        choice = draw(st.integers(0, 9))
        if choice == 0:
            out.append(draw(st.sampled_from(INT64_EXTREMES)))
        elif choice == 1:
            out.append(draw(st.integers(-nnz - 2, nnz + 2)))
        else:
            running += draw(st.integers(-1, 3))
            out.append(running)
    return np.array(out, dtype=np.int64)


@st.composite
def indices_for(draw, nnz, columns):
    length = draw(lengths_near(nnz))
    out = []
    for _ in range(length):
        if draw(st.integers(0, 14)) == 0:
            out.append(draw(st.sampled_from(INT32_EXTREMES)))
        else:
            out.append(draw(st.integers(-columns - 2, columns + 1)))
    return np.array(out, dtype=np.int32)


@st.composite
def maybe_none(draw, strategy):
    return None if draw(st.integers(0, 11)) == 0 else draw(strategy)


@st.composite
def solver_problems(draw):
    n = draw(st.integers(0, 7))
    nnz = draw(st.integers(0, 3 * n + 2))
    y = np.array(draw(st.lists(doubles(), min_size=n, max_size=n)), dtype=np.float64)
    offsets = draw(maybe_none(offsets_for(n, nnz)))
    indices = draw(maybe_none(indices_for(nnz, n)))
    values_length = draw(lengths_near(nnz))
    values = draw(maybe_none(st.lists(doubles(), min_size=values_length, max_size=values_length)
                             .map(lambda v: np.array(v, dtype=np.float64))))
    sensitivity_length = draw(lengths_near(n))
    sensitivity = draw(maybe_none(st.lists(doubles(), min_size=sensitivity_length, max_size=sensitivity_length)
                                  .map(lambda v: np.array(v, dtype=np.float64))))
    iterations = draw(st.sampled_from([1, 1, 2, 3, 0, -1]))
    arrays = dict(y=y, offsets=offsets, indices=indices, values=values, sensitivity=sensitivity)
    # Some arrays are seen through a step or reversed, inside a larger array of garbage.
    for name, a in arrays.items():
        if a is not None:
            step = draw(st.sampled_from([1, 1, 1, 2, -1, -3]))
            if step != 1:
                fill = -7 if a.dtype.kind == "i" else np.nan
                arrays[name] = strided(a, step, fill)
    return arrays, iterations


def reference_outcome(p, iterations):
    try:
        with np.errstate(all="ignore"):
            return ml_em_loop_reference(p["y"], p["offsets"], p["indices"], p["values"], p["sensitivity"],
                                        iterations)
    except IndexError as error:
        assert str(error) == OUT_OF_BOUNDS
        return IndexError


@FUZZ
@given(case=solver_problems())
def test_random_matrix_gives_the_reference_estimate_or_an_index_error(dc, case):
    p, iterations = case
    before = {k: None if v is None else v.copy() for k, v in p.items()}
    expected = reference_outcome(p, iterations)
    if expected is IndexError:
        with pytest.raises(IndexError) as excinfo:
            dc.ML_EM_cy(**p, iterations=iterations)
        assert str(excinfo.value) == OUT_OF_BOUNDS
    else:
        got = dc.ML_EM_cy(**p, iterations=iterations)
        assert got.dtype == np.float64 and got.shape == expected.shape
        assert np.array_equal(got, expected, equal_nan=True)
    for name, a in p.items():  # inputs are only read
        assert (a is None and before[name] is None) or np.array_equal(a, before[name], equal_nan=True)


@st.composite
def axes(draw):
    n = draw(st.integers(0, 9))
    kind = draw(st.integers(0, 3))
    if kind == 0:
        axis = np.sort(np.array(draw(st.lists(st.floats(-50, 50), min_size=n, max_size=n)), dtype=np.float64))
    elif kind == 1:
        axis = np.linspace(0.0, draw(st.floats(0.0, 20.0)), n)
    else:  # unsorted, repeated or special samples: the builder does not check its axis
        axis = np.array(draw(st.lists(doubles(), min_size=n, max_size=n)), dtype=np.float64)
    m = draw(st.sampled_from([n, n, n, n + 2, max(n - 1, 0)]))
    sigma = np.array(draw(st.lists(st.one_of(st.floats(0.01, 5.0), st.sampled_from(SPECIAL_DOUBLES + [-1.0])),
                                   min_size=m, max_size=m)), dtype=np.float64)
    nsigma = draw(st.one_of(st.just(5.0), st.floats(-3.0, 8.0), st.sampled_from([0.0, np.inf, np.nan])))
    return axis, sigma, nsigma


def same_tuple(a, b):
    return all(p.dtype == q.dtype and np.array_equal(p, q, equal_nan=True) for p, q in zip(a, b))


@FUZZ
@given(case=axes(), step=st.sampled_from([1, 2, -1]))
def test_random_axis_gives_the_reference_response(dc, case, step):
    axis, sigma, nsigma = case
    axis_view = strided(axis, step, np.nan) if len(axis) else axis
    if len(sigma) < len(axis):
        with pytest.raises(IndexError) as excinfo:
            dc.build_gaussian_response(axis_view, sigma, nsigma)
        assert str(excinfo.value) == OUT_OF_BOUNDS
        return
    with np.errstate(all="ignore"):
        expected = gaussian_response_reference(axis, sigma, nsigma)
    got = dc.build_gaussian_response(axis_view, sigma, nsigma)
    assert same_tuple(got, expected)
    # The response is a well-formed matrix for the solver whenever its rows are finite.
    offsets, indices, values = got
    assume(len(axis) > 0)
    y = np.linspace(1.0, 2.0, len(axis))
    with np.errstate(all="ignore"):
        want = ml_em_loop_reference(y, offsets, indices, values, None, 2)
    assert np.array_equal(dc.ML_EM_cy(y, offsets, indices, values, None, 2), want, equal_nan=True)
