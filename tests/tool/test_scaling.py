"""The powers of two that keep the solver's 1e-12 negligible, and the round trip through them."""

from __future__ import annotations

import math

import numpy as np
import pytest

from reference import richardson_lucy_reference
from toolrun import counts_spectrum, data_rows, run_tool, spectrum_bytes
from tarnex.deconvolve import scaling

X, Y = counts_spectrum()
# (intensities, sensitivity, intensity exponent, sensitivity exponent)
CHOICES = [
    (Y, None, 0, 0),  # counts: untouched
    (np.ldexp(Y, -40), None, 40, 0),  # counts in a tiny unit: back to counts exactly
    (Y * 0.75, None, 1, 0),  # smallest 0.75: into [1, 2)
    (np.zeros(10), None, 0, 0),
    (Y, np.full(len(Y), 1e-12), 0, 0),  # the floor itself is no clamp
    (Y, np.full(len(Y), 1e-13), 0, 44),  # 1e-13 * 2**44 = 1.76
    (Y, np.full(len(Y), 1.99), 0, 0),  # below 2: untouched
    (Y, np.linspace(0.5, 4.0, len(Y)), 0, -2),  # the largest into [1, 2)
    (Y, np.full(len(Y), 1e300), 0, -996),
    (np.ldexp(Y, 1000), None, None, 0),  # scaled down, to just below the headroom
]


@pytest.mark.parametrize(("y", "sensitivity", "intensity", "sensitivity_exponent"), CHOICES)
def test_scaling_choice(y, sensitivity, intensity, sensitivity_exponent):
    chosen = scaling.choose(y, sensitivity)
    assert chosen.sensitivity == sensitivity_exponent
    if intensity is None:
        total = math.log2(np.ldexp(y, chosen.intensity).sum())
        assert chosen.intensity < 0 and scaling.HEADROOM_EXPONENT - 1 < total <= scaling.HEADROOM_EXPONENT
    else:
        assert chosen.intensity == intensity
    if chosen.intensity > 0:
        assert 1.0 <= np.ldexp(y[y > 0].min(), chosen.intensity) < 2.0


def test_huge_intensities_are_scaled_down_and_back(tmp_path):
    (tmp_path / "in.txt").write_bytes(spectrum_bytes(X, np.ldexp(Y, 1000)))
    status, stdout, stderr = run_tool("in.txt", "--k", "2e-3", "--iterations", "7", "--output", "-", cwd=tmp_path)
    shift = scaling.choose(np.ldexp(Y, 1000), None).intensity
    assert shift < 0 and (status, stderr) == (0, "")  # exact: reported in the JSON, not warned of
    expected = np.ldexp(richardson_lucy_reference(X, Y, 2e-3, np.ones_like(Y), 7), 1000)
    assert np.allclose(data_rows(stdout)[:, 1], expected, rtol=1e-9, atol=0.0)
