"""The distribution: the wheel holds only the package, and an sdist installs into a venv.

Builds run from a copy of the tree into a temporary directory, with build isolation, so
they need PyPI; without it the tests are skipped.
"""

from __future__ import annotations

import fnmatch
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import tomllib
import urllib.request
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())
NAME = PYPROJECT["project"]["name"]
VERSION = PYPROJECT["project"]["version"]
DIST = NAME.replace("-", "_")

pytestmark = pytest.mark.timeout(900)


def reach_pypi():
    try:
        with urllib.request.urlopen("https://pypi.org/simple/scikit-build-core/", timeout=10) as reply:
            return reply.status == 200
    except OSError:
        return False


def run(*command, cwd, env=None):
    # -P keeps a build/ directory in the working directory from shadowing the build package.
    done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=800)
    assert done.returncode == 0, f"{command} failed:\n{done.stdout[-4000:]}\n{done.stderr[-4000:]}"
    return done.stdout


def source_files():
    """The files of the tree that a clean checkout would have (tracked or not yet
    committed, never ignored ones such as build output)."""
    if shutil.which("git") and (ROOT / ".git").exists():
        listing = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                                 cwd=ROOT, capture_output=True, check=True).stdout.decode()
        return [name for name in listing.split("\0") if name and (ROOT / name).is_file()]
    skip = {"build", "dist", ".git", "__pycache__", ".pytest_cache", ".hypothesis"}
    return [str(p.relative_to(ROOT)) for p in ROOT.rglob("*")
            if p.is_file() and not skip.intersection(p.relative_to(ROOT).parts)]


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """(sdist, wheel) built from a copy of the tree: the sdist with `python -m build`,
    the wheel with `pip wheel`."""
    if not reach_pypi():
        pytest.skip("no network to PyPI: the isolated builds cannot fetch their requirements")
    if subprocess.run([sys.executable, "-P", "-c", "import build"], capture_output=True).returncode:
        pytest.skip("the build package is not installed (it comes with the test extra)")
    top = tmp_path_factory.mktemp("packaging")
    tree, out = top / "tree", top / "dist"
    for name in source_files():
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, tree / name)
    run(sys.executable, "-P", "-m", "build", "--sdist", "--outdir", str(out), str(tree), cwd=top)
    run(sys.executable, "-P", "-m", "pip", "wheel", "--no-deps", "--wheel-dir", str(out), str(tree), cwd=top)
    (sdist,) = out.glob("*.tar.gz")
    (wheel,) = out.glob("*.whl")
    return sdist, wheel


def test_wheel_holds_only_the_package(built):
    _, wheel = built
    assert wheel.name.startswith(f"{DIST}-{VERSION}-cp311-cp311-")
    names = sorted(zipfile.ZipFile(wheel).namelist())
    native = "tarnex/utils/numerics/native/"
    extension = [n for module in ("deconvolution", "peakfit")
                 for n in names if fnmatch.fnmatch(n, native + f"{module}.cpython-311-*.so")]
    assert len(extension) == 2
    # The tool package goes in whole, as its sources stand in the tree, with its table of lines.
    tool = sorted(name.removeprefix("src/") for name in source_files()
                  if name.startswith("src/tarnex/deconvolve/") and name.endswith((".py", "py.typed", ".txt")))
    assert {"tarnex/deconvolve/app/cli.py", "tarnex/deconvolve/identify/gamma_lines.txt"} <= set(tool)
    assert names == sorted(extension + tool + [
        native + "deconvolution.pyi",
        native + "peakfit.pyi",
        native + "py.typed",
        "tarnex/deconvolve/version.txt",
        *(f"{DIST}-{VERSION}.dist-info/{n}" for n in ["METADATA", "RECORD", "WHEEL", "entry_points.txt"]),
    ])
    assert zipfile.ZipFile(wheel).read("tarnex/deconvolve/version.txt").decode().strip() == VERSION
    entry_points = zipfile.ZipFile(wheel).read(f"{DIST}-{VERSION}.dist-info/entry_points.txt").decode()
    assert "tarnex-deconvolve = tarnex.deconvolve.app.entry:main" in entry_points


def test_sdist_holds_the_sources_and_no_build_output(built):
    sdist, _ = built
    prefix = f"{DIST}-{VERSION}/"
    names = {n[len(prefix):] for n in tarfile.open(sdist).getnames() if n.startswith(prefix)}
    native = "src/tarnex/utils/numerics/native/"
    assert {"pyproject.toml", "CMakeLists.txt", "README.md", "PKG-INFO", native + "deconvolution.cpp",
            native + "deconvolution.pyi", native + "py.typed", "src/tarnex/deconvolve/app/cli.py"} <= names
    assert {n for n in names if n.endswith((".so", ".o", ".pyc")) or n.startswith(("build/", ".ci/"))} == set()


def test_sdist_installs_into_a_venv_that_imports_runs_and_type_checks(built, tmp_path):
    sdist, _ = built
    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", str(venv), cwd=tmp_path)
    python = venv / "bin" / "python"
    run(str(python), "-m", "pip", "install", "--quiet", str(sdist), cwd=tmp_path)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}

    probe = ("import json, numpy as np; from tarnex.utils.numerics.native import deconvolution as dc; "
             "x = np.linspace(100.0, 200.0, 50); y = np.full(50, 3.0); "
             "r = dc.richardson_lucy_cy(x, y, 1e-3, np.ones(50), 2); "
             "print(json.dumps([dc.__file__, r.dtype.str, len(r)]))")
    where, dtype, length = json.loads(run(str(python), "-c", probe, cwd=tmp_path, env=env))
    assert pathlib.Path(where).is_relative_to(venv) and (dtype, length) == ("<f8", 50)

    tool = venv / "bin" / "tarnex-deconvolve"
    assert run(str(tool), "--version", cwd=tmp_path, env=env) == f"tarnex-deconvolve {VERSION}\n"
    info = json.loads(run(str(tool), "--json", "--iterations", "2", cwd=tmp_path, env=env))
    assert (info["version"], info["samples"], info["iterations"]) == (VERSION, 4096, 2)
    assert run(str(python), "-m", "tarnex.deconvolve", "--version", cwd=tmp_path, env=env) == \
        f"tarnex-deconvolve {VERSION}\n"

    # PEP 561: mypy finds the stub of the installed package through its py.typed marker.
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                           "--python-executable", str(python),
                           "--cache-dir", str(tmp_path / "mypy-cache"), str(ROOT / "examples" / "typed_usage.py")],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
