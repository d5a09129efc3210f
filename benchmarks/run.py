"""Command line of the benchmark suite: measures, prints a table, optionally writes JSON."""

from __future__ import annotations

import argparse
import json
import sys
import time
from dataclasses import dataclass, field

import numpy as np

from . import alternatives as alt
from . import cores, machine, memory
from .data import FULL_CASES, ITERATIONS, SMOKE_CASES, Problem, make_problem
from .table import MEMORY_COLUMNS, in_words, row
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
    """The bit-identity comparisons made in this run, by name (once however often a name is checked)."""

    def __init__(self):
        self.passed = []

    def identical(self, name, expected, actual):
        assert_identical(name, expected, actual)
        if name not in self.passed:
            self.passed.append(name)


@dataclass
class Session:
    """What every benchmark of a run shares: the module, the timing settings and the checks."""

    dc: object
    repeat: int
    min_run: float
    smoke: bool
    bandwidth: float  # bytes per second, one thread copying
    checks: Checks


@dataclass
class CaseRun:
    """One case as its benchmarks run: the problem, the figures so far, ML_EM_cy's estimate."""

    problem: Problem
    figures: dict = field(default_factory=dict)
    estimate: np.ndarray | None = None  # set by the ML-EM benchmark, compared against by later ones


def bench_ml_em(session, case):
    p = case.problem
    R = alt.csr_matrix(p.offsets, p.indices, p.values, p.n)
    medians, results = side_by_side({
        "module": lambda: session.dc.ML_EM_cy(p.y, p.offsets, p.indices, p.values, p.sensitivity, ITERATIONS),
        "scipy": lambda: alt.ml_em_csr(p.y, R, p.sensitivity, ITERATIONS),
    }, session.repeat, session.min_run)
    session.checks.identical(f"{p.case.name}: ML_EM_cy == SciPy ML-EM", [results["scipy"]], [results["module"]])
    case.estimate = results["module"]
    bound = (BYTES_PER_NONZERO * p.nnz + BYTES_PER_SAMPLE * p.n) / session.bandwidth
    out = {"bound_pass_ms": bound * 1e3}
    for name, seconds in medians.items():
        per_pass = seconds / ITERATIONS
        out[name] = {"ms": seconds * 1e3, "ns_per_nonzero_pass": per_pass / p.nnz * 1e9,
                     "pass_over_bound": per_pass / bound}
    out["ratio"] = medians["scipy"] / medians["module"]
    return out


def bench_builder(session, case):
    """The module's builder against the vectorised NumPy one and the row-by-row Python path."""
    p, dc = case.problem, session.dc
    offsets, _, _, t = alt.gaussian_exponents(p.x, p.sigma)
    exp_differences = alt.numpy_exp_differences(t)
    exact_exp = np.exp if exp_differences == 0 else alt.libm_exp
    reduceat_differences = alt.reduceat_differences(exact_exp(t), offsets)
    del offsets, t

    rows = np.arange(p.n) if p.n <= PER_ROW_LIMIT else np.linspace(0, p.n - 1, PER_ROW_LIMIT).astype(np.int64)
    row_list = rows.tolist()
    medians, results = side_by_side({
        "module": lambda: dc.build_gaussian_response(p.x, p.sigma),
        "vectorised": lambda: alt.gaussian_response_fast_reference(p.x, p.sigma, exp=exact_exp),
        "per_row": lambda: alt.gaussian_rows_per_row(p.x, p.sigma, rows=row_list),
    }, session.repeat, session.min_run)
    module = results["module"]
    session.checks.identical(f"{p.case.name}: build_gaussian_response == vectorised NumPy", results["vectorised"], module)
    session.checks.identical(f"{p.case.name}: build_gaussian_response == row-by-row Python ({len(rows)} rows)",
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


def bench_memory(session, case):
    p = case.problem
    return {which: memory.measure(p.n, p.case.k, which) for which in ("module", "vectorised")}


def bench_richardson_lucy(session, case):
    """richardson_lucy_cy end to end, beside the same two steps called from Python."""
    p, dc = case.problem, session.dc

    def two_steps():
        offsets, indices, values = dc.build_gaussian_response(p.x, p.sigma)
        return dc.ML_EM_cy(p.y, offsets, indices, values, p.sensitivity, ITERATIONS)

    medians, results = side_by_side({
        "module": lambda: dc.richardson_lucy_cy(p.x, p.y, p.case.k, p.sensitivity, ITERATIONS),
        "two_steps": two_steps,
    }, session.repeat, session.min_run)
    session.checks.identical(f"{p.case.name}: richardson_lucy_cy == build_gaussian_response + ML_EM_cy",
                       [results["two_steps"]], [results["module"]])
    return {"module": {"ms": medians["module"] * 1e3},
            "two_steps": {"ms": medians["two_steps"] * 1e3, "ratio": medians["two_steps"] / medians["module"]}}


def bench_threads(session, case):
    p = case.problem
    # Enough calls per thread for a quarter of a second of work, at least one.
    calls = 1 if session.smoke else max(1, round(250.0 / case.figures["ml_em"]["module"]["ms"]))
    name = f"{p.case.name}: ML_EM_cy in {in_words(THREAD_COUNTS)} threads == one call"
    out = thread_scaling(session.dc, p, THREAD_COUNTS, calls, ITERATIONS, session.repeat,
                         lambda results: session.checks.identical(name, [case.estimate] * len(results), results))
    return {"calls_per_thread": calls, **out}


def bench_cores(session, case):
    p = case.problem
    name = f"{p.case.name}: ML_EM_cy on {in_words(cores.core_counts())} cores == one call"
    return cores.core_scaling(session.dc, p, ITERATIONS, session.repeat,
                              BYTES_PER_NONZERO * p.nnz + BYTES_PER_SAMPLE * p.n, 8 if session.smoke else 64,
                              lambda result: session.checks.identical(name, [case.estimate], [result]))


# --- The table ---------------------------------------------------------------------------------

def ml_em_rows(ml, case, settings):
    lines = [row(f"ML-EM, {settings['iterations']} iterations", "ms/call", "ns/nz/pass", "pass/bound", "ratio")]
    for key, label in (("module", "ML_EM_cy"),
                       ("scipy", "SciPy CSR: R.T @ e, y / (p + 1e-12), R @ r, / fmax(s, 1e-12)")):
        r = ml[key]
        lines.append(row(label, f"{r['ms']:.2f}", f"{r['ns_per_nonzero_pass']:.3f}", f"{r['pass_over_bound']:.2f}",
                         f"{ml['ratio']:.2f}" if key == "scipy" else ""))
    lines.append(row("bound, ms a pass: (12 B x nonzeros + 48 B x n) / bandwidth", f"{ml['bound_pass_ms']:.3f}",
                     f"{ml['bound_pass_ms'] * 1e6 / case['nnz']:.3f}", f"{1.0:.2f}"))
    return lines


def builder_rows(b, case, settings):
    per_row = b["per_row"]
    scaled = f" ({per_row['rows_timed']:,} rows, scaled)" if per_row["rows_timed"] < case["n"] else ""
    lines = [row("Gaussian response builder", "ms/call", "us/row", "", "ratio")]
    for key, label in (("module", "build_gaussian_response"),
                       ("vectorised", f"vectorised NumPy, exp by {b['vectorised_exp']}"),
                       ("per_row", f"row by row from Python, math.exp{scaled}")):
        r = b[key]
        lines.append(row(label, f"{r['ms']:.2f}", f"{r['us_per_row']:.3f}", "",
                         f"{r['ratio']:.2f}" if "ratio" in r else ""))
    return lines + [
        f"    np.exp differs from the C library's exp in {b['numpy_exp_differences']:,} of "
        f"{b['numpy_exp_entries']:,} weights",
        f"    np.add.reduceat differs from the left-to-right row sum in {b['reduceat_differences']:,} "
        f"of {case['n']:,} rows",
    ]


def _mb(nbytes):
    return f"{nbytes / 1e6:,.1f} MB"


def memory_rows(mem, case, settings):
    lines = [row("builder peak memory (fresh process)", "peak extra", "output", "ratio", widths=MEMORY_COLUMNS)]
    for key, label in (("module", "build_gaussian_response"), ("vectorised", "vectorised NumPy")):
        r = mem[key]
        lines.append(row(label, _mb(r["peak_extra"]), _mb(r["output_bytes"]), f"{r['ratio']:.2f}",
                         widths=MEMORY_COLUMNS))
    return lines


def richardson_lucy_rows(rl, case, settings):
    return [
        row(f"Richardson-Lucy, {settings['iterations']} iterations", "ms/call", "", "", "ratio"),
        row("richardson_lucy_cy", f"{rl['module']['ms']:.2f}"),
        row("build_gaussian_response + ML_EM_cy from Python", f"{rl['two_steps']['ms']:.2f}", "", "",
            f"{rl['two_steps']['ratio']:.2f}"),
    ]


def thread_rows(th, case, settings):
    calls = th["calls_per_thread"]
    lines = [row(f"ML_EM_cy in threads, own data each, {calls} call{'' if calls == 1 else 's'} a thread",
                 "calls/s", "", "", "x 1 thr")]
    for t in THREAD_COUNTS:
        r = th[str(t)]
        lines.append(row(f"{t} thread{'s' if t > 1 else ''}", f"{r['calls_per_second']:.2f}", "", "",
                         f"{r['ratio']:.2f}"))
    return lines


# Each benchmark in the order they run: its key in a case's figures, measure(session, case run)
# giving those figures, and rows(those figures, all the case's figures, the settings) giving its table.
BENCHMARKS = (
    ("ml_em", bench_ml_em, ml_em_rows),
    ("builder", bench_builder, builder_rows),
    ("builder_memory", bench_memory, memory_rows),
    ("richardson_lucy", bench_richardson_lucy, richardson_lucy_rows),
    ("threads", bench_threads, thread_rows),
    ("cores", bench_cores, cores.core_rows),
)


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
    session = Session(dc, repeat, min_run, args.smoke, report["bandwidth"]["bytes_per_second"], Checks())
    for case in cases:
        current = CaseRun(make_problem(case, dc.build_gaussian_response))
        current.figures.update(n=current.problem.n, k=case.k, nnz=current.problem.nnz)
        for key, measure, _ in BENCHMARKS:
            current.figures[key] = measure(session, current)
        report["cases"][case.name] = current.figures
        del current  # the problem's arrays, before the next case's are made
    report["checks"] = session.checks.passed
    return report


def format_table(report):
    m, s, bw = report["machine"], report["settings"], report["bandwidth"]
    lines = [
        f"deconvolution benchmarks, {s['started']}{'  (smoke run: tiny sizes)' if s['smoke'] else ''}",
        f"machine: {m['cpu']}, {m['cores']} cores ({m['usable_cores']} usable); "
        f"Python {m['python']}, NumPy {m['numpy']}, SciPy {m['scipy']}",
        f"module:  {m['module']}",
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
        lines += ["", f"case {name}: n = {c['n']:,}, k = {c['k']:.4g}, {c['nnz']:,} nonzeros "
                      f"({c['nnz'] / c['n']:.1f} a row)"]
        for key, _, rows in BENCHMARKS:
            lines += rows(c[key], c, s)
    lines += ["", "bit-identical (np.array_equal):"] + [f"  {name}" for name in report["checks"]]
    return "\n".join(lines)


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="python -m benchmarks", description=__doc__)
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, one repetition (seconds)")
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON to FILE")
    parser.add_argument("--repeat", type=int, default=5, metavar="N", help="runs per figure (default 5)")
    parser.add_argument("--case", action="append", choices=[c.name for c in FULL_CASES],
                        help="run only this case (repeatable)")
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
