"""The law families a resolution is fitted in, and each one's fit to a set of widths.

Laws: sqrt(A + B x + C x^2) (A, B, C >= 0) for detectors, c x^p for mass analysers (p with a
prior from the analyser: 1 time of flight, 1.5 Orbitrap, 2 FT-ICR), and constant resolving
power c x. With fewer lines than the law needs, the one-parameter law of the kind: c sqrt(x)
(counting statistics alone), or c x^p with p the analyser's.
"""

from __future__ import annotations

import itertools
import math

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.resolution.laws import DetectorLaw, PowerLaw
from tarnex.deconvolve.spectra.least_squares import weighted_least_squares
from tarnex.deconvolve.spectra.medians import median

FAMILIES = ("detector", "power", "resolving power")
# Peaks a full law needs: with one or two lines only the one-parameter law of the family is
# fitted (c sqrt(x), c x^p at the analyser's p). Constant resolving power, FWHM = c x (time of
# flight), has one coefficient whatever the number of peaks.
MIN_PEAKS = {"detector": 3, "power": 3, "resolving power": 1}
ONE_PARAMETER_ONLY = ("resolving power",)
MASS_FAMILIES = ("power", "resolving power")  # the candidates of an m/z axis
# Lines broader than this share of their energy (the median of a law's peaks) are a
# scintillator's: no semiconductor is this coarse (CdTe about 1.5 %, germanium 0.2 %).
SCINTILLATOR_WIDTH = 0.03
# p of c x^p by mass analyser, and the spread of the prior on it: tight where the file names
# the analyser, wide (TOF to FT-ICR) where it does not.
ANALYSER_P = {"time-of-flight": 1.0, "orbitrap": 1.5, "ft-icr": 2.0}
P_PRIOR_KNOWN = 0.1
P_PRIOR_UNKNOWN = (1.5, 0.5)
LawFit = tuple[DetectorLaw | PowerLaw, dict[str, float], NDArray[np.float64]]  # law, coefficients, covariance


def candidate_families(family: str | None, analyser: str | None) -> tuple[str, ...]:
    """The candidate families of an axis whose law family is `family` (None: unknown). Constant
    resolving power is time of flight's: not a candidate where the file names another analyser."""
    candidates: tuple[str, ...] = FAMILIES if family is None else MASS_FAMILIES if family == "power" else (family,)
    if analyser in ANALYSER_P and analyser != "time-of-flight":
        candidates = tuple(f for f in candidates if f != "resolving power")
    return candidates


def analyser_of(family: str, analyser: str | None) -> str | None:
    """Whose p a family's one-parameter law takes: constant resolving power is time of flight's."""
    return "time-of-flight" if family == "resolving power" else analyser


def prior_p(analyser: str | None) -> tuple[float, float]:
    """(p, its standard deviation) of c x^p before any peak is seen."""
    if analyser in ANALYSER_P:
        return ANALYSER_P[analyser], P_PRIOR_KNOWN
    return P_PRIOR_UNKNOWN


def fit_power(x: NDArray[np.float64], w: NDArray[np.float64], error: NDArray[np.float64], one: bool,
               analyser: str | None) -> LawFit | None:
    """log w = log c + p log x, the relative errors those of log w; p held at its prior's
    value for one parameter, else the prior a row of the fit."""
    p0, p_sigma = prior_p(analyser)
    if one:
        solution, covariance = weighted_least_squares(np.ones((len(x), 1)), np.log(w) - p0 * np.log(x), error)
        if solution is None:
            return None
        log_c, p = float(solution[0]), p0
        full = np.zeros((2, 2))
        full[0, 0] = covariance[0, 0]
    else:
        # log x about its middle keeps log c and p apart in a narrow m/z range.
        middle = float(np.mean(np.log(x)))
        design = np.vstack([np.column_stack([np.ones_like(x), np.log(x) - middle]), [[0.0, 1.0]]])
        target = np.append(np.log(w), p0)
        solution, covariance = weighted_least_squares(design, target, np.append(error, p_sigma))
        if solution is None:
            return None
        p = float(solution[1])
        log_c = float(solution[0]) - p * middle
        to_origin = np.array([[1.0, -middle], [0.0, 1.0]])
        full = to_origin @ covariance @ to_origin.T
    c = math.exp(log_c)
    return PowerLaw(c, p), {"c": c, "p": p}, full


def fit_detector(x: NDArray[np.float64], w: NDArray[np.float64], error: NDArray[np.float64],
                 one: bool) -> LawFit | None:
    """w^2 = A + B x + C x^2 with A, B, C >= 0 (errors of w^2: 2 w^2 times the relative ones);
    for one parameter w^2 = B x, FWHM = c sqrt(x).

    Non-negative least squares over three terms by trying every set of free terms: the
    optimum is the unconstrained optimum over its own set of non-zero terms, so the best of
    the feasible ones is it. x is scaled to its largest value for a well-conditioned system.
    """
    unit = float(np.max(np.abs(x)))
    u = x / unit
    columns = np.column_stack([np.ones_like(u), u, u * u])
    target, errors = w * w, 2.0 * w * w * error
    distinct = len(_sorted_distinct(u))
    # Lines as broad as a scintillator's: counting statistics (B) dominate its law, so a law
    # of noise and drift alone through such peaks is continuum structure, not the detector.
    statistics_first = float(median(w / x)) > SCINTILLATOR_WIDTH if bool(np.all(x > 0.0)) else False
    # The three terms free first: where that optimum is feasible no subset does better.
    subsets = [(1,)] if one else [(0, 1, 2)] + [f for size in (1, 2) for f in itertools.combinations(range(3), size)]
    best = None
    for free in subsets:
        if distinct < len(free):
            continue
        if statistics_first and 1 not in free:
            continue
        solution, covariance = weighted_least_squares(columns[:, free], target, errors)
        if solution is None or np.any(solution < 0.0):
            continue
        coefficients = np.zeros(3)
        coefficients[list(free)] = solution
        if statistics_first and not _statistics_dominate(coefficients, u):
            continue
        residual = (columns @ coefficients - target) / errors
        cost = float(residual @ residual)
        if best is None or cost < best[0]:
            full = np.zeros((3, 3))
            full[np.ix_(free, free)] = covariance
            best = (cost, coefficients, full)
        if len(free) == 3:
            break
    if best is None:
        return None
    _, (a, b, c), covariance = best
    scales = np.array([1.0, 1.0 / unit, 1.0 / unit**2])
    law = DetectorLaw(float(a), float(b / unit), float(c / unit**2))
    named = {"c": math.sqrt(law.b)} if one else {"A": law.a, "B": law.b, "C": law.c}
    return law, named, covariance * np.outer(scales, scales)


def _statistics_dominate(coefficients: NDArray[np.float64], u: NDArray[np.float64]) -> bool:
    """Whether B x is the largest of the law's three terms at the middle of the peaks (u)."""
    middle = float(np.sqrt(np.min(u) * np.max(u)))
    terms = coefficients * np.array([1.0, middle, middle * middle])
    return bool(terms[1] >= terms.max())


def _sorted_distinct(values: NDArray[np.float64]) -> NDArray[np.float64]:
    """np.unique of finite values, without the import of numpy.ma that np.unique brings (a
    fortieth of a second of every run's start)."""
    ordered = np.sort(values)
    if len(ordered) == 0:
        return ordered
    kept: NDArray[np.float64] = ordered[np.concatenate(([True], ordered[1:] != ordered[:-1]))]
    return kept
