"""Every route through the solver gives the same bits as the reference: the banded sweep in
vector lanes or scalar, the dense kernels and the strided, checked kernels, on matrices built to
sit on the edges between them.

Where the processor has the lanes the module runs the widest (AVX-512, else AVX2);
TARNEX_DECONVOLUTION_LANES, read when the module is loaded, keeps the scalar sweep (scalar) or
the 256-bit lanes (avx2), so child processes compute the same problems those ways. Besides the
bands, the problems put rows of every length from 0 to 40 at every column alignment, with entry
arrays that start at odd positions, and lengths that are no multiple of a block. Problems large
enough for several threads are solved on 1 to 8 cores, each way: the threads' blocks end at
columns of every alignment, and rows with seams run before the block's rows in lanes."""
import functools
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from reference import ml_em_reference

ITERATIONS = 12


def banded(n, half_width, seed, *, empty_rows=(), wide_rows=(), reverse=False, shuffle_entries=False,
           skip_column=False):
    """A row-normalised band: row i covers columns [i - w_i, i + w_i] clipped to the axis."""
    rng = np.random.default_rng(seed)
    rows = []
    for i in range(n):
        if i in empty_rows:
            rows.append(np.array([], dtype=np.int32))
            continue
        w = n if i in wide_rows else int(rng.integers(max(half_width - 2, 0), half_width + 3))
        columns = np.arange(max(i - w, 0), min(i + w + 1, n), dtype=np.int32)
        if skip_column and len(columns) > 2 and i % 5 == 0:
            columns = np.delete(columns, 1)
        if shuffle_entries and i % 7 == 3:
            columns = rng.permutation(columns).astype(np.int32)
        rows.append(columns)
    if reverse:
        rows = rows[::-1]
    offsets = np.zeros(n + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(r) for r in rows])
    indices = np.concatenate(rows).astype(np.int32) if n else np.zeros(0, np.int32)
    values = rng.uniform(0.05, 1.0, len(indices))
    return offsets, indices, values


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


def lane_shapes():
    """The lane problems by name: each shape at lengths and leads that are no multiple of a block."""
    shapes = {"every_length": every_length, "widening_band": widening_band, "wide_band": wide_band}
    return {f"{name}-{n}-{lead}": functools.partial(shape, n, lead)
            for name, shape in sorted(shapes.items()) for n, lead in ((123, 0), (130, 3), (257, 1), (41, 5))}


MATRICES = {
    "band": functools.partial(banded, n=203, half_width=6),
    "band_multiple_of_four": functools.partial(banded, n=64, half_width=9),
    "narrow": functools.partial(banded, n=50, half_width=0),
    "short_axis": functools.partial(banded, n=3, half_width=1),
    "single_sample": functools.partial(banded, n=1, half_width=0),
    "empty_rows": functools.partial(banded, n=90, half_width=4, empty_rows={0, 1, 2, 17, 18, 45, 89}),
    "row_spanning_all": functools.partial(banded, n=80, half_width=3, wide_rows={40}),
    "first_row_spanning_all": functools.partial(banded, n=40, half_width=3, wide_rows={0}),
    "descending_rows": functools.partial(banded, n=70, half_width=5, reverse=True),
    "entries_out_of_order": functools.partial(banded, n=70, half_width=5, shuffle_entries=True),
    "gap_in_run": functools.partial(banded, n=70, half_width=5, skip_column=True),
    **lane_shapes(),
}


# Shapes and sizes with enough entries for eight threads.
THREADED = {f"{shape.__name__}-{n}-{lead}": functools.partial(shape, n, lead)
            for shape, n, lead in ((widening_band, 27_000, 1), (wide_band, 9_000, 0), (every_length, 26_000, 3))}
CORE_COUNTS = (1, 2, 3, 8)
PROBLEMS = {**MATRICES, **THREADED}


def problem(name, seed=3):
    offsets, indices, values = PROBLEMS[name](seed=seed)
    n = len(offsets) - 1
    rng = np.random.default_rng(seed + 1)
    y = rng.poisson(50.0, n).astype(np.float64)
    y[::9] = 0.0
    sensitivity = rng.uniform(0.2, 2.0, n)
    sensitivity[::11] = 0.0
    return y, offsets, indices, values, sensitivity


def strided_copy(a):
    """The same values, every other element of a twice as long buffer."""
    holder = np.empty(2 * len(a), dtype=a.dtype)
    holder[::2] = a
    return holder[::2]


def unaligned_copy(a):
    """The same values at an address one byte off the type's alignment."""
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    view = raw[1:].view(a.dtype)
    view[:] = a
    return view


@pytest.mark.parametrize("name", sorted(MATRICES))
@pytest.mark.parametrize("weighted", [True, False])
def test_all_routes_agree_with_reference(dc, name, weighted):
    y, offsets, indices, values, sensitivity = problem(name)
    s = sensitivity if weighted else None
    expected = ml_em_reference(y, offsets, indices, values, s, ITERATIONS)
    dense = dc.ML_EM_cy(y, offsets, indices, values, s, ITERATIONS)
    assert np.array_equal(dense, expected, equal_nan=True)
    for copy in (strided_copy, unaligned_copy):
        routed = dc.ML_EM_cy(copy(y), copy(offsets), copy(indices), copy(values),
                             None if s is None else copy(s), ITERATIONS)
        assert np.array_equal(routed, expected, equal_nan=True), copy.__name__


def estimates(dc):
    """Every problem's estimate, weighted and not, by name."""
    out = {}
    for name in sorted(MATRICES):
        y, offsets, indices, values, sensitivity = problem(name)
        for weighted in (True, False):
            out[f"{name}/{weighted}"] = dc.ML_EM_cy(
                y, offsets, indices, values, sensitivity if weighted else None, ITERATIONS)
    return out


def threaded_estimates(dc):
    """Each threaded problem's estimate on each number of cores the process has, by name."""
    cores = sorted(os.sched_getaffinity(0))
    out = {}
    try:
        for name in sorted(THREADED):
            y, offsets, indices, values, sensitivity = problem(name)
            for count in (c for c in CORE_COUNTS if c <= len(cores)):
                os.sched_setaffinity(0, cores[:count])
                out[f"{name}/{count}"] = dc.ML_EM_cy(y, offsets, indices, values, sensitivity, ITERATIONS)
    finally:
        os.sched_setaffinity(0, cores)
    return out


def child_estimates(lanes, which="estimates"):
    """The same estimates from a child process whose module runs the pass it is told to keep."""
    script = (
        "import json, sys\n"
        "sys.path[:0] = json.loads(sys.argv[1])\n"
        "from tarnex.utils.numerics.native import deconvolution as dc\n"
        "import test_solver_paths as t\n"
        f"print(json.dumps({{k: v.tolist() for k, v in t.{which}(dc).items()}}))\n"
    )
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, TARNEX_DECONVOLUTION_LANES=lanes)
    done = subprocess.run([sys.executable, "-c", script, json.dumps([here] + sys.path)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return {k: np.array(v, dtype=np.float64) for k, v in json.loads(done.stdout).items()}


@pytest.mark.timeout(300)
@pytest.mark.parametrize("kept", ["scalar", "avx2"])
def test_narrower_sweeps_match_lanes_and_reference(dc, kept):
    narrower = child_estimates(kept)
    lanes = estimates(dc)
    assert narrower.keys() == lanes.keys()
    for key in sorted(lanes):
        name, weighted = key.split("/")
        y, offsets, indices, values, sensitivity = problem(name)
        expected = ml_em_reference(y, offsets, indices, values, sensitivity if weighted == "True" else None,
                                   ITERATIONS)
        assert np.array_equal(narrower[key], expected, equal_nan=True), key
        assert np.array_equal(lanes[key], expected, equal_nan=True), key


@pytest.mark.timeout(300)
@pytest.mark.parametrize("kept", ["scalar", "avx2", "widest"])
def test_threads_in_every_lane_width_match_reference(kept):
    got = child_estimates(kept, "threaded_estimates")
    assert got
    for key in sorted(got):
        y, offsets, indices, values, sensitivity = problem(key.split("/")[0])
        expected = ml_em_reference(y, offsets, indices, values, sensitivity, ITERATIONS)
        assert np.array_equal(got[key], expected), key


# (matrix, seed, passes, the infinite and the NaN counts, every how many entries from which a
# weight is zero, huge or negative)
EXTREMES = {
    "band": ("band", 8, 6, [5], [7], (0, 13), (1, 17), None),
    "empty_rows": ("empty_rows", 8, 6, [5], [7], (0, 13), (1, 17), None),
    "descending_rows": ("descending_rows", 8, 6, [5], [7], (0, 13), (1, 17), None),
    "lanes, a negative estimate": ("widening_band-130-3", 11, 5, [4], [9], (0, 11), (2, 19), (5, 23)),
}


@pytest.mark.parametrize("case", EXTREMES.values(), ids=EXTREMES.keys())
def test_extreme_values_take_the_same_route(dc, case):
    # Infinite and NaN counts, zero, huge and negative weights: each lane must see its own row's
    # operations, the scalar ones, and a lane past its row's end must change no sum.
    name, seed, passes, infinite, nan, zero, huge, negative = case
    y, offsets, indices, values, sensitivity = problem(name, seed=seed)
    y[infinite] = np.inf
    y[nan] = np.nan
    for every, weight in ((zero, 0.0), (huge, 1e300), (negative, -0.5)):
        if every is not None:
            first, step = every
            values[first::step] = weight
    expected = ml_em_reference(y, offsets, indices, values, sensitivity, passes)
    got = dc.ML_EM_cy(y, offsets, indices, values, sensitivity, passes)
    assert np.array_equal(got, expected, equal_nan=True)
    strided_got = dc.ML_EM_cy(strided_copy(y), offsets, indices, values, sensitivity, passes)
    assert np.array_equal(strided_got, expected, equal_nan=True)


def test_more_rows_than_samples_and_extra_entries(dc):
    # Rows past len(y) and entries past the last row's end are never read.
    y, offsets, indices, values, sensitivity = problem("band")
    more_offsets = np.concatenate([offsets, offsets[-1] + np.arange(1, 6)])
    more_indices = np.concatenate([indices, np.zeros(5, np.int32)])
    more_values = np.concatenate([values, np.ones(5)])
    expected = ml_em_reference(y, offsets, indices, values, sensitivity, 10)
    got = dc.ML_EM_cy(y, more_offsets, more_indices, more_values, sensitivity, 10)
    assert np.array_equal(got, expected)
