"""Files the tool writes, so that none is ever lost or left half-written.

A regular file (or a new one) is written in full under a temporary name beside its
destination, flushed to disk, and moved over it with one rename; a symbolic link is followed,
so the file it points to is replaced and the link stays. What is not a regular file (a FIFO, a
device, standard output) cannot be replaced, so it is written through, after every regular file
is staged. Temporary files are removed by the ExitStack that staged them, on any failure,
signal or interruption.
"""

from __future__ import annotations

import contextlib
import os
import stat
import sys
import tempfile
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import IO, Any, BinaryIO

from tarnex.deconvolve.runtime import signals
from tarnex.deconvolve.runtime.errors import InputError, UsageError

STDOUT = "-"
NAME_MAX = 255  # where the file system does not say
WRITE_BITS = stat.S_IWUSR | stat.S_IWGRP | stat.S_IWOTH
TEMPORARY_SUFFIX = ".tmp"
TEMPORARY_EXTRA = 8 + len(TEMPORARY_SUFFIX)  # mkstemp's random part and the suffix

Writer = Callable[[BinaryIO], None]


@dataclass(frozen=True)
class Target:
    option: str  # the option that named it, for messages
    path: str  # as given
    kind: str  # "file": staged and renamed; "stream": written through; "stdout"
    destination: str  # the path renamed over: a link's target for a link


def _identity(path: str) -> tuple[object, ...]:
    """What makes two names one file: device and inode when it exists, else the real path."""
    try:
        info = os.stat(path)
    except OSError:
        return ("new", os.path.normcase(os.path.realpath(path)))
    return (info.st_dev, info.st_ino)


def _stream_identity(stream: IO[Any]) -> tuple[object, ...] | None:
    """The file behind a standard stream, if it has one (an embedding may give it none)."""
    try:
        info = os.fstat(stream.fileno())
    except (OSError, ValueError, AttributeError):  # closed, or no stream at all (None)
        return None
    return (info.st_dev, info.st_ino)


def plan(option: str, path: str) -> Target:
    """How `path` will be written; refuses, before any work, what cannot become a file."""
    if path == STDOUT or (os.path.exists(path) and _identity(path) == _stream_identity(sys.stdout)):
        return Target(option, path, "stdout", path)
    try:
        info = os.stat(path)
    except FileNotFoundError:
        info = None
    except OSError as error:
        raise InputError(f"cannot write {path!r} ({option}): {error.strerror}") from None
    if info is not None and stat.S_ISDIR(info.st_mode):
        raise InputError(f"cannot write {path!r} ({option}): it is a directory")
    if info is not None and not stat.S_ISREG(info.st_mode):
        return Target(option, path, "stream", path)
    destination = os.path.realpath(path) if os.path.islink(path) else path
    directory = os.path.dirname(os.path.abspath(destination))
    if not os.path.isdir(directory):
        raise InputError(f"cannot write {path!r} ({option}): no directory {directory!r}")
    if not os.access(directory, os.W_OK | os.X_OK):
        raise InputError(f"cannot write {path!r} ({option}): no permission to create files in {directory!r}")
    if len(os.fsencode(os.path.basename(destination))) > _name_max(directory):
        raise InputError(f"cannot write {path!r} ({option}): File name too long")
    if info is not None and not (info.st_mode & WRITE_BITS and os.access(destination, os.W_OK)):
        # As cp and a shell's > would, a write-protected file is not replaced behind its owner's back
        # (though the rename that replaces files could); mode bits count for root too.
        raise InputError(f"cannot write {path!r} ({option}): it is read-only (make it writable, or remove it, first)")
    return Target(option, path, "file", destination)


def _name_max(directory: str) -> int:
    try:
        return os.pathconf(directory, "PC_NAME_MAX")
    except (OSError, ValueError):
        return NAME_MAX


def _temporary_prefix(destination: str) -> str:
    """"." and the file's name, cut short so that the temporary name (and its random part and
    suffix) stays within the directory's limit on names."""
    name = os.path.basename(destination)
    room = _name_max(os.path.dirname(os.path.abspath(destination))) - len("..") - TEMPORARY_EXTRA
    while len(os.fsencode(name)) > room:  # by characters, so none is cut in half
        name = name[:-1]
    return f".{name}."


def refuse_shared(targets: list[Target], inputs: list[tuple[str, str]]) -> None:
    """Refuse an output that is one of the inputs, or the same file as another output.

    Every input is compared with every output, standard output included: it is always written
    (the report, or an output named "-" or /dev/stdout), and a shell's ">> input" makes it an
    input. Files are compared by device and inode (or, among outputs, by the real path of what
    does not exist yet). A terminal, /dev/null or a socket can be read and written at once: such
    an input is no other's file."""
    read = [(what, path, _input_identity(path)) for what, path in inputs]
    seen: list[tuple[Target, tuple[object, ...]]] = []
    for target in targets:
        key = ("stdout",) if target.kind == "stdout" else _identity(target.path)
        if target.kind != "stdout":
            _refuse_input(read, key, f"{target.option} {target.path!r}", "it would be overwritten")
        for other, other_key in seen:
            if other_key == key:
                raise UsageError(f"{other.option} {other.path!r} and {target.option} {target.path!r} "
                                 "are the same file")
        seen.append((target, key))
    on_stdout = [target for target in targets if target.kind == "stdout"]
    name = f"standard output ({on_stdout[0].option} {on_stdout[0].path!r})" if on_stdout else "standard output"
    _refuse_input(read, _stream_identity(sys.stdout), name,
                  "it would be written into" if on_stdout else "the report would be written into it")


def _refuse_input(read: list[tuple[str, str, tuple[object, ...] | None]], key: tuple[object, ...] | None,
                  name: str, consequence: str) -> None:
    for what, path, identity in read:
        if identity is not None and identity == key:
            raise UsageError(f"{name} is the {what} ({path!r}): {consequence}")


def _input_identity(path: str) -> tuple[object, ...] | None:
    """Device and inode of an input that writing would change; None for one that does not
    exist (its reader names the problem), a terminal, a character device or a socket."""
    try:
        info = os.fstat(sys.stdin.fileno()) if path == "-" else os.stat(path)
    except (OSError, ValueError, AttributeError):
        return None
    if stat.S_ISCHR(info.st_mode) or stat.S_ISSOCK(info.st_mode):
        return None
    return (info.st_dev, info.st_ino)


def _remove(path: str) -> None:
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)


def _failed(target: Target, error: OSError) -> InputError:
    name = "standard output" if target.kind == "stdout" else repr(target.path)
    return InputError(f"cannot write {name}: {error.strerror}")


def _mode_for(destination: str) -> int:
    """An existing file keeps its mode; a new one gets what open() would give it."""
    try:
        return stat.S_IMODE(os.stat(destination).st_mode)
    except FileNotFoundError:
        mask = os.umask(0)
        os.umask(mask)
        return 0o666 & ~mask


def stage(stack: contextlib.ExitStack, target: Target, write: Writer) -> Callable[[], None]:
    """Write a regular file's content in full under a temporary name now; the returned
    function moves it into place. Until then the stack removes it on the way out."""
    directory = os.path.dirname(os.path.abspath(target.destination))
    try:
        with signals.held():  # no signal between making the file and registering its removal
            fd, temporary = tempfile.mkstemp(dir=directory, prefix=_temporary_prefix(target.destination),
                                             suffix=TEMPORARY_SUFFIX)
            stack.callback(_remove, temporary)
        with os.fdopen(fd, "wb") as file:
            write(file)
            file.flush()
            os.fsync(file.fileno())
        os.chmod(temporary, _mode_for(target.destination))
    except OSError as error:
        raise _failed(target, error) from None

    def commit() -> None:
        try:
            os.replace(temporary, target.destination)
        except OSError as error:
            raise _failed(target, error) from None

    return commit


def write_through(target: Target, write: Writer) -> None:
    """Write to what cannot be replaced: a FIFO, a device, standard output."""
    try:
        if target.kind == "stdout":
            sys.stdout.flush()
            write(sys.stdout.buffer)
            sys.stdout.buffer.flush()
            return
        with open(target.path, "wb") as file:
            write(file)
    except BrokenPipeError:
        raise
    except OSError as error:
        raise _failed(target, error) from None


def write_all(outputs: list[tuple[Target, Writer]]) -> None:
    """Every output complete or none changed: regular files are staged first, then the
    streams are written, then the staged files are moved into place."""
    with contextlib.ExitStack() as stack:
        commits = [stage(stack, target, write) for target, write in outputs if target.kind == "file"]
        for target, write in outputs:
            if target.kind != "file":
                write_through(target, write)
        for commit in commits:
            commit()
