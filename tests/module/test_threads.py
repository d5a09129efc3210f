"""Calls from many threads at once, and signals that arrive while a call runs without the lock."""

from __future__ import annotations

import math
import signal
import sys
import threading
import time

import numpy as np
import pytest

from helpers import QUALIFIED, module_frames

OUT_OF_BOUNDS = "Out of bounds on buffer access (axis 0)"


def solver_problem(n, seed):
    rng = np.random.default_rng(seed)
    counts = rng.integers(0, 6, size=n)
    offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    return dict(
        y=rng.uniform(0.0, 50.0, n),
        offsets=offsets,
        indices=rng.integers(-n, n, size=offsets[-1]).astype(np.int32),
        values=rng.uniform(0.05, 2.0, offsets[-1]),
        sensitivity=rng.uniform(0.5, 1.5, n),
    )


def frozen(arrays):
    """The same arrays, read-only, so that any write through them would fail loudly."""
    out = {}
    for name, a in arrays.items():
        a = a.copy()
        a.flags.writeable = False
        out[name] = a
    return out


def workload():
    """(label, call, expected outcome) triples on inputs shared by every thread.

    Inputs of the solver are read-only; the builder and Richardson-Lucy need writable axes and
    widths, which they only read.
    """
    solver = frozen(solver_problem(3000, 1))
    small = frozen(solver_problem(200, 2))
    bad = dict(small, indices=small["indices"].copy())
    bad["indices"][len(bad["indices"]) // 2] = 10**6
    bad["indices"].flags.writeable = False
    axis = np.linspace(0.0, 50.0, 400)
    sigma = np.full(400, 0.3)
    x = np.linspace(100.0, 300.0, 300)
    y = np.linspace(1.0, 9.0, 300)
    calls = [
        ("solver", lambda dc: dc.ML_EM_cy(**solver, iterations=20)),
        ("solver small", lambda dc: dc.ML_EM_cy(**small, iterations=7)),
        ("builder", lambda dc: dc.build_gaussian_response(axis, sigma, 3.0)),
        ("richardson-lucy", lambda dc: dc.richardson_lucy_cy(x, y, 0.01, None, 5)),
        ("kernel error", lambda dc: dc.ML_EM_cy(**bad, iterations=3)),
        ("builder error", lambda dc: dc.build_gaussian_response(axis, sigma[:100])),
        ("width error", lambda dc: dc.richardson_lucy_cy(x[:10], y, 0.01, None)),
        ("binding error", lambda dc: dc.ML_EM_cy(**small, iterations=1, z=0)),
        ("view error", lambda dc: dc.build_gaussian_response(solver["y"], sigma)),
    ]
    return calls


def outcome(dc, call):
    try:
        result = call(dc)
    except Exception as error:  # the outcome to compare is the error itself
        return type(error), str(error)
    if isinstance(result, tuple):
        return tuple(a.copy() for a in result)
    return result


def same(a, b):
    if isinstance(a, tuple) and isinstance(b, tuple):
        if len(a) != len(b):
            return False
        if a and isinstance(a[0], type):
            return a == b
        return all(same(p, q) for p, q in zip(a, b))
    if isinstance(a, np.ndarray) and isinstance(b, np.ndarray):
        return a.dtype == b.dtype and np.array_equal(a, b, equal_nan=True)
    return False


ROUNDS = 300  # each thread goes through the workload this many times, each from its own place


@pytest.mark.timeout(300)
def test_concurrent_mixed_calls_equal_serial(dc):
    calls = workload()
    serial = [outcome(dc, call) for _, call in calls]
    assert {type(s) for s in serial} >= {tuple, np.ndarray}
    threads_count = 8
    failures, done = [], []
    start = threading.Barrier(threads_count)
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # switch often, so that calls interleave at every step

    def worker(index):
        start.wait()
        for rounds in range(ROUNDS * len(calls)):
            k = (index + rounds) % len(calls)
            got = outcome(dc, calls[k][1])
            if not same(got, serial[k]):
                failures.append(calls[k][0])
        done.append(index)

    try:
        threads = [threading.Thread(target=worker, args=(i,)) for i in range(threads_count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=250)
        assert not any(t.is_alive() for t in threads), "a call did not return"
    finally:
        sys.setswitchinterval(old_interval)
    assert failures == []
    assert sorted(done) == list(range(threads_count))


def long_problem():
    n = 100_000
    rows = np.arange(n)
    indices = np.stack([rows - 1, rows, (rows + 1) % n], axis=1).ravel().astype(np.int32)
    rng = np.random.default_rng(4)
    return dict(
        y=rng.uniform(1.0, 100.0, n),
        offsets=np.arange(0, 3 * n + 1, 3, dtype=np.int64),
        indices=indices,
        values=np.tile([0.25, 0.5, 0.25], n),
        sensitivity=rng.uniform(0.5, 1.5, n),
    )


# Moments inside a call are measured in the work it has done, as the process's CPU time (all
# its threads), not in seconds of the clock: the same moment on a fast machine, a slow one and
# a busy one.
def wait_for_cpu(until):
    while time.process_time() < until:
        time.sleep(0.001)


def send_sigint_after_work(work):
    main = threading.main_thread().ident
    until = time.process_time() + work

    def send():
        wait_for_cpu(until)
        signal.pthread_kill(main, signal.SIGINT)

    sender = threading.Thread(target=send)
    sender.start()
    return sender


def send_sigprof_after_work(work):
    signal.setitimer(signal.ITIMER_PROF, work)  # counts the CPU time of all the process's threads
    return None


SENDERS = {
    "SIGINT from another thread": (signal.SIGINT, send_sigint_after_work),
    "SIGPROF from an interval timer": (signal.SIGPROF, send_sigprof_after_work),
}


def long_spectrum():
    x = np.linspace(100.0, 2000.0, 100_000)
    rng = np.random.default_rng(5)
    return dict(x=x, y=rng.uniform(1.0, 100.0, len(x)), k=2e-5, sensitivity=None)


# (name, function, arguments): long calls that both end up in the solver's passes.
CALLS = {
    "ML_EM_cy": (lambda dc: dc.ML_EM_cy, long_problem),
    "richardson_lucy_cy": (lambda dc: dc.richardson_lucy_cy, long_spectrum),
}


def worked_call(function, arguments, iterations):
    """The call's result, the CPU time it cost the process and the seconds it lasted."""
    started, clock = time.process_time(), time.perf_counter()
    result = function(**arguments, iterations=iterations)
    return result, time.process_time() - started, time.perf_counter() - clock


def passes_lasting(function, arguments, seconds):
    """Iterations whose passes last about `seconds` here and now, from two shorter calls: long
    against the 50 ms between two looks at the signals, whatever the machine's speed. With
    them, the CPU time of the call's own set-up (Richardson-Lucy builds its response first)."""
    _, short_work, short_time = worked_call(function, arguments, 10)
    _, long_work, long_time = worked_call(function, arguments, 50)
    per_pass_work = max((long_work - short_work) / 40, 0.0)
    per_pass_time = max((long_time - short_time) / 40, 1e-6)
    return max(10, int(seconds / per_pass_time)), max(short_work - 10 * per_pass_work, 0.0)


ENDLESS = 10**9  # passes no machine finishes: only the signal ends such a call


@pytest.mark.timeout(300)
@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("sender", SENDERS)
def test_signal_handlers_run_while_the_passes_run(dc, sender, call):
    signum, send = SENDERS[sender]
    function, make_arguments = CALLS[call]
    function, arguments = function(dc), make_arguments()
    iterations, set_up = passes_lasting(function, arguments, 1.5)
    expected, work, _ = worked_call(function, arguments, iterations)
    passes = work - set_up

    # A handler that only records runs during the call, a quarter of its passes in; the call
    # goes on and its result is complete and exact.
    seen = []
    previous = signal.signal(signum, lambda s, f: seen.append(time.process_time()))
    try:
        started = time.process_time()
        sender_thread = send(set_up + passes / 4)
        result = function(**arguments, iterations=iterations)
        finished = time.process_time()
        if sender_thread is not None:
            sender_thread.join()
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signum, previous)
    assert np.array_equal(result, expected)
    assert len(seen) == 1
    # Run only once the call had returned, the handler would have seen no work after it.
    assert finished - seen[0] > 0.3 * passes

    # A handler that raises: the exception leaves a call that would otherwise never end,
    # nothing is returned, every argument is let go, and the next call is exact.
    arrays = {name: a for name, a in arguments.items() if isinstance(a, np.ndarray)}
    references = {name: sys.getrefcount(a) for name, a in arrays.items()}
    raised_at = []

    def raise_interrupt(signum, frame):
        raised_at.append(time.process_time())
        raise KeyboardInterrupt

    signal.signal(signum, raise_interrupt)
    try:
        started = time.process_time()
        sender_thread = send(set_up + passes / 4)
        with pytest.raises(KeyboardInterrupt) as raised:
            function(**arguments, iterations=ENDLESS)
        if sender_thread is not None:
            sender_thread.join()
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signum, previous)
    # Soon after the signal: within another quarter of the call's passes.
    assert raised_at[0] - started < set_up + passes / 2
    assert module_frames(raised)[0][0] == QUALIFIED + "ML_EM_cy"
    del raised
    assert {name: sys.getrefcount(a) for name, a in arrays.items()} == references
    assert np.array_equal(function(**arguments, iterations=iterations), expected)


@pytest.mark.timeout(300)
def test_a_call_off_the_main_thread_is_not_interrupted(dc):
    # Python runs signal handlers on the main thread only: a call in another thread finishes,
    # exact, and the main thread's handler has run by the time it is joined.
    p = long_problem()
    function = dc.ML_EM_cy
    iterations, _ = passes_lasting(function, p, 0.8)
    expected, work, _ = worked_call(function, p, iterations)
    results, seen = [], []
    previous = signal.signal(signal.SIGINT, lambda s, f: seen.append(True))
    try:
        started = time.process_time()
        worker = threading.Thread(target=lambda: results.append(function(**p, iterations=iterations)))
        worker.start()
        while worker.is_alive() and time.process_time() < started + work / 4:
            time.sleep(0.001)
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        while worker.is_alive():
            worker.join(0.01)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert seen == [True]
    assert np.array_equal(results[0], expected)


def vectorised_gaussian_reference(axis, sigma, nsigma):
    """The builder's response, computed with NumPy in the builder's order of operations.

    Windows come from np.searchsorted on the same bounds; each weight is math.exp of
    (-0.5 * z) * z; each row sum adds the row's terms from the left (a sequential
    accumulation over rows padded with zeros).
    """
    h = sigma * nsigma
    starts = np.searchsorted(axis, axis - h)
    ends = np.searchsorted(axis, axis + h, side="right")
    counts = np.maximum(ends - starts, 0)
    offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    rows = np.repeat(np.arange(len(axis)), counts)
    columns = np.arange(offsets[-1]) - np.repeat(offsets[:-1], counts) + np.repeat(starts, counts)
    z = (axis[columns] - axis[rows]) / sigma[rows]
    terms = np.fromiter(map(math.exp, ((-0.5 * z) * z).tolist()), dtype=np.float64, count=len(z))
    padded = np.zeros((len(axis), int(counts.max(initial=0))))
    padded[rows, columns - np.repeat(starts, counts)] = terms
    sums = np.add.accumulate(padded, axis=1)[:, -1] if padded.shape[1] else np.zeros(len(axis))
    return offsets, columns.astype(np.int32), terms / sums[rows]


@pytest.mark.timeout(120)
def test_large_response_built_by_several_threads_matches_the_reference(dc):
    # Enough entries (about 3 million) for the builder to split its rows among threads, and
    # two such builds at once from two Python threads.
    axis = np.linspace(0.0, 2000.0, 20_000)
    sigma = np.full(len(axis), 3.0)
    expected = vectorised_gaussian_reference(axis, sigma, 2.5)
    assert len(expected[2]) > 2**21
    results = [None, None]

    def build(i):
        results[i] = dc.build_gaussian_response(axis, sigma, 2.5)

    threads = [threading.Thread(target=build, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got in results:
        for a, b in zip(got, expected):
            assert a.dtype == b.dtype and np.array_equal(a, b)


def test_vectorised_gaussian_reference_matches_the_plain_one():
    from reference import gaussian_response_reference

    rng = np.random.default_rng(8)
    axis = np.sort(rng.uniform(0.0, 30.0, 300))
    sigma = rng.uniform(0.1, 2.0, 300)
    for a, b in zip(vectorised_gaussian_reference(axis, sigma, 2.5), gaussian_response_reference(axis, sigma, 2.5)):
        assert a.dtype == b.dtype and np.array_equal(a, b)
