"""Every route through the solver gives the same bits: the banded sweep, the dense kernels and
the strided, checked kernels, on matrices built to sit on the edges between them."""
import numpy as np
import pytest

from reference import ml_em_reference


def banded(n, half_width, seed, *, empty_rows=(), wide_rows=(), reverse=False, shuffle_entries=False,
           skip_column=False):
    """A row-normalised band: row i covers columns [i - w_i, i + w_i] clipped to the axis."""
    rng = np.random.default_rng(seed)
    rows = []
    for i in range(n):
        if i in empty_rows:
            rows.append(np.array([], dtype=np.int32))
            continue
        w = n if i in wide_rows else int(rng.integers(max(half_width - 2, 0), half_width + 3))
        columns = np.arange(max(i - w, 0), min(i + w + 1, n), dtype=np.int32)
        if skip_column and len(columns) > 2 and i % 5 == 0:
            columns = np.delete(columns, 1)
        if shuffle_entries and i % 7 == 3:
            columns = rng.permutation(columns).astype(np.int32)
        rows.append(columns)
    if reverse:
        rows = rows[::-1]
    offsets = np.zeros(n + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(r) for r in rows])
    indices = np.concatenate(rows).astype(np.int32) if n else np.zeros(0, np.int32)
    values = rng.uniform(0.05, 1.0, len(indices))
    return offsets, indices, values


MATRICES = {
    "band": dict(n=203, half_width=6),
    "band_multiple_of_four": dict(n=64, half_width=9),
    "narrow": dict(n=50, half_width=0),
    "short_axis": dict(n=3, half_width=1),
    "single_sample": dict(n=1, half_width=0),
    "empty_rows": dict(n=90, half_width=4, empty_rows={0, 1, 2, 17, 18, 45, 89}),
    "row_spanning_all": dict(n=80, half_width=3, wide_rows={40}),
    "first_row_spanning_all": dict(n=40, half_width=3, wide_rows={0}),
    "descending_rows": dict(n=70, half_width=5, reverse=True),
    "entries_out_of_order": dict(n=70, half_width=5, shuffle_entries=True),
    "gap_in_run": dict(n=70, half_width=5, skip_column=True),
}


def problem(name, seed=3):
    offsets, indices, values = banded(seed=seed, **MATRICES[name])
    n = len(offsets) - 1
    rng = np.random.default_rng(seed + 1)
    y = rng.poisson(50.0, n).astype(np.float64)
    y[::9] = 0.0
    sensitivity = rng.uniform(0.2, 2.0, n)
    sensitivity[::11] = 0.0
    return y, offsets, indices, values, sensitivity


def strided_copy(a):
    """The same values, every other element of a twice as long buffer."""
    holder = np.empty(2 * len(a), dtype=a.dtype)
    holder[::2] = a
    return holder[::2]


def unaligned_copy(a):
    """The same values at an address one byte off the type's alignment."""
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    view = raw[1:].view(a.dtype)
    view[:] = a
    return view


@pytest.mark.parametrize("name", sorted(MATRICES))
@pytest.mark.parametrize("weighted", [True, False])
def test_all_routes_agree_with_reference(dc, name, weighted):
    y, offsets, indices, values, sensitivity = problem(name)
    s = sensitivity if weighted else None
    expected = ml_em_reference(y, offsets, indices, values, s, 12)
    dense = dc.ML_EM_cy(y, offsets, indices, values, s, 12)
    assert np.array_equal(dense, expected, equal_nan=True)
    for copy in (strided_copy, unaligned_copy):
        routed = dc.ML_EM_cy(copy(y), copy(offsets), copy(indices), copy(values),
                             None if s is None else copy(s), 12)
        assert np.array_equal(routed, expected, equal_nan=True), copy.__name__


@pytest.mark.parametrize("name", ["band", "empty_rows", "descending_rows"])
def test_extreme_values_take_the_same_route(dc, name):
    # Infinite and NaN counts, zero and huge weights: every lane must see the scalar operation.
    y, offsets, indices, values, sensitivity = problem(name, seed=8)
    y[5] = np.inf
    y[7] = np.nan
    values[::13] = 0.0
    values[1::17] = 1e300
    expected = ml_em_reference(y, offsets, indices, values, sensitivity, 6)
    got = dc.ML_EM_cy(y, offsets, indices, values, sensitivity, 6)
    assert np.array_equal(got, expected, equal_nan=True)
    strided_got = dc.ML_EM_cy(strided_copy(y), offsets, indices, values, sensitivity, 6)
    assert np.array_equal(strided_got, expected, equal_nan=True)


def test_more_rows_than_samples_and_extra_entries(dc):
    # Rows past len(y) and entries past the last row's end are never read.
    y, offsets, indices, values, sensitivity = problem("band")
    more_offsets = np.concatenate([offsets, offsets[-1] + np.arange(1, 6)])
    more_indices = np.concatenate([indices, np.zeros(5, np.int32)])
    more_values = np.concatenate([values, np.ones(5)])
    expected = ml_em_reference(y, offsets, indices, values, sensitivity, 10)
    got = dc.ML_EM_cy(y, more_offsets, more_indices, more_values, sensitivity, 10)
    assert np.array_equal(got, expected)
