"""Simulated spectra with known truth: gamma detectors and an Orbitrap mass analyser.

Gamma: lines of known energy and area, each with its Compton continuum (a plateau ending
in an edge) and a backscatter bump, on a falling environmental continuum; everything is
blurred with a known FWHM = sqrt(A + B E + C E^2), integrated over the channels of a
calibrated axis and drawn with Poisson noise from a seeded generator.

Orbitrap: isotope patterns of a few compounds, each peak a Gaussian of FWHM = k (m/z)^1.5,
sampled uniformly in frequency (so m/z goes as 1/f^2 and its spacing grows as (m/z)^1.5),
with Poisson noise; runs of zeros can be removed, leaving gaps in the axis.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
from scipy.special import erf, erfc

from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA

ELECTRON_MASS_KEV = 511.0
NEUTRON_MASS_SHIFT = 1.0033548  # 13C - 12C, Da
CARBON13 = 0.0107


@dataclass(frozen=True)
class Line:
    position: float
    area: float


@dataclass(frozen=True)
class Simulated:
    x: np.ndarray  # positions (keV or m/z), ascending
    counts: np.ndarray  # the Poisson draw
    expected: np.ndarray  # its expectation
    lines: tuple[Line, ...]
    resolution: tuple[float, ...]  # (A, B, C) of a detector, (k, 1.5) of the Orbitrap
    continuum: np.ndarray  # expected counts without the lines
    breaks: tuple[int, ...] = ()  # where the samples kept skip removed ones

    def fwhm(self, x):
        x = np.asarray(x, dtype=np.float64)
        if len(self.resolution) == 3:
            a, b, c = self.resolution
            return np.sqrt(a + b * x + c * x * x)
        k, p = self.resolution
        return k * x**p


# Natural-background lines (keV) with areas (counts) of a long germanium count: Pb X-rays,
# U and Th series, K-40, annihilation. 1120.3/1155.2 and 2204.1 are weak on purpose.
GAMMA_LINES = (
    (46.5, 4.0e3), (63.3, 3.0e3), (74.97, 9.0e3), (77.11, 1.5e4), (87.3, 5.0e3), (92.6, 4.0e3),
    (185.7, 6.0e3), (238.6, 3.0e4), (295.2, 1.2e4), (338.3, 6.0e3), (351.9, 2.2e4), (463.0, 2.5e3),
    (511.0, 1.5e4), (583.2, 2.0e4), (609.3, 2.5e4), (727.3, 5.0e3), (768.4, 3.0e3), (794.9, 2.5e3),
    (860.6, 2.5e3), (911.2, 1.3e4), (934.1, 2.0e3), (964.8, 3.0e3), (969.0, 8.0e3), (1120.3, 7.0e3),
    (1238.1, 3.5e3), (1377.7, 2.0e3), (1460.8, 3.0e4), (1588.2, 1.8e3), (1729.6, 1.6e3),
    (1764.5, 8.0e3), (1847.4, 1.2e3), (2204.1, 2.5e3), (2614.5, 1.2e4),
)
HPGE = (2.4, 6.0e-4, 1.0e-7)  # FWHM 1.55 keV at 50, 1.85 at 1000, 2.2 at 2700 keV
NAI = (4.0, 3.2, 1.0e-5)  # FWHM 7 % at 662 keV
SCINTILLATOR_LINES = ((122.1, 2.0e4), (356.0, 3.0e4), (661.7, 6.0e4), (1173.2, 2.5e4), (1460.8, 2.0e4),
                      (2614.5, 1.5e4))


def compton_edge(energy):
    return energy - energy / (1.0 + 2.0 * energy / ELECTRON_MASS_KEV)


def gamma_spectrum(lines=GAMMA_LINES, resolution=HPGE, channels=8192, gain=0.3663, offset=0.3,
                   compton_ratio=3.0, backscatter=0.04, environment=150.0, edge_smearing=0.01, seed=1,
                   with_lines=True, decay=400.0, nonlinearity=0.0, odd_even=0.0, calibration=None):
    """A germanium-like spectrum on an axis calibrated as E = offset + gain * channel, or by the
    polynomial `calibration` in the channel number (lowest power first) where one is given.

    Each line of area A adds compton_ratio * A counts of plateau up to its Compton edge and
    backscatter * A counts in a broad bump at E - edge; the environmental continuum falls
    exponentially, by e every `decay` keV. With with_lines False only the continua are drawn
    (no line itself). A line given as (energy, area, factor) is that factor wider than the law
    (X-ray, annihilation). `nonlinearity` is the relative spread of the channels' widths (an
    ADC's differential non-linearity), which scatters a long count far beyond its Poisson noise;
    `odd_even` how much wider the odd channels are than the even ones (and the even narrower).
    """
    calibration = (offset, gain) if calibration is None else calibration
    gain = calibration[1]  # the continua are drawn per keV at the nominal channel width
    edges = np.polynomial.polynomial.polyval(np.arange(channels + 1) - 0.5, calibration)
    x = np.polynomial.polynomial.polyval(np.arange(channels, dtype=np.float64), calibration)
    a, b, c = resolution

    def law(e):
        return np.sqrt(a + b * e + c * e * e)

    continuum = environment * gain * (0.1 + np.exp(-x / decay))
    peaks = np.zeros(channels)
    for energy, area, *broadening in lines:
        edge = compton_edge(energy)
        # Bound electrons' motion (Doppler broadening) and multiple scattering round a real
        # Compton edge over about a percent of its energy, on top of the detector resolution.
        width = math.hypot(law(edge) / FWHM_TO_SIGMA, edge_smearing * edge)
        # A plateau rising towards the edge (Klein-Nishina-like), its edge blurred by the detector.
        shape = (0.6 + 0.4 * (x / edge) ** 2) * 0.5 * erfc((x - edge) / (math.sqrt(2.0) * width))
        continuum += compton_ratio * area * shape / shape.sum()
        back = energy - edge
        bump = np.exp(-0.5 * ((x - back) / (0.08 * back + width)) ** 2)
        continuum += backscatter * area * bump / bump.sum()
        line_sigma = law(energy) * (broadening[0] if broadening else 1.0) / FWHM_TO_SIGMA
        cdf = 0.5 * (1.0 + erf((edges - energy) / (math.sqrt(2.0) * line_sigma)))
        peaks += area * np.diff(cdf)
    expected = continuum + (peaks if with_lines else 0.0)
    if nonlinearity:
        widths = 1.0 + nonlinearity * np.random.default_rng(seed + 1000).standard_normal(channels)
        expected = expected * np.maximum(widths, 0.0)
    if odd_even:
        expected = expected * (1.0 + odd_even * np.where(np.arange(channels) % 2 == 1, 1.0, -1.0))
    counts = np.random.default_rng(seed).poisson(expected).astype(np.float64)
    truth = tuple(Line(e, a) for e, a, *_ in lines) if with_lines else ()
    return Simulated(x, counts, expected, truth, tuple(resolution), continuum)


def scintillator_spectrum(seed=2):
    """A NaI-like spectrum: 1024 channels of 3 keV, FWHM 7 % at 662 keV."""
    return gamma_spectrum(SCINTILLATOR_LINES, NAI, channels=1024, gain=3.0, offset=1.5, compton_ratio=2.0,
                          environment=300.0, seed=seed)


# Th-232 lines (keV) as a small CsI(Tl) counter sees them: weak low lines, 911/969 one FWHM apart,
# and a strong 2614.5 far up a steep continuum.
THORIUM_LINES = ((238.6, 4.0e3), (338.3, 1.5e3), (583.2, 3.0e3), (911.2, 2.5e3), (969.0, 1.5e3), (2614.5, 1.2e4))
CSI = (0.0, 4.4, 0.0)  # FWHM = 2.1 sqrt(E): 8.2 % at 662 keV


def thorium_scintillator_spectrum(seed=1, nonlinearity=0.03):
    """A CsI-like Th-232 spectrum of about 2.4e5 counts: 1024 channels of 2.9 keV, a continuum
    falling by e every 150 keV, channels whose widths scatter by `nonlinearity`."""
    return gamma_spectrum(THORIUM_LINES, CSI, channels=1024, gain=2.9, offset=-10.0, compton_ratio=3.0,
                          environment=300.0, seed=seed, decay=150.0, nonlinearity=nonlinearity)


# A strong line with a quarter as strong one 2.2 FWHMs up its falling flank, where the box
# excess only falls more slowly (no maximum of its own), on the Compton edge of the weak line
# and among lines whose Compton knees a scintillator blurs to a line's width.
FLANK_LINES = ((238.6, 2.0e5), (328.0, 5.0e4), (583.2, 3.0e4), (911.2, 2.5e4), (2614.5, 3.0e4))
FLANK_LAW = (25.0, 5.3, 0.0)  # FWHM 15 % at 238 keV, 9 % at 662 keV


def flank_scintillator_spectrum(seed=1, lines=FLANK_LINES, odd_even=0.05):
    """A CsI-like spectrum of about 1.5e6 counts: 1024 channels of 3 keV on a continuum falling by
    e every 300 keV, channel widths scattered by 3 % and alternating by `odd_even` (an ADC's
    even/odd ripple)."""
    return gamma_spectrum(lines, FLANK_LAW, channels=1024, gain=3.0, offset=1.0, compton_ratio=3.0,
                          environment=1000.0, seed=seed, decay=300.0, nonlinearity=0.03, odd_even=odd_even)


# Compounds as (monoisotopic m/z, charge, number of carbons, total intensity). The last two
# make an overlapping pair: the M+1 of the first lies 0.06 from the second's M, under one FWHM.
COMPOUNDS = (
    (322.0481, 1, 12, 4.0e5),
    (445.1200, 1, 20, 6.0e5),
    (524.2649, 1, 25, 8.0e5),
    (622.0290, 1, 12, 5.0e5),
    (785.8426, 2, 66, 7.0e5),
    (842.5098, 1, 46, 6.0e5),
    (922.0098, 1, 18, 5.0e5),
)
DOUBLET = ((700.3000, 1, 36, 6.0e5), (701.3634, 1, 30, 4.0e5))
ORBITRAP_K = 3.0e-6  # FWHM = k (m/z)^1.5: resolving power 16700 at m/z 400


def isotope_pattern(mz, charge, carbons, total, isotopes=5):
    """(m/z, intensity) of the 13C isotope peaks of a compound (binomial abundances)."""
    out = []
    for i in range(isotopes):
        share = math.comb(carbons, i) * CARBON13**i * (1.0 - CARBON13) ** (carbons - i)
        out.append((mz + i * NEUTRON_MASS_SHIFT / charge, total * share))
    return out


def orbitrap_spectrum(compounds=COMPOUNDS + DOUBLET, k=ORBITRAP_K, low=300.0, high=950.0,
                      samples_per_fwhm=6.0, baseline=0.05, seed=3, remove_zeros=False, power=1.5, threshold=0.0):
    """An Orbitrap-like profile spectrum from `low` to `high` m/z.

    Sampling is uniform in frequency f = 1 / sqrt(m/z); with FWHM = k (m/z)^1.5 every peak
    then spans the same number of samples. `baseline` is the mean intensity per sample
    between peaks. Samples drawn below `threshold` are written as zero, as an instrument that
    keeps nothing below its threshold. With remove_zeros, runs of zeros are cut down to the zero
    at each end, as converters store profile data, which leaves gaps in the axis (`breaks`).
    `power` other than 1.5 gives FWHM = k (m/z)^power on the same grid (2: FT-ICR).
    """
    # dm/df = -2 (m/z)^1.5, so a FWHM of k (m/z)^1.5 spans k / 2 in f.
    step = 0.5 * k / samples_per_fwhm
    f = np.arange(1.0 / math.sqrt(high), 1.0 / math.sqrt(low), step)
    x = np.sort(1.0 / (f * f))
    d = np.abs(np.gradient(x))
    lines = []
    expected = np.full(len(x), baseline)
    for compound in compounds:
        for mz, intensity in isotope_pattern(*compound):
            if intensity < 2.0e3 or not low < mz < high:
                continue
            sigma = k * mz**power / FWHM_TO_SIGMA
            expected += intensity * d * np.exp(-0.5 * ((x - mz) / sigma) ** 2) / (sigma * math.sqrt(2.0 * math.pi))
            lines.append(Line(mz, intensity))
    counts = np.random.default_rng(seed).poisson(expected).astype(np.float64)
    if threshold:
        counts[counts < threshold] = 0.0
    breaks = ()
    if remove_zeros:
        zero = counts == 0
        keep = ~zero | ~(np.concatenate(([True], zero[:-1])) & np.concatenate((zero[1:], [True])))
        x, counts, expected = x[keep], counts[keep], expected[keep]
        breaks = tuple(int(i) + 1 for i in np.flatnonzero(np.diff(np.flatnonzero(keep)) > 1))
    return Simulated(x, counts, expected, tuple(sorted(lines, key=lambda line: line.position)), (k, power),
                     np.full(len(x), baseline), breaks)


def tof_spectrum(peaks=150, resolving_power=8000.0, low=100.0, high=3000.0, samples=80000, excess_noise=2.5,
                 scale=1.37, seed=5):
    """A time-of-flight-like spectrum of intensities (not counts): `peaks` Gaussians of FWHM =
    m / resolving_power at random m/z with heights spread over three decades, on a falling
    baseline, sampled uniformly in flight time (m/z as its square: the samples per FWHM grow
    as sqrt(m/z)), with noise `excess_noise` times that of counts, scaled by `scale`."""
    rng = np.random.default_rng(seed)
    x = np.linspace(math.sqrt(low), math.sqrt(high), samples) ** 2
    centres = np.sort(rng.uniform(low * 1.2, high * 0.97, peaks))
    heights = 10.0 ** rng.uniform(2.0, 4.5, peaks)
    expected = 40.0 + 200.0 * np.exp(-x / 800.0)
    for centre, height in zip(centres, heights):
        sigma = centre / resolving_power / FWHM_TO_SIGMA
        expected = expected + height * np.exp(-0.5 * ((x - centre) / sigma) ** 2)
    noisy = np.maximum(expected + excess_noise * np.sqrt(expected) * rng.standard_normal(samples), 0.0)
    areas = heights * centres / resolving_power / FWHM_TO_SIGMA * math.sqrt(2.0 * math.pi) / np.gradient(x)[
        np.searchsorted(x, centres)]
    return Simulated(x, scale * noisy, scale * expected,
                     tuple(Line(float(c), float(a)) for c, a in zip(centres, scale * areas)),
                     (1.0 / resolving_power, 1.0), np.full(samples, 40.0))
