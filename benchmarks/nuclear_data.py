"""The lines the simulated corpus draws its sources from: common calibration and check sources,
two natural decay chains, ambient background and X-ray fluorescence lines.

Energies (keV) and emission probabilities (per 100 decays) are rounded values of the evaluated
decay data every gamma-spectrometry handbook lists (NNDC/DDEP), and the K and L X-ray energies
of the usual X-ray tables; this table is written here, apart from the tool's own line table, so
that the corpus' truth does not come from the program it judges. Weak lines (below about 1 %)
are left out: they neither make nor break a spectrum's judgement.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

ANNIHILATION = 510.999


@dataclass(frozen=True)
class Source:
    """A radioactive source: its photon lines (energy, emission per 100 decays, emitter), the
    names a spectroscopist may give it, the elements whose X-rays it emits, and the pairs of
    lines emitted in one cascade (which sum in the detector)."""

    name: str
    lines: tuple[tuple[float, float, str], ...]
    members: frozenset[str] = field(default_factory=frozenset)  # other acceptable names: daughters of a chain
    xray_elements: frozenset[str] = field(default_factory=frozenset)
    cascades: tuple[tuple[float, float], ...] = ()

    @property
    def names(self) -> frozenset[str]:
        return self.members | {self.name}


def _source(name: str, lines: list[tuple[Any, ...]], *,
            members: tuple[str, ...] = (), xrays: tuple[str, ...] = (),
            cascades: tuple[tuple[float, float], ...] = ()) -> Source:
    """A source from (energy, intensity[, emitter]) rows; the emitter defaults to the source."""
    full = tuple((float(e), float(i), str(rest[0]) if rest else name) for e, i, *rest in lines)
    return Source(name, full, frozenset(members), frozenset(xrays), cascades)


TH232_CHAIN = ("Th-232", "Ra-228", "Ac-228", "Th-228", "Ra-224", "Rn-220", "Pb-212", "Bi-212", "Tl-208")
RA226_CHAIN = ("Ra-226", "Rn-222", "Pb-214", "Bi-214", "Po-214")

SOURCES: dict[str, Source] = {s.name: s for s in [
    _source("Co-57", [(14.413, 9.16), (122.061, 85.60), (136.474, 10.68), (6.400, 49.4, "Fe-K"), (7.058, 6.8, "Fe-K")],
            xrays=("Fe",)),
    _source("Co-60", [(1173.228, 99.85), (1332.492, 99.98)], cascades=((1173.228, 1332.492),)),
    _source("Na-22", [(ANNIHILATION, 180.7, "annihilation"), (1274.537, 99.94)], cascades=((ANNIHILATION, 1274.537),)),
    _source("Cs-137", [(661.657, 85.10), (31.817, 1.99, "Ba-K"), (32.194, 3.64, "Ba-K"), (36.4, 1.35, "Ba-K")],
            xrays=("Ba",)),
    _source("Ba-133", [(53.162, 2.14), (79.614, 2.65), (80.998, 32.9), (276.400, 7.16), (302.851, 18.34),
                       (356.013, 62.05), (383.849, 8.94), (30.625, 34.9, "Cs-K"), (30.973, 64.5, "Cs-K"),
                       (34.99, 23.4, "Cs-K"), (35.82, 5.8, "Cs-K")],
            xrays=("Cs",), cascades=((80.998, 356.013), (80.998, 302.851))),
    _source("Eu-152", [(121.782, 28.53), (244.697, 7.55), (344.279, 26.59), (411.117, 2.24), (443.965, 2.83),
                       (778.905, 12.93), (867.380, 4.23), (964.057, 14.51), (1085.837, 10.11), (1089.737, 1.73),
                       (1112.076, 13.67), (1212.948, 1.42), (1299.142, 1.63), (1408.013, 20.87),
                       (39.522, 20.8, "Sm-K"), (40.118, 37.7, "Sm-K"), (45.4, 11.8, "Sm-K"), (46.58, 3.0, "Sm-K")],
            xrays=("Sm", "Gd"), cascades=((121.782, 1408.013), (121.782, 244.697), (344.279, 778.905))),
    _source("Am-241", [(59.541, 35.92), (26.345, 2.27), (11.871, 0.85, "Np-L"), (13.946, 13.0, "Np-L"),
                       (17.751, 18.6, "Np-L"), (20.784, 4.8, "Np-L")],
            xrays=("Np",)),
    _source("Mn-54", [(834.848, 99.98)]),
    _source("Zn-65", [(1115.539, 50.04), (ANNIHILATION, 2.84, "annihilation"), (8.041, 34.6, "Cu-K")], xrays=("Cu",)),
    _source("Y-88", [(898.042, 93.7), (1836.063, 99.2), (14.165, 51.0, "Sr-K"), (15.84, 8.9, "Sr-K")],
            xrays=("Sr",), cascades=((898.042, 1836.063),)),
    _source("Cd-109", [(88.034, 3.64), (21.990, 29.5, "Ag-K"), (22.163, 55.7, "Ag-K"), (24.94, 14.9, "Ag-K"),
                       (25.46, 3.4, "Ag-K")],
            xrays=("Ag",)),
    _source("Cs-134", [(604.721, 97.62), (795.864, 85.46), (569.331, 15.37), (801.953, 8.69), (563.246, 8.34),
                       (1365.185, 3.02), (475.365, 1.48), (1038.610, 1.0)],
            cascades=((604.721, 795.864),)),
    _source("I-131", [(364.490, 81.5), (636.989, 7.16), (284.305, 6.12), (80.185, 2.62), (722.911, 1.77),
                      (29.779, 2.6, "Xe-K"), (29.458, 1.4, "Xe-K")],
            xrays=("Xe",)),
    _source("Th-232", [(238.632, 43.6, "Pb-212"), (300.087, 3.18, "Pb-212"), (338.320, 11.27, "Ac-228"),
                       (911.204, 25.8, "Ac-228"), (968.971, 15.8, "Ac-228"), (964.766, 4.99, "Ac-228"),
                       (794.947, 4.25, "Ac-228"), (209.253, 3.89, "Ac-228"), (129.065, 2.42, "Ac-228"),
                       (463.004, 4.40, "Ac-228"), (1588.19, 3.22, "Ac-228"), (240.986, 4.10, "Ra-224"),
                       (583.187, 30.6, "Tl-208"), (2614.511, 35.85, "Tl-208"), (510.77, 8.1, "Tl-208"),
                       (860.557, 4.5, "Tl-208"), (277.371, 2.4, "Tl-208"), (727.330, 6.67, "Bi-212"),
                       (1620.50, 1.47, "Bi-212"), (72.805, 6.3, "Pb-K"), (74.969, 10.5, "Pb-K"),
                       (84.94, 4.8, "Pb-K")],
            members=TH232_CHAIN, xrays=("Pb", "Bi", "Tl"), cascades=((583.187, 2614.511),)),
    _source("Ra-226", [(186.211, 3.64), (53.228, 1.07, "Pb-214"), (241.997, 7.27, "Pb-214"), (295.224, 18.42, "Pb-214"),
                       (351.932, 35.60, "Pb-214"), (609.312, 45.49, "Bi-214"), (665.453, 1.53, "Bi-214"),
                       (768.356, 4.89, "Bi-214"), (806.174, 1.26, "Bi-214"), (934.061, 3.10, "Bi-214"),
                       (1120.287, 14.91, "Bi-214"), (1155.19, 1.63, "Bi-214"), (1238.111, 5.83, "Bi-214"),
                       (1281.0, 1.43, "Bi-214"), (1377.669, 3.99, "Bi-214"), (1401.50, 1.33, "Bi-214"),
                       (1407.98, 2.39, "Bi-214"), (1509.228, 2.13, "Bi-214"), (1729.595, 2.84, "Bi-214"),
                       (1764.494, 15.31, "Bi-214"), (1847.42, 2.03, "Bi-214"), (2118.55, 1.16, "Bi-214"),
                       (2204.21, 4.91, "Bi-214"), (2447.86, 1.55, "Bi-214"), (74.815, 6.3, "Bi-K"),
                       (77.108, 10.8, "Bi-K"), (87.2, 4.9, "Bi-K")],
            members=RA226_CHAIN, xrays=("Bi", "Pb", "Po"), cascades=((609.312, 1120.287),)),
]}

# Ambient background: potassium in the room, and lead X-rays fluoresced in a shield.
K40 = _source("K-40", [(1460.820, 10.66)])
LEAD_FLUORESCENCE = ((72.805, 60.0), (74.969, 100.0), (84.94, 35.0), (87.3, 9.0))  # relative intensities

# X-ray fluorescence: element -> (line, energy keV, intensity relative to the strongest line of
# its shell). Kα is the 2:1 weighted mean of Kα1 and Kα2, closer than any detector resolves.
XRF_LINES: dict[str, tuple[tuple[str, float, float], ...]] = {
    "S": (("Ka", 2.308, 1.0), ("Kb", 2.464, 0.06)),
    "Cl": (("Ka", 2.622, 1.0), ("Kb", 2.816, 0.08)),
    "K": (("Ka", 3.313, 1.0), ("Kb", 3.590, 0.11)),
    "Ca": (("Ka", 3.691, 1.0), ("Kb", 4.013, 0.13)),
    "Ti": (("Ka", 4.509, 1.0), ("Kb", 4.932, 0.135)),
    "V": (("Ka", 4.950, 1.0), ("Kb", 5.427, 0.135)),
    "Cr": (("Ka", 5.412, 1.0), ("Kb", 5.947, 0.135)),
    "Mn": (("Ka", 5.895, 1.0), ("Kb", 6.490, 0.135)),
    "Fe": (("Ka", 6.400, 1.0), ("Kb", 7.058, 0.135)),
    "Co": (("Ka", 6.925, 1.0), ("Kb", 7.649, 0.135)),
    "Ni": (("Ka", 7.472, 1.0), ("Kb", 8.265, 0.136)),
    "Cu": (("Ka", 8.041, 1.0), ("Kb", 8.905, 0.137)),
    "Zn": (("Ka", 8.631, 1.0), ("Kb", 9.572, 0.138)),
    "As": (("Ka", 10.532, 1.0), ("Kb", 11.726, 0.15)),
    "Se": (("Ka", 11.207, 1.0), ("Kb", 12.496, 0.155)),
    "Br": (("Ka", 11.907, 1.0), ("Kb", 13.291, 0.16)),
    "Rb": (("Ka", 13.375, 1.0), ("Kb", 14.961, 0.17)),
    "Sr": (("Ka", 14.142, 1.0), ("Kb", 15.836, 0.175)),
    "Zr": (("Ka", 15.744, 1.0), ("Kb", 17.668, 0.185)),
    "Mo": (("Ka", 17.443, 1.0), ("Kb", 19.608, 0.19)),
    "Ag": (("Ka", 22.103, 1.0), ("Kb", 24.942, 0.21)),
    "Sn": (("Ka", 25.193, 1.0), ("Kb", 28.486, 0.22)),
    "Ba": (("La", 4.466, 1.0), ("Lb", 4.828, 0.6)),
    "W": (("La", 8.398, 1.0), ("Lb", 9.672, 0.7), ("Lg", 11.286, 0.1)),
    "Au": (("La", 9.713, 1.0), ("Lb", 11.442, 0.7), ("Lg", 13.381, 0.1)),
    "Hg": (("La", 9.989, 1.0), ("Lb", 11.823, 0.7)),
    "Pb": (("Ll", 9.185, 0.05), ("La", 10.551, 1.0), ("Lb", 12.614, 0.75), ("Lg", 14.764, 0.1)),
    "Bi": (("La", 10.839, 1.0), ("Lb", 13.024, 0.75)),
}
# The anodes of X-ray tubes whose characteristic lines excite a sample (and scatter off it).
TUBE_ANODES = ("Mo", "Ag")
