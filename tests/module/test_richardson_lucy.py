"""richardson_lucy_cy: widths, composition of builder and solver, and failures."""

from __future__ import annotations

import sys

import numpy as np
import pytest

from helpers import (
    entries,
    gaussian_line,
    kernel_line,
    ml_em_line,
    module_frames,
    richardson_lucy_line,
    strided,
)
from reference import (
    gaussian_response_reference,
    ml_em_reference,
    richardson_lucy_reference,
    richardson_lucy_widths,
)

OUT_OF_BOUNDS = "Out of bounds on buffer access (axis 0)"


def spectrum(seed, n=150, low=1.0, high=100.0):
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(low, high, size=n))
    y = rng.poisson(50.0, size=n).astype(np.float64)
    return x, y, rng.uniform(0.5, 1.5, size=n)


def test_worked_width(dc):
    assert richardson_lucy_widths(np.array([4.0]), 1, 0.5)[0] == 1.6986436005760381
    # Every row spans all three samples, so each weight depends on its row's width.
    x, y = np.array([4.0, 5.0, 6.5]), np.array([3.0, 8.0, 2.0])
    widths = np.array([1.6986436005760381, *richardson_lucy_widths(x, 3, 0.5)[1:]])
    expected = ml_em_reference(y, *gaussian_response_reference(x, widths), None, 5)
    assert np.array_equal(dc.richardson_lucy_cy(x, y, 0.5, None, 5), expected)


@pytest.mark.parametrize("iterations", [1, 7, 30])
@pytest.mark.parametrize("k", [0.002, 0.01, 0.05])
@pytest.mark.parametrize("seed", [0, 1])
def test_matches_reference(dc, seed, k, iterations):
    x, y, sensitivity = spectrum(seed)
    saved = x.copy(), y.copy(), sensitivity.copy()
    result = dc.richardson_lucy_cy(x, y, k, sensitivity, iterations)
    assert type(result) is np.ndarray and result.dtype == np.float64 and result.shape == y.shape
    assert np.array_equal(result, richardson_lucy_reference(x, y, k, sensitivity, iterations))
    for before, after in zip(saved, (x, y, sensitivity)):
        assert np.array_equal(before, after)


def test_equals_builder_then_solver(dc):
    x, y, sensitivity = spectrum(2)
    widths = richardson_lucy_widths(x, len(y), 0.01)
    solved = dc.ML_EM_cy(y, *dc.build_gaussian_response(x, widths), sensitivity, 12)
    assert np.array_equal(dc.richardson_lucy_cy(x, y, 0.01, sensitivity, 12), solved)


def test_default_iterations_is_30(dc):
    x, y, sensitivity = spectrum(3)
    assert np.array_equal(dc.richardson_lucy_cy(x, y, 0.01, sensitivity), dc.richardson_lucy_cy(x, y, 0.01, sensitivity, 30))


@pytest.mark.parametrize(
    "spoil_x, k",
    [
        (lambda x: np.concatenate([-x[:5], x[5:]]), 0.01),
        (lambda x: np.concatenate([[0.0, 0.0, -0.0], x[3:]]), 0.01),
        (lambda x: x, 0.0),
        (lambda x: x, -0.01),
        (lambda x: np.concatenate([[np.nan], x[1:-1], [np.inf]]), 0.01),
    ],
    ids=["negative-x", "zero-x", "zero-k", "negative-k", "nan-inf-x"],
)
def test_degenerate_widths_follow_reference(dc, spoil_x, k):
    x, y, sensitivity = spectrum(4, n=60)
    x = np.ascontiguousarray(spoil_x(x))
    result = dc.richardson_lucy_cy(x, y, k, sensitivity, 6)
    assert np.array_equal(result, richardson_lucy_reference(x, y, k, sensitivity, 6), equal_nan=True)


@pytest.mark.parametrize("steps", [(2, -1, 3), (-1, 3, -2)])
def test_strided_inputs(dc, steps):
    x, y, sensitivity = spectrum(5, n=80)
    views = [strided(a, s, -9.0) for a, s in zip((x, y, sensitivity), steps)]
    assert np.array_equal(dc.richardson_lucy_cy(*views[:2], 0.01, views[2], 9), richardson_lucy_reference(x, y, 0.01, sensitivity, 9))


@pytest.mark.parametrize(
    "options",
    [
        dict(reg_tikhonov=True),
        dict(reg_tikhonov=None, use_sensitivity=None),
        dict(reg_tikhonov_lambda=1e6),
        dict(reg_tikhonov_lambda=float("-inf")),
        dict(use_sensitivity=True),
        dict(reg_tikhonov=True, reg_tikhonov_lambda=0.5, use_sensitivity=True),
    ],
)
def test_options_do_not_change_result(dc, options):
    x, y, sensitivity = spectrum(6, n=60)
    assert np.array_equal(dc.richardson_lucy_cy(x, y, 0.01, sensitivity, 8, **options), dc.richardson_lucy_cy(x, y, 0.01, sensitivity, 8))


@pytest.mark.parametrize("iterations", [0, -3])
def test_no_pass_gives_ones(dc, iterations):
    x, y, sensitivity = spectrum(7, n=40)
    assert np.array_equal(dc.richardson_lucy_cy(x, y, 0.01, sensitivity, iterations), np.ones(40))


def test_no_sensitivity_equals_all_ones(dc):
    x, y, _ = spectrum(8, n=60)
    without = dc.richardson_lucy_cy(x, y, 0.01, None, 10)
    assert np.array_equal(without, dc.richardson_lucy_cy(x, y, 0.01, np.ones(60), 10))
    assert np.array_equal(without, richardson_lucy_reference(x, y, 0.01, None, 10))


def test_empty_data(dc):
    result = dc.richardson_lucy_cy(np.zeros(0), np.zeros(0), 0.01, None)
    assert type(result) is np.ndarray and result.dtype == np.float64 and result.shape == (0,)


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


# The Python entry's own traceback entry, at its definition line.
RL_CALL = ("richardson_lucy_cy", richardson_lucy_line.definition)
FAILURES = [
    ("x-short", lambda x, y, s: (x[:-1].copy(), y, s), IndexError, OUT_OF_BOUNDS,
     entries(("richardson_lucy_cy", richardson_lucy_line.width_loop), RL_CALL)),
    ("x-none", lambda x, y, s: (None, y, s), IndexError, OUT_OF_BOUNDS,
     entries(("richardson_lucy_cy", richardson_lucy_line.width_loop), RL_CALL)),
    ("x-long", lambda x, y, s: (x, y[:-1].copy(), s), IndexError, OUT_OF_BOUNDS,
     entries(("build_gaussian_response", gaussian_line.row_read), ("richardson_lucy_cy", richardson_lucy_line.builder),
             RL_CALL)),
    ("y-none", lambda x, y, s: (x, None, s), ValueError, "Buffer has wrong number of dimensions (expected 1, got 0)",
     entries(("richardson_lucy_cy", richardson_lucy_line.width_array), RL_CALL)),
    ("x-read-only", lambda x, y, s: (read_only(x), y, s), ValueError, "buffer source array is read-only",
     entries(("richardson_lucy_cy", richardson_lucy_line.view_x), RL_CALL)),
    ("sensitivity-short", lambda x, y, s: (x, y, s[:-1].copy()), IndexError, OUT_OF_BOUNDS,
     entries(("apply_sensitivity", kernel_line.apply_sensitivity), ("ML_EM_cy", ml_em_line.passes),
             ("richardson_lucy_cy", richardson_lucy_line.solver), RL_CALL)),
]


@pytest.mark.parametrize("spoil, error, message, expected", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_failures(dc, capfd, spoil, error, message, expected):
    x, y, sensitivity = spoil(*spectrum(9, n=30))
    refs = [sys.getrefcount(a) for a in (x, y, sensitivity) if a is not None]
    with pytest.raises(error) as excinfo:
        dc.richardson_lucy_cy(x, y, 0.01, sensitivity, 3)
    assert str(excinfo.value) == message
    assert module_frames(excinfo) == expected
    del excinfo
    assert refs == [sys.getrefcount(a) for a in (x, y, sensitivity) if a is not None]
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("fail", [False, True])
def test_buffers_released(dc, fail):
    # A bytearray refuses to grow while one of its buffers is still exported.
    x, y, sensitivity = spectrum(10, n=30)
    raws = [bytearray(a.tobytes()) for a in (x, y[: 29 if fail else 30], sensitivity)]
    arrays = [np.frombuffer(raw) for raw in raws]
    if fail:
        with pytest.raises(IndexError):
            dc.richardson_lucy_cy(arrays[0], arrays[1], 0.01, arrays[2], 3)
    else:
        dc.richardson_lucy_cy(arrays[0], arrays[1], 0.01, arrays[2], 3)
    del arrays
    for raw in raws:
        raw.extend(b"\0" * 8)
