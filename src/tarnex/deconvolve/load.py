"""The run's input: the synthetic spectrum, a spectrum file or a text table, and the sensitivity."""

from __future__ import annotations

import os
import stat
from collections.abc import Callable
from dataclasses import dataclass
from typing import BinaryIO

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.errors import InputError, UsageError
from tarnex.deconvolve.progress import Progress
from tarnex.deconvolve.readers import Spectrum, read_spectrum
from tarnex.deconvolve import scaling
from tarnex.deconvolve.readers.text import Table, check_positions, check_values, read_table, without_nonpositive_start
from tarnex.deconvolve.segments import from_breaks
from tarnex.deconvolve.settings import Settings
from tarnex.deconvolve.synthetic import DEFAULT_K, PEAKS, SEED, SOURCE, synthetic_spectrum


@dataclass(frozen=True, kw_only=True)
class Loaded:
    source: str  # "synthetic", "-" or the input path
    x: NDArray[np.float64]
    y: NDArray[np.float64]
    sensitivity: NDArray[np.float64] | None  # None: all ones
    table: Table | None = None  # the input's delimiter and header, when it came from a text file
    true_peaks: tuple[tuple[float, float], ...] | None = None
    seed: int | None = None
    spectrum: Spectrum | None = None  # when it came from a spectrum file
    unit: str = ""  # of the axis: "keV", "channel", "m/z", or "" when a text file does not say
    label: str = "position"
    segments: tuple[slice, ...] = ()  # stretches between the gaps of the axis; () for one
    notes: tuple[str, ...] = ()  # what the reading left out or chose, said as warnings

    def parts(self) -> list[slice]:
        return list(self.segments) if self.segments else [slice(0, len(self.x))]


def load(settings: Settings, stdin: BinaryIO, progress: Progress) -> Loaded:
    if settings.input is None:
        synthetic = synthetic_spectrum(DEFAULT_K if settings.k is None else settings.k)
        return Loaded(source=SOURCE, x=synthetic.axis, y=synthetic.counts, sensitivity=None, true_peaks=PEAKS,
                      seed=SEED)
    table: Table | None = None
    note = None
    with progress.step("reading") as step:
        found = _spectrum_file(settings)
        if found is None:
            table = read_table(settings.input, stdin, (2,), "position and intensity", step.advance)
    if table is not None:
        full = table.columns[0]
        table, note = without_nonpositive_start(table)
        check_positions(table)
        check_values(table, 1, "intensity", positive=False)
        x, y = table.columns
    else:
        assert found is not None
        full = x = found.axis
        y = found.counts
    sensitivity = None
    if settings.sensitivity is not None:
        with progress.step("reading the sensitivity") as step:
            # matched against every row of the input, those left out included
            sensitivity = load_sensitivity(settings.sensitivity, full, stdin, step.advance)[len(full) - len(x):]
    if found is None:
        return Loaded(source=settings.input, x=x, y=y, sensitivity=sensitivity, table=table,
                      notes=(note,) if note else ())
    segments = from_breaks(found.breaks, len(x)) if found.breaks else []
    return Loaded(source=settings.input, x=x, y=y, sensitivity=sensitivity, spectrum=found, unit=found.unit,
                  label=found.label, segments=tuple(segments), notes=found.notes)


def _spectrum_file(settings: Settings) -> Spectrum | None:
    """The input's spectrum when it is a spectrum file; None for text. Pipes and FIFOs are
    read as text: sniffing would consume what they hold."""
    assert settings.input is not None
    path = settings.input
    if path != "-":
        try:
            regular = stat.S_ISREG(os.stat(path).st_mode)
        except OSError:
            regular = True  # the reader names the problem
    if path == "-" or not regular:
        spectrum = None
    else:
        spectrum = read_spectrum(path, settings.spectrum)
    if spectrum is None and settings.spectrum is not None:
        raise UsageError(f"--spectrum chooses one spectrum of a file that holds several; {path!r} is a text file")
    return spectrum


def load_sensitivity(path: str, x: NDArray[np.float64], stdin: BinaryIO,
                     advance: Callable[[int, int | None], None]) -> NDArray[np.float64]:
    table = read_table(path, stdin, (1, 2), "sensitivity, or position and sensitivity", advance)
    values = table.columns[-1]
    if len(values) != len(x):
        raise InputError(f"{table.name} has {len(values)} sensitivity values, but the input has {len(x)} samples")
    if len(table.columns) == 2:
        differs = np.flatnonzero(table.columns[0] != x)
        if len(differs):
            row = int(differs[0])
            raise InputError(f"{table.name}, line {int(table.lines[row])}: position {float(table.columns[0][row])!r} "
                             f"does not match the input position {float(x[row])!r}")
    check_values(table, len(table.columns) - 1, "sensitivity", positive=True)
    scaling.check_range(values, table.name)
    return values
