"""Time per trial of hyperopt's TPE against Volmera's, same objective and budget.

Both minimise the sphere sum(x_i^2) over [-5, 5]^10 for N trials (1,000 by
default), each driven through its own Python API, and report the mean CPU
time of one trial cycle over the last TAIL trials, that is at a study of about
N trials. A cycle runs from one objective call's start to the next one's: for
hyperopt its proposal and bookkeeping plus the objective; for Volmera the
objective with its ten `suggest_float` calls, `tell` and `ask` inside
`Study.optimize`. Both pay the same Python objective, so the ratio compares
the samplers and their loops as a user meets them. CPU time of the calling
thread (not wall time) keeps other processes on a busy machine out of both
figures. The goal is a ratio of at least 30 at N = 1,000.

When the C++ benchmark executable is there (`tpe_bench --study N TAIL`, built
by bench/run.sh), a third row gives the engine's own time per trial, without
any Python, for reference.

hyperopt is a benchmark-only dependency (bench/run.sh installs it into .venv);
the command below uses the module that bench/run.sh built.

    PYTHONPATH=build/bench/python:. .venv/bin/python bench/tpe_vs_hyperopt.py [--trials N] [--tail TAIL] [--exe PATH]
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_EXES = [
    os.path.join(HERE, "..", "build", "bench", "bench", "tpe_bench"),
]
DIMENSIONS = 10
NAMES = [f"x{i}" for i in range(DIMENSIONS)]


def mean_cycle_ms(entered, tail):
    """Mean milliseconds between consecutive objective starts over the last `tail` trials."""
    gaps = [entered[i] - entered[i - 1] for i in range(len(entered) - tail, len(entered))]
    return 1000.0 * sum(gaps) / len(gaps)


def hyperopt_ms_per_trial(n_trials, tail):
    import numpy as np
    from hyperopt import Trials, fmin, hp, tpe

    space = [hp.uniform(name, -5.0, 5.0) for name in NAMES]
    entered = []

    def objective(xs):
        entered.append(time.thread_time())
        return float(sum(x * x for x in xs))

    fmin(
        objective,
        space,
        algo=tpe.suggest,
        max_evals=n_trials,
        trials=Trials(),
        rstate=np.random.default_rng(0),
        show_progressbar=False,
    )
    return mean_cycle_ms(entered, tail)


def volmera_ms_per_trial(n_trials, tail):
    import volmera

    study = volmera.create_study(sampler=volmera.TPESampler(seed=0))
    entered = []

    def objective(trial):
        entered.append(time.thread_time())
        return sum(trial.suggest_float(name, -5.0, 5.0) ** 2 for name in NAMES)

    study.optimize(objective, n_trials=n_trials)
    return mean_cycle_ms(entered, tail)


def engine_ms_per_trial(exe, n_trials, tail):
    out = subprocess.run([exe, "--study", str(n_trials), str(tail)], check=True,
                         capture_output=True, text=True)
    return float(out.stdout.strip())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=1000)
    parser.add_argument("--tail", type=int, default=50)
    parser.add_argument("--exe", help="path of the tpe_bench executable (optional engine row)")
    args = parser.parse_args()
    if not 0 < args.tail < args.trials:
        parser.error("need 0 < tail < trials")
    hints = (("hyperopt", ".venv/bin/python -m pip install hyperopt"),
             ("volmera", "run bash bench/run.sh, then set PYTHONPATH=build/bench/python:."))
    for module, hint in hints:
        try:
            __import__(module)
        except ImportError:
            sys.exit(f"{module} is not importable: {hint}")

    ours = volmera_ms_per_trial(args.trials, args.tail)
    theirs = hyperopt_ms_per_trial(args.trials, args.tail)
    exe = args.exe or next((p for p in DEFAULT_EXES if os.access(p, os.X_OK)), None)
    engine = engine_ms_per_trial(exe, args.trials, args.tail) if exe else None

    print(f"sphere over [-5, 5]^{DIMENSIONS}, {args.trials} trials, CPU ms per trial over the last {args.tail}")
    print(f"{'sampler':<28}{'ms per trial':>14}")
    print(f"{'hyperopt TPE (Python)':<28}{theirs:>14.3f}")
    print(f"{'volmera TPE (Python)':<28}{ours:>14.3f}")
    if engine is not None:
        print(f"{'volmera TPE (engine, C++)':<28}{engine:>14.3f}")
    print(f"ratio (hyperopt / volmera, both from Python): {theirs / ours:.1f}x (goal: at least 30x)")


if __name__ == "__main__":
    main()
