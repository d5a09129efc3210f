"""The scan-by-scan evaluation's judgement: peaks matched within 2 ppm one to one, and the charge
an isotope spacing implies, on made-up peak lists whose answers are known."""

from __future__ import annotations

import sys

import pytest

from toolrun import ROOT

if str(ROOT) not in sys.path:
    sys.path.append(str(ROOT))  # the benchmarks package, last so that it shadows nothing
from benchmarks import evaluate_scans  # noqa: E402

C13 = evaluate_scans.ISOTOPE_SPACING


def _at_ppm(position, shift):
    return position * (1.0 + shift * 1e-6)


@pytest.mark.parametrize("first, second, pairs", [
    pytest.param([500.0], [_at_ppm(500.0, 1.9)], [(0, 0)], id="within 2 ppm"),
    pytest.param([500.0], [_at_ppm(500.0, 2.1)], [], id="just outside"),
    pytest.param([500.0, 500.0005], [_at_ppm(500.0, 0.5)], [(1, 0)], id="the nearer of two takes the one peak"),
    pytest.param([500.0], [_at_ppm(500.0, -1.5), _at_ppm(500.0, 0.3)], [(0, 1)], id="one peak takes the nearer of two"),
    pytest.param([300.0, 900.0], [_at_ppm(300.0, -1.0), _at_ppm(900.0, 1.0)], [(0, 0), (1, 1)], id="ppm scales with m/z"),
    pytest.param([], [500.0], [], id="nothing to match"),
])
def test_peaks_match_one_to_one_within_2_ppm(first, second, pairs):
    assert evaluate_scans.match_peaks(first, second) == pairs


def _envelope(mono, charge, count):
    return [mono + k * C13 / charge for k in range(count)]


@pytest.mark.parametrize("positions, implied", [
    pytest.param(_envelope(470.832, 2, 3), [2, 2, 2], id="charge 2: its 1.0034 spacing too, the higher wins"),
    pytest.param(_envelope(470.832, 2, 3)[::2], [1, 1], id="every other peak of it: charge 1"),
    pytest.param(_envelope(678.3825, 10, 3), [10, 10, 10], id="charge 10"),
    pytest.param([470.832, 470.832 + C13 / 2 + 0.003], [None, None], id="off the spacing by 6 ppm"),
    pytest.param(_envelope(500.0, 3, 2) + [900.0], [3, 3, None], id="a lone peak has none"),
])
def test_charge_implied_by_isotope_spacing(positions, implied):
    assert evaluate_scans.charges_by_spacing(sorted(positions)) == implied


@pytest.mark.parametrize(("apart_fwhm", "ratio", "beside"), [(2.9, 45.0, 1), (2.9, 5.0, 0), (6.0, 45.0, 0)])
def test_a_missed_peak_beside_a_far_taller_one_is_counted_apart(apart_fwhm, ratio, beside):
    # an FT sidelobe: 2.9 FWHM below a peak 45 times as intense; a shoulder of a fifth, or a
    # peak six FWHM away, is a peak of its own
    fwhm = 0.01
    peer = {"mz": [810.4155 - apart_fwhm * fwhm, 810.4155], "signal_to_noise": [18.0, 800.0], "points": [5, 9],
            "fwhm": [fwhm, fwhm], "intensity": [1e6 / ratio, 1e6]}
    result = evaluate_scans.compare_scan([evaluate_scans.ToolPeak(810.4155, 2)], peer)
    assert (result.strong_missed_wide, result.strong_missed_beside) == (1, beside)


@pytest.mark.parametrize(("spacing", "partnered", "by_chance"), [(C13 / 3, 1, 0.0), (0.95 * C13 / 3, 0, 0.5),
                                                                  (0.3, 0, 0.0)])
def test_a_missed_peak_with_an_isotope_partner_is_counted_against_chance(spacing, partnered, by_chance):
    # a peer peak the tool misses, with another (which the tool finds) an isotope spacing of
    # charge 3 above it, 5 % short of one (what chance leaves), or no spacing at all
    peer = {"mz": [700.0, 700.0 + spacing], "signal_to_noise": [10.0, 10.0], "points": [6, 6],
            "fwhm": [0.01, 0.01], "intensity": [1e4, 1e4]}
    result = evaluate_scans.compare_scan([evaluate_scans.ToolPeak(700.0 + spacing, None)], peer)
    assert result.strong_missed_wide == 1
    assert (result.strong_missed_partnered, result.strong_missed_by_chance) == (partnered, by_chance)


def test_a_scan_compared_counts_missed_strong_peaks_and_charge_verdicts():
    # the peer picks a charge-2 envelope and two small peaks; the tool finds the envelope's first
    # and third peaks as charge 1 and skips its second, and finds neither small peak
    envelope = _envelope(470.832, 2, 3)
    peer = {"mz": envelope + [480.0, 490.0], "signal_to_noise": [40.0, 60.0, 20.0, 5.0, 2.0],
            "points": [7, 8, 6, 2, 6], "fwhm": [0.009] * 5, "intensity": [4e5, 6e5, 2e5, 5e4, 2e4]}
    tool = [evaluate_scans.ToolPeak(_at_ppm(envelope[0], 0.4), 1), evaluate_scans.ToolPeak(envelope[2], 1),
            evaluate_scans.ToolPeak(485.0, None)]
    result = evaluate_scans.compare_scan(tool, peer)
    assert (result.tool_peaks, result.peer_peaks, result.matched) == (3, 5, 2)
    assert result.abs_ppm == pytest.approx([0.4, 0.0], abs=1e-6)
    # strong: the envelope's three (480.0 has 2 points, 490.0 S/N 2); the middle one is missed
    assert (result.strong, result.strong_missed, result.strong_missed_wide) == (3, 1, 1)
    assert result.strong_missed_beside == 0  # its neighbours are half an m/z away
    # spacing is judged among matched peaks only: the pair left is one C13 spacing apart, charge 1
    assert result.charges == {"agree": 2}


@pytest.mark.parametrize("tool, implied, verdict", [
    (2, 2, "agree"), (1, 2, "lower"), (3, 2, "higher"), (None, 2, "none"), (2, None, None),
])
def test_charge_verdict(tool, implied, verdict):
    assert evaluate_scans.charge_verdict(tool, implied) == verdict


def test_copies_agree_on_the_shift_undone():
    reference = evaluate_scans.ToolScan([evaluate_scans.ToolPeak(400.0, 2), evaluate_scans.ToolPeak(800.0, 1)])
    factor = 1.0 + 1.5e-6  # beyond 2 ppm only if the shift were counted twice
    shifted = evaluate_scans.ToolScan([evaluate_scans.ToolPeak(400.0 * factor * (1 + 1.5e-6), 2),
                                       evaluate_scans.ToolPeak(800.0 * factor, 2)])
    found = evaluate_scans.agreement(reference, shifted, factor)
    assert (found.peaks, found.matched, found.same_charge) == (2, 2, 1)
