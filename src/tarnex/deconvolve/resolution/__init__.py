"""Detector resolution: the laws (laws.py), the --fwhm value (option.py), a law fitted to the
spectrum's peaks (estimate.py), and the one a run uses (choose.py)."""

from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA

__all__ = ["FWHM_TO_SIGMA"]
