"""``.. formats-table::``: the input formats, a row for each row of the reader registry: its
name, extensions, what its content is recognised by, whether a file holds several spectra,
and what is read (the directive's content, ``NAME: text``, one for each format)."""

from __future__ import annotations

import ast
import inspect
import textwrap

from generated import GeneratedDirective, described
from rst_text import escaped, prose


def recognised_by(row) -> str:
    """What the registry sniffs for the row's format, from the code itself."""
    if row.xml_roots:
        return "XML root " + " or ".join(f"``<{root}>``" for root in sorted(row.xml_roots))
    if row.sniff is None:
        return "extension only"
    doc = inspect.getdoc(row.sniff)
    if doc:
        return prose(" ".join(doc.split("\n\n")[0].split()))
    return f"``{_sniff_code(row.sniff)}``"


def _sniff_code(sniff) -> str:
    """The test a sniffer makes, as code, its module's constants written out."""
    module = inspect.getmodule(sniff)
    line = sniff.__code__.co_firstlineno
    if sniff.__name__ == "<lambda>":
        tree = ast.parse(inspect.getsource(module))
        expression = next(node.body for node in ast.walk(tree)
                          if isinstance(node, ast.Lambda) and node.lineno == line and node.args.args
                          and node.args.args[0].arg == "head")
    else:
        tree = ast.parse(textwrap.dedent(inspect.getsource(sniff)))
        expression = [node for node in ast.walk(tree) if isinstance(node, ast.Return)][-1].value
    values = module.__dict__

    class Constants(ast.NodeTransformer):
        def visit_Name(self, node):
            value = values.get(node.id)
            return ast.Constant(value) if isinstance(value, (bytes, str, int)) else node

    return ast.unparse(Constants().visit(expression))


class FormatsTable(GeneratedDirective):
    has_content = True
    option_spec = {"registry": str}

    def lines(self) -> list[str]:
        import importlib

        rows = importlib.import_module(self.options.get("registry", "tarnex.deconvolve.readers.registry")).FORMATS
        texts = described(self, [row.name for row in rows])
        lines = [".. list-table::", "   :header-rows: 1", "   :widths: 12 12 22 8 46", "",
                 "   * - Format", "     - Extensions", "     - Recognised by", "     - Several", "     - What is read"]
        for row in rows:
            endings = ", ".join(f"``{e}``" for e in (*row.extensions, *row.gzip_extensions)) or "any"
            lines += [f"   * - {escaped(row.name)}", f"     - {endings}", f"     - {recognised_by(row)}",
                      f"     - {'yes' if row.holds_several else 'no'}", f"     - {texts.get(row.name, '')}"]
        return lines


def setup(app):
    app.add_directive("formats-table", FormatsTable)
    return {"parallel_read_safe": True}
