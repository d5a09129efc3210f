"""The result as a text table, which the text reader reads back to the same doubles."""

from __future__ import annotations

from typing import BinaryIO

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.runtime.about import PROG, version
from tarnex.deconvolve.load import Loaded
from tarnex.deconvolve.runtime.output import Writer
from tarnex.deconvolve.settings import Settings
from tarnex.deconvolve.solve import Solution

ROWS_PER_WRITE = 1 << 16


def delimiter_for(path: str) -> str | None:
    lower = path.lower()
    if lower.endswith(".csv"):
        return ","
    if lower.endswith((".tsv", ".tab")):
        return "\t"
    return None


def table_writer(columns: tuple[NDArray[np.float64], ...], delimiter: str | None,
                 header: tuple[str, ...] | None, comment: str) -> Writer:
    """Columns as text that the text reader reads back to the same doubles (repr round-trips),
    written a block of rows at a time so a big result never sits in memory as one string."""
    joiner = delimiter if delimiter is not None else " "

    def write(file: BinaryIO) -> None:
        file.write(f"# {comment}\n".encode())
        if header is not None:
            file.write((joiner.join(header) + "\n").encode())
        for start in range(0, len(columns[0]), ROWS_PER_WRITE):
            block = zip(*(column[start:start + ROWS_PER_WRITE].tolist() for column in columns))
            file.write("".join(joiner.join(map(repr, row)) + "\n" for row in block).encode())

    return write


def result_writer(settings: Settings, loaded: Loaded, solution: Solution, path: str) -> Writer:
    """The positions and the deconvolved intensities, in the input table's form when there was one."""
    table = loaded.table
    delimiter = table.delimiter if table is not None else delimiter_for(path)
    header = table.header if table is not None else None
    unit = f" ({loaded.unit})" if loaded.unit else ""
    comment = (f"{PROG} {version()}: {loaded.label}{unit} and deconvolved intensity; "
               f"{solution.resolution.describe()}; iterations={settings.iterations}")
    return table_writer((loaded.x, solution.estimate), delimiter, header, comment)
