"""Measured peaks and deconvolved ones: found over the SNIP continuum of the measurement,
looked for again in the deconvolved spectrum around each, and paired; the continuum kept for
the picture."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, replace

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarnex.deconvolve.gaussian import positive_fwhm
from tarnex.deconvolve.peaks.peak import DEFAULT_SIGNIFICANCE, Peak, by_significance
from tarnex.deconvolve.peaks.search import PROVISIONAL_RANGE, background, checked_arrays, find_peaks
from tarnex.deconvolve.segments import covering

# A deconvolved peak is looked for within this many FWHMs of a measured one.
COUNTERPART_FWHM = 3.0

Row = tuple[Peak | None, Peak | None]  # (measured, deconvolved)


def find_deconvolved_peaks(x: ArrayLike, estimate: ArrayLike, measured: Sequence[Peak], *,
                           significance: float = DEFAULT_SIGNIFICANCE,
                           segments: Sequence[slice] | None = None) -> list[Peak]:
    """Peaks of a deconvolved spectrum, looked for only around the measured peaks, sorted by
    position.

    Deconvolution sharpens noise as well as lines, and its noise is no longer Poisson, so a
    sharp excess is evidence of a line only where the measurement shows one: a deconvolved
    peak is kept when its centre lies within one FWHM of a measured peak (its run [start,
    stop)). The search runs around each measured peak (within COUNTERPART_FWHM of its FWHM,
    overlapping stretches merged) with widths estimated from the deconvolved spectrum
    itself, narrower than the measurement by an amount only the data tell; a measured peak
    may thus have several deconvolved ones (a doublet that deconvolution separates). Pair
    them with pair_peaks. With `segments`, no stretch reaches across a gap.
    """
    x, y = checked_arrays(x, estimate)
    parts = covering(len(x), segments)
    starts = np.array([part.start for part in parts])
    stretches: list[list[int]] = []
    for peak in sorted(measured, key=lambda p: p.position):
        part = parts[int(np.searchsorted(starts, peak.index, side="right")) - 1]
        lo = max(part.start, int(np.searchsorted(x, peak.position - COUNTERPART_FWHM * peak.fwhm)))
        hi = min(part.stop, int(np.searchsorted(x, peak.position + COUNTERPART_FWHM * peak.fwhm, side="right")))
        if stretches and stretches[-1][0] >= part.start and lo <= stretches[-1][1]:  # same segment, overlapping
            stretches[-1][1] = max(stretches[-1][1], hi)
        else:
            stretches.append([lo, hi])
    found: list[Peak] = []
    for lo, hi in stretches:
        # Deconvolved lines are neither Gaussian nor of one width, so the widths may stray
        # as far as in a first search; the measured runs keep out what is not a line.
        for peak in find_peaks(x[lo:hi], y[lo:hi], None, significance=significance, width_range=PROVISIONAL_RANGE):
            found.append(replace(peak, index=peak.index + lo, start=peak.start + lo, stop=peak.stop + lo))
    return [p for p in found if any(m.start <= p.index < m.stop for m in measured)]



def pair_peaks(before: list[Peak], after: list[Peak]) -> list[Row]:
    """Rows of (measured, deconvolved) peaks in order of position: each measured peak with
    the tallest deconvolved peak within one FWHM of it; deconvolved peaks left over get rows
    alone."""
    rows: list[Row] = []
    used: set[int] = set()
    for peak in before:
        inside = [i for i, p in enumerate(after) if peak.start <= p.index < peak.stop and i not in used]
        match = max(inside, key=lambda i: after[i].height, default=None)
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


def analyse(x: NDArray[np.float64], measured: NDArray[np.float64], estimate: NDArray[np.float64],
            fwhm: NDArray[np.float64], segments: Sequence[slice], significance: float) -> Found:
    """Measured peaks with the run's widths; deconvolved ones only where a measured peak is,
    since deconvolution sharpens noise as readily as lines. Widths that overflow (a --k far
    too large) leave the search to estimate them from the spectrum."""
    expected = fwhm if np.all(positive_fwhm(fwhm)) else None
    before = find_peaks(x, measured, expected, significance=significance, segments=segments)
    after = find_deconvolved_peaks(x, estimate, before, significance=significance, segments=segments)
    continuum = background(x, measured, expected, segments=segments)
    return Found(measured=before, deconvolved=after, rows=pair_peaks(before, after), background=continuum)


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
