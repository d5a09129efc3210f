"""The stretches of an axis between its gaps."""

from __future__ import annotations

import math

import numpy as np
import pytest

from tarnex.deconvolve.spectra.segments import from_breaks, split_at_gaps


def frequency_axis(n, low=300.0, high=900.0):
    f = np.linspace(1.0 / math.sqrt(high), 1.0 / math.sqrt(low), n)
    return np.sort(1.0 / (f * f))


@pytest.mark.parametrize("x, starts", [
    (np.linspace(1.0, 100.0, 200), [0]),
    (frequency_axis(5000), [0]),  # spacing grows smoothly as (m/z)^1.5: no gap
    (np.delete(np.arange(100.0), [40]), [0, 40]),  # one sample missing
    (np.delete(frequency_axis(1000), np.r_[100:180, 500:501, 900:990]), [0, 100, 420, 819]),
    (np.array([1.0, 2.0]), [0]),
])
def test_split_at_gaps(x, starts):
    parts = split_at_gaps(x)
    assert [p.start for p in parts] == starts
    assert parts[-1].stop == len(x) and all(a.stop == b.start for a, b in zip(parts, parts[1:]))


def test_segments_from_reader_breaks():
    assert from_breaks([0, 4, 9], 12) == [slice(0, 4), slice(4, 9), slice(9, 12)]
    assert from_breaks([4, 9], 12) == from_breaks([0, 4, 9, 12], 12)


