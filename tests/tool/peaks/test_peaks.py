"""The SNIP continuum, the peak search and fits, and what deconvolution does to the peaks."""

from __future__ import annotations

import math

import numpy as np
import pytest

import simulated_spectra as sim
from tarnex.deconvolve.spectra import background
from tarnex.deconvolve import peaks, response
from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA
from tarnex.deconvolve.peaks.ladder import fwhm_from_spectrum
from tarnex.deconvolve.peaks.pairing import analyse, most_significant
from tarnex.deconvolve.resolution.laws import DetectorLaw, PowerLaw
from tarnex.deconvolve.spectra.segments import split_at_gaps
from tarnex.utils.numerics.native import deconvolution as dc


def gaussian_counts(x, centre, fwhm, area):
    sigma = fwhm / FWHM_TO_SIGMA
    step = np.gradient(x)
    return area * step * np.exp(-0.5 * ((x - centre) / sigma) ** 2) / (sigma * math.sqrt(2.0 * math.pi))


@pytest.mark.parametrize("continuum", [
    lambda x: 200.0 + 0.0 * x,
    lambda x: 50.0 + 0.3 * x,
    lambda x: 20.0 + 400.0 * np.exp(-x / 150.0),
])
def test_snip_follows_the_continuum_under_a_line(continuum):
    x = np.arange(1000.0)
    truth = continuum(x)
    y = truth + gaussian_counts(x, 500.0, 8.0, 5.0e4)
    estimate = background.snip(y, background.window_samples(x, np.full_like(x, 8.0)))
    assert np.all(estimate <= y * (1.0 + 1e-12))
    inner = slice(30, 970)  # samples nearer an end than the window are left as they are
    assert np.max(np.abs(estimate[inner] / truth[inner] - 1.0)) < 0.03


def test_snip_window_may_vary_along_the_axis():
    x = np.arange(600.0)
    y = 100.0 + gaussian_counts(x, 150.0, 3.0, 2.0e4) + gaussian_counts(x, 450.0, 20.0, 2.0e4)
    narrow = background.snip(y, 3)
    varying = background.snip(y, np.where(x < 300, 3, 25))
    # A window fitted to the narrow line leaves much of the wide one in the continuum.
    assert narrow[450] > 300.0 and abs(varying[450] - 100.0) < 5.0
    assert np.array_equal(narrow[:300], varying[:300])


def clipped_step_by_step(y, window):
    """SNIP as defined, sample by sample: at step k (1 up to the widest window) each sample
    whose window reaches k, k or more from both ends, takes the lower of itself and the mean of
    its neighbours at distance k, all from the values of step k - 1."""
    v = background.lls(np.maximum(y, 0.0))
    n = len(v)
    for step in range(1, int(window.max()) + 1):
        before = v.copy()
        for i in range(step, n - step):
            if window[i] >= step:
                v[i] = min(before[i], 0.5 * (before[i - step] + before[i + step]))
    return np.maximum(background.inverse_lls(v), 0.0)


@pytest.mark.parametrize("shape", ["flat", "rising", "falling", "sparse"])
def test_snip_with_windows_per_sample_clips_each_sample_as_far_as_its_window(shape):
    rng = np.random.default_rng(5)
    n = 240
    y = rng.poisson(80.0 + 60.0 * np.sin(np.arange(n) / 9.0) ** 2).astype(np.float64)
    window = {"flat": np.full(n, 9.0), "rising": np.linspace(1.0, 30.0, n), "falling": np.linspace(30.0, 1.0, n),
              "sparse": np.where(rng.random(n) < 0.05, 70.0, 1.0)}[shape]
    assert np.array_equal(background.snip(y, window), clipped_step_by_step(y, window))


def test_snip_series_is_snip_at_each_window():
    y = sim.gamma_spectrum(seed=3, channels=2048).counts
    windows = [1, 3, 4, 12, 40]
    for window, series in zip(windows, background.snip_series(y, windows)):
        assert np.array_equal(series, background.snip(y, window))


@pytest.fixture(scope="module")
def germanium():
    spectrum = sim.gamma_spectrum(seed=1)
    law = DetectorLaw(*spectrum.resolution)
    return spectrum, law, peaks.find_peaks(spectrum.x, spectrum.counts, law.fwhm(spectrum.x))


def nearest(found, position):
    return min(found, key=lambda p: abs(p.position - position))


def test_every_line_is_found_at_its_energy_with_its_area(germanium):
    spectrum, _, found = germanium
    assert len(found) == len(spectrum.lines)
    for line in spectrum.lines:
        peak = nearest(found, line.position)
        assert abs(peak.position - line.position) < 0.1 * peak.fwhm, line
        assert abs(peak.area - line.area) < 3.0 * peak.area_sigma, line
        assert peak.significance >= peaks.DEFAULT_SIGNIFICANCE


def test_fitted_widths_and_uncertainties_match_the_detector(germanium):
    spectrum, law, found = germanium
    pulls = np.array([(p.fwhm - float(law.fwhm(p.position))) / p.fwhm_sigma for p in found])
    # Channels integrate the line, a fitted Gaussian samples it: the widths read a little high.
    assert abs(np.mean(pulls)) < 1.0 and 0.5 < np.std(pulls) < 1.6
    positions = np.array([(p.position - nearest(spectrum.lines, p.position).position) / p.position_sigma
                          for p in found])
    assert 0.5 < np.std(positions) < 1.6


def test_strongest_fits_only_the_candidates_of_the_highest_screens(germanium):
    spectrum, law, found = germanium
    few = peaks.find_peaks(spectrum.x, spectrum.counts, law.fwhm(spectrum.x), strongest=5, flanks=False)
    assert 0 < len(few) <= 5
    # The five best-screened candidates are among the strongest lines, found as in the full search.
    top = sorted(found, key=lambda p: p.significance, reverse=True)[:10]
    assert all(any(abs(p.position - q.position) < 1e-6 for q in top) for p in few)


def test_results_sort_by_position_and_by_significance(germanium):
    _, _, found = germanium
    assert [p.position for p in found] == sorted(p.position for p in found)
    ranked = peaks.by_significance(found)
    assert [p.significance for p in ranked] == sorted((p.significance for p in found), reverse=True)
    assert round(ranked[0].position, 1) == 1460.8  # K-40 stands out most


def test_the_scintillator_lines_are_found():
    spectrum = sim.scintillator_spectrum(seed=2)
    found = peaks.find_peaks(spectrum.x, spectrum.counts, spectrum.fwhm(spectrum.x))
    assert len(found) == len(spectrum.lines)
    for line in spectrum.lines:
        peak = nearest(found, line.position)
        assert abs(peak.position - line.position) < 0.1 * peak.fwhm
        # A scintillator's fit windows (five FWHMs, 100-350 keV) hold backscatter bumps and
        # Compton edges of other lines, which a straight-line background follows only roughly:
        # the areas are good to a few per cent, not to their statistical uncertainty.
        assert abs(peak.area / line.area - 1.0) < 0.15


@pytest.mark.parametrize("make", [
    lambda seed: sim.gamma_spectrum(seed=seed, with_lines=False),
    lambda seed: sim.gamma_spectrum(seed=seed, with_lines=False, edge_smearing=0.02, compton_ratio=6.0),
    lambda seed: sim.gamma_spectrum(sim.SCINTILLATOR_LINES, sim.NAI, channels=1024, gain=3.0, offset=1.5,
                                    seed=seed, with_lines=False),
])
@pytest.mark.parametrize("seed", [11, 12])
def test_no_line_in_a_continuum_with_compton_edges(make, seed):
    spectrum = make(seed)
    assert peaks.find_peaks(spectrum.x, spectrum.counts, spectrum.fwhm(spectrum.x)) == []


@pytest.mark.parametrize(("seed", "odd_even"), [(1, 0.05), (2, 0.05), (3, 0.15)])
def test_a_line_on_the_flank_of_a_strong_one_is_found(seed, odd_even):
    spectrum = sim.flank_scintillator_spectrum(seed, odd_even=odd_even)
    fwhm = spectrum.fwhm(spectrum.x)
    weak = spectrum.lines[1]
    width = float(spectrum.fwhm(weak.position))
    found = peaks.find_peaks(spectrum.x, spectrum.counts, fwhm)
    peak = nearest(found, weak.position)
    assert abs(peak.position - weak.position) < 0.1 * width
    assert 0.7 < peak.fwhm / width < 1.4 and peak.significance > 20.0
    # Nothing else is taken for a line: no Compton knee, no residual of the strong line's shape.
    for p in found:
        assert abs(nearest(spectrum.lines, p.position).position - p.position) < 0.5 * p.fwhm, p


# Both draws hold a Compton knee on the flank of the 583 keV line, fitted as a line of the law's width.
@pytest.mark.parametrize(("seed", "odd_even"), [(2, 0.05), (6, 0.15)])
def test_flanks_without_a_line_add_nothing(seed, odd_even):
    lines = tuple(line for i, line in enumerate(sim.FLANK_LINES) if i != 1)
    spectrum = sim.flank_scintillator_spectrum(seed, lines=lines, odd_even=odd_even)
    fwhm = spectrum.fwhm(spectrum.x)
    found = peaks.find_peaks(spectrum.x, spectrum.counts, fwhm)
    assert found == peaks.find_peaks(spectrum.x, spectrum.counts, fwhm, flanks=False)


@pytest.mark.parametrize("threshold, found", [(3.0, True), (30.0, False)])
def test_significance_threshold_decides_a_weak_line(threshold, found):
    x = np.arange(2000.0)
    expected = 400.0 + gaussian_counts(x, 1000.0, 6.0, 1200.0)  # about 12 sigma over its background
    y = np.random.default_rng(8).poisson(expected).astype(float)
    result = peaks.find_peaks(x, y, np.full_like(x, 6.0), significance=threshold)
    assert [round(p.position) for p in result] == ([1000] if found else [])
    if found:
        assert 8.0 < result[0].significance < 16.0


def test_area_uncertainties_are_calibrated():
    """Over repeated draws the fitted areas scatter as their stated uncertainties."""
    x = np.linspace(0.0, 60.0, 121)
    expected = 30.0 + 0.5 * x + gaussian_counts(x, 31.0, 3.0, 3000.0)
    rng = np.random.default_rng(9)
    pulls = []
    for _ in range(60):
        fit = peaks.fit_gaussians(x, rng.poisson(expected).astype(float), [30.0], [2.5])
        pulls.append((fit.area[0] - 3000.0) / fit.area_sigma[0])
    assert abs(np.mean(pulls)) < 0.4 and 0.75 < np.std(pulls) < 1.3


# (the two lines' positions and areas, how close to its line each must be found, in FWHMs)
DOUBLETS = {
    "1.6 FWHM apart": ([(48.0, 4000.0), (52.0, 2500.0)], 0.1),
    "1.1 FWHM apart": ([(48.0, 6000.0), (50.75, 5000.0)], 0.2),
}


@pytest.mark.parametrize("truth, within", DOUBLETS.values(), ids=DOUBLETS.keys())
def test_a_doublet_fits_as_two_lines(truth, within):
    x = np.linspace(0.0, 100.0, 401)
    expected = 40.0 + sum(gaussian_counts(x, c, 2.5, a) for c, a in truth)
    y = np.random.default_rng(10).poisson(expected).astype(float)
    found = peaks.find_peaks(x, y, np.full_like(x, 2.5))
    assert len(found) == 2
    for (centre, area), peak in zip(truth, found):
        assert abs(peak.position - centre) < within * 2.5 and abs(peak.area - area) < 3.0 * peak.area_sigma


def test_widths_are_estimated_when_none_is_given(germanium):
    spectrum, law, _ = germanium
    without = peaks.find_peaks(spectrum.x, spectrum.counts)
    # Without the law the closest pairs may merge into one wider peak; what is not a line (a
    # Compton knee among the low lines, where the estimated widths are wide) is far broader
    # than the law, and so set aside by the resolution estimate.
    assert len(without) >= 0.9 * len(spectrum.lines)
    for peak in without:
        at_line = abs(nearest(spectrum.lines, peak.position).position - peak.position) < 0.5 * peak.fwhm
        assert at_line or peak.fwhm > 2.0 * float(law.fwhm(peak.position)), peak


@pytest.mark.parametrize("energy", [238.6, 511.0, 1460.8, 2614.5])
def test_the_ladder_measures_strong_lines_far_up_a_falling_continuum(germanium, energy):
    # There a SNIP of wide windows clips deep, and significance alone favours wide filters.
    spectrum, _, _ = germanium
    fwhm = fwhm_from_spectrum(spectrum.x, spectrum.counts)
    assert abs(float(np.interp(energy, spectrum.x, fwhm)) / float(spectrum.fwhm(energy)) - 1.0) < 0.25


@pytest.mark.parametrize("y", [np.zeros(500), np.full(500, 7.0), np.random.default_rng(1).poisson(50.0, 500)])
def test_nothing_is_found_in_a_flat_spectrum(y):
    x = np.arange(500.0)
    assert peaks.find_peaks(x, y.astype(float)) == []
    assert peaks.find_peaks(x, y.astype(float), np.full(500, 4.0)) == []


def test_background_for_a_plot_follows_the_continuum(germanium):
    spectrum, law, found = germanium
    estimate = peaks.background(spectrum.x, spectrum.counts, law.fwhm(spectrum.x))
    ratio = (estimate / spectrum.continuum)[spectrum.x > 30.0]
    assert 0.85 < np.median(ratio) < 1.05
    for peak in peaks.by_significance(found)[:5]:  # under the strongest lines too
        near = np.abs(spectrum.x - peak.position) < peak.fwhm
        assert abs(estimate[near].mean() / spectrum.continuum[near].mean() - 1.0) < 0.2


def make_peak(index, height, start, stop):
    return peaks.Peak(index=index, position=float(index), height=height, fwhm=float(stop - start) / 2,
                      start=start, stop=stop)


def test_pairing_keeps_split_and_lost_peaks():
    before = [make_peak(30, 100.0, 22, 38), make_peak(80, 50.0, 77, 83)]
    after = [make_peak(28, 90.0, 27, 29), make_peak(32, 120.0, 31, 33), make_peak(55, 60.0, 54, 56)]
    rows = [(b and b.index, a and a.index) for b, a in peaks.pair_peaks(before, after)]
    # The split peak pairs with its taller half; the rest stand alone, all in order of position.
    assert rows == [(None, 28), (30, 32), (None, 55), (80, None)]


def deconvolve(x, y, law, segments=None, iterations=50):
    offsets, indices, values = response.build(x, law.fwhm(x) / FWHM_TO_SIGMA, segments)
    return dc.ML_EM_cy(y, offsets, indices, values, np.ones_like(y), iterations)


def test_deconvolution_with_the_right_resolution_narrows_the_lines(germanium):
    spectrum, law, measured = germanium
    estimate = deconvolve(spectrum.x, spectrum.counts, law)
    assert math.isclose(estimate.sum(), spectrum.counts.sum(), rel_tol=1e-6)
    after = peaks.find_deconvolved_peaks(spectrum.x, estimate, measured)
    rows = [(b, a) for b, a in peaks.pair_peaks(measured, after) if b is not None]
    assert len(rows) == len(measured)
    strong = [(b, a) for b, a in rows if b.significance > 50.0]
    assert len(strong) > 20
    for before, deconvolved in strong:
        assert deconvolved is not None, before
        assert abs(deconvolved.position - before.position) < 0.1 * before.fwhm
        assert deconvolved.fwhm < 0.8 * before.fwhm and deconvolved.height > before.height


def local_maxima(y):
    return np.flatnonzero((y[1:-1] > y[:-2]) & (y[1:-1] >= y[2:])) + 1


@pytest.mark.parametrize("remove_zeros", [False, True])
def test_deconvolution_separates_an_overlapping_isotope_doublet(remove_zeros):
    spectrum = sim.orbitrap_spectrum(compounds=sim.DOUBLET, low=695.0, high=706.0, seed=12,
                                     remove_zeros=remove_zeros)
    law = PowerLaw(sim.ORBITRAP_K, 1.5)
    segments = split_at_gaps(spectrum.x) if remove_zeros else None
    assert (segments is None) or len(segments) > 2
    first, second = 701.3034, 701.3634  # the M+1 of one compound, the M of the other
    window = (spectrum.x > first - 0.06) & (spectrum.x < second + 0.06)

    def tops(y):
        inside = np.flatnonzero(window)
        return [int(inside[i]) for i in local_maxima(y[window]) if y[inside[i]] > 0.2 * y[window].max()]

    assert len(tops(spectrum.expected)) == 1  # one hump in the measurement, even without noise
    estimate = deconvolve(spectrum.x, spectrum.counts, law, segments, iterations=200)
    found = tops(estimate)
    assert len(found) == 2
    assert abs(spectrum.x[found[0]] - first) < 0.1 * float(law.fwhm(first))
    assert abs(spectrum.x[found[1]] - second) < 0.1 * float(law.fwhm(second))
    valley = estimate[found[0]:found[1]].min()
    assert valley < 0.5 * min(estimate[found[0]], estimate[found[1]])
    # Both are also found as peaks of the deconvolved spectrum, near the measured ones.
    measured = peaks.find_peaks(spectrum.x, spectrum.counts, law.fwhm(spectrum.x), segments=segments)
    after = peaks.find_deconvolved_peaks(spectrum.x, estimate, measured, segments=segments)
    for position in (first, second):
        matches = [p for p in after if abs(p.position - position) < 0.1 * float(law.fwhm(position))]
        assert len(matches) == 1 and matches[0].fwhm < 0.5 * float(law.fwhm(position))


@pytest.mark.parametrize("n", [0, 1, 2, 4, 7])
def test_short_spectra_have_no_peaks(n):
    x = np.arange(1.0, n + 1.0)
    y = np.zeros(n)
    y[n // 2:n // 2 + 1] = 1.0e4
    assert peaks.find_peaks(x, y) == [] and peaks.find_peaks(x, y, np.full(n, 1.0)) == []
    assert peaks.background(x, y).shape == (n,)


def test_a_one_channel_spike_is_not_a_line():
    x = np.arange(2000.0)
    y = np.random.default_rng(3).poisson(np.full(2000, 100.0)).astype(float)
    y[1000] += 5000.0
    assert peaks.find_peaks(x, y, np.full_like(x, 6.0)) == []


@pytest.mark.parametrize("x, y, fwhm, message", [
    (np.arange(5.0), np.zeros(4), None, "one length"),
    (np.arange(5.0), np.array([0.0, 1.0, np.nan, 1.0, 0.0]), None, "finite"),
    (np.array([0.0, 1.0, np.inf, 3.0, 4.0]), np.zeros(5), None, "finite"),
    (np.array([0.0, 1.0, 1.0, 3.0, 4.0]), np.zeros(5), None, "strictly ascending"),
    (np.arange(5.0), np.zeros(5), np.array([1.0, 1.0, 0.0, 1.0, 1.0]), "positive and finite"),
])
def test_bad_arrays_are_refused(x, y, fwhm, message):
    with pytest.raises(ValueError, match=message):
        peaks.find_peaks(x, y, fwhm)


def intensity_spectrum(seed):
    """Intensities (not counts) on a sloping continuum with Gaussian noise 2.5 times the
    Poisson spread, and three lines at 15, 40 and 80 of those spreads."""
    x = np.arange(3000.0)
    fwhm = 6.0
    continuum = 400.0 + 0.05 * x
    spread = 2.5 * np.sqrt(continuum)
    box = 2.5 * math.sqrt(1.2 * fwhm * 420.0)  # the noise over about a FWHM
    lines = [(700.0, 15.0 * box), (1500.0, 40.0 * box), (2300.0, 80.0 * box)]
    expected = continuum + sum(gaussian_counts(x, c, fwhm, a) for c, a in lines)
    y = expected + np.random.default_rng(seed).normal(0.0, spread)
    return x, y, np.full_like(x, fwhm), lines


@pytest.mark.parametrize("seed", [3, 4])
def test_intensities_are_judged_against_their_own_noise(seed):
    x, y, fwhm, lines = intensity_spectrum(seed)
    assert peaks.noise.model_name(y) == peaks.noise.ESTIMATED
    found = peaks.find_peaks(x, y, fwhm)
    assert [nearest(found, c).position == pytest.approx(c, abs=1.0) for c, _ in lines] == [True] * 3
    assert len(found) == len(lines)
    # Rounded to integers they would pass for counts, and Poisson's spread lists the noise.
    counted = peaks.find_peaks(x, np.round(y), fwhm)
    assert peaks.noise.model_name(np.round(y)) == peaks.noise.POISSON
    assert len(counted) > len(lines)


def test_a_given_variance_is_what_peaks_are_judged_against():
    x, y, fwhm, lines = intensity_spectrum(5)
    variance = (2.5 ** 2) * (400.0 + 0.05 * x)
    found = peaks.find_peaks(x, y, fwhm, variance=variance)
    assert len(found) == len(lines)
    # A variance that puts the weakest line at four sigma leaves the other two above five.
    scale = (min(p.significance for p in found) / 4.0) ** 2
    weaker = peaks.find_peaks(x, y, fwhm, variance=scale * variance)
    assert [round(p.position) for p in weaker] == [1500, 2300]


def test_estimated_noise_follows_a_zero_filled_profile():
    x = np.arange(2000.0)
    rng = np.random.default_rng(8)
    y = np.zeros_like(x)
    inside = (x % 200.0) < 60.0  # stretches measured, zeros between them
    y[inside] = 50.0 + rng.normal(0.0, 5.0, inside.sum())
    variance = peaks.noise.estimated_variance(y, np.where(inside, 50.0, 0.0), np.full_like(x, 4.0))
    assert abs(np.median(np.sqrt(variance[inside])) / 5.0 - 1.0) < 0.15


BROADENED_LINES = (
    *[line for line in sim.GAMMA_LINES if line[0] != 511.0], (511.0, 1.5e4, 1.5),  # annihilation
    (1592.5, 4.0e3), (2103.5, 5.0e3, 1.4),  # double and single escape of 2614.5
)


@pytest.mark.parametrize("seed", [3, 4])
def test_broadened_lines_are_listed_and_flagged_and_the_continuum_is_not(seed):
    spectrum = sim.gamma_spectrum(BROADENED_LINES, seed=seed)
    found = peaks.find_peaks(spectrum.x, spectrum.counts, spectrum.fwhm(spectrum.x))
    annihilation = nearest(found, 511.0)
    assert abs(annihilation.position - 511.0) < 0.2 and abs(annihilation.area - 1.5e4) < 3.0 * annihilation.area_sigma
    assert annihilation.flags == (peaks.BROADENED,)
    assert nearest(found, 2103.5).flags == (peaks.BROADENED,) and nearest(found, 1592.5).flags == ()
    # Every peak is a line: no Compton edge, backscatter bump or spike among them.
    for peak in found:
        assert min(abs(peak.position - line.position) for line in spectrum.lines) < 0.5 * peak.fwhm, peak


@pytest.fixture(scope="module")
def few_lines():
    lines = ((150.0, 3.0e3), (400.0, 1.2e4), (402.0, 6.0e3), (900.0, 1.5e3), (1300.0, 8.0e3))
    spectrum = sim.gamma_spectrum(lines, channels=4096, gain=0.4, seed=6)
    law = DetectorLaw(*spectrum.resolution)
    measured = peaks.find_peaks(spectrum.x, spectrum.counts, law.fwhm(spectrum.x))
    return spectrum, law, measured


@pytest.mark.parametrize("iterations", [30, 300, 3000])
def test_deconvolved_lines_stay_found_as_iterations_grow(few_lines, iterations):
    spectrum, law, measured = few_lines
    estimate = deconvolve(spectrum.x, spectrum.counts, law, iterations=iterations)
    found = analyse(spectrum.x, spectrum.counts, estimate, law.fwhm(spectrum.x), [slice(0, len(spectrum.x))],
                    peaks.DEFAULT_SIGNIFICANCE)
    assert found.measured == measured and found.significance_model == peaks.noise.POISSON
    after = found.deconvolved
    for line in spectrum.lines:
        peak = nearest(after, line.position)
        assert abs(peak.position - line.position) < 0.25 * float(law.fwhm(line.position)), (line, peak)
    # Far from the lines nothing is listed: not sharpened noise, judged against the
    # measurement's, nor a Compton edge or backscatter bump that deconvolution sharpened.
    lone = [p for p in after if min(abs(p.position - line.position) for line in spectrum.lines) > 3.0 * p.fwhm + 2.0]
    assert lone == []
    # An isolated line's deconvolved area agrees with its measured one within their uncertainties.
    for position in (150.0, 900.0, 1300.0):
        before, deconvolved = nearest(measured, position), nearest(after, position)
        assert abs(deconvolved.area - before.area) < 3.0 * math.hypot(deconvolved.area_sigma, before.area_sigma)


@pytest.mark.parametrize("seed", [1, 2])
def test_deconvolved_areas_stand_on_the_measured_fits_line_under_a_steep_continuum(seed):
    # A scintillator's lines sit on a continuum falling by e every 150 keV, which SNIP clips
    # under: over it the deconvolved areas came out up to 1.6 times the measured ones.
    spectrum = sim.thorium_scintillator_spectrum(seed=seed)
    law = DetectorLaw(*spectrum.resolution)
    estimate = deconvolve(spectrum.x, spectrum.counts, law, iterations=30)
    found = analyse(spectrum.x, spectrum.counts, estimate, law.fwhm(spectrum.x), [slice(0, len(spectrum.x))],
                    peaks.DEFAULT_SIGNIFICANCE)
    pairs = {round(before.position): (before, after) for before, after in found.rows if before and after}
    for energy in (238.6, 338.3, 583.2, 2614.5):  # the isolated lines (911 and 969 are one FWHM apart)
        before, after = min(pairs.values(), key=lambda pair: abs(pair[0].position - energy))
        assert abs(before.position - energy) < 0.3 * float(law.fwhm(energy))
        assert abs(after.area - before.area) < 3.0 * math.hypot(after.area_sigma, before.area_sigma), energy
        assert abs(after.area / before.area - 1.0) < 0.12, energy


def test_a_doublet_closer_than_the_resolution_pairs_both_lines_with_the_measurement():
    # 121.78 keV next to 123.07 keV, 1.1 FWHMs apart: deconvolution separates what the
    # measurement shows as one broad peak or two overlapping ones.
    lines = ((121.78, 2.0e4), (123.07, 8.0e3), (600.0, 5.0e3))
    spectrum = sim.gamma_spectrum(lines, resolution=(1.35, 0.0, 0.0), channels=4096, gain=0.25, seed=9)
    law = DetectorLaw(*spectrum.resolution)
    estimate = deconvolve(spectrum.x, spectrum.counts, law, iterations=300)
    found = analyse(spectrum.x, spectrum.counts, estimate, law.fwhm(spectrum.x), [slice(0, len(spectrum.x))],
                    peaks.DEFAULT_SIGNIFICANCE)
    fwhm = math.sqrt(1.35)
    for position, _ in lines:
        deconvolved = nearest(found.deconvolved, position)
        assert abs(deconvolved.position - position) < 0.25 * fwhm, (position, deconvolved)
    # Each stands in a row of the measured peak it came from, or beside one inside it.
    rows = most_significant(found, len(found.measured))
    for position in (121.78, 123.07):
        row = next(row for row in rows if row[1] is not None and abs(row[1].position - position) < 0.25 * fwhm)
        assert row[0] is not None or any(m.start <= row[1].index < m.stop for m in found.measured)
    # The Compton edges of the doublet (near 39 keV), sharpened by deconvolution, are no lines.
    assert all(min(abs(p.position - position) for position, _ in lines) < 0.5 * fwhm for p in found.deconvolved)
