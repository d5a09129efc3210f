"""The base of the site's generated directives: each renders reStructuredText lines from the
code and parses them in place, so a page shows what the code holds at build time."""

from __future__ import annotations

from docutils import nodes
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective

logger = logging.getLogger(__name__)


class GeneratedDirective(SphinxDirective):
    """A directive whose body is the reStructuredText that `lines` returns."""

    def lines(self) -> list[str]:
        raise NotImplementedError

    def warn(self, message: str) -> None:
        """A build warning (an error under -W) located at the directive."""
        logger.warning(message, location=self.get_location())

    def run(self) -> list[nodes.Node]:
        return self.parse_text_to_nodes("\n".join(self.lines()))


def named_texts(directive: GeneratedDirective) -> dict[str, str]:
    """The directive's content as `name: text` lines, each continued by indented lines."""
    texts: dict[str, str] = {}
    current = None
    for line in directive.content:
        if line[:1].isspace() and current is not None:
            texts[current] += " " + line.strip()
        elif line.strip():
            current, _, text = line.partition(": ")
            texts[current] = text.strip()
    return texts


def unknown_names(directive: GeneratedDirective, texts: dict[str, str], names: list[str]) -> None:
    """Warn of a text given for a name the code does not have."""
    for name in texts:
        if name not in names:
            directive.warn(f"{name!r} is described here but not in the code")


def described(directive: GeneratedDirective, names: list[str]) -> dict[str, str]:
    """The directive's `name: text` content, checked against the names the code has both ways:
    a name without a text, or a text for no such name, warns."""
    texts = named_texts(directive)
    for name in names:
        if name not in texts:
            directive.warn(f"{name!r} is in the code but not described here")
    unknown_names(directive, texts, names)
    return texts
