"""Writers of four more spectrum formats, from their published descriptions: the handheld
spectrometers' XML (<ResultDataFile>), ORTEC integer .Spc, Canberra .cnf and the plain-text
report. Each returns a file's bytes, so the readers are checked against values all known."""

from __future__ import annotations

import math
import struct
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

# ------------------------------------------------------------------------ <ResultDataFile>


@dataclass(frozen=True)
class Measured:
    """One spectrum element of a result file."""

    counts: NDArray[np.float64]
    coefficients: tuple[float, ...] | None
    seconds: float
    name: str = "simulated"
    start: str = "2024-03-01T10:00:00"
    end: str = "2024-03-01T11:00:00"


def _spectrum_element(tag: str, measured: Measured) -> str:
    calibration = ""
    if measured.coefficients is not None:
        terms = "".join(f"<Coefficient>{c!r}</Coefficient>" for c in measured.coefficients)
        calibration = (f"<EnergyCalibration><PolynomialOrder>{len(measured.coefficients) - 1}</PolynomialOrder>"
                       f"<Coefficients>{terms}</Coefficients></EnergyCalibration>")
    points = "\n".join(f"<DataPoint>{int(v)}</DataPoint>" for v in measured.counts)
    return (f"<StartTime>{measured.start}</StartTime>\n<EndTime>{measured.end}</EndTime>\n"
            f"<{tag}>\n<NumberOfChannels>{len(measured.counts)}</NumberOfChannels>\n<ChannelPitch>1</ChannelPitch>\n"
            f"<SpectrumName><![CDATA[{measured.name}]]></SpectrumName>\n<SerialNumber>SIM-0001</SerialNumber>\n"
            f"{calibration}\n<MeasurementTime>{measured.seconds!r}</MeasurementTime>\n"
            f"<Spectrum>\n{points}\n</Spectrum>\n</{tag}>\n")


def result_file_bytes(foreground: Measured, background: Measured | None = None,
                      more: tuple[Measured, ...] = (), doctype: str = "") -> bytes:
    """A ResultDataFile with one ResultData per measurement (the first with `background`)."""
    results = []
    for index, measured in enumerate((foreground, *more)):
        body = _spectrum_element("EnergySpectrum", measured)
        if index == 0 and background is not None:
            body += _spectrum_element("BackgroundEnergySpectrum", background)
        results.append(f"<ResultData>\n<DeviceConfigReference><Name>Simulated</Name></DeviceConfigReference>\n"
                       f"<SampleInfo><Name><![CDATA[sample {index}]]></Name></SampleInfo>\n{body}"
                       "<Visible>true</Visible>\n</ResultData>\n")
    text = ('<?xml version="1.0"?>\n' + doctype +
            '<ResultDataFile xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">\n<FormatVersion>120920</FormatVersion>\n'
            f"<ResultDataList>\n{''.join(results)}</ResultDataList>\n</ResultDataFile>\n")
    return text.encode("utf-8")


# ------------------------------------------------------------------------ ORTEC .Spc

SPC_RECORD = 128


def spc_bytes(counts: NDArray[np.float64], live: float, real: float, energy: tuple[float, float, float] | None,
              first: int = 0, sample: str = "simulated", text_times: bool = True) -> bytes:
    """Record 1, the acquisition record, sample and detector descriptions, the counts (32 a
    record), then the last record with the energy calibration."""
    per_record = SPC_RECORD // 4
    count_records = -(-len(counts) // per_record)
    spectrum_record = 5
    last = spectrum_record + count_records
    header = bytearray(SPC_RECORD)
    struct.pack_into("<HH", header, 0, 1, 1)
    struct.pack_into("<HHH", header, 8, 2, 3, 4)  # acquisition, sample and detector records
    struct.pack_into("<HH", header, 54, last, last if energy is not None else 0)
    struct.pack_into("<HHHH", header, 60, spectrum_record, count_records, len(counts), first)
    struct.pack_into("<ff", header, 90, real, live)
    acquisition = bytearray(SPC_RECORD)
    acquisition[0:16] = b"SIMULATED.SPC".ljust(16)
    acquisition[16:28] = b"18-DEC-261".ljust(12)
    acquisition[28:38] = b"12:00:00".ljust(10)
    if text_times:
        acquisition[38:48] = f"{live:<10.10g}".encode()
        acquisition[48:58] = f"{real:<10.10g}".encode()
    records = [bytes(header), bytes(acquisition), sample.encode("latin-1").ljust(SPC_RECORD, b"\0"),
               b"HPGe 40%".ljust(SPC_RECORD, b"\0")]
    data = np.zeros(count_records * per_record, dtype="<i4")
    data[:len(counts)] = counts
    records.append(data.tobytes())
    calibration = bytearray(SPC_RECORD)
    if energy is not None:
        struct.pack_into("<3f", calibration, 0, *energy)
    records.append(bytes(calibration))
    return b"".join(records)


# ------------------------------------------------------------------------ Canberra .cnf

CNF_ACQUISITION, CNF_SAMPLE, CNF_CHANNELS = 0x12000, 0x12001, 0x12005
CNF_HEADER = 0x30


def pdp11_bytes(value: float) -> bytes:
    """A float as a PDP-11 F float: high word first; 0.1f x 2^(e - 128), the leading 1 hidden."""
    if value == 0.0:
        return bytes(4)
    mantissa, exponent = math.frexp(abs(value))  # value = mantissa * 2^exponent, 0.5 <= mantissa < 1
    fraction = round(mantissa * (1 << 24))
    if fraction == 1 << 24:
        fraction, exponent = 1 << 23, exponent + 1
    assert 0 < exponent + 128 < 256
    bits = (value < 0) << 31 | (exponent + 128) << 23 | (fraction - (1 << 23))
    raw = bits.to_bytes(4, "little")
    return raw[2:4] + raw[0:2]


def inverted_ticks(seconds: float) -> bytes:
    return (~round(seconds * 10_000_000) & 0xFFFFFFFFFFFFFFFF).to_bytes(8, "little")


def cnf_bytes(counts: NDArray[np.float64], live: float, real: float,
              energy: tuple[float, ...] = (0.0, 0.0, 0.0, 0.0), fwhm: tuple[float, ...] = (0.0, 0.0, 0.0, 0.0),
              sample: str = "simulated", unit: str = "keV") -> bytes:
    """A file header, a section list (acquisition, sample, channel data) and the three sections."""
    assert len(counts) % 256 == 0
    calibration_block, time_block = 0x300, 0x400
    acquisition = bytearray(CNF_HEADER + 0x800)
    data = CNF_HEADER
    acquisition[data:data + 9] = b"simulated"
    struct.pack_into("<HH", acquisition, 0x22, calibration_block, time_block)  # in the header, from its end
    acquisition[data + 0x80:data + 0x84] = b"PHA "
    acquisition[data + 0x8A] = len(counts) // 256
    acquisition[data + 0xFB:data + 0xFF] = b"POLY"
    times = data + time_block
    acquisition[times + 0x09:times + 0x11] = inverted_ticks(real)
    acquisition[times + 0x11:times + 0x19] = inverted_ticks(live)
    block = data + calibration_block
    for index, value in enumerate((*energy, 0.0, 0.0, 0.0, 0.0)[:4]):
        acquisition[block + 0x44 + 4 * index:block + 0x48 + 4 * index] = pdp11_bytes(value)
    acquisition[block + 0x5C:block + 0x5C + len(unit)] = unit.encode()
    for index, value in enumerate((*fwhm, 0.0, 0.0, 0.0, 0.0)[:4]):
        acquisition[block + 0xDC + 4 * index:block + 0xE0 + 4 * index] = pdp11_bytes(value)
    sample_section = bytearray(CNF_HEADER + 0x400)
    encoded = sample.encode("latin-1")[:64]
    sample_section[CNF_HEADER:CNF_HEADER + len(encoded)] = encoded
    channel_section = bytearray(CNF_HEADER + 0x1D0) + np.asarray(counts, dtype="<u4").tobytes()
    sections = [(CNF_ACQUISITION, acquisition), (CNF_SAMPLE, sample_section), (CNF_CHANNELS, channel_section)]
    head = bytearray(0x800)
    head[0x1E:0x1E + 0x40] = b"Associated".ljust(0x3F) + b"\0"
    out = bytearray()
    offset = len(head)
    for index, (identifier, body) in enumerate(sections):
        entry = bytearray(body[0:CNF_HEADER])
        struct.pack_into("<I", entry, 0, identifier)
        struct.pack_into("<I", entry, 0x0A, offset)
        head[0x70 + index * CNF_HEADER:0x70 + (index + 1) * CNF_HEADER] = entry
        body[0:CNF_HEADER] = entry
        out += body
        offset += len(body)
    return bytes(head) + bytes(out)


# ------------------------------------------------------------------------ plain-text report


def report_bytes(counts: NDArray[np.float64], first: int = 0, live: str | None = "3581.24",
                 real: str | None = "3600.5", energy: str | None = None, fwhm: str | None = None,
                 per_row: int = 4, title: str = "simulated", key_case=str, rule: str = "",
                 newline: str = "\r\n", trailer: tuple[str, ...] = ()) -> bytes:
    """A report with the three sections; `key_case` (str.upper, str.lower) and `rule` (a line
    of dashes under each heading) vary its look as exporting programs do."""
    lines = ["SPECTRUM REPORT", "", "ACQUISITION INFORMATION", *([rule] if rule else []),
             f"   {key_case('Spectrum name')}:  {title}", f"   {key_case('Acquisition start date')}:  18-Dec-2026",
             f"   {key_case('Acquisition start time')}:  12:00:00"]
    if live is not None:
        lines.append(f"   {key_case('Live Time')}:   {live}")
    if real is not None:
        lines.append(f"   {key_case('Real Time')}:   {real}")
    lines += [f"   {key_case('Starting channel number')}:  {first}", f"   {key_case('Number of channels')}:  {len(counts)}",
              "", "ENERGY CALIBRATION", *([rule] if rule else [])]
    if energy is not None:
        lines.append(f"   {key_case('Energy Fit')}:  {energy}")
    if fwhm is not None:
        lines.append(f"   {key_case('FWHM Fit')}:  {fwhm}")
    lines += ["", "SPECTRUM", *([rule] if rule else []), ""]
    values = [str(int(v)) for v in counts]
    for start in range(0, len(values), per_row):
        lines.append(f"{first + start:8d}:" + "".join(f"{v:>9}" for v in values[start:start + per_row]))
    lines += list(trailer)
    return (newline.join(lines) + newline).encode("latin-1")


def coefficients_text(values: tuple[float, ...]) -> str:
    return "  ".join(repr(v) for v in values)


# ------------------------------------------------------------------------ Amptek .mca


def amptek_bytes(counts: NDArray[np.float64], live: float | None = 880.83, real: float | None = 900.0,
                 points: tuple[tuple[float, float], ...] = (), label: str = "keV", status: str = "DP5") -> bytes:
    """The <<PMCA SPECTRUM>> header, an optional <<CALIBRATION>>, <<DATA>> to <<END>>, then the
    configuration and status sections the programs append."""
    times = [f"LIVE_TIME - {'' if live is None else repr(live)}", f"REAL_TIME - {'' if real is None else repr(real)}"]
    lines = ["<<PMCA SPECTRUM>>", "TAG - live_data", "DESCRIPTION - simulated", "GAIN - 3", "THRESHOLD - 0",
             "LIVE_MODE - 0", "PRESET_TIME - 0", *times, "START_TIME - 12/18/2026 12:00:00", "SERIAL_NUMBER - 0"]
    if points:
        lines += ["<<CALIBRATION>>", f"LABEL - {label}", *(f"{c:g} {e!r}" for c, e in points)]
    lines += ["<<ROI>>", "10 20", "<<DATA>>", *(str(int(v)) for v in counts), "<<END>>",
              f"<<{status} CONFIGURATION>>", "MCAC=2048;    MCA/MCS Channels", f"<<{status} CONFIGURATION END>>",
              "<<DPP STATUS>>", f"Device Type: {status}", "Board Temp: 30\xb0C", "<<DPP STATUS END>>"]
    return ("\r\n".join(lines) + "\r\n").encode("latin-1")


# ------------------------------------------------------------------------ GSE/CARS .mca


def gsecars_bytes(counts: NDArray[np.float64], live: tuple[float, ...], real: tuple[float, ...],
                  calibrations: tuple[tuple[float, float, float], ...]) -> bytes:
    """An EPICS multi-element file: counts is (channels, elements)."""
    elements = counts.shape[1]

    def row(values) -> str:
        return " ".join(f"{v!r}" if isinstance(v, float) else str(v) for v in values)

    lines = ["VERSION:    3.1", f"ELEMENTS:   {elements}", "DATE:       Dec 18, 2026 12:00:00.000",
             f"CHANNELS:   {counts.shape[0]}", f"REAL_TIME:  {row(real)}", f"LIVE_TIME:  {row(live)}",
             f"CAL_OFFSET: {row([c[0] for c in calibrations])}", f"CAL_SLOPE:  {row([c[1] for c in calibrations])}",
             f"CAL_QUAD:   {row([c[2] for c in calibrations])}", f"ROIS:       {row([1] * elements)}",
             f"ROI_0_LEFT:  {row([100] * elements)}", f"ROI_0_RIGHT:  {row([120] * elements)}",
             "ROI_0_LABEL: " + "Fe Ka &  " * elements, 'ENVIRONMENT: S:SRcurrentAI.VAL="102.05" (Storage Ring Current)',
             "DATA: "]
    lines += [" " + " ".join(str(int(v)) for v in channel) for channel in counts]
    return ("\n".join(lines) + "\n").encode("ascii")


# ------------------------------------------------------------------------ .tka and commented exports


def tka_bytes(counts: NDArray[np.float64], live: float, real: float) -> bytes:
    return "".join(f"{v:g}\r\n" for v in (live, real, *counts)).encode("ascii")


def commented_export_bytes(counts: NDArray[np.float64], header: tuple[str, ...], before: str | None = None) -> bytes:
    """`#` header lines, an optional line before the counts (a channel count), one count a line."""
    lines = [*header, *([before] if before is not None else []), *(f"{int(v):>10}" for v in counts)]
    return ("\n".join(lines) + "\n").encode("ascii")
