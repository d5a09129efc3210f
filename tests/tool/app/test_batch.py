"""Many spectra at once: thread pools and Dask give exactly the serial results."""

from __future__ import annotations

import importlib.util
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
if importlib.util.find_spec("tarnex.deconvolve") is None:
    sys.path.append(str(ROOT / "src"))
sys.path.append(str(ROOT / "examples"))

import batch_dask  # noqa: E402
import batch_threads  # noqa: E402
import dask.array as da  # noqa: E402
import dask.bag as db  # noqa: E402
from dask.distributed import Client, LocalCluster  # noqa: E402

K, ITERATIONS = 1.464e-4, 12


@pytest.fixture(scope="module")
def problem():
    """(x, stack, matrix, serial): spectra with different noise and peak heights, and each
    solved alone by a plain call."""
    x, stack = batch_threads.stack_of_spectra(12, K, samples=1500)
    stack *= np.linspace(0.5, 2.0, len(stack))[:, None]  # rows differ beyond their noise
    matrix = batch_threads.response(x, K)
    serial = np.stack([batch_threads.dc.ML_EM_cy(row, *matrix, np.ones(len(x)), ITERATIONS) for row in stack])
    return x, stack, matrix, serial


@pytest.mark.parametrize("threads", [2, 5])
def test_thread_pool_equals_serial(problem, threads):
    x, stack, matrix, serial = problem
    result = batch_threads.deconvolve_threads(stack, matrix, ITERATIONS, threads)
    assert np.array_equal(result, serial)
    assert np.array_equal(batch_threads.deconvolve_serial(stack, matrix, ITERATIONS), serial)


def test_thread_pool_reads_strided_rows_in_place(problem):
    # Columns of a Fortran-ordered stack are strided 1-D views; results must not change.
    x, stack, matrix, serial = problem
    fortran = np.asfortranarray(stack)
    assert not fortran[0].flags.c_contiguous
    assert np.array_equal(batch_threads.deconvolve_threads(fortran, matrix, ITERATIONS, 3), serial)


@pytest.mark.parametrize("scheduler", ["threads", "synchronous"])
@pytest.mark.parametrize("rows_per_chunk", [1, 5])
def test_dask_array_equals_serial(problem, scheduler, rows_per_chunk):
    x, stack, _, serial = problem
    # Chunks that split the spectra along the axis too are put back together into whole rows.
    lazy = batch_dask.deconvolve_array(da.from_array(stack, chunks=(rows_per_chunk, 400)), x, K, ITERATIONS)
    result = lazy.compute(scheduler=scheduler)
    assert result.dtype == np.float64 and result.shape == stack.shape
    assert np.array_equal(result, serial)


@pytest.mark.parametrize("scheduler", ["threads", "processes"])
def test_dask_bag_equals_serial(problem, scheduler):
    x, stack, _, serial = problem
    bag = batch_dask.deconvolve_bag(db.from_sequence(list(stack), npartitions=4), x, K, ITERATIONS)
    # The process scheduler pickles the tasks, the module's functions and the arrays, as a
    # cluster does.
    result = bag.compute(scheduler=scheduler, num_workers=2)
    assert np.array_equal(np.stack(result), serial)


def test_distributed_cluster_of_worker_processes_equals_serial(problem, monkeypatch):
    # Worker processes import the example's functions by name, as a real cluster's workers would
    # import an installed package, so they get the examples folder on their path.
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(ROOT / "examples"), *sys.path]))
    x, stack, _, serial = problem
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        worker_pids = set(client.run(os.getpid).values())
        assert len(worker_pids) == 2 and os.getpid() not in worker_pids
        array = batch_dask.deconvolve_array(da.from_array(stack, chunks=(3, -1)), x, K, ITERATIONS)
        bag = batch_dask.deconvolve_bag(db.from_sequence(list(stack), npartitions=4), x, K, ITERATIONS)
        array_result, bag_result = client.compute([array, bag], sync=True)
    assert np.array_equal(array_result, serial)
    assert np.array_equal(np.stack(bag_result), serial)


def test_files_as_tasks_of_a_cluster_give_the_local_batch_bits(tmp_path, monkeypatch):
    # The function the README shows: one task a file, read and analysed on the cluster's workers.
    from spectrum_writers import MzMLSpectrum, gamma_spectrum, mzml_bytes, orbitrap_profile, spe_bytes

    from tarnex.deconvolve.app.tasks import analyse_file, job_of
    from tarnex.deconvolve.report.json import json_line

    profile = orbitrap_profile(low=299.0, high=304.0)
    run = tmp_path / "run.mzML"
    run.write_bytes(mzml_bytes([MzMLSpectrum(profile.mz, profile.intensity * (1 + i), scan=i + 1) for i in range(2)],
                               intensity_dtype="<f8"))
    paths = [str(run)]
    for seed in range(2):
        spectrum = gamma_spectrum(seed=40 + seed)
        path = tmp_path / f"{seed}.spe"
        path.write_bytes(spe_bytes(spectrum.counts, live=spectrum.live, real=spectrum.real, mca_cal=spectrum.calibration))
        paths.append(str(path))
    arguments = ["--iterations", "20"]
    job = job_of(arguments)
    local = [outcome for path in paths for outcome in analyse_file(job, path)]
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(ROOT / "examples"), *sys.path]))
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        remote = batch_dask.analyse_files(client, paths, arguments)
    assert [outcome.name for outcome in remote] == [outcome.name for outcome in local] and len(local) == 4
    for here, there in zip(local, remote):
        assert here.error is None and there.error is None
        # As JSON text, floats by repr: the same bits, and a NaN (a line without uncertainty) as null.
        assert json_line(there.info["peaks"]) == json_line(here.info["peaks"]) and there.info["peaks"]
        assert there.info["iterations"] == 20


@pytest.mark.parametrize(("script", "args", "verdicts"), [
    ("batch_threads.py", ["4", "2"], 1),
    ("batch_dask.py", ["4"], 2),
])
def test_example_scripts_report_identical_results(script, args, verdicts):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, str(ROOT / "examples" / script), *args], capture_output=True, text=True,
                          env=env, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.count("bit-identical to serial: True") == verdicts
    assert "False" not in done.stdout
