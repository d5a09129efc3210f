"""--background: a measured background subtracted, scaled by live time, with the Poisson variance
of the difference; the background a spectrometer's XML carries, offered and reported; spectra
on other channels refused in one line, nothing written."""

from __future__ import annotations

import json

import numpy as np
import pytest

from format_writers import Measured as ResultSpectrum
from format_writers import result_file_bytes
from reference import richardson_lucy_reference
from spectrum_writers import spe_bytes
from toolrun import PROG, data_rows, run_tool
from tarnex.deconvolve.spectra.gaussian import FWHM_TO_SIGMA, module_fwhm
from tarnex.deconvolve.readers.spectrum import Spectrum
from tarnex.deconvolve.subtraction import Measured, subtract

CHANNELS = 1024
CALIBRATION = (0.5, 1.5)  # E = 0.5 + 1.5 * channel, keV
SOURCE_LINES = ((300.0, 6e3), (662.0, 9e3))  # (keV, counts in the foreground's live time)
ROOM_LINE = 1460.8  # a line of the room: in the background only
# The lines follow the run's law sqrt(E) k E, so the peaks agree with the --k the runs give,
# its widths under a channel below 200 keV measured as the channels blur them.
K, ITERATIONS = 4e-4, 5
SOLVE = ["--k", repr(K), "--iterations", str(ITERATIONS)]
# A net continuum clipped at zero has bumps of a channel or two far up the axis, narrower than
# the law there (near 950 keV, where it is 8 channels): the check of the law may say so.
K_WARNING = f"{PROG}: warning: --k {K:g} disagrees with the widths"


def _line(energy, area):
    sigma = float(module_fwhm(np.array([energy]), K)[0]) / FWHM_TO_SIGMA
    e = CALIBRATION[0] + CALIBRATION[1] * np.arange(CHANNELS)
    return area * CALIBRATION[1] * np.exp(-0.5 * ((e - energy) / sigma) ** 2) / (sigma * np.sqrt(2.0 * np.pi))


def room_rate():
    """The background's counts per second in each channel: a falling continuum and one line."""
    e = CALIBRATION[0] + CALIBRATION[1] * np.arange(CHANNELS)
    return 2.0 * np.exp(-e / 500.0) + 0.05 + _line(ROOM_LINE, 5.0)


def measurements(live_source=600.0, live_room=1200.0, seed=5):
    """(foreground counts, background counts): the sources over the room, and the room alone."""
    rng = np.random.default_rng(seed)
    source = sum(_line(energy, area) for energy, area in SOURCE_LINES)
    foreground = rng.poisson(source + live_source * room_rate()).astype(np.float64)
    background = rng.poisson(live_room * room_rate()).astype(np.float64)
    return foreground, background


def net_reference(foreground, background, ratio):
    difference = foreground - ratio * background
    return np.where(difference < 0.0, 0.0, difference), foreground + ratio**2 * background


@pytest.mark.parametrize(("live_source", "live_room"), [(600.0, 600.0), (600.0, 1200.0), (900.0, 250.0)])
def test_net_counts_and_their_variance(live_source, live_room):
    foreground, background = measurements(live_source, live_room)
    axis = CALIBRATION[0] + CALIBRATION[1] * np.arange(CHANNELS, dtype=np.float64)
    spectrum = Spectrum(axis, foreground, "keV", "Energy", "fg.spe", calibration=CALIBRATION, live_time=live_source)
    room = Measured(name="bg.spe", counts=background, live_time=live_room, channel_origin=0.0, axis=axis.copy(),
                    unit="keV")
    net, variance, done = subtract(spectrum, room)
    ratio = live_source / live_room
    expected_net, expected_variance = net_reference(foreground, background, ratio)
    assert np.array_equal(net, expected_net) and np.array_equal(variance, expected_variance)
    assert (done.source, done.live_time, done.ratio) == ("bg.spe", live_room, ratio)
    assert done.clipped == int(np.count_nonzero(foreground - ratio * background < 0.0)) > 0
    # The net spectrum holds the sources' lines and no longer the room's.
    channel = {e: int(round((e - CALIBRATION[0]) / CALIBRATION[1])) for e, _ in (*SOURCE_LINES, (ROOM_LINE, 0))}
    window = slice(channel[ROOM_LINE] - 3, channel[ROOM_LINE] + 4)
    assert abs(np.sum(foreground[window] - ratio * background[window])) < 4.0 * np.sqrt(variance[window].sum())
    for energy, area in SOURCE_LINES:
        around = slice(channel[energy] - 4, channel[energy] + 5)
        assert net[around].sum() > 0.8 * area


def write_spe(folder, name, counts, live, calibration=CALIBRATION, first=0):
    (folder / name).write_bytes(spe_bytes(counts, first=first, live=live, real=None if live is None else live + 1.0,
                                          mca_cal=calibration))
    return name


def test_a_background_file_is_subtracted_before_the_deconvolution(tmp_path):
    foreground, background = measurements(600.0, 600.0)
    write_spe(tmp_path, "fg.spe", foreground, 600.0)
    write_spe(tmp_path, "bg.spe", background, 600.0)
    status, stdout, stderr = run_tool("fg.spe", "--background", "bg.spe", *SOLVE, "--output", "out.txt", "--json",
                                      cwd=tmp_path)
    assert status == 0 and all(line.startswith(K_WARNING) for line in stderr.splitlines())
    info = json.loads(stdout)
    net, _ = net_reference(foreground, background, 1.0)
    assert info["background"] == {"subtracted": "bg.spe", "live_time": 600.0, "scale": 1.0,
                                  "negative_samples_set_to_zero": int(np.count_nonzero(foreground < background)),
                                  "carried_unused": False, "description": info["background"]["description"]}
    assert info["counts"]["measured"] == float(net.sum())
    rows = data_rows((tmp_path / "out.txt").read_bytes())
    # Equal live times leave whole counts, which the solver takes unscaled: the reference's result.
    assert np.array_equal(rows[:, 1], richardson_lucy_reference(rows[:, 0], net, K, np.ones_like(net), ITERATIONS))


def result_file(folder, background_live=1200.0):
    foreground, background = measurements(600.0, background_live)
    (folder / "a.xml").write_bytes(result_file_bytes(ResultSpectrum(foreground, CALIBRATION, 600.0),
                                                     ResultSpectrum(background, CALIBRATION, background_live)))
    return foreground, background


def test_the_background_a_file_carries_is_offered_and_subtracted_on_request(tmp_path):
    foreground, background = result_file(tmp_path)
    status, stdout, stderr = run_tool("a.xml", *SOLVE, cwd=tmp_path)
    assert (status, stderr) == (0, "")
    assert ("background:        the file carries one, not subtracted (--background own subtracts it)\n"
            in stdout.decode())
    status, stdout, stderr = run_tool("a.xml", "--background", "own", *SOLVE, "--json", cwd=tmp_path)
    # Net counts of a scaled background are fractions: the solver's scaling may say so.
    assert status == 0 and all(line.startswith(f"{PROG}: warning: intensities as small as")
                               for line in stderr.splitlines())
    info = json.loads(stdout)
    net, _ = net_reference(foreground, background, 0.5)
    assert (info["background"]["subtracted"], info["background"]["scale"]) == ("a.xml (its own background)", 0.5)
    assert info["background"]["negative_samples_set_to_zero"] == int(np.count_nonzero(foreground < 0.5 * background))
    assert info["counts"]["measured"] == float(net.sum())


def _other_channels(folder):
    foreground, background = measurements()
    write_spe(folder, "fg.spe", foreground, 600.0)
    return foreground, background


def fewer_channels(folder):
    foreground, background = _other_channels(folder)
    write_spe(folder, "bg.spe", background[:-1], 1200.0)
    return ["fg.spe", "--background", "bg.spe"], 1, "bg.spe: the background has 1023 channels, the input 1024: they " \
                                                    "must be measured on the same channels"


def another_first_channel(folder):
    foreground, background = _other_channels(folder)
    write_spe(folder, "bg.spe", background, 1200.0, first=8)
    return ["fg.spe", "--background", "bg.spe"], 1, "bg.spe: the background starts at channel 8, the input at 0"


def another_gain(folder):
    foreground, background = _other_channels(folder)
    write_spe(folder, "bg.spe", background, 1200.0, calibration=(0.5, 1.503))
    return ["fg.spe", "--background", "bg.spe"], 1, (
        "bg.spe: its energy calibration puts channel 1023 at 1538.07 keV, the input's at 1535, 2.05 channels apart: "
        "the channels do not hold the same energies (not rebinned)")


def no_live_time_in_the_background(folder):
    foreground, background = _other_channels(folder)
    write_spe(folder, "bg.spe", background, None)
    return ["fg.spe", "--background", "bg.spe"], 1, "bg.spe gives no live time: a background cannot be scaled by it"


def a_text_input(folder):
    foreground, background = _other_channels(folder)
    (folder / "in.txt").write_text("".join(f"{c + 1} {v!r}\n" for c, v in enumerate(foreground.tolist())))
    write_spe(folder, "bg.spe", background, 1200.0)
    return ["in.txt", "--background", "bg.spe"], 1, "in.txt gives no live time: a background cannot be scaled by it"


def nothing_carried(folder):
    _other_channels(folder)
    return ["fg.spe", "--background", "own"], 1, "fg.spe carries no background spectrum (--background own)"


def the_synthetic_spectrum(folder):
    return ["--background", "own"], 2, ("--background is subtracted from an input file's spectrum; the synthetic "
                                        "spectrum has none")


REFUSED = [fewer_channels, another_first_channel, another_gain, no_live_time_in_the_background, a_text_input,
           nothing_carried, the_synthetic_spectrum]


@pytest.mark.parametrize("make", REFUSED, ids=[make.__name__ for make in REFUSED])
def test_a_background_that_cannot_be_subtracted_is_refused(tmp_path, make):
    args, expected_status, message = make(tmp_path)
    before = sorted(p.name for p in tmp_path.iterdir())
    status, stdout, stderr = run_tool(*args, *SOLVE, "--output", "out.txt", cwd=tmp_path)
    assert (status, stdout, stderr) == (expected_status, b"", f"{PROG}: error: {message}\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == before


def test_a_calibration_within_a_hundredth_of_a_channel_is_the_same(tmp_path):
    foreground, background = _other_channels(tmp_path)
    write_spe(tmp_path, "bg.spe", background, 1200.0, calibration=(0.5 + 1e-3, 1.5))
    status, stdout, stderr = run_tool("fg.spe", "--background", "bg.spe", *SOLVE, "--json", cwd=tmp_path)
    assert status == 0 and "error" not in stderr and json.loads(stdout)["background"]["scale"] == 0.5
