"""NSGA-II against pymoo's NSGA2: search quality and time per trial.

Problems: ZDT1 and ZDT2 (30 variables, 2 objectives) and DTLZ2 (12 variables,
3 objectives), population 50, EVALS evaluations (2,000 by default), SEEDS seeds
(10 by default). Quality is the hypervolume of every evaluated point (not only
the last population) against a fixed reference point, computed by moocore; the
table gives the median over seeds with the range. Three optimizers run:

- volmera: `NSGAIISampler(seed=s, population_size=50)` through `Study.optimize`
  (random parents, uniform crossover with probability 0.9 and swapping
  probability 0.5, each parameter re-drawn uniformly with probability 1/n);
- pymoo, same operators: NSGA2 with random parent selection, uniform crossover
  (probability 0.9, swap 0.5) and a uniform re-draw mutation with probability
  1/n per variable, duplicates kept;
- pymoo, default operators (binary tournament, SBX, polynomial mutation):
  a stronger reference, not the goal;
- volmera's RandomSampler through the same loop: the baseline of quality,
  and the cost of the loop itself.

Goal: volmera's median at least pymoo's same-operator median (within the
spread between seeds). Time: wall time of a whole run divided by the
evaluations. Volmera's figure covers the sampler and the whole Python loop (30
`suggest_float` calls per trial, ask and tell); the sampler's own share is
the difference to the RandomSampler row, printed below the table. pymoo
evaluates a generation at a time with numpy, so its figure is its
per-evaluation overhead. Goal: the sampler's time per trial below pymoo's
per evaluation.

pymoo and moocore are benchmark-only dependencies (bench/run.sh installs
them into .venv); the command below uses the module that bench/run.sh built.

    PYTHONPATH=build/bench/python:. .venv/bin/python bench/nsgaii_vs_pymoo.py [--evals N] [--seeds S]
"""

import argparse
import math
import statistics
import time

import numpy as np

POP = 50


def zdt1(x):
    g = 1 + 9 * np.sum(x[:, 1:], axis=1) / (x.shape[1] - 1)
    return np.column_stack([x[:, 0], g * (1 - np.sqrt(x[:, 0] / g))])


def zdt2(x):
    g = 1 + 9 * np.sum(x[:, 1:], axis=1) / (x.shape[1] - 1)
    return np.column_stack([x[:, 0], g * (1 - (x[:, 0] / g) ** 2)])


def dtlz2(x, m=3):
    g = np.sum((x[:, m - 1:] - 0.5) ** 2, axis=1)
    theta = x[:, : m - 1] * math.pi / 2
    f = []
    for i in range(m):
        v = 1 + g
        for j in range(m - 1 - i):
            v = v * np.cos(theta[:, j])
        if i > 0:
            v = v * np.sin(theta[:, m - 1 - i])
        f.append(v)
    return np.column_stack(f)


# name, function, number of variables, hypervolume reference point (beyond
# the worst value a point of the box can reach on each objective, so that
# every evaluated point counts)
PROBLEMS = [
    ("ZDT1", zdt1, 30, (1.1, 11.0)),
    ("ZDT2", zdt2, 30, (1.1, 11.0)),
    ("DTLZ2", dtlz2, 12, (3.6, 3.6, 3.6)),
]


def hypervolume(points, reference):
    import moocore

    points = np.asarray(points, dtype=float)
    inside = np.all(points < np.asarray(reference), axis=1)
    return float(moocore.hypervolume(points[inside], ref=np.asarray(reference))) if inside.any() else 0.0


def run_volmera(fn, n_var, n_obj, seed, evals, nsga=True):
    import volmera

    names = [f"x{i}" for i in range(n_var)]

    def objective(trial):
        x = np.array([[trial.suggest_float(name, 0.0, 1.0) for name in names]])
        return fn(x)[0].tolist()

    sampler = volmera.NSGAIISampler(seed=seed, population_size=POP) if nsga else volmera.RandomSampler(seed=seed)
    study = volmera.create_study(directions=["minimize"] * n_obj, sampler=sampler)
    started = time.perf_counter()
    study.optimize(objective, n_trials=evals)
    elapsed = time.perf_counter() - started
    return [t.values for t in study.trials], elapsed


def run_pymoo(fn, n_var, n_obj, seed, evals, same_operators):
    from pymoo.algorithms.moo.nsga2 import NSGA2
    from pymoo.core.mutation import Mutation
    from pymoo.core.problem import Problem
    from pymoo.operators.crossover.ux import UniformCrossover
    from pymoo.operators.selection.rnd import RandomSelection
    from pymoo.optimize import minimize

    evaluated = []

    class Recorded(Problem):
        def __init__(self):
            super().__init__(n_var=n_var, n_obj=n_obj, xl=0.0, xu=1.0)

        def _evaluate(self, x, out, *args, **kwargs):
            out["F"] = fn(x)
            evaluated.extend(out["F"].tolist())

    class UniformRedraw(Mutation):
        """Each variable drawn again uniformly within its bounds with probability 1/n."""

        def _do(self, problem, X, *args, random_state=None, **kwargs):
            X = X.copy()
            redraw = random_state.random(X.shape) < 1.0 / problem.n_var
            xl, xu = problem.bounds()
            fresh = xl + random_state.random(X.shape) * (xu - xl)
            X[redraw] = fresh[redraw]
            return X

    if same_operators:
        algorithm = NSGA2(pop_size=POP, selection=RandomSelection(), crossover=UniformCrossover(prob=0.9),
                          mutation=UniformRedraw(), eliminate_duplicates=False)
    else:
        algorithm = NSGA2(pop_size=POP)
    started = time.perf_counter()
    minimize(Recorded(), algorithm, ("n_evals", evals), seed=seed, verbose=False)
    elapsed = time.perf_counter() - started
    return evaluated[:evals], elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--evals", type=int, default=2000)
    parser.add_argument("--seeds", type=int, default=10)
    args = parser.parse_args()

    runners = [
        ("volmera NSGAIISampler", lambda fn, n, m, s: run_volmera(fn, n, m, s, args.evals)),
        ("volmera RandomSampler", lambda fn, n, m, s: run_volmera(fn, n, m, s, args.evals, nsga=False)),
        ("pymoo NSGA2, same operators", lambda fn, n, m, s: run_pymoo(fn, n, m, s, args.evals, True)),
        ("pymoo NSGA2, default operators", lambda fn, n, m, s: run_pymoo(fn, n, m, s, args.evals, False)),
    ]
    print(f"population {POP}, {args.evals} evaluations, {args.seeds} seeds; hypervolume of all evaluated points")
    print(f"| {'problem':<7} | {'optimizer':<30} | {'median HV':>10} | {'min .. max':>21} | {'ms / eval':>9} |")
    print(f"|{'-' * 9}|{'-' * 32}|{'-' * 12}|{'-' * 23}|{'-' * 11}|")
    sampler_ms = {}
    for name, fn, n_var, reference in PROBLEMS:
        n_obj = len(reference)
        ms_of = {}
        for label, run in runners:
            volumes, seconds = [], []
            for seed in range(args.seeds):
                points, elapsed = run(fn, n_var, n_obj, seed)
                volumes.append(hypervolume(points, reference))
                seconds.append(elapsed)
            ms_of[label] = 1000.0 * statistics.median(seconds) / args.evals
            spread = f"{min(volumes):.4f} .. {max(volumes):.4f}"
            print(f"| {name:<7} | {label:<30} | {statistics.median(volumes):>10.4f} | {spread:>21} | "
                  f"{ms_of[label]:>9.4f} |")
        sampler_ms[name] = (ms_of[runners[0][0]] - ms_of[runners[1][0]], ms_of[runners[2][0]])
    print()
    for name, (own, pymoo) in sampler_ms.items():
        print(f"{name}: NSGA-II sampler {own:.4f} ms per trial (NSGAIISampler row less RandomSampler row), "
              f"pymoo same operators {pymoo:.4f} ms per evaluation")


if __name__ == "__main__":
    main()
