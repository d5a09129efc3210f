"""Runs of the tool shown with what they print, made while the site is built, so a tutorial
shows the tool as it is.

``.. tutorial-data::`` runs its content, Python, in the page's own scratch folder (with the
repository's test helpers importable: the simulators and writers of the suite) and shows it.
``.. tool-run:: ARGUMENTS`` runs ``tarnex-deconvolve ARGUMENTS`` there and shows the command and
its standard output and error; ``:status: N`` is the exit status expected (default 0), and a
run that ends otherwise fails the build. ``:shell:`` runs a shell line instead (``$`` shown).
"""

from __future__ import annotations

import os
import shlex
import subprocess
import sys
from pathlib import Path

from docutils.parsers.rst import directives

from generated import GeneratedDirective
from rst_text import indented

TIMEOUT = 600  # seconds: a guard against a hang, far above any run shown
PROG = "tarnex-deconvolve"


def scratch(directive: GeneratedDirective) -> Path:
    """The page's folder of tutorial files, in the documentation's (ignored) build folder."""
    folder = Path(directive.env.srcdir) / "_build" / "tutorial-data" / directive.env.docname
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def _environment(directive: GeneratedDirective) -> dict[str, str]:
    tests = str(Path(directive.env.srcdir).parent / "tests" / "support")
    # The build's own path first, so a run from the source tree finds what the build imports.
    path = os.pathsep.join([*sys.path, tests])
    return {**os.environ, "PYTHONPATH": path, "COLUMNS": "100"}


def _run(directive: GeneratedDirective, command: list[str], expected: int) -> str:
    done = subprocess.run(command, cwd=scratch(directive), env=_environment(directive), capture_output=True,
                          text=True, timeout=TIMEOUT)
    if done.returncode != expected:
        directive.warn(f"{shlex.join(command)} ended with status {done.returncode}, not {expected}: "
                       f"{done.stderr.strip()[-500:]}")
    return done.stdout + done.stderr


class TutorialData(GeneratedDirective):
    has_content = True

    def lines(self) -> list[str]:
        code = "\n".join(self.content)
        _run(self, [sys.executable, "-c", code], 0)
        return [".. code-block:: python", "", *indented(list(self.content)), ""]


class ToolRun(GeneratedDirective):
    required_arguments = 1
    final_argument_whitespace = True
    option_spec = {"status": int, "shell": directives.flag, "head": int}

    def lines(self) -> list[str]:
        arguments = self.arguments[0]
        if "shell" in self.options:
            shown, command = arguments, ["bash", "-c", arguments.replace(PROG, f"{sys.executable} -m tarnex.deconvolve")]
        else:
            shown, command = f"{PROG} {arguments}", [sys.executable, "-m", "tarnex.deconvolve", *shlex.split(arguments)]
        output = _run(self, command, self.options.get("status", 0)).rstrip().splitlines()
        if "head" in self.options and len(output) > self.options["head"]:
            output = output[: self.options["head"]] + ["..."]
        return [".. code-block:: text", "", *indented([f"$ {shown}", *output]), ""]


def setup(app):
    app.add_directive("tutorial-data", TutorialData)
    app.add_directive("tool-run", ToolRun)
    return {"parallel_read_safe": True}
