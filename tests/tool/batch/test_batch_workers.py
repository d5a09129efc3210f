"""Worker processes: the bits of one call at a time, input order, cores shared out, bounded
memory, faults at their turn, and a clean stop on Ctrl-C."""

from __future__ import annotations

import multiprocessing.context
import multiprocessing.synchronize
import functools
import os
import pickle
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from simulated_spectra import ORBITRAP_K, orbitrap_spectrum
from toolrun import hearing_ctrl_c

from tarnex.deconvolve.batch.workers import core_shares, map_ordered, usable_cores

ITERATIONS = 8
CORES = usable_cores()
# With one usable core the items are mapped in this process: nothing is pickled, and an item
# that ends its process would end the test run.
IN_WORKER_PROCESSES = pytest.mark.skipif(len(CORES) < 2, reason="needs two usable cores for worker processes")


def deconvolve(spectrum):
    from tarnex.utils.numerics.native import deconvolution

    x, y = spectrum
    return deconvolution.richardson_lucy_cy(x, y, ORBITRAP_K, None, ITERATIONS)


def mask(_):
    return os.getpid(), tuple(sorted(os.sched_getaffinity(0)))


def late_first(item):
    time.sleep(0.02 * (item % 4 == 0))  # every fourth item finishes after those behind it
    return item * item


def dies_at_two(item):
    if item == 2:
        os._exit(3)  # as a crash in native code would end the process
    return item


def fails_at_five(item):
    if item == 5:
        raise ValueError("item five is bad")
    return item


@pytest.fixture(scope="module")
def spectra():
    runs = [orbitrap_spectrum(low=300.0, high=300.0 + 6.0 * (seed + 1), seed=seed) for seed in range(7)]
    return [(run.x, run.counts * (1.0 + 0.25 * i)) for i, run in enumerate(runs)]


@pytest.mark.parametrize("workers", [1, 2, 3, None])
def test_results_are_the_bits_of_one_call_at_a_time(spectra, workers):
    alone = [deconvolve(spectrum) for spectrum in spectra]
    together = list(map_ordered(deconvolve, spectra, workers=workers))
    assert len(together) == len(alone)
    assert all(np.array_equal(a, b) for a, b in zip(together, alone))


@pytest.mark.parametrize(("cores", "workers", "sizes"), [(8, 3, [3, 3, 2]), (8, 8, [1] * 8), (5, 2, [3, 2]),
                                                         (1, 1, [1])])
def test_core_shares_are_neighbouring_runs_covering_every_core(cores, workers, sizes):
    ids = list(range(10, 10 + cores))
    shares = core_shares(ids, workers)
    assert [len(share) for share in shares] == sizes
    assert [core for share in shares for core in share] == ids


@pytest.mark.parametrize("workers", [0, 9])
def test_core_shares_refuse_more_workers_than_cores_or_none(workers):
    with pytest.raises(ValueError):
        core_shares(list(range(8)), workers)


def test_each_worker_runs_on_its_own_share_of_the_usable_cores():
    if len(CORES) < 2:
        pytest.skip("needs two usable cores")
    workers = min(4, len(CORES))
    masks = dict(map_ordered(mask, range(6 * workers), workers=workers))
    assert 1 < len(masks) <= workers
    shares = list(masks.values())
    assert all(set(a).isdisjoint(b) for i, a in enumerate(shares) for b in shares[i + 1:])
    assert set().union(*shares) <= set(CORES)
    assert set(shares) <= set(core_shares(CORES, workers))
    assert os.getpid() not in masks


@pytest.mark.parametrize(("workers", "in_flight"), [(2, 1), (3, 2)])
def test_order_kept_and_items_handed_out_stay_bounded(workers, in_flight):
    if workers > len(CORES):
        pytest.skip(f"needs {workers} usable cores")
    taken = 0

    def items():
        nonlocal taken
        for item in range(40):
            taken += 1
            yield item

    results = []
    for result in map_ordered(late_first, items(), workers=workers, in_flight=in_flight):
        assert taken - len(results) <= workers * in_flight
        results.append(result)
    assert results == [item * item for item in range(40)]


@pytest.mark.parametrize("workers", [1, 2])
def test_a_failing_item_is_raised_at_its_turn(workers):
    got = []
    with pytest.raises(ValueError, match="item five is bad"):
        for result in map_ordered(fails_at_five, range(20), workers=workers):
            got.append(result)
    assert got == [0, 1, 2, 3, 4]


@pytest.mark.parametrize("workers", [1, 2])
def test_a_fault_reading_the_items_comes_after_the_items_before_it(workers):
    def items():
        yield from range(7)
        raise OSError("the file ends early")

    got = []
    with pytest.raises(OSError, match="ends early"):
        for result in map_ordered(late_first, items(), workers=workers):
            got.append(result)
    assert got == [item * item for item in range(7)]


@IN_WORKER_PROCESSES
def test_an_item_that_does_not_pickle_is_raised_at_its_turn():
    def items():
        yield from range(3)
        yield lambda: None  # a local function: no pickle can name it

    got = []
    with pytest.raises((pickle.PicklingError, AttributeError)):
        for result in map_ordered(late_first, items(), workers=2):
            got.append(result)
    assert got == [0, 1, 4]


def test_the_workers_create_no_named_semaphore(monkeypatch):
    # Named semaphores (a multiprocessing queue's) are unlinked at exit in a race with the
    # resource tracker, which then warns of a leak on standard error after a clean run.
    def refused(*args, **kwargs):
        raise AssertionError("a named semaphore was created")

    monkeypatch.setattr(multiprocessing.synchronize.SemLock, "__init__", refused)
    assert list(map_ordered(late_first, range(9), workers=2)) == [item * item for item in range(9)]


def dies_at(item, deaths=(2,)):
    if item in deaths:
        os._exit(3)  # as a crash in native code would end the process
    return item


@pytest.mark.timeout(60)
@IN_WORKER_PROCESSES
def test_a_worker_that_dies_is_an_error_not_a_wait():
    with pytest.raises(RuntimeError, match=r"a worker process ended unexpectedly \(exit code 3\)"):
        list(map_ordered(dies_at_two, range(8), workers=2))


@pytest.mark.timeout(120)
@IN_WORKER_PROCESSES
@pytest.mark.parametrize("deaths", [(2,), (0, 1, 2, 3), (7,), (2, 5, 6)], ids=str)
def test_a_worker_that_dies_loses_its_item_alone_and_another_takes_its_place(deaths):
    why = "a worker process ended unexpectedly (exit code 3)"
    results = list(map_ordered(functools.partial(dies_at, deaths=deaths), range(10), workers=2,
                               lost=lambda item, reason: ("lost", item, reason)))
    assert results == [("lost", item, why) if item in deaths else item for item in range(10)]


@pytest.mark.parametrize("workers", [1, 2])
def test_done_hears_every_finished_item(workers):
    calls = []
    assert list(map_ordered(late_first, range(9), workers=workers, done=lambda: calls.append(1))) == [
        item * item for item in range(9)]
    assert len(calls) == 9


INTERRUPTED = textwrap.dedent("""
    import multiprocessing, os, sys, time
    from tarnex.deconvolve.batch.workers import map_ordered

    def slow(item):
        time.sleep(0.2)
        return os.getpid()

    if __name__ == "__main__":
        try:
            for pid in map_ordered(slow, range(10**6), workers=2):
                print("worker", pid, flush=True)
        except KeyboardInterrupt:
            print("interrupted", len(multiprocessing.active_children()), flush=True)
            sys.exit(130)
""")


@pytest.mark.timeout(60)
def test_ctrl_c_ends_the_workers_and_reaches_the_caller(tmp_path):
    if len(CORES) < 2:
        pytest.skip("needs two usable cores")
    script = tmp_path / "interrupted.py"
    script.write_text(INTERRUPTED)
    # A terminal's Ctrl-C reaches the whole foreground process group: the workers too.
    child = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, start_new_session=True, preexec_fn=hearing_ctrl_c)
    workers = {int(child.stdout.readline().split()[1]) for _ in range(4)}
    os.killpg(child.pid, signal.SIGINT)
    out, err = child.communicate(timeout=30)
    assert child.returncode == 130, err
    assert out.splitlines()[-1] == "interrupted 0"
    assert "Traceback" not in err
    for pid in workers:
        with pytest.raises(ProcessLookupError):
            os.kill(pid, 0)


@pytest.mark.timeout(120)
@IN_WORKER_PROCESSES
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_while_a_worker_starts_reaches_the_caller_and_ends_the_workers(monkeypatch, signum):
    # The signal comes at the worst moment, inside each worker's start: one that came while
    # SIGINT was ignored for it was lost, and the batch ran on.
    start = multiprocessing.context.SpawnProcess.start

    def start_under_a_signal(process):
        os.kill(os.getpid(), signum)
        start(process)

    class Raised(Exception):
        pass

    def raise_it(signum, frame):
        raise Raised(signum)

    monkeypatch.setattr(multiprocessing.context.SpawnProcess, "start", start_under_a_signal)
    previous = signal.signal(signum, raise_it)  # whatever the test run was started with
    try:
        with pytest.raises(Raised):
            list(map_ordered(late_first, range(50), workers=2))
    finally:
        signal.signal(signum, previous)
    assert multiprocessing.active_children() == []
