"""A scan's samples put in m/z order: converters write the odd sample out of place or twice
(a zero at a repeated 32-bit m/z), which peak pickers sort and merge rather than refuse."""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray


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
