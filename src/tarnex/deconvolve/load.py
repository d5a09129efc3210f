"""The run's input: the synthetic spectrum, a spectrum file or a text table, and the sensitivity."""

from __future__ import annotations

import os
import stat
from collections.abc import Callable
from dataclasses import dataclass
from typing import BinaryIO

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.runtime.errors import InputError, UsageError
from tarnex.deconvolve.runtime.progress import Progress
from tarnex.deconvolve.readers.mzml.samples import NotProfile, no_profile
from tarnex.deconvolve.readers.registry import read_spectrum
from tarnex.deconvolve import scaling
from tarnex.deconvolve.readers.spectrum import Background, Spectrum, polyval
from tarnex.deconvolve.readers.text import Table, check_values, input_name, read_table, read_text_spectrum
from tarnex.deconvolve.resolution.laws import TableLaw
from tarnex.deconvolve.spectra.segments import from_breaks
from tarnex.deconvolve.settings import Settings
from tarnex.deconvolve.subtraction import OWN_BACKGROUND, Measured, Subtraction, subtract, unscalable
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
    # The variance of each value of y, where it is not y itself (Poisson counts): after a
    # background subtraction, counts + r^2 * background.
    variance: NDArray[np.float64] | None = None
    subtraction: Subtraction | None = None  # a measured background subtracted, or carried and not

    def parts(self) -> list[slice]:
        return list(self.segments) if self.segments else [slice(0, len(self.x))]

    @property
    def name(self) -> str:
        """The input as messages name it: its path as given, or <stdin>."""
        return input_name(self.source)


def named_inputs(settings: Settings) -> list[tuple[str, str]]:
    """(what, path) of every file the command line names to be read: no output may be one of
    them. An option that reads a file is listed here."""
    fwhm_table = settings.fwhm.source if isinstance(settings.fwhm, TableLaw) else None
    background = settings.background if settings.background != OWN_BACKGROUND else None
    named = [("input", settings.input), ("sensitivity file", settings.sensitivity), ("FWHM table", fwhm_table),
             ("background", background), ("line table", settings.lines)]
    return [(what, path) for what, path in named if path is not None]


def load(settings: Settings, stdin: BinaryIO, progress: Progress, given: Spectrum | None = None) -> Loaded:
    """The run's spectrum: read from settings.input, or `given` (a spectrum a batch has read)."""
    if settings.input is None:
        synthetic = synthetic_spectrum(DEFAULT_K if settings.k is None else settings.k)
        return Loaded(source=SOURCE, x=synthetic.axis, y=synthetic.counts, sensitivity=None, true_peaks=PEAKS,
                      seed=SEED)
    table: Table | None = None
    with progress.step("reading") as step:
        found = given if given is not None else _spectrum_file(settings.input, settings.spectrum)
        if found is None:
            found, table = read_text_spectrum(settings.input, stdin, step.advance)
    x, y = found.axis, found.counts
    if settings.background is not None and table is not None:
        raise unscalable(settings.input)  # a text table has no live time
    sensitivity = None
    if settings.sensitivity is not None:
        full = x if table is None else table.columns[0]
        with progress.step("reading the sensitivity") as step:
            # matched against every row of the input, those left out included
            sensitivity = load_sensitivity(settings.sensitivity, full, stdin, step.advance)[len(full) - len(x):]
    if table is not None:  # positions and intensities: no file's spectrum or times, a unit where the header names one
        return Loaded(source=settings.input, x=x, y=y, sensitivity=sensitivity, table=table, notes=found.notes,
                      unit=found.unit, label=found.label)
    variance, subtraction = None, None
    if settings.background is not None:
        with progress.step("reading the background"):
            y, variance, subtraction = subtract(found, _background(settings.background, found))
    elif found.background is not None:
        subtraction = Subtraction(source=None, live_time=found.background.live_time, carried_unused=True)
    segments = from_breaks(found.breaks, len(x)) if found.breaks else []
    if found.unit == "m/z" and (shapeless := no_profile(y, found.breaks, found.source)) is not None:
        raise NotProfile(shapeless)
    return Loaded(source=settings.input, x=x, y=y, sensitivity=sensitivity, spectrum=found, unit=found.unit,
                  label=found.label, segments=tuple(segments), notes=found.notes, variance=variance,
                  subtraction=subtraction)


def _background(option: str, spectrum: Spectrum) -> Measured:
    """The background --background names: the input's own, or a spectrum file's (its first spectrum)."""
    if option == OWN_BACKGROUND:
        return _own_background(spectrum)
    found = _spectrum_file(option, None)
    if found is None:
        raise unscalable(option)  # a text table has no live time
    calibrated = found.unit != "channel"
    return Measured(name=option, counts=found.counts, live_time=found.live_time, channel_origin=found.channel_origin,
                    axis=found.axis if calibrated else None, unit=found.unit)


def _own_background(spectrum: Spectrum) -> Measured:
    carried: Background | None = spectrum.background
    if carried is None:
        raise InputError(f"{spectrum.source} carries no background spectrum (--background {OWN_BACKGROUND})")
    axis = None
    if carried.calibration is not None and spectrum.calibration is not None:
        axis = polyval(spectrum.channels(), carried.calibration)
    return Measured(name=f"{spectrum.source} (its own background)", counts=carried.counts,
                    live_time=carried.live_time, channel_origin=spectrum.channel_origin, axis=axis, unit=spectrum.unit)


def _spectrum_file(path: str, selector: str | None) -> Spectrum | None:
    """The file's spectrum when it is a spectrum file; None for text. Pipes and FIFOs are
    read as text: sniffing would consume what they hold."""
    if path != "-":
        try:
            regular = stat.S_ISREG(os.stat(path).st_mode)
        except OSError:
            regular = True  # the reader names the problem
    if path == "-" or not regular:
        spectrum = None
    else:
        spectrum = read_spectrum(path, selector)
    if spectrum is None and selector is not None:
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
