"""Which spectra of the inputs a batch analyses: the value of --spectrum.

    all                    every spectrum
    ms1, ms2, msN          the spectra of MS level N
    0-9,15,20-             indices (from 0, the order in the file): numbers, inclusive
                           ranges A-B, and open ranges A- (A and every index after it)
    scan=100-200,305       scan numbers (the N of a native id's "scan=N"), same list syntax
    ms1:0-99, ms2:scan=7-  a level and a list: both must hold

Keywords are case-insensitive; spaces around the commas are ignored. Numbers are ASCII digits
only. A spectrum without a scan number (a detector file, a native id without "scan=") is never
selected by a scan list; one without an MS level (a detector file) never by a level.
"""

from __future__ import annotations

import re
from dataclasses import dataclass

from tarnex.deconvolve.runtime.numbers import shown, whole_number

_NUMBER = "[0-9]+"  # not \d, which also takes other scripts' digits
_SPAN = re.compile(rf"({_NUMBER})(-({_NUMBER})?)?", re.ASCII)
_LEVEL = re.compile(rf"ms({_NUMBER})", re.ASCII | re.IGNORECASE)
_SCAN_PREFIX = "scan="
PLURALS = {"spectrum index": "spectrum indices", "scan number": "scan numbers"}
_HINT = "give all, ms1, ms2, indices such as 0-9,15,20- or scan=100-200,305"


@dataclass(frozen=True)
class Numbers:
    """A union of inclusive spans of whole numbers; a span's stop None runs on without end."""

    spans: tuple[tuple[int, int | None], ...]

    def __contains__(self, number: object) -> bool:
        return isinstance(number, int) and any(
            start <= number and (stop is None or number <= stop) for start, stop in self.spans)

    def last(self) -> int | None:
        """The largest number held, or None when a span has no end."""
        stops = [stop for _, stop in self.spans]
        return None if None in stops else max(stop for stop in stops if stop is not None)


@dataclass(frozen=True)
class Selection:
    """A predicate over (index, scan number, MS level); None fields take every spectrum."""

    text: str
    level: int | None = None
    indices: Numbers | None = None
    scans: Numbers | None = None

    def __call__(self, index: int, scan: int | None, level: int | None) -> bool:
        return ((self.level is None or level == self.level)
                and (self.indices is None or index in self.indices)
                and (self.scans is None or scan in self.scans))

    def exhausted(self, index: int) -> bool:
        """Whether no spectrum at `index` or after it can be selected, so a reader may stop."""
        last = self.indices.last() if self.indices is not None else None
        return last is not None and index > last

    def single(self) -> bool:
        """Whether it names exactly one index or scan number, as a one-spectrum run takes."""
        numbers = self.indices if self.indices is not None else self.scans
        return (self.level is None and numbers is not None and len(numbers.spans) == 1
                and numbers.spans[0][0] == numbers.spans[0][1])


def parse_numbers(text: str, what: str) -> Numbers:
    """The spans of a list like "0-9,15,20-"; `what` names the numbers in messages."""
    spans: list[tuple[int, int | None]] = []
    for item in text.split(","):
        item = item.strip()
        match = _SPAN.fullmatch(item)
        if match is None:
            named = shown(item) if item else "an empty item"
            raise ValueError(f"{named} is not a {what}, a range A-B or an open range A- (in {shown(text.strip())})")
        start = whole_number(match.group(1), f"the {what}")
        stop = None if match.group(2) == "-" else whole_number(match.group(3) or match.group(1), f"the {what}")
        if stop is not None and stop < start:
            raise ValueError(f"the range {shown(item)} of {PLURALS[what]} runs backwards")
        spans.append((start, stop))
    return Numbers(tuple(spans))


def parse_selection(text: str) -> Selection:
    """The Selection a --spectrum value names; ValueError with a one-line message otherwise."""
    value = text.strip()
    if not value:
        raise ValueError(f"an empty spectrum selection: {_HINT}")
    if value.lower() == "all":
        return Selection(text)
    head, colon, rest = value.partition(":")
    level_match = _LEVEL.fullmatch(head.strip())
    if colon and level_match is None:
        raise ValueError(f"{shown(head.strip())} before ':' is not an MS level such as ms1 (in {shown(value)})")
    level = whole_number(level_match.group(1), "the MS level") if level_match else None
    if level == 0:
        raise ValueError("MS levels start at 1 (ms0 given)")
    numbers = rest.strip() if colon else ("" if level_match else value)
    if colon and not numbers:
        raise ValueError(f"nothing after ':' in {shown(value)}: give indices or scan=numbers")
    if not numbers:
        return Selection(text, level=level)
    if numbers[:len(_SCAN_PREFIX)].lower() == _SCAN_PREFIX:
        return Selection(text, level=level, scans=parse_numbers(numbers[len(_SCAN_PREFIX):], "scan number"))
    if not numbers[:1].isdigit() or not numbers[:1].isascii():
        raise ValueError(f"{shown(value)} is not a spectrum selection: {_HINT}")
    return Selection(text, level=level, indices=parse_numbers(numbers, "spectrum index"))
