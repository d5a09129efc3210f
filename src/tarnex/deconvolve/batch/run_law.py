"""The resolution law of a whole mzML run, settled once before its scans are analysed.

The scans of one mzML file come from one instrument and method, so they share its law; the
estimate from a scan's peaks costs most of that scan's analysis, and the laws of single scans
differ only by the noise of their few peaks. So the law is estimated from the first LAW_SCANS
selected scans of the file that give one (looking at no more than LAW_TRIES), and of their
laws the run keeps the one that explains the peaks of all of them best (the least median
relative width residual): one odd scan does not set it. Every scan of the file is then
analysed with that law (a RunLaw, reported with the scans it came from and the --fwhm value
that gives a single run the same law, hence the same bits), unless the scan's own strongest
peaks contradict it (resolution.choose.checked): then the scan takes the law its single run
would estimate, with a warning naming it. Where none of those scans gives a
law, each scan estimates its own, as a single run would. A law given by --k or --fwhm (auto
included: each scan's own) is left alone, and detector files, each its own measurement, keep
their own laws.
"""

from __future__ import annotations

import io
import itertools
import warnings
from collections.abc import Iterable, Iterator
from dataclasses import replace

import numpy as np

from tarnex.deconvolve.batch.scans import Item, Scan, ScanAt, read_scan_at
from tarnex.deconvolve.runtime.errors import ToolError
from tarnex.deconvolve.load import load
from tarnex.deconvolve.spectra.medians import median
from tarnex.deconvolve.runtime.progress import Progress
from tarnex.deconvolve.resolution.choose import estimate, fitted_law
from tarnex.deconvolve.resolution.fit import ResolutionFit
from tarnex.deconvolve.resolution.laws import DetectorLaw, HeldFlat, Law, PowerLaw, RunLaw, TableLaw
from tarnex.deconvolve.resolution.option import law_option
from tarnex.deconvolve.settings import Settings

LAW_SCANS = 3
GIVEN = (DetectorLaw, PowerLaw, HeldFlat, TableLaw)  # the laws --fwhm gives (auto aside)
LAW_TRIES = 10


def settles_laws(settings: Settings) -> bool:
    """Whether a batch with these settings settles each run's law (no law given)."""
    return settings.k is None and settings.fwhm is None


def with_run_laws(items: Iterable[Item], settings: Settings) -> Iterator[Item]:
    """The items, each scan of an mzML run carrying its run's law; lazily, a file at a time,
    holding no more than LAW_TRIES items back while the law is settled. A law given by --k or
    --fwhm is checked against the peaks of each run's first scan only: the run's scans share it."""
    if not settles_laws(settings):
        if settings.k is None and not isinstance(settings.fwhm, GIVEN):
            yield from items
            return
        for _, group in itertools.groupby(items, key=lambda item: item.source):
            yield next(group)
            yield from (_unchecked(item) for item in group)
        return
    for _, group in itertools.groupby(items, key=lambda item: item.source):
        first = list(itertools.islice(group, LAW_TRIES))
        law = settle_law(settings, first)
        for item in itertools.chain(first, group):
            yield _with_law(item, law)


def _unchecked(item: Item) -> Item:
    """A scan of a run whose given law another scan checks."""
    return replace(item, checks_law=False) if isinstance(item, Scan | ScanAt) and item.header is not None else item


def _with_law(item: Item, law: RunLaw | None) -> Item:
    if law is None or not isinstance(item, Scan | ScanAt) or item.header is None:
        return item
    return replace(item, law=law)


def settle_law(settings: Settings, items: Iterable[Item]) -> RunLaw | None:
    """The run's law from the first of its mzML scans that give one, or None."""
    fits: list[tuple[Scan, ResolutionFit]] = []
    for item in items:
        scan = read_scan_at(item) if isinstance(item, ScanAt) else item
        if not isinstance(scan, Scan) or scan.header is None:
            continue
        fit = _fit(settings, scan)
        if fit is not None:
            fits.append((scan, fit))
            if len(fits) == LAW_SCANS:
                break
    if not fits:
        return None
    laws = [fitted_law(fit) for _, fit in fits]
    best = min(range(len(fits)), key=lambda at: _misfit(laws[at], fits))
    option = law_option(laws[best])
    if option is None:
        return None
    scan = fits[best][0]
    assert scan.header is not None
    among = [s.index for s, _ in fits]
    origin = f"spectrum {scan.index} ({scan.header.native_id})" if scan.header.native_id else f"spectrum {scan.index}"
    if len(fits) > 1:
        origin += f", the best of spectra {', '.join(map(str, among))}"
    return RunLaw(laws[best], origin, {"index": scan.index, "native_id": scan.header.native_id, "among": among},
                  option)


def _fit(settings: Settings, scan: Scan) -> ResolutionFit | None:
    """The law fitted to one scan's peaks as its single run would load it, or None."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            loaded = load(replace(settings, input=scan.source, spectrum=None), io.BytesIO(), Progress(io.StringIO()),
                          scan.spectrum)
            fit = estimate(loaded.x, loaded.y, loaded.spectrum, loaded.parts())
    except ToolError:
        return None
    return fit if isinstance(fit, ResolutionFit) else None


def _misfit(law: Law, fits: list[tuple[Scan, ResolutionFit]]) -> float:
    """The median relative residual of the law over the peaks every scan's fit kept."""
    positions = np.array([peak.position for _, fit in fits for peak in fit.peaks])
    widths = np.array([peak.fwhm for _, fit in fits for peak in fit.peaks])
    return float(median(np.abs(law.fwhm(positions) / widths - 1.0)))
