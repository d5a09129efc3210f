"""The detector response: its size before it is built, whether it fits in memory, and the build
itself, rows cut at the gaps of the axis, and the responses kept for the scans that follow. The
only caller of build_gaussian_response here.

The memory rule: build_gaussian_response refuses (MemoryError) a response whose 8 bytes an
offset (n + 1 of them) and 12 an entry exceed the machine's physical memory. The tool refuses
earlier, with the option to change: it counts the same entries and, for each sample, the
offsets and the builder's row table and the solver's working arrays, against the memory
available now. Its count is never below the builder's, nor available memory above physical,
so a response the tool lets through is one the builder does not refuse for its size.
"""

from __future__ import annotations

from collections import OrderedDict
from collections.abc import Sequence

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.runtime.errors import InputError
from tarnex.deconvolve.spectra.gaussian import NSIGMA
from tarnex.deconvolve.runtime.memory import available_memory
from tarnex.utils.numerics.native import deconvolution as dc
from tarnex.utils.numerics.native import peakfit

# Bytes per response entry (an int32 column and a float64 weight), and per sample: the int64
# offset, the builder's row table, and the solver's four working arrays.
ENTRY_BYTES = 12
SAMPLE_BYTES = 8 + 32 + 32
BLOCK_ROWS = 1 << 20
# Responses kept for the scans after: a few axes (a run may alternate scan windows), and no
# more memory than a batch can spare beside the response it is building.
KEPT_RESPONSES = 4
KEPT_BYTES = 64 << 20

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


def stretch_stops(segments: Sequence[slice] | None, samples: int) -> NDArray[np.int64]:
    """Each stretch's end, the segments checked to cover the axis in order; one stretch of
    the whole axis when there are no segments."""
    if segments is None:
        return np.array([samples], dtype=np.int64)
    stops, covered = [], 0
    for part in segments:
        start, stop = part.indices(samples)[:2]
        if start != covered:
            raise ValueError(f"segments must cover the axis in order; one starts at {start}, expected {covered}")
        stops.append(stop)
        covered = stop
    if covered != samples:
        raise ValueError(f"segments end at {covered}, but the axis has {samples} samples")
    return np.array(stops, dtype=np.int64)


def built(x: NDArray[np.float64], sigma: NDArray[np.float64], stops: NDArray[np.int64], nsigma: float) -> Matrix:
    """The response, built anew: build_gaussian_response itself for one stretch, else one
    native call that searches each row's window and sums its weights within its stretch, so
    its bits are those of building each stretch alone and joining the blocks."""
    if len(stops) == 1:
        return dc.build_gaussian_response(x, sigma, nsigma)
    offsets, indices, values = peakfit.stretch_response(x, sigma[:len(x)], stops, nsigma)
    return (np.frombuffer(offsets, dtype=np.int64), np.frombuffer(indices, dtype=np.int32),
            np.frombuffer(values, dtype=np.float64))


def matrix_bytes(matrix: Matrix) -> int:
    return sum(part.nbytes for part in matrix)


class Responses:
    """The last responses built, by everything they are built from: the scans of one run
    mostly share their axis and law, and a response found here is the one building it again
    would give. The key holds the axis and widths' bytes, so the dictionary compares them
    exactly where their hashes match. A response above `most_bytes` is not kept, and the
    oldest go first once `most` are kept or their bytes pass `most_bytes`."""

    def __init__(self, most: int = KEPT_RESPONSES, most_bytes: int = KEPT_BYTES) -> None:
        self.most = most
        self.most_bytes = most_bytes
        self.kept: OrderedDict[tuple[bytes, ...], Matrix] = OrderedDict()
        self.kept_bytes = 0

    def get(self, x: NDArray[np.float64], sigma: NDArray[np.float64], stops: NDArray[np.int64],
            nsigma: float) -> Matrix:
        key = (np.float64(nsigma).tobytes(), stops.tobytes(), x.tobytes(), sigma[:len(x)].tobytes())
        matrix = self.kept.get(key)
        if matrix is not None:
            self.kept.move_to_end(key)
            return matrix
        matrix = built(x, sigma, stops, nsigma)
        for part in matrix:
            part.setflags(write=False)  # shared by every scan that finds it here
        self.keep(key, matrix)
        return matrix

    def keep(self, key: tuple[bytes, ...], matrix: Matrix) -> None:
        size = matrix_bytes(matrix) + sum(len(part) for part in key)
        if size > self.most_bytes:
            return
        while self.kept and (len(self.kept) >= self.most or self.kept_bytes + size > self.most_bytes):
            old_key, old = self.kept.popitem(last=False)
            self.kept_bytes -= matrix_bytes(old) + sum(len(part) for part in old_key)
        self.kept[key] = matrix
        self.kept_bytes += size


RESPONSES = Responses()


def build(x: NDArray[np.float64], sigma: NDArray[np.float64], segments: Sequence[slice] | None = None,
          nsigma: float = NSIGMA) -> Matrix:
    """The Gaussian response of build_gaussian_response with no row reaching across a
    segment boundary, one compressed-row matrix over the whole axis, read-only: with one
    segment (or None) build_gaussian_response(x, sigma, nsigma) itself, bit for bit, and with
    several the blocks each segment would give alone, joined. The same axis, widths, segments
    and nsigma as a recent call give that call's matrix again."""
    x = np.ascontiguousarray(x, dtype=np.float64)
    sigma = np.ascontiguousarray(sigma, dtype=np.float64)
    return RESPONSES.get(x, sigma, stretch_stops(segments, len(x)), nsigma)
