"""One function over many spectra in worker processes, results in input order.

The usable cores (the CPU affinity mask) are split between the workers, and each worker's mask
is its own share: the module's threads follow the calling thread's mask, so a worker's calls
run on its share alone and workers and threads together never want more than the usable cores.
A worker holds at most `in_flight` items (queued or running), and the items handed out but not
yet given back in order are at most workers * in_flight, so memory stays bounded whatever
the number of items. Workers are spawned (not forked: a fork would copy the module's thread
pool without its threads), so the function must be picklable by name, defined in an importable
module (or in a script under `if __name__ == "__main__":`).

Ctrl-C: the workers ignore SIGINT, the parent terminates them and re-raises KeyboardInterrupt,
so the caller can discard what it staged. An exception raised by the function is raised in the
parent at that item's turn, as a serial loop would raise it.
"""

from __future__ import annotations

import contextlib
import multiprocessing
import os
import pickle
import queue
import signal
import threading
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import Any, TypeVar

T = TypeVar("T")
R = TypeVar("R")
Done = Callable[[], None]

IN_FLIGHT = 2  # one item running and one waiting, so a worker never idles between items
POLL_SECONDS = 0.2  # how often a parent waiting for results checks that its workers live
JOIN_SECONDS = 5.0


def usable_cores() -> list[int]:
    return sorted(os.sched_getaffinity(0))


def core_shares(cores: Sequence[int], workers: int) -> list[tuple[int, ...]]:
    """`cores` split into `workers` runs of neighbouring cores, sizes differing by one at most."""
    if not 1 <= workers <= len(cores):
        raise ValueError(f"{workers} workers cannot share {len(cores)} cores")
    base, extra = divmod(len(cores), workers)
    shares, start = [], 0
    for worker in range(workers):
        size = base + (worker < extra)
        shares.append(tuple(cores[start:start + size]))
        start += size
    return shares


def map_ordered(function: Callable[[T], R], items: Iterable[T], workers: int | None = None,
                in_flight: int = IN_FLIGHT, done: Done | None = None) -> Iterator[R]:
    """function(item) for every item, yielded in the items' order, computed by `workers`
    processes (default and at most: one a usable core); one worker runs in this process.
    `done` is called once for each item finished. Items are taken lazily from `items`."""
    cores = usable_cores()
    count = len(cores) if workers is None else min(workers, len(cores))
    if count < 1 or in_flight < 1:
        raise ValueError(f"need at least one worker and one item in flight ({workers}, {in_flight} given)")
    if count == 1:
        return _serial(function, items, done)
    return _parallel(function, items, core_shares(cores, count), in_flight, done)


def _serial(function: Callable[[T], R], items: Iterable[T], done: Done | None) -> Iterator[R]:
    for item in items:
        result = function(item)
        if done is not None:
            done()
        yield result


def _serve(function: Callable[[Any], Any], share: tuple[int, ...], tasks: Any, results: Any) -> None:
    """A worker's loop: (number, item) in, pickled (number, succeeded, result or error) out."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    os.sched_setaffinity(0, share)
    while (task := tasks.get()) is not None:
        number, item = task
        try:
            payload = pickle.dumps((number, True, function(item)))
        except Exception as error:  # the parent raises it at the item's turn
            payload = _error_payload(number, error)
        results.put(payload)


def _error_payload(number: int, error: Exception) -> bytes:
    try:
        return pickle.dumps((number, False, error))
    except Exception:  # an exception that does not pickle still says what it was
        return pickle.dumps((number, False, RuntimeError(f"{type(error).__name__}: {error}")))


class _Crew:
    """The worker processes and their queues; stop() ends them, politely or not."""

    def __init__(self, function: Callable[[Any], Any], shares: list[tuple[int, ...]]) -> None:
        context = multiprocessing.get_context("spawn")
        self.results = context.Queue()
        self.tasks = [context.Queue() for _ in shares]
        self.processes = [context.Process(target=_serve, args=(function, share, tasks, self.results), daemon=True)
                          for share, tasks in zip(shares, self.tasks)]
        with _sigint_ignored():  # a spawned child keeps SIGINT ignored from its first instruction
            for process in self.processes:
                process.start()

    def receive(self) -> tuple[int, bool, Any]:
        while True:
            try:
                return pickle.loads(self.results.get(timeout=POLL_SECONDS))  # type: ignore[no-any-return]
            except queue.Empty:
                for process in self.processes:
                    if process.exitcode is not None:
                        raise RuntimeError(f"a worker process ended unexpectedly (exit code {process.exitcode})")

    def stop(self, finished: bool) -> None:
        for tasks in self.tasks:
            if finished:
                tasks.put(None)
            tasks.cancel_join_thread()  # items never taken must not hold up this process's exit
        for process in self.processes:
            if finished:
                process.join(JOIN_SECONDS)
            if process.is_alive():
                process.terminate()
            process.join()
        for channel in (*self.tasks, self.results):
            channel.close()


def _parallel(function: Callable[[T], R], items: Iterable[T], shares: list[tuple[int, ...]], in_flight: int,
              done: Done | None) -> Iterator[R]:
    crew = _Crew(function, shares)
    finished = False
    try:
        yield from _ordered(crew, iter(items), in_flight, done)
        finished = True
    finally:
        crew.stop(finished)


def _ordered(crew: _Crew, items: Iterator[Any], in_flight: int, done: Done | None) -> Iterator[Any]:
    held = [0] * len(crew.tasks)  # items each worker has, queued or running
    owner: dict[int, int] = {}
    ready: dict[int, tuple[bool, Any]] = {}
    sent = given = 0
    more = True
    while True:
        while more and sent - given < len(held) * in_flight and min(held) < in_flight:
            try:
                item = next(items)
            except StopIteration:
                more = False
                break
            except Exception as error:  # a fault in reading item `sent`: raised at its turn, as in a loop
                ready[sent] = (False, error)
                sent += 1
                more = False
                break
            worker = held.index(min(held))
            crew.tasks[worker].put((sent, item))
            held[worker] += 1
            owner[sent] = worker
            sent += 1
        while given in ready:
            succeeded, value = ready.pop(given)
            given += 1
            if not succeeded:
                raise value
            yield value
        if not any(held):  # nothing to wait for: hand out more, or all is given back
            if not more:
                return
            continue
        number, succeeded, value = crew.receive()
        held[owner.pop(number)] -= 1
        ready[number] = (succeeded, value)
        if done is not None:
            done()



@contextlib.contextmanager
def _sigint_ignored() -> Iterator[None]:
    """SIGINT ignored for the moment of a block (only the main thread may change handlers)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
