"""Command line of the benchmark suite: measures, prints a table, optionally writes JSON."""

from __future__ import annotations

import argparse
import json
import sys
import time

import numpy as np

from . import alternatives as alt
from . import cores, machine, memory
from .data import FULL_CASES, ITERATIONS, SMOKE_CASES, make_problem
from .threads import thread_scaling
from .timing import Mismatch, assert_identical, side_by_side

THREAD_COUNTS = (1, 2, 4)
# A timed run of a routine faster than this repeats its call to last about as long.
MIN_RUN = 0.05
# The row-by-row builder runs from Python at some 20 us a row: beyond this many rows it is timed
# on an evenly spread subset and scaled per row.
PER_ROW_LIMIT = 10_000
# Bytes a pass must move at the least: each nonzero (8-byte value, 4-byte column) read once, and
# 8 bytes a sample for each of the six vectors a pass reads or writes (y, sensitivity, estimate,
# predicted, ratio, correction), each moved once.
BYTES_PER_NONZERO = 12
BYTES_PER_SAMPLE = 8 * 6


def load_module():
    from tarnex.utils.numerics.native import deconvolution

    return deconvolution


class Checks:
    """The bit-identity comparisons made in this run, by name."""

    def __init__(self):
        self.passed = []

    def identical(self, name, expected, actual):
        assert_identical(name, expected, actual)
        self.passed.append(name)


def bench_ml_em(dc, p, repeat, min_run, checks, bandwidth):
    R = alt.csr_response(p.offsets, p.indices, p.values, p.n)
    medians, results = side_by_side({
        "module": lambda: dc.ML_EM_cy(p.y, p.offsets, p.indices, p.values, p.sensitivity, ITERATIONS),
        "scipy": lambda: alt.ml_em_scipy(p.y, R, p.sensitivity, ITERATIONS),
    }, repeat, min_run)
    checks.identical(f"{p.case.name}: ML_EM_cy == SciPy ML-EM", [results["scipy"]], [results["module"]])
    bound = (BYTES_PER_NONZERO * p.nnz + BYTES_PER_SAMPLE * p.n) / bandwidth
    out = {"bound_pass_ms": bound * 1e3}
    for name, seconds in medians.items():
        per_pass = seconds / ITERATIONS
        out[name] = {"ms": seconds * 1e3, "ns_per_nonzero_pass": per_pass / p.nnz * 1e9,
                     "pass_over_bound": per_pass / bound}
    out["ratio"] = medians["scipy"] / medians["module"]
    return out, results["module"]


def bench_builder(dc, p, repeat, min_run, checks):
    """The module's builder against the vectorised NumPy one and the row-by-row Python path."""
    offsets, _, _, t = alt.gaussian_exponents(p.x, p.sigma)
    exp_differences = alt.numpy_exp_differences(t)
    exact_exp = np.exp if exp_differences == 0 else alt.libm_exp
    reduceat_differences = alt.reduceat_differences(exact_exp(t), offsets)
    del offsets, t

    rows = np.arange(p.n) if p.n <= PER_ROW_LIMIT else np.linspace(0, p.n - 1, PER_ROW_LIMIT).astype(np.int64)
    row_list = rows.tolist()
    medians, results = side_by_side({
        "module": lambda: dc.build_gaussian_response(p.x, p.sigma),
        "vectorised": lambda: alt.gaussian_rows_vectorised(p.x, p.sigma, exp=exact_exp),
        "per_row": lambda: alt.gaussian_rows_per_row(p.x, p.sigma, rows=row_list),
    }, repeat, min_run)
    module = results["module"]
    checks.identical(f"{p.case.name}: build_gaussian_response == vectorised NumPy", results["vectorised"], module)
    checks.identical(f"{p.case.name}: build_gaussian_response == row-by-row Python ({len(rows)} rows)",
                     results["per_row"], alt.select_rows(*module, rows))
    results.clear()
    per_row_full = medians["per_row"] / len(rows) * p.n
    return {
        "numpy_exp_differences": exp_differences,
        "numpy_exp_entries": p.nnz,
        "vectorised_exp": "np.exp" if exact_exp is np.exp else "math.exp",
        "reduceat_differences": reduceat_differences,
        "module": {"ms": medians["module"] * 1e3, "us_per_row": medians["module"] / p.n * 1e6},
        "vectorised": {"ms": medians["vectorised"] * 1e3, "us_per_row": medians["vectorised"] / p.n * 1e6,
                       "ratio": medians["vectorised"] / medians["module"]},
        "per_row": {"rows_timed": len(rows), "ms": per_row_full * 1e3, "us_per_row": per_row_full / p.n * 1e6,
                    "ratio": per_row_full / medians["module"]},
    }


def bench_memory(p):
    return {which: memory.measure(p.n, p.case.k, which) for which in ("module", "vectorised")}


def bench_richardson_lucy(dc, p, repeat, min_run, checks):
    """richardson_lucy_cy end to end, beside the same two steps called from Python."""
    def two_steps():
        offsets, indices, values = dc.build_gaussian_response(p.x, p.sigma)
        return dc.ML_EM_cy(p.y, offsets, indices, values, p.sensitivity, ITERATIONS)

    medians, results = side_by_side({
        "module": lambda: dc.richardson_lucy_cy(p.x, p.y, p.case.k, p.sensitivity, ITERATIONS),
        "two_steps": two_steps,
    }, repeat, min_run)
    checks.identical(f"{p.case.name}: richardson_lucy_cy == build_gaussian_response + ML_EM_cy",
                     [results["two_steps"]], [results["module"]])
    return {"module": {"ms": medians["module"] * 1e3},
            "two_steps": {"ms": medians["two_steps"] * 1e3, "ratio": medians["two_steps"] / medians["module"]}}


def bench_threads(dc, p, estimate, ml_em_ms, repeat, checks, smoke):
    # Enough calls per thread for a quarter of a second of work, at least one.
    calls = 1 if smoke else max(1, round(250.0 / ml_em_ms))
    out = thread_scaling(dc, p, estimate, THREAD_COUNTS, calls, ITERATIONS, repeat)
    checks.passed.append(f"{p.case.name}: ML_EM_cy in 1, 2 and 4 threads == one call")
    return {"calls_per_thread": calls, **out}


def run(args):
    dc = load_module()
    cases = SMOKE_CASES if args.smoke else FULL_CASES
    if args.case:
        cases = tuple(c for c in cases if c.name in args.case)
    repeat = 1 if args.smoke else args.repeat
    min_run = 0.0 if args.smoke else MIN_RUN
    report = {
        "machine": machine.describe(dc),
        "settings": {"smoke": args.smoke, "repeat": repeat, "min_run_seconds": min_run, "iterations": ITERATIONS,
                     "started": time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())},
        "bandwidth": machine.copy_bandwidth(8 if args.smoke else 256, repeat),
        "cases": {},
    }
    checks = Checks()
    bandwidth = report["bandwidth"]["bytes_per_second"]
    for case in cases:
        p = make_problem(case, dc.build_gaussian_response)
        entry = {"n": p.n, "k": case.k, "nnz": p.nnz}
        entry["ml_em"], estimate = bench_ml_em(dc, p, repeat, min_run, checks, bandwidth)
        entry["builder"] = bench_builder(dc, p, repeat, min_run, checks)
        entry["builder_memory"] = bench_memory(p)
        entry["richardson_lucy"] = bench_richardson_lucy(dc, p, repeat, min_run, checks)
        entry["threads"] = bench_threads(dc, p, estimate, entry["ml_em"]["module"]["ms"], repeat, checks,
                                         args.smoke)
        entry["cores"] = cores.core_scaling(dc, p, estimate, ITERATIONS, repeat,
                                            BYTES_PER_NONZERO * p.nnz + BYTES_PER_SAMPLE * p.n,
                                            8 if args.smoke else 64)
        checks.passed.append(f"{case.name}: ML_EM_cy on {', '.join(map(str, cores.core_counts()))} cores == one call")
        report["cases"][case.name] = entry
        del p, estimate
    report["checks"] = checks.passed
    # Other people rebuild the module in this tree; the memory probes load the file afresh.
    report["settings"]["module_replaced"] = machine.file_digest(dc.__file__) != report["machine"]["module_sha256"]
    return report


def _mb(nbytes):
    return f"{nbytes / 1e6:,.1f} MB"


def format_table(report):
    m, s, bw = report["machine"], report["settings"], report["bandwidth"]
    lines = [
        f"deconvolution benchmarks, {s['started']}{'  (smoke run: tiny sizes)' if s['smoke'] else ''}",
        f"machine: {m['cpu']}, {m['cores']} cores ({m['usable_cores']} usable); "
        f"Python {m['python']}, NumPy {m['numpy']}, SciPy {m['scipy']}",
        f"module:  {m['module']} (sha256 {m['module_sha256']})",
        f"bandwidth: {bw['bytes_per_second'] / 1e9:.2f} GB/s, one thread copying {bw['bytes'] // 2 >> 20} MiB "
        f"(bytes read + bytes written over the time)",
        f"figures: median of {s['repeat']} run{'s' if s['repeat'] != 1 else ''} each, contenders timed in turn "
        f"in this process; {s['iterations']} iterations",
        (f"a run of a routine faster than {s['min_run_seconds'] * 1e3:.0f} ms repeats its call to last that long "
         "(its first call then a warm-up)" if s["min_run_seconds"] else "one call a run"),
        "ratio: time of the alternative / time of the module (above 1: the module is faster), reported only",
        "after np.array_equal has found the two results bit-identical",
    ]
    for name, c in report["cases"].items():
        ml, b, rl, mem, th = c["ml_em"], c["builder"], c["richardson_lucy"], c["builder_memory"], c["threads"]
        lines += ["", f"case {name}: n = {c['n']:,}, k = {c['k']:.4g}, {c['nnz']:,} nonzeros "
                      f"({c['nnz'] / c['n']:.1f} a row)"]
        lines.append(f"  {'ML-EM, ' + str(s['iterations']) + ' iterations':<62}{'ms/call':>10}{'ns/nz/pass':>12}"
                     f"{'pass/bound':>12}{'ratio':>8}")
        for key, label in (("module", "ML_EM_cy"),
                           ("scipy", "SciPy CSR: R.T @ e, y / (p + 1e-12), R @ r, / fmax(s, 1e-12)")):
            r = ml[key]
            ratio = f"{ml['ratio']:.2f}" if key == "scipy" else ""
            lines.append(f"  {label:<62}{r['ms']:>10.2f}{r['ns_per_nonzero_pass']:>12.3f}"
                         f"{r['pass_over_bound']:>12.2f}{ratio:>8}")
        lines.append(f"  {'bound, ms a pass: (12 B x nonzeros + 48 B x n) / bandwidth':<62}"
                     f"{ml['bound_pass_ms']:>10.3f}{ml['bound_pass_ms'] * 1e6 / c['nnz']:>12.3f}{1.0:>12.2f}")
        lines.append(f"  {'Gaussian response builder':<62}{'ms/call':>10}{'us/row':>12}{'':>12}{'ratio':>8}")
        per_row = b["per_row"]
        scaled = f" ({per_row['rows_timed']:,} rows, scaled)" if per_row["rows_timed"] < c["n"] else ""
        for key, label in (("module", "build_gaussian_response"),
                           ("vectorised", f"vectorised NumPy, exp by {b['vectorised_exp']}"),
                           ("per_row", f"row by row from Python, math.exp{scaled}")):
            r = b[key]
            ratio = f"{r['ratio']:.2f}" if "ratio" in r else ""
            lines.append(f"  {label:<62}{r['ms']:>10.2f}{r['us_per_row']:>12.3f}{'':>12}{ratio:>8}")
        lines.append(f"    np.exp differs from the C library's exp in {b['numpy_exp_differences']:,} of "
                     f"{b['numpy_exp_entries']:,} weights")
        lines.append(f"    np.add.reduceat differs from the left-to-right row sum in {b['reduceat_differences']:,} "
                     f"of {c['n']:,} rows")
        lines.append(f"  {'builder peak memory (fresh process)':<62}{'peak extra':>14}{'output':>14}{'ratio':>8}")
        for key, label in (("module", "build_gaussian_response"), ("vectorised", "vectorised NumPy")):
            r = mem[key]
            lines.append(f"  {label:<62}{_mb(r['peak_extra']):>14}{_mb(r['output_bytes']):>14}{r['ratio']:>8.2f}")
        lines.append(f"  {'Richardson-Lucy, ' + str(s['iterations']) + ' iterations':<62}{'ms/call':>10}"
                     f"{'':>24}{'ratio':>8}")
        lines.append(f"  {'richardson_lucy_cy':<62}{rl['module']['ms']:>10.2f}")
        lines.append(f"  {'build_gaussian_response + ML_EM_cy from Python':<62}{rl['two_steps']['ms']:>10.2f}"
                     f"{'':>24}{rl['two_steps']['ratio']:>8.2f}")
        lines.append(f"  {'ML_EM_cy in threads, own data each, ' + str(th['calls_per_thread']) + (' call' if th['calls_per_thread'] == 1 else ' calls') + ' a thread':<62}"
                     f"{'calls/s':>10}{'':>24}{'x 1 thr':>8}")
        for t in THREAD_COUNTS:
            r = th[str(t)]
            lines.append(f"  {str(t) + ' thread' + ('s' if t > 1 else ''):<62}{r['calls_per_second']:>10.2f}"
                         f"{'':>24}{r['ratio']:>8.2f}")
        lines += cores.format_rows(c["cores"], s["iterations"])
    if s["module_replaced"]:
        lines += ["", "WARNING: the module file was rebuilt during the run; the memory figures may come from "
                  "the new build"]
    lines += ["", "bit-identical (np.array_equal):"] + [f"  {name}" for name in report["checks"]]
    return "\n".join(lines)


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="python -m benchmarks", description=__doc__)
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, one repetition (seconds)")
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON to FILE")
    parser.add_argument("--repeat", type=int, default=5, metavar="N", help="runs per figure (default 5)")
    parser.add_argument("--case", action="append", choices=("A", "B"), help="run only this case (repeatable)")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        report = run(args)
    except Mismatch as error:
        print(f"benchmark stopped: results not bit-identical: {error}", file=sys.stderr)
        return 1
    print(format_table(report))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=2)
            f.write("\n")
    return 0
