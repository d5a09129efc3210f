"""Helpers shared by the test modules: the module's traceback entries and strided views."""

from __future__ import annotations

import traceback

import numpy as np
import pytest

NAME = "tarnex.utils.numerics.native.deconvolution"
QUALIFIED = NAME + "."
SOURCE = "tarnex/utils/numerics/native/deconvolution"


def module_frames(error):
    """(qualified name, line) of the module's traceback entries, innermost first.

    `error` is an exception or the pytest ExceptionInfo that holds one.
    """
    if isinstance(error, pytest.ExceptionInfo):
        error = error.value
    frames = traceback.extract_tb(error.__traceback__)
    return [(f.name, f.lineno) for f in reversed(frames) if f.filename == SOURCE]


def entries(*pairs):
    """The (name, line) pairs with each name qualified by the module's name."""
    return [(QUALIFIED + name, line) for name, line in pairs]


def strided(a, step, fill):
    """The elements of `a`, seen through a view with the given step into a larger array.

    The larger array has a's dtype, and `fill` in the elements the view does not cover.
    """
    a = np.asarray(a)
    base = np.full(len(a) * abs(step) + 2, fill, dtype=a.dtype)
    view = (base[1::step] if step > 0 else base[::step])[: len(a)]
    view[...] = a
    return view
