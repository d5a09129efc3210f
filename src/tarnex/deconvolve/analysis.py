"""The peaks of a run: found over the SNIP continuum of the measurement, looked for again in
the deconvolved spectrum around each, and paired; the continuum kept for the picture."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve import peaks as peak_finder
from tarnex.deconvolve.peaks import Peak

Row = tuple[Peak | None, Peak | None]  # (measured, deconvolved)


@dataclass(frozen=True)
class Found:
    measured: list[Peak]  # by position
    deconvolved: list[Peak]
    rows: list[Row]  # by position
    background: NDArray[np.float64]  # the measurement's continuum at every sample


def analyse(x: NDArray[np.float64], measured: NDArray[np.float64], estimate: NDArray[np.float64],
            fwhm: NDArray[np.float64], segments: Sequence[slice], significance: float) -> Found:
    """Measured peaks with the run's widths; deconvolved ones only where a measured peak is,
    since deconvolution sharpens noise as readily as lines. Widths that overflow (a --k far
    too large) leave the search to estimate them from the spectrum."""
    expected = fwhm if np.all(np.isfinite(fwhm) & (fwhm > 0.0)) else None
    before = peak_finder.find_peaks(x, measured, expected, significance=significance, segments=segments)
    after = peak_finder.find_deconvolved_peaks(x, estimate, before, significance=significance, segments=segments)
    continuum = peak_finder.background(x, measured, expected, segments=segments)
    return Found(before, after, peak_finder.pair_peaks(before, after), continuum)


def most_significant(found: Found, count: int) -> list[Row]:
    """The rows of the `count` most significant measured peaks, with the deconvolved peaks
    left over inside them (a line that deconvolution split), by position."""
    chosen = peak_finder.by_significance(found.measured)[:count]
    ids = {id(p) for p in chosen}
    rows: list[Row] = []
    for before, after in found.rows:
        if before is not None:
            if id(before) in ids:
                rows.append((before, after))
        elif after is not None and any(p.start <= after.index < p.stop for p in chosen):
            rows.append((before, after))
    return rows


def peak_dict(peak: Peak | None) -> dict[str, float] | None:
    if peak is None:
        return None
    return {"position": peak.position, "position_sigma": peak.position_sigma, "fwhm": peak.fwhm,
            "fwhm_sigma": peak.fwhm_sigma, "height": peak.height, "area": peak.area, "area_sigma": peak.area_sigma,
            "significance": peak.significance, "background": peak.background}
