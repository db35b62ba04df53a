"""Time per proposal of hyperopt's TPE against Volmera's, same objective and budget.

Both minimise the sphere sum(x_i^2) over [-5, 5]^10 for N trials (1,000 by
default) and report the mean CPU time per trial over the last TAIL trials,
that is at a study of about N trials: for hyperopt the time between one
objective call returning and the next one starting (its proposal and
bookkeeping); for Volmera ask, ten suggests and tell, measured by the C++
benchmark executable (`tpe_bench --study N TAIL`, built by bench/run.sh) so
that no Python layer is involved. CPU time rather than wall time keeps other
processes on a busy machine out of both figures. The goal is a ratio of at
least 30 at N = 1,000.

hyperopt is a benchmark-only dependency (`pip install hyperopt`).

    python3 bench/tpe_vs_hyperopt.py [--trials N] [--tail TAIL] [--exe PATH]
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


def hyperopt_ms_per_proposal(n_trials, tail):
    import numpy as np
    from hyperopt import Trials, fmin, hp, tpe

    space = [hp.uniform(f"x{i}", -5.0, 5.0) for i in range(DIMENSIONS)]
    entered = []
    returned = []

    def objective(xs):
        entered.append(time.thread_time())
        value = float(sum(x * x for x in xs))
        returned.append(time.thread_time())
        return value

    fmin(
        objective,
        space,
        algo=tpe.suggest,
        max_evals=n_trials,
        trials=Trials(),
        rstate=np.random.default_rng(0),
        show_progressbar=False,
    )
    gaps = [entered[i] - returned[i - 1] for i in range(n_trials - tail, n_trials)]
    return 1000.0 * sum(gaps) / len(gaps)


def volmera_ms_per_trial(exe, n_trials, tail):
    out = subprocess.run([exe, "--study", str(n_trials), str(tail)], check=True,
                         capture_output=True, text=True)
    return float(out.stdout.strip())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=1000)
    parser.add_argument("--tail", type=int, default=50)
    parser.add_argument("--exe", help="path of the tpe_bench executable")
    args = parser.parse_args()
    if not 0 < args.tail < args.trials:
        parser.error("need 0 < tail < trials")

    exe = args.exe or next((p for p in DEFAULT_EXES if os.access(p, os.X_OK)), None)
    if exe is None:
        sys.exit("tpe_bench not found: run bench/run.sh first or pass --exe")
    try:
        import hyperopt  # noqa: F401
    except ImportError:
        sys.exit("hyperopt is not installed: pip install hyperopt")

    ours = volmera_ms_per_trial(exe, args.trials, args.tail)
    theirs = hyperopt_ms_per_proposal(args.trials, args.tail)
    print(f"sphere over [-5, 5]^{DIMENSIONS}, {args.trials} trials, mean over the last {args.tail}")
    print(f"{'sampler':<16}{'ms per proposal':>18}")
    print(f"{'hyperopt TPE':<16}{theirs:>18.3f}")
    print(f"{'volmera TPE':<16}{ours:>18.3f}")
    print(f"ratio (hyperopt / volmera): {theirs / ours:.1f}x (goal: at least 30x)")


if __name__ == "__main__":
    main()
