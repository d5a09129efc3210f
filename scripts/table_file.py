"""The command line the table generators share: write the table to the package's file (or the
path given), staged beside it and renamed into place, and say how many lines it holds."""

from __future__ import annotations

import argparse
import os
import pathlib
import tempfile
from collections.abc import Callable


def write_table(description: str, default: pathlib.Path, table: Callable[[], str], header: Callable[[], str]) -> None:
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("output", nargs="?", type=pathlib.Path, default=default)
    out = parser.parse_args().output
    text = table()
    with tempfile.NamedTemporaryFile("w", dir=out.parent, delete=False) as staged:
        staged.write(text)
    os.replace(staged.name, out)
    print(f"{out}: {text.count(chr(10)) - header().count(chr(10))} lines")
