"""Study.optimize over storages written in Python, beside the native in-memory storage.

Rows, each 1,000 trials of an objective with two suggest_float and one
suggest_categorical, with RandomSampler and with the default TPESampler:
  memory      -- volmera.InMemoryStorage (the reference)
  wrapper     -- a thin Python wrapper around volmera.InMemoryStorage, served by the
                 ToQuarnStorage adapter: every read re-reads the study's trials, O(n)
  cached+diff -- volmera.CachedStorage over a dict backend with get_trials_diff;
                 goal: flat, within 3x of memory per trial
  cached      -- the same backend without get_trials_diff: every refresh reads all, O(n)

Columns: total seconds, ms per trial over the first and the last 100 trials, the
last/first ratio (about 1 when flat) and Python storage calls per trial.

    PYTHONPATH=build/bench/python:. .venv/bin/python bench/python_storage_bench.py [--trials N]
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

import volmera  # noqa: E402
from python_storages import CountingStorage, DictBackend, DictBackendWithDiff  # noqa: E402

WINDOW = 100


def objective(trial):
    x = trial.suggest_float("x", -10, 10)
    y = trial.suggest_float("y", -10, 10)
    c = trial.suggest_categorical("c", ["a", "b", "c"])
    return x * x + y * y + (c == "a")


def make_storage(kind):
    """The storage argument and a function giving the Python calls made so far."""
    if kind == "memory":
        return volmera.InMemoryStorage(), lambda: 0
    if kind == "wrapper":
        storage = CountingStorage()
        return storage, lambda: sum(storage.calls.values())
    backend = DictBackendWithDiff() if kind == "cached+diff" else DictBackend()
    return volmera.CachedStorage(backend), lambda: sum(backend.calls.values())


def run(kind, sampler_name, n_trials):
    storage, calls = make_storage(kind)
    sampler = volmera.RandomSampler(seed=1) if sampler_name == "random" else volmera.TPESampler(seed=1)
    study = volmera.create_study(storage=storage, sampler=sampler)
    calls_before = calls()
    start = time.perf_counter()
    study.optimize(objective, n_trials=WINDOW)
    first_end = time.perf_counter()
    study.optimize(objective, n_trials=n_trials - 2 * WINDOW)
    last_start = time.perf_counter()
    study.optimize(objective, n_trials=WINDOW)
    end = time.perf_counter()
    assert len(study.trials) == n_trials
    return (end - start, (first_end - start) * 1e3 / WINDOW, (end - last_start) * 1e3 / WINDOW,
            (calls() - calls_before) / n_trials)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trials", type=int, default=1000)
    args = parser.parse_args()
    print(f"{'sampler':8} {'storage':12} {'total s':>8} {'first ms':>9} {'last ms':>9} {'last/first':>10} "
          f"{'py calls/trial':>15} {'last vs memory':>15}")
    for sampler_name in ("random", "tpe"):
        reference = None
        for kind in ("memory", "wrapper", "cached+diff", "cached"):
            total, first, last, calls = run(kind, sampler_name, args.trials)
            if reference is None:
                reference = last
            print(f"{sampler_name:8} {kind:12} {total:8.2f} {first:9.3f} {last:9.3f} {last / first:10.2f} "
                  f"{calls:15.1f} {last / reference:14.2f}x", flush=True)


if __name__ == "__main__":
    main()
