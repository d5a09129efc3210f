"""The resolution law a batch settles once for an mzML run, from its first scans."""

from __future__ import annotations

import io
from dataclasses import replace

import spectrum_writers
from spectrum_writers import MzMLSpectrum, mzml_bytes, orbitrap_profile

from tarnex.deconvolve.batch.analysis import Job, analyse_scan
from tarnex.deconvolve.batch.run_law import settle_law, with_run_laws
from tarnex.deconvolve.batch.scans import ScanAt, read_scan_at, readable_scans
from tarnex.deconvolve.batch.selection import parse_selection
from tarnex.deconvolve.app.cli import settings_from
from tarnex.deconvolve.load import load
from tarnex.deconvolve.runtime.progress import Progress
from tarnex.deconvolve.resolution.choose import estimate, fitted_law

ORBITRAP_K = spectrum_writers.ORBITRAP_K


def run_of(tmp_path, monkeypatch, widths):
    """The items of an mzML run whose scan i has peaks `widths[i]` times the usual width."""
    spectra = []
    for scan, width in enumerate(widths):
        monkeypatch.setattr(spectrum_writers, "ORBITRAP_K", ORBITRAP_K * width)
        profile = orbitrap_profile(seed=20 + scan)
        spectra.append(MzMLSpectrum(profile.mz, profile.intensity, "profile", 1, scan + 1))
    monkeypatch.setattr(spectrum_writers, "ORBITRAP_K", ORBITRAP_K)
    path = tmp_path / "run.mzML"
    path.write_bytes(mzml_bytes(spectra, intensity_dtype="<f8", indexed=True))
    return list(readable_scans([str(path)], parse_selection("all")))


def own_law(settings, item):
    """The law a scan's single run would estimate from its own peaks."""
    scan = read_scan_at(item)
    loaded = load(replace(settings, input=scan.source), io.BytesIO(), Progress(io.StringIO()), scan.spectrum)
    return fitted_law(estimate(loaded.x, loaded.y, loaded.spectrum, loaded.parts()))


def test_one_odd_scan_among_the_first_does_not_set_the_run_law(tmp_path, monkeypatch):
    items = run_of(tmp_path, monkeypatch, [1.6, 1.0, 1.0, 1.0])
    settings = settings_from([])
    law = settle_law(settings, items)
    assert law.estimated_from["among"] == [0, 1, 2] and law.estimated_from["index"] in (1, 2)
    assert law.law == own_law(settings, items[law.estimated_from["index"]])
    assert law.law != own_law(settings, items[0])
    # Every scan of the run carries it, those it was estimated from and the others alike.
    carried = list(with_run_laws(items, settings))
    assert len(carried) == 4 and all(isinstance(item, ScanAt) and item.law == law for item in carried)


def test_a_law_given_on_the_command_line_is_left_alone(tmp_path, monkeypatch):
    items = run_of(tmp_path, monkeypatch, [1.0, 1.0])
    for given in (["--fwhm", "auto"], ["--fwhm", "power:3e-6,1.5"], ["--k", "1e-4"]):
        assert all(item.law is None for item in with_run_laws(items, settings_from(given)))


def test_a_scan_whose_peaks_contradict_the_run_law_gets_its_own(tmp_path, monkeypatch):
    items = run_of(tmp_path, monkeypatch, [1.0, 1.0, 1.0, 4.0])
    settings = settings_from([])
    outcomes = [analyse_scan(Job(settings), item) for item in with_run_laws(items, settings)]
    sources = [outcome.info["resolution"]["source"] for outcome in outcomes]
    assert sources == ["run", "run", "run", "auto"]
    odd = outcomes[3]
    # The law its single run estimates, to the bit.
    assert own_law(settings, items[3]).as_dict().items() <= odd.info["resolution"].items()
    said = [note for note in odd.notes if "the run's law" in note]
    assert len(said) == 1 and said[0].startswith(f"{odd.name}: the run's law (estimated from spectrum ")
    assert said[0].endswith(": the scan's own law fitted to its peaks is used instead")
    assert not any("the run's law" in note for outcome in outcomes[:3] for note in outcome.notes)


def test_a_given_law_is_checked_once_a_run(tmp_path, monkeypatch):
    items = run_of(tmp_path, monkeypatch, [1.0, 1.0, 1.0])
    # Four times the scans' widths: every scan's peaks contradict it.
    settings = settings_from(["--fwhm", f"power:{4.0 * ORBITRAP_K!r},1.5"])
    outcomes = [analyse_scan(Job(settings), item) for item in with_run_laws(items, settings)]
    said = [[note for note in outcome.notes if "--fwhm" in note] for outcome in outcomes]
    assert [len(notes) for notes in said] == [1, 0, 0] and said[0][0].startswith(outcomes[0].name)
    assert all(outcome.info["resolution"]["source"] == "--fwhm" for outcome in outcomes)
    alone = [analyse_scan(Job(settings), item) for item in items]  # each scan checked, as its single run is
    assert all(len([note for note in outcome.notes if "--fwhm" in note]) == 1 for outcome in alone)
    assert [outcome.info["peaks"] for outcome in alone] == [outcome.info["peaks"] for outcome in outcomes]
