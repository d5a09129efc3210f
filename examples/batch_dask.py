"""Deconvolve many spectra with Dask: a dask.array stack, or a dask.bag of spectra
===============================================================================

On one machine Dask's threaded scheduler runs the solves in parallel, since ML_EM_cy
releases the interpreter lock. When one machine is no longer enough, the same graphs run
on a cluster through dask.distributed: every worker needs this package installed (the
compiled module is imported on the workers), and a Client makes itself the scheduler::

    from dask.distributed import Client
    client = Client("tcp://scheduler-host:8786")   # or Client() for a local cluster
    result = deconvolve_array(stack, x, k, iterations).compute()

The response matrix is small next to a large stack; it travels with the tasks. For very
many blocks, scatter it once (client.scatter(matrix, broadcast=True)) or build it on the
workers. The module's functions pickle by reference, so tasks may call them directly.

The tool's own batch (reading files, the resolution, the peaks, their names) runs on a cluster
the same way: analyse_files makes one task a file, each reading and analysing its spectra where
it runs, and gives back the Outcomes a local batch gives, bit for bit. Run it as::

    python examples/batch_dask.py [spectra]
"""

from __future__ import annotations

import sys
import time
from collections.abc import Sequence
from functools import partial
from typing import Any

import dask
import dask.array as da
import dask.bag as db
import numpy as np
from numpy.typing import NDArray

from batch_threads import Response, deconvolve_serial, response, stack_of_spectra
from tarnex.deconvolve.batch.analysis import Outcome
from tarnex.deconvolve.app.tasks import analyse_file, job_of
from tarnex.utils.numerics.native import deconvolution as dc


def _solve_block(block: NDArray[np.float64], matrix: Response, iterations: int) -> NDArray[np.float64]:
    ones = np.ones(block.shape[1])
    return np.stack([dc.ML_EM_cy(row, *matrix, ones, iterations) for row in block]).reshape(block.shape)


def deconvolve_array(stack: da.Array, x: NDArray[np.float64], k: float, iterations: int) -> da.Array:
    """A lazy stack of deconvolved spectra, one per row of `stack`: rows are chunked
    freely, each chunk holds whole spectra."""
    matrix = response(x, k)
    whole_rows = stack.rechunk({1: -1})
    return whole_rows.map_blocks(_solve_block, matrix, iterations, dtype=np.float64,
                                 meta=np.empty((0, 0), dtype=np.float64))


def _solve_one(y: NDArray[np.float64], matrix: Response, iterations: int) -> NDArray[np.float64]:
    return dc.ML_EM_cy(y, *matrix, np.ones_like(y), iterations)


def deconvolve_bag(spectra: db.Bag, x: NDArray[np.float64], k: float, iterations: int) -> db.Bag:
    """A lazy bag of deconvolved spectra, for spectra that come one by one (files, records)."""
    return spectra.map(partial(_solve_one, matrix=response(x, k), iterations=iterations))


def analyse_files(client: Any, paths: Sequence[str], arguments: Sequence[str] = (),
                  spectrum: str = "all") -> list[Outcome]:
    """The selected spectra of the files analysed on `client`'s workers, one task a file; the
    Outcomes in file order, then spectrum order (the tool's options in `arguments`)."""
    job = job_of(arguments)
    futures = client.map(partial(analyse_file, job, spectrum=spectrum), list(paths), pure=False)
    return [outcome for outcomes in client.gather(futures) for outcome in outcomes]


def main() -> None:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 32
    k, iterations = 1.464e-4, 30
    x, stack = stack_of_spectra(count, k)
    serial = deconvolve_serial(stack, response(x, k), iterations)

    lazy = deconvolve_array(da.from_array(stack, chunks=(max(1, count // 8), -1)), x, k, iterations)
    started = time.perf_counter()
    with dask.config.set(scheduler="threads"):
        array_result = lazy.compute()
    array_seconds = time.perf_counter() - started

    bag = deconvolve_bag(db.from_sequence(list(stack), npartitions=8), x, k, iterations)
    started = time.perf_counter()
    bag_result = np.stack(bag.compute(scheduler="threads"))
    bag_seconds = time.perf_counter() - started

    print(f"{count} spectra of {stack.shape[1]} samples, {iterations} iterations")
    print(f"dask.array, threads: {array_seconds * 1e3:8.1f} ms, "
          f"bit-identical to serial: {np.array_equal(array_result, serial)}")
    print(f"dask.bag, threads:   {bag_seconds * 1e3:8.1f} ms, "
          f"bit-identical to serial: {np.array_equal(bag_result, serial)}")


if __name__ == "__main__":
    main()
