"""Throughput of one study on one SQLite file, from 1 and from 8 processes.

Each trial draws 5 parameters with RandomSampler (two floats, a log float,
an integer and a stepped integer) and is told one value. The study runs through
`Study.optimize` when the module has it, else through the storage methods a
trial makes (create_new_trial, five set_trial_param, set_trial_state_values).

Beside each row, a plain Python sqlite3 loop makes the same number of write
transactions per trial (one small insert each, "BEGIN IMMEDIATE" ... "COMMIT",
the same busy time-out) on its own file, which shows how much of the time the
commits themselves take. Commits are counted from the file change counter in
the database header, which SQLite bumps once per write transaction.

    PYTHONPATH=build/bench/python:. .venv/bin/python bench/sqlite_optimize_bench.py [--trials 200] [--processes 1,8] [--repeat 1]

Not a test: it prints a table and checks nothing.
"""

import argparse
import os
import random
import sqlite3
import struct
import sys
import tempfile

from _process_driver import objective, run_workers, timed_loop, wall_seconds

STUDY_NAME = "bench"


def has_optimize():
    import volmera
    return hasattr(volmera, "create_study") and hasattr(volmera, "RandomSampler")


def change_counter(path):
    """The file change counter: bytes 24..27 of the header, big-endian."""
    with open(path, "rb") as f:
        header = f.read(28)
    return struct.unpack(">I", header[24:28])[0] if len(header) == 28 else 0


# --- workers (run in their own processes) ------------------------------------------


def run_volmera(path, n_trials, seed):
    import volmera
    storage = volmera.SQLite3Storage(path)
    if has_optimize():
        study = volmera.create_study(study_name=STUDY_NAME, storage=storage,
                                     sampler=volmera.RandomSampler(seed=seed), load_if_exists=True)
        return lambda: study.optimize(objective, n_trials=n_trials)

    Distribution, TrialState = volmera.Distribution, volmera.TrialState
    (study_id,) = [s.id for s in storage.get_studies() if s.name == STUDY_NAME]
    rng = random.Random(seed)
    space = [
        ("x", Distribution.float(-5.0, 5.0), lambda: rng.uniform(-5.0, 5.0)),
        ("y", Distribution.float(0.0, 1.0), lambda: rng.random()),
        ("lr", Distribution.float(1e-5, 1e-1, log=True), lambda: 10 ** rng.uniform(-5, -1)),
        ("n", Distribution.int(1, 64), lambda: float(rng.randint(1, 64))),
        ("m", Distribution.int(0, 20, step=2), lambda: float(2 * rng.randint(0, 10))),
    ]

    def loop():
        for _ in range(n_trials):
            trial_id = storage.create_new_trial(study_id)._trial_id
            total = 0.0
            for name, distribution, draw in space:
                value = draw()
                storage.set_trial_param(trial_id, name, distribution, value)
                total += value
            storage.set_trial_state_values(trial_id, TrialState.COMPLETE, [total])

    return loop


def run_plain(path, n_trials, commits_per_trial):
    # SQLite's busy wait is not fair: with 8 writers one of them can wait
    # longer than the 5 s the storage allows per attempt, so the plain loop
    # gets a longer time-out rather than failing.
    conn = sqlite3.connect(path, timeout=120.0, isolation_level=None)

    def loop():
        for i in range(n_trials):
            for j in range(commits_per_trial):
                conn.execute("BEGIN IMMEDIATE")
                conn.execute("INSERT INTO rows (trial, step, value) VALUES (?, ?, ?)", (i, j, i * 0.5 + j))
                conn.execute("COMMIT")

    return loop


def worker_main(argv):
    kind, path, go, n_trials, commits, seed = argv[0], argv[1], argv[2], int(argv[3]), int(argv[4]), int(argv[5])
    loop = run_volmera(path, n_trials, seed) if kind == "volmera" else run_plain(path, n_trials, commits)
    timed_loop(go, loop)


# --- the driver ---------------------------------------------------------------------


def prepare_volmera(path):
    import volmera
    storage = volmera.SQLite3Storage(path)
    storage.create_new_study(STUDY_NAME, [volmera.StudyDirection.MINIMIZE])


def prepare_plain(path):
    with sqlite3.connect(path) as conn:
        conn.execute("CREATE TABLE rows (id INTEGER PRIMARY KEY, trial INTEGER, step INTEGER, value REAL)")


def run_processes(kind, path, n_processes, n_trials, commits_per_trial, workdir):
    go = path + ".go"
    before = []
    outputs = run_workers([[os.path.abspath(__file__), "--worker", kind, path, go, str(n_trials),
                            str(commits_per_trial), str(i)] for i in range(n_processes)], go, kind,
                          ready=lambda: before.append(change_counter(path)))
    spans = [tuple(float(v) for v in out) for out in outputs]
    return wall_seconds(spans), change_counter(path) - before[0]


def journal_mode(path):
    with sqlite3.connect(path) as conn:
        return conn.execute("PRAGMA journal_mode").fetchone()[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trials", type=int, default=200, help="trials per process")
    parser.add_argument("--processes", default="1,8", help="comma-separated process counts")
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs of each row, alternating volmera and plain; the fastest of each is shown")
    args = parser.parse_args()

    mode = "Study.optimize" if has_optimize() else "storage methods"
    print(f"One study on one SQLite file: RandomSampler, 5 parameters, {args.trials} trials per process "
          f"({mode})")
    header = (f"{'processes':>9} {'trials':>7} {'seconds':>8} {'trials/s':>9} {'commits/trial':>13} "
              f"{'plain sqlite3 trials/s':>22} {'volmera/plain':>13}")
    print(header)
    print("-" * len(header))
    with tempfile.TemporaryDirectory() as workdir:
        for n_processes in [int(p) for p in args.processes.split(",")]:
            total = n_processes * args.trials
            best, best_plain, per_trial = float("inf"), float("inf"), float("nan")
            for attempt in range(args.repeat):
                db = os.path.join(workdir, f"volmera-{n_processes}-{attempt}.db")
                prepare_volmera(db)
                seconds, commits = run_processes("volmera", db, n_processes, args.trials, 0, workdir)
                best = min(best, seconds)
                if journal_mode(db) != "wal":
                    per_trial = commits / total

                # Without a count (WAL files keep no change counter), one commit
                # per storage call of a trial.
                plain_commits = max(1, round(per_trial)) if per_trial == per_trial else 7
                plain_db = os.path.join(workdir, f"plain-{n_processes}-{attempt}.db")
                prepare_plain(plain_db)
                plain_seconds, _ = run_processes("plain", plain_db, n_processes, args.trials, plain_commits,
                                                 workdir)
                best_plain = min(best_plain, plain_seconds)

            rate, plain_rate = total / best, total / best_plain
            print(f"{n_processes:>9} {total:>7} {best:>8.2f} {rate:>9.1f} {per_trial:>13.2f} "
                  f"{plain_rate:>22.1f} {rate / plain_rate:>13.2f}")
    print("plain sqlite3: the same number of commits per trial, one small insert each; "
          "volmera/plain near 1 means the commits dominate.")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker_main(sys.argv[2:])
    else:
        main()
