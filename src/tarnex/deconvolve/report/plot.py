"""The picture of a run: the whole spectrum on a log scale with its continuum, close-ups of
the most significant peaks, and the resolution curve the response was built with."""

from __future__ import annotations

import contextlib
import logging
import shutil
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import IO, Any

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.errors import InputError, Unavailable
from tarnex.deconvolve.peaks.pairing import Found
from tarnex.deconvolve.peaks.peak import Peak, by_significance
from tarnex.deconvolve.resolution.choose import Resolution

MAX_CLOSE_UPS = 6
CLOSE_UP_FWHM = 4.0  # a close-up reaches this many measured FWHMs either side of the peak
# Counts below this are drawn on a linear scale, so empty channels sit on the axis instead of
# plunging towards minus infinity as they would on a plain log scale.
LINEAR_BELOW = 1.0
LARGEST = float(np.finfo(np.float64).max)
PLAIN_BELOW = 1e7
MEASURED, DECONVOLVED, CONTINUUM, TRUTH = "0.15", "tab:blue", "tab:orange", "tab:red"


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
    if suffix == "pgf":
        from matplotlib import rcParams

        tex = rcParams["pgf.texsystem"]
        if shutil.which(tex) is None:
            raise Unavailable(f"--plot {path!r}: a .pgf picture needs {tex}, which is not installed "
                              "(.pdf or .svg need nothing more)")
    return suffix, Figure


@dataclass(frozen=True, eq=False, kw_only=True)
class Picture:
    x: NDArray[np.float64]
    measured: NDArray[np.float64]
    deconvolved: NDArray[np.float64]
    found: Found
    resolution: Resolution
    unit: str  # "keV", "channel", "m/z", or "" for an axis of unknown unit
    label: str  # the axis' name: "Energy", "Channel", "m/z", "position"
    title: str
    true_peaks: tuple[tuple[float, float], ...] | None
    segments: Sequence[slice]

    def axis_label(self) -> str:
        name = self.label if self.label == "m/z" else self.label[:1].upper() + self.label[1:]
        if not self.unit or self.unit.lower() == self.label.lower():
            return name
        return f"{name} ({self.unit})"

    def width_label(self) -> str:
        return f"FWHM ({self.unit})" if self.unit else "FWHM"

    def counts_label(self) -> str:
        if self.unit == "m/z":
            return "intensity per sample"
        return "counts per channel" if self.unit else "intensity per sample"


def _limits(low: float, high: float) -> tuple[float, float]:
    """Axis limits for data from low to high: a single value gets a span around it (matplotlib
    warns on equal limits), and a top beyond the largest double is held at it."""
    if low == high:
        half = 0.5 * abs(low) if low else 0.5
        low, high = low - half, high + half
    return low, min(high, LARGEST)


def _broken(x: NDArray[np.float64], y: NDArray[np.float64],
            segments: Sequence[slice]) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """x and y with a NaN between segments, so no line is drawn across a gap of the axis."""
    if len(segments) <= 1:
        return x, y
    cuts = [part.start for part in segments[1:]]
    return np.insert(x, cuts, np.nan), np.insert(y, cuts, np.nan)


def _plain(axes: Any) -> None:
    """Full numbers on a linear axis: no offset or power of ten to add in one's head."""
    axes.ticklabel_format(axis="x", useOffset=False, style="plain")


def _close_ups(found: Found) -> list[tuple[Peak, Peak | None]]:
    """The most significant measured peaks with their deconvolved partners, by position."""
    partner = {id(before): after for before, after in found.rows if before is not None}
    chosen = sorted(by_significance(found.measured)[:MAX_CLOSE_UPS], key=lambda p: p.position)
    return [(peak, partner.get(id(peak))) for peak in chosen]


def _overview(axes: Any, scene: Picture) -> None:
    x = scene.x
    # The deconvolved spectrum underneath: its noise is sharpened too and would hide the data.
    for values, colour, line_width, name, style in (
            (scene.deconvolved, DECONVOLVED, 0.6, "deconvolved", "-"),
            (scene.measured, MEASURED, 0.6, "measured", "-"),
            (scene.found.background, CONTINUUM, 1.0, "continuum (SNIP)", "--")):
        axes.plot(*_broken(x, values, scene.segments), color=colour, linewidth=line_width, linestyle=style,
                  drawstyle="steps-mid", label=name)
    top = max(float(np.max(scene.measured, initial=1.0)), float(np.max(scene.deconvolved, initial=1.0)))
    axes.set_yscale("symlog", linthresh=LINEAR_BELOW, linscale=0.3)
    with np.errstate(over="ignore"):
        axes.set_ylim(*_limits(0.0, 3.0 * top))
    axes.set_xlim(*_limits(float(x[0]), float(x[-1])))
    _plain(axes)
    if scene.true_peaks:
        axes.vlines([p for p, _ in scene.true_peaks], 0, 1, transform=axes.get_xaxis_transform(), colors=TRUTH,
                    linestyles=":", linewidth=1.0, label="true peak positions")
    for number, (peak, _) in enumerate(_close_ups(scene.found), start=1):
        axes.annotate(str(number), (peak.position, peak.height + peak.background), xytext=(0, 4),
                      textcoords="offset points", ha="center", fontsize=8, color="black")
    axes.set_xlabel(scene.axis_label())
    axes.set_ylabel(scene.counts_label() + " (linear below 1)")
    axes.set_title(scene.title, fontsize=10)
    axes.legend(loc="upper right", fontsize=8)


def _close_up(axes: Any, scene: Picture, number: int, peak: Peak, partner: Peak | None, decimals: int) -> None:
    low, high = peak.position - CLOSE_UP_FWHM * peak.fwhm, peak.position + CLOSE_UP_FWHM * peak.fwhm
    inside = (scene.x >= low) & (scene.x <= high)
    x = scene.x[inside]
    axes.plot(x, scene.deconvolved[inside], color=DECONVOLVED, linewidth=1.0, drawstyle="steps-mid")
    axes.plot(x, scene.measured[inside], color=MEASURED, linewidth=1.0, drawstyle="steps-mid")
    axes.plot(x, scene.found.background[inside], color=CONTINUUM, linewidth=1.0, linestyle="--")
    top = max(float(np.max(scene.measured[inside], initial=0.0)), float(np.max(scene.deconvolved[inside], initial=0.0)))
    axes.set_xlim(*_limits(low, high))
    with np.errstate(over="ignore"):
        axes.set_ylim(*_limits(0.0, 1.08 * top if top > 0 else 1.0))
    _plain(axes)
    # Full numbers while they fit beside the panel; a power of ten beyond (counts near 1e308
    # written out would squeeze the panel to nothing).
    axes.ticklabel_format(axis="y", useOffset=False, style="plain" if top < PLAIN_BELOW else "sci")
    axes.locator_params(axis="x", nbins=4)
    axes.tick_params(labelsize=7)
    after = f" \u2192 {partner.fwhm:.{decimals}f}" if partner is not None else ""
    unit = f" {scene.unit}" if scene.unit else ""
    axes.set_title(f"{number}: {peak.position:.{decimals}f}{unit}, FWHM {peak.fwhm:.{decimals}f}{after}", fontsize=8)
    axes.set_xlabel(scene.axis_label(), fontsize=7)


def _resolution_panel(axes: Any, scene: Picture) -> None:
    x, resolution = scene.x, scene.resolution
    axes.plot(x, resolution.fwhm, color="black", linewidth=1.0, label=f"used ({resolution.source})")
    fit = resolution.fit
    if fit is not None:
        axes.errorbar([p.position for p in fit.peaks], [p.fwhm for p in fit.peaks],
                      yerr=[p.fwhm_sigma for p in fit.peaks], fmt="o", markersize=3, color="tab:green",
                      elinewidth=0.8, label=f"{len(fit.peaks)} peaks fitted")
    else:
        found = scene.found.measured
        axes.plot([p.position for p in found], [p.fwhm for p in found], "o", markersize=3, markerfacecolor="none",
                  color="tab:green", label="peaks found")
    axes.set_xlim(*_limits(float(x[0]), float(x[-1])))
    axes.set_ylim(bottom=0.0)
    _plain(axes)
    axes.tick_params(labelsize=7)
    axes.set_xlabel(scene.axis_label(), fontsize=8)
    axes.set_ylabel(scene.width_label(), fontsize=8)
    axes.set_title("resolution", fontsize=9)
    axes.legend(fontsize=7, loc="upper left")


def _decimals(peaks: Sequence[Peak]) -> int:
    """Decimals that show the close-ups' positions and widths to a few per cent of a width."""
    narrowest = min((p.fwhm for p in peaks), default=1.0)
    return int(min(6, max(0, 2 - np.floor(np.log10(narrowest)))))


@contextlib.contextmanager
def _quiet_matplotlib() -> Iterator[None]:
    """matplotlib logs notes of its own (PostScript draws transparency opaque) straight to
    standard error, where they would break the tool's one-line messages."""
    logger = logging.getLogger("matplotlib")
    level = logger.level
    logger.setLevel(logging.ERROR)
    try:
        yield
    finally:
        logger.setLevel(level)


def render(file: IO[bytes], file_format: str, figure_class: Any, scene: Picture) -> None:
    with _quiet_matplotlib():
        _render(file, file_format, figure_class, scene)


def _render(file: IO[bytes], file_format: str, figure_class: Any, scene: Picture) -> None:
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    close_ups = _close_ups(scene.found)
    rows = 1 + (len(close_ups) + 2) // 3
    figure = figure_class(figsize=(12, 4.2 + 2.6 * (rows - 1)), layout="constrained")
    FigureCanvasAgg(figure)
    grid = figure.add_gridspec(rows, 3, height_ratios=[1.6] + [1.0] * (rows - 1))
    _overview(figure.add_subplot(grid[0, :2]), scene)
    _resolution_panel(figure.add_subplot(grid[0, 2]), scene)
    decimals = _decimals([p for p, _ in close_ups])
    for i, (peak, partner) in enumerate(close_ups):
        axes = figure.add_subplot(grid[1 + i // 3, i % 3])
        _close_up(axes, scene, i + 1, peak, partner, decimals)
        if i % 3 == 0:
            axes.set_ylabel(scene.counts_label(), fontsize=7)
    figure.savefig(file, format=file_format, dpi=100)
