"""Whole numbers written as text, on the command line or in a file, converted only once they are known to fit.

Python refuses to convert more than 4,300 digits, with advice meant for programmers; any
count, index or position the tool takes fits in 18 digits, so longer text is refused first,
in a line that names the field and shows the start of the text, not thousands of digits.
"""

from __future__ import annotations

DIGITS = 18  # within a signed 64-bit integer: a count, an index, a scan number, a channel
SHOWN = 24  # characters of a refused text repeated in its message


def shown(text: str) -> str:
    """The text as a message repeats it: its start, where it is long."""
    return repr(text if len(text) <= SHOWN else text[:SHOWN] + "...")


def whole_number(text: str, what: str, digits: int = DIGITS) -> int:
    """`text` as a whole number (ASCII digits, a sign allowed, blanks around); ValueError
    naming `what` when it is none, or longer than `digits` digits."""
    stripped = text.strip()
    body = stripped[1:] if stripped[:1] in ("+", "-") else stripped
    if not (body.isascii() and body.isdigit()):
        raise ValueError(f"{what} must be a whole number, got {shown(text)}")
    if len(body.lstrip("0")) > digits:
        raise ValueError(f"{what} {shown(text)} has {len(body.lstrip('0'))} digits, more than any the tool "
                         f"takes ({digits})")
    return int(stripped)


def digits_fit(text: str, digits: int = DIGITS) -> bool:
    """Whether a run of ASCII digits converts within the bound (a pattern found it)."""
    return len(text.lstrip("0")) <= digits
