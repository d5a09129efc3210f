"""Measured and deconvolved peaks: found over the SNIP continuum of the measurement (search.py,
deconvolved.py), and paired; the continuum kept for the picture."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.peaks.continuum import continuum
from tarnex.deconvolve.peaks.deconvolved import find_deconvolved_peaks
from tarnex.deconvolve.peaks.noise import POISSON, noise_of
from tarnex.deconvolve.peaks.peak import Peak, by_significance
from tarnex.deconvolve.peaks.search import background, find_peaks, listable, range_factor, scaled_back, search_over
from tarnex.deconvolve.spectra.axis import checked_arrays, covering, part_spacing
from tarnex.deconvolve.spectra.gaussian import positive_fwhm

Row = tuple[Peak | None, Peak | None]  # (measured, deconvolved)


def pair_peaks(before: list[Peak], after: list[Peak]) -> list[Row]:
    """Rows of (measured, deconvolved) peaks in order of position: each measured peak with
    the tallest deconvolved peak within one FWHM of it; deconvolved peaks left over get rows
    alone."""
    rows: list[Row] = []
    used: set[int] = set()
    order = sorted(range(len(after)), key=lambda i: after[i].index)
    indices = np.array([after[i].index for i in order], dtype=np.int64)
    for peak in before:
        near = order[int(np.searchsorted(indices, peak.start)):int(np.searchsorted(indices, peak.stop))]
        inside = [i for i in near if i not in used]
        match = max(inside, key=lambda i: (after[i].height, -i), default=None)
        if match is not None:
            used.add(match)
        rows.append((peak, None if match is None else after[match]))
    rows.extend((None, p) for i, p in enumerate(after) if i not in used)

    def position(row: Row) -> float:
        peak = row[0] if row[0] is not None else row[1]
        assert peak is not None
        return peak.position

    return sorted(rows, key=position)


@dataclass(frozen=True, kw_only=True)
class Found:
    measured: list[Peak]  # by position
    deconvolved: list[Peak]
    rows: list[Row]  # by position
    background: NDArray[np.float64]  # the measurement's continuum at every sample
    significance_model: str = POISSON  # what the peaks were judged against (noise.py)


def analyse(x: NDArray[np.float64], measured: NDArray[np.float64], estimate: NDArray[np.float64],
            fwhm: NDArray[np.float64], segments: Sequence[slice], significance: float,
            variance: NDArray[np.float64] | None = None) -> Found:
    """Measured peaks with the run's widths; deconvolved ones over the whole axis, judged
    against the measurement's noise, since deconvolution sharpens noise as readily as lines.
    Widths that overflow (a --k far too large) leave the search to estimate them from the
    spectrum. `variance` is the measurement's, when the input gives one."""
    expected = fwhm if np.all(positive_fwhm(fwhm)) else None
    parts = covering(len(x), segments)
    factor = range_factor(np.asarray(measured, dtype=np.float64))
    if factor != 1.0:  # found in scaled intensities, reported in the input's
        measured, estimate = measured * factor, estimate * factor
        variance = None if variance is None else variance * factor * factor
    if expected is None:
        before = find_peaks(x, measured, None, significance=significance, segments=segments, variance=variance)
        continuum_at = background(x, measured, None, segments=segments)
        noise = noise_of(measured, continuum_at, np.ones_like(x), variance)
    else:
        x, measured = checked_arrays(x, measured)
        continuum_at = continuum(x, measured, expected, parts)
        noise = noise_of(measured, continuum_at, expected / part_spacing(x, parts), variance)
        before = search_over(x, measured, expected, parts, continuum_at, noise, significance)
    before = listable(before, x, measured, continuum_at, noise.poisson)
    after = find_deconvolved_peaks(x, estimate, before, significance=significance, segments=segments, fwhm=expected,
                                   base=continuum_at, variance=noise.under(continuum_at), poisson=noise.poisson)
    before, after = scaled_back(before, factor), scaled_back(after, factor)
    return Found(measured=before, deconvolved=after, rows=pair_peaks(before, after), background=continuum_at / factor,
                 significance_model=noise.model)


def most_significant(found: Found, count: int) -> list[Row]:
    """The rows of the `count` most significant measured peaks, with the deconvolved peaks
    left over inside them (a line that deconvolution split), by position."""
    chosen = by_significance(found.measured)[:count]
    ids = {id(p) for p in chosen}
    rows: list[Row] = []
    for before, after in found.rows:
        if before is not None:
            if id(before) in ids:
                rows.append((before, after))
        elif after is not None and any(p.start <= after.index < p.stop for p in chosen):
            rows.append((before, after))
    return rows
