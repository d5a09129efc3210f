"""The banded sweep in vector lanes and the scalar sweep give the same bits as the reference.

Where the processor has the lanes the module runs the widest (AVX-512, else AVX2);
TARNEX_DECONVOLUTION_LANES, read when the module is loaded, keeps the scalar sweep (scalar) or
the 256-bit lanes (avx2), so child processes compute the same problems those ways. The problems put rows of every length from 0 to 40 at every column alignment, with
entry arrays that start at odd positions, and lengths that are no multiple of a block. Problems
large enough for several threads are solved on 1 to 8 cores, each way: the threads' blocks end
at columns of every alignment, and rows with seams run before the block's rows in lanes."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from reference import ml_em_reference

ITERATIONS = 7


def column_runs(n, lengths, firsts, lead, seed):
    """Row i a run of lengths[i] columns from firsts[i], after `lead` entries no row uses."""
    rng = np.random.default_rng(seed)
    offsets = lead + np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    indices = np.concatenate([np.zeros(lead, np.int32)] +
                             [np.arange(f, f + c, dtype=np.int32) for f, c in zip(firsts, lengths)])
    values = rng.uniform(0.05, 1.0, len(indices))
    return offsets, indices, values


def every_length(n, lead, seed):
    """Lengths 0, 1, ..., 40 over and over, each row starting at a column of its own residue."""
    lengths = np.arange(n) % 41
    lengths = np.minimum(lengths, n)
    firsts = np.minimum((np.arange(n) * 7) % n, n - lengths)
    return column_runs(n, lengths, firsts, lead, seed)


def widening_band(n, lead, seed):
    """A band whose half width runs from 0 to 20 and back: rows of 1 to 41 columns, in order."""
    centre = np.arange(n)
    half = np.abs((centre % 42) - 21) % 21
    first = np.maximum(centre - half, 0)
    end = np.minimum(centre + half + 1, n)
    return column_runs(n, end - first, first, lead, seed)


def wide_band(n, lead, seed):
    """A band whose half width runs from 0 to 60 and back: rows of up to 121 columns, so that a
    row spans many blocks of lanes."""
    centre = np.arange(n)
    half = np.abs((centre % 122) - 61) % 61
    first = np.maximum(centre - half, 0)
    end = np.minimum(centre + half + 1, n)
    return column_runs(n, end - first, first, lead, seed)


SHAPES = {"every_length": every_length, "widening_band": widening_band, "wide_band": wide_band}
CASES = [(shape, n, lead) for shape in sorted(SHAPES) for n, lead in ((123, 0), (130, 3), (257, 1), (41, 5))]


def problem(shape, n, lead, seed=11):
    offsets, indices, values = SHAPES[shape](n, lead, seed)
    rng = np.random.default_rng(seed + 1)
    y = rng.poisson(30.0, n).astype(np.float64)
    y[::13] = 0.0
    sensitivity = rng.uniform(0.3, 2.0, n)
    sensitivity[::17] = 0.0
    return y, offsets, indices, values, sensitivity


def estimates(dc):
    """Every case's estimate, weighted and not, by name."""
    out = {}
    for shape, n, lead in CASES:
        y, offsets, indices, values, sensitivity = problem(shape, n, lead)
        for weighted in (True, False):
            out[f"{shape}-{n}-{lead}-{weighted}"] = dc.ML_EM_cy(
                y, offsets, indices, values, sensitivity if weighted else None, ITERATIONS)
    return out


# Shapes and sizes with enough entries for eight threads.
THREADED_CASES = [("widening_band", 27_000, 1), ("wide_band", 9_000, 0), ("every_length", 26_000, 3)]
CORE_COUNTS = (1, 2, 3, 8)


def threaded_estimates(dc):
    """Each large case's estimate on each number of cores the process has, by name."""
    cores = sorted(os.sched_getaffinity(0))
    out = {}
    try:
        for shape, n, lead in THREADED_CASES:
            y, offsets, indices, values, sensitivity = problem(shape, n, lead)
            for count in (c for c in CORE_COUNTS if c <= len(cores)):
                os.sched_setaffinity(0, cores[:count])
                out[f"{shape}-{n}-{lead}-{count}"] = dc.ML_EM_cy(y, offsets, indices, values, sensitivity, ITERATIONS)
    finally:
        os.sched_setaffinity(0, cores)
    return out


def child_estimates(lanes, which="estimates"):
    """The same estimates from a child process whose module runs the pass it is told to keep."""
    script = (
        "import json, sys\n"
        "sys.path[:0] = json.loads(sys.argv[1])\n"
        "from tarnex.utils.numerics.native import deconvolution as dc\n"
        "import test_solver_lanes as t\n"
        f"print(json.dumps({{k: v.tolist() for k, v in t.{which}(dc).items()}}))\n"
    )
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, TARNEX_DECONVOLUTION_LANES=lanes)
    done = subprocess.run([sys.executable, "-c", script, json.dumps([here] + sys.path)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return {k: np.array(v, dtype=np.float64) for k, v in json.loads(done.stdout).items()}


@pytest.mark.parametrize("shape, n, lead", CASES)
@pytest.mark.parametrize("weighted", [True, False])
def test_lanes_match_reference(dc, shape, n, lead, weighted):
    y, offsets, indices, values, sensitivity = problem(shape, n, lead)
    s = sensitivity if weighted else None
    expected = ml_em_reference(y, offsets, indices, values, s, ITERATIONS)
    assert np.array_equal(dc.ML_EM_cy(y, offsets, indices, values, s, ITERATIONS), expected)


@pytest.mark.timeout(300)
@pytest.mark.parametrize("kept", ["scalar", "avx2"])
def test_narrower_sweeps_match_lanes_and_reference(dc, kept):
    narrower = child_estimates(kept)
    lanes = estimates(dc)
    assert narrower.keys() == lanes.keys()
    for name in sorted(lanes):
        shape, n, lead, weighted = name.split("-")
        y, offsets, indices, values, sensitivity = problem(shape, int(n), int(lead))
        expected = ml_em_reference(y, offsets, indices, values, sensitivity if weighted == "True" else None,
                                   ITERATIONS)
        assert np.array_equal(narrower[name], expected), name
        assert np.array_equal(lanes[name], expected), name


@pytest.mark.timeout(300)
@pytest.mark.parametrize("kept", ["scalar", "avx2", "widest"])
def test_threads_in_every_lane_width_match_reference(kept):
    got = child_estimates(kept, "threaded_estimates")
    assert got
    for shape, n, lead in THREADED_CASES:
        y, offsets, indices, values, sensitivity = problem(shape, n, lead)
        expected = ml_em_reference(y, offsets, indices, values, sensitivity, ITERATIONS)
        for name in (k for k in got if k.startswith(f"{shape}-{n}-{lead}-")):
            assert np.array_equal(got[name], expected), name


def test_lanes_keep_extreme_values(dc):
    # Infinite and NaN counts, zero and huge weights, a negative estimate's sign: each lane must
    # see its own row's operations, and a lane past its row's end must change no sum.
    y, offsets, indices, values, sensitivity = problem("widening_band", 130, 3)
    y[4] = np.inf
    y[9] = np.nan
    values[::11] = 0.0
    values[2::19] = 1e300
    values[5::23] = -0.5
    expected = ml_em_reference(y, offsets, indices, values, sensitivity, 5)
    got = dc.ML_EM_cy(y, offsets, indices, values, sensitivity, 5)
    assert np.array_equal(got, expected, equal_nan=True)
