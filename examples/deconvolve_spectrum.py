"""Deconvolve a synthetic spectrum with richardson_lucy_cy and report what changed.

The spectrum has a few Gaussian peaks of known positions and areas, blurred with the
detector width FWHM(x) = sqrt(x) * k * x and drawn with Poisson noise (seeded).
"""

from __future__ import annotations

import math
import time

import numpy as np

from tarnex.utils.numerics.native import deconvolution as dc

FWHM_TO_SIGMA = 2.0 * math.sqrt(2.0 * math.log(2.0))
PEAKS = [(400.0, 6.0e4), (700.0, 4.0e4), (735.0, 3.0e4), (1200.0, 5.0e4), (1600.0, 2.5e4)]


def blurred_spectrum(x: np.ndarray, k: float, rng: np.random.Generator) -> np.ndarray:
    """Expected counts of the peaks, blurred with the detector width, then Poisson-drawn."""
    step = x[1] - x[0]
    expected = np.full_like(x, 20.0)  # flat background
    for centre, area in PEAKS:
        sigma = math.sqrt(centre) * k * centre / FWHM_TO_SIGMA
        expected += area * step / (sigma * math.sqrt(2 * math.pi)) * np.exp(-0.5 * ((x - centre) / sigma) ** 2)
    return rng.poisson(expected).astype(np.float64)


def peak_table(x: np.ndarray, y: np.ndarray) -> list[tuple[float, float, float]]:
    """Position, height and full width at half maximum of each local maximum near a true peak."""
    rows = []
    for centre, _ in PEAKS:
        window = np.flatnonzero(np.abs(x - centre) < 15.0)
        top = window[np.argmax(y[window])]
        half = y[top] / 2.0
        left, right = top, top
        while left > 0 and y[left] > half:
            left -= 1
        while right < len(y) - 1 and y[right] > half:
            right += 1
        rows.append((float(x[top]), float(y[top]), float(x[right] - x[left])))
    return rows


def main() -> None:
    n, k, iterations = 4096, 1.464e-4, 30
    x = np.linspace(100.0, 2000.0, n)
    y = blurred_spectrum(x, k, np.random.default_rng(7))

    sigma = np.sqrt(x) * k * x / FWHM_TO_SIGMA
    offsets, _, _ = dc.build_gaussian_response(x, sigma)
    sensitivity = np.ones_like(y)

    start = time.perf_counter()
    estimate = dc.richardson_lucy_cy(x, y, k, sensitivity, iterations)
    elapsed = time.perf_counter() - start

    print(f"samples: {n}")
    print(f"response nonzeros: {int(offsets[-1])} ({offsets[-1] / n:.1f} per row)")
    print(f"iterations: {iterations}")
    print(f"time: {elapsed * 1e3:.1f} ms (response and solve)")
    print(f"counts: measured {y.sum():.0f}, deconvolved {estimate.sum():.0f}")
    print("peak      measured (pos, height, fwhm)     deconvolved (pos, height, fwhm)")
    for (centre, _), before, after in zip(PEAKS, peak_table(x, y), peak_table(x, estimate)):
        print(f"{centre:6.0f}   {before[0]:8.1f} {before[1]:9.1f} {before[2]:6.2f}"
              f"      {after[0]:8.1f} {after[1]:9.1f} {after[2]:6.2f}")


if __name__ == "__main__":
    main()
