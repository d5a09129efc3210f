"""What the picture draws: close-ups and residuals from the fitted model itself (each peak's own
fitted line and the Gaussians), and a mass spectrum's deconvolved trace on the measured scale."""

from __future__ import annotations

import math

import numpy as np
import pytest

from tarnex.deconvolve.peaks.pairing import analyse
from tarnex.deconvolve.report import plot

FWHM = 12.0
SIGMA = FWHM / (2.0 * math.sqrt(2.0 * math.log(2.0)))


def picture(x, measured, deconvolved, found, unit):
    return plot.Picture(x=x, measured=measured, deconvolved=deconvolved, found=found, resolution=None, unit=unit,
                        label="Energy" if unit == "keV" else unit, title="t", true_peaks=None,
                        segments=[slice(0, len(x))])


def gaussian(x, centre, area, sigma=SIGMA):
    return area * np.exp(-0.5 * ((x - centre) / sigma) ** 2) / (sigma * math.sqrt(2.0 * math.pi))


@pytest.mark.parametrize("seed", [1, 2])
def test_close_up_residuals_are_those_of_the_fit_on_a_steep_continuum(seed):
    # A scintillator's line on the falling knee of a Compton edge: SNIP runs well below the
    # continuum there, so SNIP plus the Gaussian misses the counts by tens of sigma, while
    # the fit's own straight line follows them.
    x = np.arange(1024.0)
    continuum = 2.0e4 / (1.0 + np.exp((x - 400.0) / 25.0)) + 300.0
    y = np.random.default_rng(seed).poisson(continuum + gaussian(x, 420.0, 2.0e5)).astype(float)
    found = analyse(x, y, y, np.full_like(x, FWHM), [slice(0, len(x))], 5.0)
    scene = picture(x, y, y, found, "keV")
    (peak, _), = [(p, q) for p, q in plot._close_ups(scene) if abs(p.position - 420.0) < FWHM]
    inside = np.abs(x - peak.position) <= 1.5 * FWHM
    model, line, fitted = plot._model(scene, x[inside], inside)
    assert fitted.all()
    assert np.allclose(line, peak.continuum(x[inside]))
    residual = (y[inside] - model) / np.sqrt(model)
    snip_model = found.background[inside] + (model - line)
    snip_residual = (y[inside] - snip_model) / np.sqrt(snip_model)
    # The fit's straight line only bends off the knee's curvature at the window's edges.
    assert np.median(np.abs(residual)) < 2.5 and np.max(np.abs(residual)) < 10.0
    assert np.median(np.abs(snip_residual)) > 10.0


def test_the_model_is_drawn_only_where_a_fit_saw_the_samples():
    x = np.arange(600.0)
    y = np.random.default_rng(3).poisson(100.0 + gaussian(x, 300.0, 5.0e4)).astype(float)
    found = analyse(x, y, y, np.full_like(x, FWHM), [slice(0, len(x))], 5.0)
    scene = picture(x, y, y, found, "keV")
    inside = np.ones(len(x), dtype=bool)
    _, _, fitted = plot._model(scene, x, inside)
    (peak,) = found.measured
    assert np.array_equal(fitted, np.abs(x - peak.position) <= plot.FIT_FWHM * peak.fwhm)


def test_a_mass_spectrums_deconvolved_trace_tops_at_the_measured_100_percent():
    x = np.linspace(500.0, 501.0, 1001)
    measured = gaussian(x, 500.5, 1.0e4, sigma=0.004)
    deconvolved = 2.35 * gaussian(x, 500.5, 1.0e4, sigma=0.004 / 2.35)  # sharper and taller, same area
    found = analyse(x, measured, deconvolved, np.full_like(x, 0.0094), [slice(0, len(x))], 5.0)
    scene = picture(x, measured, deconvolved, found, "m/z")
    assert np.max(measured) / scene.scale() == pytest.approx(100.0)
    assert np.max(deconvolved) / plot._deconvolved_scale(scene) == pytest.approx(100.0)


def test_a_gamma_spectrums_deconvolved_trace_stays_in_counts():
    x = np.arange(100.0)
    y = 10.0 + gaussian(x, 50.0, 1.0e3)
    found = analyse(x, y, 3.0 * y, np.full_like(x, FWHM), [slice(0, len(x))], 5.0)
    assert plot._deconvolved_scale(picture(x, y, 3.0 * y, found, "keV")) == 1.0
