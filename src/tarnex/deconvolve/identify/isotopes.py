"""Mass spectra: isotope envelopes with their charge, neutral masses, ppm errors, resolving power.

An envelope is a set of centroids at m0 + δ_k/z for one charge z, δ_k the mean mass offset of
the isotopologues k nominal units heavier (about kΔ, Δ the 13C−12C mass difference, less
what 15N and 34S take off) and m0 the monoisotopic m/z. Each candidate (z, m0) is scored by
how much of the peaks' intensity an averagine isotope distribution at that mass explains:
twice the log likelihood ratio of the scaled distribution against no envelope, positions
within k·√(σ_i² + σ_j² + (s_ij/z)²) but less than a FWHM (σ the peaks' position
uncertainties times POSITION_SCATTER, tolerance_ppm·m/z/k where a peak has none; s_ij how far another composition
moves the offset between the two isotopes) and intensities within their noise plus the
distribution's own uncertainty. An expected isotope with no peak counts against the
candidate (it would have been seen), a peak far above its expected share belongs to
something else as well and is left out. Its peaks must be more than the other peaks around
it put at its isotopes' places by chance, and a heavy molecule's as many as its envelope's
core is wide. The best candidate takes its peaks, the others are scored again without them,
until no candidate fits; each envelope keeps its score and the best other charge's and other
monoisotopic choice's.
"""

from __future__ import annotations

import bisect
import dataclasses
import heapq
import math
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarnex.deconvolve.identify.averagine import isotope_distribution, isotope_offsets
from tarnex.deconvolve.resolution.laws import PowerLaw
from tarnex.deconvolve.spectra.medians import median

# Proton mass in u: CODATA 2022 recommended value, 1.007 276 466 5789(83) u (Mohr et al.,
# "CODATA recommended values of the fundamental physical constants: 2022"; scipy.constants).
PROTON_MASS = 1.0072764665789
# 13C − 12C in u: 13C is 13.003 354 835 07(23) u in NIST's Atomic Weights and Isotopic
# Compositions (from the 2016 Atomic Mass Evaluation); 12C is 12 u by definition.
ISOTOPE_SPACING = 1.00335483507
# Charges tried everywhere, and beyond them up to HIGHEST_CHARGE where the peaks' widths
# separate isotopes Δ/z apart by RESOLVED FWHMs (a wide envelope of a large molecule).
DEFAULT_MAX_CHARGE = 8
HIGHEST_CHARGE = 40
RESOLVED = 2.0
# The position uncertainty of a peak that comes without one, as k of them.
DEFAULT_TOLERANCE_PPM = 10.0
# A profile's samples are not independent (an FT spectrum is zero-filled and apodised, a
# sample every fraction of the transient's resolution), so positions scatter about twice the
# uncertainty a fit of independent samples gives: isotope spacings within envelopes of
# measured Orbitrap and FT-ICR scans scatter 1.6-2.2 times their fitted uncertainties.
POSITION_SCATTER = 3.0
DEFAULT_K = 3.0
# Two peaks prove a spacing, hardly a charge: among dense centroids two land Δ/z apart by
# chance for some z. Above this charge the mass (over ~500 u) shows M+2 too, so three are asked.
HIGHEST_TWO_PEAK_CHARGE = 2
# Averagine is a peptide's average: a molecule's isotope ratios differ from it by this
# fraction of √(expected · largest expected) (composition, sulfur, labels, counting noise).
MODEL_ERROR = 0.25
# Isotopes expected below this fraction of the largest are not looked for; a peak is tried as
# each isotope expected above ANCHOR_SHARE, and for the runner-up as up to ALTERNATIVE_SHIFTS
# isotopes beyond its own.
SMALLEST_SHARE = 0.02
ANCHOR_SHARE = 0.1
ALTERNATIVE_SHIFTS = 1
# An isotope label's incomplete enrichment (13C, 15N at 97-99 % in up to ~20 atoms) puts up to
# this fraction of the monoisotopic peak Δ/z below it.
SATELLITE_SHARE = 0.35
# The isotopes expected above this fraction of the largest are the envelope's core: a random
# set of peaks Δ/z apart (dense peaks, high z) leaves gaps there, a compound none but a peak
# the search lost: more than LOST_PEAKS gaps (none in a core under three) refute a candidate.
CORE_SHARE = 0.5
LOST_PEAKS = 1
# The readings tried at a peak may leave at most this many envelopes as good as one by chance
# (peaks of other ions that fall Δ/z apart): a reading is kept where it is likelier real.
CHANCE_READINGS = 0.5
# An expected isotope with no peak was below the detection limit, this many intensity spreads.
DETECTION_SPREADS = 3.0
# A peak this many spreads above its expected share holds another compound's peak too.
EXCESS_SPREADS = 3.0
# The fit is refused when its χ² passes the normal quantile of this one-sided probability
# (0.1 %).
REFUSED_Z = 3.09
FIT_PASSES = 3
# A charge z envelope may be d interleaved ones of charge z/d, for these d.
HARMONICS = (2, 3)
# An envelope explains at least as much as one peak detected at 3 sigma (Δχ² = 9).
LEAST_SCORE = 9.0
# The m/z at which resolving power is usually quoted (Orbitrap at 200, TOF often at 400).
QUOTED_MZ = (200.0, 400.0)


@dataclass(frozen=True)
class Alternative:
    """Another reading of an envelope's most intense peak: charge, monoisotopic m/z, score, and
    whether its distribution fits the peaks at all."""

    charge: int
    monoisotopic_mz: float
    score: float
    fits: bool


@dataclass(frozen=True)
class Envelope:
    """Peaks of one isotope envelope (indices into the caller's arrays, ascending m/z) with the
    isotope each one is (0 the monoisotopic, which may have no peak at high mass; −1 a label's
    satellite below it), the charge,
    monoisotopic m/z and neutral mass, the score, and the best candidates of another charge
    (`runner_up`) and of the same charge with another monoisotopic peak."""

    peaks: tuple[int, ...]
    charge: int
    monoisotopic_mz: float
    neutral_mass: float
    isotopes: tuple[int, ...] = ()
    offsets: tuple[float, ...] = ()
    score: float = math.nan
    runner_up: Alternative | None = None
    monoisotopic_runner_up: Alternative | None = None

    def expected_mz(self) -> NDArray[np.float64]:
        """Where each peak is expected: m0 + δ_k/z (kΔ/z where the offsets are not given)."""
        shifts = np.asarray(self.offsets or np.asarray(self.isotopes) * ISOTOPE_SPACING, dtype=np.float64)
        return self.monoisotopic_mz + shifts / self.charge


def neutral_mass(mz: ArrayLike, charge: ArrayLike, polarity: int = 1) -> NDArray[np.float64]:
    """M of the ion [M + zH]^z+ (polarity +1) or [M − zH]^z− (polarity −1) seen at `mz`."""
    z = np.asarray(charge, dtype=np.float64)
    return z * (np.asarray(mz, dtype=np.float64) - polarity * PROTON_MASS)


def ion_mz(mass: ArrayLike, charge: ArrayLike, polarity: int = 1) -> NDArray[np.float64]:
    """The m/z of [M + zH]^z+ (or [M − zH]^z− for polarity −1) of neutral mass `mass`."""
    z = np.asarray(charge, dtype=np.float64)
    return np.asarray(mass, dtype=np.float64) / z + polarity * PROTON_MASS


def ppm_error(measured: ArrayLike, reference: ArrayLike) -> NDArray[np.float64]:
    """(measured − reference) / reference in parts per million."""
    ref = np.asarray(reference, dtype=np.float64)
    return (np.asarray(measured, dtype=np.float64) - ref) / ref * 1e6


def _refusal_chi2(dof: int) -> float:
    """χ² above which a fit of `dof` degrees of freedom is refused (Wilson–Hilferty's cube
    root normal approximation at REFUSED_Z)."""
    if dof <= 0:
        return math.inf
    t = 2.0 / (9.0 * dof)
    return dof * (1.0 - t + REFUSED_Z * math.sqrt(t)) ** 3


def _worth(intensity: NDArray[np.float64], spread: NDArray[np.float64]) -> float:
    """What peaks are worth as members of an envelope: Σ I²/σ², σ their noise and the
    distribution's uncertainty at their own intensity (that of the most intense member
    weighing in as it does in the fit), so that every reading of the same peaks starts from
    the same worth and the fit's χ² tells them apart."""
    if intensity.size == 0:
        return 0.0
    variance = spread**2 + MODEL_ERROR**2 * intensity * float(intensity.max())
    return float(np.sum(intensity**2 / variance))


@dataclass(frozen=True)
class _Fit:
    """A candidate envelope scored: its peaks (sorted indices) with their isotope numbers,
    the free peaks it looked at, and whether the distribution fits them."""

    charge: int
    monoisotopic_mz: float
    score: float
    members: tuple[int, ...]
    isotopes: tuple[int, ...]
    touched: tuple[int, ...]
    fits: bool
    chi2: float = math.inf


@dataclass(frozen=True)
class _Places:
    """Where the isotopes of an envelope of `charge` fall: shift k at m0 + offsets[k]/z, and
    how far other compositions move each (`deviations`, a row a composition, u)."""

    charge: int
    offsets: NDArray[np.float64]
    deviations: NDArray[np.float64]

    @staticmethod
    def of(mono: float, charge: int, polarity: int) -> _Places:
        offsets, deviations = isotope_offsets(float(neutral_mass(mono, charge, polarity)))
        return _Places(charge, offsets, deviations)

    def offset(self, isotope: int) -> float:
        """The m/z of isotope `isotope` above the monoisotopic peak; −1 is a natural isotope's
        spacing below it (where a 13C label's satellite falls too)."""
        return math.copysign(float(self.offsets[abs(isotope)]), isotope) / self.charge

    def spread(self, isotope: int, anchor: int) -> float:
        """How far another composition moves isotope `isotope` from isotope `anchor` (m/z)."""
        return float(np.max(np.abs(self._moved(isotope) - self._moved(anchor)))) / self.charge

    def spreads(self, anchor: int) -> list[float]:
        """spread(k, anchor) for every shift k ≥ 0 at once."""
        moved = np.max(np.abs(self.deviations - self._moved(anchor)[:, None]), axis=0) / self.charge
        return [float(v) for v in moved]

    def _moved(self, k: int) -> NDArray[np.float64]:
        return -self.deviations[:, -k] if k < 0 else self.deviations[:, k]


class _Centroids:
    """Centroids in ascending m/z, which of them no envelope holds yet, and the score of a
    candidate envelope over the free ones."""

    def __init__(self, mz: NDArray[np.float64], intensity: NDArray[np.float64], mz_sigma: NDArray[np.float64],
                 intensity_sigma: NDArray[np.float64], tolerance_ppm: float, k: float, polarity: int,
                 fwhm: NDArray[np.float64] | None = None) -> None:
        # A peak that comes without a position uncertainty is placed within the tolerance.
        mz_sigma = np.where(mz_sigma > 0.0, POSITION_SCATTER * mz_sigma, tolerance_ppm * 1e-6 * np.abs(mz) / k)
        self.mz, self.intensity, self.mz_sigma, self.intensity_sigma = mz, intensity, mz_sigma, intensity_sigma
        self.positions = mz.tolist()
        self.k, self.polarity = k, polarity
        # A peak a FWHM or more from where an isotope falls is resolved from it: another ion.
        self.resolved = np.full(mz.size, math.inf) if fwhm is None else np.where(fwhm > 0.0, fwhm, math.inf)
        self.widest_sigma = float(mz_sigma.max(initial=0.0))
        self.free = np.ones(mz.size, dtype=bool)
        positive = intensity[intensity > 0.0]
        # Without intensity spreads, the faintest peak listed stands for the detection limit.
        self.faintest = float(positive.min()) if positive.size else 1.0

    def nearest(self, target: float, anchor: int, spread: float = 0.0) -> int:
        """The peak nearest `target` (placed from peak `anchor`, `spread` the uncertainty of
        the place itself) within k of their combined uncertainties and less than a FWHM,
        or −1."""
        resolved = float(self.resolved[anchor])
        own = math.hypot(self.mz_sigma[anchor], spread)
        reach = min(resolved, self.k * math.hypot(own, self.widest_sigma))
        low = bisect.bisect_left(self.positions, target - reach)
        high = bisect.bisect_right(self.positions, target + reach)
        best, best_distance = -1, math.inf
        for j in range(low, high):
            distance = abs(self.positions[j] - target)
            window = min(resolved, self.k * math.hypot(own, self.mz_sigma[j]))
            if distance <= window and distance < best_distance:
                best, best_distance = j, distance
        return best

    def score(self, anchor: int, isotope: int, charge: int, satellite: bool = False) -> _Fit:
        """The envelope of `charge` in which peak `anchor` is isotope `isotope`, `satellite`
        whether a peak below the monoisotopic one may be a label's satellite."""
        places = _Places.of(self.positions[anchor] - isotope * ISOTOPE_SPACING / charge, charge, self.polarity)
        mono = self.positions[anchor] - places.offset(isotope)
        pattern = isotope_distribution(float(neutral_mass(mono, charge, self.polarity)))
        largest = float(pattern.max())
        shifts, peaks, touched = [], [], []
        # The peaks its core asks for, less those of its isotopes another envelope holds.
        wanted = int(np.count_nonzero(pattern >= CORE_SHARE * largest)) - LOST_PEAKS
        spreads = places.spreads(isotope)
        for shift in np.nonzero(pattern >= SMALLEST_SHARE * largest)[0].tolist():
            j = self.nearest(mono + places.offset(shift), anchor, spreads[shift])
            if j >= 0:
                if not self.free[j]:
                    wanted -= bool(pattern[shift] >= CORE_SHARE * largest)
                    continue  # another envelope's peak: no evidence either way
                touched.append(j)
            shifts.append(shift)
            peaks.append(j)
        before = self.nearest(mono + places.offset(-1), anchor, places.spread(-1, isotope))
        if before >= 0 and self.free[before]:
            touched.append(before)
        fit = self._fit(places, mono, pattern[shifts], largest, shifts, peaks, touched, anchor, wanted)
        if before < 0 or not self.free[before] or not fit.fits:
            return fit
        return self._unexplained_before(fit, before, pattern, shifts, peaks, satellite)

    def _unexplained_before(self, fit: _Fit, before: int, pattern: NDArray[np.float64], shifts: list[int],
                            peaks: list[int], satellite: bool) -> _Fit:
        """The fit with a free peak Δ/z below its monoisotopic m/z: a satellite of the
        monoisotopic peak (an isotope label's incomplete enrichment puts up to SATELLITE_SHARE
        of it there) where the monoisotopic peak is the distribution's largest, and so tells it
        from natural isotopes; else evidence against the fit, since that peak would be the
        monoisotopic one: it costs what it would have added as a member, or its weight as a
        faint isotope the distribution does not expect if less."""
        expected = pattern[shifts]
        largest = float(pattern.max())
        seen = np.array(peaks) >= 0
        index = np.array(peaks)[seen]
        scale = float(self.intensity[index] @ expected[seen]) / float(expected[seen] @ expected[seen])
        found, spread = float(self.intensity[before]), float(self.intensity_sigma[before])
        members = np.array(fit.members)
        gain = _worth(np.append(self.intensity[members], found), np.append(self.intensity_sigma[members], spread)) \
            - _worth(self.intensity[members], self.intensity_sigma[members])
        if satellite and 0 in fit.isotopes and pattern[0] == largest \
                and found <= SATELLITE_SHARE * scale * largest + EXCESS_SPREADS * spread:
            order = np.argsort(np.append(members, before), kind="stable")
            return dataclasses.replace(fit, score=float(fit.score + gain),
                                       members=tuple(np.append(members, before)[order].tolist()),
                                       isotopes=tuple(np.append(fit.isotopes, -1)[order].tolist()))
        faint = spread**2 + (MODEL_ERROR * scale) ** 2 * SMALLEST_SHARE * largest**2
        score = float(fit.score - min(found**2 / faint, gain))
        return dataclasses.replace(fit, score=score, fits=bool(score >= LEAST_SCORE))

    def _fit(self, places: _Places, mono: float, expected: NDArray[np.float64], largest: float, shifts: list[int],
             peaks: list[int], touched: list[int], anchor: int, wanted: int) -> _Fit:
        charge = places.charge
        index = np.array(peaks, dtype=np.int64)
        if anchor not in peaks:  # read as an isotope the distribution does not expect
            return _Fit(charge, mono, -math.inf, (), (), tuple(touched), False)
        seen = index >= 0
        # The anchor defines the candidate: it is never left out as another compound's.
        others = seen & (index != anchor)
        observed = np.where(seen, self.intensity[index], 0.0)
        spread = np.where(seen, self.intensity_sigma[index], 0.0)
        measured_spreads = spread[seen & (spread > 0.0)]
        detection = DETECTION_SPREADS * float(median(measured_spreads)) if measured_spreads.size else self.faintest
        spread = np.where(seen, spread, detection)
        used = np.ones(index.size, dtype=bool)
        scale = float(observed @ expected) / float(expected @ expected)
        for _ in range(FIT_PASSES):
            variance = spread**2 + (MODEL_ERROR * scale) ** 2 * expected * largest
            scale = float(np.sum((observed * expected / variance)[used]) / np.sum((expected**2 / variance)[used]))
            used = ~(others & (observed > scale * expected + EXCESS_SPREADS * np.sqrt(variance)))
        variance = spread**2 + (MODEL_ERROR * scale) ** 2 * expected * largest
        chi2 = float(np.sum(((observed - scale * expected) ** 2 / variance)[used]))
        members = seen & used
        score = _worth(observed[members], spread[members]) - chi2
        # A heavy molecule's envelope is wide: its charge rests on as many peaks as its core
        # has isotopes (but LOST_PEAKS), however faint, since a few peaks Δ/z apart at a high
        # z are what chance leaves among dense peaks.
        companions = members & (index != anchor)
        enough = int(members.sum()) >= max(2 if charge <= HIGHEST_TWO_PEAK_CHARGE else 3, wanted) \
            and self.beyond_chance(anchor, places, mono, shifts, index[companions].tolist(),
                                   np.array(shifts)[companions].tolist())
        # Gaps in the envelope's core (isotopes expected well above detection, not seen) refute it.
        core = (expected >= CORE_SHARE * largest) & (scale * expected > detection)
        gapped = int(np.count_nonzero(core & ~seen)) > min(LOST_PEAKS, int(np.count_nonzero(core)) // 3)
        fits = bool(enough and not gapped and scale > 0.0 and score >= LEAST_SCORE
                    and chi2 <= _refusal_chi2(int(used.sum()) - 1))
        return _Fit(charge, mono, score, tuple(index[members].tolist()),
                    tuple(np.array(shifts)[members].tolist()), tuple(touched), fits, chi2)

    def charges(self, peak: int, fwhm: NDArray[np.float64] | None, max_charge: int) -> range:
        """Charges tried at a peak: up to max_charge, beyond where its width resolves Δ/z."""
        resolved = max_charge
        if fwhm is not None and fwhm[peak] > 0.0:
            resolved = int(min(HIGHEST_CHARGE, ISOTOPE_SPACING / (RESOLVED * fwhm[peak])))
        return range(1, max(max_charge, resolved) + 1)

    def beyond_chance(self, anchor: int, places: _Places, mono: float, shifts: list[int], members: list[int],
                      isotopes: list[int]) -> bool:
        """Whether the peaks `members` (isotopes `isotopes`; the anchor's aside) of an envelope
        over the places `shifts` stand where peaks of other ions would hardly fall by chance:
        each as close to its place as it is (or as its position's uncertainty can tell), at
        the density of the other peaks where the envelope stands (its peaks' span and a step
        either side), in some choice of as many of the places; that chance, times the charge
        (the readings of every charge up to it) and the envelope's peaks (each one reaches the
        same reading as an anchor), at most CHANCE_READINGS."""
        charge = places.charge
        step = ISOTOPE_SPACING / charge
        standing = [self.positions[j] for j in members + [anchor]]
        low, high = min(standing) - step, max(standing) + step
        around = bisect.bisect_right(self.positions, high) - bisect.bisect_left(self.positions, low)
        density = max(around - len(members) - 1, 0) / (high - low)
        chance = float(math.comb(len(shifts) - 1, len(members)))
        for j, isotope in zip(members, isotopes):
            off = max(abs(self.positions[j] - mono - places.offset(isotope)),
                      math.hypot(self.mz_sigma[anchor], self.mz_sigma[j]))
            chance *= -math.expm1(-2.0 * off * density)
        return chance * charge * (len(members) + 1) <= CHANCE_READINGS

    def candidates(self, peak: int, charges: range) -> list[_Fit]:
        """Every envelope in which `peak` is a notable isotope with a neighbour Δ/z away."""
        fits = []
        for z in charges:
            places = _Places.of(self.positions[peak], z, self.polarity)
            step, spread = places.offset(1), places.spread(1, 0)
            if not any(j >= 0 and self.free[j] for j in (self.nearest(self.positions[peak] + step, peak, spread),
                                                        self.nearest(self.positions[peak] - step, peak, spread))):
                continue
            pattern = isotope_distribution(float(neutral_mass(self.positions[peak], z, self.polarity)))
            for isotope in np.nonzero(pattern >= ANCHOR_SHARE * pattern.max())[0].tolist():
                fits.append(self.score(peak, isotope, z))
        return fits

    def stale(self, fit: _Fit) -> bool:
        return not all(self.free[j] for j in fit.touched)


def _interleaved(centroids: _Centroids, chosen: _Fit) -> list[_Fit]:
    """The chosen envelope's peaks read as d interleaved envelopes of charge z/d (their
    isotopes fall Δ/z apart, as one envelope's of charge z do), where they hold every peak of
    it and their distributions fit those peaks better by more than LEAST_SCORE for each
    envelope added; else nothing."""
    best: list[_Fit] = []
    for parts_count in HARMONICS:
        if chosen.charge % parts_count:
            continue
        charge = chosen.charge // parts_count
        held = centroids.free.copy()
        parts = []
        for _ in range(parts_count):
            options = [f for m in chosen.members if centroids.free[m]
                       for f in centroids.candidates(m, range(charge, charge + 1)) if f.fits]
            if not options:
                break
            part = max(options, key=lambda f: f.score)
            parts.append(part)
            centroids.free[list(part.members)] = False
        centroids.free[:] = held
        held_all = set(chosen.members) <= {m for p in parts for m in p.members}
        misfit = sum(p.chi2 for p in parts) + LEAST_SCORE * (len(parts) - 1)
        if len(parts) > 1 and held_all and misfit < min([chosen.chi2] + [sum(p.chi2 for p in best)] * bool(best)):
            best = parts
    return best


def _alternatives(centroids: _Centroids, chosen: _Fit, charges: range) -> tuple[Alternative | None, Alternative | None]:
    """The best other charge and other monoisotopic choice for the chosen envelope's most
    intense peak: the best scoring that fits, else the best scoring."""
    top = max(chosen.members, key=lambda j: centroids.intensity[j])
    own = chosen.isotopes[chosen.members.index(top)]
    others = [centroids.score(top, isotope, z) for z in charges for isotope in range(0, own + ALTERNATIVE_SHIFTS + 1)
              if (z, isotope) != (chosen.charge, own)]
    other_charge = _best([f for f in others if f.charge != chosen.charge])
    same_charge = _best([f for f in others if f.charge == chosen.charge])
    return other_charge, same_charge


def _best(fits: list[_Fit]) -> Alternative | None:
    """The best scoring of the fits that fit, else of all, as an Alternative."""
    best = max(fits, key=lambda f: (f.fits, f.score), default=None)
    return None if best is None else Alternative(best.charge, best.monoisotopic_mz, best.score, best.fits)


def _with_satellite(centroids: _Centroids, chosen: _Fit) -> _Fit:
    """The chosen envelope with the label satellite below its monoisotopic peak, where that
    peak is still free once every envelope has taken its own."""
    anchor, isotope = next((m, i) for m, i in zip(chosen.members, chosen.isotopes) if i >= 0)
    centroids.free[list(chosen.members)] = True
    grown = centroids.score(anchor, isotope, chosen.charge, satellite=True)
    kept = grown if -1 in grown.isotopes and set(chosen.members) < set(grown.members) else chosen
    centroids.free[list(kept.members)] = False
    return kept


def _envelope(centroids: _Centroids, chosen: _Fit, order: NDArray[np.intp],
              alternatives: tuple[Alternative | None, Alternative | None]) -> Envelope:
    runner_up, mono_runner_up = alternatives
    places = _Places.of(chosen.monoisotopic_mz, chosen.charge, centroids.polarity)
    offsets = [places.offset(isotope) * chosen.charge for isotope in chosen.isotopes]
    members = np.array(chosen.members)
    weight = centroids.intensity[members]
    # The monoisotopic m/z from every member, the intense ones weighing most.
    mono = float(np.sum(weight * (centroids.mz[members] - np.array(offsets) / chosen.charge)) / np.sum(weight))
    return Envelope(peaks=tuple(int(order[j]) for j in chosen.members), charge=chosen.charge, monoisotopic_mz=mono,
                    neutral_mass=float(neutral_mass(mono, chosen.charge, centroids.polarity)),
                    isotopes=chosen.isotopes, offsets=tuple(offsets), score=chosen.score, runner_up=runner_up,
                    monoisotopic_runner_up=mono_runner_up)


def isotope_envelopes(mz: ArrayLike, intensity: ArrayLike, sigma: ArrayLike = 0.0,
                      tolerance_ppm: float = DEFAULT_TOLERANCE_PPM, max_charge: int = DEFAULT_MAX_CHARGE,
                      k: float = DEFAULT_K, polarity: int = 1, intensity_sigma: ArrayLike = 0.0,
                      fwhm: ArrayLike | None = None) -> list[Envelope]:
    """Envelopes among centroids (m/z, intensity, 1-sigma m/z uncertainty, 1-sigma intensity
    uncertainty, FWHM), by ascending monoisotopic m/z: of two peaks or more at charge 1 and 2,
    three or more above, as many as the envelope's core has isotopes (but LOST_PEAKS), and
    more than chance leaves at their places; a peak a FWHM or more from an isotope's place
    is not that isotope. Peaks in no envelope are left out."""
    position = np.asarray(mz, dtype=np.float64)
    order = np.argsort(position, kind="stable")

    def sorted_like(values: ArrayLike) -> NDArray[np.float64]:
        array = np.broadcast_to(np.asarray(values, dtype=np.float64), position.shape)[order]
        return np.nan_to_num(array, nan=0.0)

    widths = None if fwhm is None else sorted_like(fwhm)
    centroids = _Centroids(position[order], sorted_like(intensity), sorted_like(sigma), sorted_like(intensity_sigma),
                           tolerance_ppm, k, polarity, widths)
    heap: list[tuple[float, int, _Fit]] = []
    for peak in range(position.size):
        for fit in centroids.candidates(peak, centroids.charges(peak, widths, max_charge)):
            if fit.fits:
                heapq.heappush(heap, (-fit.score, len(heap), fit))
    chosen: list[tuple[_Fit, tuple[Alternative | None, Alternative | None]]] = []
    serial = len(heap)
    while heap:
        _, _, fit = heapq.heappop(heap)
        if centroids.stale(fit):
            # Anchored again on its first peak of the distribution (a satellite is not one).
            anchor, isotope = next((m, i) for m, i in zip(fit.members, fit.isotopes) if i >= 0)
            if centroids.free[anchor]:
                fresh = centroids.score(anchor, isotope, fit.charge)
                if fresh.fits:
                    serial += 1
                    heapq.heappush(heap, (-fresh.score, serial, fresh))
            continue
        split = _interleaved(centroids, fit)
        for part in split:
            serial += 1
            heapq.heappush(heap, (-part.score, serial, part))
        if split:
            continue
        top = max(fit.members, key=lambda j: centroids.intensity[j])
        chosen.append((fit, _alternatives(centroids, fit, centroids.charges(top, widths, max_charge))))
        centroids.free[list(fit.members)] = False
    envelopes = [_envelope(centroids, _with_satellite(centroids, fit), order, alternatives)
                 for fit, alternatives in chosen]
    return sorted(envelopes, key=lambda e: e.monoisotopic_mz)


def resolving_power(mz: ArrayLike, fwhm: ArrayLike) -> NDArray[np.float64]:
    """m/Δm at each peak, Δm its FWHM."""
    return np.asarray(mz, dtype=np.float64) / np.asarray(fwhm, dtype=np.float64)


@dataclass(frozen=True)
class WidthFit:
    """The power law FWHM = c·(m/z)^p (`law`) fitted in log-log to `points` peaks; `p_sigma`
    and `log_c_sigma` are one-sigma uncertainties of p and ln c, `covariance` theirs."""

    law: PowerLaw
    log_c_sigma: float
    p_sigma: float
    covariance: float
    points: int

    def resolving_power_at(self, mz: ArrayLike) -> NDArray[np.float64]:
        return resolving_power(mz, self.law.fwhm(mz))

    def resolving_power_sigma_at(self, mz: ArrayLike) -> NDArray[np.float64]:
        """One-sigma uncertainty of resolving_power_at (from that of ln FWHM)."""
        log_mz = np.log(np.asarray(mz, dtype=np.float64))
        variance = self.log_c_sigma**2 + log_mz**2 * self.p_sigma**2 + 2.0 * log_mz * self.covariance
        sigma: NDArray[np.float64] = self.resolving_power_at(mz) * np.sqrt(np.maximum(variance, 0.0))
        return sigma


def fit_width_law(mz: ArrayLike, fwhm: ArrayLike) -> WidthFit | None:
    """The power law of the peaks' widths (least squares on ln FWHM against ln m/z), or None
    with fewer than three peaks or a single m/z. Uncertainties come from the scatter."""
    x = np.log(np.asarray(mz, dtype=np.float64))
    y = np.log(np.asarray(fwhm, dtype=np.float64))
    good = np.isfinite(x) & np.isfinite(y)
    x, y = x[good], y[good]
    if x.size < 3 or np.ptp(x) == 0.0:
        return None
    centre = float(x.mean())
    u = x - centre
    p = float(np.sum(u * y) / np.sum(u * u))
    mean_y = float(y.mean())
    log_c = mean_y - p * centre
    variance = float(np.sum((y - log_c - p * x) ** 2) / (x.size - 2))
    p_variance = variance / float(np.sum(u * u))
    return WidthFit(law=PowerLaw(math.exp(log_c), p), log_c_sigma=math.sqrt(variance / x.size + centre**2 * p_variance),
                    p_sigma=math.sqrt(p_variance), covariance=-centre * p_variance, points=int(x.size))
