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

import math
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
# Isotope masses by nominal shift (AME 2016 via NIST's Atomic Weights and Isotopic Compositions;
# 35S, absent in nature, as 0).
MASSES = {
    "C": (12.0, 13.00335483507),
    "H": (1.00782503223, 2.01410177812),
    "N": (14.00307400443, 15.00010889888),
    "O": (15.99491461957, 16.99913175650, 17.99915961286),
    "S": (31.9720711744, 32.9714589098, 33.967867004, 0.0, 35.96708071),
}
MONOISOTOPIC = {element: masses[0] for element, masses in MASSES.items()}
# Compositions other than averagine's that peptides and small molecules span: residue
# counts of nitrogen and sulfur scaled by these factors (hydrogen making up the mass).
VARIANTS = ({"N": 0.0, "S": 0.0}, {"N": 1.6, "S": 1.0}, {"N": 1.0, "S": 4.0})
# Shifts kept: enough for the envelope of 100 kDa; the rest carries nothing measurable.
LONGEST = 64
# Masses are binned this finely for the cache: the distribution changes by far less across one.
MASS_BIN = 5.0
# The isotopes' mass offsets change slowly with the mass (a 5 % step moves them by about
# 1e-4 u, less than another composition does): binned in ln(mass) this coarsely.
OFFSET_BIN = 0.05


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


def _product(polynomials: list[NDArray[np.float64]]) -> NDArray[np.float64]:
    """The product of polynomials in the shift, truncated to LONGEST terms."""
    result = np.zeros(LONGEST)
    result[0] = 1.0
    for polynomial in polynomials:
        result = np.convolve(result, polynomial)[:LONGEST]
    return result


def _powers(atoms: dict[str, int]) -> dict[str, NDArray[np.float64]]:
    return {element: _power(np.array(ABUNDANCE[element]), n) for element, n in atoms.items()}


def _distribution(atoms: dict[str, int]) -> NDArray[np.float64]:
    distribution = _product(list(_powers(atoms).values()))
    normalised: NDArray[np.float64] = distribution / distribution.sum()
    return normalised


def _mean_offsets(atoms: dict[str, int]) -> NDArray[np.float64]:
    """The mean mass offset (u) of each nominal shift from the monoisotopic mass: the first
    moment of the product of the elements' polynomials P_e^n (the sum over elements of
    n·Q_e·P_e^(n-1) times the others' P^n, Q_e the abundances times the isotopes' mass
    offsets) over the product itself."""
    powers = _powers(atoms)
    distribution = _product(list(powers.values()))
    moment = np.zeros(LONGEST)
    for element, n in atoms.items():
        if n == 0:
            continue
        abundance, masses = np.array(ABUNDANCE[element]), np.array(MASSES[element][:len(ABUNDANCE[element])])
        own = np.convolve(n * abundance * (masses - masses[0]), _power(abundance, n - 1))[:LONGEST]
        moment += _product([own] + [power for other, power in powers.items() if other != element])
    offsets: NDArray[np.float64] = np.divide(moment, distribution, out=np.arange(LONGEST, dtype=np.float64),
                                             where=distribution > 0.0)
    return offsets


def _molecule_mass(mass_bin: int) -> float:
    return max(mass_bin * MASS_BIN, MONOISOTOPIC["H"])


@lru_cache(maxsize=4096)
def _binned(mass_bin: int) -> tuple[float, ...]:
    return tuple(float(v) for v in _distribution(_atoms(_molecule_mass(mass_bin))))


@lru_cache(maxsize=4096)
def _binned_offsets(log_bin: int) -> tuple[tuple[float, ...], tuple[tuple[float, ...], ...]]:
    mass = max(math.exp(log_bin * OFFSET_BIN), MONOISOTOPIC["H"])
    offsets = _mean_offsets(_atoms(mass))
    deviations = [tuple((_mean_offsets(_atoms(mass, variant)) - offsets).tolist()) for variant in VARIANTS]
    return tuple(offsets.tolist()), tuple(deviations)


def isotope_distribution(mass: float) -> NDArray[np.float64]:
    """Relative abundances (summing to 1) of the monoisotopic peak and the +1, +2, ... shifts
    of an averagine molecule of neutral monoisotopic mass `mass` (u)."""
    return np.array(_binned(_bin(mass)))


def isotope_offsets(mass: float) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """The mean mass offset (u) of each shift from the monoisotopic mass of an averagine
    molecule of neutral mass `mass` (13C's 1.00335 per shift less the lighter 15N and 34S
    spacings), and how far each of VARIANTS moves them (a row a composition)."""
    offsets, deviations = _binned_offsets(int(round(math.log(max(mass, MONOISOTOPIC["H"])) / OFFSET_BIN)))
    return np.array(offsets), np.array(deviations)


def _bin(mass: float) -> int:
    return int(round(max(mass, 0.0) / MASS_BIN))
