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
from multiprocessing import connection
from multiprocessing.connection import Connection
from typing import Any, TypeVar

T = TypeVar("T")
R = TypeVar("R")
Done = Callable[[], None]

IN_FLIGHT = 2  # one item running and one waiting, so a worker never idles between items
JOIN_SECONDS = 5.0
STOP = b""  # no pickle is empty: the word that ends a worker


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


def _serve(function: Callable[[Any], Any], share: tuple[int, ...], tasks: Connection, results: Connection) -> None:
    """A worker's loop: pickled (number, item) in, pickled (number, succeeded, result or error)
    out. A thread keeps the task pipe drained, so the parent never blocks handing out an item
    while this worker blocks handing back a result; STOP or the parent's end closing ends it."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    os.sched_setaffinity(0, share)
    waiting: queue.SimpleQueue[bytes | None] = queue.SimpleQueue()
    threading.Thread(target=_drain, args=(tasks, waiting), daemon=True).start()
    while (task := waiting.get()) is not None:
        number, item = pickle.loads(task)
        try:
            payload = pickle.dumps((number, True, function(item)))
        except Exception as error:  # the parent raises it at the item's turn
            payload = _error_payload(number, error)
        results.send_bytes(payload)


def _drain(tasks: Connection, waiting: queue.SimpleQueue[bytes | None]) -> None:
    with contextlib.suppress(EOFError, OSError):
        while (task := tasks.recv_bytes()) != STOP:
            waiting.put(task)
    waiting.put(None)


def _error_payload(number: int, error: Exception) -> bytes:
    try:
        return pickle.dumps((number, False, error))
    except Exception:  # an exception that does not pickle still says what it was
        return pickle.dumps((number, False, RuntimeError(f"{type(error).__name__}: {error}")))


class _Crew:
    """The worker processes and a pair of pipes to each; stop() ends them, politely or not.
    Pipes, not multiprocessing queues: a queue's named semaphores are cleaned up at exit in a
    race with multiprocessing's resource tracker, which then warns of a leak on standard error."""

    def __init__(self, function: Callable[[Any], Any], shares: list[tuple[int, ...]]) -> None:
        context = multiprocessing.get_context("spawn")
        task_pipes = [context.Pipe(duplex=False) for _ in shares]  # (worker's end, parent's end)
        result_pipes = [context.Pipe(duplex=False) for _ in shares]  # (parent's end, worker's end)
        self.tasks = [sending for _, sending in task_pipes]
        self.results = [receiving for receiving, _ in result_pipes]
        self.processes = [context.Process(target=_serve, args=(function, share, reading, writing), daemon=True)
                          for share, (reading, _), (_, writing) in zip(shares, task_pipes, result_pipes)]
        try:
            with _sigint_ignored():  # a spawned child keeps SIGINT ignored from its first instruction
                for process in self.processes:
                    process.start()
        finally:  # the workers' ends are theirs now (or nobody's): a worker's death closes its pipes
            for (reading, _), (_, writing) in zip(task_pipes, result_pipes):
                reading.close()
                writing.close()

    def send(self, worker: int, task: bytes) -> None:
        try:
            self.tasks[worker].send_bytes(task)
        except OSError:  # its end is closed: the worker is gone
            raise _ended(self.processes[worker]) from None

    def receive(self) -> tuple[int, bool, Any]:
        """The next result of any worker; an error when a worker ended without giving one."""
        while True:
            # A worker's end is watched with its pipe, so that a crash wakes the parent at once.
            ready = connection.wait([*self.results, *(p.sentinel for p in self.processes)])
            for channel in self.results:
                if channel in ready:
                    with contextlib.suppress(EOFError):
                        return pickle.loads(channel.recv_bytes())  # type: ignore[no-any-return]
            for process in self.processes:
                if process.sentinel in ready:
                    raise _ended(process)

    def stop(self, finished: bool) -> None:
        for tasks in self.tasks:
            if finished:
                with contextlib.suppress(OSError):  # a worker that is gone needs no word
                    tasks.send_bytes(STOP)
            tasks.close()
        for process in self.processes:
            if finished:
                process.join(JOIN_SECONDS)
            if process.is_alive():
                process.terminate()
            process.join()
        for results in self.results:
            results.close()


def _ended(process: multiprocessing.process.BaseProcess) -> RuntimeError:
    process.join()
    return RuntimeError(f"a worker process ended unexpectedly (exit code {process.exitcode})")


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
                task = pickle.dumps((sent, next(items)))
            except StopIteration:
                more = False
                break
            except Exception as error:  # a fault in reading item `sent` (or pickling it): raised at its turn
                ready[sent] = (False, error)
                sent += 1
                more = False
                break
            worker = held.index(min(held))
            crew.send(worker, task)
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
