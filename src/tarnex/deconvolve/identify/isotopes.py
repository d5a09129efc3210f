"""Mass spectra: isotope envelopes with their charge, neutral masses, ppm errors, resolving power.

An envelope is a run of centroids spaced by Δ/z, Δ the 13C−12C mass difference, for one charge
z; the first is the monoisotopic peak. Peaks are taken in ascending m/z; each one not yet in an
envelope starts the longest run any charge gives (the more intense run, then the lower charge,
on a tie), a run ending where a peak is missing or where the intensities rise again after they
fell (that is the next compound's envelope). A spacing is accepted within
max(tolerance_ppm·m/z, k·√(σ_i² + σ_j²)) of Δ/z, σ the centroids' 1-sigma uncertainties.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

# Proton mass in u: CODATA 2022 recommended value, 1.007 276 466 5789(83) u (Mohr et al.,
# "CODATA recommended values of the fundamental physical constants: 2022"; scipy.constants).
PROTON_MASS = 1.0072764665789
# 13C − 12C in u: 13C is 13.003 354 835 07(23) u in NIST's Atomic Weights and Isotopic
# Compositions (from the 2016 Atomic Mass Evaluation); 12C is 12 u by definition.
ISOTOPE_SPACING = 1.00335483507
DEFAULT_MAX_CHARGE = 6
DEFAULT_TOLERANCE_PPM = 10.0
DEFAULT_K = 3.0
# Within an envelope, after the intensities fall, a rise above this factor starts the next one.
RISE_FACTOR = 1.2
# Two peaks prove a spacing, hardly a charge: among dense centroids two land Δ/z apart by
# chance for some z. Above this charge the mass (over ~500 u) shows M+2 too, so three are asked.
HIGHEST_TWO_PEAK_CHARGE = 2
# The m/z at which resolving power is usually quoted (Orbitrap at 200, TOF often at 400).
QUOTED_MZ = (200.0, 400.0)


@dataclass(frozen=True)
class Envelope:
    """Peaks of one isotope envelope (indices into the caller's arrays, ascending m/z, the
    monoisotopic one first), its charge, monoisotopic m/z and the neutral monoisotopic mass."""

    peaks: tuple[int, ...]
    charge: int
    monoisotopic_mz: float
    neutral_mass: float


def neutral_mass(mz: ArrayLike, charge: ArrayLike, polarity: int = 1) -> NDArray[np.float64]:
    """M of the ion [M + zH]^z+ (polarity +1) or [M − zH]^z− (polarity −1) seen at `mz`."""
    z = np.asarray(charge, dtype=np.float64)
    return z * (np.asarray(mz, dtype=np.float64) - polarity * PROTON_MASS)


def ion_mz(mass: ArrayLike, charge: ArrayLike, polarity: int = 1) -> NDArray[np.float64]:
    """The m/z of [M + zH]^z+ (or [M − zH]^z− for polarity −1) of neutral mass `mass`."""
    z = np.asarray(charge, dtype=np.float64)
    return np.asarray(mass, dtype=np.float64) / z + polarity * PROTON_MASS


def ppm_error(measured: ArrayLike, reference: ArrayLike) -> NDArray[np.float64]:
    """(measured − reference) / reference in parts per million."""
    ref = np.asarray(reference, dtype=np.float64)
    return (np.asarray(measured, dtype=np.float64) - ref) / ref * 1e6


def _run(start: int, z: int, mz: NDArray[np.float64], intensity: NDArray[np.float64],
         sigma: NDArray[np.float64], free: NDArray[np.bool_], tolerance_ppm: float, k: float) -> list[int]:
    """The envelope of charge z that starts at peak `start` (indices into the sorted arrays)."""
    run = [start]
    fell = False
    while True:
        last = run[-1]
        target = mz[last] + ISOTOPE_SPACING / z
        low = np.searchsorted(mz, target - 0.5 * ISOTOPE_SPACING / z)
        high = np.searchsorted(mz, target + 0.5 * ISOTOPE_SPACING / z)
        near = [j for j in range(low, high) if free[j]]
        window = [max(tolerance_ppm * 1e-6 * target, k * math.hypot(sigma[last], sigma[j])) for j in near]
        fits = [(abs(mz[j] - target), j) for j, w in zip(near, window) if abs(mz[j] - target) <= w]
        if not fits:
            return run
        _, nxt = min(fits)
        if intensity[nxt] < intensity[last]:
            fell = True
        elif fell and intensity[nxt] > RISE_FACTOR * intensity[last]:
            return run
        run.append(nxt)


def isotope_envelopes(mz: ArrayLike, intensity: ArrayLike, sigma: ArrayLike = 0.0,
                      tolerance_ppm: float = DEFAULT_TOLERANCE_PPM, max_charge: int = DEFAULT_MAX_CHARGE,
                      k: float = DEFAULT_K, polarity: int = 1) -> list[Envelope]:
    """Envelopes among centroids (m/z, intensity, 1-sigma m/z uncertainty), by ascending
    monoisotopic m/z: of two peaks or more at charge 1 and 2, three or more above. Peaks in no
    envelope are left out."""
    position = np.asarray(mz, dtype=np.float64)
    height = np.broadcast_to(np.asarray(intensity, dtype=np.float64), position.shape)
    spread = np.broadcast_to(np.asarray(sigma, dtype=np.float64), position.shape)
    order = np.argsort(position, kind="stable")
    position, height, spread = position[order], height[order], spread[order]
    free = np.ones(position.size, dtype=bool)
    envelopes = []
    for start in range(position.size):
        if not free[start]:
            continue
        runs = [(run, z) for z in range(1, max_charge + 1)
                if len(run := _run(start, z, position, height, spread, free, tolerance_ppm, k))
                >= (2 if z <= HIGHEST_TWO_PEAK_CHARGE else 3)]
        if not runs:
            continue
        run, z = max(runs, key=lambda rz: (len(rz[0]), float(height[rz[0]].sum()), -rz[1]))
        free[run] = False
        mono = float(position[start])
        envelopes.append(Envelope(peaks=tuple(int(order[i]) for i in run), charge=z, monoisotopic_mz=mono,
                                  neutral_mass=float(neutral_mass(mono, z, polarity))))
    return envelopes


def resolving_power(mz: ArrayLike, fwhm: ArrayLike) -> NDArray[np.float64]:
    """m/Δm at each peak, Δm its FWHM."""
    return np.asarray(mz, dtype=np.float64) / np.asarray(fwhm, dtype=np.float64)


@dataclass(frozen=True)
class WidthLaw:
    """FWHM = c·(m/z)^p, fitted in log-log to `points` peaks; `p_sigma` and `log_c_sigma` are
    one-sigma uncertainties of p and ln c, `covariance` theirs."""

    c: float
    p: float
    log_c_sigma: float
    p_sigma: float
    covariance: float
    points: int

    def fwhm_at(self, mz: ArrayLike) -> NDArray[np.float64]:
        return self.c * np.asarray(mz, dtype=np.float64) ** self.p

    def resolving_power_at(self, mz: ArrayLike) -> NDArray[np.float64]:
        return resolving_power(mz, self.fwhm_at(mz))

    def resolving_power_sigma_at(self, mz: ArrayLike) -> NDArray[np.float64]:
        """One-sigma uncertainty of resolving_power_at (from that of ln FWHM)."""
        log_mz = np.log(np.asarray(mz, dtype=np.float64))
        variance = self.log_c_sigma**2 + log_mz**2 * self.p_sigma**2 + 2.0 * log_mz * self.covariance
        sigma: NDArray[np.float64] = self.resolving_power_at(mz) * np.sqrt(np.maximum(variance, 0.0))
        return sigma


def fit_width_law(mz: ArrayLike, fwhm: ArrayLike) -> WidthLaw | None:
    """The power law of the peaks' widths (least squares on ln FWHM against ln m/z), or None
    with fewer than three peaks or a single m/z. Uncertainties come from the scatter."""
    x = np.log(np.asarray(mz, dtype=np.float64))
    y = np.log(np.asarray(fwhm, dtype=np.float64))
    good = np.isfinite(x) & np.isfinite(y)
    x, y = x[good], y[good]
    if x.size < 3 or np.ptp(x) == 0.0:
        return None
    centre = float(x.mean())
    u = x - centre
    p = float(np.sum(u * y) / np.sum(u * u))
    mean_y = float(y.mean())
    log_c = mean_y - p * centre
    variance = float(np.sum((y - log_c - p * x) ** 2) / (x.size - 2))
    p_variance = variance / float(np.sum(u * u))
    return WidthLaw(c=math.exp(log_c), p=p, log_c_sigma=math.sqrt(variance / x.size + centre**2 * p_variance),
                    p_sigma=math.sqrt(p_variance), covariance=-centre * p_variance, points=int(x.size))
