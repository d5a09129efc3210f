"""Deconvolve the synthetic spectrum from Python and report what changed
=====================================================================

The same run as `tarnex-deconvolve` without arguments, written out with the module's
functions: the spectrum has a few Gaussian peaks of known positions and areas, blurred
with the detector width FWHM(x) = sqrt(x) * k * x and drawn with Poisson noise (seeded).
"""

from __future__ import annotations

import time

import numpy as np

from tarnex.deconvolve.peaks import find_peaks, pair_peaks
from tarnex.deconvolve.resolution import FWHM_TO_SIGMA
from tarnex.deconvolve.synthetic import PEAKS, synthetic_spectrum
from tarnex.utils.numerics.native import deconvolution as dc


def main() -> None:
    k, iterations = 1.464e-4, 30
    spectrum = synthetic_spectrum(k)
    x, y = spectrum.axis, spectrum.counts

    start = time.perf_counter()
    estimate = dc.richardson_lucy_cy(x, y, k, np.ones_like(y), iterations)
    elapsed = time.perf_counter() - start

    # The response that richardson_lucy_cy builds inside, built here to count its entries.
    offsets, _, _ = dc.build_gaussian_response(x, np.sqrt(x) * k * x / FWHM_TO_SIGMA)

    print(f"samples: {len(x)}")
    print(f"response nonzeros: {int(offsets[-1])} ({offsets[-1] / len(x):.1f} per row)")
    print(f"iterations: {iterations}")
    print(f"time: {elapsed * 1e3:.1f} ms (response and solve)")
    print(f"counts: measured {y.sum():.0f}, deconvolved {estimate.sum():.0f}")
    print("true peaks: " + ", ".join(f"{p:g} (area {a:g})" for p, a in PEAKS))
    print("measured (pos, height, fwhm)       deconvolved (pos, height, fwhm)")
    for before, after in pair_peaks(find_peaks(x, y), find_peaks(x, estimate)):
        cells = [f"{p.position:8.2f} {p.height:9.1f} {p.fwhm:6.3f}" if p else f"{'-':>8} {'-':>9} {'-':>6}"
                 for p in (before, after)]
        print(f"{cells[0]}      {cells[1]}")


if __name__ == "__main__":
    main()
