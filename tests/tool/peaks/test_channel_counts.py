"""A line's counts as the tool's Python side draws and subtracts them: the native fitter's own,
channel integrals for narrow lines and step times the density for broad ones."""

from __future__ import annotations

import math

import numpy as np
import pytest

from tarnex.deconvolve.peaks.fit import FitRequest, fit_many
from tarnex.deconvolve.peaks.shape import model
from tarnex.deconvolve.peaks.tail import line_counts
from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA


@pytest.mark.parametrize("fwhm, tailed", [(0.7, False), (2.5, False), (1.2, True), (9.0, False), (9.0, True)])
def test_the_drawn_model_is_the_fitted_one(fwhm, tailed):
    """A fit's cost, recomputed from shape.model with the fit's Poisson weights, is the native
    cost: the Python model counts each channel as the fitter did, binned or not."""
    rng = np.random.default_rng(3)
    x = np.arange(0.0, 60.0)
    sigma = fwhm / FWHM_TO_SIGMA
    edges = np.append(x - 0.5, x[-1] + 0.5)
    exact = 30.0 + 4e4 * np.diff(0.5 * np.vectorize(math.erfc)(-(edges - 30.2) / (sigma * math.sqrt(2.0))))
    y = rng.poisson(exact).astype(np.float64)
    fit = fit_many([FitRequest(x, y, [30.0], [fwhm], tailed=tailed)])[0]
    assert fit is not None and fit.binned == (fwhm < 4.0)
    fitted = model(fit, x, np.ones_like(x))
    assert float(np.sum((y - fitted) ** 2 / np.maximum(fitted, 1.0))) == pytest.approx(fit.cost, rel=1e-9)


@pytest.mark.parametrize("fraction, length", [(math.nan, math.nan), (0.3, 0.8)])
def test_channel_counts_of_a_line_sum_to_its_area_however_narrow(fraction, length):
    """Integrated, a line a tenth of a channel wide puts all its counts in its channel, and the
    channels together hold the whole line wherever it stands."""
    x = np.arange(-60.0, 30.0)  # the tail's decay is 1.2 channels: it ends within 60
    step = np.ones_like(x)
    counts = line_counts(x, step, 0.2, 0.1, fraction, length)
    assert counts[60] == pytest.approx(1.0, abs=1e-12 if math.isnan(fraction) else 1e-3)
    assert float(np.sum(line_counts(x, step, 0.5, 1.5, fraction, length))) == pytest.approx(1.0, rel=1e-12)
