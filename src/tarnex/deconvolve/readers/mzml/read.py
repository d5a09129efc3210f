"""Profile spectra from mzML files.

A plain file is read one spectrum element at a time (offsets.py finds them, element.py
decodes 32/64-bit arrays, plain or zlib). A gzipped file (.mzML.gz), or a spectrum in another
compression (MS-Numpress), is read through the optional package pymzml, which parses with the
standard library's ElementTree and needs only NumPy and `regex` (about 22 MB installed, most of
it the PSI-MS vocabulary it ships), where pyteomics 5 needs lxml, psims and SQLAlchemy (about
70 MB); it decodes MS-Numpress when pynumpress is present.

Which spectrum: `spectrum` None takes the first profile MS1 spectrum, or in a file without one
the first profile spectrum of any level (an MS2-only run), with a note saying so; a number N (or its
digits) takes the spectrum whose index is N (from 0, the order in the file); "scan=N" the one
whose native id carries scan=N; any other text the one whose native id is exactly that text.

Profile or centroid: the file's term (MS:1000128 profile, MS:1000127 centroid) decides; a
centroided spectrum is passed over (NotProfile), since deconvolution needs the sampled peak
shapes. Samples out of m/z order are sorted (samples.in_order). When a
file states neither, the spacing of the m/z values decides: a profile spectrum is sampled on a
smooth grid, so most steps match a neighbouring step within STEP_TOLERANCE, while the steps
between centroids vary at random.

Gaps: converters often drop runs of zero samples, leaving the m/z grid with holes. A step more
than GAP_FACTOR times the grid's local step (the median of the regular steps around it,
interpolated on log m/z, which follows any power law of m/z) marks a break, reported in
Spectrum.breaks so the response is built on each segment alone.
"""

from __future__ import annotations

import base64
import contextlib
import importlib
import re
import warnings
import xml.etree.ElementTree as ET
import zlib
from collections.abc import Iterator
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tarnex.deconvolve.runtime import signals
from tarnex.deconvolve.readers.files import GZIP_MAGIC, check_gzip_size, read_bytes, read_head
from tarnex.deconvolve.readers.mzml import cv, offsets
from tarnex.deconvolve.readers.mzml.element import ITEM_TYPES, ElementEntry, undecoded
from tarnex.deconvolve.readers.mzml.samples import NotProfile, in_order
from tarnex.deconvolve.readers.spectrum import Spectrum, SpectrumFileError, checked_counts
from tarnex.deconvolve.readers import xmlprolog
from tarnex.deconvolve.readers.xmlprolog import PROLOG_LIMIT, root_name
from tarnex.deconvolve.runtime.logs import quiet_logger
from tarnex.deconvolve.runtime.errors import UsageError
from tarnex.deconvolve.runtime.memory import available_memory
from tarnex.deconvolve.runtime.numbers import digits_fit, shown, whole_number

ROOTS = ("mzML", "indexedmzML")
EXTRA = "mzml"
PROFILE, CENTROID = cv.PROFILE.accession, cv.CENTROID.accession
STEP_TOLERANCE = 0.1  # relative; float32 m/z values round steps by a few per cent
REGULAR_FRACTION = 0.3  # centroid lists reach about 0.1, zero-stripped profiles 0.5 or more
GAP_FACTOR = 1.5  # one dropped zero doubles a step
MIN_POINTS = 4
MEDIAN_WINDOW = 25  # regular steps around a step that set the grid's local step (odd: a middle value)
MEDIAN_CHUNK = 1 << 15
ZLIB = cv.ZLIB.accession
ITEM_BYTES = {accession: np.dtype(kind).itemsize for accession, kind in ITEM_TYPES.items()}
ARRAY_COPIES = 4  # a decoded array is held a few times over (bytes, float32, float64, checks)
INFLATE_BLOCK = 1 << 20
# Mass analysers by their PSI-MS terms, the high-resolution ones first: an instrument with a
# linear trap in front of its FT-ICR or Orbitrap records its profile scans in the latter.
ANALYSERS = ((cv.FT_ICR.accession, "ft-icr"), (cv.ORBITRAP.accession, "orbitrap"),
             (cv.TIME_OF_FLIGHT.accession, "time-of-flight"))
ANALYSER_LIMIT = 1 << 20  # the instrument configurations come before the run
_SCAN = re.compile(r"(?:^|\s)scan=([0-9]+)(?:\s|$)")


def regular_steps(mz: NDArray[np.float64]) -> NDArray[np.bool_]:
    """For each step mz[i+1] - mz[i]: whether it matches a neighbouring step."""
    steps = np.diff(mz)
    regular = np.zeros(len(steps), dtype=bool)
    if len(steps) < 2:
        return regular
    close = np.abs(steps[1:] / steps[:-1] - 1.0) <= STEP_TOLERANCE
    regular[1:] |= close
    regular[:-1] |= close
    return regular


def looks_like_profile(mz: NDArray[np.float64]) -> tuple[bool, float]:
    """(profile?, fraction of regular steps) for m/z values of a spectrum that states neither."""
    fraction = float(regular_steps(mz).mean()) if len(mz) > 2 else 0.0
    return fraction >= REGULAR_FRACTION, fraction


def gap_breaks(mz: NDArray[np.float64]) -> tuple[int, ...]:
    """Indices i where mz[i - 1] and mz[i] are not neighbours on the sampling grid."""
    regular = regular_steps(mz)
    if not regular.any():
        return ()
    steps = np.diff(mz)
    centres = np.log(0.5 * (mz[1:] + mz[:-1]))
    # A median over neighbouring regular steps: two gaps of about the same size next to each
    # other look regular to each other, but not to the grid steps around them.
    grid = _running_median(np.log(steps[regular]), MEDIAN_WINDOW)
    local = np.exp(np.interp(centres, centres[regular], grid))
    return tuple(int(i) + 1 for i in np.flatnonzero(steps > GAP_FACTOR * local))


def _running_median(values: NDArray[np.float64], window: int) -> NDArray[np.float64]:
    """The median of each value's window (odd; edges padded with the end values), in chunks so
    that long spectra need little memory."""
    if window % 2 == 0:
        raise ValueError(f"a running median needs an odd window, got {window}")
    half = window // 2
    padded = np.pad(values, half, mode="edge")
    out = np.empty_like(values)
    for start in range(0, len(values), MEDIAN_CHUNK):
        stop = min(start + MEDIAN_CHUNK, len(values))
        windows = np.lib.stride_tricks.sliding_window_view(padded[start:stop + 2 * half], window)
        # An odd window's median is its middle value: a partial sort finds it, many times faster.
        out[start:stop] = np.partition(windows, half, axis=1)[:, half]
    return out


def parse_selector(spectrum: int | str | None) -> tuple[str, int | str] | None:
    """("index", N), ("scan", N) or ("id", text) for a spectrum selector; None for the default."""
    if spectrum is None:
        return None
    if isinstance(spectrum, int):
        return "index", spectrum
    text = spectrum.strip()
    if text.isascii() and text.isdigit():  # isdigit alone takes '²' and '①', which int() refuses
        return "index", _selected_number(text, "spectrum index")
    match = re.fullmatch(r"scan=([0-9]+)", text)
    if match:
        return "scan", _selected_number(match.group(1), "scan number")
    return "id", text


def _selected_number(text: str, what: str) -> int:
    try:
        return whole_number(text, f"--spectrum: the {what}")
    except ValueError as error:
        raise UsageError(str(error)) from None


def entry_id(entry: Any) -> str:
    return str(entry.element.get("id") or "")


def scan_number(native_id: str) -> int | None:
    """The N of a native id's "scan=N", or None when it has none."""
    match = _SCAN.search(native_id)
    return int(match.group(1)) if match and digits_fit(match.group(1)) else None


def _matches(selector: tuple[str, int | str], index: int, native_id: str) -> bool:
    kind, wanted = selector
    if kind == "index":
        return index == wanted
    if kind == "scan":
        return scan_number(native_id) == wanted
    return native_id == wanted


def _describe(index: int, native_id: str) -> str:
    return f"spectrum {index} ({native_id})" if native_id else f"spectrum {index}"


def _local(tag: str) -> str:
    return tag.rpartition("}")[2]


def _check_array_sizes(entry: Any, what: str, name: str) -> None:
    """Refuse, before pymzml decodes them, binary arrays that would not fit in memory as
    declared, or whose zlib data expands beyond the declared length (a bomb). The expansion is
    measured a block at a time, so no more than a block is held."""
    element = entry.element
    default = element.get("defaultArrayLength")
    available = available_memory()
    for array in (child for child in element.iter() if _local(child.tag) == "binaryDataArray"):
        params = {param.get("accession"): param for param in array.iter() if _local(param.tag) == "cvParam"}
        width = next((size for accession, size in ITEM_BYTES.items() if accession in params), 8)
        declared = array.get("arrayLength") or default
        try:
            length = whole_number(declared, "") if declared is not None else None
        except ValueError:
            raise SpectrumFileError(f"{name}: {what} declares an array length of {shown(declared)}") from None
        if length is None or length < 0:
            raise SpectrumFileError(f"{name}: {what} declares no array length")
        if available is not None and ARRAY_COPIES * width * length > available:
            raise SpectrumFileError(f"{name}: {what} declares arrays of {length} values, more than the "
                                    f"{available // 2**20} MiB of memory available can hold")
        binary = next((child for child in array if _local(child.tag) == "binary"), None)
        if ZLIB in params and binary is not None and binary.text:
            _check_expansion(binary.text, width * length, what, name)
        elif binary is not None and undecoded(array) is None:
            _check_plain_length(binary.text or "", width, length, what, name)


def _check_plain_length(text: str, width: int, length: int, what: str, name: str) -> None:
    """An uncompressed array's base64 text gives its byte count before it is decoded: it must
    hold the declared number of values."""
    stripped = "".join(text.split())
    held = len(stripped) // 4 * 3 - stripped[-2:].count("=")
    if held != width * length:
        raise SpectrumFileError(f"{name}: {what}: a binary array of {held} bytes where {length} values of "
                                f"{width} bytes are declared")


def _check_expansion(text: str, limit: int, what: str, name: str) -> None:
    try:
        data = base64.b64decode(text)
        stream = zlib.decompressobj()
        expanded = len(stream.decompress(data, INFLATE_BLOCK))
        while stream.unconsumed_tail and expanded <= limit:
            expanded += len(stream.decompress(stream.unconsumed_tail, INFLATE_BLOCK))
    except (ValueError, zlib.error) as error:
        raise SpectrumFileError(f"{name}: {what}: a binary array that does not decode ({error})") from None
    if expanded > limit:
        raise SpectrumFileError(f"{name}: {what}: a zlib-compressed array expands beyond the {limit} bytes "
                                "its declared length holds")


def _arrays(entry: Any, what: str, name: str) -> tuple[NDArray[np.float64], NDArray[np.float64], tuple[str, ...]]:
    _check_array_sizes(entry, what, name)
    mz = np.asarray(entry.mz if entry.mz is not None else [], dtype=np.float64)
    intensity = np.asarray(entry.i if entry.i is not None else [], dtype=np.float64)
    if len(mz) != len(intensity):
        raise SpectrumFileError(f"{name}: {what} has {len(mz)} m/z values and {len(intensity)} intensities")
    if len(mz) < MIN_POINTS:
        raise SpectrumFileError(f"{name}: {what} has {len(mz)} points, too few to deconvolve")
    if not np.isfinite(mz).all():
        raise SpectrumFileError(f"{name}: {what} has a non-finite m/z value")
    if not mz[0] > 0.0:
        raise SpectrumFileError(f"{name}: {what}: m/z values must be positive (the first is {float(mz[0])!r})")
    mz, intensity, note = in_order(mz, intensity, f"{name}: {what}")
    return mz, intensity, () if note is None else (note,)


def _representation(entry: Any, mz: NDArray[np.float64], what: str, name: str) -> None:
    """Refuse a centroided spectrum, stated or judged from its m/z spacing."""
    if entry.get(CENTROID) is not None:
        raise NotProfile(f"{name}: {what} is centroided (peak list); deconvolution needs a profile "
                                "spectrum, exported without peak picking")
    if entry.get(PROFILE) is not None:
        return
    profile, fraction = looks_like_profile(mz)
    if not profile:
        raise NotProfile(f"{name}: {what} does not say whether it is profile or centroid, and its m/z "
                                f"spacing is irregular like a peak list's ({fraction:.0%} of steps match a neighbour); "
                                "deconvolution needs a profile spectrum")


def _is_profile(entry: Any, name: str) -> bool:
    """A spectrum the default choice may take: not stated or judged centroided."""
    if entry.get(CENTROID) is not None:
        return False
    if entry.get(PROFILE) is not None:
        return True
    try:
        mz, _, _ = _arrays(entry, "", name)
    except SpectrumFileError:
        return False
    return looks_like_profile(mz)[0]


def _open(path: str, stack: contextlib.ExitStack) -> Any:
    """A pymzml reader of the file, which `stack` closes. (It is given the path: its support for
    file objects is partial, and by name it reads gzipped files too.)"""
    try:
        # It warns on import when its optional Numpress speed-up is absent; signals wait, so that
        # an interrupt cannot leave it half-imported.
        with warnings.catch_warnings(), signals.held():
            warnings.simplefilter("ignore")
            pymzml = importlib.import_module("pymzml")  # an optional extra, untyped: reached by name
    except ImportError:
        raise SpectrumFileError(f"{path}: reading mzML needs the optional package pymzml "
                                f"(pip install 'tarnex-deconvolution[{EXTRA}]')") from None
    reader = pymzml.run.Reader(path)
    stack.callback(reader.close)
    return reader


def _find(reader: Any, selector: tuple[str, int | str] | None, name: str) -> tuple[Any, int, int | None]:
    """(entry, its index, and for the default choice without a profile MS1 spectrum, the index
    of the first profile spectrum of another level to fall back on, else None)."""
    seen = 0
    fallback: int | None = None
    for position, entry in enumerate(reader):
        seen += 1
        index = entry.index if entry.index is not None else position
        if selector is None:
            if entry.ms_level == 1 and _is_profile(entry, name):
                return entry, index, None
            if fallback is None and _is_profile(entry, name):
                fallback = index
        elif _matches(selector, index, entry_id(entry)):
            return entry, index, None
    if selector is None:
        if fallback is not None:
            return None, fallback, fallback
        raise SpectrumFileError(f"{name}: no profile MS1 spectrum among its {seen} spectra")
    kind, wanted = selector
    asked = {"index": f"index {wanted}", "scan": f"scan number {wanted}", "id": f"native id {wanted!r}"}[kind]
    raise SpectrumFileError(f"{name}: no spectrum with {asked} among its {seen} spectra")


def _explain(error: Exception) -> str:
    if isinstance(error, ET.ParseError):
        return f"malformed XML ({error})"
    if isinstance(error, UnicodeDecodeError):
        return f"malformed XML (byte {error.object[error.start:error.start + 1]!r} is not UTF-8)"
    detail = (str(error).splitlines() or ["no detail"])[0][:200]
    return f"cannot read the mzML ({type(error).__name__}: {detail})"


def _gzip_checked(path: str) -> None:
    """A gzipped file is read only under a name pymzml decompresses, and only when it does not
    expand beyond what a spectrum file plausibly does."""
    if read_bytes(path, len(GZIP_MAGIC)) != GZIP_MAGIC:
        return
    if not path.lower().endswith(".gz"):
        raise SpectrumFileError(f"{path}: gzip-compressed data: gunzip it first, or name it .mzML.gz")
    check_gzip_size(path)


def _wide(path: str, encoding: str) -> SpectrumFileError:
    family = encoding[:6].upper()
    return SpectrumFileError(f"{path}: an mzML file in {family}, which the reader does not take: convert it to "
                             f"UTF-8 (iconv -f {family} -t UTF-8), as mzML writers write it")


def check_root(path: str) -> None:
    """Refuse a file whose root element is not mzML's, or that is encoded in UTF-16 or UTF-32
    (with a byte-order mark or without: its offsets and tags are read as bytes)."""
    head = read_head(path, PROLOG_LIMIT)
    if (wide := xmlprolog.encoding(head)[0]) in xmlprolog.WIDE:
        raise _wide(path, wide)
    root = root_name(head, path)
    if root not in ROOTS:
        found = f"its root element is <{root}>" if root else "it is not XML"
        raise SpectrumFileError(f"{path}: not an mzML file ({found})")


@contextlib.contextmanager
def reading(path: str) -> Iterator[Any]:
    """A pymzml reader of an mzML file, closed on leaving; whatever pymzml raises while the
    block reads becomes a one-line SpectrumFileError."""
    _gzip_checked(path)
    check_root(path)
    # pymzml logs warnings (a missing index, say) that would interleave with the tool's output.
    with quiet_logger("pymzml"), contextlib.ExitStack() as stack:
        try:
            yield _open(path, stack)
        except (SpectrumFileError, MemoryError):  # running out of memory is not the file's fault
            raise
        except Exception as error:  # pymzml reports malformed input with assorted exception types
            raise SpectrumFileError(f"{path}: {_explain(error)}") from None


def entry_spectrum(entry: Any, index: int, name: str, notes: tuple[str, ...] = (),
                   analyser: str | None = None) -> Spectrum:
    """The Spectrum of one pymzml spectrum entry, `index` its place in the file, `analyser`
    the file's (see file_analyser); a centroided spectrum is refused."""
    identifier = entry_id(entry)
    what = _describe(index, identifier)
    mz, intensity, sorted_note = _arrays(entry, what, name)
    _representation(entry, mz, what, name)
    counts = checked_counts(name, intensity, mz, "m/z", counted=False)
    return Spectrum(axis=mz, counts=counts, unit="m/z", label="m/z", source=name, title=identifier,
                    breaks=gap_breaks(mz), notes=notes + sorted_note, analyser=analyser)


def read_mzml(path: str, spectrum: int | str | None = None) -> Spectrum:
    """Read one profile spectrum of an mzML file (see the module's description for the choice).
    A plain file is read element by element, without pymzml (whose start, parsing its vocabulary,
    costs a run half a second); a gzipped one, one whose elements carry a namespace prefix, or a
    spectrum in a compression only pymzml decodes (MS-Numpress), is read through pymzml."""
    selector = parse_selector(spectrum)
    if not elements_readable(path):
        return _read_with_pymzml(path, selector)
    faults: dict[str, None] = {}  # why the index was set aside, said once however often it is read
    try:
        entry, index, fallback = _find(_element_heads(path, faults.setdefault), selector, path)
        notes: tuple[str, ...] = ()
        if fallback is not None:
            entry, index, _ = _find(_element_heads(path, faults.setdefault), ("index", fallback), path)
            notes = (_fallback_note(path, index, entry),)
        notes = tuple(f"{path}: {fault}" for fault in faults) + notes
        if entry.undecoded_compression() is not None:
            return _read_with_pymzml(path, ("index", index))
        with open(path, "rb") as file:
            whole = ElementEntry.parse(offsets.read_through(file, entry.offset, offsets.SPECTRUM_END), path)
    except (ET.ParseError, UnicodeDecodeError, ValueError) as error:
        raise SpectrumFileError(f"{path}: {_explain(error)}") from None
    return entry_spectrum(whole, index, path, notes, file_analyser(path))


def elements_readable(path: str) -> bool:
    """Whether the file's spectra are read element by element (after its root is checked): not
    gzipped, and its spectrum elements found as plain start tags. Elements whose tags carry a
    namespace prefix do not parse on their own, and are left to pymzml with the rest of the file."""
    if read_bytes(path, len(GZIP_MAGIC)) == GZIP_MAGIC:
        return False
    check_root(path)
    try:
        with open(path, "rb") as file:
            return next(offsets.spectrum_offsets(file), None) is not None
    except OSError:
        return False  # pymzml's reading says what is wrong with it


def _element_heads(path: str, warn: offsets.Warn | None = None) -> Iterator[ElementEntry]:
    """Each spectrum element of a plain mzML file without its arrays, in the file's order;
    `warn` hears why its index was set aside, if it was."""
    with open(path, "rb") as file:
        for offset in offsets.spectrum_offsets(file, warn):
            head = ElementEntry.parse(offsets.element_head(file, offset), path, offset)
            if head.get(PROFILE) is None and head.get(CENTROID) is None:
                # Unstated: the spacing of its m/z values tells, so the arrays are wanted.
                head = ElementEntry.parse(offsets.read_through(file, offset, offsets.SPECTRUM_END), path,
                                          offset)
            yield head


def _fallback_note(path: str, index: int, entry: Any) -> str:
    return (f"{path}: no profile MS1 spectrum: using {_describe(index, entry_id(entry))}, the first profile "
            f"spectrum (MS{entry.ms_level}); choose another with --spectrum")


def _read_with_pymzml(path: str, selector: tuple[str, int | str] | None) -> Spectrum:
    with reading(path) as reader:
        entry, index, fallback = _find(reader, selector, path)
        if fallback is None:
            return entry_spectrum(entry, index, path, analyser=file_analyser(path))
    # Found on a first pass: read again, as the reader forgets what it passed.
    with reading(path) as reader:
        entry, index, _ = _find(reader, ("index", fallback), path)
        return entry_spectrum(entry, index, path, (_fallback_note(path, index, entry),), file_analyser(path))


def file_analyser(path: str) -> str | None:
    """The mass analyser the file's instrument configurations name, or None."""
    configurations = read_head(path, ANALYSER_LIMIT).split(b"<run", 1)[0]
    for accession, name in ANALYSERS:
        if re.search(rb'accession\s*=\s*"' + re.escape(accession.encode()) + rb'"', configurations):
            return name
    return None
