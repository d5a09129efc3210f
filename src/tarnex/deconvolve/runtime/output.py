"""Files the tool writes, so that none is ever lost or left half-written.

A regular file (or a new one) is written in full under a temporary name beside its
destination, flushed to disk, and moved over it with one rename; a symbolic link is followed,
so the file it points to is replaced and the link stays. What is not a regular file (a FIFO, a
device, standard output) cannot be replaced, so it is written through, after every regular file
is staged. Temporary files are removed by the ExitStack that staged them, on any failure,
signal or interruption.

Every byte the tool writes to an output or a standard stream goes through write_fully, which
checks what each write took and writes the rest (a write may take less than it was given: at
a file-size limit, on a full disk, through a pipe); a write that takes nothing is one line
naming the output. Python's own buffered streams can drop such a remainder without a word.
"""

from __future__ import annotations

import contextlib
import errno
import io
import os
import select
import stat
import sys
import tempfile
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import IO, Any, BinaryIO, cast

from tarnex.deconvolve.runtime import signals
from tarnex.deconvolve.runtime.parts import copy_range
from tarnex.deconvolve.runtime.errors import InputError, UsageError

STDOUT = "-"
NAME_MAX = 255  # where the file system does not say
WRITE_BITS = stat.S_IWUSR | stat.S_IWGRP | stat.S_IWOTH
TEMPORARY_SUFFIX = ".tmp"
TEMPORARY_EXTRA = 8 + len(TEMPORARY_SUFFIX)  # mkstemp's random part and the suffix
SINK_BLOCK = 1 << 16  # bytes a Sink gathers before it writes them
REASONS = {errno.EFBIG: "it reached the file-size limit (ulimit -f)", errno.ENOSPC: "no space left on the device",
           errno.EDQUOT: "the disk quota is exhausted", errno.EPIPE: "its reader closed it"}

Writer = Callable[[BinaryIO], None]


def reason(error: OSError) -> str:
    """Why a write failed, in words a user acts on."""
    return REASONS.get(error.errno or 0, error.strerror or str(error))


def write_fully(fd: int, data: bytes | bytearray | memoryview, name: str) -> None:
    """Write all of `data` to `fd`, as many writes as it takes; InputError naming the output
    `name` when one fails or takes nothing. BrokenPipeError passes (the reader left)."""
    rest = memoryview(data).cast("B")
    while rest:
        try:
            taken = os.write(fd, rest)
        except BlockingIOError:  # a descriptor left non-blocking by whoever opened it: wait for room
            select.select([], [fd], [])
            continue
        except BrokenPipeError:
            raise
        except OSError as error:
            raise InputError(f"cannot write {name}: {reason(error)}") from None
        if taken == 0:
            raise InputError(f"cannot write {name}: it takes no more bytes")
        rest = rest[taken:]


class Sink(io.BufferedIOBase):
    """A binary file over a descriptor whose every write is checked (write_fully), gathered in
    blocks. It offers no fileno(), so that no library writes past it to the descriptor; the
    caller flushes it, and closing it does not close the descriptor."""

    def __init__(self, fd: int, name: str) -> None:
        super().__init__()
        self._fd = fd
        self._name = name
        self._pending = bytearray()
        self._position = 0

    def writable(self) -> bool:
        return True

    def write(self, data: Any) -> int:
        view = memoryview(data).cast("B")
        self._pending += view
        self._position += len(view)
        if len(self._pending) >= SINK_BLOCK:
            self.flush()
        return len(view)

    def tell(self) -> int:
        return self._position

    def flush(self) -> None:
        if self._pending:
            pending, self._pending = self._pending, bytearray()
            write_fully(self._fd, pending, self._name)

    def copy_from(self, source: int, offset: int, length: int) -> None:
        """`length` bytes of the file `source` from `offset`, copied by the kernel where it can
        (a batch's parts, parts.copy_range), each write checked as write_fully checks it."""
        self.flush()
        try:
            copy_range(source, offset, length, self._fd)
        except BrokenPipeError:
            raise
        except OSError as error:
            raise InputError(f"cannot write {self._name}: {reason(error)}") from None
        self._position += length

    def close(self) -> None:
        self._pending.clear()  # unflushed bytes belong to a write that failed: the caller has said so
        super().close()


def stream_descriptor(stream: IO[Any] | None) -> int | None:
    """The descriptor under a standard stream, or None where it has none (an embedding's, a
    test's capture)."""
    try:
        return stream.fileno() if stream is not None else None
    except (OSError, ValueError, AttributeError):
        return None


def write_text(stream: IO[str], text: str, name: str = "standard output") -> None:
    """Text to a standard stream, every byte checked; through the stream itself where it has
    no descriptor."""
    fd = stream_descriptor(stream)
    if fd is None:
        stream.write(text)
        stream.flush()
        return
    stream.flush()
    write_fully(fd, _encoded(text, stream), name)


def _encoded(text: str, stream: IO[str]) -> bytes:
    encoding = getattr(stream, "encoding", None) or "utf-8"
    try:
        return text.encode(encoding, getattr(stream, "errors", None) or "strict")
    except UnicodeEncodeError:  # a name the stream's encoding cannot spell
        return text.encode(encoding, "backslashreplace")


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


class StandardErrorIsInput(UsageError):
    """Standard error is one of the inputs: the line that says so must not go there, but to
    standard output when that is no input either (`stdout_free`), else nowhere."""

    def __init__(self, message: str, stdout_free: bool) -> None:
        super().__init__(message)
        self.stdout_free = stdout_free


def refuse_stderr_on_input(inputs: list[tuple[str, str]]) -> None:
    """Refuse standard error opened on one of the inputs (a shell's "2<> input"), before any
    byte is written to it: the run's messages would be written into the input."""
    read = [(what, path, _input_identity(path)) for what, path in inputs]
    error = _stream_identity(sys.stderr)
    for what, path, identity in read:
        if identity is not None and identity == error:
            stdout_free = all(other is None or other != _stream_identity(sys.stdout) for _, _, other in read)
            raise StandardErrorIsInput(f"standard error is the {what} ({path!r}): the run's messages would be "
                                       "written into it", stdout_free)


def refuse_shared(targets: list[Target], inputs: list[tuple[str, str]]) -> None:
    """Refuse an output that is one of the inputs, or the same file as another output.

    Every input is compared with every output, standard output and standard error included:
    standard output is always written (the report, or an output named "-" or /dev/stdout),
    standard error may be (warnings), and a shell's ">> input" makes either an input. Files are
    compared by device and inode (or, among outputs, by the real path of what does not exist
    yet). A terminal, /dev/null or a socket can be read and written at once: such an input is
    no other's file."""
    refuse_stderr_on_input(inputs)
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


def _name(target: Target) -> str:
    if target.kind == "stdout":
        return f"standard output ({target.option} -)" if target.option else "standard output"
    return f"{target.path!r} ({target.option})"


def _failed(target: Target, error: OSError) -> InputError:
    return InputError(f"cannot write {_name(target)}: {reason(error)}")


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
        try:
            _write_into(fd, target, write)
            os.fsync(fd)
        finally:
            os.close(fd)
        os.chmod(temporary, _mode_for(target.destination))
    except OSError as error:
        raise _failed(target, error) from None

    def commit() -> None:
        try:
            os.replace(temporary, target.destination)
        except OSError as error:
            raise _failed(target, error) from None

    return commit


def open_stream(stack: contextlib.ExitStack, target: Target) -> int:
    """The descriptor of a FIFO or device to write through, opened now (a FIFO's open waits
    for its reader, which a signal may cut short) and closed by the stack."""
    try:
        fd = os.open(target.path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
    except OSError as error:
        raise _failed(target, error) from None
    stack.callback(os.close, fd)
    return fd


def write_through(target: Target, write: Writer, fd: int | None = None) -> None:
    """Write to what cannot be replaced: standard output, or the descriptor `fd` of a FIFO or
    a device (open_stream)."""
    try:
        if target.kind == "stdout":
            sys.stdout.flush()
            fd = stream_descriptor(sys.stdout)
            if fd is None:  # no descriptor to check writes on (an embedding's stream): through the stream
                _write_to_stream(sys.stdout, write)
                return
        assert fd is not None
        _write_into(fd, target, write)
    except BrokenPipeError as error:
        if target.kind == "stdout":
            raise  # the reader went away, as with "| head": the tool stops quietly
        raise _failed(target, error) from None
    except OSError as error:
        raise _failed(target, error) from None


def _write_to_stream(stream: IO[str], write: Writer) -> None:
    buffer = getattr(stream, "buffer", None)
    if buffer is not None:
        write(buffer)
        buffer.flush()
        return
    data = io.BytesIO()  # a text stream alone (io.StringIO): the bytes as its text
    write(data)
    stream.write(data.getvalue().decode(getattr(stream, "encoding", None) or "utf-8", "surrogateescape"))
    stream.flush()


def _write_into(fd: int, target: Target, write: Writer) -> None:
    with Sink(fd, _name(target)) as sink:
        write(cast(BinaryIO, sink))
        sink.flush()


def write_all(outputs: list[tuple[Target, Writer]]) -> None:
    """Every output complete or none changed: regular files are staged first, then the
    streams are written, then the staged files are moved into place, the last two as one
    step that signals wait for (signals.committing). FIFOs are opened before it: a FIFO
    without a reader can still be given up with Ctrl-C."""
    with contextlib.ExitStack() as stack:
        commits = [stage(stack, target, write) for target, write in outputs if target.kind == "file"]
        opened = {id(target): open_stream(stack, target) for target, _ in outputs if target.kind == "stream"}
        with signals.committing():
            for target, write in outputs:
                if target.kind != "file":
                    write_through(target, write, opened.get(id(target)))
            for commit in commits:
                commit()


REPORT = Target("", STDOUT, "stdout", STDOUT)  # the text or JSON report of a run


def text_writer(text: str) -> Writer:
    """A writer of text to standard output, in its encoding (a name it cannot spell escaped)."""
    def write(file: BinaryIO) -> None:
        file.write(_encoded(text, sys.stdout))
    return write
