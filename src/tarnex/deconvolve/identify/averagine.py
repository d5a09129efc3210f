"""The isotope distribution expected of a peptide-like molecule of a given mass (averagine).

Averagine is the average amino acid residue, C4.9384 H7.7583 N1.3577 O1.4773 S0.0417 at
111.1254 u (Senko, Beu and McLafferty, J. Am. Soc. Mass Spectrom. 6, 229-233, 1995). A
molecule of mass M is taken as M/111.1254 residues with the atom counts rounded (hydrogen
making up the rest), and its distribution over nominal isotope shifts is the product of the
elements' abundance polynomials, raised to their atom counts. Each nominal shift is a cluster
of isotopologues (13C, 15N, 2H, 18O, 34S, ...) that a mass spectrometer sees as one peak at
the cluster's mean mass: its offset from the monoisotopic mass is the first moment of the
same product, and how far it moves for another composition (no nitrogen or sulfur, or
sulfur-rich) is its spread.
"""

from __future__ import annotations

from functools import lru_cache

import numpy as np
from numpy.typing import NDArray

AVERAGINE_MASS = 111.1254
# Atoms per residue, and the natural abundances by nominal shift 0, +1, +2, ... (IUPAC
# representative isotopic compositions).
RESIDUE = {"C": 4.9384, "H": 7.7583, "N": 1.3577, "O": 1.4773, "S": 0.0417}
ABUNDANCE = {
    "C": (0.9893, 0.0107),
    "H": (0.999885, 0.000115),
    "N": (0.99636, 0.00364),
    "O": (0.99757, 0.00038, 0.00205),
    "S": (0.9499, 0.0075, 0.0425, 0.0, 0.0001),
}
MONOISOTOPIC = {"C": 12.0, "H": 1.00782503223, "N": 14.00307400443, "O": 15.99491461957, "S": 31.9720711744}
# Isotope masses by nominal shift (AME 2016 via NIST's Atomic Weights and Isotopic Compositions;
# 35S, absent in nature, as 0).
MASSES = {
    "C": (12.0, 13.00335483507),
    "H": (1.00782503223, 2.01410177812),
    "N": (14.00307400443, 15.00010889888),
    "O": (15.99491461957, 16.99913175650, 17.99915961286),
    "S": (31.9720711744, 32.9714589098, 33.967867004, 0.0, 35.96708071),
}
# Compositions other than averagine's that peptides and small molecules span: residue
# counts of nitrogen and sulfur scaled by these factors (hydrogen making up the mass).
VARIANTS = ({"N": 0.0, "S": 0.0}, {"N": 1.6, "S": 1.0}, {"N": 1.0, "S": 4.0})
# Shifts kept: enough for the envelope of 100 kDa; the rest carries nothing measurable.
LONGEST = 64
# Masses are binned this finely for the cache: the distribution changes by far less across one.
MASS_BIN = 5.0


def _power(polynomial: NDArray[np.float64], exponent: int) -> NDArray[np.float64]:
    """polynomial**exponent truncated to LONGEST terms, by repeated squaring."""
    result = np.zeros(LONGEST)
    result[0] = 1.0
    base = np.zeros(LONGEST)
    base[:polynomial.size] = polynomial
    while exponent:
        if exponent & 1:
            result = np.convolve(result, base)[:LONGEST]
        base = np.convolve(base, base)[:LONGEST]
        exponent >>= 1
    return result


def _atoms(mass: float, scaled: dict[str, float] | None = None) -> dict[str, int]:
    """Whole atom counts of a residue-like molecule of `mass` (its residue counts of the
    elements in `scaled` times their factors), hydrogen absorbing the rounding."""
    residues = mass / AVERAGINE_MASS
    factors = scaled or {}
    atoms = {element: int(round(residues * count * factors.get(element, 1.0)))
             for element, count in RESIDUE.items() if element != "H"}
    heavy = sum(MONOISOTOPIC[element] * n for element, n in atoms.items())
    atoms["H"] = max(0, int(round((mass - heavy) / MONOISOTOPIC["H"])))
    return atoms


def _moments(atoms: dict[str, int]) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """The abundance of each nominal shift and its mean mass offset from the monoisotopic
    mass (u): the product of the elements' polynomials P_e^n, and its first moment, the sum
    over elements of n·Q_e·P_e^(n-1) times the others' (Q_e the abundances times the
    isotopes' mass offsets)."""
    powers = {element: _power(np.array(ABUNDANCE[element]), n) for element, n in atoms.items()}
    distribution = np.zeros(LONGEST)
    distribution[0] = 1.0
    for power in powers.values():
        distribution = np.convolve(distribution, power)[:LONGEST]
    moment = np.zeros(LONGEST)
    for element, n in atoms.items():
        if n == 0:
            continue
        abundance, masses = np.array(ABUNDANCE[element]), np.array(MASSES[element][:len(ABUNDANCE[element])])
        term = np.convolve(n * abundance * (masses - masses[0]), _power(abundance, n - 1))[:LONGEST]
        for other, power in powers.items():
            if other != element:
                term = np.convolve(term, power)[:LONGEST]
        moment += term
    offsets = np.divide(moment, distribution, out=np.arange(LONGEST, dtype=np.float64), where=distribution > 0.0)
    return distribution / distribution.sum(), offsets


def _molecule_mass(mass_bin: int) -> float:
    return max(mass_bin * MASS_BIN, MONOISOTOPIC["H"])


@lru_cache(maxsize=4096)
def _binned(mass_bin: int) -> tuple[float, ...]:
    distribution, _ = _moments(_atoms(_molecule_mass(mass_bin)))
    return tuple(float(v) for v in distribution)


@lru_cache(maxsize=4096)
def _binned_offsets(mass_bin: int) -> tuple[tuple[float, ...], tuple[tuple[float, ...], ...]]:
    mass = _molecule_mass(mass_bin)
    _, offsets = _moments(_atoms(mass))
    deviations = [tuple((_moments(_atoms(mass, variant))[1] - offsets).tolist()) for variant in VARIANTS]
    return tuple(offsets.tolist()), tuple(deviations)


def isotope_distribution(mass: float) -> NDArray[np.float64]:
    """Relative abundances (summing to 1) of the monoisotopic peak and the +1, +2, ... shifts
    of an averagine molecule of neutral monoisotopic mass `mass` (u)."""
    return np.array(_binned(_bin(mass)))


def isotope_offsets(mass: float) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """The mean mass offset (u) of each shift from the monoisotopic mass of an averagine
    molecule of neutral mass `mass` (13C's 1.00335 per shift less the lighter 15N and 34S
    spacings), and how far each of VARIANTS moves them (a row a composition)."""
    offsets, deviations = _binned_offsets(_bin(mass))
    return np.array(offsets), np.array(deviations)


def _bin(mass: float) -> int:
    return int(round(max(mass, 0.0) / MASS_BIN))
