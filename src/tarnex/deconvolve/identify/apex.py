"""Where an asymmetric peak really is: its apex, and how far its halves differ.

A Gaussian fitted to a tailing peak (a time-of-flight peak's slow ions) sits towards the tail,
a few ppm from the apex a mass spectrometrist reads. The apex is the vertex of the Gaussian
through the three highest samples (a parabola in the logarithm), and the asymmetry the ratio
of the half-widths at half height over the local background, right over left: above 1 for a
tail towards higher positions.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

# Halves differing by more than this factor make the apex the peak's position.
ASYMMETRIC = 1.2


@dataclass(frozen=True)
class Apex:
    position: float
    asymmetry: float  # NaN where a half does not fall to half height inside the stretch

    @property
    def asymmetric(self) -> bool:
        return math.isfinite(self.asymmetry) and not (1.0 / ASYMMETRIC <= self.asymmetry <= ASYMMETRIC)


def _vertex(x: NDArray[np.float64], y: NDArray[np.float64], top: int) -> float:
    """The vertex of the Gaussian through samples top-1, top, top+1 (their x may be uneven)."""
    if top == 0 or top == len(y) - 1 or min(y[top - 1], y[top + 1]) <= 0.0:
        return float(x[top])
    u = np.log(y[top - 1:top + 2])
    curvature = u[0] - 2.0 * u[1] + u[2]
    if curvature >= 0.0:
        return float(x[top])
    shift = 0.5 * (u[0] - u[2]) / curvature  # in samples, within (-1, 1) at a maximum
    step = x[top + 1] - x[top] if shift > 0.0 else x[top] - x[top - 1]
    return float(x[top] + shift * step)


def _half_crossing(x: NDArray[np.float64], y: NDArray[np.float64], top: int, half: float, way: int) -> float:
    """Where y first falls below `half` walking from `top` in direction `way`; NaN if never."""
    i = top
    while 0 <= i + way < len(y):
        j = i + way
        if y[j] < half:
            return float(x[i] + (x[j] - x[i]) * (y[i] - half) / (y[i] - y[j]))
        i = j
    return math.nan


def apex(x: NDArray[np.float64], y: NDArray[np.float64], start: int, stop: int, background: float,
         bounds: slice) -> Apex:
    """The apex of the peak whose central samples are [start, stop), over `background`, the
    half-height search kept inside `bounds` (the peak's stretch between gaps)."""
    xs, ys = x[bounds], y[bounds]
    low, high = max(start - bounds.start, 0), min(stop - bounds.start, len(ys))
    if high <= low:
        return Apex(math.nan, math.nan)
    top = low + int(np.argmax(ys[low:high]))
    net = ys - (background if math.isfinite(background) else 0.0)
    half = 0.5 * net[top]
    vertex = _vertex(xs, np.maximum(net, 0.0), top)
    # Half-widths from the vertex, not the highest sample: that one is up to half a sample off.
    left = vertex - _half_crossing(xs, net, top, half, -1)
    right = _half_crossing(xs, net, top, half, +1) - vertex
    asymmetry = right / left if left > 0.0 and right > 0.0 else math.nan
    return Apex(vertex, asymmetry)
