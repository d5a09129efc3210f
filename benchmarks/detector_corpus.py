"""A simulated corpus of detector spectra whose truth is known: every kind of detector the tool
meets, at random resolutions, calibrations, channel counts, counts and sources.

Spectrum j of a kind is drawn from its own generator, seeded by (seed, kind, j), so that any
subset of kinds or count of spectra draws the same spectra as the whole corpus. Every range
the draws come from is in `KINDS` and the constants below it, fixed before the tool's judgement
is changed and not to be tuned to its results.

A gamma spectrum holds, per source line: a photopeak (Gaussian, the detector's law FWHM^2 =
A + B E + C E^2; annihilation Doppler-broadened), its Compton continuum (Klein-Nishina, with a
share scattered more than once filling the valley up to the photopeak), a backscatter bump, the
escape of the detector's K X-rays, single and double escape above 1022 keV, and the sum peaks of
cascades; then ambient background (a falling continuum, K-40, lead X-rays fluoresced in a
shield), electronic noise rising towards a low-energy threshold, and the threshold itself. An
X-ray fluorescence spectrum (silicon drift) holds a sample's element lines, the tube's lines
scattered elastically (lines) and by Compton (a broad bump), silicon escape and pile-up sum peaks
on a scattered continuum. Counts are Poisson draws of the expected spectrum scaled to a total.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import TypeVar

import numpy as np
from numpy.typing import NDArray
from scipy.special import ndtr

if __package__:
    from .nuclear_data import ANNIHILATION, K40, LEAD_FLUORESCENCE, SOURCES, TUBE_ANODES, XRF_LINES, Source
else:  # run as a script: benchmarks/ is the first entry of sys.path
    from nuclear_data import ANNIHILATION, K40, LEAD_FLUORESCENCE, SOURCES, TUBE_ANODES, XRF_LINES, Source

Range = tuple[float, float]
T = TypeVar("T")
FWHM_PER_SIGMA = 2.0 * math.sqrt(2.0 * math.log(2.0))
ELECTRON_MASS = 510.999  # keV

GAMMA_SOURCES = ("Co-57", "Co-60", "Na-22", "Cs-137", "Ba-133", "Eu-152", "Am-241", "Mn-54", "Zn-65", "Y-88",
                 "Cd-109", "Cs-134", "I-131", "Th-232", "Ra-226")
LOW_ENERGY_SOURCES = ("Co-57", "Ba-133", "Eu-152", "Am-241", "Cd-109", "Cs-137", "I-131")


@dataclass(frozen=True)
class Kind:
    """The ranges a kind of detector's spectra are drawn from (energies in keV)."""

    name: str
    reference: float  # the energy the resolution range is given at
    fwhm: Range  # FWHM at the reference energy
    noise_share: Range  # share of FWHM^2 at the reference from A (electronic noise)
    drift_share: Range  # share from C E^2 (charge collection, non-proportionality); B takes the rest
    top: Range  # the top of the axis
    channels: tuple[int, ...]
    threshold: Range  # the low-energy threshold
    window: Range  # low energies absorbed before the crystal: transmission exp(-(window / E)^3)
    thickness: Range  # absorption in the crystal: 1 - exp(-(thickness / E)^power)
    power: float
    half_photofraction: Range  # where half the photons absorbed give their full energy
    single_escape: Range  # single escape / photopeak at 2614 keV
    double_escape: Range
    escape_xrays: tuple[tuple[float, float, str], ...]  # the crystal's K X-rays: (energy, K edge, element)
    escape_ratio: Range  # X-ray escape / photopeak just above the K edge
    sources: tuple[str, ...] = ()  # none: X-ray fluorescence

    @property
    def elements(self) -> frozenset[str]:
        return frozenset(element for _, _, element in self.escape_xrays)


GERMANIUM_XRAYS = ((9.886, 11.103, "Ge"),)
KINDS: dict[str, Kind] = {k.name: k for k in [
    Kind("germanium", 1332.5, (1.6, 2.4), (0.10, 0.35), (0.0, 0.20), (1600, 3200), (4096, 8192, 16384), (5, 40),
         (12, 30), (600, 1500), 1.2, (250, 450), (0.10, 0.30), (0.05, 0.20), GERMANIUM_XRAYS, (0.02, 0.06),
         GAMMA_SOURCES),
    Kind("planar germanium", 122.0, (0.45, 0.65), (0.05, 0.25), (0.0, 0.10), (150, 700), (2048, 4096, 8192), (2, 8),
         (1.5, 4), (150, 250), 1.2, (80, 150), (0.3, 0.5), (0.3, 0.5), GERMANIUM_XRAYS, (0.06, 0.15),
         LOW_ENERGY_SOURCES),
    Kind("CdTe/CZT", 122.0, (1.1, 2.4), (0.05, 0.30), (0.20, 0.60), (100, 800), (512, 1024, 2048, 4096), (3, 10),
         (1.5, 3), (60, 120), 1.2, (60, 120), (0.4, 0.6), (0.4, 0.6),
         ((23.17, 26.71, "Cd"), (27.47, 31.81, "Te")), (0.15, 0.35), LOW_ENERGY_SOURCES),
    Kind("LaBr3", 661.7, (17.0, 23.0), (0.0, 0.05), (0.05, 0.30), (1500, 3200), (512, 1024, 2048, 4096), (15, 60),
         (15, 30), (400, 900), 1.2, (300, 700), (0.10, 0.20), (0.03, 0.08),
         ((33.44, 38.92, "La"), (11.92, 13.47, "Br")), (0.08, 0.20), GAMMA_SOURCES),
    Kind("NaI", 661.7, (41.0, 53.0), (0.0, 0.05), (0.0, 0.20), (1500, 3200), (256, 512, 1024, 2048, 16384), (15, 60),
         (15, 30), (500, 1200), 1.2, (400, 900), (0.05, 0.15), (0.02, 0.06), ((28.61, 33.17, "I"),), (0.08, 0.20),
         GAMMA_SOURCES),
    Kind("CsI", 661.7, (40.0, 56.0), (0.0, 0.10), (0.0, 0.20), (1500, 3200), (256, 512, 1024, 2048), (15, 60),
         (15, 30), (200, 500), 1.2, (150, 350), (0.20, 0.40), (0.05, 0.15),
         ((30.97, 35.99, "Cs"), (28.61, 33.17, "I")), (0.10, 0.25), GAMMA_SOURCES),
    Kind("BGO", 661.7, (60.0, 79.0), (0.0, 0.05), (0.0, 0.15), (1500, 3200), (256, 512, 1024, 2048), (15, 60),
         (15, 30), (800, 2000), 1.2, (800, 1800), (0.02, 0.06), (0.01, 0.03), ((77.1, 90.53, "Bi"),), (0.05, 0.12),
         GAMMA_SOURCES),
    Kind("silicon drift", 5.9, (0.122, 0.175), (0.35, 0.60), (0.0, 0.02), (10, 40), (1024, 2048, 4096), (0.4, 1.2),
         (0.8, 1.5), (8, 14), 2.8, (200, 400), (0.0, 0.0), (0.0, 0.0), ((1.740, 1.839, "Si"),), (0.03, 0.06)),
]}

TOTAL_COUNTS: Range = (1e3, 1e8)  # drawn log-uniform
OFFSET_CHANNELS: Range = (-10.0, 10.0)  # the energy offset, in channels of the nominal gain
NON_LINEARITY: Range = (-0.02, 0.02)  # the quadratic term's share of the top energy
UNCALIBRATED = 0.10  # chance that the file has no energy calibration
MISCALIBRATED = 0.10  # chance that the file's gain is off by GAIN_ERROR (either sign)
GAIN_ERROR: Range = (0.003, 0.015)
FILE_LAW_TRUE = 0.35  # chance that the file states the true resolution ($SHAPE_CAL) ...
FILE_LAW_WRONG = 0.15  # ... or another kind's
SOURCE_COUNT = ((1, 0.6), (2, 0.3), (3, 0.1))  # (sources mixed, chance)
SOURCE_STRENGTHS: Range = (0.1, 1.0)  # relative, drawn log-uniform
BACKGROUND_SHARE: Range = (0.02, 0.5)  # of the counts: ambient continuum, K-40, shield X-rays
K40_CHANCE, K40_SHARE = 0.5, (0.002, 0.02)  # K-40's share of the background
LEAD_CHANCE, LEAD_SHARE = 0.4, (0.002, 0.03)  # lead X-rays' share of the background
NOISE_SHARE: Range = (0.0, 0.15)  # electronic noise above the threshold, share of the counts
NOISE_SCALE: Range = (1.0, 4.0)  # its falling scale, in thresholds
MULTIPLE_SCATTER: Range = (0.05, 0.20)  # share of a Compton continuum scattered more than once
BACKSCATTER: Range = (0.002, 0.03)  # backscatter bump / photons absorbed, lines above 150 keV
BACKSCATTER_WIDTH: Range = (0.12, 0.20)  # its FWHM / energy (the spread of angles)
PHOTOFRACTION_POWER: Range = (1.3, 2.0)
SUM_GEOMETRY: Range = (0.003, 0.1)  # the solid-angle fraction that sums a cascade, log-uniform
DOPPLER_FWHM: Range = (2.0, 2.6)  # keV added in quadrature to annihilation's width
# X-ray fluorescence
TUBE_CHANCE = 0.7  # an X-ray tube's lines excite the sample; otherwise a monochromatic beam
BEAM_ENERGY: Range = (10.0, 30.0)
XRF_ELEMENTS = (2, 6)  # elements in a sample, inclusive
ELEMENT_WEIGHTS: Range = (0.01, 1.0)  # log-uniform
SCATTER_SHARE: Range = (0.2, 3.0)  # elastic scatter / all the sample's lines
COMPTON_SCATTER: Range = (0.5, 3.0)  # Compton scatter peak / elastic
COMPTON_ANGLE: Range = (90.0, 135.0)  # degrees
COMPTON_PROFILE: Range = (0.015, 0.035)  # FWHM / energy of the Compton-scattered peak
PILE_UP: Range = (1e-4, 5e-3)  # sum peaks: 2 L1 = PILE_UP * A1 * A1 / all lines
XRF_CONTINUUM_SHARE: Range = (0.05, 0.4)
MIN_FEATURE_RATIO = 1e-3  # escape and sum peaks weaker than this share of their line are left out


# ---------------------------------------------------------------------------------- truth


@dataclass(frozen=True)
class Line:
    """A true line or another simulated feature, on the file's channels."""

    channel: float
    fwhm: float  # its own FWHM, channels (the law's, or broader)
    area: float  # expected counts
    label: str


@dataclass
class Simulated:
    kind: str
    index: int
    counts: NDArray[np.float64]
    expected: NDArray[np.float64]  # the Poisson means the counts are drawn from
    total: float  # the counts asked for (the expected sum)
    calibration: tuple[float, float, float]  # the true energy (keV) of each channel position: c0 + c1 ch + c2 ch^2
    law: tuple[float, float, float]  # the true A, B, C (keV^2, keV, 1)
    file_calibration: tuple[float, float, float] | None  # what the file states
    file_law: tuple[float, float, float] | None  # FWHM in channels, as the file states it
    threshold: float  # keV
    lines: list[Line]  # emitted photon lines: what a run must find
    features: list[Line]  # backscatter, escape, sum and scatter peaks: a peak there is no false one
    sources: list[Source]  # the sources (their names); empty for X-ray fluorescence
    elements: frozenset[str]  # elements whose X-rays are in the spectrum (sample, source, shield, crystal)
    sample: frozenset[str] = field(default_factory=frozenset)  # X-ray fluorescence: the sample's elements
    live_time: float = 0.0
    real_time: float = 0.0

    @property
    def channels(self) -> int:
        return len(self.counts)

    def energy(self, channel: NDArray[np.float64] | float) -> NDArray[np.float64]:
        c0, c1, c2 = self.calibration
        return np.asarray(c0 + c1 * np.asarray(channel) + c2 * np.asarray(channel) ** 2, dtype=np.float64)

    def fwhm_channels(self, channel: NDArray[np.float64] | float) -> NDArray[np.float64]:
        """The true law's FWHM in channels."""
        _, c1, c2 = self.calibration
        return fwhm_kev(self.law, self.energy(channel)) / (c1 + 2.0 * c2 * np.asarray(channel))

    @property
    def threshold_channel(self) -> float:
        return float(channel_of(self.calibration, self.threshold))

    @property
    def names(self) -> frozenset[str]:
        """Names that are right for this spectrum: its sources and their chains, K-40 of the background."""
        names = frozenset().union(*(s.names for s in self.sources)) if self.sources else frozenset()
        return names | ({K40.name} if any(line.label == K40.name for line in self.lines) else frozenset())

    @property
    def annihilation(self) -> bool:
        return any(line.label == "annihilation" for line in self.lines)


def fwhm_kev(law: tuple[float, float, float], energy: NDArray[np.float64] | float) -> NDArray[np.float64]:
    a, b, c = law
    e = np.maximum(np.asarray(energy, dtype=np.float64), 0.0)
    return np.sqrt(a + b * e + c * e * e)


def channel_of(calibration: tuple[float, float, float], energy: NDArray[np.float64] | float) -> NDArray[np.float64]:
    """The channel position of an energy: the root of the calibration quadratic near the linear one."""
    c0, c1, c2 = calibration
    rise = np.asarray(energy, dtype=np.float64) - c0
    return 2.0 * rise / (c1 + np.sqrt(np.maximum(c1 * c1 + 4.0 * c2 * rise, 0.0)))


# ---------------------------------------------------------------------------------- drawing


class Draw:
    """A spectrum's generator, with the kinds of draw the ranges above ask for."""

    def __init__(self, seed: int, kind: str, index: int) -> None:
        self.rng = np.random.default_rng([seed, list(KINDS).index(kind), index])

    def uniform(self, bounds: Range) -> float:
        return float(self.rng.uniform(*bounds))

    def log_uniform(self, bounds: Range) -> float:
        return float(math.exp(self.rng.uniform(math.log(bounds[0]), math.log(bounds[1]))))

    def chance(self, p: float) -> bool:
        return bool(self.rng.random() < p)

    def choice(self, options: Sequence[T]) -> T:
        return options[int(self.rng.integers(len(options)))]

    def signed(self, bounds: Range) -> float:
        return self.uniform(bounds) * (1.0 if self.chance(0.5) else -1.0)


def draw_law(kind: Kind, draw: Draw) -> tuple[float, float, float]:
    """A, B, C with the kind's FWHM at its reference energy, shared as drawn."""
    square = draw.uniform(kind.fwhm) ** 2
    noise, drift = draw.uniform(kind.noise_share), draw.uniform(kind.drift_share)
    statistics = max(1.0 - noise - drift, 0.0)
    return (noise * square, statistics * square / kind.reference, drift * square / kind.reference ** 2)


def draw_calibration(top: float, channels: int, draw: Draw) -> tuple[float, float, float]:
    nominal = top / channels
    c0 = draw.uniform(OFFSET_CHANNELS) * nominal
    c2 = draw.uniform(NON_LINEARITY) * top / channels ** 2
    return (c0, (top - c0 - c2 * channels ** 2) / channels, c2)


# ---------------------------------------------------------------------------------- the expected spectrum


class Expected:
    """The expected counts of every channel, built up component by component, with the truth."""

    def __init__(self, calibration: tuple[float, float, float], law: tuple[float, float, float], channels: int) -> None:
        self.calibration, self.law = calibration, law
        position = np.arange(channels + 1, dtype=np.float64) - 0.5
        c0, c1, c2 = calibration
        self.edges = c0 + c1 * position + c2 * position ** 2  # keV at each channel's edges
        self.centres = 0.5 * (self.edges[1:] + self.edges[:-1])
        self.widths = np.diff(self.edges)
        self.counts = np.zeros(channels)
        self.lines: list[tuple[float, float, float, str]] = []  # (keV, FWHM keV, area, label)
        self.features: list[tuple[float, float, float, str]] = []

    def fwhm(self, energy: float) -> float:
        return float(fwhm_kev(self.law, energy))

    def gaussian(self, energy: float, area: float, fwhm: float, label: str, true_line: bool) -> None:
        if area <= 0.0 or energy <= 0.0:
            return
        sigma = fwhm / FWHM_PER_SIGMA
        self.counts += area * np.diff(ndtr((self.edges - energy) / sigma))
        (self.lines if true_line else self.features).append((energy, fwhm, area, label))

    def density(self, values: NDArray[np.float64], area: float) -> None:
        """A continuum given as a density at the channel centres, scaled to `area` over its whole
        range (values must cover it on the centres, so a continuum cut by the axis keeps its scale)."""
        self.counts += area * values * self.widths

    def smeared_step(self, energy: float) -> NDArray[np.float64]:
        """1 well below `energy`, 0 well above, smeared by the resolution there."""
        return ndtr((energy - self.centres) / max(self.fwhm(energy) / FWHM_PER_SIGMA, 1e-9))


def compton(expected: Expected, energy: float, area: float, multiple: float) -> None:
    """A line's Compton continuum (Klein-Nishina, normalised on its own range) and the share
    scattered more than once, flat from the Compton edge to the photopeak."""
    alpha = energy / ELECTRON_MASS
    edge = energy * 2.0 * alpha / (1.0 + 2.0 * alpha)

    def klein_nishina(t: NDArray[np.float64]) -> NDArray[np.float64]:
        s = np.clip(t / energy, 0.0, edge / energy)
        return 2.0 + s * s / (alpha * alpha * (1.0 - s) ** 2) + s / (1.0 - s) * (s - 2.0 / alpha)

    grid = np.linspace(0.0, edge, 2001)
    norm = float(np.sum(klein_nishina(grid)) * (edge / 2000.0))
    t = expected.centres
    inside = (t > 0.0).astype(np.float64)
    expected.density(klein_nishina(t) * inside * expected.smeared_step(edge) / norm, area * (1.0 - multiple))
    valley = (1.0 - expected.smeared_step(edge)) * expected.smeared_step(energy) / (energy - edge)
    expected.density(valley, area * multiple)


@dataclass(frozen=True)
class Detector:
    """One spectrum's drawn detector response, beside the kind it is drawn from."""

    kind: Kind
    window: float
    thickness: float
    half_photofraction: float
    photofraction_power: float
    single_escape: float
    double_escape: float
    escape_ratio: float

    def absorbed(self, energy: float) -> float:
        """The share of photons of this energy absorbed in the crystal (after the window)."""
        return math.exp(-(self.window / energy) ** 3) * (1.0 - math.exp(-(self.thickness / energy) ** self.kind.power))

    def photofraction(self, energy: float) -> float:
        return 1.0 / (1.0 + (energy / self.half_photofraction) ** self.photofraction_power)

    def full_energy(self, energy: float) -> float:
        return self.absorbed(energy) * self.photofraction(energy)

    def pair_escape(self, energy: float) -> tuple[float, float]:
        if energy <= 2.0 * ELECTRON_MASS + 10.0:
            return 0.0, 0.0
        scale = ((energy - 2.0 * ELECTRON_MASS) / (2614.5 - 2.0 * ELECTRON_MASS)) ** 1.5
        return self.single_escape * scale, self.double_escape * scale

    def xray_escape(self, energy: float) -> list[tuple[float, float, str]]:
        """(escape peak energy, share of the photopeak, element) of each K X-ray that can escape."""
        return [(energy - xray, self.escape_ratio * (edge / energy) ** 1.5, element)
                for xray, edge, element in self.kind.escape_xrays if energy > edge]


def draw_detector(kind: Kind, draw: Draw) -> Detector:
    return Detector(kind, draw.uniform(kind.window), draw.uniform(kind.thickness), draw.uniform(kind.half_photofraction),
                    draw.uniform(PHOTOFRACTION_POWER), draw.uniform(kind.single_escape),
                    draw.uniform(kind.double_escape), draw.uniform(kind.escape_ratio))


def photopeak(expected: Expected, detector: Detector, energy: float, area: float, label: str,
              extra_width: float = 0.0) -> None:
    """A photopeak and the escape peaks that go with it."""
    width = math.hypot(expected.fwhm(energy), extra_width)
    expected.gaussian(energy, area, width, label, true_line=True)
    for escape, ratio, element in detector.xray_escape(energy):
        if ratio >= MIN_FEATURE_RATIO:
            expected.gaussian(escape, area * ratio, expected.fwhm(escape), f"{label} {element} escape", False)
    single, double = detector.pair_escape(energy)
    for shift, ratio, what in ((ELECTRON_MASS, single, "single"), (2 * ELECTRON_MASS, double, "double")):
        if ratio >= MIN_FEATURE_RATIO:
            expected.gaussian(energy - shift, area * ratio, expected.fwhm(energy - shift), f"{label} {what} escape", False)


def gamma_line(expected: Expected, detector: Detector, draw: Draw, energy: float, emitted: float, label: str,
               doppler: float) -> None:
    """A line's photopeak with its escapes, Compton continuum and backscatter."""
    absorbed = emitted * detector.absorbed(energy)
    if absorbed <= 0.0:
        return
    peak = absorbed * detector.photofraction(energy)
    photopeak(expected, detector, energy, peak, label, doppler if label == "annihilation" else 0.0)
    compton(expected, energy, absorbed - peak, draw.uniform(MULTIPLE_SCATTER))
    if energy > 150.0:
        back = energy / (1.0 + 2.0 * energy / ELECTRON_MASS) * 1.03
        width = math.hypot(expected.fwhm(back), draw.uniform(BACKSCATTER_WIDTH) * back)
        expected.gaussian(back, absorbed * draw.uniform(BACKSCATTER), width, f"{label} backscatter", False)


def _source_count(draw: Draw) -> int:
    roll, total = draw.rng.random(), 0.0
    for count, chance in SOURCE_COUNT:
        total += chance
        if roll < total:
            return count
    return SOURCE_COUNT[-1][0]


def _visible(source: Source, low: float, high: float) -> bool:
    """Whether a source has a line of 5 % or more inside the energies a spectrum shows."""
    return any(low < e < high and i >= 5.0 for e, i, _ in source.lines)


def gamma_spectrum(expected: Expected, detector: Detector, draw: Draw, threshold: float,
                   top: float) -> tuple[list[Source], frozenset[str]]:
    """Sources, ambient background and noise; the sources and the elements whose X-rays show."""
    candidates = ([SOURCES[name] for name in detector.kind.sources if _visible(SOURCES[name], 1.5 * threshold, 0.95 * top)]
                  or [SOURCES[name] for name in detector.kind.sources])
    order = draw.rng.permutation(len(candidates))
    sources = [candidates[i] for i in order[:_source_count(draw)]]
    doppler = draw.uniform(DOPPLER_FWHM)
    geometry = draw.log_uniform(SUM_GEOMETRY)
    elements = set(detector.kind.elements)
    for source in sources:
        strength = draw.log_uniform(SOURCE_STRENGTHS)
        for energy, intensity, emitter in source.lines:
            gamma_line(expected, detector, draw, energy, strength * intensity, emitter, doppler)
        for first, second in source.cascades:
            both = min(i for e, i, _ in source.lines if e in (first, second)) / 100.0
            area = strength * 100.0 * both * geometry * detector.full_energy(first) * detector.full_energy(second)
            peak = max(i * detector.full_energy(e) * strength for e, i, _ in source.lines if e in (first, second))
            if area >= MIN_FEATURE_RATIO * peak:
                expected.gaussian(first + second, area, expected.fwhm(first + second), f"sum {first:g}+{second:g}", False)
        elements |= source.xray_elements
    background(expected, detector, draw, elements)
    return sources, frozenset(elements)


def background(expected: Expected, detector: Detector, draw: Draw, elements: set[str]) -> None:
    """Ambient background added to the sources' counts at its drawn share."""
    source_total = float(expected.counts.sum())
    share = draw.uniform(BACKGROUND_SHARE)
    total = share / (1.0 - share) * source_total
    if draw.chance(K40_CHANCE):
        energy, intensity, name = K40.lines[0]
        emitted = draw.uniform(K40_SHARE) * total / max(detector.full_energy(energy), 1e-9)
        gamma_line(expected, detector, draw, energy, emitted, name, 0.0)
    if draw.chance(LEAD_CHANCE):
        lead = draw.uniform(LEAD_SHARE) * total
        weights = sum(w for _, w in LEAD_FLUORESCENCE)
        for energy, weight in LEAD_FLUORESCENCE:
            photopeak(expected, detector, energy, lead * weight / weights * detector.absorbed(energy), "Pb-K")
        elements.add("Pb")
    falling = draw.uniform((0.1, 0.5)) * expected.edges[-1]
    shape = np.exp(-expected.centres / falling) + draw.uniform((0.02, 0.3))
    shape *= np.exp(-(detector.window / np.maximum(expected.centres, 1e-3)) ** 3)
    remaining = max(total - (float(expected.counts.sum()) - source_total), 0.0)
    expected.density(shape / float(np.sum(shape * expected.widths)), remaining)


def xrf_spectrum(expected: Expected, detector: Detector, draw: Draw, excitation: list[tuple[float, float]],
                 threshold: float) -> frozenset[str]:
    """A sample's element lines excited by `excitation` ((energy, weight) lines), their scatter,
    escapes and pile-up; the sample's elements."""
    highest = max(e for e, _ in excitation)
    excitable = [el for el, lines in XRF_LINES.items()
                 if max(e for _, e, _ in lines) < 0.95 * highest and min(e for _, e, _ in lines) > 1.5 * threshold]
    count = int(draw.rng.integers(XRF_ELEMENTS[0], XRF_ELEMENTS[1] + 1))
    sample = [excitable[i] for i in draw.rng.permutation(len(excitable))[:count]]
    areas: list[tuple[float, float, str]] = []
    for element in sample:
        weight = draw.log_uniform(ELEMENT_WEIGHTS)
        for line, energy, relative in XRF_LINES[element]:
            areas.append((energy, weight * relative * detector.absorbed(energy), f"{element}-{line}"))
    sample_total = sum(a for _, a, _ in areas)
    scatter = draw.uniform(SCATTER_SHARE) * sample_total
    compton_share, angle = draw.uniform(COMPTON_SCATTER), math.radians(draw.uniform(COMPTON_ANGLE))
    profile = draw.uniform(COMPTON_PROFILE)
    weights = sum(w for _, w in excitation)
    for energy, weight in excitation:
        elastic = scatter * weight / weights * detector.absorbed(energy)
        areas.append((energy, elastic, "scatter"))
        shifted = energy / (1.0 + energy / ELECTRON_MASS * (1.0 - math.cos(angle)))
        width = math.hypot(expected.fwhm(shifted), profile * shifted)
        expected.gaussian(shifted, elastic * compton_share, width, "Compton scatter", False)
    for energy, area, label in areas:
        photopeak(expected, detector, energy, area, label)
    pile_up(expected, draw, areas)
    scattered_continuum(expected, draw, highest)
    return frozenset(sample)


def pile_up(expected: Expected, draw: Draw, areas: list[tuple[float, float, str]]) -> None:
    """Sum peaks of the two strongest lines with themselves and each other."""
    total = sum(a for _, a, _ in areas)
    fraction = draw.log_uniform(PILE_UP)
    strongest = sorted(areas, key=lambda item: -item[1])[:2]
    pairs = [(strongest[i], strongest[j]) for i in range(len(strongest)) for j in range(i, len(strongest))]
    for (e1, a1, l1), (e2, a2, l2) in pairs:
        area = fraction * a1 * a2 / total * (1.0 if l1 == l2 else 2.0)
        if area >= MIN_FEATURE_RATIO * min(a1, a2):
            expected.gaussian(e1 + e2, area, expected.fwhm(e1 + e2), f"sum {l1}+{l2}", False)


def scattered_continuum(expected: Expected, draw: Draw, highest: float) -> None:
    """The excitation's continuum scattered into the detector: a broad hump below the beam."""
    lines_total = float(expected.counts.sum())
    share = draw.uniform(XRF_CONTINUUM_SHARE)
    x = np.clip(expected.centres / (highest * draw.uniform((1.1, 1.6))), 0.0, 1.0)
    shape = x * (1.0 - x) ** 2 + draw.uniform((0.01, 0.1))
    expected.density(shape / float(np.sum(shape * expected.widths)), share / (1.0 - share) * lines_total)


def excitation_lines(draw: Draw) -> tuple[str | None, list[tuple[float, float]]]:
    """(the tube's anode, or None for a monochromatic beam; the exciting lines as (keV, weight))."""
    if draw.chance(TUBE_CHANCE):
        anode = draw.choice(TUBE_ANODES)
        return anode, [(energy, relative) for _, energy, relative in XRF_LINES[anode]]
    return None, [(draw.uniform(BEAM_ENERGY), 1.0)]


def noise_and_threshold(expected: Expected, draw: Draw, threshold: float) -> None:
    """Electronic noise rising towards the threshold, and the threshold cutting everything below."""
    total = float(expected.counts.sum())
    share = draw.uniform(NOISE_SHARE)
    scale = draw.uniform(NOISE_SCALE) * threshold
    noise = np.exp(-(expected.centres - threshold) / scale) * (expected.centres > 0.0)
    norm = float(np.sum(noise * expected.widths * (expected.centres >= threshold)))
    if norm > 0.0:
        expected.density(noise / norm, share / max(1.0 - share, 1e-9) * total)
    sharpness = max(0.5 * expected.fwhm(threshold) / FWHM_PER_SIGMA, 1e-6)
    expected.counts *= ndtr((expected.centres - threshold) / sharpness)


# ---------------------------------------------------------------------------------- one spectrum


def _file_law(calibration: tuple[float, float, float], law: tuple[float, float, float], channels: int,
              low: float) -> tuple[float, float, float]:
    """A law as a file states it: FWHM in channels as a quadratic in the channel, fitted over
    the channels above the threshold."""
    ch = np.linspace(low, channels - 1.0, 200)
    _, c1, c2 = calibration
    fwhm = fwhm_kev(law, calibration[0] + c1 * ch + c2 * ch * ch) / (c1 + 2.0 * c2 * ch)
    c = np.polynomial.polynomial.polyfit(ch, fwhm, 2)
    return (float(c[0]), float(c[1]), float(c[2]))


def _truth(expected: Expected, calibration: tuple[float, float, float], entries: list[tuple[float, float, float, str]],
           scale: float, threshold: float) -> list[Line]:
    """Components on the file's channels, with their expected counts after the threshold and scaling."""
    result = []
    c0, c1, c2 = calibration
    for energy, fwhm, area, label in entries:
        channel = float(channel_of(calibration, energy))
        sharp = max(0.5 * expected.fwhm(threshold) / FWHM_PER_SIGMA, 1e-6)
        kept = float(ndtr((energy - threshold) / sharp))
        result.append(Line(channel, fwhm / (c1 + 2.0 * c2 * channel), area * scale * kept, label))
    return result


def simulate(kind_name: str, index: int, seed: int) -> Simulated:
    """Spectrum `index` of a kind: drawn, built, scaled to its total and drawn as Poisson counts."""
    kind, draw = KINDS[kind_name], Draw(seed, kind_name, index)
    law = draw_law(kind, draw)
    channels = draw.choice(kind.channels)
    threshold = draw.uniform(kind.threshold)
    detector = draw_detector(kind, draw)
    if kind.sources:
        top = draw.uniform(kind.top)
        anode: str | None = None
        excitation: list[tuple[float, float]] = []
    else:
        anode, excitation = excitation_lines(draw)
        top = min(max(draw.uniform((1.15, 1.6)) * max(e for e, _ in excitation), kind.top[0]), kind.top[1])
    calibration = draw_calibration(top, channels, draw)
    expected = Expected(calibration, law, channels)
    if kind.sources:
        sources, elements = gamma_spectrum(expected, detector, draw, threshold, top)
        sample: frozenset[str] = frozenset()
    else:
        sources = []
        sample = xrf_spectrum(expected, detector, draw, excitation, threshold)
        elements = sample | kind.elements | ({anode} if anode else set())
    noise_and_threshold(expected, draw, threshold)
    total = draw.log_uniform(TOTAL_COUNTS)
    scale = total / float(expected.counts.sum())
    means = expected.counts * scale
    counts = draw.rng.poisson(means).astype(np.float64)
    file_calibration = _drawn_file_calibration(calibration, draw)
    file_law = _drawn_file_law(kind, calibration, law, channels, threshold, draw)
    live = draw.log_uniform((60.0, 86400.0))
    return Simulated(
        kind=kind_name, index=index, counts=counts, expected=means, total=total, calibration=calibration, law=law,
        file_calibration=file_calibration, file_law=file_law, threshold=threshold,
        lines=_truth(expected, calibration, expected.lines, scale, threshold),
        features=_truth(expected, calibration, expected.features, scale, threshold),
        sources=sources, elements=frozenset(elements), sample=sample, live_time=live,
        real_time=live * (1.0 + draw.uniform((0.0, 0.3))))


def _drawn_file_calibration(calibration: tuple[float, float, float], draw: Draw) -> tuple[float, float, float] | None:
    roll = draw.rng.random()
    if roll < UNCALIBRATED:
        return None
    if roll < UNCALIBRATED + MISCALIBRATED:
        gain = 1.0 + draw.signed(GAIN_ERROR)
        return (calibration[0], calibration[1] * gain, calibration[2] * gain)
    return calibration


def _drawn_file_law(kind: Kind, calibration: tuple[float, float, float], law: tuple[float, float, float],
                    channels: int, threshold: float, draw: Draw) -> tuple[float, float, float] | None:
    roll = draw.rng.random()
    low = max(float(channel_of(calibration, threshold)), 0.0)
    if roll < FILE_LAW_TRUE:
        return _file_law(calibration, law, channels, low)
    if roll < FILE_LAW_TRUE + FILE_LAW_WRONG:
        other = KINDS[draw.choice([k for k in KINDS if k != kind.name])]
        return _file_law(calibration, draw_law(other, draw), channels, low)
    return None


# ---------------------------------------------------------------------------------- the file


def spe_text(spectrum: Simulated) -> str:
    """The spectrum as an ASCII .Spe file: counts, live and real time, and the energy calibration
    and FWHM law where the file states them."""
    lines = ["$SPEC_ID:", f"simulated {spectrum.index}", "$SPEC_REM:", "simulated spectrum",
             "$DATE_MEA:", "01/01/2027 12:00:00", "$MEAS_TIM:", f"{spectrum.live_time:.3f} {spectrum.real_time:.3f}",
             "$DATA:", f"0 {spectrum.channels - 1}"]
    lines += [str(int(c)) for c in spectrum.counts]
    lines += ["$ROI:", "0"]
    if spectrum.file_calibration is not None:
        lines += ["$MCA_CAL:", "3", " ".join(f"{c:.9E}" for c in spectrum.file_calibration) + " keV"]
    if spectrum.file_law is not None:
        lines += ["$SHAPE_CAL:", "3", " ".join(f"{c:.9E}" for c in spectrum.file_law)]
    return "\r\n".join(lines) + "\r\n"
