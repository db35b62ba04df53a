"""Fixtures shared by the Python tests."""

import threading
import time

import pytest

from _volmera import _testing


@pytest.fixture
def while_storage_held():
    """run(storage, call, seconds): holds the storage's write lock on another
    thread for `seconds` while `call()` runs, and returns how long the call
    took and how many times a Python thread ticked meanwhile (none when the
    call kept the interpreter lock while it waited)."""

    def run(storage, call, seconds=0.3):
        ticks = []
        stop = threading.Event()

        def tick():
            while not stop.is_set():
                ticks.append(time.monotonic())
                time.sleep(0.005)

        ticker = threading.Thread(target=tick)
        holder = _testing.StorageLockHolder(storage, seconds)
        ticker.start()
        try:
            started = time.monotonic()
            call()
            waited = time.monotonic() - started
        finally:
            stop.set()
            ticker.join()
            holder.join()
        return waited, len([t for t in ticks if started < t < started + waited])

    return run
