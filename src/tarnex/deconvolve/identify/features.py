"""Peaks that are no emitter's line but the detector's answer to lines already named: escape,
sum and backscatter peaks, each labelled from its parent line.

A photon above 1022 keV that pair-produces can lose one or both annihilation quanta (single
and double escape, 511 and 1022 keV below it); a low-energy photon can lose the detector's own
K X-ray (silicon's 1.74 keV, germanium's 9.89 keV, iodine's 28.6 keV...); two photons absorbed
together (a cascade, or two at once at high rates) make a sum peak; a photon scattered back
into the detector from the material behind the source makes the broad backscatter peak at
E / (1 + 2E/m_e c²).
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

ELECTRON_KEV = 510.99895
# Kα energies (keV) of the detector materials whose K X-ray escapes, by the spectrum read.
GAMMA_ESCAPES = {"Ge": 9.886, "Cd": 23.174, "Te": 27.472, "I": 28.612, "Cs": 30.973}
XRF_ESCAPES = {"Si": 1.740, "Ge": 9.886}
# An X-ray escapes from near the surface only: parents above this see almost none.
ESCAPE_PARENT_KEV = {"gamma": 200.0, "xrf": 60.0}
# Lines below this make no backscatter peak a spectrum shows apart from its continuum.
BACKSCATTER_PARENT_KEV = 150.0
# The backscatter peak spreads over scattering angles from about 120° to 180°.
BACKSCATTER_SPREAD = 0.15
# Sums are looked for among this many strongest named peaks (pairs and each with itself).
SUM_PARENTS = 8
# Features that any detector makes of a line, which therefore may unname an emitter seen only
# there; the escape of a crystal's own X-ray depends on the crystal, which a gamma spectrum's
# naming does not know (an X-ray fluorescence detector is silicon or germanium).
UNIVERSAL = ("single escape", "double escape", "sum")
# A feature holds at most this share of its weakest parent's area: escape and sum peaks are a
# few per cent of their lines, backscatter some tens.
FEATURE_SHARE = 0.3


@dataclass(frozen=True)
class Parent:
    """A named peak's line: its energy, what emits it, the peak's net area."""

    energy: float
    name: str
    area: float


@dataclass(frozen=True)
class Feature:
    kind: str  # "single escape", "double escape", "Si escape", "sum", "backscatter"
    position: float
    parents: tuple[Parent, ...]
    spread: float  # the feature's own extent beyond the resolution (backscatter)

    def fields(self) -> dict[str, Any]:
        return {"kind": self.kind, "position": self.position,
                "of": [{"name": p.name, "line": p.energy} for p in self.parents]}

    def label(self) -> str:
        names = "+".join(dict.fromkeys(p.name for p in self.parents))
        return f"{self.kind} {names}"


def expected_features(parents: Sequence[Parent], reading: str) -> list[Feature]:
    """The escape, sum and backscatter peaks `parents` make in a spectrum of kind `reading`
    ("gamma" or "xrf")."""
    features: list[Feature] = []
    escapes = XRF_ESCAPES if reading == "xrf" else GAMMA_ESCAPES
    for parent in parents:
        e = parent.energy
        if reading == "gamma" and e > 2.0 * ELECTRON_KEV:
            features.append(Feature("single escape", e - ELECTRON_KEV, (parent,), 0.0))
            features.append(Feature("double escape", e - 2.0 * ELECTRON_KEV, (parent,), 0.0))
        if reading == "gamma" and e >= BACKSCATTER_PARENT_KEV:
            back = e / (1.0 + 2.0 * e / ELECTRON_KEV)
            features.append(Feature("backscatter", back, (parent,), BACKSCATTER_SPREAD * back))
        if e <= ESCAPE_PARENT_KEV[reading]:
            features += [Feature(f"{element} escape", e - x, (parent,), 0.0)
                         for element, x in escapes.items() if e - x > 0.0]
    strongest = sorted(parents, key=lambda p: -p.area if math.isfinite(p.area) else math.inf)[:SUM_PARENTS]
    for i, first in enumerate(strongest):
        for second in strongest[i:]:
            features.append(Feature("sum", first.energy + second.energy, (first, second), 0.0))
    return features


def feature_at(position: float, sigma: float, fwhm: float, area: float, broadened: bool, features: Sequence[Feature],
               k: float, tolerance_fwhm: float, besides: str | None = None) -> Feature | None:
    """The feature a peak at `position` (1-sigma `sigma`, resolution `fwhm`, net `area`, wider
    than the resolution or not) may be: within k·σ + tolerance_fwhm·FWHM (and the feature's own
    spread, which only a broadened peak has), no larger than FEATURE_SHARE of its weakest
    parent, none of its parents of the name `besides`; the nearest in units of that window, or
    None."""
    best, closest = None, 1.0
    for feature in features:
        if besides is not None and any(p.name == besides for p in feature.parents):
            continue
        if feature.spread > 0.0 and not broadened:
            continue
        weakest = min(p.area for p in feature.parents)
        if math.isfinite(area) and math.isfinite(weakest) and area > FEATURE_SHARE * weakest:
            continue
        window = k * sigma + tolerance_fwhm * fwhm + feature.spread
        distance = abs(position - feature.position) / window if window > 0.0 else math.inf
        if distance <= closest:
            best, closest = feature, distance
    return best


def label_features(positions: NDArray[np.float64], sigmas: NDArray[np.float64], fwhm: NDArray[np.float64],
                   areas: NDArray[np.float64], broadened: NDArray[np.bool_], unexplained: Sequence[int],
                   features: Sequence[Feature], k: float, tolerance_fwhm: float) -> dict[int, Feature]:
    """{peak: the feature it is} for the `unexplained` peaks that may be one (feature_at)."""
    labelled = {peak: feature_at(float(positions[peak]), float(sigmas[peak]), float(fwhm[peak]), float(areas[peak]),
                                 bool(broadened[peak]), features, k, tolerance_fwhm) for peak in unexplained}
    return {peak: feature for peak, feature in labelled.items() if feature is not None}
