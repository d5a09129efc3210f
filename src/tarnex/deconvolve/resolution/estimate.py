"""A resolution law fitted to the widths of the peaks a search finds in the spectrum."""

from __future__ import annotations

import itertools
import math
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarnex.deconvolve.gaussian import positive_fwhm
from tarnex.deconvolve.peaks.fit import weighted_least_squares
from tarnex.deconvolve.peaks.peak import Peak
from tarnex.deconvolve.peaks.search import find_peaks
from tarnex.deconvolve.resolution.laws import DetectorLaw, HeldFlat, Law, PowerLaw

# One peak more than the law has coefficients, so that the peaks can disagree with the law.
MIN_PEAKS = {"detector": 4, "power": 3}
# Line widths follow a detector's law to a few per cent; when the peaks found scatter more
# than this about the best law, they are continuum structure (backscatter bumps, Compton
# edges), not lines.
MAX_SPREAD = 0.10
# A peak used for the law has no other peak within this many of its FWHMs...
ISOLATION_FWHM = 3.0
# ...and its width is measured to this relative precision or better.
MAX_WIDTH_ERROR = 0.25
# Peaks whose width misses the law by more than this many of their standard deviations,
# after a first fit, are set aside (a doublet fitted as one line, a continuum bump).
OUTLIER_SIGMAS = 4.0
FAMILIES = ("detector", "power")


class TooFewPeaks(ValueError):
    """The spectrum has too few well-separated, significant peaks to estimate the law."""


@dataclass(frozen=True, kw_only=True)
class ResolutionFit:
    """A law fitted to measured peak widths."""

    law: DetectorLaw | PowerLaw
    family: str  # "detector" or "power"
    coefficients: dict[str, float]  # A, B, C or c, p
    uncertainties: dict[str, float]  # one standard deviation of each coefficient
    peaks: tuple[Peak, ...]  # the peaks the law was fitted to, by position
    spread: float  # root-mean-square relative deviation of their widths from the law
    chi2_per_dof: float  # weighted by the widths' uncertainties
    fitted_range: tuple[float, float]  # positions of the outer peaks used
    rejected: tuple[Peak, ...] = field(default=())  # isolated peaks set aside as outliers

    def describe(self) -> str:
        lo, hi = self.fitted_range
        return (f"{self.law.describe()} (fitted to {len(self.peaks)} peaks from {lo:g} to {hi:g}, "
                f"spread {100.0 * self.spread:.1f} %, chi2/dof {self.chi2_per_dof:.2f})")

    def as_dict(self) -> dict[str, Any]:
        return {
            **self.law.as_dict(),
            "uncertainties": dict(self.uncertainties),
            "fitted_range": list(self.fitted_range),
            "spread": self.spread,
            "chi2_per_dof": self.chi2_per_dof,
            "peaks": [{"position": p.position, "fwhm": p.fwhm, "fwhm_sigma": p.fwhm_sigma,
                       "area": p.area, "significance": p.significance} for p in self.peaks],
        }


def estimate_resolution(x: ArrayLike, y: ArrayLike, *, family: str | None = None,
                        significance: float = 10.0, segments: Sequence[slice] | None = None) -> ResolutionFit:
    """Fit a resolution law to the widths of the spectrum's well-separated, significant peaks.

    Two passes: peaks found with widths estimated from the spectrum alone give a first law;
    the search is repeated with that law (its background window and width bounds then fit
    the detector), and the law is fitted again. Each fit weights the widths by their
    uncertainties and sets aside peaks far off the law. `family` is "detector"
    (sqrt(A + B x + C x^2), coefficients kept non-negative) or "power" (c x^p); None fits
    both and keeps the one with the lower Akaike criterion. `significance` is the least
    significance of a peak used: only clear peaks measure their width well. Raises
    TooFewPeaks when too few peaks are usable or their widths follow no law.
    """
    x = np.asarray(x, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    families = FAMILIES if family is None else (family,)
    if any(f not in FAMILIES for f in families):
        raise ValueError(f"family must be one of {FAMILIES} or None, got {family!r}")
    found = find_peaks(x, y, None, significance=significance, segments=segments)
    fit = _fit_families(_usable(found), families)
    # Where the first law reaches zero (x^p, or a detector law without noise term, at
    # channel 0) the search takes its value at the nearest peak used instead.
    fwhm = fit.law.fwhm(x)
    bad = ~positive_fwhm(fwhm)
    fwhm[bad] = HeldFlat(fit.law, *fit.fitted_range).fwhm(x[bad])
    found = find_peaks(x, y, fwhm, significance=significance, segments=segments)
    return _fit_families(_usable(found), families)


def _usable(found: Sequence[Peak]) -> list[Peak]:
    """Peaks alone within ISOLATION_FWHM of their width, with a well-measured width."""
    chosen = []
    for i, p in enumerate(found):
        neighbours = [q for j, q in enumerate(found) if j != i and abs(q.position - p.position) < ISOLATION_FWHM * max(p.fwhm, q.fwhm)]
        if not neighbours and p.position > 0 and 0 < p.fwhm_sigma < MAX_WIDTH_ERROR * p.fwhm:
            chosen.append(p)
    return chosen


def _fit_families(peaks: list[Peak], families: Sequence[str]) -> ResolutionFit:
    fits = [fit for fit in (_fit_with_outliers(peaks, f) for f in families) if fit is not None]
    if not fits:
        least = min(MIN_PEAKS[f] for f in families)
        raise TooFewPeaks(f"only {len(peaks)} well-separated significant peaks to estimate the resolution from "
                          f"(at least {least} needed); give the resolution with --fwhm or --k")
    best = min(fits, key=_akaike)
    if best.spread > MAX_SPREAD:
        raise TooFewPeaks(f"the widths of the {len(best.peaks)} peaks found scatter by {100.0 * best.spread:.0f} % "
                          f"about the best resolution law, so they are not the detector's lines; "
                          f"give the resolution with --fwhm or --k")
    return best


def _akaike(fit: ResolutionFit) -> float:
    parameters = len(fit.coefficients)
    return fit.chi2_per_dof * (len(fit.peaks) - parameters) + 2.0 * parameters


def _fit_with_outliers(peaks: list[Peak], family: str) -> ResolutionFit | None:
    """Fit, set aside the peaks far off the law, fit again, until none is set aside."""
    kept = list(peaks)
    rejected: list[Peak] = []
    while len(kept) >= MIN_PEAKS[family]:
        fit = _fit_law(kept, family)
        if fit is None:
            return None
        law, coefficients, uncertainties = fit
        off = [abs(p.fwhm - float(law.fwhm(p.position))) / p.fwhm_sigma for p in kept]
        worst = int(np.argmax(off))
        # Only once the scatter is known can a peak be called far off: judge against the
        # larger of the widths' own errors and the observed spread.
        scale = max(1.0, math.sqrt(_chi2(kept, law) / max(1, len(kept) - len(coefficients))))
        if off[worst] > OUTLIER_SIGMAS * scale and len(kept) > MIN_PEAKS[family]:
            rejected.append(kept.pop(worst))
            continue
        return _result(kept, family, law, coefficients, uncertainties, rejected)
    return None


def _chi2(peaks: list[Peak], law: Law) -> float:
    return float(sum(((p.fwhm - float(law.fwhm(p.position))) / p.fwhm_sigma) ** 2 for p in peaks))


def _result(peaks: list[Peak], family: str, law: DetectorLaw | PowerLaw, coefficients: dict[str, float],
            uncertainties: dict[str, float], rejected: list[Peak]) -> ResolutionFit:
    predicted = np.array([float(law.fwhm(p.position)) for p in peaks])
    measured = np.array([p.fwhm for p in peaks])
    dof = max(1, len(peaks) - len(coefficients))
    ordered = tuple(sorted(peaks, key=lambda p: p.position))
    return ResolutionFit(
        law=law, family=family, coefficients=coefficients, uncertainties=uncertainties, peaks=ordered,
        spread=float(np.sqrt(np.mean(((measured - predicted) / predicted) ** 2))),
        chi2_per_dof=_chi2(peaks, law) / dof,
        fitted_range=(ordered[0].position, ordered[-1].position),
        rejected=tuple(sorted(rejected, key=lambda p: p.position)),
    )


def _fit_law(peaks: list[Peak], family: str) -> _LawFit | None:
    x = np.array([p.position for p in peaks])
    fwhm = np.array([p.fwhm for p in peaks])
    fwhm_sigma = np.array([p.fwhm_sigma for p in peaks])
    if family == "power":
        return _fit_power(x, fwhm, fwhm_sigma)
    return _fit_detector(x, fwhm, fwhm_sigma)


_LawFit = tuple[DetectorLaw | PowerLaw, dict[str, float], dict[str, float]]


def _fit_power(x: NDArray[np.float64], fwhm: NDArray[np.float64], fwhm_sigma: NDArray[np.float64]) -> _LawFit | None:
    """log fwhm = log c + p log x, weighted by the relative errors of the FWHMs."""
    if len(np.unique(x)) < 2:
        return None
    design = np.column_stack([np.ones_like(x), np.log(x)])
    solution, covariance = weighted_least_squares(design, np.log(fwhm), fwhm_sigma / fwhm)
    if solution is None:
        return None
    log_c, p = solution
    c = math.exp(log_c)
    return (PowerLaw(c, float(p)), {"c": c, "p": float(p)},
            {"c": c * math.sqrt(covariance[0, 0]), "p": math.sqrt(covariance[1, 1])})


def _fit_detector(x: NDArray[np.float64], fwhm: NDArray[np.float64], fwhm_sigma: NDArray[np.float64]) -> _LawFit | None:
    """fwhm^2 = A + B x + C x^2 with A, B, C >= 0, weighted by the errors of fwhm^2 (2 fwhm fwhm_sigma).

    Non-negative least squares over three terms by trying every set of free terms: the
    optimum is the unconstrained optimum over its own set of non-zero terms, so the best of
    the feasible ones is it. x is scaled to its largest value for a well-conditioned system.
    """
    unit = float(np.max(np.abs(x))) or 1.0
    u = x / unit
    columns = np.column_stack([np.ones_like(u), u, u * u])
    target, errors = fwhm * fwhm, 2.0 * fwhm * fwhm_sigma
    best = None
    for size in range(1, 4):
        for free in itertools.combinations(range(3), size):
            if len(np.unique(u)) < size:
                continue
            solution, covariance = weighted_least_squares(columns[:, free], target, errors)
            if solution is None or np.any(solution < 0.0):
                continue
            coefficients = np.zeros(3)
            coefficients[list(free)] = solution
            residual = (columns @ coefficients - target) / errors
            cost = float(residual @ residual)
            if best is None or cost < best[0]:
                full = np.zeros((3, 3))
                full[np.ix_(free, free)] = covariance
                best = (cost, coefficients, full)
    if best is None:
        return None
    _, (a, b, c), covariance = best
    scales = np.array([1.0, 1.0 / unit, 1.0 / unit**2])
    sigmas = np.sqrt(np.diag(covariance)) * scales
    law = DetectorLaw(float(a), float(b / unit), float(c / unit**2))
    return (law, {"A": law.a, "B": law.b, "C": law.c},
            {"A": float(sigmas[0]), "B": float(sigmas[1]), "C": float(sigmas[2])})
