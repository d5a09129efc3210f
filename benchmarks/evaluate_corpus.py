"""Evaluation on a simulated corpus of detector spectra whose truth is known.

    python benchmarks/evaluate_corpus.py [--n 300] [--kinds NaI,BGO] [--seed S] [--tool CMD] [--jobs 8] [--json]

Each spectrum (see detector_corpus) is written as an .Spe file and run as `CMD FILE --json` in a
process of its own, several at a time. Per kind of detector the table gives:

- recall: the share of true lines at 5 sigma or more that a reported peak (measured or
  deconvolved position) finds within 1 FWHM of the true law. Lines closer than 1 FWHM count as
  one; a line's sigma is its true net area over the Poisson sigma of the expected counts
  within +-1 FWHM. Lines within 3 FWHM of the axis ends or 2 FWHM of the threshold are left out.
- false peaks a spectrum: reported peaks more than 1 FWHM (the feature's own, where broader)
  from every simulated line and feature (backscatter, escape, sum and scatter peaks);
- law error: over the channels above the threshold, the median of |FWHM_run / FWHM_true - 1|,
  with the law the run reports in its JSON (a law with no width somewhere counts 1 there);
  the table gives the median over the kind's spectra and the worst;
- wrong first name: spectra whose first name is a nuclide not in the source, or an element
  whose X-rays are not in the spectrum; named: spectra with an energy calibration in which
  every source (every sample element, for X-ray fluorescence) is named;
- refusals: runs that exit non-zero or report no law.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import time
from collections.abc import Sequence
from concurrent.futures import ProcessPoolExecutor
from dataclasses import asdict, dataclass, field
from typing import Any

import numpy as np

if __package__:
    from .detector_corpus import KINDS, Line, Simulated, simulate, spe_text
    from .evaluate import DEFAULT_TOOL, error_line, run_tool, tool_command
    from .machine import cpu_model
    from .tool_report import element_of, is_nuclide, law_fwhm_channels, names, reported_peaks, to_channels
else:  # run as a script: benchmarks/ is the first entry of sys.path
    from detector_corpus import KINDS, Line, Simulated, simulate, spe_text
    from evaluate import DEFAULT_TOOL, error_line, run_tool, tool_command
    from machine import cpu_model
    from tool_report import element_of, is_nuclide, law_fwhm_channels, names, reported_peaks, to_channels

DEFAULT_SEED = 2027
DEFAULT_COUNT = 300
DEFAULT_JOBS = 8
SIGNIFICANT = 5.0  # sigma of a line a run must find
STRONG = 50.0  # and of one whose miss is counted apart
EDGE_FWHM = 3.0  # lines this many FWHM from an axis end are not asked for
THRESHOLD_FWHM = 2.0  # nor this many above the threshold
TIMEOUT_SECONDS = 300.0


# ---------------------------------------------------------------------------------- truth on the channels


@dataclass(frozen=True)
class TrueLine:
    """Lines closer than 1 FWHM, as one: the channels they span, their summed area, its sigma."""

    low: float
    high: float
    fwhm: float  # channels
    area: float
    sigma: float
    labels: tuple[str, ...]

    @property
    def channel(self) -> float:
        return 0.5 * (self.low + self.high)


def merged_lines(spectrum: Simulated) -> list[TrueLine]:
    """The spectrum's lines merged where closer than 1 FWHM of the true law, each with its sigma."""
    groups: list[list[Line]] = []
    for line in sorted(spectrum.lines, key=lambda item: item.channel):
        if groups and line.channel - groups[-1][-1].channel < float(spectrum.fwhm_channels(line.channel)):
            groups[-1].append(line)
        else:
            groups.append([line])
    result = []
    for group in groups:
        area = sum(line.area for line in group)
        low, high = group[0].channel, group[-1].channel
        fwhm = max(line.fwhm for line in group)
        window = slice(max(int(np.floor(low - fwhm)), 0), max(int(np.ceil(high + fwhm)) + 1, 0))
        noise = float(np.sqrt(max(float(spectrum.expected[window].sum()), 1e-300)))
        result.append(TrueLine(low, high, fwhm, area, area / noise, tuple(line.label for line in group)))
    return result


def asked_for(line: TrueLine, spectrum: Simulated) -> bool:
    """A line at SIGNIFICANT sigma or more, away from the axis ends and the threshold."""
    return (line.sigma >= SIGNIFICANT and line.channel >= EDGE_FWHM * line.fwhm
            and line.channel <= spectrum.channels - 1 - EDGE_FWHM * line.fwhm
            and line.channel >= spectrum.threshold_channel + THRESHOLD_FWHM * line.fwhm)


def _near(position: float, low: float, high: float, tolerance: float) -> bool:
    return low - tolerance <= position <= high + tolerance


# ---------------------------------------------------------------------------------- one run judged


@dataclass
class Score:
    kind: str
    index: int
    status: int | None
    refused: bool
    asked: int = 0  # lines at >= 5 sigma
    found: int = 0
    missed_strong: int = 0  # lines at >= 50 sigma missed
    peaks: int = 0
    false_peaks: int = 0
    law_error: float | None = None
    first_name: str | None = None
    wrong_first: bool = False
    wrong_names: list[str] = field(default_factory=list)
    named: bool | None = None  # None: the file states no calibration to name by
    error: str | None = None
    missed: list[float] = field(default_factory=list)  # energies of the lines missed, keV
    seconds: float = 0.0


def name_is_wrong(name: str, spectrum: Simulated) -> bool:
    """A nuclide not in the source, or an element whose X-rays are not in the spectrum; other
    labels (annihilation, escape, sum) are not names of what the source is."""
    if is_nuclide(name):
        return name not in spectrum.names
    element = element_of(name)
    return element is not None and element not in spectrum.elements


def all_named(spectrum: Simulated, given: Sequence[str]) -> bool:
    if not spectrum.sources:
        return all(any(element_of(name) == element for name in given) for element in spectrum.sample)
    return all(any(name in source.names for name in given) for source in spectrum.sources)


def law_error(spectrum: Simulated, info: dict[str, Any]) -> float | None:
    channels = np.arange(max(int(np.ceil(spectrum.threshold_channel)), 0), spectrum.channels, dtype=np.float64)
    if len(channels) < 2:
        channels = np.arange(spectrum.channels, dtype=np.float64)
    fwhm = law_fwhm_channels(info, channels)
    if fwhm is None:
        return None
    error = np.abs(fwhm / spectrum.fwhm_channels(channels) - 1.0)
    return float(np.median(np.where(np.isfinite(error), error, 1.0)))


def _parsed(status: int | None, stdout: str) -> dict[str, Any] | None:
    try:
        info = json.loads(stdout) if status == 0 else None
    except ValueError:
        return None
    return info if isinstance(info, dict) else None


def judge(spectrum: Simulated, status: int | None, stdout: str, stderr: str) -> Score:
    """What a run found of a simulated spectrum's truth; a refusal finds nothing."""
    info = _parsed(status, stdout)
    score = Score(spectrum.kind, spectrum.index, status, refused=True)
    if info is None:
        score.error = error_line(stderr) if status != 0 else "the output is not a JSON object"
    else:
        score.law_error = law_error(spectrum, info)
        score.refused = score.law_error is None
    peaks = [] if info is None else [to_channels(info, np.asarray(p), spectrum.channels) for p in reported_peaks(info)]
    lines = [line for line in merged_lines(spectrum) if asked_for(line, spectrum)]
    score.asked = len(lines)
    for line in lines:
        if any(_near(p, line.low, line.high, line.fwhm) for peak in peaks for p in peak):
            score.found += 1
        else:
            score.missed.append(round(float(spectrum.energy(line.channel)), 3))
            score.missed_strong += line.sigma >= STRONG
    features = spectrum.lines + spectrum.features
    score.peaks = len(peaks)
    score.false_peaks = sum(not any(abs(p - f.channel) <= max(f.fwhm, float(spectrum.fwhm_channels(f.channel)))
                                    for p in peak for f in features) for peak in peaks)
    given = [] if info is None else names(info)
    score.first_name = given[0] if given else None
    score.wrong_first = score.first_name is not None and name_is_wrong(score.first_name, spectrum)
    score.wrong_names = [name for name in given if name_is_wrong(name, spectrum)]
    if spectrum.file_calibration is not None:
        score.named = all_named(spectrum, given)
    return score


# ---------------------------------------------------------------------------------- running


def run_one(task: tuple[str, int, int, list[str], str]) -> Score:
    """Simulate one spectrum, write it, run the tool on it and judge the run (in a worker)."""
    kind, index, seed, tool, folder = task
    spectrum = simulate(kind, index, seed)
    path = os.path.join(folder, f"{kind.replace('/', '-').replace(' ', '_')}_{index:03d}.Spe")
    with open(path, "w", encoding="ascii", newline="") as file:
        file.write(spe_text(spectrum))
    run = run_tool(tool, path, timeout=TIMEOUT_SECONDS)
    score = judge(spectrum, run.status, run.stdout, run.stderr)
    score.seconds = run.seconds
    return score


def corpus(count: int, kinds: Sequence[str]) -> list[tuple[str, int]]:
    """(kind, index) of each spectrum: kinds in turn, so that every subset draws the same spectra."""
    return [(kinds[i % len(kinds)], i // len(kinds)) for i in range(count)]


def evaluate(count: int, kinds: Sequence[str], seed: int, tool: list[str], jobs: int, folder: str) -> list[Score]:
    tasks = [(kind, index, seed, tool, folder) for kind, index in corpus(count, kinds)]
    with ProcessPoolExecutor(max_workers=jobs) as pool:
        return list(pool.map(run_one, tasks, chunksize=1))


# ---------------------------------------------------------------------------------- reporting


def summary(scores: Sequence[Score]) -> dict[str, Any]:
    asked = sum(s.asked for s in scores)
    errors = [s.law_error for s in scores if s.law_error is not None]
    named = [s.named for s in scores if s.named is not None]
    return {
        "spectra": len(scores), "lines": asked, "found": sum(s.found for s in scores),
        "recall": sum(s.found for s in scores) / asked if asked else None,
        "missed_strong": sum(s.missed_strong for s in scores),
        "false_per_spectrum": sum(s.false_peaks for s in scores) / len(scores) if scores else None,
        "law_error_median": float(np.median(errors)) if errors else None,
        "law_error_worst": max(errors) if errors else None,
        "wrong_first": sum(s.wrong_first for s in scores),
        "wrong_any": sum(bool(s.wrong_names) for s in scores),
        "named": sum(named), "nameable": len(named),
        "refused": sum(s.refused for s in scores),
        "refused_with_lines": sum(s.refused and s.asked > 0 for s in scores),
    }


def by_kind(scores: Sequence[Score], kinds: Sequence[str]) -> dict[str, list[Score]]:
    return {kind: [s for s in scores if s.kind == kind] for kind in kinds}


def _percent(value: float | None) -> str:
    return "-" if value is None else f"{100.0 * value:.1f} %"


HEAD = (f"{'kind':<17} {'spectra':>7} {'lines':>6} {'recall':>8} {'missed>=50':>10} {'false/sp':>8} "
        f"{'law err':>8} {'worst':>8} {'wrong 1st':>9} {'wrong any':>9} {'named':>7} {'refused':>7}")


def table(scores: Sequence[Score], kinds: Sequence[str]) -> list[str]:
    out = [HEAD]
    for kind, members in [*by_kind(scores, kinds).items(), ("all", list(scores))]:
        k = summary(members)
        if not k["spectra"]:
            continue
        false = "-" if k["false_per_spectrum"] is None else f"{k['false_per_spectrum']:.2f}"
        out.append(f"{kind:<17} {k['spectra']:>7} {k['lines']:>6} {_percent(k['recall']):>8} {k['missed_strong']:>10} "
                   f"{false:>8} {_percent(k['law_error_median']):>8} {_percent(k['law_error_worst']):>8} "
                   f"{k['wrong_first']:>9} {k['wrong_any']:>9} {k['named']:>3}/{k['nameable']:<3} "
                   f"{k['refused']:>7}")
    return out


def details(scores: Sequence[Score]) -> list[str]:
    """The refusals' errors and the names that were wrong, a line each, and the commonest."""
    out = []
    errors: dict[str, int] = {}
    for s in scores:
        if s.error is not None:
            key = s.error.split(": ", 3)[-1][:90]
            errors[key] = errors.get(key, 0) + 1
    if errors:
        out.append("refusals by message (most common first):")
        out += [f"  {n:>4}  {message}" for message, n in sorted(errors.items(), key=lambda item: -item[1])[:8]]
    wrong: dict[str, int] = {}
    for s in scores:
        if s.wrong_first and s.first_name:
            wrong[f"{s.kind}: {s.first_name}"] = wrong.get(f"{s.kind}: {s.first_name}", 0) + 1
    if wrong:
        out.append("wrong first names (kind: name, spectra):")
        out += [f"  {n:>4}  {name}" for name, n in sorted(wrong.items(), key=lambda item: -item[1])[:12]]
    return out


# ---------------------------------------------------------------------------------- command line


def _kinds(text: str) -> list[str]:
    chosen = [k.strip() for k in text.split(",") if k.strip()]
    lookup = {k.lower(): k for k in KINDS}
    unknown = [k for k in chosen if k.lower() not in lookup]
    if unknown or not chosen:
        raise argparse.ArgumentTypeError(f"kinds are {', '.join(KINDS)}; not {', '.join(unknown) or 'none'}")
    return [lookup[k.lower()] for k in chosen]


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} is not a positive whole number")
    return value


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="evaluate_corpus.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=_positive, default=DEFAULT_COUNT, help=f"spectra (default {DEFAULT_COUNT})")
    parser.add_argument("--kinds", type=_kinds, default=list(KINDS), help="a comma-separated subset of the kinds")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED, help=f"the corpus' seed (default {DEFAULT_SEED})")
    parser.add_argument("--tool", type=tool_command, default=DEFAULT_TOOL, help=f"the command to run (default {DEFAULT_TOOL})")
    parser.add_argument("--jobs", type=_positive, default=DEFAULT_JOBS, help=f"runs at a time (default {DEFAULT_JOBS})")
    parser.add_argument("--keep", metavar="DIR", help="write the spectra here and keep them")
    parser.add_argument("--json", action="store_true", help="print every spectrum's score and the summaries as JSON")
    return parser.parse_args(argv)


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    started = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="corpus-") as scratch:
        folder = args.keep or scratch
        os.makedirs(folder, exist_ok=True)
        scores = evaluate(args.n, args.kinds, args.seed, args.tool, args.jobs, folder)
    seconds = time.perf_counter() - started
    if args.json:
        print(json.dumps({"scores": [asdict(s) for s in scores],
                          "kinds": {k: summary(m) for k, m in by_kind(scores, args.kinds).items()},
                          "all": summary(scores), "seconds": seconds}, indent=1))
        return 0
    print("\n".join(table(scores, args.kinds) + [""] + details(scores)))
    print(f"\n{len(scores)} spectra (seed {args.seed}) in {seconds:.0f} s, {args.jobs} at a time, on {cpu_model()}, "
          f"{os.cpu_count()} cores")
    return 0


if __name__ == "__main__":
    sys.exit(main())
