"""``.. cli-reference:: module:function``: the reference of the parser the function builds."""

from __future__ import annotations

import importlib

from argparse_rst import action_name, parser_rst
from generated import GeneratedDirective, named_texts, unknown_names


class CliReference(GeneratedDirective):
    """The content, `OPTION: text` lines, says more of some options than their help does."""

    required_arguments = 1
    has_content = True

    def lines(self) -> list[str]:
        module, _, function = self.arguments[0].partition(":")
        parser = getattr(importlib.import_module(module), function)()
        more = named_texts(self)
        unknown_names(self, more, [action_name(action) for action in parser._actions])
        return parser_rst(parser, more)


def setup(app):
    app.add_directive("cli-reference", CliReference)
    return {"parallel_read_safe": True}
