"""The built-in synthetic spectrum: a few Gaussian peaks on a flat background, Poisson-drawn."""

from __future__ import annotations

import math

import numpy as np

from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA, module_fwhm
from tarnex.deconvolve.readers.spectrum import Spectrum

SEED = 7
DEFAULT_K = 1.464e-4  # FWHM = sqrt(x) * k * x: 1.2 at 400, 9.4 at 1600
SAMPLES = 4096
LOW, HIGH = 100.0, 2000.0
BACKGROUND = 20.0
# (position, area in counts); 700 and 735 make a close doublet.
PEAKS: tuple[tuple[float, float], ...] = (
    (400.0, 6.0e4),
    (700.0, 4.0e4),
    (735.0, 3.0e4),
    (1200.0, 5.0e4),
    (1600.0, 2.5e4),
)
SOURCE = "synthetic"


def synthetic_spectrum(k: float, seed: int = SEED, samples: int = SAMPLES) -> Spectrum:
    """The peaks of PEAKS, each blurred with the Gaussian of the detector's FWHM at its
    position, on a flat background, drawn with Poisson noise from a seeded generator."""
    x = np.linspace(LOW, HIGH, samples)
    step = (HIGH - LOW) / (samples - 1)
    expected = np.full(samples, BACKGROUND)
    with np.errstate(over="ignore"):  # a FWHM that overflows: a peak spread flat
        fwhm = module_fwhm(np.array([centre for centre, _ in PEAKS]), k)
    for (centre, area), peak_fwhm in zip(PEAKS, fwhm.tolist()):
        sigma = peak_fwhm / FWHM_TO_SIGMA
        with np.errstate(over="ignore"):  # a width far below a sample: the peak falls between samples
            density = np.exp(-0.5 * ((x - centre) / sigma) ** 2) / (sigma * math.sqrt(2.0 * math.pi))
        expected += area * step * density
    counts = np.random.default_rng(seed).poisson(expected).astype(np.float64)
    return Spectrum(axis=x, counts=counts, unit="", label="position", source=SOURCE)
