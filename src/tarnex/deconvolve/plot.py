"""The picture of a run: measured against deconvolved, with the true peaks when known."""

from __future__ import annotations

from typing import IO, Any

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.errors import InputError, Unavailable

MAX_CLOSE_UPS = 6


def require_matplotlib(path: str) -> tuple[str, Any]:
    """(file format, matplotlib.figure.Figure); refuses before any work is done when
    matplotlib is missing or cannot write the file's type."""
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError:
        raise Unavailable('--plot needs matplotlib: pip install "tarnex-deconvolution[plot]"') from None
    suffix = path.rsplit(".", 1)[-1].lower() if "." in path else ""
    supported = FigureCanvasAgg.get_supported_filetypes()
    if suffix not in supported:
        names = ", ".join("." + s for s in sorted(supported))
        raise InputError(f"--plot {path!r}: unknown picture type (use one of {names})")
    return suffix, Figure


def render(file: IO[bytes], file_format: str, figure_class: Any, x: NDArray[np.float64],
           measured: NDArray[np.float64], deconvolved: NDArray[np.float64],
           true_peaks: tuple[tuple[float, float], ...] | None, windows: list[tuple[float, float]],
           title: str) -> None:
    """The whole spectrum on a log scale above, and below it a close-up of each of the
    first peaks (`windows`: ranges of positions) on a linear scale."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    windows = windows[:MAX_CLOSE_UPS]
    figure = figure_class(figsize=(11, 6.5 if windows else 4.5), layout="constrained")
    FigureCanvasAgg(figure)
    grid = figure.add_gridspec(2 if windows else 1, max(1, len(windows)), height_ratios=[1.3, 1] if windows else [1])
    overview = figure.add_subplot(grid[0, :])
    axes_list = [overview] + [figure.add_subplot(grid[1, i]) for i in range(len(windows))]
    for axes in axes_list:
        axes.plot(x, measured, color="0.5", linewidth=0.8, drawstyle="steps-mid", label="measured")
        axes.plot(x, deconvolved, color="tab:blue", linewidth=0.9, drawstyle="steps-mid", label="deconvolved")
        if true_peaks:
            axes.vlines([p for p, _ in true_peaks], 0, 1, transform=axes.get_xaxis_transform(), colors="tab:red",
                        linestyles=":", linewidth=1.0, label="true peak positions")
    overview.set_yscale("symlog", linthresh=max(1.0, float(np.median(measured))))
    overview.set_xlabel("position")
    overview.set_ylabel("counts per sample")
    overview.set_title(title)
    overview.legend(loc="upper right")
    for axes, (low, high) in zip(axes_list[1:], windows):
        inside = (x >= low) & (x <= high)
        top = max(float(measured[inside].max(initial=0.0)), float(deconvolved[inside].max(initial=0.0)))
        axes.set_xlim(low, high)
        axes.set_ylim(0.0, 1.05 * top if top > 0 else 1.0)
        axes.tick_params(labelsize=7)
        axes.set_title(f"{(low + high) / 2:.5g}", fontsize=9)
    figure.savefig(file, format=file_format, dpi=100)
