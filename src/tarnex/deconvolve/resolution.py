"""Detector resolution: how a peak's width relates to its position.

A law gives the FWHM (axis units) at each position. The laws here:

- `ModuleLaw`: FWHM = sqrt(x) * k * x, the law richardson_lucy_cy builds its response with;
- `DetectorLaw`: FWHM = sqrt(A + B x + C x^2), noise, counting statistics and drift of
  semiconductor and scintillator detectors;
- `PowerLaw`: FWHM = c * x^p, mass analysers (p = 1 time of flight, 1.5 Orbitrap, 2 FT-ICR);
- `PolynomialLaw`: FWHM = c0 + c1 x + c2 x^2 + ..., as detector files state it;
- `TableLaw`: (position, FWHM) rows, interpolated linearly and held flat beyond the ends;
- `HeldFlat`: any law held at its values beyond a range.

`parse_fwhm` reads the value of a command-line option into a law (or `AUTO`);
`estimate_resolution` fits a law to the peaks of a spectrum; `sigma_for` turns a law and an
axis into the widths build_gaussian_response takes; `split_at_gaps` and `segmented_response`
keep the response from blurring across the gaps of an axis with missing stretches.
"""

from __future__ import annotations

import argparse
import itertools
import math
import os
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Final, Protocol

import numpy as np
from numpy.typing import ArrayLike, NDArray

if TYPE_CHECKING:
    from tarnex.deconvolve.peaks import Peak

# Ratio of a Gaussian's full width at half maximum to its standard deviation, 2 * sqrt(2 * ln 2),
# rounded step by step as richardson_lucy_cy forms it, so widths computed here match its bits.
_LN2 = math.log(2.0)
_ROOT = math.sqrt(_LN2 + _LN2)
FWHM_TO_SIGMA = _ROOT + _ROOT


class Law(Protocol):
    """A resolution law: the FWHM at each position, a line for people and a dict for JSON."""

    def fwhm(self, x: ArrayLike) -> NDArray[np.float64]: ...

    def describe(self) -> str: ...

    def as_dict(self) -> dict[str, Any]: ...


@dataclass(frozen=True)
class ModuleLaw:
    """FWHM = sqrt(x) * k * x, formed in the order richardson_lucy_cy forms it, so that a
    response built from `sigma_for(ModuleLaw(k), x)` is the one that function builds."""

    k: float

    def fwhm(self, x: ArrayLike) -> NDArray[np.float64]:
        x = np.asarray(x, dtype=np.float64)
        widths: NDArray[np.float64] = np.sqrt(x) * self.k * x
        return widths

    def describe(self) -> str:
        return f"FWHM = sqrt(x) * k * x, k = {self.k:g}"

    def as_dict(self) -> dict[str, Any]:
        return {"law": "module", "k": self.k}


@dataclass(frozen=True)
class DetectorLaw:
    """FWHM = sqrt(A + B x + C x^2). Where the sum under the root is negative the width is NaN,
    which sigma_for reports."""

    a: float
    b: float
    c: float

    def fwhm(self, x: ArrayLike) -> NDArray[np.float64]:
        x = np.asarray(x, dtype=np.float64)
        square = self.a + self.b * x + self.c * x * x
        with np.errstate(invalid="ignore"):
            widths: NDArray[np.float64] = np.sqrt(square)
        return widths

    def describe(self) -> str:
        return f"FWHM = sqrt(A + B x + C x^2), A = {self.a:.6g}, B = {self.b:.6g}, C = {self.c:.6g}"

    def as_dict(self) -> dict[str, Any]:
        return {"law": "detector", "A": self.a, "B": self.b, "C": self.c}


@dataclass(frozen=True)
class PowerLaw:
    """FWHM = c * x^p."""

    c: float
    p: float

    def fwhm(self, x: ArrayLike) -> NDArray[np.float64]:
        x = np.asarray(x, dtype=np.float64)
        with np.errstate(invalid="ignore", divide="ignore"):
            widths: NDArray[np.float64] = self.c * np.power(x, self.p)
        return widths

    def describe(self) -> str:
        return f"FWHM = c * x^p, c = {self.c:.6g}, p = {self.p:.4g}"

    def as_dict(self) -> dict[str, Any]:
        return {"law": "power", "c": self.c, "p": self.p}


@dataclass(frozen=True)
class PolynomialLaw:
    """FWHM = c0 + c1 x + c2 x^2 + ..., coefficients from the constant term up."""

    coefficients: tuple[float, ...]

    def fwhm(self, x: ArrayLike) -> NDArray[np.float64]:
        x = np.asarray(x, dtype=np.float64)
        result = np.zeros_like(x)
        for c in reversed(self.coefficients):  # Horner
            result = result * x + c
        return result

    def describe(self) -> str:
        terms = " + ".join(f"{c:.6g} x^{i}" if i else f"{c:.6g}" for i, c in enumerate(self.coefficients))
        return f"FWHM = {terms}"

    def as_dict(self) -> dict[str, Any]:
        return {"law": "polynomial", "coefficients": list(self.coefficients)}


@dataclass(frozen=True)
class TableLaw:
    """FWHM interpolated linearly between rows of (position, FWHM), flat beyond the ends."""

    positions: tuple[float, ...]
    widths: tuple[float, ...]
    source: str | None = None  # the file the rows came from, for reports

    def __post_init__(self) -> None:
        if len(self.positions) != len(self.widths) or not self.positions:
            raise ValueError("a FWHM table needs one or more rows of position and FWHM")
        if any(b <= a for a, b in zip(self.positions, self.positions[1:])):
            raise ValueError("the positions of a FWHM table must be strictly ascending")

    def fwhm(self, x: ArrayLike) -> NDArray[np.float64]:
        return np.interp(np.asarray(x, dtype=np.float64), self.positions, self.widths)

    def describe(self) -> str:
        where = f" from {self.source}" if self.source else ""
        return (f"FWHM table{where}: {len(self.positions)} rows, "
                f"{self.positions[0]:g} to {self.positions[-1]:g}")

    def as_dict(self) -> dict[str, Any]:
        return {"law": "table", "source": self.source, "positions": list(self.positions),
                "fwhm": list(self.widths)}


@dataclass(frozen=True)
class HeldFlat:
    """Another law, held at its values at `low` and `high` beyond them: for a law fitted
    over a range of peaks that must not be trusted far outside it, or that gives zero at
    position 0 (the module's law, or c x^p, on channel numbers)."""

    law: Law
    low: float
    high: float

    def fwhm(self, x: ArrayLike) -> NDArray[np.float64]:
        return self.law.fwhm(np.clip(np.asarray(x, dtype=np.float64), self.low, self.high))

    def describe(self) -> str:
        return f"{self.law.describe()}, held flat outside {self.low:g} to {self.high:g}"

    def as_dict(self) -> dict[str, Any]:
        return {**self.law.as_dict(), "held_flat_outside": [self.low, self.high]}


class Auto:
    """The `auto` value of --fwhm: estimate the law from the spectrum."""

    def __repr__(self) -> str:
        return "AUTO"


AUTO: Final = Auto()


def sigma_for(law: Law, x: ArrayLike) -> NDArray[np.float64]:
    """Per-sample Gaussian standard deviations for build_gaussian_response: FWHM / FWHM_TO_SIGMA.

    Raises ValueError naming the first position where the law's width is not positive and
    finite (a zero width makes the response's weights 0/0; a negative one, an empty row).
    """
    x = np.asarray(x, dtype=np.float64)
    widths = law.fwhm(x)
    bad = np.flatnonzero(~(np.isfinite(widths) & (widths > 0.0)))
    if len(bad):
        i = int(bad[0])
        raise ValueError(f"the resolution law gives FWHM {float(widths[i])!r} at position {float(x[i])!r} "
                         f"({law.describe()}); widths must be positive")
    return widths / FWHM_TO_SIGMA


# --- the command-line value ---------------------------------------------------------------

def parse_fwhm(text: str) -> DetectorLaw | TableLaw | Auto:
    """Convert the value of --fwhm: `A,B,C` (FWHM = sqrt(A + B x + C x^2)), a file of rows of
    position and FWHM, or `auto`. For argparse's `type=`: raises argparse.ArgumentTypeError
    with a one-line message."""
    if text.strip().lower() == "auto":
        return AUTO
    fields = text.split(",")
    numbers = _numbers(fields)
    if numbers is not None and len(numbers) == 3:
        return _detector_law(numbers, text)
    if numbers is not None or not os.path.exists(text):
        raise argparse.ArgumentTypeError(
            f"expected A,B,C (FWHM = sqrt(A + B*x + C*x^2)), a file of position and FWHM, or auto; got {text!r}")
    return read_fwhm_table(text)


def _numbers(fields: list[str]) -> list[float] | None:
    try:
        return [float(f) for f in fields]
    except ValueError:
        return None


def _detector_law(numbers: list[float], text: str) -> DetectorLaw:
    if not all(math.isfinite(v) for v in numbers):
        raise argparse.ArgumentTypeError(f"A, B and C must be finite numbers, got {text!r}")
    a, b, c = numbers
    if a < 0.0 or (a == 0.0 and b <= 0.0 and c <= 0.0):
        raise argparse.ArgumentTypeError(
            f"sqrt(A + B*x + C*x^2) must be a positive width: A must be at least 0, and A, B, C not all zero "
            f"or below, got {text!r}")
    return DetectorLaw(a, b, c)


def read_fwhm_table(path: str) -> TableLaw:
    """The FWHM table of a file (two columns: position, FWHM; the text forms the tool reads),
    or argparse.ArgumentTypeError naming the file and the problem."""
    import sys

    from tarnex.deconvolve.errors import InputError
    from tarnex.deconvolve.readers.text import check_values, read_table

    try:
        table = read_table(path, sys.stdin.buffer, (2,), "position and FWHM")
        name = table.name
        check_values(table, 1, "FWHM", positive=True)
        positions, widths = table.columns
        for i in range(1, len(positions)):
            if not positions[i] > positions[i - 1]:
                raise InputError(f"{name}, line {table.lines[i]}: positions must be strictly ascending "
                                 f"({float(positions[i])!r} after {float(positions[i - 1])!r})")
        if not np.all(np.isfinite(positions)):
            raise InputError(f"{name}: positions must be finite")
    except InputError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    return TableLaw(tuple(positions.tolist()), tuple(widths.tolist()), source=path)


# --- gaps in the axis ----------------------------------------------------------------------

# A spacing this many times its neighbours' is a gap: one missing sample already doubles
# it, while the spacing of a smoothly resampled axis changes by far less from one sample on.
GAP_FACTOR = 1.5
_GAP_NEIGHBOURS = 4  # spacings on each side that set the local value


def split_at_gaps(x: ArrayLike, factor: float = GAP_FACTOR) -> list[slice]:
    """The stretches of an ascending axis between its gaps, as slices that cover it in order.

    A gap is a spacing above `factor` times the median of the spacings around it (up to
    four each side, the gap itself left out), as where runs of zeros were removed from a
    profile spectrum. An axis without gaps gives one slice, [0, len(x))."""
    x = np.asarray(x, dtype=np.float64)
    n = len(x)
    if n < 3:
        return [slice(0, n)]
    steps = np.diff(x)
    padded = np.pad(steps, _GAP_NEIGHBOURS, mode="edge")
    k = _GAP_NEIGHBOURS
    around = np.concatenate(
        [np.lib.stride_tricks.sliding_window_view(padded, 2 * k + 1)[:, :k],
         np.lib.stride_tricks.sliding_window_view(padded, 2 * k + 1)[:, k + 1:]], axis=1)
    local = np.median(around, axis=1)
    cuts = np.flatnonzero(steps > factor * local) + 1
    bounds = [0, *cuts.tolist(), n]
    return [slice(a, b) for a, b in zip(bounds, bounds[1:])]


def segment_slices(boundaries: Sequence[int], n: int) -> list[slice]:
    """Slices from segment starts (as a reader may report them: the index where each
    stretch begins, 0 included or not), covering [0, n)."""
    starts = sorted({0, *(int(b) for b in boundaries if 0 < int(b) < n)})
    return [slice(a, b) for a, b in zip(starts, [*starts[1:], n])]


def segmented_response(x: NDArray[np.float64], sigma: NDArray[np.float64], segments: Sequence[slice] | None = None,
                       nsigma: float = 5.0) -> tuple[NDArray[np.int64], NDArray[np.int32], NDArray[np.float64]]:
    """The Gaussian response of build_gaussian_response with no row reaching across a
    segment boundary: each segment's block is built alone and the blocks are joined into
    one compressed-row matrix over the whole axis. With one segment (or None) this is
    build_gaussian_response(x, sigma, nsigma) itself, bit for bit."""
    from tarnex.utils.numerics.native import deconvolution as dc

    x = np.ascontiguousarray(x, dtype=np.float64)
    sigma = np.ascontiguousarray(sigma, dtype=np.float64)
    parts = [slice(0, len(x))] if segments is None else list(segments)
    if len(parts) == 1 and parts[0].indices(len(x))[:2] == (0, len(x)):
        return dc.build_gaussian_response(x, sigma, nsigma)
    offsets, indices, values = [np.zeros(1, dtype=np.int64)], [], []
    covered = 0
    for part in parts:
        start, stop = part.indices(len(x))[:2]
        if start != covered:
            raise ValueError(f"segments must cover the axis in order; one starts at {start}, expected {covered}")
        block = dc.build_gaussian_response(x[start:stop].copy(), sigma[start:stop].copy(), nsigma)
        offsets.append(block[0][1:] + offsets[-1][-1])
        indices.append(block[1] + np.int32(start))
        values.append(block[2])
        covered = stop
    if covered != len(x):
        raise ValueError(f"segments end at {covered}, but the axis has {len(x)} samples")
    return (np.concatenate(offsets), np.concatenate(indices).astype(np.int32, copy=False),
            np.concatenate(values))


# --- estimating the law from a spectrum -----------------------------------------------------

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


@dataclass(frozen=True)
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
    from tarnex.deconvolve import peaks as peak_search

    x = np.asarray(x, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    families = FAMILIES if family is None else (family,)
    if any(f not in FAMILIES for f in families):
        raise ValueError(f"family must be one of {FAMILIES} or None, got {family!r}")
    found = peak_search.find_peaks(x, y, None, significance=significance, segments=segments)
    fit = _fit_families(_usable(found), families)
    # Where the first law reaches zero (x^p, or a detector law without noise term, at
    # channel 0) the search takes its value at the nearest peak used instead.
    widths = fit.law.fwhm(x)
    bad = ~(np.isfinite(widths) & (widths > 0.0))
    widths[bad] = HeldFlat(fit.law, *fit.fitted_range).fwhm(x[bad])
    found = peak_search.find_peaks(x, y, widths, significance=significance, segments=segments)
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
        need = min(MIN_PEAKS[f] for f in families)
        raise TooFewPeaks(f"only {len(peaks)} well-separated significant peaks to estimate the resolution from "
                          f"(at least {need} needed); give the resolution with --fwhm or --k")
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
    w = np.array([p.fwhm for p in peaks])
    s = np.array([p.fwhm_sigma for p in peaks])
    if family == "power":
        return _fit_power(x, w, s)
    return _fit_detector(x, w, s)


_LawFit = tuple[DetectorLaw | PowerLaw, dict[str, float], dict[str, float]]


def _fit_power(x: NDArray[np.float64], w: NDArray[np.float64], s: NDArray[np.float64]) -> _LawFit | None:
    """log w = log c + p log x, weighted by the relative width errors."""
    if len(np.unique(x)) < 2:
        return None
    design = np.column_stack([np.ones_like(x), np.log(x)])
    solution, covariance = _weighted_least_squares(design, np.log(w), s / w)
    if solution is None:
        return None
    log_c, p = solution
    c = math.exp(log_c)
    return (PowerLaw(c, float(p)), {"c": c, "p": float(p)},
            {"c": c * math.sqrt(covariance[0, 0]), "p": math.sqrt(covariance[1, 1])})


def _fit_detector(x: NDArray[np.float64], w: NDArray[np.float64], s: NDArray[np.float64]) -> _LawFit | None:
    """w^2 = A + B x + C x^2 with A, B, C >= 0, weighted by the errors of w^2 (2 w s).

    Non-negative least squares over three terms by trying every set of free terms: the
    optimum is the unconstrained optimum over its own set of non-zero terms, so the best of
    the feasible ones is it. x is scaled to its largest value for a well-conditioned system.
    """
    unit = float(np.max(np.abs(x))) or 1.0
    u = x / unit
    columns = np.column_stack([np.ones_like(u), u, u * u])
    target, errors = w * w, 2.0 * w * s
    best = None
    for size in range(1, 4):
        for free in itertools.combinations(range(3), size):
            if len(np.unique(u)) < size:
                continue
            solution, covariance = _weighted_least_squares(columns[:, free], target, errors)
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


def _weighted_least_squares(design: NDArray[np.float64], target: NDArray[np.float64],
                            errors: NDArray[np.float64]) -> tuple[Any, Any]:
    """(solution, covariance) of design @ solution = target, weighted by 1 / errors^2."""
    scaled = design / errors[:, None]
    try:
        solution, *_ = np.linalg.lstsq(scaled, target / errors, rcond=None)
        covariance = np.linalg.inv(scaled.T @ scaled)
    except np.linalg.LinAlgError:
        return None, None
    if not (np.all(np.isfinite(solution)) and np.all(np.isfinite(covariance))):
        return None, None
    return solution, covariance
