"""Small writers of the spectrum file formats, and the simulated spectra those files hold.

Every writer returns the bytes of a file, written from the public descriptions of the
formats, so the readers are checked against data whose every value is known. The germanium
spectrum and the Orbitrap scan are simulated_spectra's, with what a file adds (a calibration,
times, an instrument's threshold, the gaps a converter leaves).
"""

from __future__ import annotations

import base64
import math
import re
import struct
import zlib
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

import simulated_spectra

# ---------------------------------------------------------------------------------- simulations

# A germanium detector: energy in keV from the channel number, FWHM(E) = sqrt(A + B E + C E^2).
CALIBRATION = (0.75, 0.378, 2.0e-8)
RESOLUTION = (1.2, 2.0e-3, 1.0e-7)
LINES = ((72.8, 4e3), (238.6, 9e3), (351.9, 6e3), (511.0, 5e3), (583.2, 7e3), (609.3, 8e3))


@dataclass(frozen=True)
class GammaSpectrum:
    counts: NDArray[np.float64]  # Poisson counts of channels 0..n-1
    calibration: tuple[float, float, float]
    live: float
    real: float


def fwhm_kev(energy: NDArray[np.float64] | float) -> NDArray[np.float64]:
    a, b, c = RESOLUTION
    return np.sqrt(a + b * np.asarray(energy) + c * np.asarray(energy) ** 2)


def gamma_spectrum(channels: int = 2048, seed: int = 13) -> GammaSpectrum:
    """The simulated germanium spectrum of LINES, as a detector file holds it: its counts with the
    quadratic calibration and the times of a one-hour count."""
    simulated = simulated_spectra.gamma_spectrum(LINES, RESOLUTION, channels=channels, calibration=CALIBRATION,
                                                 environment=800.0, decay=300.0, seed=seed)
    return GammaSpectrum(simulated.counts, CALIBRATION, live=3581.24, real=3600.5)


def shape_in_channels(channels_in_spectrum: int = 2048,
                      calibration: tuple[float, ...] = CALIBRATION) -> tuple[float, float, float]:
    """A quadratic in the channel number close to the resolution law, FWHM in channels: the
    kind of $SHAPE_CAL a detector program fits."""
    channels = np.linspace(0.0, channels_in_spectrum, 50)
    energy = np.polynomial.polynomial.polyval(channels, calibration)
    slope = np.polynomial.polynomial.polyval(channels, np.polynomial.polynomial.polyder(calibration))
    fit = np.polynomial.polynomial.polyfit(channels, fwhm_kev(energy) / slope, 2)
    return (float(fit[0]), float(fit[1]), float(fit[2]))


@dataclass(frozen=True)
class ProfileSpectrum:
    mz: NDArray[np.float64]  # the kept samples
    intensity: NDArray[np.float64]
    breaks: tuple[int, ...]  # where the kept samples skip removed ones


ORBITRAP_K = 8.0e-7  # FWHM = k (m/z)^1.5
# (monoisotopic m/z, charge, carbons, total intensity)
COMPOUNDS = ((301.1410, 1, 12, 5.3e6), (302.6215, 2, 12, 3.2e6), (315.0500, 1, 12, 1.6e6))


def orbitrap_profile(low: float = 299.0, high: float = 318.0, points_per_fwhm: float = 5.0,
                     seed: int = 7, strip_zeros: bool = True) -> ProfileSpectrum:
    """The simulated Orbitrap scan of COMPOUNDS, as a run's mzML holds it: intensities below the
    instrument's threshold written as zero and, with strip_zeros, the runs of zeros between peaks
    removed as converters do, keeping one zero at each edge of a peak."""
    simulated = simulated_spectra.orbitrap_spectrum(COMPOUNDS, ORBITRAP_K, low, high, points_per_fwhm, seed=seed,
                                                    remove_zeros=strip_zeros, threshold=50.0)
    return ProfileSpectrum(simulated.x, simulated.counts, simulated.breaks)


def centroid_list(count: int = 200, seed: int = 3) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """A peak list: scattered m/z values with one intensity each."""
    rng = np.random.default_rng(seed)
    mz = np.sort(rng.uniform(150.0, 1500.0, count))
    return mz, rng.uniform(1e3, 1e6, count)


# ---------------------------------------------------------------------------------- .spe


def spe_bytes(counts: NDArray[np.float64], first: int = 0, live: float | None = None, real: float | None = None,
              mca_cal: tuple[float, ...] | None = None, ener_fit: tuple[float, ...] | None = None,
              shape_cal: tuple[float, ...] | None = None, title: str = "simulated", per_line: int = 1,
              unit: str = "keV", detector: str | None = None) -> bytes:
    remarks = ["DET# 1", f"DETDESC# {detector}"] if detector is not None else []
    lines = ["$SPEC_ID:", title, "$SPEC_REM:", *remarks, "simulated spectrum", "$DATE_MEA:", "12/18/2026 12:00:00"]
    if live is not None:
        lines += ["$MEAS_TIM:", f"{live!r} {real!r}"]
    lines += ["$DATA:", f"{first} {first + len(counts) - 1}"]
    values = [str(int(v)) if v == int(v) else repr(float(v)) for v in counts]
    lines += [" ".join(values[i:i + per_line]) for i in range(0, len(values), per_line)]
    lines += ["$ROI:", "0"]
    if ener_fit is not None:
        lines += ["$ENER_FIT:", " ".join(repr(c) for c in ener_fit)]
    if mca_cal is not None:
        lines += ["$MCA_CAL:", str(len(mca_cal)), " ".join(f"{c:.16E}" for c in mca_cal) + f" {unit}"]
    if shape_cal is not None:
        lines += ["$SHAPE_CAL:", str(len(shape_cal)), " ".join(f"{c:.16E}" for c in shape_cal)]
    return ("\r\n".join(lines) + "\r\n").encode("ascii")


# ---------------------------------------------------------------------------------- .chn


def chn_bytes(counts: NDArray[np.float64], first: int = 0, live: float = 0.0, real: float = 0.0,
              energy: tuple[float, ...] | None = None, shape: tuple[float, float, float] = (0.0, 0.0, 0.0),
              marker: int = -102, detector: str = "HPGe 40%", sample: str = "simulated") -> bytes:
    header = struct.pack("<hHH2sII8s4sHH", -1, 1, 1, b"07", round(real / 0.02), round(live / 0.02),
                         b"18DEC261", b"1200", first, len(counts))
    data = np.asarray(counts, dtype="<u4").tobytes()
    if energy is None:
        return header + data
    coefficients = (*energy, 0.0, 0.0, 0.0)[:3]
    trailer = bytearray(512)
    struct.pack_into("<hh3f3f", trailer, 0, marker, 0, *coefficients, *shape)
    for offset, text in ((256, detector), (320, sample)):
        encoded = text.encode("latin-1")[:63]
        trailer[offset] = len(encoded)
        trailer[offset + 1:offset + 1 + len(encoded)] = encoded
    return header + data + bytes(trailer)


def float32(values: tuple[float, ...]) -> tuple[float, ...]:
    """Values as the .chn trailer stores them."""
    return tuple(float(np.float32(v)) for v in values)


# ---------------------------------------------------------------------------------- N42


def counted_zeroes(counts: NDArray[np.float64]) -> list[float]:
    out: list[float] = []
    run = 0
    for value in counts:
        if value == 0.0:
            run += 1
            continue
        if run:
            out += [0.0, float(run)]
            run = 0
        out.append(float(value))
    if run:
        out += [0.0, float(run)]
    return out


def _numbers(values: list[float] | NDArray[np.float64]) -> str:
    return " ".join(str(int(v)) if math.isfinite(v) and float(v) == int(v) else repr(float(v)) for v in values)


def n42_2006_bytes(counts: NDArray[np.float64], coefficients: tuple[float, ...] | None = None,
                   live: float | None = None, real: float | None = None, compress: bool = False,
                   namespace: bool = True, fwhm_points: tuple[tuple[float, float], ...] | None = None,
                   calibration_by_id: bool = False) -> bytes:
    values = counted_zeroes(counts) if compress else list(counts)
    xmlns = ' xmlns="http://physics.nist.gov/Divisions/Div846/Gp4/ANSIN4242/2005/ANSIN4242"' if namespace else ""
    calibration = ""
    if coefficients is not None:
        ident = ' ID="ec"' if calibration_by_id else ""
        calibration = (f'<Calibration Type="Energy" EnergyUnits="keV"{ident}><Equation Model="Polynomial">'
                       f"<Coefficients>{' '.join(repr(c) for c in coefficients)}</Coefficients>"
                       "</Equation></Calibration>")
    if fwhm_points is not None:
        points = "".join(f"<PointXY><X>{x!r}</X><Y>{y!r}</Y></PointXY>" for x, y in fwhm_points)
        calibration += f'<Calibration Type="FWHM" FWHMUnits="keV"><ArrayXY>{points}</ArrayXY></Calibration>'
    times = ""
    if live is not None:
        times = f"<LiveTime>PT{live!r}S</LiveTime><RealTime>PT{real!r}S</RealTime>"
    compression = ' Compression="CountedZeroes"' if compress else ""
    inner, outer = (("", calibration) if calibration_by_id else (calibration, ""))
    reference = ' CalibrationIDs="ec"' if calibration_by_id else ""
    text = (f'<?xml version="1.0"?>\n<N42InstrumentData{xmlns}>\n<Measurement>{outer}\n'
            f'<Spectrum Type="PHA"{reference}><Remark>simulated</Remark>'
            f"<StartTime>2026-12-18T12:00:00Z</StartTime>{times}{inner}\n"
            f"<ChannelData{compression}>{_numbers(values)}</ChannelData>\n</Spectrum>\n</Measurement>\n"
            "</N42InstrumentData>\n")
    return text.encode("utf-8")


@dataclass(frozen=True)
class N42Measurement:
    counts: NDArray[np.float64]
    class_code: str = "Foreground"
    live: float = 300.0
    real: float = 301.5


def n42_2011_bytes(measurements: list[N42Measurement], coefficients: tuple[float, ...] | None = None,
                   boundaries: NDArray[np.float64] | None = None, compress: bool = False,
                   fwhm_table: tuple[tuple[float, float], ...] | None = None,
                   detector: tuple[str, str] | None = None) -> bytes:
    """`detector`: its RadDetectorKindCode and RadDetectorDescription."""
    described = (f"<RadDetectorKindCode>{detector[0]}</RadDetectorKindCode>"
                 f"<RadDetectorDescription>{detector[1]}</RadDetectorDescription>" if detector is not None else "")
    parts = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<RadInstrumentData xmlns="http://physics.nist.gov/N42/2011/N42" n42DocUUID="d0c0">',
             '<RadInstrumentInformation id="ri"><RadInstrumentManufacturerName>sim</RadInstrumentManufacturerName>'
             "</RadInstrumentInformation>",
             '<RadDetectorInformation id="det"><RadDetectorCategoryCode>Gamma</RadDetectorCategoryCode>'
             f"{described}</RadDetectorInformation>"]
    reference = ""
    if coefficients is not None or boundaries is not None:
        body = (f"<CoefficientValues>{' '.join(repr(c) for c in coefficients)}</CoefficientValues>"
                if coefficients is not None else f"<EnergyBoundaryValues>{_numbers(boundaries)}</EnergyBoundaryValues>")
        parts.append(f'<EnergyCalibration id="ec1">{body}</EnergyCalibration>')
        reference = ' energyCalibrationReference="ec1"'
    if fwhm_table is not None:
        energies = " ".join(repr(e) for e, _ in fwhm_table)
        widths = " ".join(repr(w) for _, w in fwhm_table)
        parts.append(f'<FWHMCalibration id="fw1"><EnergyValues>{energies}</EnergyValues>'
                     f"<FWHMValues>{widths}</FWHMValues></FWHMCalibration>")
        reference += ' fWHMCalibrationReference="fw1"'
    for number, measurement in enumerate(measurements):
        values = counted_zeroes(measurement.counts) if compress else list(measurement.counts)
        compression = ' compressionCode="CountedZeroes"' if compress else ""
        parts.append(
            f'<RadMeasurement id="m{number}"><MeasurementClassCode>{measurement.class_code}</MeasurementClassCode>'
            f"<StartDateTime>2026-12-18T12:00:00Z</StartDateTime><RealTimeDuration>PT{measurement.real!r}S"
            f'</RealTimeDuration><Spectrum id="s{number}" radDetectorInformationReference="det"{reference}>'
            f"<LiveTimeDuration>PT{measurement.live!r}S</LiveTimeDuration>"
            f"<ChannelData{compression}>{_numbers(values)}</ChannelData></Spectrum></RadMeasurement>")
    parts.append("</RadInstrumentData>")
    return ("\n".join(parts) + "\n").encode("utf-8")


# ---------------------------------------------------------------------------------- mzML

CV = {"profile": ("MS:1000128", "profile spectrum"), "centroid": ("MS:1000127", "centroid spectrum")}
FLOATS = {"<f8": ("MS:1000523", "64-bit float"), "<f4": ("MS:1000521", "32-bit float")}


@dataclass(frozen=True)
class MzMLSpectrum:
    mz: NDArray[np.float64]
    intensity: NDArray[np.float64]
    representation: str | None = "profile"  # "profile", "centroid", or None when unstated
    ms_level: int = 1
    scan: int = 1
    retention_time: float | None = None  # minutes


def _scan_list(retention_time: float | None) -> str:
    if retention_time is None:
        return ""
    start = ('<cvParam cvRef="MS" accession="MS:1000016" name="scan start time" '
             f'value="{retention_time!r}" unitCvRef="UO" unitAccession="UO:0000031" unitName="minute"/>')
    return f'<scanList count="1"><scan>{start}</scan></scanList>'


def _param(accession: str, name: str, value: str = "") -> str:
    return f'<cvParam cvRef="MS" accession="{accession}" name="{name}" value="{value}"/>'


def _binary(values: NDArray[np.float64], dtype: str, compress: bool, accession: str, name: str) -> str:
    raw = np.asarray(values, dtype=dtype).tobytes()
    encoded = base64.b64encode(zlib.compress(raw) if compress else raw).decode("ascii")
    compression = _param("MS:1000574", "zlib compression") if compress else _param("MS:1000576", "no compression")
    return (f'<binaryDataArray encodedLength="{len(encoded)}">{_param(*FLOATS[dtype])}{compression}'
            f"{_param(accession, name)}<binary>{encoded}</binary></binaryDataArray>")


def namespace_prefixed(data: bytes, prefix: bytes = b"m") -> bytes:
    """An mzML document with every element under a namespace prefix instead of the default
    namespace, as some writers put it."""
    tagged = re.sub(rb"<(/?)([A-Za-z])", rb"<\1" + prefix + rb":\2", data)
    return tagged.replace(b'xmlns="http://psi.hupo.org/ms/mzml"', b'xmlns:' + prefix + b'="http://psi.hupo.org/ms/mzml"')


def mzml_bytes(spectra: list[MzMLSpectrum], mz_dtype: str = "<f8", intensity_dtype: str = "<f4",
               compress: bool = True, indexed: bool = False) -> bytes:
    body = []
    for index, spectrum in enumerate(spectra):
        level = _param("MS:1000579", "MS1 spectrum") if spectrum.ms_level == 1 else _param("MS:1000580", "MSn spectrum")
        representation = _param(*CV[spectrum.representation]) if spectrum.representation else ""
        native_id = f"controllerType=0 controllerNumber=1 scan={spectrum.scan}"
        body.append(
            f'<spectrum index="{index}" id="{native_id}" defaultArrayLength="{len(spectrum.mz)}">'
            f"{level}{_param('MS:1000511', 'ms level', str(spectrum.ms_level))}{representation}"
            f"{_scan_list(spectrum.retention_time)}"
            f'<binaryDataArrayList count="2">'
            f"{_binary(spectrum.mz, mz_dtype, compress, 'MS:1000514', 'm/z array')}"
            f"{_binary(spectrum.intensity, intensity_dtype, compress, 'MS:1000515', 'intensity array')}"
            "</binaryDataArrayList></spectrum>")
    head = ('<mzML xmlns="http://psi.hupo.org/ms/mzml" version="1.1.0">'
            '<cvList count="1"><cv id="MS" fullName="Proteomics Standards Initiative Mass Spectrometry Ontology" '
            'version="4.1.0" URI="psi-ms.obo"/></cvList>'
            f"<fileDescription><fileContent>{_param('MS:1000579', 'MS1 spectrum')}</fileContent></fileDescription>"
            '<softwareList count="1"><software id="writer" version="1"/></softwareList>'
            '<instrumentConfigurationList count="1"><instrumentConfiguration id="IC"/></instrumentConfigurationList>'
            '<dataProcessingList count="1"><dataProcessing id="dp"><processingMethod order="0" softwareRef="writer"/>'
            '</dataProcessing></dataProcessingList>'
            f'<run id="run" defaultInstrumentConfigurationRef="IC"><spectrumList count="{len(spectra)}" '
            'defaultDataProcessingRef="dp">')
    tail = "</spectrumList></run></mzML>"
    prolog = '<?xml version="1.0" encoding="utf-8"?>\n'
    if not indexed:
        return (prolog + head + "".join(body) + tail + "\n").encode("utf-8")
    start = prolog + '<indexedmzML xmlns="http://psi.hupo.org/ms/mzml">' + head
    offsets, text = [], start
    for spectrum_text, spectrum in zip(body, spectra):
        offsets.append((f"controllerType=0 controllerNumber=1 scan={spectrum.scan}", len(text.encode("utf-8"))))
        text += spectrum_text
    text += tail
    index_offset = len(text.encode("utf-8"))
    entries = "".join(f'<offset idRef="{ident}">{offset}</offset>' for ident, offset in offsets)
    text += (f'<indexList count="1"><index name="spectrum">{entries}</index></indexList>'
             f"<indexListOffset>{index_offset}</indexListOffset></indexedmzML>\n")
    return text.encode("utf-8")
