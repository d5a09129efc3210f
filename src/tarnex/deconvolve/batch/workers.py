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
parent at that item's turn, as a serial loop would raise it. A worker that dies (killed, or
crashed in native code) loses the item it was running: `lost` gives that item's result (or,
without it, the parent raises RuntimeError at its turn), the items queued behind it go to a
new worker started in its place, and the others' results are kept. A worker whose parent is
gone ends quietly, after calling `orphaned` (what the parent would have cleaned up, say).
"""

from __future__ import annotations

import contextlib
import multiprocessing
import os
import pickle
import queue
import selectors
import signal
import threading
from collections.abc import Callable, Iterable, Iterator, Sequence
from multiprocessing import resource_tracker
from multiprocessing.connection import Connection
from typing import Any, TypeVar

from tarnex.deconvolve.runtime import signals

T = TypeVar("T")
R = TypeVar("R")
Done = Callable[[], None]

IN_FLIGHT = 2  # one item running and one waiting, so a worker never idles between items
JOIN_SECONDS = 5.0
STOP = b""  # no pickle is empty: the word that ends a worker
ORPHANED = b"\0"  # nor is this: what a worker's own thread says when the parent's end closed unasked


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


Lost = Callable[[Any, str], Any]  # (item, why) -> the result of an item whose worker died


def map_ordered(function: Callable[[T], R], items: Iterable[T], workers: int | None = None,
                in_flight: int = IN_FLIGHT, done: Done | None = None,
                lost: Callable[[T, str], R] | None = None, orphaned: Done | None = None) -> Iterator[R]:
    """function(item) for every item, yielded in the items' order, computed by `workers`
    processes (default and at most: one a usable core); one worker runs in this process.
    `done` is called once for each item finished; `lost(item, why)` gives the result of an
    item whose worker died; a worker calls `orphaned()` (picklable) when this process is gone
    before ending it. Items are taken lazily from `items`."""
    cores = usable_cores()
    count = len(cores) if workers is None else min(workers, len(cores))
    if count < 1 or in_flight < 1:
        raise ValueError(f"need at least one worker and one item in flight ({workers}, {in_flight} given)")
    if count == 1:
        return _serial(function, items, done)
    return _parallel(function, items, core_shares(cores, count), in_flight, done, lost, orphaned)


def _serial(function: Callable[[T], R], items: Iterable[T], done: Done | None) -> Iterator[R]:
    for item in items:
        result = function(item)
        if done is not None:
            done()
        yield result


def _serve(function: Callable[[Any], Any], share: tuple[int, ...], tasks: Connection, results: Connection,
           orphaned: Done | None) -> None:
    """A worker's loop: pickled (number, item) in, pickled (number, succeeded, result or error)
    out. A thread keeps the task pipe drained, so the parent never blocks handing out an item
    while this worker blocks handing back a result; STOP or the parent's end closing ends it,
    the latter after `orphaned`."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, signals.HANDLED)  # blocked while it started
    os.sched_setaffinity(0, share)
    waiting: queue.SimpleQueue[bytes] = queue.SimpleQueue()
    threading.Thread(target=_drain, args=(tasks, waiting), daemon=True).start()
    while (task := waiting.get()) not in (STOP, ORPHANED):
        number, item = pickle.loads(task)
        try:
            payload = pickle.dumps((number, True, function(item)))
        except Exception as error:  # the parent raises it at the item's turn
            payload = _error_payload(number, error)
        try:
            results.send_bytes(payload)
        except OSError:  # the parent is gone (killed): nobody to tell, nothing to say
            task = ORPHANED
            break
    if task == ORPHANED and orphaned is not None:
        with contextlib.suppress(Exception):  # nobody to tell of a failure either
            orphaned()


def _drain(tasks: Connection, waiting: queue.SimpleQueue[bytes]) -> None:
    try:
        while (task := tasks.recv_bytes()) != STOP:
            waiting.put(task)
    except (EOFError, OSError):
        waiting.put(ORPHANED)
        return
    waiting.put(STOP)


def _error_payload(number: int, error: Exception) -> bytes:
    try:
        return pickle.dumps((number, False, error))
    except Exception:  # an exception that does not pickle still says what it was
        return pickle.dumps((number, False, RuntimeError(f"{type(error).__name__}: {error}")))


RESULT, ENDED = 0, 1  # what a watched descriptor says when it is ready: results first


class _Crew:
    """The worker processes and a pair of pipes to each; stop() ends them, politely or not.
    Pipes, not multiprocessing queues: a queue's named semaphores are cleaned up at exit in a
    race with multiprocessing's resource tracker, which then warns of a leak on standard error.
    Each worker's result pipe and end are watched by one selector kept for the crew's life
    (connection.wait would build one, and register every descriptor anew, for each result)."""

    def __init__(self, function: Callable[[Any], Any], shares: list[tuple[int, ...]],
                 orphaned: Done | None = None) -> None:
        self.function = function
        self.orphaned = orphaned
        self.shares = shares
        self.tasks: list[Connection] = []
        self.results: list[Connection] = []
        self.processes: list[multiprocessing.process.BaseProcess] = []
        self.watched = selectors.DefaultSelector()
        # Started on its own, not inside _start: starting it unblocks SIGINT and SIGTERM.
        resource_tracker.ensure_running()
        try:
            for worker in range(len(shares)):
                self._start(worker)
        except BaseException:  # Ctrl-C among the starts: the workers started so far end too
            self.stop(finished=False)
            raise

    def _start(self, worker: int) -> None:
        """A worker process at place `worker` (a new one, or one in place of a dead one)."""
        context = multiprocessing.get_context("spawn")
        reading, sending = context.Pipe(duplex=False)  # tasks: the worker's end, the parent's end
        receiving, writing = context.Pipe(duplex=False)  # results: the parent's end, the worker's end
        process = context.Process(target=_serve, args=(self.function, self.shares[worker], reading, writing,
                                                                 self.orphaned),
                                  daemon=True)
        if worker == len(self.processes):
            self.tasks.append(sending)
            self.results.append(receiving)
            self.processes.append(process)
        else:
            self.tasks[worker], self.results[worker], self.processes[worker] = sending, receiving, process
        try:
            # Started whole: a signal meanwhile waits until the worker is ours to stop, and the
            # worker keeps SIGINT and SIGTERM blocked (its mask is ours) until it ignores SIGINT.
            with signals.held():
                process.start()
            # A worker's end is watched with its pipe, so that a crash wakes the parent at once.
            self.watched.register(receiving.fileno(), selectors.EVENT_READ, (RESULT, worker))
            self.watched.register(process.sentinel, selectors.EVENT_READ, (ENDED, worker))
        finally:  # the worker's ends are its own now (or nobody's): its death closes its pipes
            reading.close()
            writing.close()

    def replace(self, worker: int) -> None:
        """A new worker in place of one that died."""
        self._unwatch(worker)
        self.tasks[worker].close()
        self.results[worker].close()
        self._start(worker)

    def _unwatch(self, worker: int) -> None:
        for fd in (self.results[worker].fileno(), self.processes[worker].sentinel):
            with contextlib.suppress(KeyError, ValueError):  # never watched: its start failed
                self.watched.unregister(fd)

    def send(self, worker: int, task: bytes) -> bool:
        """Hand a worker a task; False when it is gone (its end closed)."""
        try:
            self.tasks[worker].send_bytes(task)
        except OSError:
            return False
        return True

    def receive(self) -> tuple[int, bool, Any] | int:
        """The next result of any worker, or the place of a worker that ended without giving
        one (after every result it gave is taken)."""
        while True:
            for kind, worker in sorted(key.data for key, _ in self.watched.select()):
                if kind == RESULT:
                    with contextlib.suppress(EOFError):
                        return pickle.loads(self.results[worker].recv_bytes())  # type: ignore[no-any-return]
                else:
                    self.processes[worker].join()
                    return int(worker)

    def stop(self, finished: bool) -> None:
        for tasks in self.tasks:
            if finished:
                with contextlib.suppress(OSError):  # a worker that is gone needs no word
                    tasks.send_bytes(STOP)
            tasks.close()
        for process in self.processes:
            if process.pid is None:  # its start failed: nothing to end
                continue
            if finished:
                process.join(JOIN_SECONDS)
            if process.is_alive():
                process.terminate()
            process.join()
        self.watched.close()
        for results in self.results:
            results.close()


def _parallel(function: Callable[[T], R], items: Iterable[T], shares: list[tuple[int, ...]], in_flight: int,
              done: Done | None, lost: Lost | None, orphaned: Done | None) -> Iterator[R]:
    crew = _Crew(function, shares, orphaned)
    finished = False
    try:
        yield from _Order(crew, iter(items), in_flight, done, lost).results()
        finished = True
    finally:
        crew.stop(finished)


class _Order:
    """Items handed out to the crew and their results given back in the items' order."""

    def __init__(self, crew: _Crew, items: Iterator[Any], in_flight: int, done: Done | None,
                 lost: Lost | None) -> None:
        self.crew, self.items, self.in_flight, self.done, self.lost = crew, items, in_flight, done, lost
        self.held: list[list[int]] = [[] for _ in crew.tasks]  # each worker's items, oldest (running) first
        self.pending: dict[int, tuple[Any, bytes]] = {}  # item and task of every number handed out
        self.ready: dict[int, tuple[bool, Any]] = {}
        self.sent = self.given = 0
        self.more = True

    def results(self) -> Iterator[Any]:
        while True:
            self._hand_out()
            while self.given in self.ready:
                succeeded, value = self.ready.pop(self.given)
                self.given += 1
                if not succeeded:
                    raise value
                yield value
            if not self.pending:  # nothing to wait for: hand out more, or all is given back
                if not self.more:
                    return
                continue
            received = self.crew.receive()
            if isinstance(received, int):
                self._dead(received)
                continue
            number, succeeded, value = received
            self._finished(number, (succeeded, value))

    def _hand_out(self) -> None:
        while self.more and self.sent - self.given < len(self.held) * self.in_flight \
                and min(map(len, self.held)) < self.in_flight:
            try:
                item = next(self.items)
                task = pickle.dumps((self.sent, item))
            except StopIteration:
                self.more = False
                return
            except Exception as error:  # a fault in reading item `sent` (or pickling it): raised at its turn
                self.ready[self.sent] = (False, error)
                self.sent += 1
                self.more = False
                return
            self.pending[self.sent] = (item, task)
            self._send(self.sent)
            self.sent += 1

    def _send(self, number: int) -> None:
        worker = min(range(len(self.held)), key=lambda place: len(self.held[place]))
        if not self.crew.send(worker, self.pending[number][1]):  # it died since it was last heard from
            self._dead(worker)
            self._send(number)
            return
        self.held[worker].append(number)

    def _finished(self, number: int, outcome: tuple[bool, Any]) -> None:
        for numbers in self.held:
            if number in numbers:
                numbers.remove(number)
        del self.pending[number]
        self.ready[number] = outcome
        if self.done is not None:
            self.done()

    def _dead(self, worker: int) -> None:
        """A worker died: the item it was running is lost, those queued behind it go to its successor."""
        numbers, self.held[worker] = self.held[worker], []
        self.crew.processes[worker].join()
        why = f"a worker process ended unexpectedly (exit code {self.crew.processes[worker].exitcode})"
        self.crew.replace(worker)
        if not numbers:
            return
        running = numbers[0]
        item = self.pending[running][0]
        self._finished(running, (True, self.lost(item, why)) if self.lost is not None
                       else (False, RuntimeError(why)))
        for number in numbers[1:]:
            self._send(number)

