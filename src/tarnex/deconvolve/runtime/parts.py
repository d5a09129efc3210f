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
from collections.abc import Iterator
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


class Parts:
    """The owner's side: the private directory of the spool files, and each file it has heard
    of, held open; viewed(part) gives a part's bytes, close() removes them all."""

    def __init__(self) -> None:
        self.directory = tempfile.mkdtemp(prefix="tarnex-spool-")
        self._held: dict[str, int] = {}  # path -> descriptor

    def hold(self, part: Part) -> None:
        """Keep the file of a part just heard of: open, and its name gone from the directory."""
        if part.path not in self._held:
            fd = os.open(part.path, os.O_RDONLY)
            os.unlink(part.path)
            self._held[part.path] = fd

    def fd(self, part: Part) -> int:
        self.hold(part)
        return self._held[part.path]

    @contextlib.contextmanager
    def viewed(self, part: Part) -> Iterator[memoryview]:
        """The bytes of a part, mapped for the block alone: a file's pages stay out of this
        process's resident memory but for the part it looks at."""
        if part.length == 0:
            yield memoryview(b"")
            return
        start = part.offset - part.offset % mmap.ALLOCATIONGRANULARITY
        with mmap.mmap(self.fd(part), part.offset + part.length - start, access=mmap.ACCESS_READ,
                       offset=start) as mapped:
            whole = memoryview(mapped)
            view = whole[part.offset - start:]
            try:
                yield view
            finally:  # every view of the mapping released, or it cannot be closed
                view.release()
                whole.release()

    def close(self) -> None:
        for directory, prefix in [key for key in _WRITERS if key[0] == self.directory]:
            _WRITERS.pop((directory, prefix)).close()  # this process's own, where it wrote parts itself
        for fd in self._held.values():
            os.close(fd)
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
