"""A resolution law estimated from the widths of the peaks a search finds in the spectrum.

One search at widths estimated from the spectrum alone, its isolated significant peaks fitted
in every candidate family (robust.py), the family of the lower Akaike criterion kept; a
detector spectrum whose law rests on thin evidence is searched again with the robust ladder. A
law to be checked (a file's, or one given by the user) is judged on a search of the strongest
candidates.
"""

from __future__ import annotations

import contextlib
from collections.abc import Sequence
from dataclasses import replace

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarnex.deconvolve.peaks.ladder import fwhm_from_spectrum
from tarnex.deconvolve.peaks.peak import Peak
from tarnex.deconvolve.peaks.search import PROVISIONAL_RANGE, find_peaks
from tarnex.deconvolve.resolution.evidence import ISOLATION_FWHM, RESOLVED_FWHM, sorted_out
from tarnex.deconvolve.resolution.families import FAMILIES, MIN_PEAKS, ONE_PARAMETER_ONLY, candidate_families
from tarnex.deconvolve.resolution.fit import ResolutionFit, TooFewPeaks, fit_result, refusal
from tarnex.deconvolve.resolution.robust import AKAIKE_TIE, capped_loss, robust_law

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
    families = candidate_families(family, analyser)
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
    if fit is None and expected is None:  # a law to check stands where no peak measures one
        fit = _crowded_lines(found, families, analyser, counts)
    if fit is None:
        assert refused is not None
        raise refused
    return fit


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
    families = candidate_families(family, analyser)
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


def _lone_scintillator_line(found: Sequence[Peak], analyser: str | None, counts: bool) -> ResolutionFit | None:
    """The last resort of a spectrum of one source on a scintillator (Am-241 on CsI): c sqrt(x)
    on its one line, the low bumps broader than it (backscatter, X-ray clusters) not counted
    against it; None when even that is refused."""
    try:
        fit = fit_peaks(found, ("detector",), analyser, counts=counts, lone_line=True)
    except TooFewPeaks:
        return None
    return fit if fit.one_parameter else None


# The last resort's separation: a joint fit still tells two Gaussians apart this far apart,
# with wider errors on their widths (a Co-60 doublet on BGO, 1.7 FWHM).
CROWDED_FWHM = 1.5


def _crowded_lines(found: Sequence[Peak], families: Sequence[str], analyser: str | None,
                   counts: bool) -> ResolutionFit | None:
    """The one-parameter law of peaks that no law could use because each has a neighbour
    closer than RESOLVED_FWHM (lines a specialist would still read a width from), said as
    thin evidence; None when even they give none."""
    try:
        fit = fit_peaks(found, families, analyser, counts=counts, consensus=True, resolved=CROWDED_FWHM)
    except TooFewPeaks:
        return None
    if not fit.one_parameter:
        return None
    crowded = f"its peaks closer than {RESOLVED_FWHM:g} FWHM to a neighbour"
    return replace(fit, thin=", ".join(filter(None, (fit.thin, crowded))))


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
              lone_line: bool = False, resolved: float = RESOLVED_FWHM) -> ResolutionFit:
    """The law of the best family fitted robustly to the peaks found, or TooFewPeaks.
    `counts` says whether the widths' errors are those of counts (else only their order is
    trusted); `start`, a law fitted before, to start from. With `consensus`, for peaks
    where the best-measured are not lines (the edge of the noise, a multiplet), the
    one-parameter law may be the one most peaks agree with (see _agreeing), and peaks
    broader than the law do not count against it; with `lone_line` that holds also for a
    one-parameter law on a single line. `resolved`: the separation, in FWHM, from which the
    one-parameter law admits neighbours."""
    fits = [_fit_family(found, f, analyser, counts, start, consensus, lone_line, resolved) for f in families]
    usable = sorted((fit for fit in fits if isinstance(fit, ResolutionFit)), key=lambda fit: _akaike(fit, found))
    if not usable:
        raise TooFewPeaks(str(fits[0]))
    if len(usable) == 1:
        return usable[0]
    return replace(usable[0], runner_up=usable[1].family,
                   runner_up_margin=_akaike(usable[1], found) - _akaike(usable[0], found))


def _akaike(fit: ResolutionFit, found: Sequence[Peak]) -> float:
    """The consensus loss over every peak found (see capped_loss), plus twice the number of
    free coefficients."""
    peaks = [p for p in found if p.position > 0.0 and p.fwhm_sigma > 0.0]
    free = 1 if fit.one_parameter else len(fit.coefficients)
    return capped_loss(fit.law, peaks) + 2.0 * free


def _fit_family(found: Sequence[Peak], family: str, analyser: str | None, counts: bool,
                start: ResolutionFit | None, consensus: bool, lone_line: bool = False,
                resolved: float = RESOLVED_FWHM) -> ResolutionFit | str:
    """The robust fit of one family, or why there is none (a message naming the peaks)."""
    if start is not None and start.family != family:
        start = None
    seed = None if start is None else ((start.law, start.coefficients, start.covariance), start.scatter)
    candidates: list[ResolutionFit] = []
    if family not in ONE_PARAMETER_ONLY and (start is None or not start.one_parameter):
        reasons, usable = sorted_out(found, ISOLATION_FWHM, counts)
        if len(usable) >= MIN_PEAKS[family]:
            full = robust_law(usable, family, False, analyser, seed, consensus, every_seed=not counts)
            if full is not None and len(full[0]) >= MIN_PEAKS[family]:
                fitted = fit_result(full, usable, reasons, found, family, False, analyser, consensus)
                if isinstance(fitted, ResolutionFit):
                    candidates.append(fitted)
        seed = None
    # The one-parameter law, for few lines, or where it explains the peaks as well as the full
    # law with fewer coefficients: resolved neighbours are admitted.
    reasons, usable = sorted_out(found, resolved, counts)
    one = robust_law(usable, family, True, analyser, seed, consensus, every_seed=not counts) if usable else None
    if one is not None:
        fitted = fit_result(one, usable, reasons, found, family, True, analyser, consensus, lone_line)
        if isinstance(fitted, ResolutionFit):
            candidates.append(fitted)
    if not candidates:
        return refusal("no isolated peak with a well-measured width to estimate the resolution from", found, reasons)
    return min(candidates, key=lambda fit: _akaike(fit, found))


# Their search fits this many candidates at most, those of the highest screens: a profile
# spectrum has hundreds more, whose fits cost a run most of its time and give the law nothing.
CANDIDATES_OF_INTENSITIES = 200
