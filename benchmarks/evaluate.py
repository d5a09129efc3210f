"""Evaluation on measured spectra: the tool run as a user runs it, over every file of a manifest.

    python benchmarks/evaluate.py DIR [--tool CMD] [--peer PYTHON] [--repeat N] [--json]

DIR/manifest.json lists the files and, for each, the lines it shows as [position, tolerance]
in the file's own axis unit (in channels where it says "calibrated": false), its kind of
detector, and where the source is known the names a specialist would give: `nuclides` (each
entry one name or alternatives separated by "|"), `not_nuclides` (names that would be wrong)
and `elements`. Each file is run as `CMD FILE --json` in a process of its own, timed by the
wall clock from start to exit. A line is found when a peak the tool reports (measured or
deconvolved) lies within its tolerance; a name is given when the tool's names hold it (an
element through an X-ray group such as "Pb-Kx" too). Under the table of files, one of kinds.
"""

from __future__ import annotations

import argparse
import json
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import time
from collections.abc import Sequence
from dataclasses import asdict, dataclass, field
from typing import Any

import numpy as np

if __package__:
    from .peer_pick import PeerTime, peer_missing, positive_int, time_peer
    from .tool_report import Peak, element_of, names, reported_peaks, to_channels
else:  # run as a script: benchmarks/ is the first entry of sys.path
    from peer_pick import PeerTime, peer_missing, positive_int, time_peer
    from tool_report import Peak, element_of, names, reported_peaks, to_channels

DEFAULT_TOOL = "tarnex-deconvolve"
PROG = "tarnex-deconvolve"  # how its messages begin, whatever command runs it
# A run longer than this is stopped and reported as timed out.
TIMEOUT_SECONDS = 900.0

Line = tuple[float, float]  # (position, tolerance)


# ---------------------------------------------------------------------------------- matching


def matches(position: float, line: Line) -> bool:
    centre, tolerance = line
    return abs(position - centre) <= tolerance


def found_lines(lines: Sequence[Line], peaks: Sequence[Peak]) -> list[bool]:
    """For each line, whether some reported position lies within its tolerance."""
    return [any(matches(p, line) for peak in peaks for p in peak) for line in lines]


def unmatched_peaks(lines: Sequence[Line], peaks: Sequence[Peak]) -> int:
    """Reported peaks none of whose positions lies within any line's tolerance."""
    return sum(not any(matches(p, line) for p in peak for line in lines) for peak in peaks)


def given(wanted: str, named: Sequence[str]) -> bool:
    """Whether the names hold `wanted` or one of its "|" alternatives; an element is given by
    an X-ray group or label of it ("Pb-Kx" gives Pb) as well as by its symbol."""
    return any(alt in named or any(element_of(name) == alt for name in named) for alt in wanted.split("|"))


def resolution_of(info: dict[str, Any]) -> tuple[str, str, str]:
    """(law, source, description) of the run's resolution, "?" for what the JSON does not say."""
    resolution = info.get("resolution")
    if not isinstance(resolution, dict):
        return "?", "?", ""
    return (str(resolution.get("law", "?")), str(resolution.get("source", "?")),
            str(resolution.get("description", "")))


def error_line(stderr: str) -> str:
    """The tool's one-line error; else its last line on standard error."""
    lines = [line.strip() for line in stderr.splitlines() if line.strip()]
    errors = [line for line in lines if line.startswith(f"{PROG}: error:")]
    if errors:
        return errors[-1]
    return lines[-1] if lines else "(nothing on standard error)"


def warning_lines(stderr: str) -> list[str]:
    return [line.strip() for line in stderr.splitlines() if ": warning:" in line]


# ---------------------------------------------------------------------------------- running


@dataclass(frozen=True)
class ToolRun:
    status: int | None  # None: timed out
    seconds: float  # wall clock, start to exit
    stdout: str
    stderr: str


def run_tool(tool: Sequence[str], path: str, timeout: float = TIMEOUT_SECONDS) -> ToolRun:
    command = [*tool, path, "--json"]
    started = time.perf_counter()
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as expired:
        stderr = expired.stderr or ""
        stderr = stderr.decode(errors="replace") if isinstance(stderr, bytes) else stderr
        return ToolRun(None, time.perf_counter() - started, "", stderr + f"\ntimed out after {timeout:g} s")
    return ToolRun(done.returncode, time.perf_counter() - started, done.stdout, done.stderr)


def timed_runs(tool: Sequence[str], path: str, repeat: int) -> tuple[ToolRun, float]:
    """The first run, and the median wall time of `repeat` runs."""
    runs = [run_tool(tool, path)]
    runs += [run_tool(tool, path) for _ in range(repeat - 1) if runs[0].status is not None]
    return runs[0], statistics.median(run.seconds for run in runs)


@dataclass(frozen=True)
class ManifestEntry:
    """One file of a manifest: its lines and the names it asks for."""

    file: str
    kind: str = "?"
    lines: list[Line] = field(default_factory=list)
    calibrated: bool = True  # False: the lines are in channels, whatever axis the tool runs on
    wanted: list[str] = field(default_factory=list)  # nuclides (with "|" alternatives) and elements
    wrong: list[str] = field(default_factory=list)  # not_nuclides


@dataclass
class Evaluation:
    file: str
    status: int | None  # None: timed out or not there
    seconds: float | None
    kind: str = "?"
    law: str = "-"
    source: str = "-"
    description: str = ""
    lines: list[Line] = field(default_factory=list)
    missed: list[Line] = field(default_factory=list)
    peaks: int = 0
    unmatched: int = 0
    wanted: list[str] = field(default_factory=list)
    unnamed: list[str] = field(default_factory=list)  # names wanted and not given
    wrongly_named: list[str] = field(default_factory=list)  # names given that the manifest calls wrong
    error: str | None = None
    warnings: list[str] = field(default_factory=list)
    peer: PeerTime | None = None

    @property
    def found(self) -> int:
        return len(self.lines) - len(self.missed)

    @property
    def named(self) -> int:
        return len(self.wanted) - len(self.unnamed)

    @property
    def right(self) -> bool:
        """Ran to the end and found every line and name, with no wrong one."""
        return self.status == 0 and not self.missed and not self.unnamed and not self.wrongly_named


def _parsed(stdout: str) -> dict[str, Any] | None:
    try:
        info = json.loads(stdout)
    except ValueError:
        return None
    return info if isinstance(info, dict) else None


def _in_channels(info: dict[str, Any], peaks: list[Peak]) -> list[Peak]:
    """The peaks' positions on the file's channels, for lines a manifest gives in channels."""
    samples = info.get("samples")
    if not isinstance(samples, int) or samples < 2:
        return peaks
    return [tuple(to_channels(info, np.asarray(peak), samples).tolist()) for peak in peaks]


def evaluate_run(entry: ManifestEntry, run: ToolRun, seconds: float) -> Evaluation:
    """What one run of the tool found of the file's lines and names."""
    result = Evaluation(entry.file, run.status, seconds, kind=entry.kind, lines=entry.lines, missed=list(entry.lines),
                        wanted=entry.wanted, unnamed=list(entry.wanted), warnings=warning_lines(run.stderr))
    info = _parsed(run.stdout) if run.status == 0 else None
    if info is None:
        result.error = error_line(run.stderr) if run.status != 0 else "the output is not a JSON object"
        return result
    peaks = reported_peaks(info)
    if not entry.calibrated:
        peaks = _in_channels(info, peaks)
    result.law, result.source, result.description = resolution_of(info)
    result.missed = [line for line, found in zip(entry.lines, found_lines(entry.lines, peaks)) if not found]
    result.peaks = len(peaks)
    result.unmatched = unmatched_peaks(entry.lines, peaks)
    named = names(info)
    result.unnamed = [wanted for wanted in entry.wanted if not given(wanted, named)]
    result.wrongly_named = [wrong for wrong in entry.wrong if given(wrong, named)]
    return result


def manifest_entry(entry: dict[str, Any]) -> ManifestEntry:
    return ManifestEntry(
        file=entry["file"], kind=str(entry.get("kind", "?")),
        lines=[(float(p), float(t)) for p, t in entry.get("lines", [])],
        calibrated=entry.get("calibrated", True) is not False,
        wanted=[str(n) for n in [*entry.get("nuclides", []), *entry.get("elements", [])]],
        wrong=[str(n) for n in entry.get("not_nuclides", [])])


def read_manifest(directory: str) -> list[ManifestEntry]:
    with open(os.path.join(directory, "manifest.json"), encoding="utf-8") as file:
        manifest = json.load(file)
    return [manifest_entry(entry) for entry in manifest["files"]]


def evaluate(directory: str, tool: Sequence[str], repeat: int = 1, peer: str | None = None) -> list[Evaluation]:
    results = []
    for entry in read_manifest(directory):
        path = os.path.join(directory, entry.file)
        if not os.path.isfile(path):
            results.append(Evaluation(entry.file, None, None, kind=entry.kind, lines=entry.lines,
                                      missed=list(entry.lines), wanted=entry.wanted, unnamed=list(entry.wanted),
                                      error="no such file"))
            continue
        run, seconds = timed_runs(tool, path, repeat)
        result = evaluate_run(entry, run, seconds)
        if peer is not None:
            result.peer = time_peer(peer, path, repeat)
        results.append(result)
    return results


# ---------------------------------------------------------------------------------- reporting

NAME_WIDTH = 54


def _seconds(value: float | None) -> str:
    return "-" if value is None else f"{value:.2f}"


def _status(result: Evaluation) -> str:
    if result.status is None:
        return "timeout" if result.seconds is not None else "-"
    return str(result.status)


def _row(cells: Sequence[str], peer: bool) -> str:
    name, status, law, found, missed, unmatched, named, wrong, seconds, *rest = cells
    text = (f"{name:<{NAME_WIDTH}} {status:>7} {law:<22} {found:>7} {missed:>6} {unmatched:>9} {named:>6} {wrong:>5}"
            f" {seconds:>8}")
    if peer:
        text += "".join(f" {cell:>8}" for cell in rest)
    return text.rstrip()


def _peer_cells(result: Evaluation) -> list[str]:
    if result.peer is None or result.peer.seconds is None:
        return ["-", "-"]
    ratio = "-" if result.seconds is None else f"{result.seconds / result.peer.seconds:.1f}"
    return [_seconds(result.peer.seconds), ratio]


def table(results: Sequence[Evaluation], peer: bool) -> list[str]:
    head = ["file", "exit", "law (source)", "found", "missed", "unmatched", "names", "wrong", "time/s"]
    out = [_row(head + (["peer/s", "ratio"] if peer else []), peer)]
    for r in results:
        law = "-" if r.law == "-" else f"{r.law} ({r.source})"
        cells = [r.file, _status(r), law, f"{r.found}/{len(r.lines)}", str(len(r.missed)),
                 f"{r.unmatched}/{r.peaks}", f"{r.named}/{len(r.wanted)}", str(len(r.wrongly_named)),
                 _seconds(r.seconds)]
        out.append(_row(cells + (_peer_cells(r) if peer else []), peer))
    out.append(_row(_summary_cells(results, peer), peer))
    return out


def _total(values: Sequence[float | None]) -> float | None:
    return None if any(v is None for v in values) else sum(v for v in values if v is not None)


def _summary_cells(results: Sequence[Evaluation], peer: bool) -> list[str]:
    exited = sum(r.status == 0 for r in results)
    cells = [f"all {len(results)} files", f"{exited} ok", "",
             f"{sum(r.found for r in results)}/{sum(len(r.lines) for r in results)}",
             str(sum(len(r.missed) for r in results)),
             f"{sum(r.unmatched for r in results)}/{sum(r.peaks for r in results)}",
             f"{sum(r.named for r in results)}/{sum(len(r.wanted) for r in results)}",
             str(sum(len(r.wrongly_named) for r in results)), _seconds(_total([r.seconds for r in results]))]
    if peer:
        tool_total, peer_total = _paired_totals(results)
        ratio = "-" if not peer_total else f"{tool_total / peer_total:.1f}"
        cells += [_seconds(peer_total), ratio]
    return cells


def by_kind(results: Sequence[Evaluation]) -> dict[str, list[Evaluation]]:
    """The results of each kind of detector, kinds in the manifest's order."""
    kinds: dict[str, list[Evaluation]] = {}
    for r in results:
        kinds.setdefault(r.kind, []).append(r)
    return kinds


def kind_summary(results: Sequence[Evaluation]) -> dict[str, int]:
    return {"files": len(results), "exit_0": sum(r.status == 0 for r in results), "right": sum(r.right for r in results),
            "lines": sum(len(r.lines) for r in results), "found": sum(r.found for r in results),
            "names": sum(len(r.wanted) for r in results), "named": sum(r.named for r in results),
            "wrong": sum(len(r.wrongly_named) for r in results),
            "peaks": sum(r.peaks for r in results), "unmatched": sum(r.unmatched for r in results)}


def kinds_table(results: Sequence[Evaluation]) -> list[str]:
    """One line a kind of detector: files, how many ran, how many were right in every line and name."""
    out = [f"{'kind':<14} {'files':>5} {'exit 0':>6} {'right':>5} {'lines':>9} {'names':>7} {'wrong':>5}"
           f" {'unmatched':>9}"]
    for kind, members in [*by_kind(results).items(), ("all", list(results))]:
        k = kind_summary(members)
        out.append(f"{kind:<14} {k['files']:>5} {k['exit_0']:>6} {k['right']:>5} {k['found']:>4}/{k['lines']:<4}"
                   f" {k['named']:>3}/{k['names']:<3} {k['wrong']:>5} {k['unmatched']:>4}/{k['peaks']:<4}".rstrip())
    return out


def _paired(results: Sequence[Evaluation]) -> list[Evaluation]:
    """The files that both the tool and the peer ran on, to the end or to a refusal."""
    return [r for r in results if r.seconds is not None and r.peer is not None and r.peer.seconds is not None]


def _paired_totals(results: Sequence[Evaluation]) -> tuple[float, float]:
    """(tool, peer) seconds summed over the files both have a time for."""
    paired = _paired(results)
    return (sum(r.seconds for r in paired if r.seconds is not None),
            sum(r.peer.seconds for r in paired if r.peer is not None and r.peer.seconds is not None))


def footnotes(results: Sequence[Evaluation], peer: bool) -> list[str]:
    paired = len(_paired(results))
    if not peer or paired == len(results):
        return []
    return [f"(peer total and ratio over the {paired} files the peer has a time for)"]


def details(results: Sequence[Evaluation]) -> list[str]:
    """Per file: the error, the lines missed, the warnings, what the peer did."""
    out = []
    for r in results:
        notes = []
        if r.error is not None:
            notes.append(f"error: {r.error}")
        if r.description:
            notes.append(f"resolution: {r.description}")
        if r.missed:
            notes.append("missed: " + ", ".join(f"{p:.10g}" for p, _ in r.missed))
        if r.unnamed:
            notes.append("not named: " + ", ".join(r.unnamed))
        if r.wrongly_named:
            notes.append("wrongly named: " + ", ".join(r.wrongly_named))
        notes += [f"warning: {w}" for w in r.warnings]
        if r.peer is not None:
            notes.append(f"peer: {r.peer.describe()}")
        out += [f"{r.file}:"] + [f"  {note}" for note in notes] if notes else []
    return out


def as_json(results: Sequence[Evaluation]) -> dict[str, Any]:
    files = [{**asdict(r), "found": r.found, "named": r.named, "right": r.right} for r in results]
    summary: dict[str, Any] = {
        "files": len(results), "exit_0": sum(r.status == 0 for r in results),
        "lines": sum(len(r.lines) for r in results), "found": sum(r.found for r in results),
        "peaks": sum(r.peaks for r in results), "unmatched": sum(r.unmatched for r in results),
        "names": sum(len(r.wanted) for r in results), "named": sum(r.named for r in results),
        "wrongly_named": sum(len(r.wrongly_named) for r in results), "right": sum(r.right for r in results),
        "seconds": _total([r.seconds for r in results]),
        "kinds": {kind: kind_summary(members) for kind, members in by_kind(results).items()}}
    if any(r.peer is not None for r in results):
        tool_seconds, peer_seconds = _paired_totals(results)
        summary["paired"] = {"files": len(_paired(results)), "seconds": tool_seconds, "peer_seconds": peer_seconds}
    return {"files": files, "summary": summary}


# ---------------------------------------------------------------------------------- command line


def tool_command(text: str) -> list[str]:
    """A command line split as a shell would, whose program exists (an argparse type)."""
    command = shlex.split(text)
    if not command or shutil.which(command[0]) is None:
        raise argparse.ArgumentTypeError(f"no command {text!r}")
    return command


def _directory(text: str) -> str:
    if not os.path.isfile(os.path.join(text, "manifest.json")):
        raise argparse.ArgumentTypeError(f"no manifest.json in {text!r}")
    return text


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="evaluate.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("directory", type=_directory, help="a directory with manifest.json and the files it lists")
    parser.add_argument("--tool", type=tool_command, default=DEFAULT_TOOL,
                        help=f"the command to run (split as a shell would; default {DEFAULT_TOOL})")
    parser.add_argument("--peer", metavar="PYTHON",
                        help="an interpreter with pyopenms: adds its whole-process time for each file")
    parser.add_argument("--repeat", type=positive_int, default=1, help="runs per file; the median time is shown")
    parser.add_argument("--json", action="store_true", help="print the results as JSON instead of the table")
    return parser.parse_args(argv)


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    peer = args.peer
    if peer is not None:
        missing = peer_missing(peer)
        if missing is not None:
            print(f"peer: skipped, {missing}", file=sys.stderr)
            peer = None
    results = evaluate(args.directory, args.tool, args.repeat, peer)
    if args.json:
        print(json.dumps(as_json(results), indent=2))
    else:
        shown = peer is not None
        print("\n".join(table(results, shown) + footnotes(results, shown) + [""] + details(results)
                        + [""] + kinds_table(results)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
