"""CmaEsSampler against the cmaes package driven directly.

A 10-dimensional sphere (x_i in [-5, 5], optimum 0 at the origin), 1,000
trials, seeds 0..9:

  volmera  -- Study.optimize with CmaEsSampler(seed=s): ten suggest_float per
              trial (the first trial is drawn at random: its study has no joint
              search space yet)
  direct   -- cmaes.CMA in the same unit cube (mean 0.5, sigma 1/6, bounds
              [0, 1], the same seed) in a plain Python ask / tell loop with the
              same budget: the floor

Prints the median time per trial of each, their ratio (goal: at most 2), and
the best value found per seed (goal: the same distribution).

    PYTHONPATH=build/bench/python:. .venv/bin/python bench/cmaes_bench.py
"""

import statistics
import time

import cmaes
import numpy as np

import volmera

DIM = 10
TRIALS = 1000
SEEDS = range(10)
LOW, HIGH = -5.0, 5.0


def sphere(xs):
    return float(sum(x * x for x in xs))


def run_volmera(seed):
    study = volmera.create_study(sampler=volmera.CmaEsSampler(seed=seed))

    def objective(trial):
        return sphere(trial.suggest_float(f"x{i}", LOW, HIGH) for i in range(DIM))

    start = time.perf_counter()
    study.optimize(objective, n_trials=TRIALS)
    elapsed = time.perf_counter() - start
    return elapsed * 1e6 / TRIALS, min(t.value for t in study.trials)


def run_direct(seed):
    start = time.perf_counter()
    optimizer = cmaes.CMA(mean=np.array([0.5] * DIM), sigma=1 / 6, bounds=np.array([[0.0, 1.0]] * DIM),
                          n_max_resampling=10 * DIM, seed=seed)
    best = float("inf")
    evaluated = 0
    while evaluated < TRIALS:
        generation = []
        for _ in range(optimizer.population_size):
            point = optimizer.ask()
            value = sphere(LOW + (HIGH - LOW) * point)
            best = min(best, value)
            generation.append((point, value))
            evaluated += 1
            if evaluated == TRIALS:
                break
        if len(generation) == optimizer.population_size:
            optimizer.tell(generation)
    elapsed = time.perf_counter() - start
    return elapsed * 1e6 / TRIALS, best


def quartiles(values):
    q = statistics.quantiles(values, n=4)
    return f"{q[0]:.2e} / {statistics.median(values):.2e} / {q[2]:.2e}"


def main():
    ours = [run_volmera(seed) for seed in SEEDS]
    floor = [run_direct(seed) for seed in SEEDS]
    ours_us = statistics.median(t for t, _ in ours)
    floor_us = statistics.median(t for t, _ in floor)
    print(f"CMA-ES on a {DIM}-dimensional sphere, {TRIALS} trials, {len(SEEDS)} seeds")
    header = f"{'':<8} {'us/trial':>9} | {'best value q1 / median / q3':>30}"
    print(header)
    print("-" * len(header))
    print(f"{'volmera':<8} {ours_us:>9.1f} | {quartiles([b for _, b in ours]):>30}")
    print(f"{'direct':<8} {floor_us:>9.1f} | {quartiles([b for _, b in floor]):>30}")
    print(f"time ratio volmera / direct: {ours_us / floor_us:.2f} (goal <= 2)")


if __name__ == "__main__":
    main()
