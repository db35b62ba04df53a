"""The interpreter shutting down while threads are inside the engine.

Daemon threads that are still optimizing when the main thread returns are
ended by the interpreter when they next ask for its lock: inside the engine
(the lock taken back after a storage call or a sampler), inside the
objective, or inside Python code that the engine calls (a sampler, storage,
cache backend or queue written in Python, the CMA-ES optimizer, an importance
target, the display of an engine warning), which hands the lock to another
thread and waits for it back. The process must still exit cleanly, leave an
SQLite file intact and leave no journal lock link behind.
"""

import os
import sqlite3
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

import volmera

RUNS = 20
THREADS = 3

# argv: row, file path (SQLite or journal file). One thread asks and tells,
# the others optimize (in the importance row they all read importances
# through a Python target as well). The main thread returns once each of them
# has run ten objectives. Python code that the engine calls (the row's
# adapter; the objective in the rows without one; the display of warnings)
# does some work, and once the main thread is returning it sleeps there, so
# the thread asks for the interpreter lock again while the interpreter
# finalizes. In the queue_warning row the main thread, as it returns, holds
# the objectives back and adds rows that hold no trial id to the SQLite queue,
# as another tool might: the next dequeue warns about them.
WORKER = """
import sqlite3, sys, threading, time, types, volmera, warnings
from python_storages import CountingStorage, DictBackend

row, path = sys.argv[1], sys.argv[2]
returning = threading.Event()
may_run = threading.Event()
may_run.set()

def python_work(n, sleeps=True):
    total = sum(i * i for i in range(n)) * 0.0
    if sleeps and returning.is_set():
        time.sleep(0.1)
    return total

class PythonSampler:
    support_joint_sampling = False
    def before_trial(self, ctx, storage):
        python_work(1000)
    def sample_independent(self, ctx, storage, name, distribution):
        return python_work(1000)  # in every domain of the objective
    def sample_joint(self, ctx, storage, search_space):
        return {}
    def after_trial(self, ctx, storage, state, values):
        python_work(1000)

class PythonQueue:
    def __init__(self):
        self.ids = []
    def enqueue(self, trial_id):
        python_work(1000)
        self.ids.append(trial_id)
    def dequeue(self):
        python_work(1000)
        return self.ids.pop(0) if self.ids else None

class WorkingBackend(DictBackend):
    def get_trial(self, trial_id):
        python_work(500)
        return super().get_trial(trial_id)

class WorkingStorage(CountingStorage):
    def __getattr__(self, name):
        method = super().__getattr__(name)
        def working(*args, **kwargs):
            python_work(100)
            return method(*args, **kwargs)
        return working

def working_cma(method):
    def run(self, *args):
        python_work(100)
        return method(self, *args)
    return run

sampler, queue = volmera.RandomSampler(seed=0), None
if row == "sqlite":
    storage = volmera.SQLite3Storage(path)
elif row == "memory":
    storage = volmera.InMemoryStorage()
elif row == "tpe":
    storage, sampler = volmera.InMemoryStorage(), volmera.TPESampler(seed=0, n_startup_trials=2)
elif row == "cached":
    storage = volmera.CachedStorage(WorkingBackend())
elif row == "queue_warning":
    storage, queue = volmera.SQLite3Storage(path), volmera.SQLite3TrialQueue(path, "q")
    warnings.showwarning = lambda *args, **kwargs: python_work(100)
elif row == "python_storage":
    storage = WorkingStorage(volmera.JournalFileStorage(path))
else:
    storage = volmera.JournalFileStorage(path)
    if row == "cmaes":
        import cmaes
        cmaes.CMA.ask, cmaes.CMA.tell = working_cma(cmaes.CMA.ask), working_cma(cmaes.CMA.tell)
        sampler = volmera.CmaEsSampler(seed=0)
    elif row == "python_sampler":
        sampler = PythonSampler()
    elif row == "python_queue":
        queue = PythonQueue()
study = volmera.create_study(study_name="s", storage=storage, sampler=sampler, trial_queue=queue)
started = threading.Barrier(%(threads)d + 1)
arrived = threading.local()

def objective(trial):
    may_run.wait()
    x = trial.suggest_float("x", 0, 1)
    n = trial.suggest_int("n", 0, 3)
    c = trial.suggest_categorical("c", ["a", "b"])
    total = python_work(2000, sleeps=row in ("memory", "sqlite", "tpe"))
    arrived.count = getattr(arrived, "count", 0) + 1
    if arrived.count == 10:
        started.wait(timeout=60)
    if row == "importance" and arrived.count %% 5 == 0:
        volmera.get_param_importances(study, target=lambda t: t.values[0] + python_work(200))
    return x + n + (c == "b") + total

def optimize():
    study.optimize(objective, n_trials=10**9)

def ask_and_tell():
    while True:
        if queue is not None:
            study.enqueue_trial({"x": 0.5})
        trial = study.ask()
        study.tell(trial.number, objective(trial))

class HoldsFinalization:
    # Dropped with its module once the interpreter finalizes: it gives the
    # interpreter lock up long enough for every daemon thread to ask for it.
    def __del__(self, sleep=time.sleep):
        sleep(0.5)

holder = types.ModuleType("holds_finalization")
holder.value = HoldsFinalization()
sys.modules[holder.__name__] = holder
del holder
for i in range(%(threads)d):
    threading.Thread(target=ask_and_tell if i == 0 else optimize, daemon=True).start()
started.wait(timeout=60)
returning.set()
if row == "queue_warning":
    may_run.clear()  # no thread keeps the file's write lock from the insert for long
    with sqlite3.connect(path, timeout=60) as conn:
        conn.executemany("INSERT INTO trial_queue (namespace, trial_id, enqueued_at, sequence) "
                         "VALUES ('q', -1, 0, ?)", [(i,) for i in range(%(threads)d)])
    may_run.set()
time.sleep(0.05)
""" % {"threads": THREADS}

# Rows whose study lives in a journal file, which must not keep its lock link.
JOURNAL_ROWS = {"python_storage", "cmaes", "python_sampler", "python_queue", "importance"}


def run_worker(row, path):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    return subprocess.run([sys.executable, "-c", WORKER, row, str(path)], env=env,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("row", ["memory", "sqlite", "tpe", "cached", "python_storage", "cmaes",
                                 "python_sampler", "python_queue", "importance", "queue_warning"])
def test_process_exits_cleanly_while_threads_optimize(row, tmp_path):
    if row == "cmaes":
        pytest.importorskip("numpy")
        pytest.importorskip("cmaes")
    paths = [tmp_path / f"run{i}.{'log' if row in JOURNAL_ROWS else 'db'}" for i in range(RUNS)]
    with ThreadPoolExecutor(max_workers=max(2, os.cpu_count() or 2)) as pool:
        results = list(pool.map(lambda p: run_worker(row, p), paths))

    failures = [(r.returncode, r.stderr[-300:]) for r in results if r.returncode != 0]
    assert failures == []
    if row in JOURNAL_ROWS:
        assert [p.name for p in paths if os.path.lexists(f"{p}.lock")] == []
    if row == "sqlite":
        for path in paths:
            with sqlite3.connect(path) as conn:
                assert conn.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
            study = volmera.load_study(study_name="s", storage=volmera.SQLite3Storage(str(path)))
            assert len(study.trials) >= THREADS
