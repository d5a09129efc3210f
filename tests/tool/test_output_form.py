"""A single run's --output writes what its extension says: mzML for .mzML (an mzML input's),
text for .txt, .csv and .tsv, and refuses any other file name in one line before any work."""

from __future__ import annotations

import numpy as np
import pytest

from spectrum_writers import ORBITRAP_K, MzMLSpectrum, mzml_bytes, orbitrap_profile
from toolrun import PROG, data_rows, run_tool, spectrum_bytes
from tarnex.deconvolve.readers import read_spectrum

PROFILE = orbitrap_profile()
FWHM = ("--fwhm", f"power:{ORBITRAP_K!r},1.5")


@pytest.fixture
def inputs(tmp_path):
    (tmp_path / "run.mzML").write_bytes(mzml_bytes([MzMLSpectrum(PROFILE.mz, PROFILE.intensity)]))
    (tmp_path / "in.txt").write_bytes(spectrum_bytes(PROFILE.mz, PROFILE.intensity))
    return tmp_path


@pytest.mark.parametrize("source, name, message", [
    ("run.mzML", "out.dat", "--output 'out.dat': name a .txt, .csv or .tsv file (the deconvolved spectrum as text), "
                            "or .mzML for an mzML input"),
    ("run.mzML", "out", "--output 'out': name a .txt, .csv or .tsv file"),
    ("in.txt", "out.mzML", "--output 'out.mzML': mzML is written for an mzML input, and 'in.txt' is not one"),
])
def test_other_extensions_are_refused_in_one_line(inputs, source, name, message):
    status, stdout, stderr = run_tool(source, *FWHM, "--output", name, cwd=inputs)
    assert status == 2 and stdout == b"" and stderr.startswith(f"{PROG}: error: {message}") and stderr.count("\n") == 1
    assert not (inputs / name).exists()


def test_an_mzml_output_holds_what_the_text_output_does(inputs):
    assert run_tool("run.mzML", *FWHM, "--output", "out.mzML", cwd=inputs)[0] == 0
    assert run_tool("run.mzML", *FWHM, "--output", "out.tsv", cwd=inputs)[0] == 0
    written = read_spectrum(str(inputs / "out.mzML"))
    table = data_rows((inputs / "out.tsv").read_bytes())
    assert np.array_equal(written.axis, table[:, 0]) and np.array_equal(written.counts, table[:, 1])
    assert written.title == "controllerType=0 controllerNumber=1 scan=1"
