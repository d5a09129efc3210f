"""What the reader tests share: the simulated germanium spectrum their files carry, the laws,
measurements and texts written with it, and how a file is written, patched and refused."""

from __future__ import annotations

import numpy as np
import pytest

from format_writers import Measured, coefficients_text
from spectrum_writers import CALIBRATION, float32, fwhm_kev, gamma_spectrum, shape_in_channels

GAMMA = gamma_spectrum()
CAL32 = float32(CALIBRATION)
SHAPE = shape_in_channels()
ENERGY_TEXT = coefficients_text(CALIBRATION) + " keV"


def _sqrt_law() -> tuple[float, float]:
    """Genie's law B0 + B1 sqrt(E) nearest the simulated detector's, as float32 values."""
    energy = np.linspace(50.0, 780.0, 60)
    b1, b0 = np.polyfit(np.sqrt(energy), fwhm_kev(energy), 1)
    return float(np.float32(b0)), float(np.float32(b1))


SQRT_LAW = _sqrt_law()
FOREGROUND = Measured(GAMMA.counts, CALIBRATION, GAMMA.live)
BACKGROUND = Measured(np.round(GAMMA.counts * 0.3), (0.5, 0.378, 2.1e-8), 1234.5, name="room", start="2024-02-01T08:00:00",
                      end="2024-02-01T08:30:00")


def write(tmp_path, name: str, data: bytes) -> str:
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


def replaced(data: bytes, old: bytes, new: bytes) -> bytes:
    """`data` with the first `old` made `new`; `old` must be there, or the case tests nothing."""
    assert old in data
    return data.replace(old, new, 1)


def fails_on_one_line(path: str, message: str, *selector) -> None:
    """Reading `path` fails with one line that names the file (and the line) and says `message`."""
    from tarnex.deconvolve.readers import SpectrumFileError, read_spectrum

    with pytest.raises(SpectrumFileError) as error:
        read_spectrum(path, *selector)
    text = str(error.value)
    assert "\n" not in text
    assert text.startswith(f"{path}: ") or text.startswith(f"{path}, line ")
    assert message in text, text
