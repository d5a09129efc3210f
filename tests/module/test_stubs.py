"""The type stub beside the module against the runtime, and mypy --strict on typed use."""

from __future__ import annotations

import ast
import inspect
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
NATIVE = ROOT / "src" / "tarnex" / "utils" / "numerics" / "native"
STUB = NATIVE / "deconvolution.pyi"
FUNCTIONS = ["ML_EM_cy", "build_gaussian_response", "richardson_lucy_cy"]


@pytest.fixture(scope="module")
def stub():
    return ast.parse(STUB.read_text(), filename=str(STUB))


def stub_functions(tree):
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_signature_matches_runtime(dc, stub, name):
    node = stub_functions(stub)[name]
    runtime = inspect.signature(getattr(dc, name))
    arguments = node.args
    assert not (arguments.posonlyargs or arguments.kwonlyargs or arguments.vararg or arguments.kwarg)
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in runtime.parameters.values())
    assert [a.arg for a in arguments.args] == list(runtime.parameters)

    defaults = [ast.literal_eval(d) for d in arguments.defaults]
    expected = [p.default for p in runtime.parameters.values() if p.default is not inspect.Parameter.empty]
    # Same values of the same types: 30 is an int and 0.001 a float in both.
    assert [(type(d), d) for d in defaults] == [(type(d), d) for d in expected]

    assert all(a.annotation is not None for a in arguments.args) and node.returns is not None
    assert ast.get_docstring(node)


def test_stub_names_are_the_runtime_names(dc, stub):
    runtime = sorted(name for name in vars(dc) if not name.startswith("_"))
    exported = next(ast.literal_eval(node.value) for node in stub.body
                    if isinstance(node, ast.Assign) and [t.id for t in node.targets] == ["__all__"])
    assert sorted(exported) == runtime == sorted(FUNCTIONS + ["np"])
    # np is numpy itself, bound by its import as at run time; fwhm_to_sigma stays internal.
    imports = [(a.name, a.asname) for node in stub.body if isinstance(node, ast.Import) for a in node.names]
    assert ("numpy", "np") in imports and dc.np is sys.modules["numpy"]
    assert not hasattr(dc, "fwhm_to_sigma")
    assert "fwhm_to_sigma" not in STUB.read_text()


def test_installed_stub_is_the_source_stub(dc):
    here = pathlib.Path(dc.__file__).parent
    if not (here / "deconvolution.pyi").exists():
        pytest.skip("the module is not run from an installed wheel")
    for stub in NATIVE.glob("*.pyi"):
        assert (here / stub.name).read_text() == stub.read_text()
    assert (here / "py.typed").exists()


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """A directory laid out as the wheel installs the typed files: the implicit namespace
    levels tarnex, utils and numerics, the stubs and their marker, and the tool package."""
    root = tmp_path_factory.mktemp("site")
    native = root / "tarnex" / "utils" / "numerics" / "native"
    native.mkdir(parents=True)
    for stub in NATIVE.glob("*.pyi"):
        shutil.copy(stub, native)
    shutil.copy(NATIVE / "py.typed", native)
    shutil.copytree(ROOT / "src" / "tarnex" / "deconvolve", root / "tarnex" / "deconvolve",
                    ignore=shutil.ignore_patterns("__pycache__"))
    return root


def mypy(site, *args):
    env = dict(os.environ, PYTHONPATH=str(site))
    command = [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir",
               str(site.parent / "mypy-cache"), *args]
    done = subprocess.run(command, capture_output=True, text=True, env=env, cwd=site.parent, timeout=300)
    return done.returncode, done.stdout + done.stderr


def test_mypy_strict_passes_on_the_typed_example_and_the_tool(site):
    assert mypy(site, str(ROOT / "examples" / "typed_usage.py")) == (0, "")
    assert mypy(site, "-p", "tarnex.deconvolve") == (0, "")


def test_mypy_rejects_what_the_runtime_rejects(site):
    bad = site.parent / "bad.py"
    bad.write_text(textwrap.dedent("""\
        import numpy as np
        from tarnex.utils.numerics.native import deconvolution as dc
        y = np.ones(3)
        dc.ML_EM_cy([1.0], None, None, None, None)
        dc.ML_EM_cy(y, np.zeros(2), None, None, None)
        dc.ML_EM_cy(y, None, None, None, None, reg_tikhonov=1)
        dc.ML_EM_cy(y, None, None, None, None, iterations="3")
        dc.richardson_lucy_cy(y, y, "k", None)
        dc.richardson_lucy_cy(y, y, 1.0)
        dc.build_gaussian_response(y, y, nsigma=None)
        dc.fwhm_to_sigma
    """))
    status, output = mypy(site, str(bad))
    assert status == 1
    codes = [(line.split(":")[1], line.rsplit("[", 1)[-1].rstrip("]")) for line in output.splitlines()
             if ": error: " in line]
    assert codes == [("4", "arg-type"), ("5", "arg-type"), ("6", "arg-type"), ("7", "arg-type"),
                     ("8", "arg-type"), ("9", "call-arg"), ("10", "arg-type"), ("11", "attr-defined")]


def test_typed_example_runs():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "typed_usage.py")], capture_output=True,
                          text=True, env=env, timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == "identical: True\nmodule numpy is numpy: True\n"
