"""What the tool decides before it solves: the response's size, the widths' warnings, the
powers of two that keep the solver's 1e-12 negligible."""

from __future__ import annotations

import math

import numpy as np
import pytest

from reference import richardson_lucy_reference
from toolrun import PROG, counts_spectrum, data_rows, run_tool, spectrum_bytes
from tarnex.deconvolve import response, scaling
from tarnex.utils.numerics.native import deconvolution as dc

AXES = {
    "uniform": np.linspace(100.0, 2000.0, 4096),
    "geometric": np.geomspace(1.0, 1e4, 3000),
    "uneven": np.cumsum(np.random.default_rng(2).uniform(0.01, 3.0, 2500)) + 0.5,
}


@pytest.mark.parametrize("axis", AXES, ids=list(AXES))
@pytest.mark.parametrize("k", [1e-9, 1.464e-4, 3e-3, 1e308])
def test_the_counted_entries_are_those_the_builder_makes(axis, k):
    x = AXES[axis]
    widths = response.sigma(x, k)
    offsets, _, _ = dc.build_gaussian_response(x, widths)
    assert response.entries(x, widths) == int(offsets[-1])


def test_the_tools_widths_are_those_of_richardson_lucy_cy():
    x, y = counts_spectrum()
    offsets, indices, values = dc.build_gaussian_response(x, response.sigma(x, 2e-3))
    assert np.array_equal(dc.ML_EM_cy(y, offsets, indices, values, None, 5),
                          dc.richardson_lucy_cy(x, y, 2e-3, None, 5))


@pytest.mark.parametrize(("k", "wide", "narrow"), [(1.464e-4, False, False), (1e308, True, False), (0.5, True, False),
                                                   (1e-9, False, True)])
def test_width_warnings(k, wide, narrow):
    notes = response.width_warnings(AXES["uniform"], k)
    assert [any("wider than the whole axis" in n for n in notes), any("narrower than one sample" in n for n in notes)
            ] == [wide, narrow]


def test_a_width_that_underflows_to_zero_is_refused(tmp_path):
    (tmp_path / "in.txt").write_bytes(b"1e-3 5\n2e-3 6\n3e-3 7\n")
    status, _, stderr = run_tool("in.txt", "--k", "5e-324", "--output", "out.txt", cwd=tmp_path)
    assert (status, stderr) == (2, f"{PROG}: error: --k 5e-324 is too small: the width is zero at position 0.003\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.txt"]


def test_a_response_that_does_not_fit_is_refused_with_its_size(monkeypatch):
    monkeypatch.setattr(response, "available_memory", lambda: 10**9)
    response.check_fits(10**6, 75_000_000, 1e-3)  # 0.9 GB plus 72 MB: fits
    with pytest.raises(Exception) as raised:
        response.check_fits(10**6, 90_000_000, 1e-3)
    assert str(raised.value) == ("the response for 1000000 samples at --k 0.001 would need 1.15 GB (9e+07 entries), "
                                 "but only 1 GB of memory is available: rebin to fewer samples, or check --k")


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
    assert (status, stderr) == (0, f"{PROG}: warning: intensities this large leave the solver too little room below "
                                   f"the largest double: solved scaled by 2**{shift}, then scaled back\n")
    expected = np.ldexp(richardson_lucy_reference(X, Y, 2e-3, np.ones_like(Y), 7), 1000)
    assert np.allclose(data_rows(stdout)[:, 1], expected, rtol=1e-9, atol=0.0)
