"""Running out of memory while a file is read is one line, `out of memory`, whichever parser
ran out: expat reports it as a parse error, pymzml's reading as whatever it was doing."""

import os
import subprocess
import sys
import xml.etree.ElementTree as ET
from xml.parsers import expat

import numpy as np
import pytest

from spectrum_writers import (MzMLSpectrum, N42Measurement, gamma_spectrum, mzml_bytes, n42_2011_bytes, orbitrap_profile,
                              spe_bytes)
from toolrun import PROG, tool_env

from tarnex.deconvolve.readers.registry import read_spectrum

SHORT = np.arange(1.0, 41.0)
PROFILE = orbitrap_profile()
FILES = {
    "a.n42": n42_2011_bytes([N42Measurement(SHORT)], (0.0, 1.0)),
    "a.mzML": mzml_bytes([MzMLSpectrum(PROFILE.mz, PROFILE.intensity)]),
}


def _expat_out_of_memory(*args, **kwargs):
    error = ET.ParseError("out of memory: line 1, column 0")
    error.code = expat.errors.codes[expat.errors.XML_ERROR_NO_MEMORY]
    raise error


class _ParserOutOfMemory:
    """ElementTree's parser (ET.fromstring's too) as expat is when it cannot allocate."""

    def __init__(self, *args, **kwargs):
        pass

    feed = close = _expat_out_of_memory


@pytest.mark.parametrize("name", FILES)
def test_expat_running_out_of_memory_is_memory_not_malformed_xml(tmp_path, monkeypatch, name):
    path = tmp_path / name
    path.write_bytes(FILES[name])
    monkeypatch.setattr(ET, "XMLParser", _ParserOutOfMemory)
    with pytest.raises(MemoryError):
        read_spectrum(str(path))


def test_pymzml_running_out_of_memory_is_memory_not_an_unreadable_file(tmp_path, monkeypatch):
    pytest.importorskip("pymzml")
    from tarnex.deconvolve.readers.mzml import read

    path = tmp_path / "a.mzML"
    path.write_bytes(FILES["a.mzML"])

    def opened(*args):
        raise MemoryError("Unable to allocate 91.6 MiB for an array")

    monkeypatch.setattr(read, "_open", opened)
    with pytest.raises(MemoryError):
        read._read_with_pymzml(str(path), None)


# The tool imported first, then the address space limited to what it holds and `headroom` MiB.
LIMITED = """
import os, resource, sys
os.environ["OPENBLAS_NUM_THREADS"] = "1"
from tarnex.deconvolve.app import cli, entry
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (size + int(sys.argv[1]) * 2**20, resource.RLIM_INFINITY))
sys.exit(entry.main(sys.argv[2:]))
"""


def _large_n42(path, channels):
    with open(path, "w") as file:
        file.write('<?xml version="1.0"?>\n<RadInstrumentData><RadMeasurement><Spectrum><ChannelData>')
        for _ in range(channels // 1_000_000):
            file.write("1234 " * 1_000_000)
        file.write("</ChannelData></Spectrum></RadMeasurement></RadInstrumentData>\n")


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves the address space")
@pytest.mark.parametrize("headroom_mb", [64, 192, 400])
def test_a_large_xml_file_beyond_the_memory_left_is_one_line(tmp_path, headroom_mb):
    # 40 MB of text: within the address space the runs start with, beyond what its parse needs
    # at each of these limits (the limits land in different stages of the reading).
    path = tmp_path / "large.n42"
    _large_n42(path, 8_000_000)
    done = subprocess.run([sys.executable, "-c", LIMITED, str(headroom_mb), str(path)], capture_output=True,
                          env=tool_env(), timeout=300)
    assert (done.returncode, done.stdout, done.stderr) == (1, b"", f"{PROG}: error: out of memory\n".encode())


def test_a_batch_scan_that_runs_out_of_memory_is_that_scans_fault(tmp_path, monkeypatch):
    from tarnex.deconvolve.batch import scans
    from tarnex.deconvolve.batch.selection import Selection

    path = tmp_path / "run.mzML"
    path.write_bytes(mzml_bytes([MzMLSpectrum(PROFILE.mz, PROFILE.intensity, scan=n) for n in (1, 2)]))
    first, second = scans.readable_scans([str(path)], Selection("all"))
    monkeypatch.setattr(ET, "XMLParser", _ParserOutOfMemory)
    failed = scans.read_scan_at(second)
    assert isinstance(failed, scans.Unreadable) and failed.index == 1
    assert failed.message.endswith(": out of memory reading it")


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves the address space")
@pytest.mark.parametrize("headroom_mb", [150, 400])  # out while reading it; read, out in its analysis
def test_a_batch_file_beyond_the_memory_left_is_its_warning_and_the_others_go_on(tmp_path, headroom_mb):
    large, good = tmp_path / "large.n42", tmp_path / "good.spe"
    _large_n42(large, 8_000_000)
    measured = gamma_spectrum()
    good.write_bytes(spe_bytes(measured.counts, live=measured.live, real=measured.real))
    # One worker, this process: how many workers a machine starts does not change the limit's reach.
    done = subprocess.run([sys.executable, "-c", LIMITED, str(headroom_mb), str(large), str(good), "--jobs", "1",
                           "--iterations", "5"], capture_output=True, env=tool_env(), timeout=300)
    warning, error = done.stderr.decode().splitlines()
    assert done.returncode == 1 and warning.startswith(f"{PROG}: warning: {large}: out of memory")
    assert error == f"{PROG}: error: 1 of 2 spectra failed (named above); the outputs hold the others"
    assert done.stdout.decode().startswith(f"{good}: ")
