"""The native peak fitter: its minimum against an independent optimiser, the normal matrices and
costs it leaves against NumPy's, and its arguments."""

from __future__ import annotations

import array
import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from scipy.optimize import least_squares

from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA
from tarnex.deconvolve.peaks.fit import FitRequest, fit_gaussians, fit_many
from tarnex.utils.numerics.native import peakfit


def gaussians_on_a_line(x, step, b0, b1, u, peaks):
    value = b0 + b1 * u
    for area, centre, sigma in peaks:
        value = value + area * step * np.exp(-0.5 * ((x - centre) / sigma) ** 2) / (sigma * math.sqrt(2.0 * math.pi))
    return value


@pytest.mark.parametrize("truth", [
    [(4000.0, 50.3, 2.1)],
    [(3000.0, 47.0, 2.0), (1500.0, 52.5, 2.0)],  # overlapping: the model's valley is long
    [(900.0, 30.0, 1.5), (2500.0, 48.0, 2.5), (600.0, 71.0, 1.8)],
])
def test_a_fixed_variance_fit_reaches_the_least_squares_minimum(truth):
    rng = np.random.default_rng(7)
    x = np.arange(10.0, 90.0, 0.5)
    step = np.full_like(x, 0.5)
    middle, scale = 0.5 * (x[0] + x[-1]), 0.5 * (x[-1] - x[0])
    u = (x - middle) / scale
    exact = gaussians_on_a_line(x, step, 40.0, -5.0, u, truth)
    variance = exact.copy()
    y = exact + rng.normal(0.0, np.sqrt(variance))
    starts = [c + 0.7 for _, c, _ in truth]
    fit = fit_gaussians(x, y, starts, [1.2 * FWHM_TO_SIGMA * s for _, _, s in truth], variance=variance)
    assert fit is not None

    def residual(q):
        peaks = [(q[2 + 3 * k], q[3 + 3 * k], math.exp(q[4 + 3 * k])) for k in range(len(truth))]
        return (y - gaussians_on_a_line(x, step, q[0], q[1], u, peaks)) / np.sqrt(variance)

    start = [40.0, -5.0] + [v for area, c, s in truth for v in (area, c, math.log(s))]
    reference = least_squares(residual, start, method="lm", xtol=1e-14, ftol=1e-14, gtol=1e-14)
    ours = [fit.line[0], fit.line[1]] + [v for k in range(len(truth))
                                         for v in (fit.area[k], fit.centre[k], math.log(fit.fwhm[k] / FWHM_TO_SIGMA))]
    cost = float(np.sum(residual(np.array(ours)) ** 2))
    assert cost <= float(np.sum(reference.fun ** 2)) * (1.0 + 1e-6)
    # At the same minimum: the fit stops once a step gains less than 1e-3 in chi-square, which
    # leaves each parameter within a few hundredths of its standard deviation.
    sigmas = [v for k in range(len(truth))
              for v in (fit.area_sigma[k], fit.centre_sigma[k], fit.fwhm_sigma[k] / fit.fwhm[k])]
    assert np.all(np.abs(np.array(ours) - reference.x)[2:] <= 0.05 * np.array(sigmas))


def gaussians_jacobian(x, step, u, p):
    """d model / d [b0, b1, (area, centre, log sigma) per peak] at each sample, a row a sample."""
    columns = [np.ones_like(x), u]
    for area, centre, log_sigma in p[2:].reshape(-1, 3):
        sigma = math.exp(log_sigma)
        t = (x - centre) / sigma
        shape = step * np.exp(-0.5 * t * t) / (sigma * math.sqrt(2.0 * math.pi))
        columns += [shape, area * shape * t / sigma, area * shape * (t * t - 1.0)]
    return np.stack(columns, axis=1)


def output_arguments(problems, size):
    """Fresh normal, null_normal and cost buffers for a stack."""
    return [np.full(problems * size * size, np.nan), np.full(problems * size * size, np.nan), np.full(problems, np.nan)]


def test_a_singular_fit_in_a_stack_leaves_the_others_as_they_are_alone():
    x = np.arange(0.0, 40.0)
    y = gaussians_on_a_line(x, np.ones_like(x), 5.0, 0.0, x, [(800.0, 20.3, 1.7)])
    good = FitRequest(x, y, [20.0], [4.0], variance=np.maximum(y, 1.0))
    weightless = FitRequest(x, y, [20.0], [4.0], variance=np.full_like(x, np.inf))  # a normal matrix of zeros
    alone = fit_many([good])[0]
    together = fit_many([good, weightless])
    assert alone is not None and together[1] is None
    assert all(np.array_equal(getattr(alone, name), getattr(together[0], name))
               for name in ("centre", "fwhm", "area", "centre_sigma", "fwhm_sigma", "area_sigma", "significance",
                            "line", "cost"))


def stack_arguments(problems=2, length=20, peaks=1, fixed=False):
    """A valid call's arguments, each a fresh contiguous array."""
    x = np.tile(np.linspace(-5.0, 5.0, length), problems)
    y = 10.0 + 100.0 * np.exp(-0.5 * x * x)
    size = 2 + 3 * peaks
    p = np.tile(np.array([10.0, 0.0] + [200.0, 0.1, 0.0] * peaks), problems)
    return [x, x / 5.0, np.ones_like(x), np.ones_like(x), np.ones_like(x) if fixed else None, y,
            np.full(problems * size, -np.inf), np.full(problems * size, np.inf), 1.0, p,
            np.zeros(problems, dtype=np.int64)] + output_arguments(problems, size)


@pytest.mark.parametrize("fixed", [False, True])
@pytest.mark.parametrize("truth", [
    [(3000.0, 0.4, 0.9)],
    [(2500.0, -1.2, 0.8), (1200.0, 1.1, 0.8)],
])
def test_the_normal_matrices_and_costs_are_those_of_the_model_at_the_results(truth, fixed):
    """Two windows, the second padded: each problem's normal matrices and cost against NumPy's
    at the returned parameters, the padding left out of NumPy's sums altogether."""
    rng = np.random.default_rng(11)
    lengths, length, min_variance = (60, 41), 60, 1.5
    b0, b1 = 2.0, -1.5  # the line falls below min_variance at one end
    size = 2 + 3 * len(truth)
    columns = {name: np.zeros((2, length)) for name in ("x", "u", "step", "valid", "fixed", "y")}
    windows = []
    for row, n in enumerate(lengths):
        x = np.linspace(-4.0, 4.0, n)
        step, u = np.full(n, x[1] - x[0]), x / 4.0
        exact = gaussians_on_a_line(x, step, b0, b1, u, truth)
        y = rng.poisson(exact).astype(np.float64)
        variance = np.maximum(exact, 1.0)
        windows.append((x, step, u, y, variance))
        columns["x"][row], columns["u"][row] = x[-1], u[-1]  # as the tool pads: the last position repeated
        for name, values in (("x", x), ("u", u), ("step", step), ("valid", np.ones(n)), ("fixed", 1.0 / variance),
                             ("y", y)):
            columns[name][row, :n] = values
    start = np.tile([b0 + 0.5, b1 + 0.3] + [v for area, c, s in truth for v in (0.8 * area, c + 0.2, math.log(1.3 * s))], 2)
    arguments = [columns[name].ravel() for name in ("x", "u", "step", "valid")]
    arguments += [columns["fixed"].ravel() if fixed else None, columns["y"].ravel(),
                  np.full(2 * size, -np.inf), np.full(2 * size, np.inf), min_variance, start,
                  np.zeros(2, dtype=np.int64)] + output_arguments(2, size)
    peakfit.descend(*arguments)
    p, failed, cost = arguments[9].reshape(2, size), arguments[10], arguments[13]
    normal, null_normal = (a.reshape(2, size, size) for a in arguments[11:13])
    assert list(failed) == [0, 0]
    for row, (x, step, u, y, variance) in enumerate(windows):
        peaks = [(area, centre, math.exp(log_sigma)) for area, centre, log_sigma in p[row, 2:].reshape(-1, 3)]
        model = gaussians_on_a_line(x, step, p[row, 0], p[row, 1], u, peaks)
        line = p[row, 0] + p[row, 1] * u
        weight = 1.0 / variance if fixed else 1.0 / np.maximum(model, min_variance)
        null_weight = 1.0 / variance if fixed else 1.0 / np.maximum(line, min_variance)
        jacobian = gaussians_jacobian(x, step, u, p[row])
        for ours, w in ((normal[row], weight), (null_normal[row], null_weight)):
            expected = jacobian.T @ (w[:, None] * jacobian)
            # Relative to the matrix's scale: off the diagonal, sums of opposite signs cancel.
            scale = np.sqrt(np.outer(np.diag(expected), np.diag(expected)))
            assert np.all(np.abs(ours - expected) <= 1e-12 * scale)
        # Fixed weights are the null hypothesis's too; Poisson ones of the line alone are not the model's.
        assert np.array_equal(normal[row], null_normal[row]) == fixed
        assert cost[row] == pytest.approx(float(np.sum(weight * (y - model) ** 2)), rel=1e-12)


def with_argument(index, value):
    arguments = stack_arguments()
    arguments[index] = value(arguments[index]) if callable(value) else value
    return arguments


@pytest.mark.parametrize("arguments, error, message", [
    (stack_arguments()[:13], TypeError, "takes 14 positional arguments"),
    (with_argument(0, lambda a: a.astype(np.float32)), ValueError, "dtype mismatch"),
    (with_argument(0, lambda a: np.repeat(a, 2)[::2]), ValueError, "x must be contiguous"),
    (with_argument(5, lambda a: a[:-1]), ValueError, "y has 39 elements, expected 40"),
    (with_argument(9, lambda a: a.tobytes()), BufferError, "writable"),
    (with_argument(9, lambda a: a[:-1]), ValueError, "lower has 10 elements, expected 9"),
    (with_argument(10, lambda a: a.astype(np.int32)), ValueError, "dtype mismatch"),
    (with_argument(10, lambda a: np.zeros(3, dtype=np.int64)), ValueError, "same number"),
    (with_argument(10, lambda a: np.zeros(0, dtype=np.int64)), ValueError, "no problems"),
    (with_argument(8, 0.0), ValueError, "min_variance"),
    (with_argument(8, math.nan), ValueError, "min_variance"),
    (with_argument(8, "1"), TypeError, "real number"),
    (with_argument(4, "not an array"), TypeError, "bytes-like"),
    (with_argument(11, lambda a: a.astype(np.float32)), ValueError, "dtype mismatch"),
    (with_argument(11, lambda a: a[:-1]), ValueError, "descend: normal has 49 elements, expected 50"),
    (with_argument(12, lambda a: np.repeat(a, 2)[::2]), ValueError, "null_normal must be contiguous"),
    (with_argument(12, lambda a: a.tobytes()), BufferError, "writable"),
    (with_argument(12, lambda a: np.zeros(18)), ValueError, "null_normal has 18 elements, expected 50"),
    (with_argument(13, lambda a: a[:-1]), ValueError, "cost has 1 elements, expected 2"),
    (with_argument(13, None), TypeError, "bytes-like"),
])
def test_bad_arguments_are_refused(arguments, error, message):
    with pytest.raises(error, match=message):
        peakfit.descend(*arguments)


def test_parameters_not_two_plus_three_per_peak_are_refused():
    arguments = stack_arguments()
    for index in (6, 7, 9):
        arguments[index] = arguments[index][:8]
    with pytest.raises(ValueError, match="2 \\+ 3 per peak"):
        peakfit.descend(*arguments)


@pytest.mark.parametrize("fixed", [False, True])
def test_every_problem_is_fitted_and_a_hopeless_start_fails_alone(fixed):
    arguments = stack_arguments(problems=3, fixed=fixed)
    p = arguments[9].reshape(3, 5)
    p[1, 2] = math.inf  # an infinite area: the cost is not finite from the start
    hopeless = p[1].copy()
    peakfit.descend(*arguments)
    assert list(arguments[10]) == [0, 1, 0]
    assert np.array_equal(p[1], hopeless)
    for row in (0, 2):
        area, centre, sigma = p[row, 2], p[row, 3], math.exp(p[row, 4])
        # The samples are exactly 10 + 100 exp(-x^2 / 2), each of step 1.
        assert abs(centre) < 1e-6 and abs(sigma - 1.0) < 1e-6
        assert abs(area / (sigma * math.sqrt(2.0 * math.pi)) - 100.0) < 1e-4
        assert abs(p[row, 0] - 10.0) < 1e-5 and abs(p[row, 1]) < 1e-5


@pytest.mark.parametrize("index", [
    5,  # y: refused after the parameters were held
    13,  # cost: refused after the normal matrices were held too
])
def test_buffers_are_released_after_success_and_failure(index):
    good = stack_arguments(problems=1)
    for writable in (9, 11, 12, 13):
        good[writable] = array.array("d", good[writable])
    good[10] = array.array("q", [0])
    peakfit.descend(*good)
    bad = list(good)
    bad[index] = np.zeros(3)  # too short
    with pytest.raises(ValueError):
        peakfit.descend(*bad)
    for writable in (9, 11, 12, 13):
        good[writable].append(0.0)  # an array.array refuses to resize while a buffer of it is exported
    good[10].append(0)


@settings(max_examples=200, deadline=None)
@given(data=st.data(), problems=st.integers(1, 3), length=st.integers(1, 12), peaks=st.integers(0, 3),
       fixed=st.booleans())
def test_any_values_give_a_result_or_a_failure_and_nothing_worse(data, problems, length, peaks, fixed):
    """NaN, infinities, huge or negative values and bounds the wrong way round anywhere."""
    size = 2 + 3 * peaks
    values = st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.floats(-1e3, 1e3))

    def array_of(n):
        return np.array(data.draw(st.lists(values, min_size=n, max_size=n)), dtype=np.float64)

    samples = problems * length
    arguments = [array_of(samples) for _ in range(4)] + [array_of(samples) if fixed else None, array_of(samples),
                                                         array_of(problems * size), array_of(problems * size), 1.0,
                                                         array_of(problems * size), np.full(problems, 7, dtype=np.int64)]
    peakfit.descend(*arguments, *output_arguments(problems, size))
    assert set(arguments[10]) <= {0, 1}
