"""build_gaussian_response: the matrix against the NumPy reference, its invariants and failures."""

from __future__ import annotations

import resource
import sys

import numpy as np
import pytest

from helpers import entries, gaussian_line, module_frames, strided
from reference import gaussian_response_reference

OUT_OF_BOUNDS = "Out of bounds on buffer access (axis 0)"
BUILDER_CALL = ("build_gaussian_response", gaussian_line.definition)
SHORT_SIGMA = entries(("build_gaussian_response", gaussian_line.row_read), BUILDER_CALL)


def assert_same_matrix(got, want):
    assert type(got) is tuple and len(got) == 3
    for array, expected, dtype in zip(got, want, (np.int64, np.int32, np.float64)):
        assert type(array) is np.ndarray and array.dtype == dtype and array.ndim == 1
        assert np.array_equal(array, expected, equal_nan=True)


def assert_well_formed(result, n):
    offsets, indices, values = result
    assert len(offsets) == n + 1 and offsets[0] == 0
    assert np.all(np.diff(offsets) >= 0)
    assert len(indices) == len(values) == offsets[-1]
    for i in range(n):
        row = indices[offsets[i] : offsets[i + 1]]
        if len(row):
            assert np.array_equal(row, np.arange(row[0], row[0] + len(row)))
            assert 0 <= row[0] and row[-1] < n


def test_worked_example(dc):
    axis, sigma = np.arange(5.0), np.ones(5)
    result = dc.build_gaussian_response(axis, sigma, 1.0)
    offsets, indices, _ = result
    assert np.array_equal(offsets, [0, 2, 5, 8, 11, 13])
    assert np.array_equal(indices, [0, 1, 0, 1, 2, 1, 2, 3, 2, 3, 4, 3, 4])
    assert_same_matrix(result, gaussian_response_reference(axis, sigma, 1.0))


def test_zero_factor_on_ascending_axis_is_identity(dc):
    rng = np.random.default_rng(1)
    axis = np.cumsum(rng.uniform(1e-9, 3.0, size=50))
    offsets, indices, values = dc.build_gaussian_response(axis, rng.uniform(0.1, 10.0, size=50), 0.0)
    assert np.array_equal(offsets, np.arange(51))
    assert np.array_equal(indices, np.arange(50))
    assert np.array_equal(values, np.ones(50))


def test_repeated_axis_values_share_the_row(dc):
    axis = np.array([0.0, 1.0, 1.0, 1.0, 2.5, 4.0, 4.0])
    sigma = np.full(7, 0.75)
    result = dc.build_gaussian_response(axis, sigma, 0.0)
    assert_same_matrix(result, gaussian_response_reference(axis, sigma, 0.0))
    offsets, indices, values = result
    for i, c in enumerate(axis):
        equal = np.flatnonzero(axis == c)
        assert np.array_equal(indices[offsets[i] : offsets[i + 1]], equal)
        assert np.array_equal(values[offsets[i] : offsets[i + 1]], np.full(len(equal), 1.0 / len(equal)))


def test_zero_width_gives_nan_on_equal_samples(dc):
    axis = np.array([0.0, 1.0, 2.0, 2.0, 3.0])
    sigma = np.array([1.0, 0.0, 0.0, 1.0, 0.0])
    result = dc.build_gaussian_response(axis, sigma, 5.0)
    assert_same_matrix(result, gaussian_response_reference(axis, sigma, 5.0))
    offsets, indices, values = result
    for i in (1, 2, 4):
        row = slice(offsets[i], offsets[i + 1])
        assert np.array_equal(indices[row], np.flatnonzero(axis == axis[i]))
        assert np.isnan(values[row]).all()


@pytest.mark.parametrize("width_sign, factor", [(-1.0, 3.0), (1.0, -3.0)])
def test_opposite_signs_give_empty_rows(dc, width_sign, factor):
    axis = np.linspace(-5.0, 20.0, 40)
    offsets, indices, values = dc.build_gaussian_response(axis, np.full(40, 2.0 * width_sign), factor)
    assert np.array_equal(offsets, np.zeros(41))
    assert len(indices) == len(values) == 0


def test_both_negative_equal_both_positive(dc):
    rng = np.random.default_rng(2)
    axis = np.sort(rng.uniform(0.0, 30.0, size=60))
    sigma = rng.uniform(0.2, 3.0, size=60)
    assert_same_matrix(dc.build_gaussian_response(axis, -sigma, -2.5), dc.build_gaussian_response(axis, sigma, 2.5))


def test_default_factor_is_five(dc):
    rng = np.random.default_rng(3)
    axis = np.sort(rng.uniform(0.0, 30.0, size=60))
    sigma = rng.uniform(0.2, 3.0, size=60)
    assert_same_matrix(dc.build_gaussian_response(axis, sigma), dc.build_gaussian_response(axis, sigma, 5.0))
    assert_same_matrix(dc.build_gaussian_response(axis, sigma), gaussian_response_reference(axis, sigma, 5.0))


@pytest.mark.parametrize("axis", [None, np.zeros(0)], ids=["none", "empty"])
@pytest.mark.parametrize("sigma", [None, np.zeros(0), np.array([np.nan, 1.0])], ids=["none", "empty", "two"])
def test_empty_axis(dc, axis, sigma):
    assert_same_matrix(dc.build_gaussian_response(axis, sigma, 2.0), ([0], [], []))


def test_surplus_widths_ignored(dc):
    axis = np.linspace(0.0, 10.0, 30)
    sigma = np.concatenate([np.full(30, 0.8), [np.nan, 0.0, -1.0]])
    assert_same_matrix(dc.build_gaussian_response(axis, sigma, 4.0), dc.build_gaussian_response(axis, sigma[:30], 4.0))


@pytest.mark.parametrize("sigma", [np.ones(4), np.zeros(0), None], ids=["short", "empty", "none"])
def test_missing_widths_raise(dc, sigma):
    axis = np.arange(5.0)
    refs = [sys.getrefcount(axis), sys.getrefcount(sigma) if sigma is not None else None]
    with pytest.raises(IndexError) as excinfo:
        dc.build_gaussian_response(axis, sigma, 1.0)
    assert str(excinfo.value) == OUT_OF_BOUNDS
    assert module_frames(excinfo) == SHORT_SIGMA
    del excinfo
    assert refs == [sys.getrefcount(axis), sys.getrefcount(sigma) if sigma is not None else None]


def ascending(rng, n):
    return np.cumsum(rng.uniform(0.0, 1.0, size=n)) - 10.0


def special_widths(rng, n):
    sigma = rng.uniform(0.1, 2.0, size=n)
    sigma[rng.integers(0, n, size=12)] = [0.0, -0.0, np.inf, np.nan, -1.0, 1e-300, 1e300, 5e-324, -np.inf, 0.0, 1e-8, 7.0]
    return sigma


def unsorted(rng, n):
    return rng.uniform(-5.0, 15.0, size=n)


def with_nans(rng, n):
    axis = np.sort(rng.uniform(-5.0, 15.0, size=n))
    axis[rng.integers(0, n, size=5)] = np.nan
    axis[rng.integers(0, n, size=2)] = [np.inf, -np.inf]
    return axis


def coarse_repeats(rng, n):
    return np.sort(rng.integers(0, 12, size=n).astype(np.float64))


@pytest.mark.parametrize("factor", [5.0, 2.0, 0.5, np.inf, np.nan])
@pytest.mark.parametrize("seed", [10, 11, 12])
@pytest.mark.parametrize(
    "make_axis, make_sigma",
    [
        (ascending, lambda rng, n: rng.uniform(0.05, 3.0, size=n)),
        (ascending, special_widths),
        (coarse_repeats, lambda rng, n: rng.uniform(0.05, 3.0, size=n)),
        (unsorted, lambda rng, n: rng.uniform(0.05, 3.0, size=n)),
        (with_nans, lambda rng, n: rng.uniform(0.05, 3.0, size=n)),
    ],
    ids=["ascending", "special-widths", "repeats", "unsorted", "nans"],
)
def test_matches_reference(dc, make_axis, make_sigma, seed, factor):
    rng = np.random.default_rng(seed)
    n = 120
    axis, sigma = make_axis(rng, n), make_sigma(rng, n)
    saved = axis.copy(), sigma.copy()
    result = dc.build_gaussian_response(axis, sigma, factor)
    assert_same_matrix(result, gaussian_response_reference(axis, sigma, factor))
    if make_axis is not unsorted and make_axis is not with_nans:
        assert_well_formed(result, n)
    assert np.array_equal(axis, saved[0], equal_nan=True) and np.array_equal(sigma, saved[1], equal_nan=True)


@pytest.mark.parametrize("steps", [(2, -1), (-3, 3), (-1, -2)])
def test_strided_inputs(dc, steps):
    rng = np.random.default_rng(4)
    axis, sigma = ascending(rng, 80), rng.uniform(0.05, 3.0, size=80)
    result = dc.build_gaussian_response(strided(axis, steps[0], -3.0), strided(sigma, steps[1], -3.0), 3.0)
    assert_same_matrix(result, gaussian_response_reference(axis, sigma, 3.0))


def test_ascending_rows_hold_own_column_and_sum_to_one(dc):
    rng = np.random.default_rng(5)
    n = 300
    axis = ascending(rng, n)
    result = dc.build_gaussian_response(axis, rng.uniform(0.05, 4.0, size=n), 3.0)
    assert_well_formed(result, n)
    offsets, indices, values = result
    for i in range(n):
        row = slice(offsets[i], offsets[i + 1])
        assert i in indices[row]
        assert abs(values[row].sum() - 1.0) < 1e-12


@pytest.mark.parametrize("fail", [False, True])
def test_buffers_released(dc, fail):
    # A bytearray refuses to grow while one of its buffers is still exported.
    axis_raw = bytearray(np.arange(6.0).tobytes())
    sigma_raw = bytearray(np.ones(5 if fail else 6).tobytes())
    axis, sigma = np.frombuffer(axis_raw), np.frombuffer(sigma_raw)
    if fail:
        with pytest.raises(IndexError):
            dc.build_gaussian_response(axis, sigma, 2.0)
    else:
        dc.build_gaussian_response(axis, sigma, 2.0)
    del axis, sigma
    axis_raw.extend(b"\0" * 8)
    sigma_raw.extend(b"\0" * 8)


def zero_stride(n):
    return np.lib.stride_tricks.as_strided(np.zeros(1), shape=(n,), strides=(0,))


@pytest.mark.timeout(120)
def test_axis_too_long_for_int32_columns(dc):
    # Refused from the length alone, before a sample is read or a row is allocated: the axis
    # is NaN throughout, which any look at its values would report first, and building its
    # rows would take gigabytes.
    axis = np.lib.stride_tricks.as_strided(np.full(1, np.nan), shape=(2**31 + 1,), strides=(0,))
    peak_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(ValueError) as excinfo:
        dc.build_gaussian_response(axis, axis, 1.0)
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak_before < 64 * 1024  # KiB
    assert str(excinfo.value) == "axis has 2147483649 samples, but column numbers are int32: at most 2147483648 samples"
    assert module_frames(excinfo) == entries(
        ("build_gaussian_response", gaussian_line.axis_size),
        BUILDER_CALL,
    )


def test_axis_at_int32_limit_is_accepted(dc):
    # 2**31 samples pass the limit; the empty sigma then stops the build at row 0.
    with pytest.raises(IndexError) as excinfo:
        dc.build_gaussian_response(zero_stride(2**31), np.zeros(0), 1.0)
    assert module_frames(excinfo) == SHORT_SIGMA


def test_matrix_larger_than_memory_raises_memory_error(dc):
    # Every row spans the whole axis: 4e10 entries, far more than any machine holds.
    n = 200_000
    axis = np.linspace(0.0, 1.0, n)
    sigma = np.ones(n)
    with pytest.raises(MemoryError) as excinfo:
        dc.build_gaussian_response(axis, sigma, np.inf)
    assert module_frames(excinfo) == entries(("build_gaussian_response", gaussian_line.entries), BUILDER_CALL)
    # The process goes on and the builder still works.
    offsets, _, _ = dc.build_gaussian_response(axis[:10].copy(), sigma[:10].copy())
    assert len(offsets) == 11


def test_large_matrix_filled_in_parallel_matches_reference(dc):
    # Millions of entries: the weights are filled by several threads, split between rows.
    from reference import gaussian_response_fast_reference

    n = 24_000
    axis = np.linspace(100.0, 2000.0, n)
    # About a hundred entries a row, widths growing along the axis.
    sigma = (axis[1] - axis[0]) * np.linspace(8.0, 12.0, n)
    got = dc.build_gaussian_response(axis, sigma)
    expected = gaussian_response_fast_reference(axis, sigma)
    assert len(got[2]) > 2 * 2**20
    for a, b in zip(got, expected):
        assert a.dtype == b.dtype
        assert np.array_equal(a, b)
