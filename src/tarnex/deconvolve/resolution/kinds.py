"""Detector kinds by the widths of their lines: which kind a spectrum's peaks point to.

Each kind has a typical law FWHM^2 = A + B E + C E^2 (keV): electronic noise, counting
statistics (Fano factor or photoelectron statistics), charge collection and non-proportionality.
The kind is the one whose typical widths the peaks a law was fitted to are nearest, in the
weighted mean square of log(measured / typical); the runner-up is reported with it, since
neighbouring kinds (NaI and CsI) differ less than detectors of one kind do. Where the file
describes its detector (an N42 kind code, a .Spe detector description), the kind it names is
the prior: another kind is chosen only where the widths are nearer its typical ones by more
than the prior's odds allow.
"""

from __future__ import annotations

import math
import re
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarnex.deconvolve.resolution.laws import DetectorLaw
from tarnex.deconvolve.spectra.medians import median


@dataclass(frozen=True)
class Kind:
    """A kind of detector and its typical law, FWHM^2 = A + B E + C E^2 in keV."""

    name: str
    law: DetectorLaw

    def fwhm(self, energy: NDArray[np.float64]) -> NDArray[np.float64]:
        return self.law.fwhm(energy)


# Typical FWHM: silicon drift 0.13 keV at 5.9 keV; planar germanium 0.15 at 5.9, 0.5 at 122;
# coaxial germanium 1.0 at 122, 1.9 at 1332; CdTe/CZT 1 at 60, 1.5 at 122, 8 at 662;
# LaBr3 3 %, NaI 7 %, CsI(Tl) 7.5 %, BGO 10.5 % at 662 keV, each mostly counting statistics.
KINDS = (
    Kind("silicon drift", DetectorLaw(0.0031, 0.00233, 0.0)),
    Kind("planar germanium", DetectorLaw(0.0110, 0.00196, 0.0)),
    Kind("germanium", DetectorLaw(0.737, 0.00216, 0.0)),
    Kind("CdTe/CZT", DetectorLaw(0.55, 0.0055, 1.35e-4)),
    Kind("LaBr3", DetectorLaw(0.0, 0.514, 1.37e-4)),
    Kind("NaI", DetectorLaw(0.0, 2.877, 4.83e-4)),
    Kind("CsI", DetectorLaw(0.0, 3.40, 5.70e-4)),
    Kind("BGO", DetectorLaw(0.0, 7.03, 5.60e-4)),
)
# The words a detector's description names each kind by (the crystal, its formula or its
# common abbreviation), the more specific first: "planar germanium" before "germanium".
KIND_WORDS = (
    ("silicon drift", ("sdd", "silicon drift")),
    ("planar germanium", ("planar", "lege", "low energy germanium")),
    ("germanium", ("hpge", "germanium", "ge(li)", "coaxial")),
    ("CdTe/CZT", ("cdte", "czt", "cdznte")),
    ("LaBr3", ("labr", "labr3", "lanthanum bromide")),
    ("NaI", ("nai", "sodium iodide")),
    ("CsI", ("csi", "caesium iodide", "cesium iodide")),
    ("BGO", ("bgo", "bismuth germanate")),
)
# Detectors of one kind spread about its typical widths by about this much in log(width): the
# scale of the mean square a kind is scored by.
KIND_SPREAD = 0.25
# Scintillators' widths are counting statistics first (photoelectrons): FWHM^2 grows with the
# energy about as fast as the energy, and at least as fast as the kind's typical law by this
# share wherever the statistics term is no smaller than the noise and drift terms.
STATISTICS_SHARE = 0.5
SCINTILLATORS = ("LaBr3", "NaI", "CsI", "BGO")
# Odds of the kind a file names against each other kind, before the widths are seen.
STATED_ODDS = 10.0
# keV in one unit of each energy axis the kinds can be named on.
KEV_PER_UNIT = {"kev": 1.0, "mev": 1000.0, "ev": 0.001}


@dataclass(frozen=True)
class KindChoice:
    """The kind the peaks point to and the runner-up, each with the peaks' median width
    relative to its typical one."""

    kind: str
    ratio: float
    runner_up: str
    runner_up_ratio: float
    peaks: int
    stated: str | None = None  # the file's description of its detector, as written
    stated_kind: str | None = None  # the kind it names, the prior; None where it names none of KINDS

    def describe(self) -> str:
        widths = (f"lines as a {self.kind} detector's ({self.ratio:.2f} of its typical widths; runner-up "
                  f"{self.runner_up}, {self.runner_up_ratio:.2f}) from {self.peaks} peaks")
        if self.stated is None:
            return widths
        named = f"a {self.stated_kind} prior" if self.stated_kind is not None else "no kind known from it"
        return f"{widths}; the file's detector: {self.stated!r} ({named})"

    def as_dict(self) -> dict[str, Any]:
        return {"kind": self.kind, "width_ratio": self.ratio, "runner_up": self.runner_up,
                "runner_up_width_ratio": self.runner_up_ratio, "peaks": self.peaks, "stated": self.stated,
                "stated_kind": self.stated_kind}


def kind_named(description: str | None) -> str | None:
    """The kind a detector's description names (see KIND_WORDS), or None."""
    text = (description or "").lower()
    for kind, words in KIND_WORDS:
        if any(re.search(rf"(?<![a-z]){re.escape(word)}(?![a-z])", text) for word in words):
            return kind
    return None


def infer_kind(unit: str, positions: Sequence[float], fwhms: Sequence[float],
               weights: Sequence[float], stated: str | None = None) -> KindChoice | None:
    """The kind whose typical widths the peaks (axis `unit`) are nearest, the kind the file's
    detector description `stated` names as the prior, or None where the axis is not an energy
    or no peak lies above 0."""
    scale = KEV_PER_UNIT.get(unit.lower())
    energy = np.asarray(positions, dtype=np.float64) * (scale or 0.0)
    good = energy > 0.0
    if scale is None or not good.any():
        return None
    energy = energy[good]
    width = np.asarray(fwhms, dtype=np.float64)[good] * scale
    weight = np.asarray(weights, dtype=np.float64)[good]
    weight = weight / weight.sum() if weight.sum() > 0.0 else np.full(len(energy), 1.0 / len(energy))
    logs = [np.log(width / kind.fwhm(energy)) for kind in KINDS]
    prior = kind_named(stated)
    # As a chi-square in the kinds' spread; every kind the file does not name pays the prior's odds.
    against = 2.0 * math.log(STATED_ODDS)
    scores = [float(np.sum(weight * log * log)) / KIND_SPREAD**2 + (against if prior not in (None, kind.name) else 0.0)
              for kind, log in zip(KINDS, logs)]
    first, second = np.argsort(scores, kind="stable")[:2]
    return KindChoice(kind=KINDS[first].name, ratio=math.exp(float(median(logs[first]))),
                      runner_up=KINDS[second].name, runner_up_ratio=math.exp(float(median(logs[second]))),
                      peaks=len(energy), stated=stated, stated_kind=prior)


def statistics_short(kind: str, unit: str, positions: ArrayLike, fwhms: ArrayLike) -> float | None:
    """Where the kind is a scintillator, how a law's FWHM^2 (`fwhms` at `positions`, axis
    `unit`) grows between the lowest and the highest of them: its log-slope in the energy as a
    share of the kind's typical law's (below STATISTICS_SHARE: no counting statistics first, as a
    constant FWHM); None for other kinds, off an energy axis or with one energy."""
    scale = KEV_PER_UNIT.get(unit.lower())
    energy = np.asarray(positions, dtype=np.float64) * (scale or 0.0)
    good = energy > 0.0
    if kind not in SCINTILLATORS or scale is None or int(np.sum(good)) < 2:
        return None
    energy, width = energy[good], np.asarray(fwhms, dtype=np.float64)[good]
    low, high = int(np.argmin(energy)), int(np.argmax(energy))
    if energy[high] <= energy[low]:
        return None
    typical = next(k for k in KINDS if k.name == kind).fwhm(energy[[low, high]])
    return float(math.log(width[high] / width[low]) / math.log(typical[1] / typical[0]))
