"""``.. source-layout:: FOLDER``: a folder of the sources as a tree, a line per module, each the
first sentence of the module's own description: its docstring for Python, its opening
``//`` comment for C++ (a header and its source as one line, the header's words).

Python packages describe themselves in ``__init__.py``. A C++ folder has no such file, so the
directive's content gives it (``name/: text``), checked against the folders that exist.
"""

from __future__ import annotations

import ast
import re
from pathlib import Path

from generated import GeneratedDirective, described
from rst_text import indented, prose

SOURCES = (".py", ".pyi", ".hpp", ".cpp")
# A sentence ends at a full stop before anything but a small letter or a digit (so "et al. 1988"
# runs on), or at the end.
_SENTENCE = re.compile(r"(.+?)\.(?=\s+[^a-z0-9]|$)")


def first_sentence(text: str) -> str:
    paragraph = " ".join(text.strip().split("\n\n")[0].split())
    found = _SENTENCE.match(paragraph)
    return found.group(1) if found else paragraph.rstrip(".")


def description(path: Path) -> str:
    """The first sentence of what a source file says of itself."""
    text = path.read_text(encoding="utf-8")
    if path.suffix == ".py":
        return first_sentence(ast.get_docstring(ast.parse(text)) or "")
    comment = []
    for line in text.splitlines():
        if not line.startswith("//") and not (line.startswith("#") and path.suffix == ".pyi"):
            break
        comment.append(line.lstrip("/# "))
    return first_sentence("\n".join(comment))


def entries(folder: Path) -> list[tuple[str, Path | None]]:
    """The folder's modules (a header and source of one stem as one entry), then its folders:
    (name as shown, the file that describes it, or None for a folder without __init__.py)."""
    files = sorted(p for p in folder.iterdir() if p.is_file() and p.suffix in SOURCES and p.name != "__init__.py")
    shown: list[tuple[str, Path | None]] = []
    stems: dict[str, list[Path]] = {}
    for path in files:
        stems.setdefault(path.stem, []).append(path)
    for stem, paths in stems.items():
        suffixes = sorted(p.suffix for p in paths)
        if suffixes == [".cpp", ".hpp"]:
            shown.append((f"{stem}.{{hpp,cpp}}", folder / f"{stem}.hpp"))
        else:
            shown += [(p.name, p) for p in paths]
    for sub in sorted(p for p in folder.iterdir() if p.is_dir() and p.name != "__pycache__"):
        init = sub / "__init__.py"
        shown.append((sub.name + "/", init if init.exists() else None))
    return shown


def layout_lines(folder: Path, folder_texts: dict[str, str], prefix: str = "") -> list[str]:
    """Everything under `folder` as a nested bullet list, depth first."""
    lines = []
    for name, source in entries(folder):
        relative = prefix + name
        text = description(source) if source else folder_texts.get(relative, "")
        lines += [f"- ``{name}``: {prose(text)}".rstrip(": "), ""]
        if name.endswith("/"):
            lines += indented(layout_lines(folder / name, folder_texts, relative), 2)
    return lines


def unexplained_folders(folder: Path, prefix: str = "") -> list[str]:
    """The folders under `folder` that have no __init__.py to describe them, as name/ paths."""
    found = []
    for name, source in entries(folder):
        if name.endswith("/"):
            if source is None:
                found.append(prefix + name)
            found += unexplained_folders(folder / name, prefix + name)
    return found


class SourceLayout(GeneratedDirective):
    required_arguments = 1
    has_content = True

    def lines(self) -> list[str]:
        root = Path(self.env.srcdir, self.arguments[0]).resolve()
        texts = described(self, unexplained_folders(root))
        return layout_lines(root, texts)


def setup(app):
    app.add_directive("source-layout", SourceLayout)
    return {"parallel_read_safe": True}
