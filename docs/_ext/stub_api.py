"""``.. stub-function:: NAME``: a native function documented from the module's type stub.

The compiled functions carry no docstrings at run time, so their signatures and summaries
come from the stub (parsed, never imported); the directive's content, the rest of the
function's contract, follows the stub's docstring. Every function the stub declares must be
documented somewhere on the site, or the build warns.
"""

from __future__ import annotations

import ast
from pathlib import Path

from generated import GeneratedDirective, logger
from rst_text import indented, prose


def stub_functions(path: Path) -> dict[str, ast.FunctionDef]:
    """The functions a stub declares, by name."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def signature(function: ast.FunctionDef) -> str:
    returns = f" -> {ast.unparse(function.returns)}" if function.returns else ""
    return f"{function.name}({ast.unparse(function.args)}){returns}"


class StubFunction(GeneratedDirective):
    required_arguments = 1
    has_content = True

    def lines(self) -> list[str]:
        config = self.env.config
        functions = stub_functions(Path(self.env.srcdir, config.stub_path))
        name = self.arguments[0]
        if name not in functions:
            self.warn(f"{config.stub_path} declares no function {name!r}")
            return []
        _documented(self.env)[name] = self.env.docname
        function = functions[name]
        body = [prose(line) for line in (ast.get_docstring(function) or "").splitlines()]
        return [f".. py:function:: {signature(function)}", f"   :module: {config.stub_module}", "",
                *indented(body), "", *indented(list(self.content))]


def _documented(env) -> dict[str, str]:
    """The stub's functions documented so far, each with its page (kept in the pickled env)."""
    if not hasattr(env, "stub_api_documented"):
        env.stub_api_documented = {}
    return env.stub_api_documented


def check_all_documented(app, env) -> None:
    documented = _documented(env)
    for name in stub_functions(Path(env.srcdir, app.config.stub_path)):
        if name not in documented:
            logger.warning(f"{app.config.stub_path}: {name} is not documented (.. stub-function:: {name})")


def merge(app, env, docnames, other) -> None:
    _documented(env).update(_documented(other))


def purge(app, env, docname) -> None:
    documented = _documented(env)
    for name in [n for n, doc in documented.items() if doc == docname]:
        del documented[name]


def setup(app):
    app.add_config_value("stub_path", "", "env")
    app.add_config_value("stub_module", "", "env")
    app.add_directive("stub-function", StubFunction)
    app.connect("env-check-consistency", check_all_documented)
    app.connect("env-merge-info", merge)
    app.connect("env-purge-doc", purge)
    return {"parallel_read_safe": True}
