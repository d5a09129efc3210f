"""Parts of an output written by one process into a spool file of its own and joined by another:
a batch's workers write their spectra's mzML elements and table rows, and the parent only
copies them, in order, into the output.

Every spool file lives in one private directory (Parts) that its owner makes and removes. A
writer (PartWriter) appends to a file of its own and names a part (Part: its file, offset and
length) only once all of the part's bytes are written, so a writer killed in the middle of a
part leaves bytes that no part names, and they are never copied. The owner opens each file
once, when it first hears of a part in it, and unlinks it at once: from then on the file goes
with the owner's descriptor on any way out, a kill included.
"""

from __future__ import annotations

import contextlib
import errno
import mmap
import os
import shutil
import tempfile
from typing import NamedTuple

# Where the kernel cannot copy between these two files, and the bytes must pass through here.
NOT_HERE = (errno.EXDEV, errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP, errno.EBADF, errno.ESPIPE)


class Part(NamedTuple):
    path: str  # the spool file
    offset: int
    length: int


class PartWriter:
    """Parts appended to a new spool file in `directory`, made with a name no other writer has."""

    def __init__(self, directory: str, prefix: str) -> None:
        self._fd, self.path = tempfile.mkstemp(dir=directory, prefix=prefix)
        self._end = 0

    def add(self, data: bytes | bytearray | memoryview) -> Part:
        """Append `data`; where it is. OSError when the file system takes it not all."""
        view = memoryview(data).cast("B")
        part = Part(self.path, self._end, len(view))
        while view:
            taken = os.write(self._fd, view)
            if taken == 0:
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
            view = view[taken:]
            self._end += taken
        return part

    def close(self) -> None:
        os.close(self._fd)


_WRITERS: dict[tuple[str, str], PartWriter] = {}  # this process's writers, by (directory, prefix)


def writer_in(directory: str, prefix: str) -> PartWriter:
    """This process's own writer of parts in `directory` (made the first time it is asked for)."""
    writer = _WRITERS.get((directory, prefix))
    if writer is None:
        writer = _WRITERS[directory, prefix] = PartWriter(directory, prefix)
    return writer


class _Held(NamedTuple):
    fd: int
    view: mmap.mmap | None


class Parts:
    """The owner's side: the private directory of the spool files, and each file it has heard
    of, held open; view(part) gives a part's bytes, close() removes them all."""

    def __init__(self) -> None:
        self.directory = tempfile.mkdtemp(prefix="tarnex-spool-")
        self._held: dict[str, _Held] = {}

    def hold(self, part: Part) -> None:
        """Keep the file of a part just heard of: open, and its name gone from the directory."""
        if part.path not in self._held:
            fd = os.open(part.path, os.O_RDONLY)
            os.unlink(part.path)
            self._held[part.path] = _Held(fd, None)

    def fd(self, part: Part) -> int:
        self.hold(part)
        return self._held[part.path].fd

    def view(self, part: Part) -> memoryview:
        """The bytes of a part (of a file mapped once its parts are all written)."""
        if part.length == 0:
            return memoryview(b"")
        held = self._held.get(part.path)
        if held is None or held.view is None or len(held.view) < part.offset + part.length:
            fd = self.fd(part)  # (a mapping made before the file grew is dropped with its last view)
            held = self._held[part.path] = _Held(fd, mmap.mmap(fd, 0, access=mmap.ACCESS_READ))
        assert held.view is not None
        return memoryview(held.view)[part.offset:part.offset + part.length]

    def close(self) -> None:
        for directory, prefix in [key for key in _WRITERS if key[0] == self.directory]:
            _WRITERS.pop((directory, prefix)).close()  # this process's own, where it wrote parts itself
        for held in self._held.values():
            if held.view is not None:
                with contextlib.suppress(BufferError):  # a view still exported: the mapping ends with it
                    held.view.close()
            os.close(held.fd)
        self._held.clear()
        shutil.rmtree(self.directory, ignore_errors=True)


def copy_range(source: int, offset: int, length: int, target: int) -> None:
    """`length` bytes of the file `source` from `offset` written at `target`'s position: copied by
    the kernel (copy_file_range, else sendfile) where it can, else through a buffer here.
    OSError as the write raised it."""
    done = 0
    for copy in (_copy_file_range, _sendfile):
        try:
            while done < length and (taken := copy(source, offset + done, length - done, target)) > 0:
                done += taken
        except OSError as error:
            if error.errno not in NOT_HERE:
                raise
        if done == length:
            return
    while done < length:
        data = os.pread(source, min(length - done, 1 << 20), offset + done)
        if not data:
            raise OSError(errno.EIO, f"a spool file ends {length - done} bytes short of its part")
        view = memoryview(data)
        while view:
            taken = os.write(target, view)
            if taken == 0:
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
            view = view[taken:]
            done += taken


def _copy_file_range(source: int, offset: int, count: int, target: int) -> int:
    if not hasattr(os, "copy_file_range"):
        raise OSError(errno.ENOSYS, "no copy_file_range")
    return os.copy_file_range(source, target, count, offset_src=offset)


def _sendfile(source: int, offset: int, count: int, target: int) -> int:
    return os.sendfile(target, source, offset, count)
