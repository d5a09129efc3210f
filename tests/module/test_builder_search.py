"""The builder's windows are the same whether NumPy's searchsorted runs or its native twin does."""
import types
import zlib

import numpy as np
import pytest

from reference import gaussian_response_reference


@pytest.fixture
def python_search(dc):
    """Binds `np` to a stand-in whose searchsorted is a Python wrapper, so the builder calls it."""
    calls = []

    def searchsorted(a, v, side="left"):
        calls.append(side)
        return np.searchsorted(a, v, side=side)

    stand_in = types.SimpleNamespace(
        searchsorted=searchsorted, asarray=np.asarray, int64=np.int64, int32=np.int32, float64=np.float64
    )
    saved = dc.np
    dc.np = stand_in
    try:
        yield calls
    finally:
        dc.np = saved


def axes(rng):
    n = 60
    sorted_axis = np.sort(rng.uniform(-5.0, 5.0, n))
    with_ties = np.repeat(np.linspace(0.0, 3.0, n // 3), 3)
    unsorted = rng.uniform(-5.0, 5.0, n)
    nan_last = np.concatenate([np.linspace(-2.0, 2.0, n - 5), np.full(5, np.nan)])
    nan_inside = sorted_axis.copy()
    nan_inside[[3, 17, 40]] = np.nan
    infinite = np.concatenate([[-np.inf], np.linspace(-1.0, 1.0, n - 2), [np.inf]])
    signed_zeros = np.array([-1.0, -0.0, -0.0, 0.0, 0.0, 1.0] * 10)
    return {
        "sorted": sorted_axis,
        "ties": with_ties,
        "unsorted": unsorted,
        "nan_last": nan_last,
        "nan_inside": nan_inside,
        "infinite": infinite,
        "signed_zeros": signed_zeros,
        "descending": sorted_axis[::-1].copy(),
    }


@pytest.mark.parametrize("kind", ["sorted", "ties", "unsorted", "nan_last", "nan_inside", "infinite",
                                  "signed_zeros", "descending"])
@pytest.mark.parametrize("sigma_kind", ["plain", "hostile"])
def test_native_search_matches_numpy_searchsorted(dc, python_search, kind, sigma_kind):
    rng = np.random.default_rng(zlib.crc32(f"{kind}/{sigma_kind}".encode()))
    axis = axes(rng)[kind]
    sigma = rng.uniform(0.05, 1.5, len(axis))
    if sigma_kind == "hostile":
        sigma[::7] = np.nan
        sigma[1::11] = np.inf
        sigma[2::13] = -0.5
        sigma[3::17] = 0.0
    saved = dc.np
    dc.np = np
    try:
        native = dc.build_gaussian_response(axis.copy(), sigma.copy(), 2.5)
    finally:
        dc.np = saved
    through_python = dc.build_gaussian_response(axis.copy(), sigma.copy(), 2.5)
    assert python_search, "the stand-in searchsorted was not called"
    expected = gaussian_response_reference(axis, sigma, 2.5)
    for got_native, got_python, want in zip(native, through_python, expected):
        assert got_native.dtype == want.dtype
        assert np.array_equal(got_native, got_python, equal_nan=True)
        assert np.array_equal(got_native, want, equal_nan=True)


def test_native_search_leaves_numpy_function_uncalled(dc, monkeypatch):
    """With NumPy's own function bound the builder must not reach Python per row."""
    calls = []
    real = np.searchsorted

    def counting(*args, **kwargs):
        calls.append(1)
        return real(*args, **kwargs)

    axis = np.linspace(0.0, 10.0, 200)
    sigma = np.full(200, 0.3)
    expected = dc.build_gaussian_response(axis, sigma)
    monkeypatch.setattr(np, "searchsorted", counting)
    through_python = dc.build_gaussian_response(axis, sigma)
    assert len(calls) == 2 * len(axis)
    for a, b in zip(expected, through_python):
        assert np.array_equal(a, b)
