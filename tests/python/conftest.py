"""Fixtures shared by the Python tests."""

import contextlib
import threading
import time

import pytest

import volmera
from _volmera import _testing


@pytest.fixture
def study():
    """A study over a fresh in-memory storage with a seeded random sampler."""
    return volmera.create_study(sampler=volmera.RandomSampler(seed=0))


@pytest.fixture
def store():
    """A test storage (discards applied) whose lock the test can hold or poison."""
    s = _testing.TrialStore(apply_discard=True)
    yield s
    s.join()


@pytest.fixture
def run_together():
    """run_together(n, fn): runs fn(0) ... fn(n - 1) on n threads that start
    together on a barrier; returns their results in order and raises the first
    error a thread raised."""

    def run(n_threads, fn, timeout=120):
        barrier = threading.Barrier(n_threads)
        results = [None] * n_threads
        errors = []

        def work(i):
            try:
                barrier.wait()
                results[i] = fn(i)
            except BaseException as e:  # noqa: BLE001 - raised below
                errors.append(e)

        threads = [threading.Thread(target=work, args=(i,), name=f"t{i}") for i in range(n_threads)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=timeout)
        assert not any(t.is_alive() for t in threads), "threads did not finish"
        if errors:
            raise errors[0]
        return results

    return run


@pytest.fixture
def ticking():
    """with ticking() as ticks: a thread appends time.monotonic() to `ticks`
    every few milliseconds while the block runs, showing whether other Python
    threads could run meanwhile."""

    @contextlib.contextmanager
    def run(interval=0.005):
        ticks = []
        stop = threading.Event()

        def tick():
            while not stop.is_set():
                ticks.append(time.monotonic())
                stop.wait(interval)

        ticker = threading.Thread(target=tick)
        ticker.start()
        try:
            yield ticks
        finally:
            stop.set()
            ticker.join()

    return run


@pytest.fixture
def while_storage_held(ticking):
    """run(storage, call, seconds): holds the storage's write lock on another
    thread for `seconds` while `call()` runs, and returns how long the call
    took and how many times a Python thread ticked meanwhile (none when the
    call kept the interpreter lock while it waited)."""

    def run(storage, call, seconds=0.3):
        holder = _testing.StorageLockHolder(storage, seconds)
        try:
            with ticking() as ticks:
                started = time.monotonic()
                call()
                waited = time.monotonic() - started
        finally:
            holder.join()
        return waited, len([t for t in ticks if started < t < started + waited])

    return run
