"""A measured background subtracted from the spectrum, scaled by live time.

net = counts - r * background, r = live time of the input / live time of the background; both are
Poisson counts, so the net count of a sample has the variance counts + r^2 * background, which
the peak search needs (a net count near zero can sit on a large subtracted background).

The two spectra must share their channels: the same number, the same first channel and, where
both are calibrated, the same energies to a hundredth of a channel. They are not rebinned:
sharing counts between neighbouring channels would correlate the noise of the net spectrum,
so that its per-sample variance would no longer be its whole noise; and a background whose
calibration differs is usually one measured with another gain, which wants a gain match by
the person who knows the two runs, not an interpolation.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.runtime.errors import InputError
from tarnex.deconvolve.readers.spectrum import Spectrum

OWN_BACKGROUND = "own"  # --background own: the background the input file carries
CHANNEL_TOLERANCE = 0.01  # of a channel: calibrations that agree so far give the same channels


@dataclass(frozen=True, kw_only=True)
class Measured:
    """A background spectrum to subtract."""

    name: str  # for messages and reports
    counts: NDArray[np.float64]
    live_time: float | None
    channel_origin: float  # channel position of sample 0
    axis: NDArray[np.float64] | None  # calibrated positions; None: on the input's channels
    unit: str = ""


@dataclass(frozen=True, kw_only=True)
class Subtraction:
    """What the run did about a measured background, for the reports."""

    source: str | None  # what was subtracted; None: nothing
    live_time: float | None = None  # of the background, in seconds
    ratio: float | None = None  # the scale of the background: the input's live time over its own
    clipped: int = 0  # samples whose net count was below zero, given to the solver as zero
    carried_unused: bool = False  # the input file carries a background that was not subtracted

    def as_dict(self) -> dict[str, Any]:
        return {"subtracted": self.source, "live_time": self.live_time, "scale": self.ratio,
                "negative_samples_set_to_zero": self.clipped, "carried_unused": self.carried_unused,
                "description": self.describe()}

    def describe(self) -> str:
        if self.source is None:
            return "the file carries one, not subtracted (--background own subtracts it)"
        return (f"{self.source} subtracted, live time {self.live_time:g} s, scaled by {self.ratio:.6g}; "
                f"{self.clipped} samples below zero set to zero")


def unscalable(name: str, live_time: float | None = None) -> InputError:
    given = "no live time" if live_time is None else f"a live time of {live_time:g} s"
    return InputError(f"{name} gives {given}: a background cannot be scaled by it")


def live_seconds(live_time: float | None, name: str) -> float:
    if live_time is None or not live_time > 0.0:
        raise unscalable(name, live_time)
    return live_time


def check_axes(spectrum: Spectrum, background: Measured) -> None:
    """Refuse a background whose channels are not the input's."""
    n, m = len(spectrum.counts), len(background.counts)
    if n != m:
        raise InputError(f"{background.name}: the background has {m} channels, the input {n}: "
                         "they must be measured on the same channels")
    if background.channel_origin != spectrum.channel_origin:
        raise InputError(f"{background.name}: the background starts at channel {background.channel_origin:g}, "
                         f"the input at {spectrum.channel_origin:g}")
    if background.axis is None or background.unit == "channel" or spectrum.unit == "channel":
        return  # one side is on channel numbers: the channels are the same
    if background.unit != spectrum.unit:
        raise InputError(f"{background.name}: the background is calibrated in {background.unit}, "
                         f"the input in {spectrum.unit}")
    width = np.abs(np.gradient(spectrum.axis)) if n > 1 else np.ones(1)
    apart = np.abs(background.axis - spectrum.axis) / width
    worst = int(np.argmax(apart))
    if not apart[worst] <= CHANNEL_TOLERANCE:
        raise InputError(
            f"{background.name}: its energy calibration puts channel {spectrum.channels()[worst]:g} at "
            f"{background.axis[worst]:.6g} {spectrum.unit}, the input's at {spectrum.axis[worst]:.6g}, "
            f"{apart[worst]:.3g} channels apart: the channels do not hold the same energies (not rebinned)")


def subtract(spectrum: Spectrum, background: Measured) -> tuple[NDArray[np.float64], NDArray[np.float64], Subtraction]:
    """(net counts, their variance, what was done). The net counts the solver gets are not
    negative: ML-EM takes counts, and a negative net is the noise of an empty stretch."""
    live = live_seconds(spectrum.live_time, spectrum.source)
    background_live = live_seconds(background.live_time, background.name)
    check_axes(spectrum, background)
    ratio = live / background_live
    net = spectrum.counts - ratio * background.counts
    variance = spectrum.counts + ratio * ratio * background.counts
    below = net < 0.0
    done = Subtraction(source=background.name, live_time=background_live, ratio=ratio, clipped=int(below.sum()))
    return np.where(below, 0.0, net), variance, done
