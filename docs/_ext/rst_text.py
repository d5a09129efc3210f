"""Plain text made safe for reStructuredText, shared by the renderers (no Sphinx needed)."""

from __future__ import annotations

_MARKUP = "\\*`|_"


def escaped(text: str) -> str:
    """Plain text as reStructuredText that shows it unchanged."""
    return "".join("\\" + c if c in _MARKUP else c for c in text)


def indented(lines: list[str], by: int = 3) -> list[str]:
    """Lines indented as a directive's body (blank lines stay blank)."""
    return [" " * by + line if line else "" for line in lines]


def prose(text: str) -> str:
    """A docstring's sentence as reStructuredText: `names` in single backticks become literals,
    the rest shows unchanged."""
    pieces = text.split("`")
    if len(pieces) % 2 == 0:  # an odd backtick: no literals to make
        return escaped(text)
    return "".join(f"``{piece}``" if i % 2 else escaped(piece) for i, piece in enumerate(pieces))
