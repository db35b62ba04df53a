"""Throughput of one study on one journal file, from 1 and from 8 processes.

Each trial draws 5 parameters with RandomSampler (two floats, a log float, an
integer and a stepped integer) through `Study.optimize` and is told one value;
every storage write is one fsync'd append under the journal's lock link.

Beside each row, a plain Python loop appends the same number of lines per
trial to its own file, each under `fcntl.flock`, written and fsync'd: the
disk's durable-append rate, which bounds any journal. The last column shows
how long the slowest process took against the fastest one: with a fair lock
every process finishes its share at about the same time.

    PYTHONPATH=build/bench/python:. .venv/bin/python bench/journal_optimize_bench.py [--trials 200] [--processes 1,8] [--repeat 1]

Not a test: it prints a table and checks nothing.
"""

import argparse
import fcntl
import os
import sys
import tempfile

from _process_driver import objective, run_workers, timed_loop, wall_seconds

STUDY_NAME = "bench"


def run_volmera(path, n_trials, seed):
    import volmera
    study = volmera.create_study(study_name=STUDY_NAME, storage=volmera.JournalFileStorage(path),
                                 sampler=volmera.RandomSampler(seed=seed), load_if_exists=True)
    return lambda: study.optimize(objective, n_trials=n_trials)


def run_plain(path, n_trials, appends_per_trial):
    line = b'{"op_code":5,"worker_id":"1-2-ThreadId(1)","trial_id":1,"param_name":"x","param_value_internal":0.5}\n'

    def loop():
        for _ in range(n_trials * appends_per_trial):
            fd = os.open(path, os.O_WRONLY | os.O_APPEND)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX)
                os.write(fd, line)
                os.fsync(fd)
                fcntl.flock(fd, fcntl.LOCK_UN)
            finally:
                os.close(fd)

    return loop


def worker_main(argv):
    kind, path, go, n_trials, appends, seed = argv[0], argv[1], argv[2], int(argv[3]), int(argv[4]), int(argv[5])
    loop = run_volmera(path, n_trials, seed) if kind == "volmera" else run_plain(path, n_trials, appends)
    timed_loop(go, loop)


def run_processes(kind, path, n_processes, n_trials, appends_per_trial):
    go = path + ".go"
    outputs = run_workers([[os.path.abspath(__file__), "--worker", kind, path, go, str(n_trials),
                            str(appends_per_trial), str(i)] for i in range(n_processes)], go, kind)
    spans = [tuple(float(v) for v in out) for out in outputs]
    durations = [end - start for start, end in spans]
    return wall_seconds(spans), max(durations) / min(durations)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trials", type=int, default=200, help="trials per process")
    parser.add_argument("--processes", default="1,8", help="comma-separated process counts")
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs of each row, alternating volmera and plain; the fastest of each is shown")
    args = parser.parse_args()

    import volmera
    print(f"One study on one journal file: RandomSampler, 5 parameters, {args.trials} trials per process")
    header = (f"{'processes':>9} {'trials':>7} {'seconds':>8} {'trials/s':>9} {'appends/trial':>13} "
              f"{'plain flock+fsync trials/s':>26} {'volmera/plain':>13} {'slowest/fastest':>15}")
    print(header)
    print("-" * len(header))
    with tempfile.TemporaryDirectory() as workdir:
        for n_processes in [int(p) for p in args.processes.split(",")]:
            total = n_processes * args.trials
            best, best_plain, spread = float("inf"), float("inf"), float("nan")
            for attempt in range(args.repeat):
                journal = os.path.join(workdir, f"volmera-{n_processes}-{attempt}.log")
                volmera.JournalFileStorage(journal).create_new_study(STUDY_NAME, [volmera.StudyDirection.MINIMIZE])
                seconds, ratio = run_processes("volmera", journal, n_processes, args.trials, 0)
                if seconds < best:
                    best, spread = seconds, ratio
                with open(journal) as f:
                    appends = (sum(1 for _ in f) - 1) / total

                plain = os.path.join(workdir, f"plain-{n_processes}-{attempt}.log")
                open(plain, "w").close()
                plain_seconds, _ = run_processes("plain", plain, n_processes, args.trials, round(appends))
                best_plain = min(best_plain, plain_seconds)

            rate, plain_rate = total / best, total / best_plain
            print(f"{n_processes:>9} {total:>7} {best:>8.2f} {rate:>9.1f} {appends:>13.2f} "
                  f"{plain_rate:>26.1f} {rate / plain_rate:>13.2f} {spread:>15.2f}")
    print("plain: the same number of fsync'd appends per trial under flock; volmera/plain near 1 means "
          "the durable appends dominate.")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker_main(sys.argv[2:])
    else:
        main()
