"""The resolution a run uses: which law, its FWHM on the axis, held below the first positive
position where it has none, and the notes and refusals it gives."""

from __future__ import annotations

import re

import numpy as np
import pytest

import simulated_spectra as sim
from toolrun import PROG, counts_spectrum, run_tool
from tarnex.deconvolve.runtime.errors import UsageError
from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA, module_fwhm
from tarnex.deconvolve.resolution.choose import checked, choose, fwhm_notes
from tarnex.deconvolve.readers.spectrum import Spectrum
from tarnex.deconvolve.resolution.laws import DetectorLaw, TableLaw
from tarnex.utils.numerics.native import deconvolution as dc

UNIFORM = np.linspace(100.0, 2000.0, 4096)


def chosen(x, k=None, fwhm=None):
    return choose(x, np.zeros_like(x), k=k, fwhm=fwhm, spectrum=None, synthetic=False,
                  segments=[slice(0, len(x))], name="in.txt")


def test_the_tools_widths_are_those_of_richardson_lucy_cy():
    x, y = counts_spectrum()
    resolution = chosen(x, k=2e-3)
    assert resolution.held_below is None and resolution.source == "--k"
    offsets, indices, values = dc.build_gaussian_response(x, resolution.sigma)
    assert np.array_equal(dc.ML_EM_cy(y, offsets, indices, values, None, 5),
                          dc.richardson_lucy_cy(x, y, 2e-3, None, 5))


@pytest.mark.parametrize(("x", "first_positive"), [
    (np.arange(6.0), 1.0),  # channel numbers from 0
    (np.arange(-3.0, 4.0) * 0.5, 0.5),  # a calibration with a negative offset
])
@pytest.mark.parametrize("given", ["k", "fwhm"])
def test_a_law_without_width_at_zero_is_held_below_the_first_positive_position(x, first_positive, given):
    # Several samples wide at the first positive position, so a wrong hold shows.
    if given == "k":
        with np.errstate(invalid="ignore"):
            resolution = chosen(x, k=4.0)
        law_fwhm = float(module_fwhm(np.array([first_positive]), 4.0)[0])
    else:
        resolution = chosen(x, fwhm=DetectorLaw(0.0, 16.0, 0.0))
        law_fwhm = float(np.sqrt(16.0 * first_positive))
    below = x < first_positive
    assert resolution.held_below == first_positive
    assert np.all(resolution.fwhm[below] == law_fwhm) and law_fwhm >= 2.0 * (x[1] - x[0])
    assert np.array_equal(resolution.fwhm[~below], resolution.law.fwhm(x[~below]))
    assert np.array_equal(resolution.sigma, resolution.fwhm / FWHM_TO_SIGMA)
    assert resolution.describe().endswith(f"; below {first_positive:g} held at its width there")
    assert resolution.as_dict()["held_below"] == first_positive


def test_a_law_with_width_everywhere_is_not_held():
    resolution = chosen(np.arange(5.0), fwhm=DetectorLaw(1.0, 1.0, 0.0))
    assert resolution.held_below is None and "held_below" not in resolution.as_dict()


@pytest.mark.parametrize("law, x, where", [
    (DetectorLaw(0.0, -1.0, 0.0), [1.0, 2.0], "FWHM nan at position 1.0"),  # negative under the root
    (TableLaw((1.0, 2.0), (1.0, -1.0)), [1.0, 2.0], "FWHM -1.0 at position 2.0"),
])
def test_a_law_without_width_at_a_positive_position_is_refused(law, x, where):
    with pytest.raises(UsageError) as error:
        chosen(np.array(x), fwhm=law)
    assert str(error.value) == f"--fwhm gives {where} ({law.describe()}); widths must be positive"


@pytest.mark.parametrize(("k", "wide", "narrow"), [(1.464e-4, False, False), (1e308, True, False), (0.5, True, False),
                                                   (1e-9, False, True)])
def test_fwhm_notes(k, wide, narrow):
    with np.errstate(over="ignore"):
        notes = fwhm_notes(UNIFORM, module_fwhm(UNIFORM, k), f"--k {k:g}")
    assert [any("wider than the whole axis" in n for n in notes), any("narrower than one sample" in n for n in notes)
            ] == [wide, narrow]


def test_a_width_that_underflows_to_zero_is_refused(tmp_path):
    (tmp_path / "in.txt").write_bytes(b"1e-3 5\n2e-3 6\n3e-3 7\n")
    status, _, stderr = run_tool("in.txt", "--k", "5e-324", "--output", "out.txt", cwd=tmp_path)
    assert (status, stderr) == (2, f"{PROG}: error: --k 5e-324 is too small: the width is zero at position 0.003\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.txt"]


# The file's resolution against its peaks: a germanium spectrum whose .spe-like header gives
# $SHAPE_CAL (FWHM in channels) right, constant, or turning negative before the top channel.
OFFSET, GAIN = 0.3, 0.3663


@pytest.fixture(scope="module")
def germanium():
    return sim.gamma_spectrum(seed=1)


def with_shape(simulated, shape):
    return Spectrum(axis=simulated.x, counts=simulated.counts, unit="keV", label="energy", source="in.spe",
                    calibration=(OFFSET, GAIN), fwhm_channels=shape)


def chosen_for(simulated, shape=None, **given):
    """The resolution a run settles: chosen, then (a law the user gave) checked against the peaks."""
    spectrum = with_shape(simulated, shape)
    segments = [slice(0, len(simulated.x))]
    resolution = choose(simulated.x, simulated.counts, k=given.get("k"), fwhm=given.get("fwhm"), spectrum=spectrum,
                        synthetic=False, segments=segments, name="in.spe")
    return checked(resolution, simulated.x, simulated.counts, spectrum, segments)


def test_a_file_resolution_the_peaks_agree_with_is_kept(germanium):
    channels = np.arange(len(germanium.x), dtype=np.float64)
    shape = tuple(np.polynomial.polynomial.polyfit(channels, germanium.fwhm(germanium.x) / GAIN, 2))
    resolution = chosen_for(germanium, shape)
    assert (resolution.source, resolution.warning) == ("file", None)


def test_a_file_resolution_without_width_inside_the_axis_gives_way_to_the_fitted_law(germanium):
    shape = (5.0, 0.0, -1.0e-7)  # zero at channel 7071 of 8192
    resolution = chosen_for(germanium, shape)
    channels = np.arange(len(germanium.x), dtype=np.float64)
    first = int(np.flatnonzero(np.polynomial.polynomial.polyval(channels, shape) * GAIN <= 0.0)[0])
    fwhm = float(with_shape(germanium, shape).fwhm()[first])
    assert resolution.source == "auto" and resolution.fit is not None
    assert resolution.warning == (
        f"in.spe: the file's resolution gives FWHM {fwhm!r} at position {float(germanium.x[first])!r} "
        f"(the file's resolution, FWHM in channels = 5 + 0 ch + -1e-07 ch^2): the law fitted to the peaks is used instead")
    assert resolution.as_dict()["warning"] == resolution.warning


def test_a_constant_file_resolution_the_lines_outgrow_gives_way_with_one_warning(germanium):
    resolution = chosen_for(germanium, (1.62 / GAIN,))
    assert resolution.source == "auto" and resolution.warning is not None
    match = re.fullmatch(r"in\.spe: the file's resolution \(FWHM in channels = 4\.4226\) disagrees with the widths of "
                         r"(\d+) of the (\d+) isolated peaks that follow a law: ([\d.]+) \(FWHM ([\d.]+) measured, "
                         r"1\.62 by it\)(, [\d.]+ \(FWHM [\d.]+ measured, 1\.62 by it\))*( and \d+ more)?: "
                         r"the law fitted to the peaks is used instead", resolution.warning)
    assert match, resolution.warning
    assert int(match.group(2)) == len(resolution.fit.peaks) and int(match.group(1)) >= len(resolution.fit.peaks) / 5
    worst = float(match.group(3))
    assert abs(float(match.group(4)) - float(germanium.fwhm(worst))) < 0.1 * float(germanium.fwhm(worst))


@pytest.mark.parametrize(("scale", "contradicted"), [(1.0, False), (0.5, True), (1.3, True)])
@pytest.mark.parametrize("channels", [2048, 1500])  # the germanium's FWHM 1.1 and 0.8 channels at 200 keV
@pytest.mark.parametrize("given", ["--fwhm", "file"])
def test_a_law_of_widths_about_a_channel_is_checked_as_its_channels_blur_it(channels, given, scale, contradicted):
    gain = 3000.0 / channels
    simulated = sim.gamma_spectrum(channels=channels, gain=gain)
    # sqrt(A + B E + C E^2) scaled: no more a law the lines follow, unless by one.
    law = DetectorLaw(*(scale * scale * coefficient for coefficient in sim.HPGE))
    fwhm_channels = tuple(np.polynomial.polynomial.polyfit(np.arange(channels, dtype=np.float64),
                                                           law.fwhm(simulated.x) / gain, 2))
    spectrum = Spectrum(axis=simulated.x, counts=simulated.counts, unit="keV", label="energy", source="in.spe",
                        calibration=(0.3, gain), fwhm_channels=fwhm_channels if given == "file" else None)
    resolution = choose(simulated.x, simulated.counts, k=None, fwhm=law if given == "--fwhm" else None,
                        spectrum=spectrum, synthetic=False, segments=[slice(0, channels)], name="in.spe")
    resolution = checked(resolution, simulated.x, simulated.counts, spectrum, [slice(0, channels)])
    assert (resolution.warning is not None) == contradicted, resolution.warning
    # A file's law the peaks contradict gives way to the law fitted to them; the user's is obeyed.
    assert resolution.source == ("auto" if contradicted and given == "file" else given)


@pytest.mark.parametrize("given", [{"fwhm": DetectorLaw(2.6244, 0.0, 0.0)}, {"k": 2e-3}])
def test_a_law_the_user_gives_is_obeyed_with_a_warning_when_the_peaks_contradict_it(germanium, given):
    resolution = chosen_for(germanium, **given)
    option = "--k 0.002" if "k" in given else f"--fwhm ({given['fwhm'].describe()})"
    assert resolution.source == option.split()[0] and resolution.fit is None
    assert resolution.warning.startswith(f"{option} disagrees with the widths of ")
    assert resolution.warning.endswith("; used as given")


def test_a_law_the_user_gives_that_the_peaks_follow_draws_no_warning(germanium):
    resolution = chosen_for(germanium, fwhm=DetectorLaw(*sim.HPGE))
    assert (resolution.source, resolution.warning) == ("--fwhm", None)


BGO_LAW = (0.0, 7.5, 5.0e-4)  # FWHM 73 keV at 662, growing as the square root of the energy
BGO_GAIN, BGO_OFFSET = 1.6, 3.4


@pytest.fixture(scope="module")
def bgo():
    return sim.gamma_spectrum(((661.7, 6.0e5), (1460.8, 1.0e5)), BGO_LAW, channels=1024, gain=BGO_GAIN,
                              offset=BGO_OFFSET, compton_ratio=2.0, seed=3)


@pytest.mark.parametrize(("shape", "source"), [
    ("constant", "auto"),  # its width at 662 keV everywhere: no scintillator's law
    ("true", "file"),
])
def test_a_file_law_is_judged_by_the_kinds_physics_at_every_peak(bgo, shape, source):
    channels = np.arange(len(bgo.x), dtype=np.float64)
    true_channels = bgo.fwhm(bgo.x) / BGO_GAIN
    fwhm_channels = ((float(bgo.fwhm(np.array([661.7]))[0]) / BGO_GAIN,) if shape == "constant" else
                     tuple(np.polynomial.polynomial.polyfit(channels, true_channels, 2)))
    spectrum = Spectrum(axis=bgo.x, counts=bgo.counts, unit="keV", label="energy", source="in.spe",
                        calibration=(BGO_OFFSET, BGO_GAIN), fwhm_channels=fwhm_channels, detector="BGO")
    resolution = choose(bgo.x, bgo.counts, k=None, fwhm=None, spectrum=spectrum, synthetic=False,
                        segments=[slice(0, len(bgo.x))], name="in.spe")
    assert resolution.source == source
    if source == "auto":
        assert "grows with the energy as no BGO detector's law does" in resolution.warning
        at = np.array([1460.8])  # where the constant law is furthest off
        given = fwhm_channels[0] * BGO_GAIN
        assert abs(float(resolution.law.fwhm(at)[0] - bgo.fwhm(at)[0])) < abs(given - float(bgo.fwhm(at)[0])) / 2
    else:
        assert resolution.warning is None
