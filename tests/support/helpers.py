"""Helpers shared by the test modules: the module's traceback entries and strided views."""

from __future__ import annotations

import traceback
from types import SimpleNamespace

import numpy as np
import pytest

NAME = "tarnex.utils.numerics.native.deconvolution"
QUALIFIED = NAME + "."
SOURCE = "tarnex/utils/numerics/native/deconvolution"

# The source lines that the module's traceback entries report, with the names and values of the
# C++ table in frame/names.hpp (test_source_lines.py holds the two equal).

# Lines of the import step that failed (traceback entries of "init <module>").
init_line = SimpleNamespace(numpy_interface=1, registration=1, numpy_classes=1, numpy_import=6)

# Kernel entries: the line reported when a pass stops at a bad index, by kernel name.
kernel_line = SimpleNamespace(forward=100, compute_ratio=115, back_project_row=125, apply_sensitivity=145,
                              multiply_update=152)

# ML_EM_cy: definition line, then the lines of its body's steps.
ml_em_line = SimpleNamespace(definition=162, holds=173, estimate=175, predicted=176, ratio=177, correction=178,
                             views=180, passes=183)

gaussian_line = SimpleNamespace(definition=260, axis_size=265, row_read=270, search_left=272, search_right=273,
                                entries=276, asarray_offsets=290, asarray_indices=291, asarray_values=292)

richardson_lucy_line = SimpleNamespace(definition=307, width_array=319, width_loop=322, view_x=325,
                                       view_width=326, builder=328, solver=331)

LINE_TABLES = dict(init_line=init_line, kernel_line=kernel_line, ml_em_line=ml_em_line,
                   gaussian_line=gaussian_line, richardson_lucy_line=richardson_lucy_line)

# Each function's parameters in order (test_import.py holds them to its __code__) and its definition line.
PARAMETERS = {
    "ML_EM_cy": ("y", "offsets", "indices", "values", "sensitivity", "iterations", "reg_tikhonov",
                 "reg_tikhonov_lambda", "use_sensitivity"),
    "build_gaussian_response": ("axis", "sigma", "nsigma"),
    "richardson_lucy_cy": ("x", "y", "k", "sensitivity", "iterations", "reg_tikhonov", "reg_tikhonov_lambda",
                           "use_sensitivity"),
}
DEFINITION_LINE = {"ML_EM_cy": ml_em_line.definition, "build_gaussian_response": gaussian_line.definition,
                   "richardson_lucy_cy": richardson_lucy_line.definition}


def parameter_line(function, parameter):
    """The line a failed conversion of `parameter` reports: the definition line plus its position from 1."""
    return DEFINITION_LINE[function] + PARAMETERS[function].index(parameter) + 1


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


def damaged(data: bytes, seed: int, cuts: int, garbles: int) -> list[bytes]:
    """`data` cut at `cuts` spread lengths, and `garbles` copies with a few bytes overwritten at random places."""
    rng = np.random.default_rng(seed)
    shortened = [data[:n] for n in sorted(set(np.linspace(1, len(data) - 1, cuts).astype(int)))]
    garbled = []
    for _ in range(garbles):
        copy = bytearray(data)
        for position in rng.integers(0, len(data), 3):
            copy[position] = int(rng.integers(0, 256))
        garbled.append(bytes(copy))
    return shortened + garbled


def reads_or_fails_on_one_line(path: str) -> None:
    """A damaged file gives one line naming it, or, where the damage cannot be seen (a title, a
    count, after the last block; a cut text read as plain text), a consistent spectrum."""
    from tarnex.deconvolve.readers import SpectrumFileError, read_spectrum

    try:
        spectrum = read_spectrum(path)
    except SpectrumFileError as error:
        assert "\n" not in str(error) and str(error).startswith(path), str(error)
    else:
        assert spectrum is None or len(spectrum.axis) == len(spectrum.counts) > 0
