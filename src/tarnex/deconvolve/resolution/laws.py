"""Resolution laws: how a peak's FWHM (axis units) relates to its position.

- `RichardsonLucyLaw`: FWHM = sqrt(x) * k * x, the law richardson_lucy_cy builds its response with;
- `DetectorLaw`: FWHM = sqrt(A + B x + C x^2), noise, counting statistics and drift of
  semiconductor and scintillator detectors;
- `PowerLaw`: FWHM = c * x^p, mass analysers (p = 1 time of flight, 1.5 Orbitrap, 2 FT-ICR);
- `TableLaw`: (position, FWHM) rows, interpolated linearly and held flat beyond the ends;
- `HeldFlat`: any law held at its values beyond a range.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Final, Protocol

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarnex.deconvolve.spectra.gaussian import module_fwhm


class Law(Protocol):
    """A resolution law: the FWHM at each position, a line for people and a dict for JSON."""

    def fwhm(self, x: ArrayLike) -> NDArray[np.float64]: ...

    def describe(self) -> str: ...

    def as_dict(self) -> dict[str, Any]: ...


@dataclass(frozen=True)
class RichardsonLucyLaw:
    """FWHM = sqrt(x) * k * x, with the bits richardson_lucy_cy gives it."""

    k: float

    def fwhm(self, x: ArrayLike) -> NDArray[np.float64]:
        return module_fwhm(np.asarray(x, dtype=np.float64), self.k)

    def describe(self) -> str:
        return f"FWHM = sqrt(x) * k * x, k = {self.k:g}"

    def as_dict(self) -> dict[str, Any]:
        return {"law": "module", "k": self.k}


@dataclass(frozen=True)
class DetectorLaw:
    """FWHM = sqrt(A + B x + C x^2). Where the sum under the root is negative the FWHM is NaN,
    which the resolution step reports."""

    a: float
    b: float
    c: float

    def fwhm(self, x: ArrayLike) -> NDArray[np.float64]:
        x = np.asarray(x, dtype=np.float64)
        square = self.a + self.b * x + self.c * x * x
        with np.errstate(invalid="ignore"):
            fwhm: NDArray[np.float64] = np.sqrt(square)
        return fwhm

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
            fwhm: NDArray[np.float64] = self.c * np.power(x, self.p)
        return fwhm

    def describe(self) -> str:
        return f"FWHM = c * x^p, c = {self.c:.6g}, p = {self.p:.4g}"

    def as_dict(self) -> dict[str, Any]:
        return {"law": "power", "c": self.c, "p": self.p}


@dataclass(frozen=True)
class TableLaw:
    """FWHM interpolated linearly between rows of (position, FWHM), flat beyond the ends."""

    positions: tuple[float, ...]
    fwhms: tuple[float, ...]
    source: str | None = None  # the file the rows came from, for reports

    def __post_init__(self) -> None:
        if len(self.positions) != len(self.fwhms) or not self.positions:
            raise ValueError("a FWHM table needs one or more rows of position and FWHM")
        if any(b <= a for a, b in zip(self.positions, self.positions[1:])):
            raise ValueError("the positions of a FWHM table must be strictly ascending")

    def fwhm(self, x: ArrayLike) -> NDArray[np.float64]:
        return np.interp(np.asarray(x, dtype=np.float64), self.positions, self.fwhms)

    def describe(self) -> str:
        where = f" from {self.source}" if self.source else ""
        return (f"FWHM table{where}: {len(self.positions)} rows, "
                f"{self.positions[0]:g} to {self.positions[-1]:g}")

    def as_dict(self) -> dict[str, Any]:
        return {"law": "table", "source": self.source, "positions": list(self.positions),
                "fwhm": list(self.fwhms)}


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

@dataclass(frozen=True)
class RunLaw:
    """A law settled once for a whole run (the scans of one mzML file, one instrument and method)
    and given to each of its scans as it is, unless a scan's peaks contradict it. `origin` says for people which scans it
    was estimated from, `estimated_from` the same for JSON; `option` is the --fwhm value that
    gives a single run exactly this law."""

    law: Law
    origin: str
    estimated_from: dict[str, Any]
    option: str


GivenLaw = DetectorLaw | PowerLaw | HeldFlat | TableLaw | Auto  # what --fwhm gives
