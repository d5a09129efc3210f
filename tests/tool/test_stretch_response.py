"""The response of a gapped axis built in one native call, bit for bit the stretch-by-stretch
build, and the responses kept for the scans after it."""

from __future__ import annotations

import numpy as np
import pytest

from spectrum_writers import ORBITRAP_K, MzMLSpectrum, mzml_bytes, orbitrap_profile
from tarnex.deconvolve import analysis, response
from tarnex.deconvolve.app.entry import main
from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA
from tarnex.deconvolve.spectra.segments import split_at_gaps
from tarnex.utils.numerics.native import deconvolution as dc
from tarnex.utils.numerics.native import peakfit


def stretch_by_stretch(x, sigma, segments, nsigma=5.0):
    """Each stretch built alone by build_gaussian_response, the blocks joined along the axis."""
    offsets, indices, values = [np.zeros(1, dtype=np.int64)], [np.zeros(0, np.int32)], [np.zeros(0)]
    for part in segments:
        block = dc.build_gaussian_response(x[part].copy(), sigma[part].copy(), nsigma)
        offsets.append(block[0][1:] + sum(len(v) for v in values))
        indices.append(block[1] + np.int32(part.start))
        values.append(block[2])
    return np.concatenate(offsets), np.concatenate(indices), np.concatenate(values)


def same_bits(got, expected):
    """Same dtypes and the same bits, NaN weights included."""
    return all(a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a.view(np.uint8), b.view(np.uint8))
               for a, b in zip(got, expected, strict=True))


def parts(lengths):
    stops = np.cumsum(lengths)
    return [slice(int(stop - length), int(stop)) for stop, length in zip(stops, lengths)]


def random_lengths(rng, total, longest):
    """Stretch lengths from 1 to `longest` adding up to `total`."""
    lengths = rng.integers(1, longest + 1, total)
    lengths = lengths[lengths.cumsum() < total]
    return [*lengths.tolist(), total - int(lengths.sum())]


RNG = np.random.default_rng(5)
UNEVEN = np.cumsum(RNG.uniform(0.01, 1.0, 300))

# (axis, widths, stretch lengths, nsigma)
CASES = {
    "one and two samples": (UNEVEN[:40], np.full(40, 0.8), [1, 2, 1, 1, 5, 2, 10, 1, 2, 15], 5.0),
    "stretches of 1": (UNEVEN[:12], np.full(12, 3.0), [1] * 12, 5.0),
    "wide rows, many stretches": (UNEVEN, RNG.uniform(0.05, 4.0, 300), random_lengths(RNG, 300, 8), 5.0),
    "empty stretches": (UNEVEN[:30], np.full(30, 0.5), [0, 4, 0, 0, 20, 6, 0], 5.0),
    "repeated samples": (np.repeat(UNEVEN[:10], 3), np.full(30, 0.4), [2, 7, 9, 12], 5.0),
    "unsorted stretch": (np.r_[UNEVEN[:10], UNEVEN[10:20][::-1], UNEVEN[20:30]], np.full(30, 0.7), [10, 10, 10], 5.0),
    "zero width": (UNEVEN[:20], np.r_[np.zeros(5), np.full(15, 0.3)], [3, 9, 8], 5.0),
    "nan sample and width": (np.r_[UNEVEN[:10], np.nan, UNEVEN[11:20]], np.r_[np.full(15, 0.3), np.nan, np.full(4, 1.0)],
                             [6, 6, 8], 5.0),
    "nsigma 0": (UNEVEN[:25], np.full(25, 1.0), [5, 5, 15], 0.0),
    "negative nsigma": (UNEVEN[:25], np.full(25, 1.0), [5, 5, 15], -3.0),
    "negative widths and nsigma": (UNEVEN[:25], np.full(25, -1.0), [5, 5, 15], -3.0),
    "infinite widths": (UNEVEN[:25], np.r_[np.full(20, np.inf), np.full(5, 1.0)], [12, 13], 5.0),
}


def with_lengths(case):
    x, sigma, lengths, nsigma = CASES[case]
    assert sum(lengths) == len(x)
    return x, sigma, parts(lengths), nsigma


@pytest.mark.parametrize("case", CASES)
def test_one_call_gives_the_bits_of_the_stretch_by_stretch_build(case):
    x, sigma, segments, nsigma = with_lengths(case)
    expected = stretch_by_stretch(x, sigma, segments, nsigma)
    with np.errstate(all="ignore"):
        got = response.built(x, sigma, response.stretch_stops(segments, len(x)), nsigma)
    assert same_bits(got, expected)


def test_random_gapped_axes_give_the_bits_of_the_stretch_by_stretch_build():
    rng = np.random.default_rng(17)
    for _ in range(100):
        n = int(rng.integers(2, 500))
        x = np.cumsum(rng.uniform(0.001, 1.0, n))
        sigma = rng.uniform(0.001, 3.0, n)
        segments = parts(random_lengths(rng, n, int(rng.integers(1, 40))))
        got = response.built(x, sigma, response.stretch_stops(segments, n), 5.0)
        assert same_bits(got, stretch_by_stretch(x, sigma, segments))


def test_a_gap_cuts_the_rows_that_one_stretch_would_join():
    x = orbitrap_profile().mz
    sigma = 40 * ORBITRAP_K * x ** 1.5 / FWHM_TO_SIGMA  # wide enough to reach across the gaps
    segments = split_at_gaps(x)
    assert len(segments) > 3
    got = response.build(x, sigma, segments)
    assert same_bits(got, stretch_by_stretch(x, sigma, segments))
    assert not same_bits(got, dc.build_gaussian_response(x, sigma))


@pytest.mark.parametrize(("arguments", "error", "message"), [
    ((np.arange(3.0), np.ones(3), np.array([1, 2]), 5.0), ValueError, "the stretches end at 2, but the axis has 3"),
    ((np.arange(3.0), np.ones(3), np.array([2, 1, 3]), 5.0), ValueError, "stop 1 is 1, below the one before it"),
    ((np.arange(3.0), np.ones(3), np.array([-1, 3]), 5.0), ValueError, "stop 0 is -1, below the one before it"),
    ((np.arange(3.0), np.ones(2), np.array([3]), 5.0), ValueError, "sigma has 2 elements, expected 3"),
    ((np.arange(6.0)[::2], np.ones(3), np.array([3]), 5.0), ValueError, "x must be contiguous"),
    ((np.arange(3.0), np.ones(3), np.array([3.0]), 5.0), ValueError, "int64"),
    ((np.arange(3.0), np.ones(3), np.array([3]), "5"), TypeError, "must be real number"),
    ((np.arange(3.0), np.ones(3), np.array([3])), TypeError, "takes 4 positional arguments"),
])
def test_bad_arguments_are_refused(arguments, error, message):
    with pytest.raises(error, match=message):
        peakfit.stretch_response(*arguments)


def test_an_empty_axis_has_one_offset():
    offsets, indices, values = response.built(np.zeros(0), np.zeros(0), np.zeros(0, np.int64), 5.0)
    assert offsets.tolist() == [0] and len(indices) == len(values) == 0


# ---------------------------------------------------------------------------------- reuse


@pytest.fixture
def responses():
    return response.RESPONSES  # a new one for each test (conftest)


def test_the_same_axis_and_widths_give_the_kept_matrix(responses):
    x, sigma, segments, _ = with_lengths("one and two samples")
    first = response.build(x, sigma, segments)
    again = response.build(x.copy(), sigma.copy(), [slice(s.start, s.stop) for s in segments])
    assert all(a is b for a, b in zip(first, again))
    assert not any(part.flags.writeable for part in first)
    assert same_bits(first, stretch_by_stretch(x, sigma, segments))


def one_ulp_up(a, i):
    changed = a.copy()
    changed[i] = np.nextafter(changed[i], np.inf)
    return changed


@pytest.mark.parametrize("change", ["axis", "widths", "stretches", "nsigma", "negative zero"])
def test_any_change_of_what_it_is_built_from_builds_anew(responses, change):
    x, sigma, segments, _ = with_lengths("one and two samples")
    sigma = sigma.copy()
    sigma[3] = 0.0
    first = response.build(x, sigma, segments)
    changed = {
        "axis": lambda: (one_ulp_up(x, 7), sigma, segments, 5.0),
        "widths": lambda: (x, one_ulp_up(sigma, 30), segments, 5.0),
        "stretches": lambda: (x, sigma, segments[:2] + [slice(segments[2].start, segments[3].stop)] + segments[4:], 5.0),
        "nsigma": lambda: (x, sigma, segments, float(np.nextafter(5.0, 6.0))),
        "negative zero": lambda: (x, np.where(np.arange(len(x)) == 3, -0.0, sigma), segments, 5.0),
    }[change]()
    with np.errstate(invalid="ignore"):
        second = response.build(*changed)
    assert second[2] is not first[2]
    assert same_bits(second, stretch_by_stretch(*changed))


def test_the_oldest_responses_go_first(monkeypatch):
    kept = response.Responses(most=2)
    monkeypatch.setattr(response, "RESPONSES", kept)
    x = np.linspace(1.0, 2.0, 50)
    matrices = [response.build(x + shift, np.full(50, 0.05)) for shift in (0.0, 1.0, 2.0)]
    assert len(kept.kept) == 2
    assert response.build(x + 2.0, np.full(50, 0.05))[2] is matrices[2][2]
    assert response.build(x, np.full(50, 0.05))[2] is not matrices[0][2]


def test_kept_responses_stay_within_their_bytes(monkeypatch):
    x = np.linspace(1.0, 2.0, 400)
    size = response.matrix_bytes(response.built(x, np.full(400, 0.01), np.array([400]), 5.0)) + 4 * 400 * 8
    kept = response.Responses(most_bytes=2 * size)
    monkeypatch.setattr(response, "RESPONSES", kept)
    for shift in range(5):
        response.build(x + shift, np.full(400, 0.01))
        assert kept.kept_bytes <= 2 * size and len(kept.kept) <= 2
    too_big = response.Responses(most_bytes=size // 2)
    monkeypatch.setattr(response, "RESPONSES", too_big)
    response.build(x, np.full(400, 0.01))
    assert not too_big.kept and too_big.kept_bytes == 0


# ---------------------------------------------------------------------------------- in the tool


@pytest.fixture
def run_file(tmp_path):
    """Scans 0, 1 and 3 on one gapped axis, scan 2 on another."""
    shared = orbitrap_profile(low=299.0, high=306.0)
    other = orbitrap_profile(low=299.0, high=306.0, seed=8, points_per_fwhm=6.0)
    spectra = [MzMLSpectrum(shared.mz, shared.intensity * (1 + 0.5 * i), scan=i + 1) for i in range(2)]
    spectra += [MzMLSpectrum(other.mz, other.intensity, scan=3), MzMLSpectrum(shared.mz, shared.intensity * 3, scan=4)]
    path = tmp_path / "run.mzML"
    path.write_bytes(mzml_bytes(spectra, intensity_dtype="<f8"))
    return path


def recorded_run(monkeypatch, capsys, arguments):
    """(each build's arguments and matrix, each scan's estimate) of one run of the tool in this
    process, the kept responses emptied first as in a new process."""
    monkeypatch.setattr(response, "RESPONSES", response.Responses())  # again for each run in a test
    builds, estimates = [], []
    build, solve = response.build, analysis.solve

    def recorded_build(*args):
        matrix = build(*args)
        builds.append((args, matrix))
        return matrix

    def recorded_solve(*args):
        solution = solve(*args)
        estimates.append(solution.estimate)
        return solution

    monkeypatch.setattr(response, "build", recorded_build)
    monkeypatch.setattr(analysis, "solve", recorded_solve)
    assert main([*map(str, arguments), "--fwhm", f"power:{ORBITRAP_K!r},1.5"]) == 0
    capsys.readouterr()
    return builds, estimates


def test_a_batch_reuses_the_response_with_every_bit_of_single_runs(monkeypatch, capsys, run_file, tmp_path):
    builds, batch = recorded_run(monkeypatch, capsys, [run_file, "--spectrum", "ms1", "--peaks",
                                                       tmp_path / "p.csv", "--jobs", "1"])
    assert len(builds) == len(batch) == 4
    for (x, sigma, segments), matrix in builds:
        assert segments and len(segments) > 1
        assert same_bits(matrix, stretch_by_stretch(x, sigma, segments))
    matrices = [matrix for _, matrix in builds]
    assert matrices[1][2] is matrices[0][2] and matrices[3][2] is matrices[0][2]
    assert matrices[2][2] is not matrices[0][2]
    for scan in range(4):
        [(_, matrix)], [single] = recorded_run(monkeypatch, capsys, [run_file, "--spectrum", scan])
        assert same_bits(matrix, matrices[scan]) and np.array_equal(single, batch[scan])
