"""Resolution laws, the --fwhm value, gaps in the axis, and the law estimated from a spectrum."""

from __future__ import annotations

import argparse
import math

import numpy as np
import pytest

import simulated_spectra as sim
from tarnex.deconvolve import resolution as res
from tarnex.utils.numerics.native import deconvolution as dc


@pytest.mark.parametrize("law, x, expected", [
    (res.DetectorLaw(2.4, 6e-4, 1e-7), [0.0, 1000.0], [math.sqrt(2.4), math.sqrt(2.4 + 0.6 + 0.1)]),
    (res.PowerLaw(3e-6, 1.5), [400.0, 900.0], [3e-6 * 8000.0, 3e-6 * 27000.0]),
    (res.PolynomialLaw((1.0, 0.5, 0.25)), [0.0, 2.0], [1.0, 3.0]),
    (res.TableLaw((100.0, 200.0, 400.0), (1.0, 2.0, 4.0)), [50.0, 150.0, 300.0, 900.0], [1.0, 1.5, 3.0, 4.0]),
    (res.ModuleLaw(2e-3), [4.0, 9.0], [2.0 * 2e-3 * 4.0, 3.0 * 2e-3 * 9.0]),
    (res.HeldFlat(res.PowerLaw(2.0, 1.0), 10.0, 20.0), [0.0, 15.0, 30.0], [20.0, 30.0, 40.0]),
])
def test_laws_give_their_widths(law, x, expected):
    assert np.allclose(law.fwhm(np.array(x)), expected, rtol=1e-12, atol=0.0)
    assert law.as_dict()["law"] in {"detector", "power", "polynomial", "table", "module"} and law.describe()


def test_module_law_reproduces_richardson_lucy_bit_for_bit():
    x = np.linspace(50.0, 3000.0, 1500)
    y = np.random.default_rng(5).poisson(50.0 + 4000.0 * np.exp(-0.5 * ((x - 1200.0) / 9.0) ** 2)).astype(float)
    k, ones = 1.5e-4, np.ones_like(y)
    offsets, indices, values = dc.build_gaussian_response(x, res.sigma_for(res.ModuleLaw(k), x))
    ours = dc.ML_EM_cy(y, offsets, indices, values, ones, 10)
    assert np.array_equal(ours, dc.richardson_lucy_cy(x, y, k, ones, 10))


@pytest.mark.parametrize("law, x, where", [
    (res.ModuleLaw(1e-3), [0.0, 1.0, 2.0], "position 0.0"),  # channel 0 of an uncalibrated axis
    (res.DetectorLaw(0.0, -1.0, 0.0), [1.0, 2.0], "position 1.0"),  # negative under the root
    (res.PolynomialLaw((-1.0, 1.0)), [2.0, 1.0], "position 1.0"),
    (res.PowerLaw(1.0, 1.5), [0.0, 1.0], "position 0.0"),
])
def test_sigma_refuses_widths_that_are_not_positive(law, x, where):
    with pytest.raises(ValueError, match=where):
        res.sigma_for(law, np.array(x))


def test_sigma_is_fwhm_over_the_module_ratio():
    x = np.array([10.0, 100.0])
    law = res.DetectorLaw(1.0, 0.01, 0.0)
    assert np.array_equal(res.sigma_for(law, x), law.fwhm(x) / res.FWHM_TO_SIGMA)
    assert res.FWHM_TO_SIGMA == 2.3548200450309493


@pytest.fixture
def table_file(tmp_path):
    def write(text):
        path = tmp_path / "fwhm.csv"
        path.write_text(text)
        return str(path)
    return write


def test_parse_fwhm_reads_coefficients_auto_and_tables(table_file):
    assert res.parse_fwhm("2.4,6e-4,1e-7") == res.DetectorLaw(2.4, 6e-4, 1e-7)
    assert res.parse_fwhm("auto") is res.AUTO and res.parse_fwhm("AUTO") is res.AUTO
    path = table_file("energy,fwhm\n# measured with sources\n122,1.1\n662,1.5\n1332,1.9\n")
    law = res.parse_fwhm(path)
    assert law == res.TableLaw((122.0, 662.0, 1332.0), (1.1, 1.5, 1.9), source=path)
    assert float(law.fwhm(2000.0)) == 1.9


@pytest.mark.parametrize("value, message", [
    ("1,2", "expected A,B,C"),
    ("1,2,3,4", "expected A,B,C"),
    ("no-such-file.txt", "expected A,B,C"),
    ("nan,1,1", "must be finite"),
    ("-1,0.01,0", "A must be at least 0"),
    ("0,0,0", "not all zero"),
])
def test_parse_fwhm_rejects_bad_values(value, message):
    with pytest.raises(argparse.ArgumentTypeError, match=message):
        res.parse_fwhm(value)


@pytest.mark.parametrize("text, message", [
    ("122,1.1\n100,1.5\n", "line 2: positions must be strictly ascending"),
    ("122,1.1\n662,0\n", "line 2: FWHM must be positive"),
    ("122,1.1,3\n", "line 1: expected 2 columns"),
    ("", "no data"),
])
def test_bad_fwhm_tables_name_the_file_and_the_line(table_file, text, message):
    path = table_file(text)
    with pytest.raises(argparse.ArgumentTypeError) as error:
        res.parse_fwhm(path)
    assert str(error.value).startswith(path) and message in str(error.value)


def test_argparse_reports_a_bad_fwhm_on_its_usage_line(capsys):
    parser = argparse.ArgumentParser(prog="tool")
    parser.add_argument("--fwhm", type=res.parse_fwhm)
    with pytest.raises(SystemExit):
        parser.parse_args(["--fwhm", "1,2"])
    assert "tool: error: argument --fwhm: expected A,B,C" in capsys.readouterr().err


def frequency_axis(n, low=300.0, high=900.0):
    f = np.linspace(1.0 / math.sqrt(high), 1.0 / math.sqrt(low), n)
    return np.sort(1.0 / (f * f))


@pytest.mark.parametrize("x, starts", [
    (np.linspace(1.0, 100.0, 200), [0]),
    (frequency_axis(5000), [0]),  # spacing grows smoothly as (m/z)^1.5: no gap
    (np.delete(np.arange(100.0), [40]), [0, 40]),  # one sample missing
    (np.delete(frequency_axis(1000), np.r_[100:180, 500:501, 900:990]), [0, 100, 420, 819]),
    (np.array([1.0, 2.0]), [0]),
])
def test_split_at_gaps(x, starts):
    parts = res.split_at_gaps(x)
    assert [p.start for p in parts] == starts
    assert parts[-1].stop == len(x) and all(a.stop == b.start for a, b in zip(parts, parts[1:]))


def test_segment_slices_from_reader_boundaries():
    assert res.segment_slices([0, 4, 9], 12) == [slice(0, 4), slice(4, 9), slice(9, 12)]
    assert res.segment_slices([4, 9], 12) == res.segment_slices([0, 4, 9, 12], 12)


def test_segmented_response_stays_inside_each_segment():
    x = np.delete(np.linspace(100.0, 200.0, 400), np.r_[150:170, 300:301])
    sigma = np.full(len(x), 0.6)
    parts = res.split_at_gaps(x)
    assert len(parts) == 3
    offsets, indices, values = res.segmented_response(x, sigma, parts)
    assert (offsets.dtype, indices.dtype, values.dtype) == (np.int64, np.int32, np.float64)
    segment = np.concatenate([np.full(p.stop - p.start, i) for i, p in enumerate(parts)])
    rows = np.repeat(np.arange(len(x)), np.diff(offsets))
    assert np.array_equal(segment[rows], segment[indices])
    assert np.allclose(np.add.reduceat(values, offsets[:-1]), 1.0)
    # Inside a segment each row is the row build_gaussian_response gives for that segment.
    first = dc.build_gaussian_response(x[parts[1]].copy(), sigma[parts[1]].copy())
    rows_1 = slice(offsets[parts[1].start], offsets[parts[1].stop])
    assert np.array_equal(values[rows_1], first[2]) and np.array_equal(indices[rows_1], first[1] + parts[1].start)
    whole = dc.build_gaussian_response(x, sigma)
    assert all(np.array_equal(a, b) for a, b in zip(res.segmented_response(x, sigma, None), whole))


def test_segments_must_cover_the_axis():
    x = np.linspace(1.0, 2.0, 10)
    with pytest.raises(ValueError, match="cover the axis in order"):
        res.segmented_response(x, np.full(10, 0.1), [slice(0, 4), slice(5, 10)])


SPECTRA = {
    "germanium": lambda: sim.gamma_spectrum(seed=1),
    "scintillator": lambda: sim.scintillator_spectrum(seed=2),
    "orbitrap": lambda: sim.orbitrap_spectrum(seed=3),
    "orbitrap with gaps": lambda: sim.orbitrap_spectrum(seed=4, remove_zeros=True),
}


@pytest.fixture(scope="module", params=list(SPECTRA))
def estimated(request):
    spectrum = SPECTRA[request.param]()
    return request.param, spectrum, res.estimate_resolution(spectrum.x, spectrum.counts,
                                                             segments=res.split_at_gaps(spectrum.x))


def test_auto_recovers_the_law_over_the_fitted_range(estimated):
    name, spectrum, fit = estimated
    lo, hi = fit.fitted_range
    grid = np.linspace(lo, hi, 500)
    assert np.max(np.abs(fit.law.fwhm(grid) / spectrum.fwhm(grid) - 1.0)) < 0.10
    # The range spans most of the lines, and every peak used is one of them.
    lines = np.array([line.position for line in spectrum.lines])
    assert lo < np.percentile(lines, 25) and hi > np.percentile(lines, 75)
    for peak in fit.peaks:
        assert np.min(np.abs(lines - peak.position)) < 0.1 * peak.fwhm
    assert 0.0 <= fit.spread < 0.1 and fit.chi2_per_dof > 0.0


def test_auto_names_the_law_of_each_instrument(estimated):
    name, _, fit = estimated
    if name.startswith("orbitrap"):
        assert fit.family == "power" and abs(fit.coefficients["p"] - 1.5) < 0.05
    elif name == "germanium":
        assert fit.family == "detector" and set(fit.coefficients) == {"A", "B", "C"}
    else:  # a scintillator's width grows as sqrt(E): either law describes it
        assert fit.family in res.FAMILIES
    assert fit.as_dict()["law"] == fit.family


def test_auto_fits_the_family_asked_for():
    spectrum = sim.scintillator_spectrum(seed=5)  # FWHM close to sqrt(B E): both laws suit it
    for family, names in (("detector", {"A", "B", "C"}), ("power", {"c", "p"})):
        fit = res.estimate_resolution(spectrum.x, spectrum.counts, family=family)
        assert fit.family == family and set(fit.coefficients) == names
        assert abs(float(fit.law.fwhm(662.0)) / float(spectrum.fwhm(662.0)) - 1.0) < 0.1


def test_auto_refuses_a_family_that_does_not_suit():
    # A germanium detector's noise term keeps its FWHM from falling to 0 at low energy.
    spectrum = sim.gamma_spectrum(seed=5)
    with pytest.raises(res.TooFewPeaks, match="scatter by .* --fwhm or --k"):
        res.estimate_resolution(spectrum.x, spectrum.counts, family="power")


@pytest.mark.parametrize("lines", [(), ((661.7, 5.0e4),)])
def test_auto_without_enough_peaks_says_what_to_give(lines):
    spectrum = sim.gamma_spectrum(lines, channels=2048, gain=1.0, seed=6)
    with pytest.raises(res.TooFewPeaks, match="--fwhm or --k"):
        res.estimate_resolution(spectrum.x, spectrum.counts)


@pytest.mark.parametrize("seed", [4, 5, 6])
def test_auto_on_a_continuum_without_lines_refuses(seed):
    # Backscatter bumps and Compton-edge knees are peaks of a sort, but their widths follow
    # no resolution law.
    spectrum = sim.gamma_spectrum(seed=seed, with_lines=False)
    with pytest.raises(res.TooFewPeaks, match="--fwhm or --k"):
        res.estimate_resolution(spectrum.x, spectrum.counts)


def test_auto_runs_on_channel_numbers_from_zero():
    # An uncalibrated spectrum: positions are channel numbers, the first of them 0.
    spectrum = sim.gamma_spectrum(seed=7, offset=0.0, gain=1.0, channels=3000)
    fit = res.estimate_resolution(spectrum.x, spectrum.counts)
    assert fit.fitted_range[0] > 0.0
    held = res.HeldFlat(fit.law, *fit.fitted_range)
    sigma = res.sigma_for(held, spectrum.x)
    assert sigma[0] == res.sigma_for(fit.law, np.array([fit.fitted_range[0]]))[0] > 0.0
