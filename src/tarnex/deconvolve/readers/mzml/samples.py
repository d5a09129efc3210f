"""A scan's samples put in m/z order: converters write the odd sample out of place or twice
(a zero at a repeated 32-bit m/z), which peak pickers sort and merge rather than refuse; and
whether they hold a profile at all, whatever the file says.

A profile peak is sampled at several points above zero (a peak picker's input); a centroided
scan, or one whose signal is single counts between zeros, has its peaks as single samples:
nothing to deconvolve, so such a scan is passed over with a note, not refused.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.readers.spectrum import SpectrumFileError

# A profile peak spans at least this many samples above zero (at the intensity-weighted median
# of the scan's stretches of samples between zeros and gaps).
PROFILE_RUN = 3


class NotProfile(SpectrumFileError):
    """A spectrum with no profile to deconvolve (centroided, as stated or by its shape): a
    run passes it over with its message as a note."""


def no_profile(y: NDArray[np.float64], breaks: Sequence[int], what: str) -> str | None:
    """Why the samples hold no profile, or None when they do: their stretches of samples above
    zero (split at zeros and at the gaps of the axis) are single samples where the signal is,
    at the median of the intensity (noise between peaks is single samples in any scan)."""
    starts, ends = _stretches(y != 0.0, breaks)
    if starts.size == 0:
        return None
    total = np.concatenate(([0.0], np.cumsum(np.abs(y))))
    weight = total[ends + 1] - total[starts]
    lengths = ends - starts + 1
    order = np.argsort(lengths, kind="stable")
    half = np.searchsorted(np.cumsum(weight[order]), 0.5 * float(weight.sum()))
    typical = int(lengths[order][min(int(half), order.size - 1)])
    if typical >= PROFILE_RUN:
        return None
    return (f"{what}: its {starts.size} peaks are {typical} sample(s) wide where the signal is, with no profile "
            "between them (centroided, whatever the file says): nothing to deconvolve")


def _stretches(above: NDArray[np.bool_], breaks: Sequence[int]) -> tuple[NDArray[np.intp], NDArray[np.intp]]:
    """First and last sample of each stretch of consecutive samples above zero, a gap ending one."""
    joined = np.ones(above.size, dtype=bool)  # whether sample i continues the stretch of i - 1
    joined[0] = False
    joined[list(breaks)] = False
    joined[1:] &= above[:-1]
    joined &= above
    starts = np.flatnonzero(above & ~joined)
    ends = np.flatnonzero(above & ~np.concatenate((joined[1:], [False])))
    return starts, ends


def in_order(mz: NDArray[np.float64], intensity: NDArray[np.float64],
             what: str) -> tuple[NDArray[np.float64], NDArray[np.float64], str | None]:
    """The samples in ascending m/z, a repeated m/z kept once with its largest intensity, and a
    note saying what was done (None when they were in order already)."""
    steps = np.diff(mz)
    if (steps > 0.0).all():
        return mz, intensity, None
    backwards = int(np.count_nonzero(steps < 0.0))
    order = np.argsort(mz, kind="stable")
    mz, intensity = mz[order], intensity[order]
    first = np.concatenate(([True], np.diff(mz) > 0.0))
    starts = np.flatnonzero(first)
    merged = np.maximum.reduceat(intensity, starts) if mz.size else intensity
    repeated = mz.size - starts.size
    done = [f"{backwards} sample(s) out of m/z order sorted"] if backwards else []
    done += [f"{repeated} repeated m/z value(s) kept once, with the larger intensity"] if repeated else []
    return mz[starts], merged, f"{what}: " + "; ".join(done)
