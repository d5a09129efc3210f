"""The response before it is built (its entries, whether it fits in memory) and its build,
rows cut at the gaps of the axis."""

from __future__ import annotations

import os

import numpy as np
import pytest

from tarnex.deconvolve import response
from tarnex.deconvolve.runtime.errors import InputError
from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA, module_fwhm
from tarnex.deconvolve.spectra.segments import split_at_gaps
from tarnex.utils.numerics.native import deconvolution as dc

AXES = {
    "uniform": np.linspace(100.0, 2000.0, 4096),
    "geometric": np.geomspace(1.0, 1e4, 3000),
    "uneven": np.cumsum(np.random.default_rng(2).uniform(0.01, 3.0, 2500)) + 0.5,
}


@pytest.mark.parametrize("axis", AXES, ids=list(AXES))
@pytest.mark.parametrize("k", [1e-9, 1.464e-4, 3e-3, 1e308])
def test_the_counted_entries_are_those_the_builder_makes(axis, k):
    x = AXES[axis]
    with np.errstate(over="ignore"):
        sigma = module_fwhm(x, k) / FWHM_TO_SIGMA
    offsets, _, _ = dc.build_gaussian_response(x, sigma)
    assert response.entries(x, sigma) == int(offsets[-1])


def test_a_response_that_does_not_fit_is_refused_with_its_size(monkeypatch):
    monkeypatch.setattr(response, "available_memory", lambda: 10**9)
    response.check_fits(10**6, 75_000_000, 1e-3)  # 0.9 GB plus 72 MB: fits
    with pytest.raises(InputError) as raised:
        response.check_fits(10**6, 90_000_000, 1e-3)
    assert str(raised.value) == ("the response for 1000000 samples at --k 0.001 would need 1.15 GB (9e+07 entries), "
                                 "but only 1 GB of memory is available: rebin to fewer samples, or check --k")


def builder_bytes(samples, nonzeros):
    """What build_gaussian_response holds against physical memory: an int64 offset a row and
    one more, an int32 column and a float64 weight an entry."""
    return 8 * (samples + 1) + 12 * nonzeros


@pytest.mark.parametrize(("samples", "nonzeros"), [(1, 1), (1, 0), (2, 3), (4096, 10**5), (2**31 - 1, 2**34)])
def test_the_tools_memory_count_covers_the_builders(samples, nonzeros):
    assert response.needed_bytes(samples, nonzeros) >= builder_bytes(samples, nonzeros)


def test_a_response_the_builder_refuses_for_its_size_the_tool_refuses_first():
    # Every row spans the whole axis: 4e10 entries, more than physical memory.
    n = 200_000
    x = np.linspace(0.0, 1.0, n)
    sigma = np.full(n, np.inf)
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    nonzeros = response.entries(x, sigma)
    assert nonzeros == n * n and builder_bytes(n, nonzeros) > physical
    with pytest.raises(MemoryError):
        dc.build_gaussian_response(x, sigma)
    available = response.available_memory()
    assert available is not None and available <= physical
    with pytest.raises(InputError, match="would need 480 GB"):
        response.check_fits(n, nonzeros, "--fwhm")


def test_segmented_response_stays_inside_each_segment():
    x = np.delete(np.linspace(100.0, 200.0, 400), np.r_[150:170, 300:301])
    sigma = np.full(len(x), 0.6)
    parts = split_at_gaps(x)
    assert len(parts) == 3
    offsets, indices, values = response.build(x, sigma, parts)
    assert (offsets.dtype, indices.dtype, values.dtype) == (np.int64, np.int32, np.float64)
    segment = np.concatenate([np.full(p.stop - p.start, i) for i, p in enumerate(parts)])
    rows = np.repeat(np.arange(len(x)), np.diff(offsets))
    assert np.array_equal(segment[rows], segment[indices])
    assert np.allclose(np.add.reduceat(values, offsets[:-1]), 1.0)
    # Inside a segment each row is the row build_gaussian_response gives for that segment.
    first = dc.build_gaussian_response(x[parts[1]].copy(), sigma[parts[1]].copy())
    rows_1 = slice(offsets[parts[1].start], offsets[parts[1].stop])
    assert np.array_equal(values[rows_1], first[2]) and np.array_equal(indices[rows_1], first[1] + parts[1].start)
    whole = dc.build_gaussian_response(x, sigma)
    assert all(np.array_equal(a, b) for a, b in zip(response.build(x, sigma, None), whole))


def test_segments_must_cover_the_axis():
    x = np.linspace(1.0, 2.0, 10)
    with pytest.raises(ValueError, match="cover the axis in order"):
        response.build(x, np.full(10, 0.1), [slice(0, 4), slice(5, 10)])


