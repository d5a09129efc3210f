"""The resolution a run deconvolves with: which law, where it came from, its widths on the axis.

In order: `--k` (the module's law), `--fwhm` (a detector or power law, or a table), the law a
batch settled for the whole run the spectrum belongs to (taken as it is), the file's own
resolution, and otherwise a law fitted to the spectrum's peaks (`--fwhm auto`, the default for
a measured spectrum). The built-in synthetic spectrum keeps the module's law at its own k.
A given law is checked against the law fitted to the peaks: the user's is obeyed with a
warning where they contradict it, the file's gives way to the fitted law with one (also where
it has no positive width inside the axis).
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass, replace
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarnex.deconvolve.spectra.axis import spacing
from tarnex.deconvolve.runtime.errors import InputError, UsageError
from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA, positive_fwhm, module_fwhm
from tarnex.deconvolve.readers.spectrum import Spectrum
from tarnex.deconvolve.resolution.estimate import check_resolution, estimate_resolution
from tarnex.deconvolve.resolution.fit import ResolutionFit, TooFewPeaks
from tarnex.deconvolve.resolution.robust import AKAIKE_TIE, widths_loss
from tarnex.deconvolve.resolution.kinds import STATISTICS_SHARE, KindChoice, infer_kind, statistics_short
from tarnex.deconvolve.resolution.laws import (DetectorLaw, GivenLaw, HeldFlat, Law, PowerLaw, RichardsonLucyLaw, RunLaw,
                                              TableLaw)


@dataclass(frozen=True, eq=False, kw_only=True)
class FileLaw:
    """The resolution a spectrum file states, as its FWHM at every sample of its axis."""

    axis: NDArray[np.float64]
    fwhm_values: NDArray[np.float64]
    origin: str  # what the file gave, for people
    stated: dict[str, Any]  # and for JSON

    def fwhm(self, x: ArrayLike) -> NDArray[np.float64]:
        return np.interp(np.asarray(x, dtype=np.float64), self.axis, self.fwhm_values)

    def describe(self) -> str:
        return f"the file's resolution, {self.origin}"

    def as_dict(self) -> dict[str, Any]:
        return {"law": "file", **self.stated}


def file_law(spectrum: Spectrum) -> FileLaw | None:
    fwhm = spectrum.fwhm()
    if fwhm is None:
        return None
    if spectrum.fwhm_channels is not None:
        terms = " + ".join(f"{c:.6g}" + ("" if i == 0 else " ch" if i == 1 else f" ch^{i}")
                           for i, c in enumerate(spectrum.fwhm_channels))
        origin = f"FWHM in channels = {terms}"
        stated: dict[str, Any] = {"fwhm_channels": list(spectrum.fwhm_channels)}
    else:
        assert spectrum.fwhm_table is not None
        origin = f"a FWHM table of {len(spectrum.fwhm_table)} rows"
        stated = {"fwhm_table": [list(row) for row in spectrum.fwhm_table]}
    return FileLaw(axis=spectrum.axis, fwhm_values=fwhm, origin=origin, stated=stated)


@dataclass(frozen=True, kw_only=True)
class Resolution:
    law: Law
    source: str  # "--k", "--fwhm", "file", "auto" or "synthetic"
    fwhm: NDArray[np.float64]  # at every sample, axis units
    sigma: NDArray[np.float64]  # what the response is built from
    fit: ResolutionFit | None = None  # the peaks and spread of an estimated law
    held_below: float | None = None  # where a law without width at and below 0 was held flat
    warning: str | None = None  # where the peaks contradict the law given, or the file's has no width
    run: RunLaw | None = None  # the run's law, where a batch settled one (source "run")
    kind: KindChoice | None = None  # the detector kind the peaks' widths point to, on an energy axis

    @property
    def k(self) -> float | None:
        law = self.law.law if isinstance(self.law, HeldFlat) else self.law
        return law.k if isinstance(law, RichardsonLucyLaw) else None

    def option(self) -> str:
        """The option a user would change to change the widths, or the file's own resolution or
        the run's law, which no option gave."""
        if self.source in ("file", "run"):
            return "the file's resolution" if self.source == "file" else "the run's law (give another with --fwhm)"
        return f"--k {self.k:g}" if self.k is not None and self.source == "--k" else "--fwhm"

    def describe(self) -> str:
        held = f"; below {self.held_below:g} held at its width there" if self.held_below is not None else ""
        note = self.fit.note() if self.fit is not None else ""
        of_run = f"the run's law, estimated from {self.run.origin}: " if self.run is not None else ""
        thin = self.fit.thin_note() if self.fit is not None else None
        kind = self.kind.describe() if self.kind is not None else None
        runner = self.fit.runner_up_note() if self.fit is not None else None
        return f"{of_run}{note or self.law.describe()}{held}" + "".join(f"; {w}" for w in (runner, kind, thin) if w)

    def as_dict(self) -> dict[str, Any]:
        result: dict[str, Any] = {"source": self.source, **self.law.as_dict(), "description": self.describe()}
        if self.held_below is not None:
            result["held_below"] = self.held_below
        if self.fit is not None:
            result.update({key: value for key, value in self.fit.as_dict().items() if key not in self.law.as_dict()})
        if self.run is not None:
            result.update(estimated_from=self.run.estimated_from, fwhm_option=self.run.option)
        if self.kind is not None:
            result["detector_kind"] = self.kind.as_dict()
        if self.warning is not None:
            result["warning"] = self.warning
        return result


# Axis units of gamma spectra, whose widths follow sqrt(A + B x + C x^2); m/z axes follow c x^p.
DETECTOR_UNITS = ("kev", "mev", "ev", "channel")


def family_of(spectrum: Spectrum | None) -> str | None:
    """The law family of a spectrum's axis, or None (both tried) where its unit is unknown."""
    unit = spectrum.unit.lower() if spectrum is not None else ""
    return "detector" if unit in DETECTOR_UNITS else "power" if unit == "m/z" else None


def estimate(x: NDArray[np.float64], y: NDArray[np.float64], spectrum: Spectrum | None,
             segments: Sequence[slice], checked: Resolution | None = None) -> ResolutionFit | str:
    """The law fitted to the spectrum's peaks, or why there is none; the peaks are looked for
    first at the widths of the law to be `checked`, where it has them everywhere."""
    expected = checked.fwhm if checked is not None and bool(np.all(positive_fwhm(checked.fwhm))) else None
    try:
        return estimate_resolution(x, y, segments=segments, family=family_of(spectrum),
                                   analyser=spectrum.analyser if spectrum is not None else None, expected=expected)
    except TooFewPeaks as error:
        return str(error)


def checked(resolution: Resolution, x: NDArray[np.float64], y: NDArray[np.float64], spectrum: Spectrum | None,
            segments: Sequence[slice], name: str = "", check: bool = True) -> Resolution:
    """A law the user gave (--k, --fwhm), with a warning where the strongest peaks found at its
    widths contradict it (unless `check` is False: a batch checks it on a run's first scan);
    the law a batch settled for the run, or where the scan's peaks contradict it the scan's
    own (with a warning naming it); any other resolution as it is. The check costs a fraction
    of the run (see check_resolution), and comes after the response is known to fit in memory."""
    if resolution.source in ("--k", "--fwhm") and not check:
        return resolution
    if resolution.source == "--k":
        option = f"--k {resolution.k:g}"
    elif resolution.source == "--fwhm":
        option = f"--fwhm ({resolution.law.describe()})"
    elif resolution.source != "run":
        return resolution
    fit = check_resolution(x, y, resolution.fwhm, family=family_of(spectrum), segments=segments,
                           analyser=spectrum.analyser if spectrum is not None else None)
    if fit is None:
        return resolution
    if resolution.source == "run":
        return _scan_law(resolution, x, y, spectrum, segments, name, fit)
    return _obeyed(x, resolution, fit, option)


def _scan_law(resolution: Resolution, x: NDArray[np.float64], y: NDArray[np.float64], spectrum: Spectrum | None,
              segments: Sequence[slice], name: str, fit: ResolutionFit) -> Resolution:
    """The run's law, or where the scan's strongest peaks (`fit`) contradict it the law fitted
    to the scan's own peaks, as its single run has it, with a warning that says so: one
    instrument's scans may still differ (another analyser, another resolution setting)."""
    disagreement = _disagreement(fit, x, resolution.fwhm)
    if disagreement is None:
        return resolution
    assert resolution.run is not None
    what = f"{name}: the run's law (estimated from {resolution.run.origin}) {disagreement}"
    own = estimate(x, y, spectrum, segments)
    if isinstance(own, str):
        return replace(resolution, warning=f"{what}; used, as the scan's own peaks give none ({own})")
    return _with_kind(_auto(x, own, f"{what}: the scan's own law fitted to its peaks is used instead"), own, spectrum)


def choose(x: NDArray[np.float64], y: NDArray[np.float64], *, k: float | None,
           fwhm: GivenLaw | RunLaw | None, spectrum: Spectrum | None, synthetic: bool,
           segments: Sequence[slice], name: str) -> Resolution:
    """The run's resolution, or a one-line error that says which option to give. A law given
    by the user is obeyed as it is (see `checked` for its check against the peaks); one the
    file states is kept unless the peaks contradict it: then it gives way to the law fitted
    to the peaks, with a warning that says so."""
    if k is not None:
        source = "synthetic" if synthetic else "--k"
        if x[0] > 0.0:
            given = _richardson_lucy(x, k, source)
        else:
            given = _on_axis(RichardsonLucyLaw(k), x, source, None, f"--k {k!r}")
        return given
    if isinstance(fwhm, RunLaw):
        # Settled once from the run's first scans, to save each scan the estimate; a check that
        # costs a fraction of it follows (see checked).
        return replace(_on_axis(fwhm.law, x, "run", None, f"{name}: the run's law"), run=fwhm)
    if isinstance(fwhm, DetectorLaw | PowerLaw | HeldFlat | TableLaw):
        return _on_axis(fwhm, x, "--fwhm", None, "--fwhm")
    stated = file_law(spectrum) if spectrum is not None and fwhm is None else None
    what = f"{name}: the file's resolution"
    missing = None if stated is None else _without_width(stated, x, what)
    kept = _on_axis(stated, x, "file", None, what) if stated is not None and missing is None else None
    fit = estimate(x, y, spectrum, segments, kept)
    if stated is not None:
        if kept is not None:
            disagreement = None
            if isinstance(fit, ResolutionFit):
                disagreement = _disagreement(fit, x, kept.fwhm) or _off_kind(kept, fit, spectrum, x)
            if disagreement is None:
                return _with_kind(kept, fit if isinstance(fit, ResolutionFit) else None, spectrum)
            missing = f"{what} ({stated.origin}) {disagreement}"
        if isinstance(fit, str):
            raise InputError(f"{missing}; widths must be positive")
        return _with_kind(_auto(x, fit, f"{missing}: the law fitted to the peaks is used instead"), fit, spectrum)
    if isinstance(fit, str):
        raise InputError(f"{name}: {fit}")
    return _with_kind(_auto(x, fit, None), fit, spectrum)


def _off_kind(stated: Resolution, fit: ResolutionFit, spectrum: Spectrum | None, x: NDArray[np.float64]) -> str | None:
    """Where a file's law, which the peaks' widths alone do not contradict, grows with the
    energy as no detector of the scintillator kind they point to does over the energies of
    every peak found (see STATISTICS_SHARE: a constant FWHM), while the law fitted to them
    grows as the kind's does and no peak narrower than it speaks for the file's law beyond
    chance (AKAIKE_TIE; broader peaks are multiplets, backscatter or X-ray clusters under either
    law): how, or None."""
    kind = _with_kind(stated, fit, spectrum).kind
    peaks = sorted((p for p in (*fit.peaks, *(s.peak for s in fit.set_aside)) if p.position > 0.0 and p.fwhm_sigma > 0.0),
                   key=lambda p: p.position)
    if kind is None or spectrum is None or len(peaks) < 2:
        return None
    positions = np.array([p.position for p in peaks])
    widths, fitted = np.interp(positions, x, stated.fwhm), fitted_law(fit, float(x[-1])).fwhm(positions)
    share, own_share = (statistics_short(kind.kind, spectrum.unit, positions, w) for w in (widths, fitted))
    if share is None or own_share is None or share >= STATISTICS_SHARE or own_share < STATISTICS_SHARE:
        return None
    if widths_loss(fitted, peaks, broader_cost=0.0) > widths_loss(widths, peaks, broader_cost=0.0) + AKAIKE_TIE:
        return None
    at = ", ".join(f"{p:.6g} (FWHM {w:.3g} by it, {f:.3g} fitted)" for p, w, f in zip(positions, widths, fitted))
    return (f"grows with the energy as no {kind.kind} detector's law does (counting statistics first: "
            f"{share:.2g} of the growth of its typical widths, over the peaks at {at})")


def _with_kind(resolution: Resolution, fit: ResolutionFit | None, spectrum: Spectrum | None) -> Resolution:
    """The resolution with the detector kind its peaks point to, on an energy axis."""
    if fit is None or spectrum is None or fit.family != "detector":
        return resolution
    kind = infer_kind(spectrum.unit, [p.position for p in fit.peaks], [p.fwhm for p in fit.peaks],
                      [math.sqrt(max(p.significance, 0.0)) for p in fit.peaks], spectrum.detector or None)
    return replace(resolution, kind=kind)


def _at(x: NDArray[np.float64], values: NDArray[np.float64]) -> Any:
    return lambda positions: np.interp(positions, x, values)


def _disagreement(fit: ResolutionFit, x: NDArray[np.float64], fwhm: NDArray[np.float64]) -> str | None:
    """How the law of widths `fwhm` on the axis x misses the fitted law's peaks, measured as
    the axis's samples blur its lines (ResolutionFit.disagreement), or None."""
    return fit.disagreement(_at(x, fwhm), _at(x, spacing(x)))


def _obeyed(x: NDArray[np.float64], given: Resolution, fit: ResolutionFit, option: str) -> Resolution:
    """The user's law, with a warning where the peaks contradict it."""
    disagreement = _disagreement(fit, x, given.fwhm)
    return given if disagreement is None else replace(given, warning=f"{option} {disagreement}; used as given")


def fitted_law(fit: ResolutionFit, top: float | None = None) -> Law:
    """The law a fit gives the axis: a one-parameter law is the detector's kind, meant to reach
    beyond its few lines; a full mass law is trusted only over the peaks it was fitted to. A
    detector's, a sum of non-negative terms that only grows with the energy, is held flat only
    below them (its noise term may be unmeasured there): above, a width held flat would be
    narrower than any line of a higher energy. `top`: the axis's last position, where known."""
    if fit.one_parameter:
        return fit.law
    low, high = fit.fitted_range
    if fit.family == "detector" and top is not None:
        high = max(high, top)
    return HeldFlat(fit.law, low, high)


def _auto(x: NDArray[np.float64], fit: ResolutionFit, warning: str | None) -> Resolution:
    return replace(_on_axis(fitted_law(fit, float(x[-1])), x, "auto", fit, "the estimated resolution"),
                   warning=warning)


def _richardson_lucy(x: NDArray[np.float64], k: float, source: str) -> Resolution:
    """The module's law on an axis of positive positions, with the sigmas richardson_lucy_cy
    computes, bit for bit; a FWHM that overflows is left to the builder, one that
    underflows to zero is refused."""
    with np.errstate(over="ignore"):
        fwhm = module_fwhm(x, k)
    sigma = fwhm / FWHM_TO_SIGMA
    zero = np.flatnonzero(sigma == 0.0)
    if len(zero):
        raise UsageError(f"--k {k!r} is too small: the width is zero at position {float(x[zero[-1]])!r}")
    return Resolution(law=RichardsonLucyLaw(k), source=source, fwhm=fwhm, sigma=sigma)


def _on_axis(law: Law, x: NDArray[np.float64], source: str, fit: ResolutionFit | None, what: str) -> Resolution:
    """The law's FWHM at every sample; where it has none at and below position 0 (the
    module's law and c x^p at channel 0), those samples take its FWHM at the first positive
    position (held_below)."""
    fwhm, held_below, missing = _held(law, x, what)
    # The option is at fault, unless the spectrum has no positive position to hold a width from.
    nowhere_positive = not (x > 0.0).any()
    error = UsageError if source in ("--k", "--fwhm") and not nowhere_positive else InputError
    if missing is not None:
        cause = ", and the spectrum has no positive position to take one from" if nowhere_positive else ""
        raise error(f"{missing}; widths must be positive{cause}")
    sigma = fwhm / FWHM_TO_SIGMA
    vanishing = np.flatnonzero(sigma == 0.0)
    if len(vanishing):
        i = int(vanishing[0])
        raise error(f"{what} gives FWHM {float(fwhm[i])!r} at position {float(x[i])!r} ({law.describe()}): "
                    "too narrow for a Gaussian, whose standard deviation would round to 0")
    return Resolution(law=law, source=source, fwhm=fwhm, sigma=sigma, fit=fit, held_below=held_below)


def _without_width(law: Law, x: NDArray[np.float64], what: str) -> str | None:
    """Where the law gives no positive width on the axis (beyond what _on_axis holds), or None."""
    return _held(law, x, what)[2]


def _held(law: Law, x: NDArray[np.float64], what: str) -> tuple[NDArray[np.float64], float | None, str | None]:
    """(FWHM at every sample, held_below, where it still has no width: a message, or None)."""
    fwhm = law.fwhm(x)
    bad = ~positive_fwhm(fwhm)
    held_below = None
    if bad.any():
        positive = np.flatnonzero(x > 0.0)
        if len(positive) and not bad[positive].any():
            held_below = float(x[positive[0]])
            fwhm[:positive[0]] = float(fwhm[positive[0]])
            bad[:] = False
    if bad.any():
        i = int(np.flatnonzero(bad)[0])
        return fwhm, None, f"{what} gives FWHM {float(fwhm[i])!r} at position {float(x[i])!r} ({law.describe()})"
    return fwhm, held_below, None


def fwhm_notes(x: NDArray[np.float64], fwhm: NDArray[np.float64], setting: str) -> list[str]:
    """A FWHM wider than the whole axis blurs everything into a flat result; one narrower
    than a sample everywhere leaves the data nearly as measured. `setting` opens each note."""
    if len(x) < 2:
        return []
    notes = []
    span = float(x[-1] - x[0])
    wide = np.flatnonzero(fwhm > span)
    if len(wide):
        notes.append(f"{setting}: the FWHM ({float(fwhm[wide[0]]):.3g} at position {float(x[wide[0]]):.6g}) is "
                     f"wider than the whole axis ({span:.6g}) at {len(wide)} of {len(x)} samples: "
                     "the result there is nearly flat")
    # Narrow somewhere is normal at the sharp end of a detector; narrow everywhere means the
    # response is the identity, which is what a FWHM in the wrong unit gives.
    gaps = np.diff(x)
    spacing = np.empty_like(x)  # to the nearer neighbour
    spacing[0], spacing[-1] = gaps[0], gaps[-1]
    np.minimum(gaps[1:], gaps[:-1], out=spacing[1:-1])
    del gaps
    widest = float(np.max(fwhm / spacing))
    if widest < 1.0:
        notes.append(f"{setting}: the FWHM is narrower than one sample everywhere (at most {widest:.3g} of the "
                     "spacing): deconvolution leaves the data nearly as measured")
    return notes
