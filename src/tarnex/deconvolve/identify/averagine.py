"""The isotope distribution expected of a peptide-like molecule of a given mass (averagine).

Averagine is the average amino acid residue, C4.9384 H7.7583 N1.3577 O1.4773 S0.0417 at
111.1254 u (Senko, Beu and McLafferty, J. Am. Soc. Mass Spectrom. 6, 229-233, 1995). A
molecule of mass M is taken as M/111.1254 residues with the atom counts rounded (hydrogen
making up the rest), and its distribution over nominal isotope shifts is the product of the
elements' abundance polynomials, raised to their atom counts.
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


def _atoms(mass: float) -> dict[str, int]:
    """Whole atom counts of a residue-like molecule of `mass`, hydrogen absorbing the rounding."""
    residues = mass / AVERAGINE_MASS
    atoms = {element: int(round(residues * count)) for element, count in RESIDUE.items() if element != "H"}
    heavy = sum(MONOISOTOPIC[element] * n for element, n in atoms.items())
    atoms["H"] = max(0, int(round((mass - heavy) / MONOISOTOPIC["H"])))
    return atoms


@lru_cache(maxsize=4096)
def _binned(mass_bin: int) -> tuple[float, ...]:
    distribution = np.zeros(LONGEST)
    distribution[0] = 1.0
    for element, n in _atoms(max(mass_bin * MASS_BIN, MONOISOTOPIC["H"])).items():
        distribution = np.convolve(distribution, _power(np.array(ABUNDANCE[element]), n))[:LONGEST]
    return tuple(float(v) for v in distribution / distribution.sum())


def isotope_distribution(mass: float) -> NDArray[np.float64]:
    """Relative abundances (summing to 1) of the monoisotopic peak and the +1, +2, ... shifts
    of an averagine molecule of neutral monoisotopic mass `mass` (u)."""
    return np.array(_binned(int(round(max(mass, 0.0) / MASS_BIN))))
