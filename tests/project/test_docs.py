"""The documentation's generated pages: the command-line reference has every option of the
tool's parser, and the site's extensions render what the code holds."""

from __future__ import annotations

import argparse
import importlib.util
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
if importlib.util.find_spec("tarnex.deconvolve") is None:
    sys.path.append(str(ROOT / "src"))
sys.path.append(str(ROOT / "docs" / "_ext"))

from argparse_rst import parser_rst  # noqa: E402
from tarnex.deconvolve.app.cli import build_parser  # noqa: E402


def test_reference_lists_every_option_with_its_metavar():
    parser = build_parser()
    text = "\n".join(parser_rst(parser))
    for action in parser._actions:
        invocation = ", ".join(action.option_strings) or action.metavar
        metavar = f" {action.metavar}" if action.option_strings and action.metavar else ""
        assert f".. option:: {invocation}{metavar}" in text, action.dest
    for group in parser._action_groups:
        if group._group_actions:
            assert f"**{group.title.capitalize()}**" in text


def _small_parser():
    parser = argparse.ArgumentParser(prog="tool")
    parser.add_argument("--law", metavar="A,B|power:C*x", default="flat", help="a law (default %(default)s)")
    parser.add_argument("--hidden", help=argparse.SUPPRESS)
    shown = parser.add_mutually_exclusive_group()
    shown.add_argument("--top", type=int, metavar="N", help="the first N")
    shown.add_argument("--all", action="store_true", help="every one")
    return parser


@pytest.mark.parametrize("present, absent", [
    ("a law (default flat)", "%(default)s"),  # the help's format fields filled in
    ("the first N. Not with ``--all``.", None),  # a mutually exclusive option names its partner
    ("every one. Not with ``--top``.", None),
    (".. option:: --law A,B|power:C*x", None),  # the invocation as the parser shows it
    (None, "--hidden"),  # a suppressed option stays out
])
def test_small_parser_rendering(present, absent):
    text = "\n".join(parser_rst(_small_parser(), {"--law": "more on the law"}))
    if present:
        assert present in text
    if absent:
        assert absent not in text


def test_more_words_follow_the_help():
    text = "\n".join(parser_rst(_small_parser(), {"--law": "more on the law"}))
    assert text.index("a law (default flat)") < text.index("more on the law") < text.index(".. option:: --top N")


@pytest.mark.timeout(300)
def test_reference_page_builds_without_warnings(tmp_path):
    pytest.importorskip("sphinx")
    (tmp_path / "conf.py").write_text(f"import sys\nsys.path.insert(0, {str(ROOT / 'docs' / '_ext')!r})\n"
                                      "extensions = ['cli_reference']\n")
    (tmp_path / "index.rst").write_text("CLI\n===\n\n.. cli-reference:: tarnex.deconvolve.app.cli:build_parser\n\n"
                                        "   --k: more words.\n")
    done = subprocess.run([sys.executable, "-m", "sphinx", "-W", "-q", "-b", "html", str(tmp_path),
                           str(tmp_path / "html")], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    html = (tmp_path / "html" / "index.html").read_text()
    for action in build_parser()._actions:
        for option in action.option_strings:
            assert option in html


@pytest.mark.parametrize("docstring, sentence", [
    ("The continuum: SNIP clipping (Ryan et al. 1988; Morhac et al. 1997).", "The continuum: SNIP clipping "
     "(Ryan et al. 1988; Morhac et al. 1997)"),  # an abbreviation before a number ends nothing
    ("What the peaks are. --recalibrate moves them.", "What the peaks are"),
    ("One line\nwrapped. Then more.\n\nA second paragraph.", "One line wrapped"),
    ("Should it stop here?", "Should it stop here?"),
])
def test_layout_takes_the_first_sentence(docstring, sentence):
    pytest.importorskip("sphinx")
    from source_layout import first_sentence

    assert first_sentence(docstring) == sentence
