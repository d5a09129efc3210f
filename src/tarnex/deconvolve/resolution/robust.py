"""A law fitted robustly to peak widths: seeded by consensus, refined by reweighting and clipping.

Every real spectrum has peaks that are not the detector's lines at its resolution: X-ray lines
(Lorentzian-broadened), the 511 keV annihilation line (Doppler-broadened), escape peaks,
multiplets fitted as one peak, weak peaks whose width is noise. So the law is fitted to the
relative width residual r = (w - law) / law with a soft-L1 loss (iteratively reweighted least
squares), seeded from the law of the subset of the most significant peaks that all the peaks
agree with best, and peaks off it by more than CLIP_SIGMAS of the scatter are set aside, until
the set kept is stable.
"""

from __future__ import annotations

import itertools
import math
from collections.abc import Sequence

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.peaks.peak import Peak
from tarnex.deconvolve.resolution.evidence import INTRINSIC_SCATTER, width_errors
from tarnex.deconvolve.resolution.families import ONE_PARAMETER_ONLY, LawFit, analyser_of, fit_detector, fit_power
from tarnex.deconvolve.resolution.laws import DetectorLaw, PowerLaw
from tarnex.deconvolve.spectra.medians import median

# The consensus is seeded from minimal subsets of this many of the most significant usable
# peaks: a law that a few strong lines define exactly, judged by how many others agree with it.
SEED_PEAKS = 9
# A peak narrower than a law speaks against it more than a broader one: broadening (a
# multiplet, an X-ray or annihilation line, an escape peak) only ever widens a line, so a
# law through a broad bump leaves the true lines narrower than it. Its loss is capped this
# many times higher.
NARROWER_COST = 3.0
# A peak is set aside when off the law by more than this many of its combined deviation
# (the robust scatter of the kept peaks and its own width error).
CLIP_SIGMAS = 3.0
MAD_TO_SIGMA = 1.4826
# Below this many kept peaks a median absolute deviation says nothing of the scatter.
MIN_FOR_SCATTER = 5
MAX_ROUNDS = 20
# Two laws whose Akaike criteria (their capped losses and free terms) differ by less than
# this are as likely as each other.
AKAIKE_TIE = 2.0
IRLS_ITERATIONS = 50
Robust = tuple[list[Peak], LawFit, float]  # kept peaks, their fit, the scatter clipped with


def robust_law(peaks: list[Peak], family: str, one: bool, analyser: str | None,
               start: tuple[LawFit, float] | None, consensus: bool, every_seed: bool = False) -> Robust | None:
    """Reweighted fits with clipping until the set of peaks kept stands still: from `start` (a
    law fitted before and the scatter it was clipped with), else from the consensus law (see
    _consensus), or with `every_seed` from each seed in turn. With `consensus` (peaks where the
    best-measured may not be lines), a broader peak costs a one-parameter law nothing: only the
    narrower ones speak against it. None when no law keeps a peak."""
    if start is not None:
        return _clipped(peaks, family, one, analyser, start[0], [], start[1])
    broader_cost = 0.0 if one and consensus else 1.0
    # Widths whose errors are right only in their order (intensities, not counts) rank the
    # seeds loosely, and clipping from the best may settle on either of two laws the peaks
    # nearly equally agree with (a sample rounded to 32 bits tips it): there every seed is
    # refined, and another's law replaces the best seed's where more peaks follow it and the
    # peaks agree with it better beyond chance (AKAIKE_TIE). The soft-L1 refit of a set of kept
    # peaks has one optimum, so a seed whose clipping reaches a set another's did ends there too.
    settled: dict[tuple[int, ...], Robust | None] = {}
    best: tuple[float, Robust] | None = None
    seeds = _consensus(peaks, family, one, analyser, broader_cost)
    for seed in seeds if every_seed else seeds[:1]:
        refined = _clipped(peaks, family, one, analyser, seed, [], INTRINSIC_SCATTER, settled)
        if refined is None:
            continue
        loss = capped_loss(refined[1][0], peaks, broader_cost)
        if best is None or (len(refined[0]) > len(best[1][0]) and loss < best[0] - AKAIKE_TIE):
            best = (loss, refined)
    return None if best is None else best[1]


def _consensus(peaks: list[Peak], family: str, one: bool, analyser: str | None,
               broader_cost: float = 1.0) -> list[LawFit]:
    """The laws of the minimal subsets of the most significant peaks, those the peaks agree
    with best first: each subset's exact law is scored over every peak by the capped loss (see
    capped_loss), so that lines off it (X-ray, annihilation and escape lines, multiplets,
    bumps of the continuum) cost a constant however far off they are. Empty when no subset
    gives a law."""
    pool = sorted(peaks, key=lambda p: -p.significance)[:SEED_PEAKS]
    # Two peaks seed a full law (its two-term forms, the third term free in the refinement):
    # three would fit any three bumps exactly.
    size = 1 if one else 2
    scored: list[tuple[float, int, LawFit]] = []
    for subset in itertools.combinations(pool, min(size, len(pool))):
        fit = _fit_law(list(subset), family, one, analyser, np.ones(len(subset)))
        if fit is not None:
            scored.append((capped_loss(fit[0], peaks, broader_cost), len(scored), fit))
    return [fit for _, _, fit in sorted(scored, key=lambda entry: entry[:2])]


def capped_loss(law: DetectorLaw | PowerLaw, peaks: Sequence[Peak], broader_cost: float = 1.0) -> float:
    """The soft-L1 loss of the peaks' relative width residuals in units of their errors, capped
    at the clipping's (NARROWER_COST times higher for peaks narrower than the law, and
    `broader_cost` times for broader ones), each peak weighted by the square root of its significance:
    the most significant lines decide."""
    return widths_loss(law.fwhm(np.array([p.position for p in peaks])), peaks, broader_cost)


def widths_loss(predicted: NDArray[np.float64], peaks: Sequence[Peak], broader_cost: float = 1.0) -> float:
    """capped_loss of the widths a law predicts at the peaks' positions, whatever the law (a file's)."""
    r = np.array([p.fwhm for p in peaks]) / predicted - 1.0
    z = r / width_errors(peaks)
    loss = 2.0 * (np.sqrt(1.0 + z * z) - 1.0)
    cap = 2.0 * (math.sqrt(1.0 + CLIP_SIGMAS * CLIP_SIGMAS) - 1.0)
    capped = np.where(z < 0.0, np.minimum(loss, NARROWER_COST * cap), broader_cost * np.minimum(loss, cap))
    weight = np.sqrt(np.maximum(np.array([p.significance for p in peaks]), 0.0))
    total = float(np.sum(weight * capped))
    return total if math.isfinite(total) else math.inf


def _clipped(peaks: list[Peak], family: str, one: bool, analyser: str | None, fit: LawFit, kept: list[Peak],
             scatter: float, settled: dict[tuple[int, ...], Robust | None] | None = None) -> Robust | None:
    """Refits and clipping from `fit` until the set kept stands still; `settled` maps each set
    kept on the way (by its peaks' ids) to where it ended, for the seeds after this one."""
    passed: list[tuple[int, ...]] = []
    result: Robust | None = (kept, fit, scatter)
    for _ in range(MAX_ROUNDS):
        chosen = [p for p in peaks if within(fit[0], p, scatter)]
        key = tuple(id(p) for p in chosen)
        if not chosen:
            result = None
            break
        if settled is not None and key in settled:
            result = settled[key]
            break
        if key == tuple(id(p) for p in kept):
            break
        passed.append(key)
        kept = chosen
        refit = _reweighted(kept, family, one, analyser, fit[0])
        if refit is None:
            result = None
            break
        fit = refit
        scatter = _scatter(fit[0], kept)
        result = (kept, fit, scatter)
    if settled is not None:
        settled.update((key, result) for key in passed)
    return result


def residuals(law: DetectorLaw | PowerLaw, peaks: Sequence[Peak]) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Relative width residuals about the law, and their errors (width error and intrinsic scatter)."""
    x = np.array([p.position for p in peaks])
    w = np.array([p.fwhm for p in peaks])
    predicted = law.fwhm(x)
    return w / predicted - 1.0, width_errors(peaks)


def _scatter(law: DetectorLaw | PowerLaw, kept: Sequence[Peak]) -> float:
    if len(kept) < MIN_FOR_SCATTER:
        return INTRINSIC_SCATTER
    r, _ = residuals(law, kept)
    return max(MAD_TO_SIGMA * float(median(np.abs(r - median(r)))), INTRINSIC_SCATTER)


def within(law: DetectorLaw | PowerLaw, p: Peak, scatter: float) -> bool:
    r, e = residuals(law, [p])
    return bool(abs(r[0]) <= CLIP_SIGMAS * math.hypot(scatter, float(e[0])))


def _reweighted(peaks: list[Peak], family: str, one: bool, analyser: str | None,
                law: DetectorLaw | PowerLaw | None) -> LawFit | None:
    """The soft-L1 fit: least squares with weights 1 / sqrt(1 + (r / e)^2), renewed from the
    law until it settles; from `law` when given, else from an unweighted first fit."""
    weight = np.ones(len(peaks))
    fit = None
    for _ in range(IRLS_ITERATIONS):
        if law is not None:
            r, e = residuals(law, peaks)
            weight = 1.0 / np.sqrt(1.0 + (r / e) ** 2)
        fit = _fit_law(peaks, family, one, analyser, weight)
        if fit is None:
            return None
        previous, law = law, fit[0]
        if previous is not None and _settled(previous, law, peaks):
            break
    return fit


def _settled(a: DetectorLaw | PowerLaw, b: DetectorLaw | PowerLaw, peaks: Sequence[Peak]) -> bool:
    x = np.array([p.position for p in peaks])
    return bool(np.max(np.abs(a.fwhm(x) / b.fwhm(x) - 1.0)) < 1e-7)


def _fit_law(peaks: list[Peak], family: str, one: bool, analyser: str | None,
             weight: NDArray[np.float64]) -> LawFit | None:
    x = np.array([p.position for p in peaks])
    w = np.array([p.fwhm for p in peaks])
    # Relative errors of the widths, widened where the robust weight is small.
    error = width_errors(peaks) / np.sqrt(weight)
    if family != "detector":
        return fit_power(x, w, error, one or family in ONE_PARAMETER_ONLY, analyser_of(family, analyser))
    return fit_detector(x, w, error, one)
