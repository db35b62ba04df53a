"""Throughput of Study.optimize in memory, beside the same loop run by the engine alone.

Rows:
  random N  -- RandomSampler, an objective with one suggest_float, N = 1,000, 10,000
               and 100,000 trials; goal: at least 20,000 trials/s, flat as the study grows
  tpe       -- the default TPESampler, five suggest_float, 1,000 trials: time per trial

Each row runs in a fresh interpreter. The engine rows come from
optimize_loop_bench (built by bench/run.sh into build/bench/bench); pass another
path with --engine. The difference between the two columns is the cost of the
Python boundary: the objective call, the Trial object and the conversions.

    PYTHONPATH=build/bench/python:. .venv/bin/python bench/optimize_bench.py [--engine PATH]
"""

import argparse
import os
import subprocess
import sys
import time

CASES = [("random", 1000, 1, 1000), ("random", 10000, 1, 1000), ("random", 100000, 1, 1000), ("tpe", 1000, 5, 100)]
NAMES = ["x0", "x1", "x2", "x3", "x4"]


def run_one(sampler_name, n_trials, n_params, window):
    """Runs one row in this process; returns microseconds per trial (all, first window, last window)."""
    import volmera

    sampler = volmera.RandomSampler(seed=1) if sampler_name == "random" else volmera.TPESampler()
    study = volmera.create_study(sampler=sampler)
    names = ["x"] if n_params == 1 else NAMES[:n_params]

    def objective(trial):
        return sum(trial.suggest_float(name, -10, 10) ** 2 for name in names)

    if n_trials < 2 * window:  # too short for two windows: one timing for all three columns
        start = time.perf_counter()
        study.optimize(objective, n_trials=n_trials)
        per_trial = (time.perf_counter() - start) * 1e6 / n_trials
        return per_trial, per_trial, per_trial
    start = time.perf_counter()
    study.optimize(objective, n_trials=window)
    first_end = time.perf_counter()
    study.optimize(objective, n_trials=n_trials - 2 * window)
    last_start = time.perf_counter()
    study.optimize(objective, n_trials=window)
    end = time.perf_counter()
    assert len(study.trials) == n_trials
    return (end - start) * 1e6 / n_trials, (first_end - start) * 1e6 / window, (end - last_start) * 1e6 / window


def find_engine(path):
    candidates = [path] if path else [os.path.join("build", "bench", "bench", "optimize_loop_bench")]
    for candidate in candidates:
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


def engine_rows(path):
    if path is None:
        return {}
    out = subprocess.run([path, "--raw"], check=True, capture_output=True, text=True).stdout
    rows = {}
    for line in out.splitlines():
        name, trials, all_us, first_us, last_us = line.split()
        rows[(name, int(trials))] = (float(all_us), float(first_us), float(last_us))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", help="path of optimize_loop_bench")
    parser.add_argument("--one", nargs=4, metavar=("SAMPLER", "TRIALS", "PARAMS", "WINDOW"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        sampler, trials, params, window = args.one
        print(*run_one(sampler, int(trials), int(params), int(window)))
        return

    engine_path = find_engine(args.engine)
    engine = engine_rows(engine_path)
    print("Study.optimize in memory (Python) beside the engine's own loop (C++); us = microseconds per trial")
    header = (f"{'sampler':<8} {'params':>6} {'trials':>7} | {'py trials/s':>11} {'py us':>8} {'py first':>9} "
              f"{'py last':>8} | {'c++ trials/s':>12} {'c++ us':>7} | {'boundary us':>11}")
    print(header)
    print("-" * len(header))
    for sampler, trials, params, window in CASES:
        result = subprocess.run([sys.executable, __file__, "--one", sampler, str(trials), str(params), str(window)],
                                check=True, capture_output=True, text=True).stdout
        py_all, py_first, py_last = map(float, result.split())
        line = (f"{sampler:<8} {params:>6} {trials:>7} | {1e6 / py_all:>11.0f} {py_all:>8.2f} {py_first:>9.2f} "
                f"{py_last:>8.2f} |")
        if (sampler, trials) in engine:
            cpp_all = engine[(sampler, trials)][0]
            line += f" {1e6 / cpp_all:>12.0f} {cpp_all:>7.2f} | {py_all - cpp_all:>11.2f}"
        else:
            line += f" {'-':>12} {'-':>7} | {'-':>11}"
        print(line, flush=True)
    if engine_path is None:
        print("(engine columns missing: build optimize_loop_bench with bench/run.sh or pass --engine)")
    print("first/last: the first and last 1,000 trials (100 for tpe); goal for random: >= 20,000 trials/s, flat")


if __name__ == "__main__":
    main()
