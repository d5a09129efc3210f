"""The resolution a run deconvolves with: which law, where it came from, its widths on the axis.

In order: `--k` (the module's law), `--fwhm` (a detector law or a table), the file's own
resolution, and otherwise a law fitted to the spectrum's peaks (`--fwhm auto`, the default for
a measured spectrum). The built-in synthetic spectrum keeps the module's law at its own k.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarnex.deconvolve import response
from tarnex.deconvolve.errors import InputError, UsageError
from tarnex.deconvolve.readers import Spectrum
from tarnex.deconvolve.resolution import (
    FWHM_TO_SIGMA,
    Auto,
    DetectorLaw,
    HeldFlat,
    Law,
    ModuleLaw,
    ResolutionFit,
    TableLaw,
    TooFewPeaks,
    estimate_resolution,
)


@dataclass(frozen=True, eq=False)
class FileLaw:
    """The resolution a spectrum file states, as its FWHM at every sample of its axis."""

    axis: NDArray[np.float64]
    widths: NDArray[np.float64]
    origin: str  # what the file gave, for people
    stated: dict[str, Any]  # and for JSON

    def fwhm(self, x: ArrayLike) -> NDArray[np.float64]:
        return np.interp(np.asarray(x, dtype=np.float64), self.axis, self.widths)

    def describe(self) -> str:
        return f"the file's resolution, {self.origin}"

    def as_dict(self) -> dict[str, Any]:
        return {"law": "file", **self.stated}


def file_law(spectrum: Spectrum) -> FileLaw | None:
    widths = spectrum.fwhm()
    if widths is None:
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
    return FileLaw(spectrum.axis, widths, origin, stated)


@dataclass(frozen=True)
class Resolution:
    law: Law
    source: str  # "--k", "--fwhm", "file", "auto" or "synthetic"
    fwhm: NDArray[np.float64]  # at every sample, axis units
    sigma: NDArray[np.float64]  # what the response is built from
    fit: ResolutionFit | None = None  # the peaks and spread of an estimated law
    held_below: float | None = None  # where a law without width at and below 0 was held flat

    @property
    def k(self) -> float | None:
        law = self.law.law if isinstance(self.law, HeldFlat) else self.law
        return law.k if isinstance(law, ModuleLaw) else None

    def option(self) -> str:
        """The option a user would change to change the widths, or the file's own resolution,
        which no option gave."""
        if self.source == "file":
            return "the file's resolution"
        return f"--k {self.k:g}" if self.k is not None and self.source == "--k" else "--fwhm"

    def describe(self) -> str:
        held = f"; below {self.held_below:g} held at its width there" if self.held_below is not None else ""
        return f"{self.law.describe()}{held}"

    def as_dict(self) -> dict[str, Any]:
        result: dict[str, Any] = {"source": self.source, **self.law.as_dict(), "description": self.describe()}
        if self.held_below is not None:
            result["held_below"] = self.held_below
        if self.fit is not None:
            result.update({key: value for key, value in self.fit.as_dict().items() if key not in self.law.as_dict()})
        return result


def choose(x: NDArray[np.float64], y: NDArray[np.float64], *, k: float | None,
           fwhm: DetectorLaw | TableLaw | Auto | None, spectrum: Spectrum | None, synthetic: bool,
           segments: Sequence[slice], name: str) -> Resolution:
    """The run's resolution, or a one-line error that says which option to give."""
    if k is not None:
        source = "synthetic" if synthetic else "--k"
        if x[0] > 0.0:
            # response.sigma is the widths of richardson_lucy_cy bit for bit, with its own error
            return Resolution(ModuleLaw(k), source, response.fwhm(x, k), response.sigma(x, k))
        return _held(ModuleLaw(k), x, source, None, f"--k {k!r}")
    if isinstance(fwhm, DetectorLaw | TableLaw):
        return _held(fwhm, x, "--fwhm", None, "--fwhm")
    stated = file_law(spectrum) if spectrum is not None and fwhm is None else None
    if stated is not None:
        return _held(stated, x, "file", None, f"{name}: the file's resolution")
    try:
        fit = estimate_resolution(x, y, segments=segments)
    except TooFewPeaks as error:
        raise InputError(f"{name}: {error}") from None
    return _held(HeldFlat(fit.law, *fit.fitted_range), x, "auto", fit, "the estimated resolution")


def _held(law: Law, x: NDArray[np.float64], source: str, fit: ResolutionFit | None, what: str) -> Resolution:
    """The law's widths; where it has none at and below position 0 (the module's law and
    c x^p at channel 0), those samples take its width at the first positive position."""
    widths = law.fwhm(x)
    bad = ~(np.isfinite(widths) & (widths > 0.0))
    held_below = None
    if bad.any():
        positive = np.flatnonzero(x > 0.0)
        if len(positive) and not bad[positive].any():
            held_below = float(x[positive[0]])
            widths[:positive[0]] = float(widths[positive[0]])
            bad[:] = False
    # The option is at fault, unless the spectrum has no positive position to hold a width from.
    error = UsageError if source in ("--k", "--fwhm") and (x > 0.0).any() else InputError
    if bad.any():
        i = int(np.flatnonzero(bad)[0])
        message = f"{what} gives FWHM {float(widths[i])!r} at position {float(x[i])!r} ({law.describe()})"
        cause = "" if error is UsageError else ", and the spectrum has no positive position to take one from"
        raise error(f"{message}; widths must be positive{cause}")
    sigma = widths / FWHM_TO_SIGMA
    vanishing = np.flatnonzero(sigma == 0.0)
    if len(vanishing):
        i = int(vanishing[0])
        raise error(f"{what} gives FWHM {float(widths[i])!r} at position {float(x[i])!r} ({law.describe()}): "
                    "too narrow for a Gaussian, whose standard deviation would round to 0")
    return Resolution(law, source, widths, sigma, fit, held_below)
