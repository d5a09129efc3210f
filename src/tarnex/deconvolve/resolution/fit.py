"""A law fitted to measured peak widths: its coefficients, evidence and uncertainty, and how it is reported.

What is thin in its evidence is said rather than refused (few lines, few agreeing, a wide
spread); another law is judged against the peaks it was fitted to by the same clipping.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarnex.deconvolve.peaks.peak import Peak
from tarnex.deconvolve.peaks.tail import binned
from tarnex.deconvolve.resolution.evidence import MAX_WIDTH_ERROR, width_errors
from tarnex.deconvolve.resolution.laws import DetectorLaw, PowerLaw
from tarnex.deconvolve.resolution.robust import CLIP_SIGMAS, Robust, residuals, within
from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA
from tarnex.deconvolve.spectra.medians import median

THIN_LINES = 3  # fewer lines than this are thin evidence for any law
THIN_CHI2 = 4.0  # and a chi-squared a degree of freedom above this, a law the widths do not follow
# Kept lines scattering more than this about their law (and more than twice their errors)
# are continuum structure (backscatter bumps, Compton edges), not lines.
MAX_SPREAD = 0.10
# A sample of width d counts a line's events over a top hat: it adds the variance of a uniform
# distribution, d^2 / 12, to the line's, in FWHM^2 this many d^2, where the fit takes the density
# at the channels' centres (lines broader than a few channels).
CHANNEL_VARIANCE = FWHM_TO_SIGMA * FWHM_TO_SIGMA / 12.0
# A law is contradicted by the peaks when it misses this share of those a fitted law keeps;
# one or two lines, only when they are all this many times broader than it (an X-ray cluster
# or a multiplet is up to about three times a line's width), or all narrower than this share.
CONTRADICTING_SHARE = 0.2
MULTIPLET_BROADENING = 3.0
FEW_LINES_NARROWER = 0.5
TOO_FEW = "give the resolution with --fwhm or --k"


class TooFewPeaks(ValueError):
    """No resolution law explains enough of the spectrum's peaks."""


@dataclass(frozen=True)
class SetAside:
    """A peak not used for the law, and why."""

    peak: Peak
    reason: str

    def as_dict(self) -> dict[str, Any]:
        return {**_peak_dict(self.peak), "reason": self.reason}


@dataclass(frozen=True, kw_only=True)
class ResolutionFit:
    """A law fitted to measured peak widths."""

    law: DetectorLaw | PowerLaw
    family: str  # "detector", "power" or "resolving power"
    one_parameter: bool  # c sqrt(x), or c x^p at the analyser's p: too few lines for more
    coefficients: dict[str, float]  # A, B, C or c, p
    uncertainties: dict[str, float]  # one standard deviation of each coefficient
    covariance: NDArray[np.float64]  # of (A, B, C), or of (log c, p)
    peaks: tuple[Peak, ...]  # the peaks the law was fitted to, by position
    spread: float  # root-mean-square relative deviation of their widths from the law
    scatter: float  # the robust relative scatter the clipping used
    chi2_per_dof: float  # weighted by the widths' relative errors
    fitted_range: tuple[float, float]  # positions of the outer peaks used
    set_aside: tuple[SetAside, ...] = field(default=())  # by position
    analyser: str | None = None  # whose p was the prior, for c x^p
    thin: str | None = None  # what is thin in the evidence (few lines, few agreeing, a wide spread), or None
    runner_up: str | None = None  # the family that came second, where several were candidates
    runner_up_margin: float = math.nan  # by how much of the consensus criterion (see _akaike)

    def fwhm_sigma(self, x: ArrayLike) -> NDArray[np.float64]:
        """One standard deviation of the law's FWHM at x, from the coefficients' covariance."""
        x = np.asarray(x, dtype=np.float64)
        fwhm = self.law.fwhm(x)
        if self.family == "detector":
            g = np.stack([np.ones_like(x), x, x * x], axis=-1)
            variance = np.einsum("...i,ij,...j->...", g, self.covariance, g)
            return np.asarray(np.sqrt(variance) / (2.0 * fwhm), dtype=np.float64)
        g = np.stack([np.ones_like(x), np.log(x)], axis=-1)
        variance = np.einsum("...i,ij,...j->...", g, self.covariance, g)
        return np.asarray(fwhm * np.sqrt(variance), dtype=np.float64)

    def disagreement(self, fwhm_at: Callable[[NDArray[np.float64]], NDArray[np.float64]],
                     step_at: Callable[[NDArray[np.float64]], NDArray[np.float64]] | None = None) -> str | None:
        """How another law's widths (`fwhm_at` positions) miss the peaks this law is fitted to,
        or None where they agree: it would set aside at least a fifth of them (and one) by
        the clipping this fit used. `step_at` gives the width of a sample (a channel) there,
        which blurs a measured line as its law's width sampled (CHANNEL_VARIANCE). Of a few
        lines one may be a multiplet, and their scatter is unknown: they contradict a law only
        all more than MULTIPLET_BROADENING times broader, or FEW_LINES_NARROWER times narrower."""
        x = np.array([p.position for p in self.peaks])
        w = np.array([p.fwhm for p in self.peaks])
        given = fwhm_at(x)
        steps = np.zeros_like(x) if step_at is None else step_at(x)
        # Lines a few channels wide are fitted as channel integrals, their own widths unblurred.
        blurred = ~np.array([binned(float(f), float(d)) for f, d in zip(given, steps)], dtype=bool)
        with np.errstate(over="ignore", invalid="ignore"):  # a given width may overflow when squared
            r = w / np.sqrt(given * given + blurred * CHANNEL_VARIANCE * steps * steps) - 1.0
        limit = CLIP_SIGMAS * np.hypot(self.scatter, width_errors(self.peaks))
        off = np.flatnonzero(~(np.abs(r) <= limit))
        if len(self.peaks) < THIN_LINES:
            # Their scatter unmeasured, a few lines contradict a law only off by more than a
            # multiplet's broadening (or far narrower), all on one side.
            ratio = r + 1.0
            if not (np.all(ratio > MULTIPLET_BROADENING) or np.all(ratio < FEW_LINES_NARROWER)):
                return None
        elif len(off) < max(1, math.ceil(len(self.peaks) * CONTRADICTING_SHARE)):
            return None
        named = ", ".join(f"{x[i]:.6g} (FWHM {w[i]:.3g} measured, {given[i]:.3g} by it)"
                          for i in off[np.argsort(-np.abs(r[off]))][:NAMED_PEAKS])
        more = f" and {len(off) - NAMED_PEAKS} more" if len(off) > NAMED_PEAKS else ""
        return (f"disagrees with the widths of {len(off)} of the {len(self.peaks)} isolated peaks that follow "
                f"a law: {named}{more}")

    def runner_up_note(self) -> str | None:
        """Which family came second and by how much, or None where there was one candidate."""
        if self.runner_up is None:
            return None
        return f"{self.family} law chosen over the {self.runner_up} law (criterion {self.runner_up_margin:.3g} lower)"

    def thin_note(self) -> str | None:
        """One line saying what is thin in the law's evidence and how uncertain it is, or None."""
        if self.thin is None:
            return None
        middle = math.sqrt(self.fitted_range[0] * self.fitted_range[1])
        relative = float(self.fwhm_sigma(middle) / self.law.fwhm(middle))
        return (f"the resolution law rests on thin evidence ({self.thin}): used as the best law, its FWHM "
                f"uncertain by {100.0 * relative:.1f} % at {middle:.6g}")

    def note(self) -> str:
        """What the law is, when it is the one-parameter law of few lines."""
        if not self.one_parameter:
            return ""
        lines = f"{len(self.peaks)} line{'s' if len(self.peaks) > 1 else ''}"
        if self.family == "resolving power":
            return (f"FWHM = c x, c = {self.coefficients['c']:.6g} (constant resolving power "
                    f"{1.0 / self.coefficients['c']:.6g}), fitted to {len(self.peaks)} peaks")
        if self.family == "detector":
            return f"FWHM = c sqrt(x), c = {self.coefficients['c']:.6g}: counting statistics alone, fitted to {lines}"
        where = f"the {self.analyser} analyser's p" if self.analyser else f"p = {self.coefficients['p']:g}"
        return f"c x^p at {where}, fitted to {lines}"

    def describe(self) -> str:
        lo, hi = self.fitted_range
        note = self.note()
        return (f"{note or self.law.describe()} (fitted to {len(self.peaks)} peaks from {lo:g} to {hi:g}, "
                f"{len(self.set_aside)} set aside, spread {100.0 * self.spread:.1f} %)")

    def as_dict(self) -> dict[str, Any]:
        return {
            **self.law.as_dict(),
            "one_parameter": self.one_parameter,
            "uncertainties": dict(self.uncertainties),
            "fitted_range": list(self.fitted_range),
            "spread": self.spread,
            "chi2_per_dof": self.chi2_per_dof,
            "peaks": [_peak_dict(p) for p in self.peaks],
            "set_aside": [s.as_dict() for s in self.set_aside],
            "family": self.family,
            "runner_up": self.runner_up,
            "runner_up_margin": None if self.runner_up is None else self.runner_up_margin,
            "thin_evidence": self.thin,
        }


def _peak_dict(p: Peak) -> dict[str, float]:
    return {"position": p.position, "fwhm": p.fwhm, "fwhm_sigma": p.fwhm_sigma, "area": p.area,
            "significance": p.significance}


def fit_result(robust: Robust, usable: list[Peak], reasons: dict[int, str | None], found: Sequence[Peak],
               family: str, one: bool, analyser: str | None, consensus: bool,
               lone_line: bool = False) -> ResolutionFit | str:
    kept, (law, coefficients, covariance), scatter = robust
    r, e = residuals(law, kept)
    # A term held at its bound of zero is not fitted: it takes no degree of freedom.
    dof = len(kept) - (1 if one else sum(1 for value in coefficients.values() if value != 0.0))
    chi2 = float(np.sum((r / e) ** 2))
    # Birge: the coefficients' errors grow with a scatter larger than the widths' errors say.
    if dof > 0:
        covariance = covariance * (chi2 / dof)
    spread = float(np.sqrt(np.mean(r * r)))
    kept_ids = {id(p) for p in kept}
    off = [p for p in usable if id(p) not in kept_ids]
    for p in off:
        reasons[id(p)] = _off_law(law, p, family)
    # Most peaks must follow the law; with `consensus`, of those off it, the broader ones may
    # be multiplets or broadened lines, which a spectrum of few lines has as many of as
    # lines, so they count against it only where the law stands on a single line.
    narrower = sum(1 for p in off if residuals(law, [p])[0][0] < 0.0)
    judged = len(kept) + narrower if len(kept) >= 2 or lone_line else len(usable)
    # The best law is used however thin its evidence; what is thin is said (see ResolutionFit.thin).
    thin = []
    if len(kept) < THIN_LINES:
        thin.append(f"{len(kept)} line{'s' if len(kept) > 1 else ''}")
    if len(kept) < math.ceil(max(judged, len(usable) if len(kept) >= THIN_LINES else 0) / 2) or (
            len(kept) == 1 and narrower > 0):
        thin.append(f"{len(kept)} of {len(usable)} isolated peaks follow it")
    if spread > max(MAX_SPREAD, 2.0 * float(median(e))) or (dof > 0 and chi2 / dof > THIN_CHI2):
        thin.append(f"a spread of {100.0 * spread:.1f} % about it, beyond what the widths' errors allow")
    ordered = tuple(sorted(kept, key=lambda p: p.position))
    if family == "detector":
        sigmas = np.sqrt(np.diag(covariance))
        uncertainties = ({"c": float(sigmas[1]) / (2.0 * coefficients["c"])} if one else
                         {"A": float(sigmas[0]), "B": float(sigmas[1]), "C": float(sigmas[2])})
    else:
        uncertainties = {"c": coefficients["c"] * math.sqrt(covariance[0, 0]), "p": math.sqrt(covariance[1, 1])}
    return ResolutionFit(
        law=law, family=family, one_parameter=one, coefficients=coefficients, uncertainties=uncertainties,
        covariance=covariance, peaks=ordered, spread=spread, scatter=scatter,
        chi2_per_dof=chi2 / max(1, dof), fitted_range=_reach(law, ordered, found, scatter),
        set_aside=tuple(SetAside(p, reason) for p in found if (reason := reasons[id(p)]) is not None),
        analyser=analyser if family == "power" else None, thin=", ".join(thin) or None)


def _reach(law: DetectorLaw | PowerLaw, kept: Sequence[Peak], found: Sequence[Peak],
           scatter: float) -> tuple[float, float]:
    """The positions the law's evidence spans: its own peaks, and every other well-measured peak
    whose width agrees with it (those left out only to keep the fit to the best measured), so
    that the range does not end at whichever peak a ranking happened to keep."""
    agreeing = [p for p in found if p.position > 0.0 and 0.0 < p.fwhm_sigma < MAX_WIDTH_ERROR * p.fwhm
                and within(law, p, scatter)]
    positions = [p.position for p in kept] + [p.position for p in agreeing]
    return min(positions), max(positions)


def _off_law(law: DetectorLaw | PowerLaw, p: Peak, family: str) -> str:
    r = float(residuals(law, [p])[0][0])
    if r < 0.0:
        return f"narrower than the law by {100.0 * -r:.0f} %: noise or a step of the continuum"
    cause = "an X-ray, annihilation or escape line, or a multiplet" if family == "detector" else "a multiplet"
    return f"broader than the law by {100.0 * r:.0f} %: {cause}"


# A refusal names this many peaks, the most significant, and counts the rest.
NAMED_PEAKS = 8


def refusal(what: str, found: Sequence[Peak], reasons: dict[int, str | None]) -> str:
    if not found:
        return f"{what}: no peak found; {TOO_FEW}"
    named = sorted(found, key=lambda p: p.fwhm_sigma / p.fwhm if p.fwhm > 0 else math.inf)[:NAMED_PEAKS]
    listed = ", ".join(f"{p.position:.6g} (FWHM {p.fwhm:.3g}{', ' + _short(reasons[id(p)]) if reasons[id(p)] else ''})"
                       for p in sorted(named, key=lambda p: p.position))
    more = f" and {len(found) - len(named)} more" if len(found) > len(named) else ""
    return f"{what}; peaks found: {listed}{more}; {TOO_FEW}"


def _short(reason: str | None) -> str:
    return (reason or "").split(":")[0]
