"""A profile scan whose samples come out of m/z order, or with a repeated m/z, is read sorted
with one note, as peak pickers read it; it reads as the scan in order does."""

from __future__ import annotations

import numpy as np
import pytest

from spectrum_writers import MzMLSpectrum, mzml_bytes, orbitrap_profile
from tarnex.deconvolve.readers import read_spectrum
from tarnex.deconvolve.readers.mzml.samples import in_order

PROFILE = orbitrap_profile()


def _first_zero(intensity):
    return int(np.flatnonzero(intensity[1:] == 0.0)[0]) + 1


def _swapped(mz, intensity):
    """The first zero sample swapped with its predecessor (a converter's slip)."""
    i = _first_zero(intensity)
    order = np.arange(mz.size)
    order[[i - 1, i]] = order[[i, i - 1]]
    return mz[order], intensity[order]


def _repeated(mz, intensity):
    """The first zero sample written twice at its m/z."""
    i = _first_zero(intensity)
    return np.insert(mz, i, mz[i]), np.insert(intensity, i, 0.0)


@pytest.mark.parametrize("damage, said", [
    (_swapped, "1 sample(s) out of m/z order sorted"),
    (lambda mz, i: (mz[::-1], i[::-1]), f"{PROFILE.mz.size - 1} sample(s) out of m/z order sorted"),
    (_repeated, "1 repeated m/z value(s) kept once, with the larger intensity"),
], ids=["one zero out of order", "descending", "a repeated zero"])
def test_samples_out_of_order_are_sorted_with_one_note(tmp_path, damage, said):
    intact = tmp_path / "intact.mzML"
    intact.write_bytes(mzml_bytes([MzMLSpectrum(PROFILE.mz, PROFILE.intensity, "profile")]))
    damaged = tmp_path / "damaged.mzML"
    damaged.write_bytes(mzml_bytes([MzMLSpectrum(*damage(PROFILE.mz, PROFILE.intensity), "profile")]))
    expected, got = read_spectrum(str(intact), 0), read_spectrum(str(damaged), 0)
    assert np.array_equal(got.axis, expected.axis) and np.array_equal(got.counts, expected.counts)
    assert got.breaks == expected.breaks
    assert [note for note in got.notes if "m/z" in note] == [f"{damaged}: spectrum 0 (controllerType=0 "
                                                              f"controllerNumber=1 scan=1): {said}"]


def test_a_repeated_mz_keeps_its_larger_intensity():
    mz, intensity, note = in_order(np.array([1.0, 2.0, 2.0, 3.0]), np.array([5.0, 0.0, 7.0, 1.0]), "x")
    assert mz.tolist() == [1.0, 2.0, 3.0] and intensity.tolist() == [5.0, 7.0, 1.0] and note.startswith("x: ")
    assert in_order(mz, intensity, "x") == (mz, intensity, None)
