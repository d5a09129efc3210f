"""A peer's whole process on a spectrum file, for side-by-side timing: pyopenms's PeakPickerHiRes.

    python benchmarks/peer_pick.py FILE... [--python PYTHON] [--repeat N]
    python benchmarks/peer_pick.py --scans FILE [--max-scans N]


Each file is handled in a new process of PYTHON (an interpreter of a separate environment that
has pyopenms; it is never a dependency of the project): interpreter start, import, load, pick,
timed by the wall clock from start to exit. mzML is loaded with pyopenms's own reader, and the
first profile MS1 spectrum is picked (the first profile spectrum when there is no MS1 one).
pyopenms reads no gamma-spectrometry format, so for the others the process reads the counts
with this project's reader and hands the arrays to the picker, and the output says so. Without
pyopenms the script says so in one line and times nothing.

`--scans FILE` is the peer's side of the scan-by-scan evaluation (benchmarks/evaluate_scans.py):
one JSON object on standard output with every spectrum of the mzML file and, for its first
profile scans, the picked peaks with the peer's own signal-to-noise at each apex.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import time
import types
from dataclasses import dataclass
from typing import Any

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MZML_SUFFIXES = (".mzml", ".mzml.gz")
TIMEOUT_SECONDS = 600.0


# ---------------------------------------------------------------------------------- in the peer's process


def _project_reader() -> Any:
    """This project's read_spectrum, imported without the rest of the tool: its native module
    and run machinery are no part of the peer's work."""
    name = "tarnex.deconvolve"
    if name not in sys.modules:
        spec = importlib.util.find_spec(name)
        if spec is None or spec.submodule_search_locations is None:
            raise ImportError(f"{name} is not on the path")
        package = types.ModuleType(name)
        package.__path__ = list(spec.submodule_search_locations)
        sys.modules[name] = package
    from tarnex.deconvolve.readers import read_spectrum

    return read_spectrum


def _chosen_spectrum(oms: Any, experiment: Any) -> tuple[Any, str]:
    """The spectrum the tool would take: the first profile MS1, else the first profile one."""
    spectra = experiment.getSpectra()
    profile = [s for s in spectra if s.getType(True) == oms.SpectrumSettings.SpectrumType.PROFILE]
    first_ms1 = next((s for s in profile if s.getMSLevel() == 1), None)
    if first_ms1 is not None:
        return first_ms1, "first profile MS1 spectrum"
    if profile:
        return profile[0], f"first profile spectrum (MS{profile[0].getMSLevel()}, no profile MS1)"
    return spectra[0], "first spectrum (none is profile)"


def _load_mzml(oms: Any, path: str) -> tuple[Any, dict[str, Any]]:
    experiment = oms.MSExperiment()
    oms.MzMLFile().load(path, experiment)
    spectrum, which = _chosen_spectrum(oms, experiment)
    return spectrum, {"loaded": "pyopenms MzMLFile", "spectrum": which, "id": spectrum.getNativeID(),
                      "spectra_in_file": experiment.getNrSpectra()}


def _load_with_project_reader(oms: Any, path: str) -> tuple[Any, dict[str, Any]]:
    spectrum = _project_reader()(path)
    if spectrum is None:
        raise ValueError(f"{path}: not a spectrum file the project reads")
    picked = oms.MSSpectrum()
    picked.set_peaks((spectrum.axis, spectrum.counts))
    return picked, {"loaded": "the project's reader (pyopenms reads no gamma format), arrays to pyopenms"}


def pick_file(path: str) -> dict[str, Any]:
    """What the peer did with one file; pyopenms is imported here, in the timed process."""
    try:
        import pyopenms as oms
    except ImportError as error:
        return {"skipped": f"pyopenms is not importable ({error})"}
    load = _load_mzml if path.lower().endswith(MZML_SUFFIXES) else _load_with_project_reader
    try:
        spectrum, info = load(oms, path)
    except Exception as error:  # the peer's or our reader's refusal is the result here
        return {"error": f"{type(error).__name__}: {error}".splitlines()[0]}
    picked = oms.MSSpectrum()
    oms.PeakPickerHiRes().pick(spectrum, picked)
    return {**info, "points": spectrum.size(), "peaks": picked.size()}


def _picker(oms: Any) -> Any:
    """PeakPickerHiRes at its defaults, reporting each peak's FWHM in m/z."""
    picker = oms.PeakPickerHiRes()
    parameters = picker.getParameters()
    parameters.setValue("report_FWHM", "true")
    parameters.setValue("report_FWHM_unit", "absolute")
    picker.setParameters(parameters)
    return picker


def _signal_to_noise(oms: Any, picker: Any, spectrum: Any) -> Any:
    """The estimator the picker itself uses when asked for a least S/N, with its settings."""
    estimator = oms.SignalToNoiseEstimatorMedian()
    estimator.setParameters(picker.getParameters().copy("SignalToNoise:", True))
    estimator.init(spectrum)
    return estimator


def _picked_peaks(oms: Any, picker: Any, spectrum: Any) -> dict[str, list[float]]:
    """The picked peaks of one profile spectrum: m/z, intensity, FWHM, the S/N at the apex (the
    tallest profile sample within half a FWHM) and the profile samples above zero within a FWHM."""
    import numpy as np

    picked = oms.MSSpectrum()
    picker.pick(spectrum, picked)
    mz, intensity = picked.get_peaks()
    arrays = {array.getName(): array.get_data() for array in picked.getFloatDataArrays()}
    fwhm = np.asarray(arrays.get("FWHM", np.zeros(len(mz))), dtype=np.float64)
    profile_mz, profile_intensity = spectrum.get_peaks()
    estimator = _signal_to_noise(oms, picker, spectrum)
    ratios, points = [], []
    for centre, width in zip(mz.tolist(), fwhm.tolist()):
        low, high = np.searchsorted(profile_mz, [centre - width / 2.0, centre + width / 2.0])
        apex = int(low + np.argmax(profile_intensity[low:high])) if high > low else \
            int(min(np.searchsorted(profile_mz, centre), len(profile_mz) - 1))
        ratios.append(float(estimator.getSignalToNoise(apex)))
        low, high = np.searchsorted(profile_mz, [centre - width, centre + width])
        points.append(int(np.count_nonzero(profile_intensity[low:high] > 0.0)))
    return {"mz": mz.tolist(), "intensity": intensity.tolist(), "fwhm": fwhm.tolist(),
            "signal_to_noise": ratios, "points": points}


def _spectrum_header(oms: Any, index: int, spectrum: Any) -> dict[str, Any]:
    kinds = {oms.SpectrumSettings.SpectrumType.PROFILE: "profile",
             oms.SpectrumSettings.SpectrumType.CENTROID: "centroid"}
    return {"index": index, "id": spectrum.getNativeID(), "ms_level": spectrum.getMSLevel(),
            "declared": kinds.get(spectrum.getType(False), "unknown"),
            "estimated": kinds.get(oms.PeakTypeEstimator().estimateType(spectrum), "unknown"),
            "points": spectrum.size()}


def _same_scan_twice(spectra: list[Any], indices: list[int]) -> list[list[int]]:
    """Pairs of the given scans that hold one scan twice: as many points, m/z within 0.1 ppm."""
    import numpy as np

    pairs = []
    for position, first in enumerate(indices):
        first_mz = spectra[first].get_peaks()[0]
        for second in indices[position + 1:]:
            second_mz = spectra[second].get_peaks()[0]
            if len(first_mz) and len(first_mz) == len(second_mz) and \
                    float(np.max(np.abs(second_mz / first_mz - 1.0))) < 1e-7:
                pairs.append([first, second])
    return pairs


def pick_scans(path: str, max_scans: int) -> dict[str, Any]:
    """Every spectrum of an mzML file, and the peer's peaks of its first `max_scans` profile
    scans (those that say so or say nothing), with the arrays of the first of them at MS1 (else
    the first) as the peer read them, for re-encoded copies."""
    try:
        import pyopenms as oms
    except ImportError as error:
        return {"skipped": f"pyopenms is not importable ({error})"}
    experiment = oms.MSExperiment()
    try:
        oms.MzMLFile().load(path, experiment)
    except Exception as error:  # the peer's refusal is the result here
        return {"error": f"{type(error).__name__}: {error}".splitlines()[0]}
    spectra = experiment.getSpectra()
    headers = [_spectrum_header(oms, index, spectrum) for index, spectrum in enumerate(spectra)]
    chosen = [h["index"] for h in headers if h["declared"] != "centroid"][:max_scans]
    picker = _picker(oms)
    picked = {str(index): _picked_peaks(oms, picker, spectra[index]) for index in chosen}
    first_ms1 = [index for index in chosen if headers[index]["ms_level"] == 1]
    centroided = [h["index"] for h in headers if h["declared"] == "centroid"]
    return {"spectra": headers, "chosen": chosen, "picked": picked,
            "arrays": _arrays(spectra, (first_ms1 or chosen)[:1]),
            "centroid_arrays": _arrays(spectra, centroided[:1]),
            "same_scan_twice": _same_scan_twice(spectra, chosen)}


def _arrays(spectra: list[Any], indices: list[int]) -> dict[str, Any]:
    """The arrays of the one scan of `indices` as the peer read them; {} for none."""
    if not indices:
        return {}
    mz, intensity = spectra[indices[0]].get_peaks()
    return {"index": indices[0], "mz": mz.tolist(), "intensity": intensity.tolist()}


# ---------------------------------------------------------------------------------- timing from outside


@dataclass(frozen=True)
class PeerTime:
    seconds: float | None  # median wall time of the peer's process; None when it did not run
    info: dict[str, Any]  # what pick_file said, or {"error": ...}

    def describe(self) -> str:
        if "skipped" in self.info:
            return f"skipped, {self.info['skipped']}"
        if "error" in self.info:
            return f"failed: {self.info['error']}"
        where = f", {self.info['spectrum']} ({self.info['id']})" if "spectrum" in self.info else ""
        return (f"{self.info['peaks']} peaks picked of {self.info['points']} points by PeakPickerHiRes, "
                f"loaded by {self.info['loaded']}{where}")


def _peer_env() -> dict[str, str]:
    """The caller's environment with this checkout's sources first, for the project's reader."""
    path = [os.path.join(ROOT, "src")] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(path))


def peer_missing(python: str) -> str | None:
    """Why `python` cannot run the peer, or None when it can."""
    try:
        done = subprocess.run([python, "-c", "import pyopenms"], capture_output=True, timeout=TIMEOUT_SECONDS)
    except OSError as error:
        return f"cannot run {python!r}: {error.strerror}"
    return None if done.returncode == 0 else f"pyopenms is not importable by {python!r}"


def _one_run(python: str, path: str) -> tuple[float, dict[str, Any]]:
    command = [python, os.path.abspath(__file__), "--pick", path]
    started = time.perf_counter()
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              env=_peer_env(), timeout=TIMEOUT_SECONDS)
    except subprocess.TimeoutExpired:
        return time.perf_counter() - started, {"error": f"timed out after {TIMEOUT_SECONDS:g} s"}
    seconds = time.perf_counter() - started
    try:
        return seconds, json.loads(done.stdout)
    except ValueError:
        lines = [line for line in done.stderr.splitlines() if line.strip()]
        return seconds, {"error": lines[-1] if lines else f"exit status {done.returncode}, no output"}


def time_peer(python: str, path: str, repeat: int = 1) -> PeerTime:
    """The median wall time of `repeat` peer processes on `path`, and what the first did."""
    seconds, info = _one_run(python, path)
    if "error" in info or "skipped" in info:
        return PeerTime(None, info)
    times = [seconds] + [_one_run(python, path)[0] for _ in range(repeat - 1)]
    return PeerTime(statistics.median(times), info)


# ---------------------------------------------------------------------------------- command line


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a whole number, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {text!r}")
    return value


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="peer_pick.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("files", nargs="*", metavar="FILE")
    parser.add_argument("--python", default=sys.executable, help="the interpreter that has pyopenms")
    parser.add_argument("--repeat", type=positive_int, default=1, help="processes per file; the median is shown")
    parser.add_argument("--pick", metavar="FILE", help=argparse.SUPPRESS)  # the timed process itself
    parser.add_argument("--scans", metavar="FILE", help="the peer's peaks of every profile scan, as JSON")
    parser.add_argument("--max-scans", type=positive_int, default=20, help="with --scans: the first N profile scans")
    args = parser.parse_args(argv)
    if args.pick is not None:
        print(json.dumps(pick_file(args.pick)))
        return 0
    if args.scans is not None:
        print(json.dumps(pick_scans(args.scans, args.max_scans)))
        return 0
    missing = peer_missing(args.python)
    if missing is not None:
        print(f"peer_pick.py: skipped, {missing}")
        return 0
    for path in args.files:
        peer = time_peer(args.python, path, args.repeat)
        seconds = "-" if peer.seconds is None else f"{peer.seconds:.2f} s"
        print(f"{os.path.basename(path)}: {seconds}: {peer.describe()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
