"""``.. benchmark-tables:: FILE``: the module's measured figures, from the JSON that
``python -m benchmarks --json FILE`` wrote, as a table per case."""

from __future__ import annotations

import json
from pathlib import Path

from generated import GeneratedDirective


def _row(*cells: str) -> list[str]:
    return [f"   * - {cells[0]}", *(f"     - {cell}" for cell in cells[1:])]


def case_rows(case: dict, iterations: int) -> list[str]:
    ml, b, mem, rl = case["ml_em"], case["builder"], case["builder_memory"], case["richardson_lucy"]
    scaled = b["per_row"]["rows_timed"] < case["n"]
    rows = _row("Routine", "ms/call", "alternative", "ms/call", "ratio")
    rows += _row(f"``ML_EM_cy``, {iterations} iterations", f"{ml['module']['ms']:.2f}",
                 "SciPy CSR products", f"{ml['scipy']['ms']:.2f}", f"{ml['ratio']:.2f}")
    for key, label in (("vectorised", f"vectorised NumPy, exp by {b['vectorised_exp']}"),
                       ("per_row", "row by row from Python" + (" (rows timed, scaled)" if scaled else ""))):
        rows += _row("``build_gaussian_response``", f"{b['module']['ms']:.2f}", label, f"{b[key]['ms']:.2f}",
                     f"{b[key]['ratio']:.2f}")
    rows += _row("``richardson_lucy_cy``", f"{rl['module']['ms']:.2f}", "builder + ``ML_EM_cy`` from Python",
                 f"{rl['two_steps']['ms']:.2f}", f"{rl['two_steps']['ratio']:.2f}")
    rows += _row("builder peak memory, MB", f"{mem['module']['peak_extra'] / 1e6:,.1f}", "vectorised NumPy",
                 f"{mem['vectorised']['peak_extra'] / 1e6:,.1f}", f"{mem['vectorised']['peak_extra'] / mem['module']['peak_extra']:.2f}")
    for k, r in case["cores"].items():
        rows += _row(f"``ML_EM_cy`` on {k} core{'s' if k != '1' else ''} (mask)", f"{r['ms']:.2f}",
                     "bound of a pass, ms", f"{r['bound_pass_ms']:.3f}", f"x {r['ratio']:.2f} one core")
    for k, r in case["threads"].items():
        if k.isdigit():
            rows += _row(f"``ML_EM_cy`` calls in {k} thread{'s' if k != '1' else ''}",
                         f"{1e3 / r['calls_per_second']:.2f} a call", "calls/s", f"{r['calls_per_second']:.1f}",
                         f"x {r['ratio']:.2f} one thread")
    return rows


class BenchmarkTables(GeneratedDirective):
    required_arguments = 1

    def lines(self) -> list[str]:
        path = Path(self.env.srcdir, self.arguments[0])
        self.env.note_dependency(str(path))
        report = json.loads(path.read_text(encoding="utf-8"))
        m, s, bw = report["machine"], report["settings"], report["bandwidth"]
        lines = [f"Measured {s['started']} on {m['cpu']}, {m['usable_cores']} usable cores, Python {m['python']}, "
                 f"NumPy {m['numpy']}, SciPy {m['scipy']}; copy bandwidth {bw['bytes_per_second'] / 1e9:.2f} GB/s; "
                 f"median of {s['repeat']} runs a figure.", ""]
        for name, case in report["cases"].items():
            lines += [f".. list-table:: Case {name}: n = {case['n']:,}, k = {case['k']:.4g}, {case['nnz']:,} "
                      f"nonzeros ({case['nnz'] / case['n']:.1f} a row)",
                      "   :header-rows: 1", "", *case_rows(case, s["iterations"]), ""]
        lines += ["Bit-identical (``np.array_equal``) in that run:", ""]
        lines += [f"- {check}" for check in report["checks"]] + [""]
        return lines


def setup(app):
    app.add_directive("benchmark-tables", BenchmarkTables)
    return {"parallel_read_safe": True}
