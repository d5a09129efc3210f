"""The evaluation command: which lines a run's peaks find, and its table over a manifest of
simulated spectra whose lines are known."""

from __future__ import annotations

import json
import os
import shlex
import subprocess
import sys

import numpy as np
import pytest

from spectrum_writers import CALIBRATION, LINES, chn_bytes, gamma_spectrum, shape_in_channels, spe_bytes
from toolrun import ROOT, tool_command, tool_env

if str(ROOT) not in sys.path:
    sys.path.append(str(ROOT))  # the benchmarks package, last so that it shadows nothing
from benchmarks import evaluate, tool_report  # noqa: E402

ROW = {"position": 100.0, "fwhm": 1.0, "area": 10.0}


def _at(position):
    return {**ROW, "position": position}


@pytest.mark.parametrize("info, expected", [
    pytest.param({"peaks": [{"measured": _at(100.0), "deconvolved": _at(100.2), "listed": True}]},
                 [(100.0, 100.2)], id="paired row: one peak, two positions"),
    pytest.param({"peaks": [{"measured": None, "deconvolved": _at(123.1)}, {"measured": _at(50.0), "deconvolved": None}]},
                 [(123.1,), (50.0,)], id="rows with one side only"),
    pytest.param({"peaks": [{"measured": {**_at(1296.683), "mz": 1296.638}, "deconvolved": _at(1296.674)}]},
                 [(1296.683, 1296.638, 1296.674)], id="mass peak read at its apex: that m/z too"),
    pytest.param({"peaks": [{"measured": {**_at(500.0), "mz": 500.0}}]}, [(500.0,)], id="m/z the fitted position"),
    pytest.param({"peaks": [_at(7.0), _at(9.0)]}, [(7.0,), (9.0,)], id="flat list of peaks"),
    pytest.param({"peaks": {"measured": [_at(1.0)], "deconvolved": [_at(1.1), _at(2.0)]}},
                 [(1.0,), (1.1,), (2.0,)], id="lists kept by kind"),
    pytest.param({"peaks": [{"measured": {"position": None}}, {"deconvolved": {"position": True}}, "x", 3]},
                 [], id="no usable position"),
    pytest.param({}, [], id="no peaks key"),
])
def test_reported_peaks_reads_each_json_layout(info, expected):
    assert tool_report.reported_peaks(info) == expected


@pytest.mark.parametrize("peaks, found, unmatched", [
    ([(100.0, 100.2)], [True, False], 0),
    ([(101.0,)], [True, False], 0),  # exactly at the tolerance
    ([(101.01,)], [False, False], 1),
    ([(99.0, 149.5)], [True, True], 0),  # the deconvolved position finds the second line
    ([(130.0,), (150.4,), (300.0, 301.0)], [False, True], 2),
    ([], [False, False], 0),
])
def test_lines_found_within_their_tolerance(peaks, found, unmatched):
    lines = [(100.0, 1.0), (150.0, 0.5)]
    assert evaluate.found_lines(lines, peaks) == found
    assert evaluate.unmatched_peaks(lines, peaks) == unmatched


def test_error_line_is_the_tools_own():
    stderr = ("tarnex-deconvolve: warning: the FWHM is narrower than one sample\n"
              "tarnex-deconvolve: error: x.spe: empty file\n")
    assert evaluate.error_line(stderr) == "tarnex-deconvolve: error: x.spe: empty file"
    assert evaluate.warning_lines(stderr) == ["tarnex-deconvolve: warning: the FWHM is narrower than one sample"]
    assert evaluate.error_line("Traceback\nKeyError: 'x'\n") == "KeyError: 'x'"


# A run's JSON as the tool prints it, cut to what the evaluation reads: a quadratic calibration,
# peaks in keV, and names the way the tool groups them (nuclides, an X-ray group).
RUN_JSON = {"unit": "keV", "samples": 1024, "calibration": [2.0, 0.5, 1e-4],
            "peaks": [{"measured": _at(2.0 + 0.5 * 100 + 1e-4 * 100**2), "deconvolved": None},
                      {"measured": _at(661.7), "deconvolved": _at(661.5)}],
            "gamma": {"found": [{"name": "Cs-137"}, {"name": "Tl-201"}, {"name": "Pb-Kx"}]}}


@pytest.mark.parametrize("manifest, missed, unnamed, wrong", [
    pytest.param({"lines": [[53.0, 0.5], [661.66, 1.0]], "nuclides": ["Cs-137"]}, [], [], [],
                 id="keV lines, a nuclide named"),
    pytest.param({"lines": [[100.0, 0.5], [300.0, 0.5]], "calibrated": False}, [(300.0, 0.5)], [], [],
                 id="lines in channels found through the calibration"),
    pytest.param({"lines": [[53.0, 0.5]], "calibrated": False}, [(53.0, 0.5)], [], [],
                 id="a channel line is not matched in keV"),
    pytest.param({"nuclides": ["Ra-226|Cs-137", "Am-241"], "elements": ["Pb", "Cu"], "not_nuclides": ["Tl-201", "Cd-109"]},
                 [], ["Am-241", "Cu"], ["Tl-201"], id="alternatives, elements by their X-ray group, wrong names"),
    pytest.param({"nuclides": ["Pb-214"], "elements": ["Cs"]}, [], ["Pb-214", "Cs"], [],
                 id="an X-ray group is no nuclide, a nuclide no element"),
])
def test_run_judged_against_its_manifest_entry(manifest, missed, unnamed, wrong):
    entry = evaluate.manifest_entry({"file": "x.spe", "kind": "nai", **manifest})
    run = evaluate.ToolRun(0, 0.1, json.dumps(RUN_JSON), "")
    result = evaluate.evaluate_run(entry, run, 0.1)
    assert (result.missed, result.unnamed, result.wrongly_named) == (missed, unnamed, wrong)
    assert result.right == (not missed and not unnamed and not wrong)


ABSENT = (1000.0, 1.0)  # no line of the simulation lies there
KEPT = (LINES[1][0], LINES[4][0])  # the lines the second file lists


def _write_directory(folder):
    """Two simulated germanium spectra with their resolution stated, a truncated file, and their manifest."""
    first, second = gamma_spectrum(seed=13), gamma_spectrum(seed=5)
    shape = shape_in_channels()
    (folder / "a.spe").write_bytes(spe_bytes(first.counts, live=first.live, real=first.real, mca_cal=CALIBRATION,
                                             shape_cal=shape))
    (folder / "b.chn").write_bytes(chn_bytes(second.counts, live=second.live, real=second.real, energy=CALIBRATION,
                                             shape=shape))
    (folder / "c.spe").write_bytes(spe_bytes(first.counts, mca_cal=CALIBRATION)[:3000])
    manifest = {"files": [
        {"file": "a.spe", "lines": [[position, 1.0] for position, _ in LINES] + [list(ABSENT)]},
        {"file": "b.chn", "lines": [[position, 1.0] for position in KEPT] + [list(ABSENT)]},
        {"file": "c.spe", "lines": [[LINES[0][0], 1.0]]},
    ]}
    (folder / "manifest.json").write_text(json.dumps(manifest))


def _table_rows(stdout):
    """{file: (exit, found, missed, unmatched)} from the printed table of files; for "all", exit
    is the count that exited 0."""
    rows = {}
    for line in stdout.split("\n\n", 1)[0].splitlines():
        cells = line.split()
        if cells and cells[0] in ("a.spe", "b.chn", "c.spe"):
            rows[cells[0]] = (cells[1], cells[-6], cells[-5], cells[-4])
        if cells[:2] == ["all", "3"]:
            rows["all"] = (cells[3], cells[-6], cells[-5], cells[-4])
    return rows


def _notes(stdout):
    """{file: its note lines} from the details under the table."""
    notes, current = {}, None
    for line in stdout.split("\n\n")[1].splitlines():
        if line.startswith("  "):
            notes[current].append(line.strip())
        elif line.endswith(":"):
            current = line[:-1]
            notes[current] = []
    return notes


@pytest.mark.timeout(300)
def test_table_counts_found_and_missed_lines(tmp_path):
    _write_directory(tmp_path)
    tool = shlex.join(tool_command())
    done = subprocess.run([sys.executable, str(ROOT / "benchmarks" / "evaluate.py"), str(tmp_path), "--tool", tool],
                          capture_output=True, text=True, env=tool_env(), timeout=280)
    assert done.returncode == 0, done.stderr
    rows = _table_rows(done.stdout)
    lines = len(LINES)
    assert rows["a.spe"] == ("0", f"{lines}/{lines + 1}", "1", f"0/{lines}")
    # Every simulated line is reported; those the manifest leaves out match none of its lines.
    assert rows["b.chn"] == ("0", f"{len(KEPT)}/{len(KEPT) + 1}", "1", f"{lines - len(KEPT)}/{lines}")
    assert rows["c.spe"] == ("1", "0/1", "1", "0/0")
    assert rows["all"] == ("2", f"{lines + len(KEPT)}/{lines + len(KEPT) + 3}", "3",
                           f"{lines - len(KEPT)}/{2 * lines}")
    notes = _notes(done.stdout)
    assert notes["c.spe"][0].startswith(f"error: tarnex-deconvolve: error: {os.path.join(tmp_path, 'c.spe')}: ")
    assert notes["c.spe"][-1] == f"missed: {LINES[0][0]:g}"
    for name in ("a.spe", "b.chn"):
        assert notes[name][-1] == f"missed: {ABSENT[0]:g}"


def test_peer_is_skipped_in_one_line_without_pyopenms(tmp_path):
    # A pyopenms that fails to import stands for an environment without it.
    (tmp_path / "pyopenms.py").write_text("raise ImportError('not installed here')\n")
    env = dict(tool_env(), PYTHONPATH=os.pathsep.join([str(tmp_path), tool_env()["PYTHONPATH"]]))
    done = subprocess.run([sys.executable, str(ROOT / "benchmarks" / "peer_pick.py"), str(tmp_path / "pyopenms.py")],
                          capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [f"peer_pick.py: skipped, pyopenms is not importable by {sys.executable!r}"]


# ---------------------------------------------------------------------------------- the simulated corpus

from benchmarks import detector_corpus, evaluate_corpus  # noqa: E402

SEED = 11


@pytest.mark.parametrize("kind", list(detector_corpus.KINDS))
def test_corpus_truth_is_consistent(kind):
    spectrum = detector_corpus.simulate(kind, 0, SEED)
    assert spectrum.expected.sum() == pytest.approx(spectrum.total, rel=1e-9)
    assert abs(spectrum.counts.sum() - spectrum.total) < 5.0 * np.sqrt(spectrum.total)
    # The strongest line inside the axis holds its area within +-1 FWHM of its channel: its
    # position, width and area are on the channels the counts are.
    inside = [line for line in spectrum.lines if 3 * line.fwhm < line.channel < spectrum.channels - 3 * line.fwhm]
    line = max(inside, key=lambda item: item.area)
    window = slice(int(line.channel - line.fwhm), int(line.channel + line.fwhm) + 1)
    assert spectrum.expected[window].sum() >= 0.95 * line.area
    assert detector_corpus.spe_text(spectrum) == detector_corpus.spe_text(detector_corpus.simulate(kind, 0, SEED))


def test_corpus_subset_draws_the_same_spectra():
    kinds = list(detector_corpus.KINDS)
    chosen = evaluate_corpus.corpus(6, [kinds[4], kinds[1]])
    assert chosen == [(kinds[4], 0), (kinds[1], 0), (kinds[4], 1), (kinds[1], 1), (kinds[4], 2), (kinds[1], 2)]
    assert set(chosen) <= set(evaluate_corpus.corpus(48, kinds))


def _truthful_run(spectrum, extra=(), law=None, first=None):
    """The JSON of a run that reports every feature inside the axis where it is, on the true law."""
    energies = [float(spectrum.energy(line.channel)) for line in spectrum.lines + spectrum.features
                if 0 <= line.channel <= spectrum.channels - 1]
    a, b, c = spectrum.law if law is None else law
    found = [{"name": first}] if first else []
    return json.dumps({"unit": "keV", "samples": spectrum.channels, "calibration": list(spectrum.calibration),
                       "resolution": {"law": "detector", "A": a, "B": b, "C": c},
                       "peaks": [{"measured": _at(e), "deconvolved": None} for e in [*energies, *extra]],
                       "gamma": {"found": found}})


def test_corpus_judge_scores_what_a_run_reports():
    spectrum = detector_corpus.simulate("germanium", 2, SEED)
    spectrum.file_calibration = spectrum.calibration
    source = spectrum.sources[0].name
    asked = evaluate_corpus.judge(spectrum, 0, _truthful_run(spectrum, first=source), "")
    assert asked.asked > 0 and asked.found == asked.asked and asked.false_peaks == 0
    assert asked.law_error == pytest.approx(0.0, abs=1e-12) and not asked.refused
    assert (asked.wrong_first, asked.named) == (False, len(spectrum.sources) == 1)
    # A peak far from everything simulated is false; a law 10 % broad is 10 % off; a nuclide the
    # source does not hold is a wrong first name.
    simulated = np.array([line.channel for line in spectrum.lines + spectrum.features])
    channels = np.arange(spectrum.channels // 4, spectrum.channels * 3 // 4, dtype=np.float64)
    farthest = channels[np.argmax(np.min(np.abs(channels[:, None] - simulated[None, :]), axis=1))]
    assert np.min(np.abs(simulated - farthest)) > 3 * spectrum.fwhm_channels(farthest)
    a, b, c = spectrum.law
    off = evaluate_corpus.judge(spectrum, 0, _truthful_run(spectrum, extra=[float(spectrum.energy(farthest))],
                                                           law=(1.21 * a, 1.21 * b, 1.21 * c), first="Tc-99m"), "")
    assert off.false_peaks == 1 and off.law_error == pytest.approx(0.1)
    assert off.wrong_first and off.wrong_names == ["Tc-99m"] and off.named is False
    refused = evaluate_corpus.judge(spectrum, 1, "", "tarnex-deconvolve: error: x.Spe: no law\n")
    assert refused.refused and refused.found == 0 and refused.error == "tarnex-deconvolve: error: x.Spe: no law"


@pytest.mark.timeout(300)
def test_corpus_command_runs_the_tool_on_a_subset():
    tool = shlex.join(tool_command())
    done = subprocess.run([sys.executable, str(ROOT / "benchmarks" / "evaluate_corpus.py"), "--n", "3", "--kinds", "bgo,NaI",
                           "--jobs", "2", "--tool", tool, "--json"], capture_output=True, text=True, env=tool_env(), timeout=280)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert [(s["kind"], s["index"]) for s in report["scores"]] == [("BGO", 0), ("NaI", 0), ("BGO", 1)]
    assert list(report["kinds"]) == ["BGO", "NaI"] and report["all"]["spectra"] == 3
    assert report["all"]["found"] == sum(s["found"] for s in report["scores"]) <= report["all"]["lines"]
