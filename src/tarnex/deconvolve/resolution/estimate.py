"""A resolution law fitted robustly to the widths of the peaks a search finds in the spectrum.

Every real spectrum has peaks that are not the detector's lines at its resolution: X-ray lines
(Lorentzian-broadened), the 511 keV annihilation line (Doppler-broadened), escape peaks,
multiplets fitted as one peak, weak peaks whose width is noise. So the law is fitted to the
relative width residual r = (w - law) / law with a soft-L1 loss (iteratively reweighted least
squares), starting from the best-measured peaks, and peaks off it by more than CLIP_SIGMAS of
the scatter are set aside, until the set kept is stable. Each peak set aside keeps its reason.

Laws: sqrt(A + B x + C x^2) (A, B, C >= 0) for detectors, c x^p for mass analysers (p with a
prior from the analyser: 1 time of flight, 1.5 Orbitrap, 2 FT-ICR). With fewer lines than the
law needs, the one-parameter law of the kind: c sqrt(x) (a scintillator's counting statistics),
or c x^p with p the analyser's.
"""

from __future__ import annotations

import contextlib
import itertools
import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA
from tarnex.deconvolve.spectra.medians import median
from tarnex.deconvolve.peaks.peak import Peak
from tarnex.deconvolve.peaks.ladder import fwhm_from_spectrum
from tarnex.deconvolve.peaks.search import PROVISIONAL_RANGE, find_peaks
from tarnex.deconvolve.resolution.laws import DetectorLaw, PowerLaw
from tarnex.deconvolve.spectra.least_squares import weighted_least_squares

FAMILIES = ("detector", "power", "resolving power")
# Peaks a full law needs: with one or two lines only the one-parameter law of the family is
# fitted (c sqrt(x), c x^p at the analyser's p). Constant resolving power, FWHM = c x (time of
# flight), has one coefficient whatever the number of peaks.
MIN_PEAKS = {"detector": 3, "power": 3, "resolving power": 1}
THIN_LINES = 3  # fewer lines than this are thin evidence for any law
THIN_CHI2 = 4.0  # and a chi-squared a degree of freedom above this, a law the widths do not follow
ONE_PARAMETER_ONLY = ("resolving power",)
MASS_FAMILIES = ("power", "resolving power")  # the candidates of an m/z axis
# The consensus is seeded from minimal subsets of this many of the most significant usable
# peaks: a law that a few strong lines define exactly, judged by how many others agree with it.
SEED_PEAKS = 9
# A peak narrower than a law speaks against it more than a broader one: broadening (a
# multiplet, an X-ray or annihilation line, an escape peak) only ever widens a line, so a
# law through a broad bump leaves the true lines narrower than it. Its loss is capped this
# many times higher.
NARROWER_COST = 3.0
# Good lines scatter about their law by about this much beyond their fit errors (peak shape,
# calibration non-linearity); it is the floor of every peak's relative error.
INTRINSIC_SCATTER = 0.02
# A broad line's width is measured against more of the continuum's curvature and its own
# departures from a Gaussian (a scintillator's non-proportionality, light collection): its
# floor grows with its FWHM relative to its position, this much a unit beyond BROAD_FROM, to
# at most BROAD_SCATTER.
BROAD_FROM, BROAD_SLOPE, BROAD_SCATTER = 0.01, 1.0, 0.10
# Lines broader than this share of their energy (the median of a law's peaks) are a
# scintillator's: no semiconductor is this coarse (CdTe about 1.5 %, germanium 0.2 %).
SCINTILLATOR_WIDTH = 0.03
# A peak used for the law has no other peak within this many of their FWHMs...
ISOLATION_FWHM = 3.0
# ...or, for the one-parameter law of a spectrum with few lines, none closer than this: the
# joint fit separates two Gaussians this far apart.
RESOLVED_FWHM = 2.0
# Its width is measured to this relative precision or better.
MAX_WIDTH_ERROR = 0.25
# A peak is set aside when off the law by more than this many of its combined deviation
# (the robust scatter of the kept peaks and its own width error).
CLIP_SIGMAS = 3.0
MAD_TO_SIGMA = 1.4826
# Below this many kept peaks a median absolute deviation says nothing of the scatter.
MIN_FOR_SCATTER = 5
# Kept lines scattering more than this about their law (and more than twice their errors)
# are continuum structure (backscatter bumps, Compton edges), not lines.
MAX_SPREAD = 0.10
MAX_ROUNDS = 20
IRLS_ITERATIONS = 50
# A sample of width d counts a line's events over a top hat: it adds the variance of a uniform
# distribution, d^2 / 12, to the line's, in FWHM^2 this many d^2 (no peak is measured narrower).
CHANNEL_VARIANCE = FWHM_TO_SIGMA * FWHM_TO_SIGMA / 12.0
# A law is contradicted by the peaks when it misses this share of those a fitted law keeps;
# one or two lines, only when they are all this many times broader than it (an X-ray cluster
# or a multiplet is up to about three times a line's width), or all narrower than this share.
CONTRADICTING_SHARE = 0.2
MULTIPLET_BROADENING = 3.0
FEW_LINES_NARROWER = 0.5
# p of c x^p by mass analyser, and the spread of the prior on it: tight where the file names
# the analyser, wide (TOF to FT-ICR) where it does not.
ANALYSER_P = {"time-of-flight": 1.0, "orbitrap": 1.5, "ft-icr": 2.0}
P_PRIOR_KNOWN = 0.1
P_PRIOR_UNKNOWN = (1.5, 0.5)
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
        with np.errstate(over="ignore", invalid="ignore"):  # a given width may overflow when squared
            r = w / np.sqrt(given * given + CHANNEL_VARIANCE * steps * steps) - 1.0
        limit = CLIP_SIGMAS * np.hypot(self.scatter, _width_errors(self.peaks))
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


def estimate_resolution(x: ArrayLike, y: ArrayLike, *, family: str | None = None, significance: float = 10.0,
                        segments: Sequence[slice] | None = None, analyser: str | None = None,
                        expected: ArrayLike | None = None) -> ResolutionFit:
    """Fit a resolution law robustly to the widths of the spectrum's isolated, significant peaks.

    One search with widths estimated from the spectrum alone and loose width bounds, so that
    broadened peaks are seen and named. `family` is "detector" or "power" (c x^p, and constant
    resolving power among its candidates); None fits every family and keeps the one with the
    lower Akaike criterion of the consensus loss. `analyser` ("orbitrap", "ft-icr",
    "time-of-flight") sets the prior on p. `expected`, the FWHM at each sample of a law to be
    checked (a file's or user's), starts the search there instead of the width ladder; the
    loose bounds still let the peaks' own widths out, and where that search explains too few
    peaks the ladder's is tried. Raises TooFewPeaks, naming the peaks, when no law explains
    enough of them.
    """
    x = np.asarray(x, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    families = _families(family, analyser)
    if any(f not in FAMILIES for f in families):
        raise ValueError(f"family must be one of {FAMILIES} or None, got {family!r}")
    counts = bool(np.all(y == np.round(y)))
    strongest = None if counts else CANDIDATES_OF_INTENSITIES
    if expected is not None:
        at_law = find_peaks(x, y, expected, significance=significance, segments=segments,
                            width_range=PROVISIONAL_RANGE, flanks=False, strongest=strongest)
        with contextlib.suppress(TooFewPeaks):
            return fit_peaks(at_law, families, analyser, counts=counts)
    # A line on a stronger one's flank leaves both unisolated: of no use to the law.
    found = find_peaks(x, y, None, significance=significance, segments=segments, width_range=PROVISIONAL_RANGE,
                       flanks=False, strongest=strongest)
    try:
        first: ResolutionFit | None = fit_peaks(found, families, analyser, counts=counts)
        refused = None
    except TooFewPeaks as error:
        first, refused = None, error
    # Broad lines on a steep continuum may leave the first look's widths a bump's: where its
    # law rests on thin evidence, a detector spectrum is looked at again with the robust
    # ladder, and the law that all the peaks of both looks agree with best is kept.
    if first is not None and (first.thin is None or "detector" not in families):
        return first
    again = _robust_search(x, y, significance, segments, strongest)
    try:
        second = fit_peaks(again, families, analyser, counts=counts, consensus=True) if again else None
    except TooFewPeaks:
        second = None
    # Its peaks are the second look at a spectrum the first may not explain: one line alone
    # is no evidence that they are lines.
    if second is not None and len(second.peaks) < 2:
        second = None
    if first is not None and second is not None:
        # Over the peaks of both looks; the second look's coarser widths replace the first's
        # only where the evidence prefers them beyond what chance gives (AKAIKE_TIE).
        evidence = [*found, *again]
        return second if _akaike(second, evidence) < _akaike(first, evidence) - AKAIKE_TIE else first
    fit = first or second
    if fit is None and "detector" in families:
        fit = _lone_scintillator_line(found, analyser, counts)
    if fit is None:
        assert refused is not None
        raise refused
    return fit


# Two laws whose Akaike criteria differ by less than this are as likely as each other.
AKAIKE_TIE = 2.0
# A given law is checked on this many candidates at most, those of the highest screens: a
# fraction of the run, where a full estimate would cost the run again.
CHECK_CANDIDATES = 40


def check_resolution(x: ArrayLike, y: ArrayLike, expected: ArrayLike, *, family: str | None = None,
                     significance: float = 10.0, segments: Sequence[slice] | None = None,
                     analyser: str | None = None) -> ResolutionFit | None:
    """The law of the strongest peaks, to check a given law (`expected`, its FWHM at each sample)
    against, or None where they give none. One search of at most CHECK_CANDIDATES candidates
    at the spectrum's own widths (then at the law's, where that finds none), no robust second
    look: the law is given, only its agreement is asked."""
    x = np.asarray(x, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    families = _families(family, analyser)
    counts = bool(np.all(y == np.round(y)))
    # Where a law is far off no peak stands out at its widths: the spectrum's own widths then.
    # The spectrum's own widths first, which owe nothing to the law checked; its widths where
    # those find nothing.
    expected = np.asarray(expected, dtype=np.float64)
    searchable = bool(np.all(np.isfinite(expected) & (expected > 0.0)))
    for widths in (None, expected) if searchable else (None,):
        found = find_peaks(x, y, widths, significance=significance, segments=segments, width_range=PROVISIONAL_RANGE,
                           flanks=False, strongest=CHECK_CANDIDATES)
        with contextlib.suppress(TooFewPeaks):
            return fit_peaks(found, families, analyser, counts=counts)
    return None


def _families(family: str | None, analyser: str | None) -> tuple[str, ...]:
    """The candidate families of an axis whose law family is `family` (None: unknown). Constant
    resolving power is time of flight's: not a candidate where the file names another analyser."""
    candidates: tuple[str, ...] = FAMILIES if family is None else MASS_FAMILIES if family == "power" else (family,)
    if analyser in ANALYSER_P and analyser != "time-of-flight":
        candidates = tuple(f for f in candidates if f != "resolving power")
    return candidates


def _lone_scintillator_line(found: Sequence[Peak], analyser: str | None, counts: bool) -> ResolutionFit | None:
    """The last resort of a spectrum of one source on a scintillator (Am-241 on CsI): c sqrt(x)
    on its one line, the low bumps broader than it (backscatter, X-ray clusters) not counted
    against it; None when even that is refused."""
    try:
        fit = fit_peaks(found, ("detector",), analyser, counts=counts, lone_line=True)
    except TooFewPeaks:
        return None
    return fit if fit.one_parameter else None


def _robust_search(x: NDArray[np.float64], y: NDArray[np.float64], significance: float,
                   segments: Sequence[slice] | None, strongest: int | None) -> list[Peak]:
    """The search again for a spectrum whose peaks gave no law, at widths from the robust
    ladder (see fwhm_in_samples), which a broad-lined spectrum on a steep continuum, or one
    that scatters more than counts do, needs. One search: the ladder's widths are already
    the median of neighbouring peaks', and interpolating between peaks of such a spectrum
    (multiplets among lines) would only bring its worst widths back."""
    provisional = fwhm_from_spectrum(x, y, robust=True)
    if provisional is None:
        return []
    return find_peaks(x, y, provisional, significance=significance, segments=segments, width_range=PROVISIONAL_RANGE,
                      flanks=False, strongest=strongest)


def fit_peaks(found: Sequence[Peak], families: Sequence[str], analyser: str | None = None, *,
              counts: bool = True, start: ResolutionFit | None = None, consensus: bool = False,
              lone_line: bool = False) -> ResolutionFit:
    """The law of the best family fitted robustly to the peaks found, or TooFewPeaks.
    `counts` says whether the widths' errors are those of counts (else only their order is
    trusted); `start`, a law fitted before, to start from. With `consensus`, for peaks
    where the best-measured are not lines (the edge of the noise, a multiplet), the
    one-parameter law may be the one most peaks agree with (see _agreeing), and peaks
    broader than the law do not count against it; with `lone_line` that holds also for a
    one-parameter law on a single line."""
    fits = [_fit_family(found, f, analyser, counts, start, consensus, lone_line) for f in families]
    usable = sorted((fit for fit in fits if isinstance(fit, ResolutionFit)), key=lambda fit: _akaike(fit, found))
    if not usable:
        raise TooFewPeaks(str(fits[0]))
    if len(usable) == 1:
        return usable[0]
    return replace(usable[0], runner_up=usable[1].family,
                   runner_up_margin=_akaike(usable[1], found) - _akaike(usable[0], found))


def _akaike(fit: ResolutionFit, found: Sequence[Peak]) -> float:
    """The consensus loss over every peak found (see _capped_loss), plus twice the number of
    free coefficients."""
    peaks = [p for p in found if p.position > 0.0 and p.fwhm_sigma > 0.0]
    free = 1 if fit.one_parameter else len(fit.coefficients)
    return _capped_loss(fit.law, peaks) + 2.0 * free


def _fit_family(found: Sequence[Peak], family: str, analyser: str | None, counts: bool,
                start: ResolutionFit | None, consensus: bool, lone_line: bool = False) -> ResolutionFit | str:
    """The robust fit of one family, or why there is none (a message naming the peaks)."""
    if start is not None and start.family != family:
        start = None
    candidates: list[ResolutionFit] = []
    if family not in ONE_PARAMETER_ONLY and (start is None or not start.one_parameter):
        reasons, usable = _sorted_out(found, ISOLATION_FWHM, counts)
        if len(usable) >= MIN_PEAKS[family]:
            full = _robust(usable, family, False, analyser, start, consensus)
            if full is not None and len(full[0]) >= MIN_PEAKS[family]:
                fitted = _result(full, usable, reasons, found, family, False, analyser, consensus)
                if isinstance(fitted, ResolutionFit):
                    candidates.append(fitted)
        start = None
    # The one-parameter law, for few lines, or where it explains the peaks as well as the full
    # law with fewer coefficients: resolved neighbours are admitted.
    reasons, usable = _sorted_out(found, RESOLVED_FWHM, counts)
    one = _robust(usable, family, True, analyser, start, consensus) if usable else None
    if one is not None:
        fitted = _result(one, usable, reasons, found, family, True, analyser, consensus, lone_line)
        if isinstance(fitted, ResolutionFit):
            candidates.append(fitted)
    if not candidates:
        return _refusal("no isolated peak with a well-measured width to estimate the resolution from", found, reasons)
    return min(candidates, key=lambda fit: _akaike(fit, found))


# Widths of intensities that are not counts have errors right only in their order: the law is
# fitted to this many of the best measured, as many from each of BANDS stretches of the axis
# that hold as many usable peaks each. The best measured alone gather where the sampling is
# finest (the top of a time-of-flight axis), and the law is held flat beyond the peaks it used.
BEST_OF_INTENSITIES = 30
BANDS = 5
# Their search fits this many candidates at most, those of the highest screens: a profile
# spectrum has hundreds more, whose fits cost a run most of its time and give the law nothing.
CANDIDATES_OF_INTENSITIES = 200


def _sorted_out(found: Sequence[Peak], isolation: float, counts: bool) -> tuple[dict[int, str | None], list[Peak]]:
    """Why each peak cannot measure the resolution whatever the law (None: it can), and those that can."""
    crowded = _crowded(found, isolation)
    reasons = {id(p): _first_look(p, near, isolation) for p, near in zip(found, crowded)}
    usable = [p for p in found if reasons[id(p)] is None]
    if not counts and len(usable) > BEST_OF_INTENSITIES:
        for p in _not_best(usable):
            reasons[id(p)] = f"weak: not among the {BEST_OF_INTENSITIES} best-measured widths"
        usable = [p for p in usable if reasons[id(p)] is None]
    return reasons, usable


def _not_best(usable: Sequence[Peak]) -> list[Peak]:
    """The peaks left out of the BEST_OF_INTENSITIES best measured, taken band by band; the
    outermost two are always kept, so that the law reaches as far as the usable peaks do (the
    fit sets them aside when they are off it)."""
    by_position = sorted(usable, key=lambda p: p.position)
    ends = {id(by_position[0]), id(by_position[-1])}
    left: list[Peak] = []
    for band in range(BANDS):
        members = by_position[band * len(by_position) // BANDS:(band + 1) * len(by_position) // BANDS]
        share = BEST_OF_INTENSITIES // BANDS + (band < BEST_OF_INTENSITIES % BANDS)
        ranked = sorted(members, key=lambda p: (id(p) not in ends, _relative_error(p)))
        left.extend(ranked[share:])
    return left


def _crowded(found: Sequence[Peak], isolation: float) -> list[bool]:
    """Whether another peak lies within `isolation` times the mean FWHM of the two of each: a
    broad bump beside a line spoils its width only as far as their mean half-widths overlap."""
    position = np.array([p.position for p in found])
    fwhm = np.array([p.fwhm for p in found])
    near = np.abs(position[:, None] - position[None, :]) < isolation * 0.5 * (fwhm[:, None] + fwhm[None, :])
    np.fill_diagonal(near, False)
    return [bool(row) for row in near.any(axis=1)]


def _first_look(p: Peak, crowded: bool, isolation: float) -> str | None:
    """Why a peak cannot measure the resolution whatever the law, or None."""
    if p.position <= 0.0:
        return "at a position at or below 0"
    if crowded:
        return "not isolated"
    if not 0.0 < p.fwhm_sigma < MAX_WIDTH_ERROR * p.fwhm:
        return "weak"
    return None


_Fit = tuple[DetectorLaw | PowerLaw, dict[str, float], NDArray[np.float64]]  # law, coefficients, covariance
_Robust = tuple[list[Peak], _Fit, float]  # kept peaks, their fit, the scatter clipped with


def _robust(peaks: list[Peak], family: str, one: bool, analyser: str | None,
            start: ResolutionFit | None, consensus: bool) -> _Robust | None:
    """Reweighted fits with clipping until the set of peaks kept stands still: from `start`,
    else from the consensus law (see _consensus). With `consensus` (peaks where the
    best-measured may not be lines), a broader peak costs a one-parameter law nothing: only
    the narrower ones speak against it. None when no law keeps a peak."""
    if start is not None:
        return _clipped(peaks, family, one, analyser, (start.law, start.coefficients, start.covariance), [],
                        start.scatter)
    seed = _consensus(peaks, family, one, analyser, broader_cost=0.0 if one and consensus else 1.0)
    if seed is None:
        return None
    return _clipped(peaks, family, one, analyser, seed, [], INTRINSIC_SCATTER)


def _consensus(peaks: list[Peak], family: str, one: bool, analyser: str | None,
               broader_cost: float = 1.0) -> _Fit | None:
    """The law of the minimal subset of the most significant peaks that the peaks agree with
    best: each subset's exact law is scored over every peak by the capped loss (see
    _capped_loss), so that lines off it (X-ray, annihilation and escape lines, multiplets,
    bumps of the continuum) cost a constant however far off they are. None when no subset
    gives a law."""
    pool = sorted(peaks, key=lambda p: -p.significance)[:SEED_PEAKS]
    # Two peaks seed a full law (its two-term forms, the third term free in the refinement):
    # three would fit any three bumps exactly.
    sizes = (1,) if one else (2,)
    best: tuple[float, _Fit] | None = None
    for size in sizes:
        for subset in itertools.combinations(pool, min(size, len(pool))):
            fit = _fit_law(list(subset), family, one, analyser, np.ones(len(subset)))
            if fit is None:
                continue
            loss = _capped_loss(fit[0], peaks, broader_cost)
            if best is None or loss < best[0]:
                best = (loss, fit)
        if len(pool) <= size:
            break
    return None if best is None else best[1]


def _capped_loss(law: DetectorLaw | PowerLaw, peaks: Sequence[Peak], broader_cost: float = 1.0) -> float:
    """The soft-L1 loss of the peaks' relative width residuals in units of their errors, capped
    at the clipping's (NARROWER_COST times higher for peaks narrower than the law, and
    `broader_cost` times for broader ones), each peak weighted by the square root of its significance:
    the most significant lines decide."""
    r, e = _residuals(law, peaks)
    z = r / e
    loss = 2.0 * (np.sqrt(1.0 + z * z) - 1.0)
    cap = 2.0 * (math.sqrt(1.0 + CLIP_SIGMAS * CLIP_SIGMAS) - 1.0)
    capped = np.where(z < 0.0, np.minimum(loss, NARROWER_COST * cap), broader_cost * np.minimum(loss, cap))
    weight = np.sqrt(np.maximum(np.array([p.significance for p in peaks]), 0.0))
    total = float(np.sum(weight * capped))
    return total if math.isfinite(total) else math.inf


def _clipped(peaks: list[Peak], family: str, one: bool, analyser: str | None, fit: _Fit, kept: list[Peak],
             scatter: float) -> _Robust | None:
    for _ in range(MAX_ROUNDS):
        chosen = [p for p in peaks if _within(fit[0], p, scatter)]
        if not chosen:
            return None
        if [id(p) for p in chosen] == [id(p) for p in kept]:
            break
        kept = chosen
        refit = _reweighted(kept, family, one, analyser, fit[0])
        if refit is None:
            return None
        fit = refit
        scatter = _scatter(fit[0], kept)
    return kept, fit, scatter


def _analyser_of(family: str, analyser: str | None) -> str | None:
    """Whose p a family's one-parameter law takes: constant resolving power is time of flight's."""
    return "time-of-flight" if family == "resolving power" else analyser


def _relative_error(p: Peak) -> float:
    return p.fwhm_sigma / p.fwhm


def _residuals(law: DetectorLaw | PowerLaw, peaks: Sequence[Peak]) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Relative width residuals about the law, and their errors (width error and intrinsic scatter)."""
    x = np.array([p.position for p in peaks])
    w = np.array([p.fwhm for p in peaks])
    predicted = law.fwhm(x)
    return w / predicted - 1.0, _width_errors(peaks)


def _width_errors(peaks: Sequence[Peak]) -> NDArray[np.float64]:
    """Each peak's relative width error: its fit's, and the floor of its relative width."""
    x = np.array([p.position for p in peaks])
    w = np.array([p.fwhm for p in peaks])
    with np.errstate(divide="ignore", invalid="ignore"):
        relative = np.where(x > 0.0, w / x, 0.0)
    floor = INTRINSIC_SCATTER + np.clip(BROAD_SLOPE * (relative - BROAD_FROM), 0.0, BROAD_SCATTER - INTRINSIC_SCATTER)
    errors: NDArray[np.float64] = np.hypot(np.array([p.fwhm_sigma for p in peaks]) / w, floor)
    return errors


def _scatter(law: DetectorLaw | PowerLaw, kept: Sequence[Peak]) -> float:
    if len(kept) < MIN_FOR_SCATTER:
        return INTRINSIC_SCATTER
    r, _ = _residuals(law, kept)
    return max(MAD_TO_SIGMA * float(median(np.abs(r - median(r)))), INTRINSIC_SCATTER)


def _within(law: DetectorLaw | PowerLaw, p: Peak, scatter: float) -> bool:
    r, e = _residuals(law, [p])
    return bool(abs(r[0]) <= CLIP_SIGMAS * math.hypot(scatter, float(e[0])))


def _reweighted(peaks: list[Peak], family: str, one: bool, analyser: str | None,
                law: DetectorLaw | PowerLaw | None) -> _Fit | None:
    """The soft-L1 fit: least squares with weights 1 / sqrt(1 + (r / e)^2), renewed from the
    law until it settles; from `law` when given, else from an unweighted first fit."""
    weight = np.ones(len(peaks))
    fit = None
    for _ in range(IRLS_ITERATIONS):
        if law is not None:
            r, e = _residuals(law, peaks)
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
             weight: NDArray[np.float64]) -> _Fit | None:
    x = np.array([p.position for p in peaks])
    w = np.array([p.fwhm for p in peaks])
    # Relative errors of the widths, widened where the robust weight is small.
    error = _width_errors(peaks) / np.sqrt(weight)
    if family != "detector":
        return _fit_power(x, w, error, one or family in ONE_PARAMETER_ONLY, _analyser_of(family, analyser))
    return _fit_detector(x, w, error, one)


def prior_p(analyser: str | None) -> tuple[float, float]:
    """(p, its standard deviation) of c x^p before any peak is seen."""
    if analyser in ANALYSER_P:
        return ANALYSER_P[analyser], P_PRIOR_KNOWN
    return P_PRIOR_UNKNOWN


def _fit_power(x: NDArray[np.float64], w: NDArray[np.float64], error: NDArray[np.float64], one: bool,
               analyser: str | None) -> _Fit | None:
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


def _fit_detector(x: NDArray[np.float64], w: NDArray[np.float64], error: NDArray[np.float64], one: bool) -> _Fit | None:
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


def _result(robust: _Robust, usable: list[Peak], reasons: dict[int, str | None], found: Sequence[Peak],
            family: str, one: bool, analyser: str | None, consensus: bool,
            lone_line: bool = False) -> ResolutionFit | str:
    kept, (law, coefficients, covariance), scatter = robust
    r, e = _residuals(law, kept)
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
    narrower = sum(1 for p in off if _residuals(law, [p])[0][0] < 0.0)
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
                and _within(law, p, scatter)]
    positions = [p.position for p in kept] + [p.position for p in agreeing]
    return min(positions), max(positions)


def _off_law(law: DetectorLaw | PowerLaw, p: Peak, family: str) -> str:
    r = float(_residuals(law, [p])[0][0])
    if r < 0.0:
        return f"narrower than the law by {100.0 * -r:.0f} %: noise or a step of the continuum"
    cause = "an X-ray, annihilation or escape line, or a multiplet" if family == "detector" else "a multiplet"
    return f"broader than the law by {100.0 * r:.0f} %: {cause}"


# A refusal names this many peaks, the most significant, and counts the rest.
NAMED_PEAKS = 8


def _refusal(what: str, found: Sequence[Peak], reasons: dict[int, str | None]) -> str:
    if not found:
        return f"{what}: no peak found; {TOO_FEW}"
    named = sorted(found, key=lambda p: p.fwhm_sigma / p.fwhm if p.fwhm > 0 else math.inf)[:NAMED_PEAKS]
    listed = ", ".join(f"{p.position:.6g} (FWHM {p.fwhm:.3g}{', ' + _short(reasons[id(p)]) if reasons[id(p)] else ''})"
                       for p in sorted(named, key=lambda p: p.position))
    more = f" and {len(found) - len(named)} more" if len(found) > len(named) else ""
    return f"{what}; peaks found: {listed}{more}; {TOO_FEW}"


def _short(reason: str | None) -> str:
    return (reason or "").split(":")[0]


def _sorted_distinct(values: NDArray[np.float64]) -> NDArray[np.float64]:
    """np.unique of finite values, without the import of numpy.ma that np.unique brings (a
    fortieth of a second of every run's start)."""
    ordered = np.sort(values)
    if len(ordered) == 0:
        return ordered
    kept: NDArray[np.float64] = ordered[np.concatenate(([True], ordered[1:] != ordered[:-1]))]
    return kept
