"""The tests' table of traceback lines and names against the C++ one they mirror, so the two cannot drift."""

from __future__ import annotations

import pathlib
import re

import pytest

from helpers import LINE_TABLES, NAME, SOURCE

NAMES_HPP = (pathlib.Path(__file__).resolve().parents[2]
             / "src/tarnex/utils/numerics/native/frame/names.hpp")

NAMESPACE = re.compile(r"^namespace (\w+) \{$")
LINE_CONSTANT = re.compile(r"^inline constexpr int (\w+) = (\d+);$")
STRING = r'^{} "([^"]*)"'


def cpp_line_tables(text):
    """{namespace: {constant: value}} of every int constant in a namespace nested in deconv."""
    tables = {}
    current = None
    for line in text.splitlines():
        line = line.strip()
        opened = NAMESPACE.match(line)
        if opened:
            current = None if opened.group(1) == "deconv" else tables.setdefault(opened.group(1), {})
            continue
        constant = LINE_CONSTANT.match(line)
        if constant:
            assert current is not None, f"line constant outside a table: {line}"
            current[constant.group(1)] = int(constant.group(2))
        elif line.startswith("}"):
            current = None
    return tables


@pytest.fixture(scope="module")
def names_hpp():
    return NAMES_HPP.read_text()


def test_line_tables_match_the_cpp_ones(names_hpp):
    python = {name: vars(table) for name, table in LINE_TABLES.items()}
    assert cpp_line_tables(names_hpp) == python


@pytest.mark.parametrize("pattern,value", [
    (STRING.format(r"#define DECONV_MODULE_NAME"), NAME),
    (STRING.format(r"inline constexpr const char source_path\[\] ="), SOURCE),
])
def test_module_name_and_source_path_match_the_cpp_ones(names_hpp, pattern, value):
    assert re.findall(pattern, names_hpp, re.MULTILINE) == [value]

