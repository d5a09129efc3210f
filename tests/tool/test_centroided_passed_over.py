"""A scan with no profile to deconvolve, centroided as the file says or by its shape (its
signal in single samples between zeros, whatever the file says), is passed over with one note
and status 0, in a single run and in a batch; the batch analyses the others."""

from __future__ import annotations

import json

import numpy as np
import pytest

from spectrum_writers import ORBITRAP_K, MzMLSpectrum, mzml_bytes, orbitrap_profile
from toolrun import PROG, run_tool

PROFILE = orbitrap_profile()
FWHM = ("--fwhm", f"power:{ORBITRAP_K!r},1.5")


def single_samples():
    """Centroids written as a profile: each peak one sample, zeros on either side."""
    rng = np.random.default_rng(3)
    centres = np.sort(rng.uniform(300.0, 900.0, 60))
    mz = np.sort(np.concatenate([centres - 1e-3, centres, centres + 1e-3]))
    intensity = np.zeros(mz.size)
    intensity[1::3] = rng.uniform(1e3, 1e5, centres.size)
    return mz, intensity


@pytest.fixture
def run(tmp_path):
    spectra = [MzMLSpectrum(PROFILE.mz, PROFILE.intensity, scan=1),
               MzMLSpectrum(*single_samples(), "profile", scan=2),
               MzMLSpectrum(*single_samples(), "centroid", scan=3),
               MzMLSpectrum(PROFILE.mz, 2.0 * PROFILE.intensity, scan=4)]
    (tmp_path / "run.mzML").write_bytes(mzml_bytes(spectra))
    return tmp_path


@pytest.mark.parametrize("index, said", [
    (1, "run.mzML: its 60 peaks are 1 sample(s) wide where the signal is, with no profile between them "
        "(centroided, whatever the file says): nothing to deconvolve; passed over"),
    (2, "run.mzML: spectrum 2 (controllerType=0 controllerNumber=1 scan=3) is centroided (peak list); "
        "deconvolution needs a profile spectrum, exported without peak picking; passed over"),
], ids=["by its shape", "as the file says"])
def test_a_single_run_passes_it_over_in_one_line(run, index, said):
    status, stdout, stderr = run_tool("run.mzML", "--spectrum", str(index), *FWHM, "--output", "out.txt", cwd=run)
    assert (status, stdout, stderr) == (0, b"", f"{PROG}: warning: {said}\n")
    assert not (run / "out.txt").exists()
    status, stdout, _ = run_tool("run.mzML", "--spectrum", str(index), *FWHM, "--json", cwd=run)
    assert status == 0 and json.loads(stdout) == {"input": "run.mzML", "spectrum": str(index),
                                                  "passed_over": said.removesuffix("; passed over")}


def test_a_batch_passes_it_over_and_analyses_the_others(run):
    status, stdout, stderr = run_tool("run.mzML", "--spectrum", "0-3", *FWHM, cwd=run)
    assert status == 0
    analysed = stdout.decode().splitlines()
    assert [line.split(":")[0] for line in analysed] == [
        "run.mzML spectrum 0 (controllerType=0 controllerNumber=1 scan=1)",
        "run.mzML spectrum 3 (controllerType=0 controllerNumber=1 scan=4)"]
    notes = stderr.splitlines()
    assert any("spectrum 1 (controllerType=0 controllerNumber=1 scan=2): its 60 peaks are 1 sample(s) wide" in line
               and line.endswith("passed over") for line in notes), stderr
    assert any("scan=3) is centroided, passed over" in line for line in notes), stderr
    assert not any("error" in line for line in notes)
