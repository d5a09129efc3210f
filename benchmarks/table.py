"""Lines of the printed table: a label column, then right-aligned figure columns."""

from __future__ import annotations

LABEL_WIDTH = 62
# Figure columns of the timing tables, and of the memory table.
TIMING_COLUMNS = (10, 12, 12, 8)
MEMORY_COLUMNS = (14, 14, 8)


def row(label, *cells, widths=TIMING_COLUMNS):
    """One table line: the label, then each cell right-aligned in its column ("" leaves one blank)."""
    return (f"  {label:<{LABEL_WIDTH}}" + "".join(f"{cell:>{w}}" for cell, w in zip(cells, widths))).rstrip()


def in_words(counts):
    """'1, 2 and 4' for (1, 2, 4)."""
    if len(counts) == 1:
        return str(counts[0])
    return ", ".join(map(str, counts[:-1])) + f" and {counts[-1]}"
