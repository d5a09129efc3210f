"""The command-line reference as reStructuredText, rendered from an argparse parser: its
usage, description, and each argument group with every option's invocation and help.

Pure Python: the docs' test imports it without Sphinx.
"""

from __future__ import annotations

import argparse

from rst_text import escaped, indented

WIDTH = 88  # the usage block's lines


def action_name(action: argparse.Action) -> str:
    """How the reference names an argument: its first option string, or its metavar."""
    return action.option_strings[0] if action.option_strings else str(action.metavar or action.dest)


def parser_rst(parser: argparse.ArgumentParser, more: dict[str, str] | None = None) -> list[str]:
    """The reference of `parser`: usage as a literal block, then a block a group, each option as
    a Sphinx ``option`` of the parser's program, its help followed by `more` of it (by
    action_name; reStructuredText)."""
    formatter = parser.formatter_class(prog=parser.prog, width=WIDTH)  # not the terminal's width
    formatter.add_usage(parser.usage, parser._actions, parser._mutually_exclusive_groups, prefix="")
    usage = formatter.format_help().rstrip().splitlines()
    lines = [f".. program:: {parser.prog}", "", "Usage::", "", *indented(usage), ""]
    if parser.description:
        lines += [escaped(parser.description), ""]
    exclusive = _exclusive_partners(parser)
    for group in parser._action_groups:
        actions = [a for a in group._group_actions if a.help is not argparse.SUPPRESS]
        if not actions:
            continue
        lines += [f"**{escaped((group.title or '').capitalize())}**", ""]
        if group.description:
            lines += [escaped(group.description), ""]
        for action in actions:
            lines += _option_rst(formatter, action, exclusive.get(action, []), (more or {}).get(action_name(action)))
    return lines


def _option_rst(formatter: argparse.HelpFormatter, action: argparse.Action, partners: list[argparse.Action],
                more: str | None) -> list[str]:
    invocation = formatter._format_action_invocation(action)
    text = escaped(formatter._expand_help(action)) if action.help else ""
    if partners:
        text = text.rstrip().rstrip(".") + ". Not with " + ", ".join(f"``{p.option_strings[0]}``" for p in partners) + "."
    body = [text.strip(), *(["", more] if more else [])]
    return [f".. option:: {invocation}", "", *indented(body), ""]


def _exclusive_partners(parser: argparse.ArgumentParser) -> dict[argparse.Action, list[argparse.Action]]:
    """For each option of a mutually exclusive group, the others of its group."""
    partners: dict[argparse.Action, list[argparse.Action]] = {}
    for group in parser._mutually_exclusive_groups:
        for action in group._group_actions:
            partners[action] = [other for other in group._group_actions if other is not action]
    return partners
