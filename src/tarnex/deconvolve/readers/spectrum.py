"""The spectrum every reader returns, and the one error every reader raises.

Axis conventions, the same for every format:

- A calibrated spectrum's axis is the file's energy polynomial evaluated at each sample's
  channel position (``channels()``), in the file's unit (usually keV).
- A spectrum without an energy calibration runs on those channel positions themselves, unit
  ``"channel"``. For ORTEC and IAEA files (``.spe``, ``.chn``) that is the channel number as the
  detector software shows it (N42 2006 files too), so the first channel of a full spectrum
  sits at x = 0; for N42 2011 files, whose channel i spans [i, i + 1), it is the channel's
  centre, i + 0.5.

  A width law that vanishes at x = 0 (the module's FWHM = k * x**1.5) gives channel 0 a zero
  width, and build_gaussian_response turns a zero width into NaN weights. The same happens at
  any x <= 0 of a calibrated axis with a negative offset. The resolution step must give those
  samples a positive width (for instance the width at the first positive position), since
  channel 0 is a real channel and its counts are kept here.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.runtime.errors import InputError
from tarnex.deconvolve.spectra.least_squares import weighted_least_squares


class SpectrumFileError(InputError):
    """A spectrum file that cannot be read; its str is one line naming the file and the fault."""


# Channel numbers are held as doubles: from here on consecutive channels are no longer distinct.
EXACT_CHANNELS = 2**53


def is_whole(value: float) -> bool:
    """Whether a number read as a float is a whole number (inf and nan are not)."""
    return math.isfinite(value) and value == int(value)


@dataclass(frozen=True, eq=False)
class Background:
    """A background spectrum the file carries with its foreground (handheld spectrometers' XML),
    for subtraction scaled by live time: counts of the same channels, its live time in seconds
    and its own energy polynomial in the channel position, when the file gives them."""

    counts: NDArray[np.float64]
    live_time: float | None
    calibration: tuple[float, ...] | None
    title: str = ""


@dataclass(frozen=True, eq=False)
class Spectrum:
    """One measured spectrum as read from a file.

    axis, counts: float64 arrays of one length; the axis strictly ascending.
    unit, label: the axis unit ("keV", "channel", "m/z", ...) and its name for plots.
    source: the file name as given, for messages and titles.
    title: the file's own description of the spectrum (sample, spectrum id), or "".
    calibration: the energy polynomial c0, c1, ... in the channel position, when the file has one.
    channel_origin: the channel position of sample 0; sample i is at channel_origin + i.
    fwhm_channels: the file's FWHM in channels as a polynomial in the channel position
        (``$SHAPE_CAL``, the .chn trailer), or None.
    fwhm_table: (position, FWHM) pairs in axis units (N42 FWHM calibrations), or None.
    live_time, real_time: seconds, when the file gives them.
    background: the background the file measured with the spectrum, or None.
    notes: what the reader chose or left out on its own, for the run to say as warnings.
    analyser: the mass analyser the file names ("orbitrap", "ft-icr", "time-of-flight"), or None.
    detector: the file's own description of its detector (an N42 kind code and description, a
        .Spe detector description), as written, or "".
    breaks: indices i (0 < i < len) where samples i - 1 and i are not neighbours on the
        instrument's sampling grid, because the run of samples between them (zeros) was left
        out of the file. A response row must not reach across a break: build the response of
        each stretch between them on its own (segments.from_breaks). Empty for every detector format.

    The arrays are left writable, as build_gaussian_response takes only writable buffers; treat
    them as read-only. For mzML spectra channel_origin is 0 and channels() is the sample index.
    """

    axis: NDArray[np.float64]
    counts: NDArray[np.float64]
    unit: str
    label: str
    source: str
    title: str = ""
    calibration: tuple[float, ...] | None = None
    channel_origin: float = 0.0
    fwhm_channels: tuple[float, ...] | None = None
    fwhm_table: tuple[tuple[float, float], ...] | None = None
    live_time: float | None = None
    real_time: float | None = None
    breaks: tuple[int, ...] = field(default=())
    background: Background | None = None
    notes: tuple[str, ...] = ()
    analyser: str | None = None
    detector: str = ""

    def __post_init__(self) -> None:
        # The readers check what they parse; this catches what a file may still smuggle in
        # through a number field ("nan", "inf"), in one place for every format.
        assert len(self.axis) == len(self.counts) and len(self.counts) > 0
        for what, values in (("energy calibration", self.calibration), ("FWHM calibration", self.fwhm_channels),
                             ("FWHM table", sum(self.fwhm_table or (), ()))):
            if values is not None and not all(np.isfinite(values)):
                raise SpectrumFileError(f"{self.source}: the {what} has a non-finite value {values}")
        # Frozen, but this is still its construction: a bad time is dropped, the counts stay counts.
        live, real, fault = checked_times(self.live_time, self.real_time)
        object.__setattr__(self, "live_time", live)
        object.__setattr__(self, "real_time", real)
        if fault is not None:
            object.__setattr__(self, "notes", (*self.notes, f"{self.source}: {fault}"))

    def channels(self) -> NDArray[np.float64]:
        """The channel position of every sample, the variable of the file's polynomials."""
        return self.channel_origin + np.arange(len(self.counts), dtype=np.float64)

    def fwhm(self) -> NDArray[np.float64] | None:
        """The file's resolution as the FWHM at every sample, in axis units, or None.

        A FWHM in channels is scaled by the calibration's slope dE/dc at the sample; a table is
        interpolated linearly between its rows and held flat beyond them."""
        if self.fwhm_channels is not None:
            c = self.channels()
            fwhm_in_channels = polyval(c, self.fwhm_channels)
            if self.calibration is None:
                return fwhm_in_channels
            return fwhm_in_channels * np.abs(polyval(c, derivative(self.calibration)))
        if self.fwhm_table is not None:
            positions, fwhms = zip(*self.fwhm_table)
            return np.asarray(np.interp(self.axis, positions, fwhms), dtype=np.float64)
        return None


def detector_spectrum(source: str, counts: NDArray[np.float64], channels: NDArray[np.float64],
                      calibration: tuple[float, ...] | None, *, unit: str = "keV",
                      axis: NDArray[np.float64] | None = None, **details: Any) -> Spectrum:
    """A detector file's spectrum: on the energies of its calibration where it has one, else on
    its channel positions (unit "channel", no calibration, no FWHM table in energy).

    channels: the channel position of each count; the first is the spectrum's channel_origin.
    axis: energies the file gives otherwise than by `calibration` (a table of edges or points),
        `calibration` then being the polynomial that gave them, if any. Without it, the axis
        is `calibration` at the channels (calibrated_axis: none for a missing or placeholder one).
    details: the other fields of Spectrum (title, times, fwhm_channels, fwhm_table, notes, ...).
    """
    if axis is None:
        axis = calibrated_axis(source, calibration, channels)
    origin = float(channels[0])
    if axis is None:
        details.pop("fwhm_table", None)  # in energy, which the channels are not
        return Spectrum(axis=channels, counts=counts, unit="channel", label="Channel", source=source,
                        channel_origin=origin, **details)
    return Spectrum(axis=axis, counts=counts, unit=unit, label="Energy", source=source, calibration=calibration,
                    channel_origin=origin, **details)


def checked_times(live: float | None, real: float | None) -> tuple[float | None, float | None, str | None]:
    """The live and real time as a rate may use them, and what is wrong with them, if anything.

    Each must be finite and positive, and the live time no longer than the real time. A bad
    time is dropped (a live time longer than the real one too: which of them is wrong the file
    does not say); without a live time the counts are used as counts, never as a rate over a
    false time. Both zero is a binary header's way of saying the times were not recorded: none,
    and no fault."""
    if live == 0.0 and real == 0.0:
        return None, None, None
    bad = [f"the {what} {seconds!r} s" for what, seconds in (("live time", live), ("real time", real))
           if not _is_duration(seconds)]
    if live is not None and not _is_duration(live):
        plural = " are not positive durations" if len(bad) == 2 else " is not a positive duration"
        return None, real if _is_duration(real) else None, " and ".join(bad) + plural + ": " + NO_RATE
    if bad:
        return live, None, f"{bad[0]} is not a positive duration: left out"
    if live is not None and real is not None and live > real:
        return None, real, f"the live time {live:g} s is longer than the real time {real:g} s: {NO_RATE}"
    return live, real, None


NO_RATE = "the counts are used as counts, with no live time"


def _is_duration(seconds: float | None) -> bool:
    return seconds is None or (math.isfinite(seconds) and seconds > 0.0)


def placeholder_calibration(name: str,
                            coefficients: tuple[float, ...] | None) -> tuple[tuple[float, ...] | None, tuple[str, ...]]:
    """A file's energy polynomial, or None with a note where every coefficient is zero (what
    detector programs write for "not calibrated")."""
    if coefficients is None or any(coefficients):
        return coefficients, ()
    return None, (f"{name}: the energy calibration is all zeros: the spectrum is read as uncalibrated, on channels",)


def line_through_points(name: str,
                        points: list[tuple[float, float]]) -> tuple[tuple[float, ...] | None, tuple[str, ...]]:
    """The energy line through (channel, energy) calibration points, and a note where it is a guess.

    One point gives the line through it and zero (zero energy at channel 0, as an MCA whose
    offset is trimmed out has it); two or more the least-squares line through them."""
    if not points:
        return None, ()
    if len(points) == 1:
        ((channel, energy),) = points
        if not (math.isfinite(channel) and math.isfinite(energy) and channel > 0.0 and energy > 0.0):
            raise SpectrumFileError(f"{name}: the energy calibration point channel {channel:g} at {energy:g} is not a "
                                    "positive channel and energy")
        slope = energy / channel
        return (0.0, slope), (f"{name}: the energy calibration has one point (channel {channel:g} at {energy:g}): "
                              f"read as the line through it and zero, {slope:.6g} a channel",)
    channels = np.array([c for c, _ in points], dtype=np.float64)
    energies = np.array([e for _, e in points], dtype=np.float64)
    if not (np.isfinite(channels).all() and np.isfinite(energies).all()) or np.ptp(channels) == 0.0:
        raise SpectrumFileError(f"{name}: the energy calibration points {points} do not define a line")
    solution, _ = weighted_least_squares(np.stack([np.ones_like(channels), channels], axis=1), energies,
                                         np.ones_like(channels))
    if solution is None:
        raise SpectrumFileError(f"{name}: the energy calibration points {points} do not define a line")
    return (float(solution[0]), float(solution[1])), ()


def calibrated_axis(name: str, coefficients: tuple[float, ...] | None,
                    channels: NDArray[np.float64]) -> NDArray[np.float64] | None:
    """The energies of the channels, or None for a missing or placeholder calibration (no term
    beyond the constant). A polynomial that does not rise over the channels is an error."""
    if coefficients is None or not any(coefficients[1:]):
        return None
    if not all(np.isfinite(coefficients)):
        raise SpectrumFileError(f"{name}: the energy calibration has a non-finite value {coefficients}")
    axis = polyval(channels, coefficients)
    steps = np.diff(axis)
    if len(steps) and not (steps > 0.0).all():
        bad = int(np.argmin(steps > 0.0)) + 1
        raise SpectrumFileError(
            f"{name}: the energy calibration {_poly(coefficients)} does not rise at channel {channels[bad]:g}")
    return axis


def polyval(x: NDArray[np.float64], coefficients: tuple[float, ...]) -> NDArray[np.float64]:
    """The polynomial by Horner's rule, in the order np.polynomial's polyval takes (importing it
    costs a hundredth of a second of every run's start)."""
    value = np.float64(coefficients[-1]) + 0.0 * x
    for c in reversed(coefficients[:-1]):
        value = c + value * x
    return np.asarray(value, dtype=np.float64)


def derivative(coefficients: tuple[float, ...]) -> tuple[float, ...]:
    """The coefficients of the polynomial's derivative, as np.polynomial's polyder gives them."""
    return tuple(j * c for j, c in enumerate(coefficients) if j > 0) or (0.0,)


def _poly(coefficients: tuple[float, ...]) -> str:
    return " + ".join(f"{c:g}" + ("" if power == 0 else " c" if power == 1 else f" c^{power}")
                      for power, c in enumerate(coefficients))


# No counter holds more: a channel's count beyond it is damage, not a measurement.
COUNTER_LIMIT = 2.0**64


def checked_counts(name: str, values: list[float] | NDArray[np.float64], positions: NDArray[np.float64],
                   where: str, counted: bool = True) -> NDArray[np.float64]:
    """Counts as float64, refusing NaN, infinities and negative values, and where they are
    `counted` (a detector's channels; not m/z intensities, in the instrument's own unit) more
    than a 64-bit counter holds; a message names the first bad sample by `where` ("channel",
    "m/z") and its position."""
    counts = np.asarray(values, dtype=np.float64)
    with np.errstate(invalid="ignore"):
        beyond = counts > COUNTER_LIMIT if counted else False
    bad = ~np.isfinite(counts) | (counts < 0.0) | beyond
    if bad.any():
        i = int(np.argmax(bad))
        what = ("not finite" if not np.isfinite(counts[i]) else "negative" if counts[i] < 0.0
                else "more than a 64-bit counter holds (2**64), so not a count")
        raise SpectrumFileError(f"{name}: the count at {where} {positions[i]:.10g} is {what} ({float(counts[i])!r})")
    return counts
