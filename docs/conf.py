"""Sphinx configuration of the documentation site; ``sphinx-build -W -b html docs docs/_build/html``."""

import sys
import tomllib
from pathlib import Path

HERE = Path(__file__).parent
sys.path.insert(0, str(HERE / "_ext"))

project = "tarnex deconvolution"
version = release = tomllib.loads((HERE.parent / "pyproject.toml").read_text())["project"]["version"]

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.mathjax",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "cli_reference",
    "formats_table",
    "stub_api",
    "source_layout",
    "table_columns",
    "benchmark_tables",
    "tool_run",
]

exclude_patterns = ["_build", "_ext"]
html_theme = "alabaster"
html_static_path = []
html_theme_options = {"page_width": "1100px", "sidebar_width": "230px"}

# The native module's functions have no docstrings at run time: their stub is the source.
stub_path = "../src/tarnex/utils/numerics/native/deconvolution.pyi"
stub_module = "tarnex.utils.numerics.native.deconvolution"

numpydoc_show_class_members = False
autodoc_typehints = "none"  # numpydoc's Parameters sections carry the types

sphinx_gallery_conf = {
    "examples_dirs": "../examples",
    "gallery_dirs": "auto_examples",
    # The Dask example wants a cluster; the gallery shows its code without running it.
    "filename_pattern": r"/(?!batch_dask)[^/]*\.py$",
    "download_all_examples": False,
}
