"""Peaks: what a peak is, its search over the continuum, its fit, and the pairing of measured
with deconvolved peaks."""

from tarnex.deconvolve.peaks import noise
from tarnex.deconvolve.peaks.fit import GaussianFit, fit_gaussians
from tarnex.deconvolve.peaks.deconvolved import find_deconvolved_peaks
from tarnex.deconvolve.peaks.pairing import pair_peaks
from tarnex.deconvolve.peaks.peak import BROADENED, DEFAULT_SIGNIFICANCE, NARROW, Peak, by_significance
from tarnex.deconvolve.peaks.search import background, find_peaks

__all__ = ["BROADENED", "DEFAULT_SIGNIFICANCE", "NARROW", "noise", "GaussianFit", "Peak", "background", "by_significance", "find_deconvolved_peaks",
           "find_peaks", "fit_gaussians", "pair_peaks"]
