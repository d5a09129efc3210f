"""What the command line asks of one run, once parsed."""

from __future__ import annotations

from dataclasses import dataclass

from tarnex.deconvolve.peaks.peak import DEFAULT_SIGNIFICANCE
from tarnex.deconvolve.resolution.laws import GivenLaw, RunLaw

# The text lists this many of the most significant peaks unless told (--top N, --all).
DEFAULT_TOP = 20


@dataclass(frozen=True, kw_only=True)
class Settings:
    input: str | None  # None: the synthetic spectrum
    k: float | None  # None: not given
    iterations: int
    sensitivity: str | None
    output: str | None
    plot: str | None
    json: bool
    force: bool
    fwhm: GivenLaw | RunLaw | None = None  # None: not given; a RunLaw: the law a batch settled for the run
    # Whether --k or --fwhm is checked against the peaks: in a batch, once a run (its first scan).
    check_law: bool = True
    spectrum: str | None = None
    significance: float = DEFAULT_SIGNIFICANCE
    lines: str | None = None  # --lines FILE
    recalibrate: bool = False
    top: int | None = DEFAULT_TOP  # None: every peak
    background: str | None = None  # a spectrum file, "own" (the input's), or None: none subtracted
    # A batch (several spectra or inputs); input is then None and these say what to read and write.
    inputs: tuple[str, ...] = ()  # the INPUT arguments: files, folders, patterns
    peaks: str | None = None  # --peaks FILE: the combined peak table
    centroids: bool = False  # --centroids: each scan's peak list after its profile in --output
    jobs: int | None = None  # --jobs N; None: one worker a usable core
