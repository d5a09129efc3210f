"""The files a batch reads: INPUT arguments (files, folders, glob patterns) as one ordered list.

A file is taken as given, whatever its name. A folder gives its spectrum files, those whose
name ends in an extension the readers know (not its subfolders, nor text files, which have no
extension of their own), sorted by name. A pattern (with *, ? or [...]) gives its matches,
sorted, each a file or a folder as above; a name that exists is never taken as a pattern. A
file reached twice (the same device and inode, by any name) is kept at its first place.
"""

from __future__ import annotations

import glob
import os
from collections.abc import Iterable

from tarnex.deconvolve.runtime.errors import InputError
from tarnex.deconvolve.readers.registry import file_extensions

SPECTRUM_EXTENSIONS = file_extensions()
STDIN = "-"


def is_spectrum_file(name: str) -> bool:
    return name.lower().endswith(SPECTRUM_EXTENSIONS)


def folder_files(folder: str) -> list[str]:
    """The spectrum files directly in `folder`, sorted by name."""
    try:
        names = sorted(os.listdir(folder))
    except OSError as error:
        raise InputError(f"cannot list the folder {folder!r}: {error.strerror}") from None
    files = [os.path.join(folder, name) for name in names
             if is_spectrum_file(name) and os.path.isfile(os.path.join(folder, name))]
    if not files:
        raise InputError(f"the folder {folder!r} holds no spectrum file ({', '.join(SPECTRUM_EXTENSIONS)})")
    return files


def _paths_of(argument: str) -> list[str]:
    if argument == STDIN or os.path.isfile(argument):
        return [argument]
    if os.path.isdir(argument):
        return folder_files(argument)
    if glob.has_magic(argument):
        matches = sorted(glob.glob(argument))
        if not matches:
            raise InputError(f"no file matches the pattern {argument!r}")
        return [path for match in matches for path in (folder_files(match) if os.path.isdir(match) else [match])]
    if os.path.lexists(argument):
        raise InputError(f"{argument!r} is neither a file nor a folder (a broken link, or a device)")
    raise InputError(f"no such file or folder: {argument!r}")


def _identity(path: str) -> tuple[object, ...]:
    if path == STDIN:
        return (STDIN,)
    try:
        status = os.stat(path)
    except OSError as error:
        raise InputError(f"cannot read {path!r}: {error.strerror}") from None
    return status.st_dev, status.st_ino


def expand_inputs(arguments: Iterable[str]) -> list[str]:
    """The paths the arguments name, in their order, each file once; InputError (one line)
    for a missing file, an empty folder or a pattern that matches nothing."""
    seen: set[tuple[object, ...]] = set()
    paths: list[str] = []
    for argument in arguments:
        for path in _paths_of(argument):
            identity = _identity(path)
            if identity not in seen:
                seen.add(identity)
                paths.append(path)
    return paths


def names_several(argument: str) -> bool:
    """Whether an INPUT argument stands for files rather than being one: a folder, or a
    pattern that is not the name of a file."""
    if argument == STDIN or os.path.isfile(argument):
        return False
    return os.path.isdir(argument) or glob.has_magic(argument)
