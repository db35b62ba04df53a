"""The interpreter shutting down while threads are inside the engine.

Daemon threads that are still optimizing when the main thread returns are
ended by the interpreter when they next ask for its lock: inside the engine
(the lock taken back after a storage call or a sampler) or inside the
objective (Python code handing the lock to another thread). The process must
still exit cleanly and leave an SQLite file intact.
"""

import os
import sqlite3
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

import volmera

RUNS = 20
THREADS = 4

# argv: storage kind, SQLite file path. One thread asks and tells, the others
# optimize; the main thread returns once every one of them is inside an
# objective.
WORKER = """
import sys, threading, volmera

kind, path = sys.argv[1], sys.argv[2]
if kind == "sqlite":
    storage, sampler = volmera.SQLite3Storage(path), volmera.RandomSampler(seed=0)
elif kind == "tpe":
    storage, sampler = volmera.InMemoryStorage(), volmera.TPESampler(seed=0, n_startup_trials=2)
else:
    storage, sampler = volmera.InMemoryStorage(), volmera.RandomSampler(seed=0)
study = volmera.create_study(study_name="s", storage=storage, sampler=sampler)
started = threading.Barrier(%(threads)d + 1)
arrived = threading.local()

def objective(trial):
    x = trial.suggest_float("x", 0, 1)
    n = trial.suggest_int("n", 0, 3)
    c = trial.suggest_categorical("c", ["a", "b"])
    # Python work long enough for the interpreter to hand its lock to
    # another thread in the middle of it.
    total = sum(i * i for i in range(20000))
    if not getattr(arrived, "done", False):
        arrived.done = True
        started.wait()
    return x + n + (c == "b") + total * 0.0

def optimize():
    study.optimize(objective, n_trials=10**9)

def ask_and_tell():
    while True:
        trial = study.ask()
        study.tell(trial.number, objective(trial))

for i in range(%(threads)d):
    threading.Thread(target=ask_and_tell if i == 0 else optimize, daemon=True).start()
started.wait()
""" % {"threads": THREADS}


def run_worker(kind, path):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    return subprocess.run([sys.executable, "-c", WORKER, kind, str(path)], env=env,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("kind", ["memory", "sqlite", "tpe"])
def test_process_exits_cleanly_while_threads_optimize(kind, tmp_path):
    paths = [tmp_path / f"run{i}.db" for i in range(RUNS)]
    with ThreadPoolExecutor(max_workers=max(2, os.cpu_count() or 2)) as pool:
        results = list(pool.map(lambda p: run_worker(kind, p), paths))

    failures = [(r.returncode, r.stderr[-300:]) for r in results if r.returncode != 0]
    assert failures == []
    if kind == "sqlite":
        for path in paths:
            with sqlite3.connect(path) as conn:
                assert conn.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
            study = volmera.load_study(study_name="s", storage=volmera.SQLite3Storage(str(path)))
            assert len(study.trials) >= THREADS
