"""The detector response: its size before it is built, whether it fits in memory, and the build
itself, rows cut at the gaps of the axis. The only caller of build_gaussian_response here.

The memory rule: build_gaussian_response refuses (MemoryError) a response whose 8 bytes an
offset (n + 1 of them) and 12 an entry exceed the machine's physical memory. The tool refuses
earlier, with the option to change: it counts the same entries and, for each sample, the
offsets and the builder's row table and the solver's working arrays, against the memory
available now. Its count is never below the builder's, nor available memory above physical,
so a response the tool lets through is one the builder does not refuse for its size.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.runtime.errors import InputError
from tarnex.deconvolve.spectra.gaussian import NSIGMA
from tarnex.deconvolve.runtime.memory import available_memory
from tarnex.utils.numerics.native import deconvolution as dc

# Bytes per response entry (an int32 column and a float64 weight), and per sample: the int64
# offset, the builder's row table, and the solver's four working arrays.
ENTRY_BYTES = 12
SAMPLE_BYTES = 8 + 32 + 32
BLOCK_ROWS = 1 << 20

Matrix = tuple[NDArray[np.int64], NDArray[np.int32], NDArray[np.float64]]  # offsets, indices, values


def entries(x: NDArray[np.float64], sigma: NDArray[np.float64]) -> int:
    """Nonzeros of the response: the samples within NSIGMA sigmas of each centre, counted a
    block of rows at a time so that the count costs little memory next to the axis."""
    total = 0
    with np.errstate(over="ignore", invalid="ignore"):
        for start in range(0, len(x), BLOCK_ROWS):
            centres = x[start:start + BLOCK_ROWS]
            reach = NSIGMA * sigma[start:start + BLOCK_ROWS]
            low = np.searchsorted(x, centres - reach, side="left")
            high = np.searchsorted(x, centres + reach, side="right")
            total += int(np.sum(high - low, dtype=np.int64))
    return total


def needed_bytes(samples: int, nonzeros: int) -> int:
    """Memory the response and the solve take for `samples` samples and `nonzeros` entries."""
    return ENTRY_BYTES * nonzeros + SAMPLE_BYTES * samples


def size(count: float) -> str:
    for unit, scale in (("TB", 1e12), ("GB", 1e9), ("MB", 1e6)):
        if count >= scale:
            return f"{count / scale:.3g} {unit}"
    return f"{count / 1e3:.3g} kB"


def check_fits(samples: int, nonzeros: int, setting: float | str) -> None:
    """Refuse, before it is built, a response that cannot fit in the memory available.
    `setting` is the module's k, or the option that gave the widths."""
    needed = needed_bytes(samples, nonzeros)
    available = available_memory()
    if available is not None and needed > available:
        at, option = (f"--k {setting:g}", "--k") if isinstance(setting, float) else ("this resolution", setting)
        raise InputError(f"the response for {samples} samples at {at} would need {size(needed)} "
                         f"({nonzeros:.3g} entries), but only {size(available)} of memory is available: "
                         f"rebin to fewer samples, or check {option}")


def build(x: NDArray[np.float64], sigma: NDArray[np.float64], segments: Sequence[slice] | None = None,
          nsigma: float = NSIGMA) -> Matrix:
    """The Gaussian response of build_gaussian_response with no row reaching across a
    segment boundary: each segment's block is built alone and the blocks are joined into
    one compressed-row matrix over the whole axis. With one segment (or None) this is
    build_gaussian_response(x, sigma, nsigma) itself, bit for bit."""
    x = np.ascontiguousarray(x, dtype=np.float64)
    sigma = np.ascontiguousarray(sigma, dtype=np.float64)
    parts = [slice(0, len(x))] if segments is None else list(segments)
    if len(parts) == 1 and parts[0].indices(len(x))[:2] == (0, len(x)):
        return dc.build_gaussian_response(x, sigma, nsigma)
    offsets, indices, values = [np.zeros(1, dtype=np.int64)], [], []
    covered = 0
    for part in parts:
        start, stop = part.indices(len(x))[:2]
        if start != covered:
            raise ValueError(f"segments must cover the axis in order; one starts at {start}, expected {covered}")
        block = dc.build_gaussian_response(x[start:stop].copy(), sigma[start:stop].copy(), nsigma)
        offsets.append(block[0][1:] + offsets[-1][-1])
        indices.append(block[1] + np.int32(start))
        values.append(block[2])
        covered = stop
    if covered != len(x):
        raise ValueError(f"segments end at {covered}, but the axis has {len(x)} samples")
    return (np.concatenate(offsets), np.concatenate(indices).astype(np.int32, copy=False),
            np.concatenate(values))
