"""The tool's failures: each is reported on one line, with the exit status its class names."""

from __future__ import annotations


class ToolError(Exception):
    """A failure the user can act on; the message is the whole line after the program name."""

    status = 1


class InputError(ToolError):
    """A problem with the data or the files named on the command line."""


class UsageError(ToolError):
    """A bad command line, found after parsing (two options in conflict, say)."""

    status = 2


class Unavailable(ToolError):
    """Something the run needs is not installed: not the input's fault."""

    status = 3
