"""Scan-by-scan evaluation on measured mass spectra, against a peer peak picker.

    python -m benchmarks.evaluate_scans DIR_OR_FILE... --peer PYTHON [--tool CMD] [--max-scans N]
        [--jobs N] [--mode single|batch] [--unindexed N]

For every mzML file given (a folder: its mzML files), the peer (pyopenms's PeakPickerHiRes in the
separate environment of PYTHON, benchmarks/peer_pick.py --scans) lists the spectra and picks the
first N profile scans, MS1 and MS2; the tool analyses the same scans through its command line,
`CMD FILE --spectrum INDEX --json` a process a scan (`--mode single`, what a user types), or one
`CMD FILE --spectrum I,J,... --json` a file (`--mode batch`, which settles one law a run). Its
measured peaks are compared with the peer's: matched one to one within 2 ppm, the nearest pairs
first; the peer's peaks of S/N >= 3 (its own estimator, at the apex) with at least 3 profile
samples above zero within a FWHM are the ones the tool should not miss (those missed within 4
FWHM of a peak 20 times as intense, FT sidelobes or shoulders, counted apart; those with another
peer peak an isotope spacing 1.00335/z away counted too, against the count at spacings 5 % off,
which chance alone fills: a real ion's isotopes are evidence, noise peaks have none); a matched peak's charge
by isotope spacing is the highest z for which another matched peak lies 1.00335/z away, within
both peaks' matching windows, and is set against the charge the tool gives it.

Invariance: the first profile MS1 scan of each file (the first profile scan where there is no
MS1 one), as the peer read it, is written again as a one-scan mzML at 64 bits (the reference),
at 32 bits, with m/z shifted by 0.1 ppm and with intensities times 1e3; the table gives the share
of the reference's peaks each copy matches within 2 ppm (shift undone), the share of those with
the same charge, and the law the tool reports. Scans a file stores twice are compared the same
way. `--unindexed N` writes a simulated unindexed run of N scans and counts the scans the tool
reads, one by its index and all in a batch.
"""

from __future__ import annotations

import argparse
import bisect
import json
import os
import re
import shlex
import statistics
import subprocess
import sys
import tempfile
from collections import Counter
from collections.abc import Callable, Iterable, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Any

from .peer_pick import TIMEOUT_SECONDS, peer_missing, positive_int

# The copies and the simulated run are written with the test suite's writer, beside the benchmarks.
_TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "support")
if _TESTS not in sys.path:
    sys.path.append(_TESTS)

PEER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peer_pick.py")
PROG = "tarnex-deconvolve"  # how the tool's messages begin
MATCH_PPM = 2.0
ISOTOPE_SPACING = 1.00335  # 13C - 12C, in Da
MAX_CHARGE = 12
LEAST_SIGNAL_TO_NOISE = 3.0
LEAST_PROFILE_POINTS = 3
# A missed peak this close to one this much more intense (in the peer's FWHMs and heights) is
# counted apart: an FT sidelobe or a shoulder on the intense peak's flank, not a lone peak.
BESIDE_FWHM = 4.0
BESIDE_RATIO = 20.0
# Whether a missed peak is an ion's isotope: another peer peak 1.00335/z from it (z up to
# MAX_CHARGE), set against the same at spacings this much off, which only chance fills.
FALSE_SPACINGS = (0.95, 1.05)
SHIFT = 1e-7  # the m/z shift of one invariance copy, relative
SCALE = 1e3  # the intensity factor of another


# ---------------------------------------------------------------------------------- matching


def ppm(position: float, reference: float) -> float:
    return (position - reference) / reference * 1e6


def match_peaks(first: Sequence[float], second: Sequence[float], tolerance_ppm: float = MATCH_PPM,
                ) -> list[tuple[int, int]]:
    """Pairs (i, j) of first[i] and second[j] within `tolerance_ppm` of each other, one to one,
    the nearest pairs taken first; `second` sorted ascending."""
    candidates = []
    for i, position in enumerate(first):
        reach = abs(position) * tolerance_ppm * 1e-6
        low = bisect.bisect_left(second, position - reach)
        high = bisect.bisect_right(second, position + reach)
        candidates += [(abs(ppm(position, second[j])), i, j) for j in range(low, high)]
    taken_first: set[int] = set()
    taken_second: set[int] = set()
    pairs = []
    for _, i, j in sorted(candidates):
        if i not in taken_first and j not in taken_second:
            taken_first.add(i)
            taken_second.add(j)
            pairs.append((i, j))
    return sorted(pairs)


def charges_by_spacing(positions: Sequence[float], tolerance_ppm: float = MATCH_PPM,
                       max_charge: int = MAX_CHARGE) -> list[int | None]:
    """For each of the sorted `positions`, the highest charge z for which another position lies
    1.00335/z above or below it, within the sum of both peaks' matching windows; None where none
    does. The highest wins: an envelope of charge 2 also holds the spacing of charge 1."""
    implied: list[int | None] = []
    for position in positions:
        found = None
        for charge in range(max_charge, 0, -1):
            step = ISOTOPE_SPACING / charge
            if any(_has_neighbour(positions, position, position + sign * step, tolerance_ppm) for sign in (-1, 1)):
                found = charge
                break
        implied.append(found)
    return implied


def _has_neighbour(positions: Sequence[float], own: float, expected: float, tolerance_ppm: float) -> bool:
    reach = (abs(own) + abs(expected)) * tolerance_ppm * 1e-6
    low = bisect.bisect_left(positions, expected - reach)
    return low < len(positions) and positions[low] <= expected + reach


def charge_verdict(tool: int | None, implied: int | None) -> str | None:
    """How a charge the tool gives stands against the spacing's; None without spacing evidence."""
    if implied is None:
        return None
    if tool is None:
        return "none"
    return "agree" if tool == implied else ("lower" if tool < implied else "higher")


# ---------------------------------------------------------------------------------- the tool's side


@dataclass(frozen=True)
class ToolPeak:
    mz: float
    charge: int | None
    fwhm: float | None = None


@dataclass
class ToolScan:
    peaks: list[ToolPeak] = field(default_factory=list)  # sorted by m/z
    law: str = ""
    native_id: str | None = None
    error: str | None = None
    notes: list[str] = field(default_factory=list)  # the tool's warnings


def _number(value: Any) -> float | None:
    return float(value) if isinstance(value, int | float) and not isinstance(value, bool) else None


def tool_peaks(info: dict[str, Any]) -> list[ToolPeak]:
    """The measured peaks of one JSON summary (their `mz`, else their position), sorted."""
    peaks = []
    for row in info.get("peaks") or []:
        measured = row.get("measured") if isinstance(row, dict) else None
        if not isinstance(measured, dict):
            continue
        mz = _number(measured.get("mz"))
        mz = _number(measured.get("position")) if mz is None else mz
        charge = measured.get("charge")
        if mz is not None:
            charge = charge if isinstance(charge, int) and not isinstance(charge, bool) else None
            peaks.append(ToolPeak(mz, charge, _number(measured.get("fwhm"))))
    return sorted(peaks, key=lambda peak: peak.mz)


def law_of(info: dict[str, Any]) -> str:
    """The law a summary reports, in a line: its description and the resolving power at m/z 200."""
    resolution = info.get("resolution") or {}
    text = str(resolution.get("description") or resolution.get("law") or "")
    for entry in (info.get("mass") or {}).get("resolving_power") or []:
        power = _number(entry.get("resolving_power"))
        if _number(entry.get("mz")) == 200.0 and power is not None:
            text += f"; R(200) = {power:,.0f}" + (" (extrapolated)" if entry.get("extrapolated") else "")
    return text


def scan_of(info: dict[str, Any], notes: list[str]) -> ToolScan:
    return ToolScan(tool_peaks(info), law_of(info), info.get("title"), None, notes)


def _messages(stderr: str) -> tuple[list[str], str | None]:
    """The tool's warnings, and its error line (None without one)."""
    lines = [line[len(PROG) + 2:] for line in stderr.splitlines() if line.startswith(PROG + ": ")]
    warnings = [line.removeprefix("warning: ") for line in lines if line.startswith("warning: ")]
    errors = [line.removeprefix("error: ") for line in lines if line.startswith("error: ")]
    return warnings, (errors[-1] if errors else None)


def _run(command: list[str]) -> subprocess.CompletedProcess[str] | str:
    """The finished process, or why it did not finish."""
    try:
        return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=TIMEOUT_SECONDS)
    except subprocess.TimeoutExpired:
        return f"timed out after {TIMEOUT_SECONDS:g} s"
    except OSError as error:
        return f"cannot run {command[0]!r}: {error.strerror}"


def tool_scan(tool: Sequence[str], path: str, index: int) -> ToolScan:
    """One scan run as a user runs it: `TOOL FILE --spectrum INDEX --json`."""
    done = _run([*tool, path, "--spectrum", str(index), "--json"])
    if isinstance(done, str):
        return ToolScan(error=done)
    warnings, error = _messages(done.stderr)
    if done.returncode != 0 or error is not None:
        last = done.stderr.strip().splitlines()[-1:] or [f"exit status {done.returncode}, no output"]
        return ToolScan(error=error or last[0], notes=warnings)
    try:
        return scan_of(json.loads(done.stdout), warnings)
    except ValueError:
        return ToolScan(error="output is not JSON", notes=warnings)


def tool_batch(tool: Sequence[str], path: str, indices: Sequence[int], selection: str | None = None,
               ) -> dict[int, ToolScan]:
    """The scans of one file in one batch, `--spectrum I,J,... --json` (or the `selection`
    given), by index; a scan the batch gives no line for has the batch's error."""
    selection = ",".join(map(str, indices)) if selection is None else selection
    done = _run([*tool, path, "--spectrum", selection, "--json", "--jobs", "1"])
    if isinstance(done, str):
        return {index: ToolScan(error=done) for index in indices}
    warnings, error = _messages(done.stderr)
    results: dict[int, ToolScan] = {}
    if len(indices) == 1 and done.returncode == 0 and done.stdout.lstrip().startswith("{\n"):
        # a selection of one scan is that scan's single run, whose JSON spans lines
        return {indices[0]: scan_of(json.loads(done.stdout), warnings)}
    for line in done.stdout.splitlines():
        try:
            info = json.loads(line)
            index = int(info["spectrum"]["index"])
        except (ValueError, KeyError, TypeError):
            continue
        if info.get("error"):
            results[index] = ToolScan(native_id=info["spectrum"].get("native_id"), error=str(info["error"]))
        else:
            results[index] = scan_of(info, [])
            results[index].native_id = info["spectrum"].get("native_id")
    for index in indices:
        if index not in results:
            said = [w for w in warnings if f"spectrum {index} " in w or f"spectrum {index}:" in w]
            results[index] = ToolScan(error=(said or [error or "no result for this scan"])[-1], notes=warnings)
    return results


# ---------------------------------------------------------------------------------- the peer's side


def peer_scans(python: str, path: str, max_scans: int) -> dict[str, Any]:
    """What peer_pick.py --scans says of one file, or {"error": ...}."""
    done = _run([python, PEER_SCRIPT, "--scans", path, "--max-scans", str(max_scans)])
    if isinstance(done, str):
        return {"error": done}
    try:
        return json.loads(done.stdout)
    except ValueError:
        lines = [line for line in done.stderr.splitlines() if line.strip()]
        return {"error": lines[-1] if lines else f"exit status {done.returncode}, no output"}


# ---------------------------------------------------------------------------------- one scan compared


@dataclass
class ScanComparison:
    tool_peaks: int = 0
    peer_peaks: int = 0
    matched: int = 0
    abs_ppm: list[float] = field(default_factory=list)
    strong: int = 0  # the peer's peaks the tool should find
    strong_missed: int = 0  # of those, with no tool peak within 2 ppm
    strong_missed_wide: int = 0  # ... and none within half the peer's FWHM
    strong_missed_beside: int = 0  # ... of those, within BESIDE_FWHM of a BESIDE_RATIO times taller one
    strong_missed_partnered: int = 0  # ... of the wide misses, with a peer peak an isotope spacing away
    strong_missed_by_chance: float = 0.0  # ... the same at FALSE_SPACINGS, on average
    charges: Counter[str] = field(default_factory=Counter)  # charge_verdict of each matched peak


def compare_scan(tool: Sequence[ToolPeak], peer: dict[str, list[float]]) -> ScanComparison:
    tool_mz = [peak.mz for peak in tool]
    peer_mz = peer["mz"]
    pairs = match_peaks(tool_mz, peer_mz)
    result = ScanComparison(len(tool_mz), len(peer_mz), len(pairs),
                            [abs(ppm(tool_mz[i], peer_mz[j])) for i, j in pairs])
    matched_peer = {j for _, j in pairs}
    for j, (position, ratio, points, width) in enumerate(
            zip(peer_mz, peer["signal_to_noise"], peer["points"], peer["fwhm"])):
        if ratio >= LEAST_SIGNAL_TO_NOISE and points >= LEAST_PROFILE_POINTS:
            result.strong += 1
            if j not in matched_peer:
                result.strong_missed += 1
                near = bisect.bisect_left(tool_mz, position - width / 2.0)
                wide = not (near < len(tool_mz) and tool_mz[near] <= position + width / 2.0)
                result.strong_missed_wide += wide
                result.strong_missed_beside += wide and _beside_a_taller_one(peer, j)
                if wide:
                    result.strong_missed_partnered += _isotope_partner(peer_mz, position, 1.0)
                    result.strong_missed_by_chance += sum(_isotope_partner(peer_mz, position, scale)
                                                          for scale in FALSE_SPACINGS) / len(FALSE_SPACINGS)
    implied = charges_by_spacing([peer_mz[j] for _, j in pairs])
    for (i, _), charge in zip(pairs, implied):
        verdict = charge_verdict(tool[i].charge, charge)
        if verdict is not None:
            result.charges[verdict] += 1
    return result


def _isotope_partner(positions: Sequence[float], own: float, scale: float) -> bool:
    """Whether another of the sorted `positions` lies scale·1.00335/z from `own` for some z up
    to MAX_CHARGE, within both peaks' matching windows."""
    return any(_has_neighbour(positions, own, own + sign * scale * ISOTOPE_SPACING / charge, MATCH_PPM)
               for charge in range(1, MAX_CHARGE + 1) for sign in (-1, 1))


def _beside_a_taller_one(peer: dict[str, list[float]], j: int) -> bool:
    """Whether the peer's peak j lies within BESIDE_FWHM of its FWHMs of a peer peak
    BESIDE_RATIO times as intense."""
    position, width, height = peer["mz"][j], peer["fwhm"][j], peer["intensity"][j]
    low = bisect.bisect_left(peer["mz"], position - BESIDE_FWHM * width)
    high = bisect.bisect_right(peer["mz"], position + BESIDE_FWHM * width)
    return any(peer["intensity"][i] >= BESIDE_RATIO * height for i in range(low, high) if i != j)


# ---------------------------------------------------------------------------------- per file


@dataclass
class FileResult:
    name: str
    spectra: int = 0
    profile: int = 0
    chosen: list[int] = field(default_factory=list)
    centroid_looking: list[int] = field(default_factory=list)  # said profile, the peer's estimator says centroid
    peer_error: str | None = None
    scans: dict[int, ToolScan] = field(default_factory=dict)
    compared: dict[int, ScanComparison] = field(default_factory=dict)
    ms_levels: dict[int, int] = field(default_factory=dict)

    def refusals(self) -> Counter[str]:
        return Counter(_shape(scan.error) for scan in self.scans.values() if scan.error)


def _shape(message: str) -> str:
    """A message with its file path and numbers blanked, so that alike refusals count together."""
    message = _without_folders(message)
    message = re.sub(r"\bspectrum \d+ \([^)]*\):? ?", "", message)
    return re.sub(r"\d+(\.\d+)?(e[-+]?\d+)?", "#", message)[:140]


def _without_folders(message: str) -> str:
    return re.sub(r"/\S*/", "", message)


def _total(comparisons: Iterable[ScanComparison]) -> ScanComparison:
    total = ScanComparison()
    for one in comparisons:
        for name in ("tool_peaks", "peer_peaks", "matched", "strong", "strong_missed", "strong_missed_wide",
                     "strong_missed_beside", "strong_missed_partnered", "strong_missed_by_chance"):
            setattr(total, name, getattr(total, name) + getattr(one, name))
        total.abs_ppm += one.abs_ppm
        total.charges += one.charges
    return total


def _share(part: int, whole: int) -> str:
    return f"{100.0 * part / whole:.1f} %" if whole else "-"


def _levels(result: FileResult, indices: Iterable[int]) -> str:
    counts = Counter(result.ms_levels.get(index, 0) for index in indices)
    return "+".join(f"{count} MS{level}" for level, count in sorted(counts.items()))


def peak_table(results: Sequence[FileResult]) -> str:
    head = ("| file | scans evaluated (of profile, of all) | analysed | tool peaks | peer peaks | matched "
            "| of tool's | of peer's | median abs ppm | tool only | peer only | strong peer peaks "
            "| missed (2 ppm) | missed (none within ½ FWHM) | of those, beside a 20× taller one "
            "| of those, with an isotope partner (by chance) |")
    rows = [head, "|" + "|".join("---" for _ in range(16)) + "|"]
    for result in results:
        if result.peer_error:
            rows.append(f"| {result.name} | peer failed: {result.peer_error} |" + " |" * 14)
            continue
        total = _total(result.compared.values())
        median = f"{statistics.median(total.abs_ppm):.2f}" if total.abs_ppm else "-"
        rows.append(
            f"| {result.name} | {len(result.chosen)} ({_levels(result, result.chosen)}) of {result.profile}, "
            f"{result.spectra} | {len(result.compared)} | {total.tool_peaks} | {total.peer_peaks} | {total.matched} "
            f"| {_share(total.matched, total.tool_peaks)} | {_share(total.matched, total.peer_peaks)} | {median} "
            f"| {total.tool_peaks - total.matched} | {total.peer_peaks - total.matched} | {total.strong} "
            f"| {total.strong_missed} ({_share(total.strong_missed, total.strong)}) "
            f"| {total.strong_missed_wide} ({_share(total.strong_missed_wide, total.strong)}) "
            f"| {total.strong_missed_beside} "
            f"| {total.strong_missed_partnered} ({total.strong_missed_by_chance:.0f}) |")
    return "\n".join(rows)


def charge_table(results: Sequence[FileResult]) -> str:
    rows = ["| file | matched peaks with an isotope spacing | tool's charge agrees | lower | higher | no charge "
            "| refused / failed scans | said profile, look centroided (peer's estimator): analysed |",
            "|" + "|".join("---" for _ in range(8)) + "|"]
    for result in results:
        if result.peer_error:
            continue
        charges = _total(result.compared.values()).charges
        spaced = sum(charges.values())
        failed = len(result.scans) - len(result.compared)
        looking = result.centroid_looking
        analysed = sum(index in result.compared for index in looking)
        rows.append(f"| {result.name} | {spaced} | {charges['agree']} ({_share(charges['agree'], spaced)}) "
                    f"| {charges['lower']} | {charges['higher']} | {charges['none']} "
                    f"| {failed} of {len(result.scans)} | {analysed} of {len(looking)} |")
    return "\n".join(rows)


def refusal_lines(results: Sequence[FileResult]) -> str:
    lines = []
    for result in results:
        for message, count in sorted(result.refusals().items(), key=lambda item: -item[1]):
            example = next(s.error for s in result.scans.values() if s.error and _shape(s.error) == message)
            which = [index for index, s in sorted(result.scans.items()) if s.error and _shape(s.error) == message]
            lines.append(f"- {result.name}: {count} scan(s) (index {', '.join(map(str, which[:8]))}"
                         f"{', ...' if len(which) > 8 else ''}): {_without_folders(example)[:300]}")
    return "\n".join(lines) or "- none"


# ---------------------------------------------------------------------------------- invariance


@dataclass(frozen=True)
class Copy:
    name: str
    mz_dtype: str
    intensity_dtype: str
    mz_factor: float = 1.0
    intensity_factor: float = 1.0
    disordered: bool = False  # one zero sample swapped with the sample before it
    representation: str | None = "profile"


COPIES = (Copy("64-bit (reference)", "<f8", "<f8"), Copy("32-bit", "<f4", "<f4"),
          Copy("m/z + 0.1 ppm", "<f8", "<f8", mz_factor=1.0 + SHIFT),
          Copy("intensity x 1e3", "<f8", "<f8", intensity_factor=SCALE),
          Copy("a zero sample out of order", "<f8", "<f8", disordered=True))
CENTROID_COPIES = (Copy("representation unstated", "<f8", "<f8", representation=None),
                   Copy("said to be profile", "<f8", "<f8"))


def _one_out_of_order(mz: Any, intensity: Any) -> None:
    """Swaps the first zero sample after the first (else the middle one) with the one before it."""
    import numpy as np

    zeros = np.flatnonzero(intensity[1:] == 0.0) + 1
    at = int(zeros[0]) if len(zeros) else len(mz) // 2
    for values in (mz, intensity):
        values[[at - 1, at]] = values[[at, at - 1]]


def write_copy(path: str, arrays: dict[str, Any], copy: Copy, ms_level: int) -> None:
    """One scan as a one-spectrum mzML, encoded as `copy` says (the test suite's writer)."""
    import numpy as np

    from spectrum_writers import MzMLSpectrum, mzml_bytes

    mz = np.asarray(arrays["mz"], dtype=np.float64) * copy.mz_factor
    intensity = np.asarray(arrays["intensity"], dtype=np.float64) * copy.intensity_factor
    if copy.disordered:
        _one_out_of_order(mz, intensity)
    spectrum = MzMLSpectrum(mz, intensity, representation=copy.representation, ms_level=ms_level)
    with open(path, "wb") as out:
        out.write(mzml_bytes([spectrum], copy.mz_dtype, copy.intensity_dtype, compress=copy.mz_dtype == "<f4"))


@dataclass(frozen=True)
class Agreement:
    peaks: int
    matched: int  # of the reference's peaks
    same_charge: int  # of the matched
    law: str
    error: str | None = None


def agreement(reference: ToolScan, other: ToolScan, mz_factor: float = 1.0) -> Agreement:
    if other.error:
        return Agreement(0, 0, 0, "", other.error)
    undone = [peak.mz / mz_factor for peak in other.peaks]
    pairs = match_peaks([peak.mz for peak in reference.peaks], undone)
    same = sum(reference.peaks[i].charge == other.peaks[j].charge for i, j in pairs)
    return Agreement(len(other.peaks), len(pairs), same, other.law)


def run_copies(tool: Sequence[str], name: str, arrays: dict[str, Any], ms_level: int, folder: str,
               copies: Sequence[Copy]) -> dict[str, ToolScan]:
    """The tool's single run on each copy of one scan, by the copy's name."""
    scans = {}
    for copy in copies:
        path = os.path.join(folder, f"{os.path.splitext(name)[0]}.{arrays['index']}.{copies.index(copy)}.mzML")
        write_copy(path, arrays, copy, ms_level)
        scans[copy.name] = tool_scan(tool, path, 0)
    return scans


def invariance(tool: Sequence[str], name: str, arrays: dict[str, Any], ms_level: int,
               folder: str) -> list[tuple[str, Agreement]]:
    scans = run_copies(tool, name, arrays, ms_level, folder, COPIES)
    reference = scans[COPIES[0].name]
    if reference.error:
        return [(COPIES[0].name, Agreement(0, 0, 0, "", reference.error))]
    return [(copy.name, agreement(reference, scans[copy.name], copy.mz_factor)) for copy in COPIES]


def invariance_table(rows: Sequence[tuple[str, str, Agreement, int]]) -> str:
    lines = ["| file, scan | copy | tool peaks | of the reference's matched (2 ppm) | same charge | law |",
             "|---|---|---|---|---|---|"]
    for where, copy, result, reference_peaks in rows:
        if result.error:
            lines.append(f"| {where} | {copy} | refused: {_without_folders(result.error)[:160]} | | | |")
            continue
        lines.append(f"| {where} | {copy} | {result.peaks} | {result.matched} of {reference_peaks} "
                     f"({_share(result.matched, reference_peaks)}) | {_share(result.same_charge, result.matched)} "
                     f"| {result.law} |")
    return "\n".join(lines)


def _outcome(scan: ToolScan) -> str:
    if scan.error:
        return f"refused: {_without_folders(scan.error)[:200]}"
    widths = [peak.fwhm for peak in scan.peaks if peak.fwhm is not None]
    median = f", median FWHM {statistics.median(widths):.3g}" if widths else ""
    return f"analysed as profile: {len(scan.peaks)} peaks{median}"


def centroided_check(tool: Sequence[str], path: str, header: dict[str, Any], arrays: dict[str, Any],
                     folder: str) -> str:
    """What the tool makes of a scan the file says is centroided: as it is, and re-written with
    its representation unstated and said to be profile."""
    name = os.path.basename(path)
    level = header["ms_level"]
    outcomes = {"as the file has it": tool_scan(tool, path, header["index"]),
                **run_copies(tool, name, arrays, level, folder, CENTROID_COPIES)}
    return (f"- {name}, index {header['index']} (MS{level}, said centroided, {header['points']} points): "
            + "; ".join(f"{how}: {_outcome(scan)}" for how, scan in outcomes.items()))


# ---------------------------------------------------------------------------------- an unindexed run


def write_unindexed_run(path: str, scans: int) -> None:
    """A simulated Orbitrap run of `scans` MS1 scans, one isotope pattern set each at its own
    scale, written without an index (the test suite's simulator and writer)."""
    from spectrum_writers import MzMLSpectrum, mzml_bytes, orbitrap_profile

    profile = orbitrap_profile()
    spectra = [MzMLSpectrum(profile.mz, profile.intensity * (1.0 + 0.01 * (number % 50)), scan=number + 1)
               for number in range(scans)]
    with open(path, "wb") as out:
        out.write(mzml_bytes(spectra, indexed=False))


def unindexed_check(tool: Sequence[str], python: str, folder: str, scans: int) -> list[str]:
    path = os.path.join(folder, "unindexed.mzML")
    write_unindexed_run(path, scans)
    size = os.path.getsize(path) / 2**20
    last = tool_scan(tool, path, scans - 1)
    batch = tool_batch(tool, path, range(scans), "all")
    read = sum(scan.error is None for scan in batch.values())
    errors = Counter(_shape(scan.error) for scan in batch.values() if scan.error)
    peer = peer_scans(python, path, 1)
    lines = [f"- simulated unindexed run: {scans} MS1 scans, {size:.1f} MiB",
             f"- the tool, `--spectrum {scans - 1}`: " + (f"refused: {last.error}" if last.error
                                                           else f"{len(last.peaks)} peaks ({last.native_id})"),
             f"- the tool's batch of all {scans}: {read} read and analysed, {scans - read} failed"
             + "".join(f"; {count} x {message}" for message, count in errors.most_common(3)),
             "- the peer (pyopenms) reads " + (f"{len(peer['spectra'])} spectra" if "spectra" in peer
                                              else f"nothing: {peer.get('error') or peer.get('skipped')}")]
    return lines


# ---------------------------------------------------------------------------------- the run


def mzml_files(inputs: Sequence[str]) -> list[str]:
    files = []
    for item in inputs:
        if os.path.isdir(item):
            files += sorted(os.path.join(item, name) for name in os.listdir(item) if name.lower().endswith(".mzml"))
        else:
            files.append(item)
    return files


def _peer_result(path: str, peer: dict[str, Any]) -> FileResult:
    result = FileResult(os.path.basename(path))
    if "spectra" not in peer:
        result.peer_error = str(peer.get("error") or peer.get("skipped"))
        return result
    headers = peer["spectra"]
    result.spectra = len(headers)
    result.profile = sum(h["declared"] != "centroid" for h in headers)
    result.chosen = list(peer["chosen"])
    result.ms_levels = {h["index"]: h["ms_level"] for h in headers}
    result.centroid_looking = [i for i in result.chosen if headers[i]["estimated"] == "centroid"]
    return result


def _tool_results(pool: ThreadPoolExecutor, tool: Sequence[str], path: str, indices: Sequence[int],
                  mode: str) -> Callable[[], dict[int, ToolScan]]:
    """A call that waits for the tool's scans of one file, started now on the pool."""
    if mode == "batch":
        future = pool.submit(tool_batch, tool, path, indices)
        return future.result
    futures = {index: pool.submit(tool_scan, tool, path, index) for index in indices}
    return lambda: {index: future.result() for index, future in futures.items()}


def evaluate(files: Sequence[str], tool: Sequence[str], python: str, max_scans: int, jobs: int,
             mode: str, folder: str) -> tuple[list[FileResult], list[tuple[str, str, Agreement, int]], list[str]]:
    with ThreadPoolExecutor(jobs) as pool:
        peers = list(pool.map(lambda path: peer_scans(python, path, max_scans), files))
        results = [_peer_result(path, peer) for path, peer in zip(files, peers)]
        waits = [_tool_results(pool, tool, path, result.chosen, mode) for path, result in zip(files, results)]
        copies = [pool.submit(invariance, tool, result.name, peer["arrays"],
                              result.ms_levels[peer["arrays"]["index"]], folder)
                  if peer.get("arrays") else None for result, peer in zip(results, peers)]
        centroided = [pool.submit(centroided_check, tool, path, peer["spectra"][peer["centroid_arrays"]["index"]],
                                  peer["centroid_arrays"], folder)
                      for path, peer in zip(files, peers) if peer.get("centroid_arrays")]
        for result, peer, wait in zip(results, peers, waits):
            result.scans = wait()
            for index, scan in result.scans.items():
                header = peer["spectra"][index]
                if scan.error is None and scan.native_id not in (None, header["id"]):
                    scan.error = f"the tool analysed {scan.native_id!r} for index {index} ({header['id']!r})"
                if scan.error is None:
                    result.compared[index] = compare_scan(scan.peaks, peer["picked"][str(index)])
        rows = []
        for result, peer, future in zip(results, peers, copies):
            if future is None:
                continue
            where = f"{result.name}, index {peer['arrays']['index']}"
            agreements = future.result()
            reference_peaks = agreements[0][1].peaks
            rows += [(where, name, found, reference_peaks) for name, found in agreements]
            for first, second in peer.get("same_scan_twice") or []:
                a, b = result.scans.get(first), result.scans.get(second)
                if a is not None and b is not None and a.error is None:
                    rows.append((f"{result.name}, index {second} against {first}", "stored twice in the file",
                                 agreement(a, b), len(a.peaks)))
    return results, rows, [future.result() for future in centroided]


def tool_command(text: str | None) -> list[str]:
    return shlex.split(text) if text else [sys.executable, "-m", "tarnex.deconvolve"]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="evaluate_scans", description=__doc__.split("\n\n")[0])
    parser.add_argument("inputs", nargs="+", metavar="DIR_OR_FILE", help="mzML files, or folders of them")
    parser.add_argument("--peer", required=True, metavar="PYTHON", help="an interpreter that has pyopenms")
    parser.add_argument("--tool", metavar="CMD", help="how to run the tool (default: this interpreter -m tarnex.deconvolve)")
    parser.add_argument("--max-scans", type=positive_int, default=20, help="profile scans a file (default 20)")
    parser.add_argument("--jobs", type=positive_int, default=6, help="processes at a time (default 6)")
    parser.add_argument("--mode", choices=("single", "batch"), default="single",
                        help="a process a scan as a user runs one (default), or one batch a file")
    parser.add_argument("--unindexed", type=int, default=3000, metavar="N",
                        help="scans of the simulated unindexed run (default 3000; 0 leaves it out)")
    args = parser.parse_args(argv)
    missing = peer_missing(args.peer)
    if missing is not None:
        print(f"evaluate_scans: skipped, {missing}")
        return 0
    tool = tool_command(args.tool)
    files = mzml_files(args.inputs)
    with tempfile.TemporaryDirectory(prefix="evaluate-scans-") as folder:
        results, rows, centroided = evaluate(files, tool, args.peer, args.max_scans, args.jobs, args.mode, folder)
        unindexed = unindexed_check(tool, args.peer, folder, args.unindexed) if args.unindexed > 0 else []
    print(f"## Peaks against the peer ({args.mode} runs, up to {args.max_scans} profile scans a file)\n")
    print(peak_table(results))
    print("\n## Charges and refusals\n")
    print(charge_table(results))
    print("\nRefusals and failures:\n")
    print(refusal_lines(results))
    print("\n## The same scan encoded otherwise\n")
    print(invariance_table(rows))
    print("\n## Scans said to be centroided\n")
    print("\n".join(centroided) or "- none")
    if unindexed:
        print("\n## An unindexed run\n")
        print("\n".join(unindexed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
