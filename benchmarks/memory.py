"""Peak memory of one builder call, measured in a fresh interpreter.

Run as ``python -m benchmarks.memory N K [module|vectorised]``: it builds the case's axis and
widths, resets the peak resident size (writing 5 to /proc/self/clear_refs), calls the builder
once, and prints one JSON line with the resident size before the call, the peak during it and
the bytes of the three arrays returned.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys


def _status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def _probe(n, k, which):
    from .data import Case, axis_and_widths

    x, sigma = axis_and_widths(Case("probe", n, k))
    if which == "module":
        from tarnex.utils.numerics.native import deconvolution as dc

        build = dc.build_gaussian_response
    else:
        from .alternatives import gaussian_response_fast_reference as build
    before = _status_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    result = build(x, sigma)
    peak = _status_kib("VmHWM")
    return {"rss_before": before * 1024, "peak": peak * 1024,
            "output_bytes": sum(a.nbytes for a in result)}


def measure(n, k, which):
    """Peak extra bytes of one call against the bytes of its output, from a fresh subprocess."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([root] + [p for p in sys.path if p]))
    out = subprocess.run([sys.executable, "-m", "benchmarks.memory", str(n), repr(k), which],
                         cwd=root, env=env, capture_output=True, text=True, check=True).stdout
    probe = json.loads(out.strip().splitlines()[-1])
    extra = probe["peak"] - probe["rss_before"]
    return {**probe, "peak_extra": extra, "ratio": extra / probe["output_bytes"]}


if __name__ == "__main__":
    print(json.dumps(_probe(int(sys.argv[1]), float(sys.argv[2]), sys.argv[3])))
