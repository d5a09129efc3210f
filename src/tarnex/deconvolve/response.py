"""The detector response before it is built: widths, what they mean for the axis, its size."""

from __future__ import annotations

import os

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.errors import InputError, UsageError
from tarnex.deconvolve.resolution import FWHM_TO_SIGMA

NSIGMA = 5.0  # the builder's cut, in standard deviations either side
# Bytes per response entry (an int32 column and a float64 weight), and per sample: the offsets,
# the builder's row table, and the solver's four working arrays.
ENTRY_BYTES = 12
SAMPLE_BYTES = 8 + 32 + 32
BLOCK_ROWS = 1 << 20


def fwhm(x: NDArray[np.float64], k: float) -> NDArray[np.float64]:
    """Full width at half maximum sqrt(x) * k * x, rounded as the module rounds it."""
    with np.errstate(over="ignore"):  # in place: (sqrt(x) * k) * x, without temporaries
        widths = np.sqrt(x)
        widths *= k
        widths *= x
    return widths


def sigma(x: NDArray[np.float64], k: float) -> NDArray[np.float64]:
    """Standard deviations, bit for bit those richardson_lucy_cy computes."""
    widths = fwhm(x, k)
    widths /= FWHM_TO_SIGMA
    zero = np.flatnonzero(widths == 0.0)
    if len(zero):
        raise UsageError(f"--k {k!r} is too small: the width is zero at position {float(x[zero[-1]])!r}")
    return widths


def width_warnings(x: NDArray[np.float64], k: float) -> list[str]:
    """width_notes for the module's law at `k`."""
    return width_notes(x, fwhm(x, k), f"--k {k:g}")


def width_notes(x: NDArray[np.float64], widths: NDArray[np.float64], setting: str) -> list[str]:
    """A width wider than the whole axis blurs everything into a flat result; one narrower
    than a sample everywhere leaves the data nearly as measured. `setting` opens each note."""
    if len(x) < 2:
        return []
    notes = []
    span = float(x[-1] - x[0])
    wide = np.flatnonzero(widths > span)
    if len(wide):
        notes.append(f"{setting}: the FWHM ({float(widths[wide[0]]):.3g} at position {float(x[wide[0]]):.6g}) is "
                     f"wider than the whole axis ({span:.6g}) at {len(wide)} of {len(x)} samples: "
                     "the result there is nearly flat")
    # Narrow somewhere is normal at the sharp end of a detector; narrow everywhere means the
    # response is the identity, which is what a width in the wrong unit gives.
    gaps = np.diff(x)
    spacing = np.empty_like(x)  # to the nearer neighbour
    spacing[0], spacing[-1] = gaps[0], gaps[-1]
    np.minimum(gaps[1:], gaps[:-1], out=spacing[1:-1])
    del gaps
    widest = float(np.max(widths / spacing))
    if widest < 1.0:
        notes.append(f"{setting}: the FWHM is narrower than one sample everywhere (at most {widest:.3g} of the "
                     "spacing): deconvolution leaves the data nearly as measured")
    return notes


def entries(x: NDArray[np.float64], widths: NDArray[np.float64]) -> int:
    """Nonzeros of the response: the samples within NSIGMA widths of each centre, counted a
    block of rows at a time so that the count costs little memory next to the axis."""
    total = 0
    with np.errstate(over="ignore", invalid="ignore"):
        for start in range(0, len(x), BLOCK_ROWS):
            centres = x[start:start + BLOCK_ROWS]
            reach = NSIGMA * widths[start:start + BLOCK_ROWS]
            low = np.searchsorted(x, centres - reach, side="left")
            high = np.searchsorted(x, centres + reach, side="right")
            total += int(np.sum(high - low, dtype=np.int64))
    return total


def available_memory() -> int | None:
    """Bytes the system can give without swapping, or None where it does not say."""
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError):
        return None


def size(count: float) -> str:
    for unit, scale in (("TB", 1e12), ("GB", 1e9), ("MB", 1e6)):
        if count >= scale:
            return f"{count / scale:.3g} {unit}"
    return f"{count / 1e3:.3g} kB"


def check_fits(samples: int, nonzeros: int, setting: float | str) -> None:
    """Refuse, before it is built, a response that cannot fit in the memory available.
    `setting` is the module's k, or the option that gave the widths."""
    needed = ENTRY_BYTES * nonzeros + SAMPLE_BYTES * samples
    available = available_memory()
    if available is not None and needed > available:
        at, option = (f"--k {setting:g}", "--k") if isinstance(setting, float) else ("this resolution", setting)
        raise InputError(f"the response for {samples} samples at {at} would need {size(needed)} "
                         f"({nonzeros:.3g} entries), but only {size(available)} of memory is available: "
                         f"rebin to fewer samples, or check {option}")
