"""The solve of one run: the resolution, the response it makes, and ML-EM on scaled data."""

from __future__ import annotations

import time
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve import response, scaling
from tarnex.deconvolve.runtime import signals
from tarnex.deconvolve.load import Loaded
from tarnex.deconvolve.readers.spectrum import Spectrum
from tarnex.deconvolve.runtime.progress import Progress
from tarnex.deconvolve.resolution.choose import Resolution, checked, choose, fwhm_notes
from tarnex.deconvolve.settings import Settings
from tarnex.deconvolve.synthetic import DEFAULT_K, SOURCE
from tarnex.deconvolve.timing import expected_seconds
from tarnex.utils.numerics.native import deconvolution as dc

Warn = Callable[[str], None]


@dataclass(frozen=True, kw_only=True)
class Solution:
    estimate: NDArray[np.float64]
    resolution: Resolution
    nonzeros: int
    response_seconds: float
    solve_seconds: float
    scaling: scaling.Scaling


def _law_spectrum(loaded: Loaded) -> Spectrum | None:
    """What the law is chosen for: the file's spectrum, or a text table's axis where its header
    names the unit (an energy: the detector laws alone)."""
    if loaded.spectrum is not None or not loaded.unit:
        return loaded.spectrum
    return Spectrum(axis=loaded.x, counts=loaded.y, unit=loaded.unit, label=loaded.label, source=loaded.source)


def _resolution(settings: Settings, loaded: Loaded, progress: Progress, warn: Warn) -> Resolution:
    """The run's resolution, once the response it makes is known to fit in memory."""
    synthetic = loaded.source == SOURCE
    k = DEFAULT_K if synthetic and settings.k is None and settings.fwhm is None else settings.k
    with progress.step("settling the resolution"):  # long only when it is fitted to a big spectrum
        chosen = choose(loaded.x, loaded.y, k=k, fwhm=settings.fwhm, spectrum=_law_spectrum(loaded),
                        synthetic=synthetic, segments=loaded.parts(),
                        name=loaded.name)
    setting: float | str = chosen.k if chosen.source == "--k" and chosen.k is not None else chosen.option()
    response.check_fits(len(loaded.x), response.entries(loaded.x, chosen.sigma), setting)
    if not synthetic:
        with progress.step("checking the resolution against the peaks"):
            law = chosen
            chosen = checked(chosen, loaded.x, loaded.y, _law_spectrum(loaded), loaded.parts(), loaded.name,
                             settings.check_law)
        if chosen.source != law.source:  # a scan's own law in place of its run's
            response.check_fits(len(loaded.x), response.entries(loaded.x, chosen.sigma), chosen.option())
    if chosen.warning is not None:
        warn(chosen.warning)
    for note in fwhm_notes(loaded.x, chosen.fwhm, chosen.option()):
        warn(note)
    return chosen


def _scaled(loaded: Loaded) -> tuple[scaling.Scaling, NDArray[np.float64], NDArray[np.float64] | None]:
    """(scaling, intensities, sensitivity) as the solver gets them. Powers of two scale exactly,
    so what was done is reported, not warned of."""
    scale = scaling.choose(loaded.y, loaded.sensitivity)
    y = np.ldexp(loaded.y, scale.intensity) if scale.intensity else loaded.y
    sensitivity = loaded.sensitivity
    if sensitivity is not None and scale.sensitivity:
        sensitivity = np.ldexp(sensitivity, scale.sensitivity)
    return scale, y, sensitivity


def solve(settings: Settings, loaded: Loaded, progress: Progress, warn: Warn) -> Solution:
    """The response from the resolution, then ML-EM, on data scaled so the result does not
    depend on the intensities' unit (unscaled for counts: then exactly richardson_lucy_cy)."""
    chosen = _resolution(settings, loaded, progress, warn)
    scale, y, sensitivity = _scaled(loaded)
    with signals.abandon_on_signal():
        started = time.perf_counter()
        with progress.step("building the response"):
            # Rows end at the gaps of the axis: a removed run of zeros is not blurred across.
            # The builder takes only writable buffers; a reader may hand out a read-only view.
            axis = loaded.x if loaded.x.flags.writeable else loaded.x.copy()
            matrix = response.build(axis, chosen.sigma, loaded.segments or None)
        built = time.perf_counter()
        expected = expected_seconds(settings.iterations, settings.force, y, matrix, sensitivity)
        solve_started = time.perf_counter()
        with progress.step(f"{settings.iterations} iterations", expected):
            estimate = dc.ML_EM_cy(y, *matrix, sensitivity, settings.iterations)
        solved = time.perf_counter()
    if scale.result:
        estimate = np.ldexp(estimate, scale.result)
    return Solution(estimate=estimate, resolution=chosen, nonzeros=int(matrix[0][-1]),
                    response_seconds=built - started, solve_seconds=solved - solve_started, scaling=scale)
