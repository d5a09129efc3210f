"""What a run of the tool reports, read from its JSON alone: peaks, names and resolution law,
and where they fall on the file's channels.

Nothing here imports the tool: the evaluations run it as a user does and judge only what it
prints, so that they keep working however its package is laid out.
"""

from __future__ import annotations

import re
from collections.abc import Iterator
from typing import Any

import numpy as np
from numpy.typing import NDArray

# Where a row of the tool's JSON keeps a peak of each kind.
PEAK_KINDS = ("measured", "deconvolved")
# "Co-60", "Tc-99m", "Ag-110m1": a name with a mass number is a nuclide; others ("Pb-Kx",
# "annihilation", "Cu") are X-ray groups, elements or labels.
NUCLIDE = re.compile(r"^[A-Z][a-z]?-\d+(m\d*)?$")
ELEMENT = re.compile(r"^([A-Z][a-z]?)(?![a-z])")

Peak = tuple[float, ...]  # the positions one reported peak gives (its measured and deconvolved ones)


def _position(item: Any, key: str = "position") -> float | None:
    """The position of a peak's JSON object (or its field `key`), or None when it has none."""
    if not isinstance(item, dict):
        return None
    value = item.get(key)
    if isinstance(value, bool) or not isinstance(value, int | float):
        return None
    return float(value)


def _positions(item: Any) -> Peak:
    """A peak's fitted position and, for a mass spectrum, the m/z it is read at (the apex of
    a tailing peak, where a mass spectrometrist reads it) where that is another."""
    fitted, read = _position(item), _position(item, "mz")
    return tuple(p for p in (fitted, read if read != fitted else None) if p is not None)


def reported_peaks(info: dict[str, Any]) -> list[Peak]:
    """Every peak of the tool's JSON with the positions it gives. A row pairing a measured and
    a deconvolved peak is one peak with two positions; lists kept by kind give one each."""
    peaks = info.get("peaks")
    if isinstance(peaks, dict):
        return [(p,) for kind in PEAK_KINDS for p in map(_position, peaks.get(kind) or []) if p is not None]
    result: list[Peak] = []
    for entry in peaks if isinstance(peaks, list) else []:
        own = _position(entry)
        if own is not None:
            positions: Peak = (own,)
        elif isinstance(entry, dict):
            positions = tuple(p for kind in PEAK_KINDS for p in _positions(entry.get(kind)))
        else:
            positions = ()
        if positions:
            result.append(positions)
    return result


# ---------------------------------------------------------------------------------- names


def _found_lists(value: Any) -> Iterator[list[Any]]:
    """Every list kept under a "found" key, anywhere in the JSON, in its order."""
    if isinstance(value, dict):
        for key, item in value.items():
            if key == "found" and isinstance(item, list):
                yield item
            else:
                yield from _found_lists(item)
    elif isinstance(value, list):
        for item in value:
            yield from _found_lists(item)


def names(info: dict[str, Any]) -> list[str]:
    """The names the run gives (nuclides, X-ray groups, elements), the tool's first one first."""
    return [str(entry["name"]) for found in _found_lists(info) for entry in found
            if isinstance(entry, dict) and entry.get("name")]


def is_nuclide(name: str) -> bool:
    return NUCLIDE.match(name) is not None


def element_of(name: str) -> str | None:
    """The element a name that is not a nuclide stands for ("Pb-Kx", "Cu Ka", "Cu"), else None."""
    if is_nuclide(name):
        return None
    match = ELEMENT.match(name)
    return match.group(1) if match else None


# ---------------------------------------------------------------------------------- the file's channels


def axis_of(info: dict[str, Any], channels: NDArray[np.float64]) -> NDArray[np.float64]:
    """The tool's axis at these channel positions: its energy polynomial, or the channels themselves."""
    calibration = info.get("calibration")
    if not calibration or str(info.get("unit", "")).lower() == "channel":
        return channels.astype(np.float64)
    return np.asarray(np.polynomial.polynomial.polyval(channels, np.asarray(calibration, dtype=np.float64)),
                      dtype=np.float64)


def to_channels(info: dict[str, Any], positions: NDArray[np.float64], channels: int) -> NDArray[np.float64]:
    """Positions on the tool's axis as channel positions, through its calibration (monotonic on
    a spectrum's channels); positions beyond the axis are clipped to its ends."""
    grid = np.arange(channels, dtype=np.float64)
    axis = axis_of(info, grid)
    if axis[-1] < axis[0]:
        axis, grid = axis[::-1], grid[::-1]
    return np.interp(positions, axis, grid)


def _law_on_axis(law: dict[str, Any], x: NDArray[np.float64]) -> NDArray[np.float64] | None:
    """FWHM in axis units of a law as the JSON gives it, or None for a law it does not describe."""
    kind = law.get("law")
    if "held_below" in law:
        x = np.maximum(x, float(law["held_below"]))
    if "held_flat_outside" in law:
        low, high = law["held_flat_outside"]
        x = np.clip(x, float(low), float(high))
    with np.errstate(invalid="ignore", divide="ignore"):
        if kind == "detector":
            return np.sqrt(law["A"] + law["B"] * x + law["C"] * x * x)
        if kind == "power":
            return law["c"] * np.power(x, law["p"])
        if kind == "module":
            return law["k"] * np.power(x, 1.5)
        if kind == "table" or (kind == "file" and "fwhm_table" in law):
            rows = np.asarray(law.get("fwhm_table") or list(zip(law["positions"], law["fwhm"])), dtype=np.float64)
            return np.interp(x, rows[:, 0], rows[:, 1])
    return None


def law_fwhm_channels(info: dict[str, Any], channels: NDArray[np.float64]) -> NDArray[np.float64] | None:
    """The FWHM of the run's resolution law in channels at these channel positions, or None
    where the run reports no law it describes."""
    law = info.get("resolution")
    if not isinstance(law, dict):
        return None
    if law.get("law") == "file" and "fwhm_channels" in law:
        return np.asarray(np.polynomial.polynomial.polyval(channels, np.asarray(law["fwhm_channels"], dtype=np.float64)),
                          dtype=np.float64)
    try:
        fwhm = _law_on_axis(law, axis_of(info, channels))
    except (KeyError, TypeError, ValueError, IndexError):
        return None
    if fwhm is None:
        return None
    slope = np.abs(np.gradient(axis_of(info, channels), channels)) if len(channels) > 1 else np.ones(1)
    return fwhm / slope
