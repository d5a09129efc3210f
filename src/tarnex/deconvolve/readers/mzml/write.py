"""Deconvolved profile spectra as an indexed mzML file (mzML 1.1, written by the tool itself).

The file keeps the first source's software list (the tool added), instrument configurations
and the parameter groups they name; each scan keeps its native id, MS level, retention time,
polarity, filter string and precursors with their activation; arrays are 64-bit floats, so a reader gets back the exact values. They are not
compressed: a deconvolved profile's full mantissas shrink by a few per cent under zlib, which
would cost a scan more time than its whole reading.
With centroids, each scan's peak list follows its profile spectrum as a spectrum of its own,
stated centroided, whose id is the scan's after CENTROID_PREFIX (its "scan=N" kept, and last:
pymzml takes the number that ends a large file's last id for its index). The index gives each
spectrum's byte offset, and the file ends with the SHA-1 of everything before the checksum's
value, as indexed mzML asks.

A scan's element is written (element) where the scan is analysed, in a batch's worker, all
but its place in the file, and the worker writes it into a spool file of its own
(spool_elements, runtime.parts), so that the process that writes the file only joins bytes.
An mzML file states its number of spectra before the first one, and a batch knows it only at
the end; so MzmlSpool keeps each element's id and place as they come and writes the file in
one pass when asked, which is also when a staged output is written: the parts copied in order
(by the kernel where it can), the index counted from their sizes, the checksum hashed from
their mappings.
"""

from __future__ import annotations

import base64
import gzip
import hashlib
import os
import pickle
import re
import tempfile
from collections.abc import Iterable, Iterator, Sequence
from typing import IO, NamedTuple

import numpy as np
from numpy.typing import ArrayLike

from tarnex.deconvolve.readers.mzml import cv
from tarnex.deconvolve.readers.mzml.cv import Term
from tarnex.deconvolve.readers.mzml.headers import Param, ScanHeader
from tarnex.deconvolve.runtime.about import PROG
from tarnex.deconvolve.runtime.parts import Part, Parts, writer_in

CENTROID_PREFIX = "peaks=centroid "
SOFTWARE = PROG  # the id of the software element, which the processing refers to
PROCESSING = "deconvolution"
NAMESPACE = "http://psi.hupo.org/ms/mzml"
XSI = "http://www.w3.org/2001/XMLSchema-instance"
SCHEMA = "http://psidev.info/files/ms/mzML/xsd/mzML1.1.0.xsd"
INDEXED_SCHEMA = "http://psidev.info/files/ms/mzML/xsd/mzML1.1.2_idx.xsd"
INDENT = "  "


class Encoded(NamedTuple):
    """An array as mzML holds it: its length, and its little-endian 64-bit floats in base64."""

    length: int
    text: bytes


def encode(values: ArrayLike) -> Encoded:
    array = np.ascontiguousarray(values, dtype="<f8")
    return Encoded(len(array), base64.b64encode(array.tobytes()))


class OutSpectrum(NamedTuple):
    header: ScanHeader
    mz: ArrayLike
    intensity: ArrayLike
    centroided: bool = False


def quoteattr(text: str) -> str:
    """An XML attribute value in double quotes (xml.sax.saxutils's would import urllib)."""
    for raw, entity in (("&", "&amp;"), ("<", "&lt;"), (">", "&gt;"), ('"', "&quot;"), ("\n", "&#10;"),
                        ("\r", "&#13;"), ("\t", "&#9;")):
        text = text.replace(raw, entity)
    return f'"{text}"'


def _param(term: Term, value: object = "", unit: Term | None = None) -> str:
    """A cvParam element of a PSI-MS term, with its unit if any."""
    units = "" if unit is None else f' unitCvRef="{unit.cv}" unitAccession="{unit.accession}" unitName="{unit.name}"'
    return f'<cvParam cvRef="MS" accession="{term.accession}" name="{term.name}" value={quoteattr(str(value))}{units}/>'


def _source_param(param: Param) -> str:
    """A cvParam the source wrote, written back as it was."""
    units = "" if not param.unit_accession else (f" unitCvRef={quoteattr(param.unit_cv)} unitAccession="
                                                 f"{quoteattr(param.unit_accession)} unitName={quoteattr(param.unit_name)}")
    return (f"<cvParam cvRef={quoteattr(param.cv)} accession={quoteattr(param.accession)} name={quoteattr(param.name)} "
            f"value={quoteattr(param.value)}{units}/>")


POLARITY = {"positive": cv.POSITIVE_SCAN, "negative": cv.NEGATIVE_SCAN}
SPECTRUM_LEVEL = {True: cv.MS1_SPECTRUM, False: cv.MSN_SPECTRUM}  # by MS1 or not
REPRESENTATION = {True: cv.CENTROID, False: cv.PROFILE}  # by centroided


def _lines(depth: int, *texts: str) -> list[str]:
    return [INDENT * depth + text for text in texts]


def _scan_list(header: ScanHeader) -> list[str]:
    inside = []
    if header.retention_time is not None:
        inside.append(_param(cv.SCAN_START_TIME, repr(float(header.retention_time)), cv.MINUTE))
    if header.filter_string:
        inside.append(_param(cv.FILTER_STRING, header.filter_string))
    return [*_lines(4, '<scanList count="1">'), *_lines(5, _param(cv.NO_COMBINATION), "<scan>"),
            *_lines(6, *inside), *_lines(5, "</scan>"), *_lines(4, "</scanList>")]


def _precursor_list(header: ScanHeader) -> list[str]:
    if not header.precursors:
        return []
    out = _lines(4, f'<precursorList count="{len(header.precursors)}">')
    for precursor in header.precursors:
        ion = [_param(cv.SELECTED_ION_MZ, repr(float(precursor.mz)), cv.MZ)]
        if precursor.charge is not None:
            ion.append(_param(cv.CHARGE_STATE, int(precursor.charge)))
        if precursor.intensity is not None:
            ion.append(_param(cv.PEAK_INTENSITY, repr(float(precursor.intensity)), cv.DETECTOR_COUNTS))
        activation = [*_lines(6, "<activation>"), *_lines(7, *map(_source_param, precursor.activation)),
                      *_lines(6, "</activation>")] if precursor.activation else _lines(6, "<activation/>")
        out += [*_lines(5, "<precursor>"), *_lines(6, '<selectedIonList count="1">'), *_lines(7, "<selectedIon>"),
                *_lines(8, *ion), *_lines(7, "</selectedIon>"), *_lines(6, "</selectedIonList>"), *activation,
                *_lines(5, "</precursor>")]
    return out + _lines(4, "</precursorList>")


def _array(kind: Term, unit: Term, values: Encoded) -> list[str]:
    return [*_lines(5, f'<binaryDataArray encodedLength="{len(values.text)}">'),
            *_lines(6, _param(cv.FLOAT_64), _param(cv.NO_COMPRESSION),
                    _param(kind, "", unit), f"<binary>{values.text.decode('ascii')}</binary>"),
            *_lines(5, "</binaryDataArray>")]


class Element(NamedTuple):
    """A spectrum element but for its place in the file: its id, for the index, and its bytes
    after `<spectrum index="N"`."""

    native_id: str
    rest: bytes


SPECTRUM_OPEN = INDENT * 3 + '<spectrum index="{}"'


class Spooled(NamedTuple):
    """An element whose bytes after `<spectrum index="N"` are a part of a spool file (Parts)."""

    native_id: str
    part: Part


def with_id(made: Element, native_id: str) -> Element:
    """The same element under another id (a batch's, where the ids of its inputs could clash)."""
    old = f" id={quoteattr(made.native_id)}".encode("utf-8")
    if not made.rest.startswith(old):
        raise ValueError(f"{made.native_id}: an element whose bytes do not start with its id")
    return Element(native_id, f" id={quoteattr(native_id)}".encode("utf-8") + made.rest[len(old):])


def element(item: OutSpectrum) -> Element:
    """The spectrum element of one spectrum."""
    header = item.header
    mz, intensity = encode(item.mz), encode(item.intensity)
    if mz.length != intensity.length:
        raise ValueError(f"{header.native_id}: {mz.length} m/z values and {intensity.length} intensities")
    native_id = (CENTROID_PREFIX if item.centroided else "") + header.native_id
    params = []
    if header.ms_level is not None:
        params.append(_param(cv.MS_LEVEL, int(header.ms_level)))
        params.append(_param(SPECTRUM_LEVEL[header.ms_level == 1]))
    if header.polarity in POLARITY:
        params.append(_param(POLARITY[header.polarity]))
    params.append(_param(REPRESENTATION[item.centroided]))
    lines = [f' id={quoteattr(native_id)} defaultArrayLength="{mz.length}">', *_lines(4, *params), *_scan_list(header), *_precursor_list(header),
             *_lines(4, '<binaryDataArrayList count="2">'),
             *_array(cv.MZ_ARRAY, cv.MZ, mz),
             *_array(cv.INTENSITY_ARRAY, cv.DETECTOR_COUNTS, intensity),
             *_lines(4, "</binaryDataArrayList>"), *_lines(3, "</spectrum>")]
    return Element(native_id, ("\n".join(lines) + "\n").encode("utf-8"))


class SourceDescription(NamedTuple):
    """What the first source says of the instrument and the software that wrote it, as its XML:
    the referenceable parameter groups (which the other two may name), the software elements,
    the instrument configuration list, and the run's default instrument configuration."""

    param_groups: str
    software: str
    instruments: str
    default_instrument: str


# The head of a source read for its description: those lists come before its run.
SOURCE_HEAD = 1 << 22


def _block(text: str, tag: str) -> str:
    found = re.search(rf"<{tag}\b.*?</{tag}>", text, re.S)
    return found.group(0) if found else ""


def source_description(path: str) -> SourceDescription | None:
    """The first source's instrument and software, or None where they cannot be read (no
    such file, no instrument configuration before its run, elements with a namespace prefix)."""
    try:
        with open(path, "rb") as raw:
            magic = raw.read(2)
        opener = gzip.open if magic == b"\x1f\x8b" else open
        with opener(path, "rb") as file:
            head = file.read(SOURCE_HEAD).decode("utf-8", errors="replace")
    except OSError:
        return None
    run = re.search(r"<run\b[^>]*>", head)
    instruments = _block(head[:run.start()], "instrumentConfigurationList") if run else ""
    if run is None or not instruments:
        return None
    before = head[:run.start()]
    inner = re.sub(r"^<softwareList\b[^>]*>|</softwareList>$", "", _block(before, "softwareList")).strip()
    default = re.search(r'\bdefaultInstrumentConfigurationRef="([^"]*)"', run.group(0))
    first = re.search(r'<instrumentConfiguration\b[^>]*\bid="([^"]*)"', instruments)
    return SourceDescription(_block(before, "referenceableParamGroupList"), inner, instruments,
                             default.group(1) if default else first.group(1) if first else "")


def _described(source: SourceDescription | None, software_version: str) -> list[str]:
    """The software list (the source's software, then the tool) and the instrument
    configuration list: the source's where it has them, else the tool's placeholder."""
    ours = [*_lines(3, f'<software id="{SOFTWARE}" version={quoteattr(software_version)}>'),
            *_lines(4, _param(cv.CUSTOM_SOFTWARE)), *_lines(3, "</software>")]
    if source is None:
        return [*_lines(2, '<softwareList count="1">'), *ours,
                *_lines(2, "</softwareList>", '<instrumentConfigurationList count="1">'),
                *_lines(3, '<instrumentConfiguration id="instrument">'), *_lines(4, _param(cv.INSTRUMENT_MODEL)),
                *_lines(3, "</instrumentConfiguration>"), *_lines(2, "</instrumentConfigurationList>")]
    theirs = len(re.findall(r"<software\b", source.software))
    return [*_lines(2, source.param_groups)] * bool(source.param_groups) + [
        *_lines(2, f'<softwareList count="{theirs + 1}">'), *_lines(3, source.software) * bool(source.software),
        *ours, *_lines(2, "</softwareList>", source.instruments)]


def _head(count: int, sources: Sequence[str], software_version: str, run_id: str) -> str:
    source = source_description(sources[0]) if sources else None
    default_instrument = source.default_instrument if source is not None else "instrument"
    files = [f'<sourceFile id="source{i}" name={quoteattr(os.path.basename(path))} '
             f'location={quoteattr(_location(path))}/>' for i, path in enumerate(sources)]
    lines = [
        '<?xml version="1.0" encoding="utf-8"?>',
        f'<indexedmzML xmlns="{NAMESPACE}" xmlns:xsi="{XSI}" xsi:schemaLocation="{NAMESPACE} {INDEXED_SCHEMA}">',
        *_lines(1, f'<mzML xmlns="{NAMESPACE}" xmlns:xsi="{XSI}" xsi:schemaLocation="{NAMESPACE} {SCHEMA}" '
                   'version="1.1.0">'),
        *_lines(2, '<cvList count="2">'),
        *_lines(3, '<cv id="MS" fullName="Proteomics Standards Initiative Mass Spectrometry Ontology" '
                   'URI="https://raw.githubusercontent.com/HUPO-PSI/psi-ms-CV/master/psi-ms.obo"/>',
                '<cv id="UO" fullName="Unit Ontology" '
                'URI="https://raw.githubusercontent.com/bio-ontology-research-group/unit-ontology/master/unit.obo"/>'),
        *_lines(2, "</cvList>", "<fileDescription>"),
        *_lines(3, "<fileContent>"),
        *_lines(4, _param(cv.MS1_SPECTRUM), _param(cv.MSN_SPECTRUM)),
        *_lines(3, "</fileContent>", f'<sourceFileList count="{len(files)}">'), *_lines(4, *files),
        *_lines(3, "</sourceFileList>"),
        *_lines(2, "</fileDescription>"),
        *_described(source, software_version),
        *_lines(2, '<dataProcessingList count="1">'),
        *_lines(3, f'<dataProcessing id="{PROCESSING}">'),
        *_lines(4, f'<processingMethod order="0" softwareRef="{SOFTWARE}">'),
        *_lines(5, _param(cv.DATA_TRANSFORMATION)),
        *_lines(4, "</processingMethod>"),
        *_lines(3, "</dataProcessing>"),
        *_lines(2, "</dataProcessingList>",
                f'<run id={quoteattr(run_id)} defaultInstrumentConfigurationRef={quoteattr(default_instrument)}>'),
        *_lines(3, f'<spectrumList count="{count}" defaultDataProcessingRef="{PROCESSING}">'),
    ]
    return "\n".join(lines) + "\n"


class _Counted:
    """A binary file written through, counting the bytes (the index's offsets) and hashing them
    (the file's checksum)."""

    def __init__(self, file: IO[bytes]) -> None:
        self.file = file
        self.written = 0
        self.sha1 = hashlib.sha1()

    def write(self, text: str | bytes) -> None:
        data = text.encode("utf-8") if isinstance(text, str) else text
        self.file.write(data)
        self.sha1.update(data)
        self.written += len(data)

    def copy(self, parts: Parts, part: Part) -> None:
        """A part of a spool file: hashed from its mapping, copied by the kernel where the file can."""
        copy_from = getattr(self.file, "copy_from", None)  # a staged output's (runtime.output.Sink)
        with parts.viewed(part) as view:
            self.sha1.update(view)
            if copy_from is None:
                self.file.write(view)
        if copy_from is not None:
            copy_from(parts.fd(part), part.offset, part.length)
        self.written += part.length


def write_mzml(file: IO[bytes], spectra: Iterable[OutSpectrum | Element | Spooled], count: int,
               sources: Sequence[str] = (), software_version: str = "", run_id: str = "run",
               parts: Parts | None = None) -> None:
    """Write `count` spectra (exactly; each an OutSpectrum, its element, or its element spooled
    in `parts`) to an open binary file, from its start, as indexed mzML, one at a time. `sources`
    are the input files, named in the file's description; `software_version` is the tool's,
    named as the software that processed the data."""
    out = _Counted(file)
    out.write(_head(count, sources, software_version, run_id))
    offsets: list[tuple[str, int]] = []
    for item in spectra:
        if len(offsets) == count:
            raise ValueError(f"write_mzml was promised {count} spectra and given more")
        made = item if isinstance(item, (Element, Spooled)) else element(item)
        offsets.append((made.native_id, out.written + len(INDENT * 3)))
        out.write(SPECTRUM_OPEN.format(len(offsets) - 1))
        if isinstance(made, Spooled):
            assert parts is not None, "a spooled element needs the parts it is in"
            out.copy(parts, made.part)
        else:
            out.write(made.rest)
    if len(offsets) != count:  # the count is already in the file: a mismatch is the caller's fault
        raise ValueError(f"write_mzml was promised {count} spectra and given {len(offsets)}")
    out.write("\n".join([*_lines(3, "</spectrumList>"), *_lines(2, "</run>"), *_lines(1, "</mzML>")]) + "\n")
    index_at = out.written + len(INDENT)
    entries = [f"<offset idRef={quoteattr(native_id)}>{offset}</offset>" for native_id, offset in offsets]
    out.write("\n".join([*_lines(1, '<indexList count="1">'), *_lines(2, '<index name="spectrum">'),
                         *_lines(3, *entries), *_lines(2, "</index>"), *_lines(1, "</indexList>"),
                         *_lines(1, f"<indexListOffset>{index_at}</indexListOffset>"),
                         INDENT + "<fileChecksum>"]))
    checksum = out.sha1.hexdigest()
    out.write(f"{checksum}</fileChecksum>\n</indexedmzML>\n")


def _location(path: str) -> str:
    return "file://" + os.path.dirname(os.path.abspath(path))


class MzmlSpool:
    """Deconvolved scans collected on disk, written as one mzML file by write(file).

    A batch's workers write their scans' elements into spool files of `parts` themselves, and
    the spool keeps only each element's id and place (add_part); the file is then the parts
    joined in order, the index counted from their sizes. Without `parts` the spool makes its
    own (and removes it when closed)."""

    def __init__(self, sources: Sequence[str] = (), software_version: str = "", run_id: str = "run",
                 parts: Parts | None = None) -> None:
        self.sources = tuple(sources)
        self.software_version = software_version
        self.run_id = run_id
        self.count = 0
        self._own = parts is None
        self.parts = Parts() if parts is None else parts
        self._store = tempfile.TemporaryFile()  # each element's (id, part), pickled

    def add(self, header: ScanHeader, mz: ArrayLike, intensity: ArrayLike,
            centroids: tuple[ArrayLike, ArrayLike] | None = None) -> None:
        """One scan's deconvolved profile, and its peak list (m/z, intensity) when given."""
        self.add_element(element(OutSpectrum(header, mz, intensity)), header, centroids)

    def add_element(self, made: Element, header: ScanHeader,
                    centroids: tuple[ArrayLike, ArrayLike] | None = None) -> None:
        """The same, the profile's element already made (element) for the scan of `header`."""
        for spooled in spool_elements(self.parts.directory, made, header, centroids):
            self.add_part(spooled)

    def add_part(self, spooled: Spooled) -> None:
        """An element another process (or spool_elements) wrote into a file of the spool's parts."""
        self.parts.hold(spooled.part)
        pickle.dump(tuple(spooled), self._store, protocol=pickle.HIGHEST_PROTOCOL)
        self.count += 1

    def _stored(self) -> Iterator[Spooled]:
        self._store.flush()
        self._store.seek(0)
        for _ in range(self.count):
            native_id, part = pickle.load(self._store)
            yield Spooled(native_id, Part(*part))

    def write(self, file: IO[bytes]) -> None:
        """The mzML file of every scan added so far (the signature of a staged output's writer)."""
        write_mzml(file, self._stored(), self.count, self.sources, self.software_version, self.run_id, self.parts)

    def close(self) -> None:
        self._store.close()
        if self._own:
            self.parts.close()

    def __enter__(self) -> MzmlSpool:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def spool_elements(directory: str, made: Element, header: ScanHeader,
                   centroids: tuple[ArrayLike, ArrayLike] | None = None) -> list[Spooled]:
    """A scan's profile element, and its peak list's when given, written by this process into
    its own spool file of `directory` (runtime.parts); OSError when the file system refuses."""
    writer = writer_in(directory, "mzml-")
    spooled = [Spooled(made.native_id, writer.add(made.rest))]
    if centroids is not None:
        mz_peaks, heights = centroids
        peaks = element(OutSpectrum(header, mz_peaks, heights, centroided=True))
        spooled.append(Spooled(peaks.native_id, writer.add(peaks.rest)))
    return spooled
