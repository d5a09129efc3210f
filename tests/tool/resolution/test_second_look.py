"""The law of a detector spectrum whose first look rests on thin evidence: the robust second
look is taken too, and the law all the peaks of both looks agree with best is kept."""

from __future__ import annotations

import numpy as np
import pytest

from tarnex.deconvolve.peaks.peak import Peak
from tarnex.deconvolve.resolution import estimate as res
from tarnex.deconvolve.resolution.families import MASS_FAMILIES


def peak(position, fwhm, relative_error, significance):
    return Peak(index=0, position=float(position), height=1.0, fwhm=float(fwhm), start=0, stop=1, area=1e4,
                fwhm_sigma=relative_error * fwhm, significance=float(significance))


# A small CsI counter's Th-232 spectrum: the first look's widths follow the low-energy bump, so
# that the strong 238.6 keV line is inside a peak 300 keV wide and only 2614.5 keV is a line;
# the robust ladder's look finds the lines (and the bump of X-rays and backscatter at 50 keV).
FIRST = [peak(144.9, 306.8, 0.0011, 560.0), peak(1575.9, 110.7, 0.0063, 184.0), peak(2190.8, 265.5, 0.0083, 128.0),
         peak(2618.7, 94.3, 0.013, 101.0)]
SECOND = [peak(50.5, 58.5, 0.0009, 2017.0), peak(235.4, 49.1, 0.0014, 744.0), peak(327.3, 54.6, 0.0038, 239.0),
          peak(575.2, 53.5, 0.0065, 148.0), peak(1575.2, 112.4, 0.011, 74.0), peak(2612.8, 127.9, 0.019, 45.0)]


def estimated(monkeypatch, first, second):
    monkeypatch.setattr(res, "find_peaks", lambda *args, **kwargs: list(first))
    monkeypatch.setattr(res, "_robust_search", lambda *args, **kwargs: list(second))
    x = np.linspace(0.0, 3000.0, 1024)
    return res.estimate_resolution(x, np.ones_like(x), family="detector")


def test_a_thin_first_look_gives_way_to_the_law_both_looks_agree_with(monkeypatch):
    alone = res.fit_peaks(FIRST, ("detector",))
    assert alone.thin is not None and len(alone.peaks) == 1
    fit = estimated(monkeypatch, FIRST, SECOND)
    used = [round(p.position) for p in fit.peaks]
    assert len(used) >= 3 and 575 in used and fit.thin is None
    # The lines the first look hid follow the law to within their scintillator's scatter.
    assert abs(float(fit.law.fwhm(575.2)) / 53.5 - 1.0) < 0.15


@pytest.mark.parametrize("second", [FIRST, [], SECOND[4:5]], ids=["the same evidence", "nothing", "one line"])
def test_the_first_look_stands_where_the_second_is_no_better(monkeypatch, second):
    fit = estimated(monkeypatch, FIRST, second)
    alone = res.fit_peaks(FIRST, ("detector",))
    assert fit.law == alone.law and [p.position for p in fit.peaks] == [p.position for p in alone.peaks]


def test_a_mass_law_takes_no_second_look(monkeypatch):
    lines = [peak(mz, 3e-6 * mz**1.5, 0.01, 100.0) for mz in (300.0, 420.0, 650.0, 900.0)]
    monkeypatch.setattr(res, "find_peaks", lambda *args, **kwargs: list(lines))

    def second(*args, **kwargs):
        raise AssertionError("a second look at a mass spectrum")

    monkeypatch.setattr(res, "_robust_search", second)
    x = np.linspace(200.0, 1000.0, 4096)
    assert res.estimate_resolution(x, np.ones_like(x), family="power").family in MASS_FAMILIES
