"""The benchmark suite's smoke mode: it runs, its comparisons hold, and it refuses a one-bit difference."""

import importlib
import json
import os
import subprocess
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

CASE_KEYS = {
    "n", "k", "nnz", "ml_em", "builder", "builder_memory", "richardson_lucy", "threads", "cores",
}
ML_EM_KEYS = {"bound_pass_ms", "module", "scipy", "ratio"}
ML_EM_ROW_KEYS = {"ms", "ns_per_nonzero_pass", "pass_over_bound"}
BUILDER_KEYS = {
    "numpy_exp_differences", "numpy_exp_entries", "vectorised_exp", "reduceat_differences",
    "module", "vectorised", "per_row",
}
MEMORY_KEYS = {"rss_before", "peak", "output_bytes", "peak_extra", "ratio"}
CHECKED = (
    "{}: ML_EM_cy == SciPy ML-EM",
    "{}: build_gaussian_response == vectorised NumPy",
    "{}: build_gaussian_response == row-by-row Python ({} rows)",
    "{}: richardson_lucy_cy == build_gaussian_response + ML_EM_cy",
    "{}: ML_EM_cy in 1, 2 and 4 threads == one call",
)


@pytest.fixture(scope="module")
def smoke(tmp_path_factory):
    """(completed process, JSON report) of one smoke run in a child interpreter."""
    out = tmp_path_factory.mktemp("bench") / "smoke.json"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT] + [p for p in sys.path if p]))
    proc = subprocess.run([sys.executable, "-m", "benchmarks", "--smoke", "--json", str(out)],
                          cwd=ROOT, env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc, json.loads(out.read_text())


def test_smoke_run_reports_every_figure(smoke):
    proc, report = smoke
    assert set(report) == {"machine", "settings", "bandwidth", "cases", "checks"}
    assert set(report["machine"]) == {
        "cpu", "cores", "usable_cores", "python", "numpy", "scipy", "module",
    }
    assert report["settings"]["smoke"] is True and report["settings"]["repeat"] == 1
    assert report["bandwidth"]["bytes_per_second"] > 0
    assert set(report["cases"]) == {"A", "B"}
    for name, case in report["cases"].items():
        assert set(case) == CASE_KEYS
        assert set(case["ml_em"]) == ML_EM_KEYS
        assert set(case["ml_em"]["module"]) == set(case["ml_em"]["scipy"]) == ML_EM_ROW_KEYS
        assert set(case["builder"]) == BUILDER_KEYS
        assert case["builder"]["per_row"]["rows_timed"] == case["n"]
        assert set(case["builder_memory"]) == {"module", "vectorised"}
        for probe in case["builder_memory"].values():
            assert set(probe) == MEMORY_KEYS
            assert probe["output_bytes"] == 8 * (case["n"] + 1) + 12 * case["nnz"]
        assert set(case["richardson_lucy"]) == {"module", "two_steps"}
        assert set(case["threads"]) == {"calls_per_thread", "1", "2", "4"}
        assert case["threads"]["1"]["ratio"] == 1.0
        counts = [k for k in (1, 2, 4, 8) if k <= len(os.sched_getaffinity(0))]
        assert list(case["cores"]) == [str(k) for k in counts]
        assert case["cores"]["1"]["ratio"] == 1.0
        expected = [c.format(name, case["n"]) for c in CHECKED]
        in_words = ", ".join(map(str, counts[:-1])) + " and " * (len(counts) > 1) + str(counts[-1])
        expected.append(f"{name}: ML_EM_cy on {in_words} cores == one call")
        assert [c for c in report["checks"] if c.startswith(name + ":")] == expected
        assert f"case {name}: n = {case['n']:,}" in proc.stdout


def one_ulp_up_at_3(estimate):
    estimate = estimate.copy()
    estimate[3] = np.nextafter(estimate[3], np.inf)
    return estimate


# (module of benchmarks, function replaced, how its result is changed, the check that must refuse it)
ONE_BIT_OFF = [
    ("alternatives", "ml_em_csr", one_ulp_up_at_3, "A: ML_EM_cy == SciPy ML-EM"),
    ("threads", "concurrent_calls", lambda out: (out[0], [one_ulp_up_at_3(r) for r in out[1]]),
     "A: ML_EM_cy in 1, 2 and 4 threads == one call"),
]


@pytest.mark.parametrize("module,function,change,check", ONE_BIT_OFF, ids=[c[1] for c in ONE_BIT_OFF])
def test_one_bit_difference_stops_the_run(monkeypatch, capsys, module, function, change, check):
    monkeypatch.syspath_prepend(ROOT)
    from benchmarks import run

    target = importlib.import_module(f"benchmarks.{module}")
    exact = getattr(target, function)
    monkeypatch.setattr(target, function, lambda *args: change(exact(*args)))
    assert run.main(["--smoke", "--case", "A"]) == 1
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith(f"benchmark stopped: results not bit-identical: "
                          f"{check}: item 0 differs in 1 of 512 elements (first at 3: ")


@pytest.mark.parametrize("make", [
    lambda a: a.astype(np.float32),
    lambda a: a[:-1],
    lambda a: np.where(np.arange(len(a)) == 2, np.nan, a),
])
def test_comparison_refuses_dtype_shape_and_nan_changes(monkeypatch, make):
    monkeypatch.syspath_prepend(ROOT)
    from benchmarks.timing import Mismatch, assert_identical

    a = np.linspace(0.0, 1.0, 5)
    assert_identical("same", [a, np.array([np.nan])], [a.copy(), np.array([np.nan])])
    with pytest.raises(Mismatch):
        assert_identical("changed", [a], [make(a)])


def test_left_to_right_row_sums_match_a_plain_loop():
    from reference import sequential_row_sums

    rng = np.random.default_rng(7)
    counts = np.array([0, 1, 40, 0, 130, 7, 0])
    offsets = np.concatenate([[0], np.cumsum(counts)])
    w = np.exp(-rng.uniform(0.0, 12.5, offsets[-1]))
    loop = []
    for i in range(len(counts)):
        r = 0.0
        for v in w[offsets[i]:offsets[i + 1]].tolist():
            r = r + v
        loop.append(r)
    assert np.array_equal(sequential_row_sums(w, offsets), np.array(loop))
