"""The analysis of one spectrum, the same for a single run and for each spectrum of a batch:
load, solve, find the peaks, name them, summarise."""

from __future__ import annotations

from dataclasses import dataclass, replace
from typing import Any, BinaryIO

import numpy as np

from tarnex.deconvolve import scaling
from tarnex.deconvolve.identify.line_table import LineTable
from tarnex.deconvolve.identify.naming import Naming, lines_table, name_peaks, recalibrated
from tarnex.deconvolve.load import Loaded, load
from tarnex.deconvolve.peaks.pairing import Found, analyse
from tarnex.deconvolve.readers.spectrum import Spectrum
from tarnex.deconvolve.report.json import summary
from tarnex.deconvolve.runtime.errors import InputError
from tarnex.deconvolve.runtime import signals
from tarnex.deconvolve.runtime.progress import Progress
from tarnex.deconvolve.settings import Settings
from tarnex.deconvolve.solve import Solution, Warn, solve


def check_finite(loaded: Loaded, solution: Solution) -> None:
    not_finite = np.flatnonzero(~np.isfinite(solution.estimate))
    if len(not_finite):
        # Such values would not read back as input: nothing is written.
        raise InputError(f"the result is not finite at {len(not_finite)} samples (first at position "
                         f"{float(loaded.x[not_finite[0]])!r}): nothing written")


def find(settings: Settings, loaded: Loaded, solution: Solution, progress: Progress) -> Found:
    with progress.step("finding peaks"):
        return analyse(loaded.x, loaded.y, solution.estimate, solution.resolution.fwhm, loaded.parts(),
                       settings.significance, loaded.variance)


def name(settings: Settings, lines: LineTable | None, loaded: Loaded, solution: Solution, found: Found,
         progress: Progress, warn: Warn) -> tuple[Loaded, Found, Naming]:
    """The peaks' lines (or, for mass spectra, their reading); with --recalibrate, the axis and
    the peaks moved to the calibration the lines measure."""
    with progress.step("naming peaks"):
        tables = lines_table(lines, loaded.unit)
        naming = name_peaks(loaded.x, loaded.y, loaded.unit, found, loaded.parts(), solution.resolution.fwhm, tables,
                            settings.recalibrate)
    for note in naming.warnings:
        warn(note)
    if naming.applied is None:
        return loaded, found, naming
    x, moved = recalibrated(loaded.x, found, naming.applied)
    return replace(loaded, x=x), moved, naming


@dataclass(frozen=True, kw_only=True)
class Analysis:
    """One spectrum analysed: what was loaded (on the recalibrated axis with --recalibrate), its
    solution, its peaks and their names, and the summary the reports are made of."""

    loaded: Loaded
    solution: Solution
    found: Found
    naming: Naming
    info: dict[str, Any]


def analyse_spectrum(settings: Settings, lines: LineTable | None, stdin: BinaryIO, progress: Progress, warn: Warn,
            given: Spectrum | None = None) -> Analysis:
    """Load, solve, find, name, summarise: the work on one spectrum, for a single run and for
    each spectrum of a batch alike. `given`: a spectrum already read, instead of settings.input."""
    # A read that blocks (a FIFO, a terminal) does not come back to see a signal that arrived
    # just before it began; nothing is staged yet, so the watcher may end the run instead.
    with signals.abandon_on_signal():
        loaded = load(settings, stdin, progress, given)
    for note in loaded.notes:
        warn(note)
    scaling.check_total(loaded.y, loaded.name)
    solution = solve(settings, loaded, progress, warn)
    check_finite(loaded, solution)
    found = find(settings, loaded, solution, progress)
    loaded, found, naming = name(settings, lines, loaded, solution, found, progress, warn)
    info = summary(settings, loaded, solution, found, naming)
    return Analysis(loaded=loaded, solution=solution, found=found, naming=naming, info=info)
