#!/usr/bin/env python3
"""Write the tool's table of X-ray fluorescence lines (K and L) from xraydb.

Energies and the relative intensities of each subshell's lines come from xraydb (Elam, Ravel and
Sieber's X-ray database), the fluorescence yields and edge jump ratios too. A line's intensity
is the chance that a photon absorbed above the element's highest edge in the table's reach
emits it: the share of absorption by its subshell (from the jump ratios, outermost edges
first), times the subshell's fluorescence yield, times the line's share of that subshell's
X-rays. Cascades and Coster-Kronig transitions are left out: the intensities rank an element's
lines, which is what naming uses them for.

xraydb is not a dependency of the tool: run this in a venv of its own and commit the table,

    python -m venv /work/venv-xray && /work/venv-xray/bin/pip install xraydb
    /work/venv-xray/bin/python scripts/make_xray_lines.py

which rewrites src/tarnex/deconvolve/identify/xray_lines.txt (or the path given).
"""

from __future__ import annotations

import importlib.metadata
import os
import pathlib

import xraydb

from table_file import write_table

TABLE = pathlib.Path(__file__).resolve().parent.parent / "src/tarnex/deconvolve/identify/xray_lines.txt"

# Elements from sodium (Kα 1.04 keV, the lightest a silicon drift detector's window passes) to
# uranium, but those with no stable or long-lived isotope, which no sample holds.
FIRST_Z, LAST_Z = 11, 92
UNSTABLE = {"Tc", "Pm", "Po", "At", "Rn", "Fr", "Ra", "Ac", "Pa"}
# Lines outside these energies (keV) are seen by no X-ray spectrometer the tool reads.
LOWEST_KEV, HIGHEST_KEV = 1.0, 120.0
# An element's lines weaker than this share of its strongest one of the same shell (K or L)
# are left out: the L lines of a heavy element are what a spectrum shows when its K lines lie
# beyond the excitation.
KEEP_FRACTION = 0.02
# Lines of one element closer than this (keV) are one row: no detector separates them.
MERGE_KEV = 0.002
# Subshells from the outermost, whose absorption shares follow from their jump ratios.
LEVELS = ("L3", "L2", "L1", "K")


def absorption_shares(element):
    """{level: share of the absorption above the K edge taken by that subshell}."""
    shares, remaining = {}, 1.0
    for level in reversed(LEVELS):
        jump = xraydb.xray_edge(element, level).jump_ratio
        share = remaining * (jump - 1.0) / jump if jump > 1.0 else 0.0
        shares[level] = share
        remaining -= share
    return shares


def element_lines(element):
    """[(energy keV, intensity, label)] of one element's K and L lines, merged and cut."""
    shares = absorption_shares(element)
    lines = []
    for level in LEVELS:
        yield_ = xraydb.xray_edge(element, level).fyield
        for label, line in xraydb.xray_lines(element, level).items():
            energy = line.energy / 1000.0
            if LOWEST_KEV <= energy <= HIGHEST_KEV:
                lines.append((energy, shares[level] * yield_ * line.intensity, label))
    lines.sort()
    return [line for shell in ("K", "L") for line in _kept([li for li in lines if li[2].startswith(shell)])]


def _kept(lines):
    """Lines of one shell, by energy, merged where no detector separates them and cut."""
    merged = []
    for energy, intensity, label in lines:
        if merged and energy - merged[-1][0] <= MERGE_KEV:
            e0, i0, l0 = merged[-1]
            merged[-1] = ((e0 * i0 + energy * intensity) / (i0 + intensity), i0 + intensity, f"{l0},{label}")
        else:
            merged.append((energy, intensity, label))
    strongest = max((i for _, i, _ in merged), default=0.0)
    return [line for line in merged if line[1] >= KEEP_FRACTION * strongest and line[1] > 0.0]


def row(energy, name, intensity, label):
    return f"{energy:>11.4f} {'':>8}  {name:<13} {intensity:>8.4g}  # {label}"


def header():
    version = importlib.metadata.version("xraydb")
    database = xraydb.get_xraydb().get_version().splitlines()[0]
    return f"""\
# X-ray fluorescence lines, written by scripts/make_xray_lines.py: do not edit by hand.
# source: xraydb {version} ({database}): line energies and each subshell's line
#   intensities, fluorescence yields and edge jump ratios (Elam, Ravel and Sieber).
# columns: energy keV, energy uncertainty keV (none given), element, chance per photon absorbed
#   above its K edge (subshell share by jump ratio x fluorescence yield x line share; no
#   cascades), the line's name after the '#'.
# selection: Z {FIRST_Z} to {LAST_Z} but {", ".join(sorted(UNSTABLE))} (no stable isotope), K and L lines from {LOWEST_KEV:g} to {HIGHEST_KEV:g} keV of at least
#   {KEEP_FRACTION:g} of the element's strongest of the same shell, lines within {MERGE_KEV * 1000:g} eV merged.
"""


def table():
    rows = []
    for z in range(FIRST_Z, LAST_Z + 1):
        element = xraydb.atomic_symbol(z)
        if element in UNSTABLE:
            continue
        rows += [(energy, element, intensity, label) for energy, intensity, label in element_lines(element)]
    rows.sort(key=lambda r: (r[0], r[1]))
    return header() + "".join(row(*r) + "\n" for r in rows)


def main():
    write_table(__doc__.splitlines()[0], TABLE, table, header)


if __name__ == "__main__":
    main()
