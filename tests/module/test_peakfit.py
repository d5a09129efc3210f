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
from scipy.special import erfc, erfcx, roots_legendre
from scipy.stats import norm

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
            np.zeros(problems, dtype=np.int64)] + output_arguments(problems, size) + [False, False]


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
                  np.zeros(2, dtype=np.int64)] + output_arguments(2, size) + [False, False]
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
    (stack_arguments()[:15], TypeError, "takes 16 positional arguments"),
    (with_argument(14, 1), TypeError, "tailed must be a bool, not int"),
    (with_argument(15, None), TypeError, "binned must be a bool, not NoneType"),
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


@pytest.mark.parametrize("tailed, message", [(False, "2 \\+ 3 per peak$"), (True, "2 \\+ 5 per peak with tails")])
def test_parameters_not_two_plus_so_many_per_peak_are_refused(tailed, message):
    arguments = stack_arguments()  # 5 parameters a problem: 2 + 3, not 2 + 5
    arguments[14] = tailed
    if not tailed:
        for index in (6, 7, 9):
            arguments[index] = arguments[index][:8]
    with pytest.raises(ValueError, match=message):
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
       fixed=st.booleans(), tailed=st.booleans(), binned=st.booleans())
def test_any_values_give_a_result_or_a_failure_and_nothing_worse(data, problems, length, peaks, fixed, tailed,
                                                                  binned):
    """NaN, infinities, huge or negative values and bounds the wrong way round anywhere."""
    size = 2 + (5 if tailed else 3) * peaks
    values = st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.floats(-1e3, 1e3))

    def array_of(n):
        return np.array(data.draw(st.lists(values, min_size=n, max_size=n)), dtype=np.float64)

    samples = problems * length
    arguments = [array_of(samples) for _ in range(4)] + [array_of(samples) if fixed else None, array_of(samples),
                                                         array_of(problems * size), array_of(problems * size), 1.0,
                                                         array_of(problems * size), np.full(problems, 7, dtype=np.int64)]
    peakfit.descend(*arguments, *output_arguments(problems, size), tailed, binned)
    assert set(arguments[10]) <= {0, 1}


def low_tail_reference(t, tau, sigma):
    """The low tail's density exp(t / tau + 1 / (2 tau^2)) erfc((t + 1 / tau) / sqrt 2) / (2 tau sigma),
    written with SciPy's erfcx above the centre of the erfc's argument (no overflow there)."""
    z = (t + 1.0 / tau) / math.sqrt(2.0)
    below = np.exp(np.minimum(t / tau + 0.5 / tau**2, 700.0)) * erfc(z)
    above = np.exp(-0.5 * t * t) * erfcx(np.maximum(z, 0.0))
    return np.where(z < 0.0, below, above) / (2.0 * tau * sigma)


def tailed_reference(x, step, p, u=None):
    """The tailed model [b0, b1, (area, centre, log sigma, eta, log tau) per peak] at x (the
    line's variable u, x unless given) and its derivatives, one column a parameter, from the
    densities by the chain rule."""
    u = x if u is None else u
    value, columns = p[0] + p[1] * u, [np.ones_like(x), u]
    for area, centre, log_sigma, eta, log_tau in p[2:].reshape(-1, 5):
        sigma, tau = math.exp(log_sigma), math.exp(log_tau)
        t = (x - centre) / sigma
        gaussian = np.exp(-0.5 * t * t) / (sigma * math.sqrt(2.0 * math.pi))
        tail = low_tail_reference(t, tau, sigma)
        shape = step * ((1.0 - eta) * gaussian + eta * tail)
        value = value + area * shape
        scaled = step * area
        columns += [shape,
                    scaled * ((1.0 - eta) * gaussian * t / sigma + eta * (gaussian - tail) / (tau * sigma)),
                    scaled * ((1.0 - eta) * gaussian * (t * t - 1.0) - eta * (tail + t * (tail - gaussian) / tau)),
                    scaled * (tail - gaussian),
                    scaled * eta * (gaussian / tau**2 - tail * (1.0 + t / tau + 1.0 / tau**2))]
    return value, np.stack(columns, axis=1)


def tailed_term_sizes(x, step, p):
    """Each derivative of tailed_reference written with the magnitudes of its terms: the
    rounding a difference of them leaves is relative to these."""
    sizes = [np.ones_like(x), np.abs(x)]
    for area, centre, log_sigma, eta, log_tau in p[2:].reshape(-1, 5):
        sigma, tau = math.exp(log_sigma), math.exp(log_tau)
        t = (x - centre) / sigma
        gaussian = np.exp(-0.5 * t * t) / (sigma * math.sqrt(2.0 * math.pi))
        tail = low_tail_reference(t, tau, sigma)
        scaled = step * area
        sizes += [step * ((1.0 - eta) * gaussian + eta * tail),
                  scaled * ((1.0 - eta) * gaussian * np.abs(t) / sigma + eta * (gaussian + tail) / (tau * sigma)),
                  scaled * ((1.0 - eta) * gaussian * (t * t + 1.0) + eta * (tail + np.abs(t) * (tail + gaussian) / tau)),
                  scaled * (tail + gaussian),
                  scaled * eta * (gaussian / tau**2 + tail * (1.0 + np.abs(t) / tau + 1.0 / tau**2))]
    return np.stack(sizes, axis=1)


def native_model_and_jacobian(x, step, p, tailed=True, binned=False):
    """The fitter's model and Jacobian at p, every parameter held by its bounds: a problem a
    sample of weight 1 and data 0, whose cost is the model squared and whose normal matrix's
    first column (b0's derivative is 1) is the sample's derivatives, each exactly."""
    n, size = len(x), len(p)
    start = np.tile(p, n)
    arguments = [x, x.copy(), step, np.ones(n), np.ones(n), np.zeros(n), start.copy(), start.copy(), 1.0,
                 start.copy(), np.zeros(n, dtype=np.int64)] + output_arguments(n, size) + [tailed, binned]
    peakfit.descend(*arguments)
    assert np.array_equal(arguments[9], start)
    return np.sqrt(arguments[13]), arguments[11].reshape(n, size, size)[:, :, 0]


# Peaks [area, centre, log sigma, eta, log tau]: samples from 40 sigmas below to 60 above (the
# tail's far side, where its erfc underflows), decays from far shorter to far longer than a sigma.
TAILED_CASES = [
    [5000.0, 0.3, math.log(1.0), 0.2, math.log(1.5)],
    [800.0, -2.0, math.log(0.6), 0.6, math.log(0.5)],
    [3e6, 1.0, math.log(2.5), 0.05, math.log(6.0)],
    [100.0, 0.0, math.log(1.0), 0.9, math.log(0.02)],
    [100.0, 0.0, math.log(1.0), 0.3, math.log(80.0)],
    [4000.0, -1.0, math.log(1.2), 0.15, math.log(2.0), 900.0, 3.0, math.log(0.9), 0.4, math.log(1.0)],
]


@pytest.mark.parametrize("peaks", TAILED_CASES)
def test_the_tailed_model_and_its_derivatives_are_the_references(peaks):
    """Against an independent NumPy/SciPy writing of the model: to within a few units of the last
    place (libm's erfc and SciPy's differ by as much), the exponential and Gaussian factors alike."""
    x = np.concatenate((np.linspace(-40.0, 60.0, 1001), [0.3, -2.0, 1.0]))
    step = np.full_like(x, 0.1)
    p = np.array([3.0, 0.01] + peaks)
    ours, jacobian = native_model_and_jacobian(x, step, p)
    expected, expected_jacobian = tailed_reference(x, step, p)
    assert np.allclose(ours, expected, rtol=1e-12, atol=0.0)
    # A derivative is a difference of a Gaussian's and a tail's terms: its rounding is judged
    # against the size of those terms. The two write the tail's exponential in other forms, whose
    # roundings differ by up to the exponent's size in units of the last place (1e3 at tau 0.02).
    assert np.all(np.abs(jacobian - expected_jacobian) <= 1e-12 * tailed_term_sizes(x, step, p))


@pytest.mark.parametrize("peaks", TAILED_CASES[:3] + TAILED_CASES[5:])
def test_the_reference_derivatives_are_the_slopes_of_the_reference_model(peaks):
    """The chain rule written in the reference (and the fitter) against central differences of
    the model alone."""
    x = np.linspace(-12.0, 8.0, 201)
    step = np.full_like(x, 0.1)
    p = np.array([3.0, 0.01] + peaks)
    _, jacobian = tailed_reference(x, step, p)
    for column in range(len(p)):
        h = 1e-6 * max(1.0, abs(p[column]))
        up, down = p.copy(), p.copy()
        up[column] += h
        down[column] -= h
        slope = (tailed_reference(x, step, up)[0] - tailed_reference(x, step, down)[0]) / (2.0 * h)
        # Central differences round to about 1e-16 of the model over h.
        rounding = 1e-13 * np.abs(tailed_reference(x, step, p)[0]).max() / h
        assert np.allclose(jacobian[:, column], slope, rtol=1e-5, atol=1e-7 * np.abs(jacobian[:, column]).max() + rounding)


def test_a_tail_of_no_share_is_the_gaussian():
    """eta = 0: the tailed model's counts and Gaussian derivatives are those of the Gaussian fit."""
    x = np.linspace(-8.0, 8.0, 81)
    step = np.full_like(x, 0.2)
    gaussian = np.array([2.0, 0.5, 700.0, 0.4, math.log(1.3)])
    tailed = np.concatenate((gaussian, [0.0, math.log(2.0)]))
    value, jacobian = native_model_and_jacobian(x, step, gaussian, tailed=False)
    tailed_value, tailed_jacobian = native_model_and_jacobian(x, step, tailed)
    assert np.allclose(tailed_value, value, rtol=1e-15, atol=0.0)
    assert np.allclose(tailed_jacobian[:, :5], jacobian, rtol=1e-14, atol=1e-14 * np.abs(jacobian).max())
    assert np.array_equal(tailed_jacobian[:, 6], np.zeros_like(x))


@pytest.mark.parametrize("truth", [
    [(6000.0, 50.3, 2.1, 0.25, 1.5)],
    [(3000.0, 40.0, 2.0, 0.15, 2.5), (2000.0, 60.0, 2.0, 0.3, 1.0)],
])
def test_a_tailed_fit_reaches_the_least_squares_minimum(truth):
    """A fixed-variance fit of tailed lines from a start off the truth, against SciPy's bounded
    least squares on the reference model from the truth (a tail share may end at its bound)."""
    rng = np.random.default_rng(19)
    x = np.arange(10.0, 90.0, 0.5)
    step = np.full_like(x, 0.5)
    true = np.array([40.0, -5.0] + [v for a, c, s, eta, tau in truth for v in (a, c, math.log(s), eta, math.log(tau))])
    u = (x - 50.0) / 40.0
    exact = tailed_reference(x, step, true, u)[0]
    y = exact + rng.normal(0.0, np.sqrt(exact))
    start = true.copy()
    start[2::5] *= 0.8
    start[3::5] += 0.5
    start[5::5], start[6::5] = 0.05, math.log(1.5)
    lower, upper = np.full_like(true, -np.inf), np.full_like(true, np.inf)
    lower[5::5], upper[5::5] = 0.0, 0.75
    arguments = [x, u, step, np.ones_like(x), 1.0 / exact, y, lower, upper, 1.0, start.copy(),
                 np.zeros(1, dtype=np.int64)] + output_arguments(1, len(true)) + [True, False]
    peakfit.descend(*arguments)
    ours = arguments[9]
    assert list(arguments[10]) == [0]

    def residual(q):
        return (y - tailed_reference(x, step, q, u)[0]) / np.sqrt(exact)

    reference = least_squares(residual, true, bounds=(lower, upper), xtol=1e-15, ftol=1e-15, gtol=1e-15)
    assert float(np.sum(residual(ours) ** 2)) <= float(np.sum(reference.fun ** 2)) * (1.0 + 1e-6)
    deviations = np.sqrt(np.diag(np.linalg.inv(arguments[11].reshape(len(true), len(true)))))
    assert np.all(np.abs(ours - reference.x)[2:] <= 0.05 * deviations[2:])


def channel_integrals(x, step, p, tailed):
    """The lines' counts in each channel x -/+ step / 2 and their derivatives, the line b0 + b1 x
    at the centre: the point references' densities (step 1) integrated by 48-point Gauss-Legendre,
    exact to rounding for integrands as smooth as a Gaussian a third of a channel wide."""
    nodes, weights = roots_legendre(48)
    points = x[:, None] + 0.5 * step[:, None] * nodes[None, :]
    peaks = np.concatenate(([0.0, 0.0], p[2:]))
    if tailed:
        density, columns = tailed_reference(points.ravel(), np.ones(points.size), peaks)
    else:
        columns = gaussians_jacobian(points.ravel(), np.ones(points.size), points.ravel(), peaks)
        density = columns[:, 2::3] @ peaks[2::3]
    columns = columns.reshape(len(x), len(weights), -1)
    half = 0.5 * step

    def integral(values):
        return half[:, None] * np.einsum("j,ij...->i...", weights, values) if values.ndim > 2 else \
            half * (values @ weights)

    value = p[0] + p[1] * x + integral(density.reshape(len(x), -1))
    jacobian = integral(columns)
    jacobian[:, 0], jacobian[:, 1] = 1.0, x
    # What rounding is judged against: a derivative that changes sign within a channel, or whose
    # terms cancel (the tail's by log tau far above the line), is only as exact as its terms.
    terms = tailed_term_sizes(points.ravel(), np.ones(points.size), peaks) if tailed else columns
    sizes = integral(np.abs(terms.reshape(columns.shape)))
    sizes[:, 0], sizes[:, 1] = 1.0, np.abs(x)
    return value, jacobian, sizes


@pytest.mark.parametrize("tailed, peaks", [
    (False, [5000.0, 0.3, math.log(0.3)]),
    (False, [800.0, -0.5, math.log(1.0), 3000.0, 2.2, math.log(2.5)]),
    (True, [5000.0, 0.3, math.log(0.4), 0.2, math.log(1.5)]),
    (True, [800.0, -2.0, math.log(0.6), 0.6, math.log(0.5)]),
    (True, [3e6, 1.0, math.log(2.5), 0.05, math.log(6.0)]),
    (True, [100.0, 0.0, math.log(1.0), 0.9, math.log(0.05)]),
])
def test_the_channel_integrated_model_and_its_derivatives_are_the_integrals_of_the_densities(tailed, peaks):
    """Binned: each sample the integral of the lines over its channel, from channels 12 below to
    25 above the lines (the far sides, where the distribution functions' complements underflow),
    of unequal widths."""
    x = np.concatenate((np.arange(-12.0, 25.0, 1.0), [0.3, -2.0, 1.0, 0.05]))
    step = np.where(np.arange(len(x)) % 3 == 0, 1.0, 0.8)
    p = np.array([3.0, 0.01] + peaks)
    ours, jacobian = native_model_and_jacobian(x, step, p, tailed=tailed, binned=True)
    expected, expected_jacobian, sizes = channel_integrals(x, step, p, tailed)
    assert np.allclose(ours, expected, rtol=1e-12, atol=0.0)
    # exp(-t^2 / 2) rounds to t^2 / 2 units of the last place in either writing, which the
    # tail's derivatives far above the line amplify (as in the point model's test); counts
    # below the least normal double keep no relative precision at all.
    t = np.abs(x - p[3]) / math.exp(p[4])
    exponent = np.maximum(1.0, 0.5 * t * t / 50.0)[:, None]
    assert np.all(np.abs(jacobian - expected_jacobian) <= 1e-12 * exponent * sizes + 1e-300)


@pytest.mark.parametrize("tailed", [False, True])
def test_binned_padding_holds_no_counts(tailed):
    """A sample of step 0, as the stacks pad, holds nothing of any line and has no derivative."""
    p = np.array([0.0, 0.0, 5000.0, 0.0, math.log(0.5)] + ([0.3, math.log(1.0)] if tailed else []))
    value, jacobian = native_model_and_jacobian(np.array([0.0, 0.4]), np.zeros(2), p, tailed=tailed, binned=True)
    assert np.array_equal(value, np.zeros(2)) and np.array_equal(jacobian[:, 2:], np.zeros((2, len(p) - 2)))


@pytest.mark.parametrize("sigma", [0.35, 0.6, 1.0])
def test_a_line_narrower_than_a_channel_is_fitted_to_its_width(sigma):
    """Counts of a line a channel wide or less, each channel its integral: the fit gives the
    line's own width and area (the density at the channels' centres would widen it by a twelfth
    of a channel squared in variance and misplace the area between channels)."""
    rng = np.random.default_rng(5)
    x = np.arange(0.0, 30.0)
    area, centre = 2e5, 14.3
    exact = 20.0 + area * np.diff(norm.cdf(np.append(x - 0.5, x[-1] + 0.5), centre, sigma))
    y = rng.poisson(exact).astype(np.float64)
    fit = fit_gaussians(x, y, [14.0], [1.5 * FWHM_TO_SIGMA * sigma])
    assert fit is not None
    assert abs(fit.fwhm[0] - FWHM_TO_SIGMA * sigma) <= 4.0 * fit.fwhm_sigma[0]
    assert abs(fit.area[0] - area) <= 4.0 * fit.area_sigma[0]
    assert abs(fit.centre[0] - centre) <= 4.0 * fit.centre_sigma[0]
