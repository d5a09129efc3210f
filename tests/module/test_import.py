"""Module definition, import-time set-up and the module namespace."""

import builtins
import inspect
import json
import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

from helpers import (
    NAME,
    PARAMETERS,
    SOURCE,
    entries,
    gaussian_line,
    init_line,
    ml_em_line,
    module_frames,
    richardson_lucy_line,
)

DEFAULTS_WARNING = "changes to __defaults__ do not affect the values used in calls"

FUNCTIONS = {
    "ML_EM_cy": dict(
        line=ml_em_line.definition,
        params=PARAMETERS["ML_EM_cy"],
        defaults=(30, False, 0.001, False),
        signature="(y, offsets, indices, values, sensitivity, iterations=30, reg_tikhonov=False, "
                  "reg_tikhonov_lambda=0.001, use_sensitivity=False)",
    ),
    "build_gaussian_response": dict(
        line=gaussian_line.definition,
        params=PARAMETERS["build_gaussian_response"],
        defaults=(5.0,),
        signature="(axis, sigma, nsigma=5.0)",
    ),
    "richardson_lucy_cy": dict(
        line=richardson_lucy_line.definition,
        params=PARAMETERS["richardson_lucy_cy"],
        defaults=(30, False, 0.001, False),
        signature="(x, y, k, sensitivity, iterations=30, reg_tikhonov=False, "
                  "reg_tikhonov_lambda=0.001, use_sensitivity=False)",
    ),
}


def run_python(script):
    """Run a script in a fresh interpreter that finds the same module; return its JSON output."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


# A tiny identity-matrix problem whose estimate after n passes is about 1e-12 / (n + 1): every
# iteration count gives a different result, so results show how many passes ran.
def identity_problem(n=3):
    return (np.full(n, 1e-12), np.arange(n + 1, dtype=np.int64), np.arange(n, dtype=np.int32),
            np.ones(n), None)


def rl_problem():
    x = np.linspace(1.0, 4.0, 7)
    return x, np.linspace(1.0, 2.0, 7), 0.3, None


# ---------------------------------------------------------------------------------------------
# Function objects and namespace


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_attributes(dc, name):
    f = getattr(dc, name)
    info = FUNCTIONS[name]
    assert f.__name__ == name
    assert f.__qualname__ == name
    assert f.__module__ == NAME
    assert f.__doc__ is None
    assert f.__kwdefaults__ is None
    assert f.__annotations__ == {}
    assert f.__globals__ is vars(dc)

    code = f.__code__
    assert code.co_name == name
    assert code.co_qualname == name
    assert code.co_filename == SOURCE
    assert code.co_firstlineno == info["line"]
    assert code.co_argcount == len(info["params"])
    assert code.co_posonlyargcount == 0
    assert code.co_kwonlyargcount == 0
    assert code.co_nlocals == len(info["params"])
    assert code.co_varnames == info["params"]
    assert code.co_flags == 3

    assert f.__defaults__ == info["defaults"]
    assert [type(v) for v in f.__defaults__] == [type(v) for v in info["defaults"]]
    assert str(inspect.signature(f)) == info["signature"]


def test_solver_defaults_are_exact_objects(dc):
    for f in (dc.ML_EM_cy, dc.richardson_lucy_cy):
        iterations, reg, lam, use = f.__defaults__
        assert type(iterations) is int and iterations == 30
        assert reg is False and use is False
        assert type(lam) is float and lam == 0.001
    (nsigma,) = dc.build_gaussian_response.__defaults__
    assert type(nsigma) is float and nsigma == 5.0


def test_module_namespace(dc):
    assert set(vars(dc)) == {
        "__builtins__", "__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__",
        "np", "ML_EM_cy", "build_gaussian_response", "richardson_lucy_cy",
    }
    assert dc.__name__ == NAME
    assert dc.__doc__ is None
    assert dc.__builtins__ is builtins
    assert dc.np is np
    assert dc.__package__ == "tarnex.utils.numerics.native"
    assert dc.__file__ == dc.__spec__.origin
    assert dc.__loader__ is dc.__spec__.loader
    assert not hasattr(dc, "fwhm_to_sigma")
    assert sys.modules[NAME] is dc


# ---------------------------------------------------------------------------------------------
# __defaults__ only reports the defaults


@pytest.fixture
def restore_defaults(dc):
    saved = {name: getattr(dc, name).__defaults__ for name in FUNCTIONS}
    yield
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for name, value in saved.items():
            getattr(dc, name).__defaults__ = value


def defaults_cases():
    # (function, replacement defaults, call with defaults, call with the original explicit,
    #  call with the replacement explicit)
    y, off, ind, val, sens = identity_problem()
    axis = np.linspace(0.0, 10.0, 11)
    sigma = np.ones(11)
    x, ry, k, rsens = rl_problem()
    return [
        ("ML_EM_cy", (5, False, 0.001, False),
         lambda f: f(y, off, ind, val, sens),
         lambda f: f(y, off, ind, val, sens, 30),
         lambda f: f(y, off, ind, val, sens, 5)),
        ("build_gaussian_response", (1.0,),
         lambda f: f(axis, sigma),
         lambda f: f(axis, sigma, 5.0),
         lambda f: f(axis, sigma, 1.0)),
        ("richardson_lucy_cy", (5, False, 0.001, False),
         lambda f: f(x, ry, k, rsens),
         lambda f: f(x, ry, k, rsens, 30),
         lambda f: f(x, ry, k, rsens, 5)),
    ]


def results_equal(a, b):
    if isinstance(a, tuple):
        return len(a) == len(b) and all(
            p.dtype == q.dtype and np.array_equal(p, q) for p, q in zip(a, b))
    return a.dtype == b.dtype and np.array_equal(a, b)


@pytest.mark.usefixtures("restore_defaults")
@pytest.mark.parametrize("replace_with_none", [False, True], ids=["tuple", "None"])
@pytest.mark.parametrize("name, new, call_default, call_original, call_new",
                         defaults_cases(), ids=list(FUNCTIONS))
def test_defaults_assignment_warns_and_changes_no_call(dc, name, new, call_default, call_original,
                                                      call_new, replace_with_none):
    f = getattr(dc, name)
    value = None if replace_with_none else new
    with pytest.warns(RuntimeWarning) as record:
        f.__defaults__ = value
    assert [str(w.message) for w in record] == [DEFAULTS_WARNING]
    assert f.__defaults__ == value

    assert results_equal(call_default(f), call_original(f))
    assert not results_equal(call_default(f), call_new(f))


@pytest.mark.usefixtures("restore_defaults")
def test_defaults_deletion_sets_none(dc):
    f = dc.ML_EM_cy
    with pytest.warns(RuntimeWarning) as record:
        del f.__defaults__
    assert [str(w.message) for w in record] == [DEFAULTS_WARNING]
    assert f.__defaults__ is None
    y, off, ind, val, sens = identity_problem()
    assert np.array_equal(f(y, off, ind, val, sens), f(y, off, ind, val, sens, 30))


@pytest.mark.usefixtures("restore_defaults")
@pytest.mark.parametrize("value", [[30, False, 0.001, False], 5, "abc"], ids=["list", "int", "str"])
def test_defaults_assignment_of_non_tuple(dc, value):
    f = dc.ML_EM_cy
    with pytest.raises(TypeError) as excinfo:
        f.__defaults__ = value
    assert str(excinfo.value) == "__defaults__ must be set to a tuple object"
    assert f.__defaults__ == (30, False, 0.001, False)


@pytest.mark.usefixtures("restore_defaults")
def test_defaults_assignment_refused_when_warning_is_an_error(dc):
    f = dc.ML_EM_cy
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning) as excinfo:
            f.__defaults__ = (5, False, 0.001, False)
        with pytest.raises(RuntimeWarning):
            f.__defaults__ = None
    assert str(excinfo.value) == DEFAULTS_WARNING
    assert f.__defaults__ == (30, False, 0.001, False)


# ---------------------------------------------------------------------------------------------
# The name np, looked up at every call


def np_calls(dc):
    y, off, ind, val, sens = identity_problem()
    x, ry, k, rsens = rl_problem()
    axis = np.linspace(0.0, 1.0, 5)
    return {
        "ML_EM_cy": (lambda: dc.ML_EM_cy(y, off, ind, val, sens, 2), ml_em_line.estimate),
        "build_gaussian_response": (lambda: dc.build_gaussian_response(axis, np.ones(5)), gaussian_line.search_left),
        "richardson_lucy_cy": (lambda: dc.richardson_lucy_cy(x, ry, k, rsens, 2), richardson_lucy_line.width_array),
    }


@pytest.mark.parametrize("name", FUNCTIONS)
def test_missing_np_raises_name_error(dc, monkeypatch, name):
    call, body_line = np_calls(dc)[name]
    monkeypatch.delattr(dc, "np")
    monkeypatch.delattr(builtins, "np", raising=False)
    with pytest.raises(NameError) as excinfo:
        call()
    assert str(excinfo.value) == "name 'np' is not defined"
    assert module_frames(excinfo.value) == entries((name, body_line), (name, FUNCTIONS[name]["line"]))


class RecordingNumpy:
    """Stands in for NumPy and records the array constructors the module calls."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, attr):
        target = getattr(np, attr)
        if attr not in ("ones_like", "empty_like"):
            return target

        def record(*args, **kwargs):
            result = target(*args, **kwargs)
            self.calls.append((attr, args, kwargs, result))
            return result
        return record


def check_recorded_solver_calls(dc, recorder):
    y, off, ind, val, sens = identity_problem()
    result = dc.ML_EM_cy(y, off, ind, val, sens, 2)
    assert [c[0] for c in recorder.calls] == ["ones_like", "empty_like", "empty_like", "empty_like"]
    assert all(len(c[1]) == 1 and c[1][0] is y and c[2] == {} for c in recorder.calls)
    assert recorder.calls[0][3] is result
    assert np.array_equal(result, dc.ML_EM_cy(y, off, ind, val, sens, 2))

    recorder.calls.clear()
    x, ry, k, rsens = rl_problem()
    dc.richardson_lucy_cy(x, ry, k, rsens, 2)
    first = recorder.calls[0]
    assert first[0] == "empty_like" and len(first[1]) == 1 and first[1][0] is ry


def test_rebound_np_is_used(dc, monkeypatch):
    recorder = RecordingNumpy()
    monkeypatch.setattr(dc, "np", recorder)
    check_recorded_solver_calls(dc, recorder)


def test_np_found_among_builtins(dc, monkeypatch):
    recorder = RecordingNumpy()
    monkeypatch.delattr(dc, "np")
    monkeypatch.setattr(builtins, "np", recorder, raising=False)
    check_recorded_solver_calls(dc, recorder)


# ---------------------------------------------------------------------------------------------
# Import in fresh interpreters


def test_reimport_gives_the_same_objects():
    out = run_python(f"""
        import importlib, importlib.machinery, importlib.util, json, sys
        name = {NAME!r}
        first = importlib.import_module(name)
        funcs = [first.ML_EM_cy, first.build_gaussian_response, first.richardson_lucy_cy]
        marker = object()
        first.np = marker   # a rebinding by the caller survives later imports

        del sys.modules[name]
        second = importlib.import_module(name)
        again = [second.ML_EM_cy, second.build_gaussian_response, second.richardson_lucy_cy]

        reloaded = importlib.reload(second)

        loader = importlib.machinery.ExtensionFileLoader("deconvolution", first.__file__)
        other = importlib.util.module_from_spec(
            importlib.util.spec_from_loader("deconvolution", loader))
        loader.exec_module(other)

        print(json.dumps(dict(
            same_module=second is first,
            same_functions=all(a is b for a, b in zip(funcs, again)),
            np_kept=second.np is marker,
            reload_same=reloaded is first and reloaded.ML_EM_cy is funcs[0],
            other_same=other is first,
            other_name=other.__name__,
            registered=sys.modules.get(name) is first,
            alias_registered="deconvolution" in sys.modules,
        )))
    """)
    assert out == dict(same_module=True, same_functions=True, np_kept=True, reload_same=True,
                       other_same=True, other_name=NAME, registered=True, alias_registered=False)


@pytest.mark.parametrize("key_taken", [False, True], ids=["free", "taken"])
def test_import_under_another_name_registers_dotted_name(key_taken):
    out = run_python(f"""
        import importlib.machinery, importlib.util, json, sys
        name = {NAME!r}
        path = importlib.util.find_spec(name).origin
        sentinel = object()
        if {key_taken!r}:
            sys.modules[name] = sentinel
        loader = importlib.machinery.ExtensionFileLoader("deconvolution", path)
        module = importlib.util.module_from_spec(
            importlib.util.spec_from_loader("deconvolution", loader))
        loader.exec_module(module)
        entry = sys.modules.get(name)
        print(json.dumps(dict(
            module_name=module.__name__,
            function_module=module.ML_EM_cy.__module__,
            entry="module" if entry is module else "sentinel" if entry is sentinel else repr(entry),
            works=module.build_gaussian_response(None, None)[0].tolist(),
        )))
    """)
    assert out == dict(module_name="deconvolution", function_module=NAME,
                       entry="sentinel" if key_taken else "module", works=[0])


SUBINTERPRETER_IMPORT = """
    import json, os, sys, tempfile
    import _xxsubinterpreters as interpreters
    fd, out = tempfile.mkstemp()
    os.close(fd)

    def import_in_subinterpreter():
        interp = interpreters.create()
        interpreters.run_string(interp, f'''
    import sys
    sys.path[:] = {{sys.path!r}}
    try:
        import {NAME}
        message = "imported"
    except ImportError as e:
        message = "ImportError: " + str(e)
    with open({{out!r}}, "w") as fh:
        fh.write(message)
    ''')
        interpreters.destroy(interp)
        with open(out) as fh:
            return fh.read()

    def import_here():
        try:
            import {NAME}
            return "imported"
        except ImportError as e:
            return "ImportError: " + str(e)
"""

REFUSED = ("ImportError: Interpreter change detected - this module can only be loaded into one "
           "interpreter per process.")


@pytest.mark.parametrize("first, second", [("import_here", "import_in_subinterpreter"),
                                           ("import_in_subinterpreter", "import_here")],
                         ids=["main interpreter first", "subinterpreter first"])
def test_the_interpreter_that_imports_second_is_refused(first, second):
    out = run_python(SUBINTERPRETER_IMPORT.format(NAME=NAME) + f"""
    import warnings
    warnings.simplefilter("ignore")   # NumPy warns about sub-interpreters
    first = {first}()
    second = {second}()
    os.remove(out)
    print(json.dumps([first, second]))
    """)
    assert out == ["imported", REFUSED]


def test_import_without_numpy():
    out = run_python(f"""
        import json, sys, traceback
        name = {NAME!r}
        sys.modules["numpy"] = None
        try:
            import {NAME}
        except ImportError as e:
            error = dict(type=type(e).__name__, message=str(e),
                         frames=[[f.name, f.filename, f.lineno]
                                 for f in traceback.extract_tb(e.__traceback__)
                                 if f.filename == {SOURCE!r}])
        left = name in sys.modules
        # The failed import leaves nothing behind: once NumPy is back, a new import works.
        del sys.modules["numpy"]
        import numpy
        import {NAME} as module
        print(json.dumps(dict(error=error, left=left, np_bound=module.np is numpy,
                              works=module.build_gaussian_response(None, None)[0].tolist())))
    """)
    error = out["error"]
    assert error["type"] == "ImportError"
    assert error["message"].startswith("numpy.core.multiarray failed to import")
    assert error["frames"] == [[f"init {NAME}", SOURCE, init_line.numpy_interface]]
    assert out["left"] is False
    assert out["np_bound"] is True
    assert out["works"] == [0]
