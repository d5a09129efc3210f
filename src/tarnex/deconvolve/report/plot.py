"""The picture of a run: the whole spectrum with its peaks' names, close-ups of the chief peaks
with the fitted shape and its residuals, and the resolution curve the response was built with.

Gamma spectra are drawn on a log scale with their continuum, the most significant peaks
close up. Mass spectra (profile data, zero between peaks) are drawn in linear relative
abundance with no continuum, the most intense peaks close up, each wide enough for its
isotope envelope.
"""

from __future__ import annotations

import shutil
from collections.abc import Sequence
from dataclasses import dataclass
from typing import IO, Any

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.runtime.errors import InputError, Unavailable
from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA
from tarnex.deconvolve.identify.isotopes import ISOTOPE_SPACING
from tarnex.deconvolve.identify.naming import Naming
from tarnex.deconvolve.runtime.logs import quiet_logger
from tarnex.deconvolve.peaks.pairing import Found
from tarnex.deconvolve.peaks.peak import Peak, by_significance
from tarnex.deconvolve.peaks.search import FIT_FWHM
from tarnex.deconvolve.peaks.tail import line_counts
from tarnex.deconvolve.resolution.choose import Resolution

MAX_CLOSE_UPS = 6
CLOSE_UP_FWHM = 4.0  # a close-up reaches this many measured FWHMs either side of the peak
# Counts below this are drawn on a linear scale, so empty channels sit on the axis instead of
# plunging towards minus infinity as they would on a plain log scale.
LINEAR_BELOW = 1.0
LARGEST = float(np.finfo(np.float64).max)
PLAIN_BELOW = 1e7
MEASURED, DECONVOLVED, CONTINUUM, TRUTH, FIT = "0.15", "tab:blue", "tab:orange", "tab:red", "tab:green"
# Peak labels of the overview: at most this many, none closer than this fraction of the axis.
MAX_LABELS = 24
LABEL_SPACING = 0.018
# A mass close-up spans the envelope and this many isotope spacings either side (z = 1 alone).
ENVELOPE_MARGIN = 0.6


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
    naming: Naming = Naming("")

    @property
    def mass(self) -> bool:
        return self.unit == "m/z"

    def scale(self) -> float:
        """Intensities are drawn divided by this: the highest measured sample as 100 % for mass
        spectra, 1 otherwise."""
        if not self.mass:
            return 1.0
        top = float(np.max(self.measured, initial=0.0))
        return top / 100.0 if top > 0.0 else 1.0

    def axis_label(self) -> str:
        name = self.label if self.label == "m/z" else self.label[:1].upper() + self.label[1:]
        if not self.unit or self.unit.lower() == self.label.lower():
            return name
        return f"{name} ({self.unit})"

    def width_label(self) -> str:
        return f"FWHM ({self.unit})" if self.unit else "FWHM"

    def counts_label(self) -> str:
        if self.mass:
            return "relative abundance (%)"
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


def _span(scene: Picture, peak: Peak) -> tuple[float, float]:
    """The close-up's stretch: CLOSE_UP_FWHM either side, or for a mass spectrum the peak's
    isotope envelope with a margin (a singly charged envelope's width for a peak in none)."""
    if not scene.mass:
        return peak.position - CLOSE_UP_FWHM * peak.fwhm, peak.position + CLOSE_UP_FWHM * peak.fwhm
    index = {id(p): i for i, p in enumerate(scene.found.measured)}[id(peak)]
    for envelope in scene.naming.envelopes:
        if index in envelope.peaks:
            members = [scene.found.measured[i].position for i in envelope.peaks]
            margin = ENVELOPE_MARGIN * ISOTOPE_SPACING / envelope.charge
            return min(members) - margin, max(members) + margin
    return peak.position - ENVELOPE_MARGIN * ISOTOPE_SPACING, peak.position + 2.0 * ISOTOPE_SPACING


def _close_ups(scene: Picture) -> list[tuple[Peak, Peak | None]]:
    """The chief measured peaks with their deconvolved partners, by position: the most
    significant, or for a mass spectrum the most intense, one per envelope."""
    found = scene.found
    partner = {id(before): after for before, after in found.rows if before is not None}
    chosen: list[Peak] = []
    if not scene.mass:
        chosen = by_significance(found.measured)[:MAX_CLOSE_UPS]
    else:
        spans: list[tuple[float, float]] = []
        for peak in sorted(found.measured, key=lambda p: -p.height):
            if len(chosen) == MAX_CLOSE_UPS:
                break
            if not any(lo <= peak.position <= hi for lo, hi in spans):
                chosen.append(peak)
                spans.append(_span(scene, peak))
    return [(peak, partner.get(id(peak))) for peak in sorted(chosen, key=lambda p: p.position)]


def _model(scene: Picture, x: NDArray[np.float64], inside: NDArray[np.bool_]) -> tuple[
        NDArray[np.float64], NDArray[np.float64], NDArray[np.bool_]]:
    """The fitted model over the close-up: (model, line, fitted) with at each sample the
    straight line of the nearest peak whose fit saw it plus every measured peak's line (its
    Gaussian, and its tail where fitted), and where some fit saw it (its window reaches
    FIT_FWHM beyond a peak: the model means nothing further out)."""
    step = np.gradient(scene.x)[inside] if len(scene.x) > 1 else np.ones(len(x))
    line = np.zeros(len(x))
    nearest = np.full(len(x), np.inf)
    gaussians = np.zeros(len(x))
    for peak in scene.found.measured:
        sigma = peak.fwhm / FWHM_TO_SIGMA
        if not (np.isfinite(peak.area) and sigma > 0.0) or abs(peak.position - x.mean()) >= np.ptp(x) + 10.0 * sigma:
            continue
        gaussians += peak.area * line_counts(x, step, peak.position, peak.fwhm, peak.tail_fraction, peak.tail_length)
        reach = np.abs(x - peak.position) / peak.fwhm
        closer = (reach <= FIT_FWHM) & (reach < nearest)
        if np.isfinite(peak.background) and np.isfinite(peak.slope):
            line = np.where(closer, peak.continuum(x), line)
            nearest = np.where(closer, reach, nearest)
    return line + gaussians, line, np.isfinite(nearest)


def _deconvolved_scale(scene: Picture) -> float:
    """The deconvolved trace is drawn divided by this: for a mass spectrum, so that its highest
    sample stands as high as the measured one's 100 % (sharpened, a line's top rises above
    the measured one while its area stays); 1 otherwise, counts per channel as measured."""
    if not scene.mass:
        return 1.0
    top = float(np.max(scene.deconvolved, initial=0.0))
    return top / 100.0 if top > 0.0 else 1.0


def _deconvolved_label(scene: Picture) -> str:
    if scene.mass:
        return "deconvolved (highest drawn at 100 %)"
    # Deconvolution gathers the counts of a line's flanks into its top, so beside a strong
    # line the trace falls to about a count: nothing is missing there.
    return "deconvolved (dips beside strong lines: their counts gathered into the line)"


def _labels(axes: Any, scene: Picture, scale: float) -> None:
    """Over the peaks, the tallest first and none crowding another: the close-ups' numbers and
    the peaks' names (m/z and charge for a mass spectrum), above the taller of the two curves."""
    peaks = scene.found.measured
    numbers = {id(peak): n for n, (peak, _) in enumerate(_close_ups(scene), start=1)}
    order = sorted(range(len(peaks)), key=lambda i: (id(peaks[i]) not in numbers, -peaks[i].height))
    width = float(scene.x[-1] - scene.x[0]) or 1.0
    placed: list[float] = []
    for i in order:
        peak = peaks[i]
        name = scene.naming.labels[i] if i < len(scene.naming.labels) else ""
        number = numbers.get(id(peak))
        text = f"{number}: {name}" if number and name else str(number) if number else name
        if not text or len(placed) == MAX_LABELS:
            continue
        if not number and any(abs(peak.position - p) < LABEL_SPACING * width for p in placed):
            continue  # a close-up's number is always shown
        placed.append(peak.position)
        stretch = slice(peak.start, max(peak.stop, peak.start + 1))
        top = max(float(np.max(scene.measured[stretch])) / scale,
                  float(np.max(scene.deconvolved[stretch])) / _deconvolved_scale(scene))
        axes.annotate(text, (peak.position, top), xytext=(0, 3), textcoords="offset points", ha="center",
                      va="bottom", rotation=90, fontsize=7, color="black" if number else "0.3")


def _overview(axes: Any, scene: Picture) -> None:
    x = scene.x
    scale = scene.scale()
    # The deconvolved spectrum underneath: its noise is sharpened too and would hide the data.
    # Profile mass spectra are zero between peaks: a continuum there means nothing.
    curves = [(scene.deconvolved / _deconvolved_scale(scene), DECONVOLVED, 0.6, _deconvolved_label(scene), "-"),
              (scene.measured / scale, MEASURED, 0.6, "measured", "-")]
    if not scene.mass:
        curves.append((scene.found.background, CONTINUUM, 1.0, "continuum (SNIP)", "--"))
    for values, colour, line_width, name, style in curves:
        axes.plot(*_broken(x, values, scene.segments), color=colour, linewidth=line_width, linestyle=style,
                  drawstyle="steps-mid", label=name)
    top = max(float(np.max(scene.measured, initial=1.0)) / scale,
              float(np.max(scene.deconvolved, initial=1.0)) / _deconvolved_scale(scene))
    with np.errstate(over="ignore"):
        if scene.mass:
            axes.set_ylim(*_limits(0.0, 1.5 * top))
        else:
            axes.set_yscale("symlog", linthresh=LINEAR_BELOW, linscale=0.3)
            axes.set_ylim(*_limits(0.0, 30.0 * top))
    axes.set_xlim(*_limits(float(x[0]), float(x[-1])))
    _plain(axes)
    if scene.true_peaks:
        axes.vlines([p for p, _ in scene.true_peaks], 0, 1, transform=axes.get_xaxis_transform(), colors=TRUTH,
                    linestyles=":", linewidth=1.0, label="true peak positions")
    _labels(axes, scene, scale)
    axes.plot([], [], color=FIT, linewidth=1.0, label="fitted model (close-ups)")
    if not scene.mass:
        axes.plot([], [], color=FIT, linewidth=0.8, linestyle=":", label="its fitted line (close-ups)")
    axes.set_xlabel(scene.axis_label())
    axes.set_ylabel(scene.counts_label() + ("" if scene.mass else " (linear below 1)"))
    axes.set_title(scene.title, fontsize=10)
    axes.legend(loc="upper right", fontsize=8)


def _close_up(axes: Any, below: Any, scene: Picture, number: int, peak: Peak, partner: Peak | None,
              decimals: int) -> None:
    """The peak over its stretch, measured, deconvolved and fitted, and below it the residuals
    of the fit: in standard deviations of the counts for counts, in the drawn unit otherwise."""
    low, high = _span(scene, peak)
    inside = (scene.x >= low) & (scene.x <= high)
    x = scene.x[inside]
    scale = scene.scale()
    model, line, fitted = _model(scene, x, inside)
    deconvolved = scene.deconvolved[inside] / _deconvolved_scale(scene)
    axes.plot(x, deconvolved, color=DECONVOLVED, linewidth=1.0, drawstyle="steps-mid")
    axes.plot(x, scene.measured[inside] / scale, color=MEASURED, linewidth=1.0, drawstyle="steps-mid")
    if not scene.mass:
        axes.plot(x, scene.found.background[inside], color=CONTINUUM, linewidth=1.0, linestyle="--")
        axes.plot(x, np.where(fitted, line, np.nan), color=FIT, linewidth=0.8, linestyle=":")
    axes.plot(x, np.where(fitted, model / scale, np.nan), color=FIT, linewidth=1.0)
    top = max(float(np.max(scene.measured[inside], initial=0.0)) / scale, float(np.max(deconvolved, initial=0.0)))
    axes.set_xlim(*_limits(low, high))
    with np.errstate(over="ignore"):
        axes.set_ylim(*_limits(0.0, 1.08 * top if top > 0 else 1.0))
    # Full numbers while they fit beside the panel; a power of ten beyond (counts near 1e308
    # written out would squeeze the panel to nothing).
    axes.ticklabel_format(axis="y", useOffset=False, style="plain" if top < PLAIN_BELOW else "sci")
    axes.tick_params(labelsize=7, labelbottom=False)
    after = f" \u2192 {partner.fwhm:.{decimals}f}" if partner is not None else ""
    unit = f" {scene.unit}" if scene.unit and not scene.mass else ""
    index = {id(p): i for i, p in enumerate(scene.found.measured)}[id(peak)]
    name = scene.naming.labels[index] if index < len(scene.naming.labels) and not scene.mass else ""
    where = f"m/z {peak.position:.{decimals}f}" if scene.mass else f"{peak.position:.{decimals}f}{unit}"
    axes.set_title(f"{number}: {where}, FWHM {peak.fwhm:.{decimals}f}{after}" + (f"  {name}" if name else ""),
                   fontsize=8)
    counts = not scene.mass and bool(scene.unit)
    residual = scene.measured[inside] - model
    if counts:
        residual = residual / np.sqrt(np.maximum(model, 1.0))
    shown = residual if counts else residual / scale
    below.plot(x, np.where(fitted, shown, np.nan), color=FIT, linewidth=0.8, drawstyle="steps-mid")
    below.axhline(0.0, color="0.5", linewidth=0.6)
    below.set_xlim(*_limits(low, high))
    _plain(below)
    below.locator_params(axis="x", nbins=4)
    below.tick_params(labelsize=7)
    below.set_ylabel("residual (\u03c3)" if counts else "residual (%)" if scene.mass else "residual", fontsize=7)
    below.set_xlabel(scene.axis_label(), fontsize=7)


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


def _decimals(peaks: Sequence[Peak], mass: bool) -> int:
    """Decimals that show the close-ups' positions and widths to a few per cent of a width
    (4 at least for m/z, a ppm at m/z 100)."""
    narrowest = min((p.fwhm for p in peaks), default=1.0)
    return int(min(6, max(4 if mass else 0, 2 - np.floor(np.log10(narrowest)))))


def render(file: IO[bytes], file_format: str, figure_class: Any, scene: Picture) -> None:
    with quiet_logger("matplotlib"):  # its notes: PostScript draws transparency opaque, say
        _render(file, file_format, figure_class, scene)


def _render(file: IO[bytes], file_format: str, figure_class: Any, scene: Picture) -> None:
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    close_ups = _close_ups(scene)
    rows = 1 + (len(close_ups) + 2) // 3
    figure = figure_class(figsize=(12, 4.6 + 3.2 * (rows - 1)), layout="constrained")
    FigureCanvasAgg(figure)
    grid = figure.add_gridspec(rows, 3, height_ratios=[1.5] + [1.0] * (rows - 1))
    _overview(figure.add_subplot(grid[0, :2]), scene)
    _resolution_panel(figure.add_subplot(grid[0, 2]), scene)
    decimals = _decimals([p for p, _ in close_ups], scene.mass)
    for i, (peak, partner) in enumerate(close_ups):
        cell = grid[1 + i // 3, i % 3].subgridspec(2, 1, height_ratios=[3, 1], hspace=0.0)
        axes = figure.add_subplot(cell[0])
        _close_up(axes, figure.add_subplot(cell[1], sharex=axes), scene, i + 1, peak, partner, decimals)
        if i % 3 == 0:
            axes.set_ylabel(scene.counts_label(), fontsize=7)
    figure.savefig(file, format=file_format, dpi=100)
