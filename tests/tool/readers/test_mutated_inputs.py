"""Every format the tool reads, mutated at random (bytes overwritten, the file cut, a stretch
repeated): each run of the tool ends with a status and at most one error line, never a traceback."""

from __future__ import annotations

import numpy as np
import pytest
from format_writers import (Measured, amptek_bytes, cnf_bytes, commented_export_bytes, gsecars_bytes, report_bytes,
                            result_file_bytes, spc_bytes, tka_bytes)
from spectrum_writers import (MzMLSpectrum, N42Measurement, chn_bytes, gamma_spectrum, mzml_bytes, n42_2006_bytes,
                              n42_2011_bytes, orbitrap_profile, spe_bytes)
from toolrun import PROG, spectrum_bytes

from tarnex.deconvolve.app import cli

GAMMA = gamma_spectrum(channels=512)
CALIBRATION = GAMMA.calibration
PROFILE = orbitrap_profile(strip_zeros=False)
MUTANTS = 10  # of each kind, for each format

FORMATS = {
    "x.spe": spe_bytes(GAMMA.counts, live=GAMMA.live, real=GAMMA.real, mca_cal=CALIBRATION),
    "x.chn": chn_bytes(GAMMA.counts, live=GAMMA.live, real=GAMMA.real, energy=CALIBRATION),
    "x.n42": n42_2011_bytes([N42Measurement(GAMMA.counts)], CALIBRATION, compress=True),
    "y.n42": n42_2006_bytes(GAMMA.counts, CALIBRATION, live=GAMMA.live, real=GAMMA.real),
    "x.xml": result_file_bytes(Measured(GAMMA.counts, CALIBRATION, GAMMA.live)),
    "x.spc": spc_bytes(GAMMA.counts, GAMMA.live, GAMMA.real, tuple(map(float, np.float32(CALIBRATION)))),
    "x.cnf": cnf_bytes(GAMMA.counts, GAMMA.live, GAMMA.real, tuple(map(float, np.float32(CALIBRATION))) + (0.0,)),
    "x.mca": amptek_bytes(GAMMA.counts, points=((100, 146.0), (400, 584.0))),
    "x.xrf": gsecars_bytes(np.stack([GAMMA.counts, GAMMA.counts], axis=1), (GAMMA.live, GAMMA.live),
                           (GAMMA.real, GAMMA.real), (CALIBRATION,) * 2),
    "x.tka": tka_bytes(GAMMA.counts, GAMMA.live, GAMMA.real),
    "x.dat": commented_export_bytes(GAMMA.counts, (f"#ENER_FIT: {CALIBRATION[0]!r} {CALIBRATION[1]!r}",)),
    "x.txt": report_bytes(GAMMA.counts),
    "y.txt": spectrum_bytes(np.arange(1.0, len(GAMMA.counts) + 1.0), GAMMA.counts),
    "x.mzML": mzml_bytes([MzMLSpectrum(PROFILE.mz, PROFILE.intensity, "profile", 1, n + 1) for n in range(3)],
                         indexed=True),
    "y.mzML": mzml_bytes([MzMLSpectrum(PROFILE.mz, PROFILE.intensity, "profile", 1, n + 1) for n in range(3)]),
}


def flipped(data, rng):
    copy = bytearray(data)
    for position in rng.integers(0, len(data), int(rng.integers(1, 5))):
        copy[position] = int(rng.integers(0, 256))
    return bytes(copy)


def cut(data, rng):
    return data[:int(rng.integers(0, len(data)))]


def repeated(data, rng):
    start = int(rng.integers(0, len(data)))
    stop = min(len(data), start + int(rng.integers(1, 4096)))
    return data[:stop] + data[start:stop] * int(rng.integers(1, 4)) + data[stop:]


@pytest.mark.timeout(900)
@pytest.mark.parametrize("mutate", [flipped, cut, repeated], ids=lambda mutate: mutate.__name__)
@pytest.mark.parametrize("name", FORMATS)
def test_a_mutated_file_gives_a_status_and_at_most_one_error_line(tmp_path, monkeypatch, capsys, name, mutate):
    rng = np.random.default_rng([ord(c) for c in name + mutate.__name__])  # a seed of its own for each
    monkeypatch.chdir(tmp_path)
    (tmp_path / name).write_bytes(FORMATS[name])
    assert cli.main([name, "--iterations", "3", "--top", "3", "--output", "out.txt"]) == 0  # intact, it is read
    capsys.readouterr()
    for number in range(MUTANTS):
        path = f"{number}-{name}"
        (tmp_path / path).write_bytes(mutate(FORMATS[name], rng))
        status = cli.main([path, "--iterations", "3", "--top", "3", "--output", "out.txt"])
        _, stderr = capsys.readouterr()
        lines = stderr.splitlines()
        errors = [line for line in lines if line.startswith(f"{PROG}: error: ")]
        assert all(line.startswith(f"{PROG}: ") for line in lines), (path, stderr)
        assert status in (0, 1, 2) and len(errors) == (status != 0), (path, status, stderr)
