"""A small peak finder: local maxima over a noise threshold, widths at half maximum."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

# A peak must rise this many robust standard deviations above the median baseline,
# and at least this fraction of the tallest excursion, so that noise is not reported.
NOISE_FACTOR = 5.0
MIN_FRACTION = 0.01


@dataclass(frozen=True)
class Peak:
    index: int  # sample of the maximum
    position: float
    height: float
    fwhm: float
    start: int  # the run of samples above the threshold that holds the peak: [start, stop)
    stop: int


def threshold(y: NDArray[np.float64]) -> tuple[float, float]:
    """(baseline, threshold) of a spectrum: its median, and the level peaks must exceed."""
    baseline = float(np.median(y))
    noise = 1.4826 * float(np.median(np.abs(y - baseline)))
    return baseline, baseline + max(NOISE_FACTOR * noise, MIN_FRACTION * (float(y.max()) - baseline))


def _crossing(x: NDArray[np.float64], y: NDArray[np.float64], top: int, level: float, step: int) -> float:
    """Position where y falls to `level`, walking from `top` by `step`, linearly
    interpolated between the last sample above the level and the first at or below it."""
    j = top
    while 0 <= j + step < len(y) and y[j + step] > level:
        j += step
    k = j + step
    if not 0 <= k < len(y):
        return float(x[j])  # the edge is reached before the half level
    return float(x[j] + (level - y[j]) * (x[k] - x[j]) / (y[k] - y[j]))


def find_peaks(x: NDArray[np.float64], y: NDArray[np.float64]) -> list[Peak]:
    """One peak per run of samples above the threshold, at the run's maximum, with its
    full width at half of its height above the baseline."""
    if len(y) == 0:
        return []
    baseline, level = threshold(y)
    above = np.concatenate(([False], y > level, [False]))
    edges = np.flatnonzero(above[1:] != above[:-1])
    peaks = []
    for start, stop in zip(edges[::2], edges[1::2]):
        top = int(start + np.argmax(y[start:stop]))
        height = float(y[top])
        half = baseline + (height - baseline) / 2.0
        left = _crossing(x, y, top, half, -1)
        right = _crossing(x, y, top, half, +1)
        peaks.append(Peak(top, float(x[top]), height, right - left, int(start), int(stop)))
    return peaks


def pair_peaks(before: list[Peak], after: list[Peak]) -> list[tuple[Peak | None, Peak | None]]:
    """Rows of (measured, deconvolved) peaks in order of position: each measured peak with
    the tallest deconvolved peak inside its run; deconvolved peaks left over get rows alone."""
    rows: list[tuple[Peak | None, Peak | None]] = []
    used: set[int] = set()
    for peak in before:
        inside = [i for i, p in enumerate(after) if peak.start <= p.index < peak.stop and i not in used]
        match = max(inside, key=lambda i: after[i].height, default=None)
        if match is not None:
            used.add(match)
        rows.append((peak, None if match is None else after[match]))
    rows.extend((None, p) for i, p in enumerate(after) if i not in used)

    def position(row: tuple[Peak | None, Peak | None]) -> float:
        peak = row[0] if row[0] is not None else row[1]
        assert peak is not None
        return peak.position

    return sorted(rows, key=position)
