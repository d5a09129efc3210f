"""Libraries' own log lines kept off standard error, where they would break the tool's one-line messages,
and their warnings said in the tool's words."""

from __future__ import annotations

import contextlib
import logging
from collections.abc import Iterator

# NumPy's floating-point warnings name an operation, not what the user gave: said as what they mean.
# (A ufunc's warning is filed under its caller's line, so its words, not its file, tell it.)
NUMERIC = tuple(f"{what} encountered in " for what in ("overflow", "invalid value", "divide by zero", "underflow"))


def warning_text(message: Warning | str, category: type[Warning]) -> str:
    """A library's warning as the text of one of the tool's warning lines."""
    text = " ".join(str(message).split())
    if issubclass(category, RuntimeWarning) and text.startswith(NUMERIC):
        return (f"a computation met numbers beyond the range of floating point ({text}): values in the input, "
                "or a result, may be extreme; check the results")
    return text


@contextlib.contextmanager
def quiet_logger(name: str) -> Iterator[None]:
    """Only the errors of the logger `name` (and its children) while the block runs."""
    logger = logging.getLogger(name)
    level = logger.level
    logger.setLevel(logging.ERROR)
    try:
        yield
    finally:
        logger.setLevel(level)
