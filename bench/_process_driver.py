"""Worker processes for the multi-process benchmarks: each worker waits for a
"go" file, runs its loop and prints when it started and ended; the driver
starts the workers, creates the file and collects what they printed.

    # in the worker:  timed_loop(go, loop)  -> prints "start end [loop result]"
    # in the driver:  outputs = run_workers([[script, "--worker", ...], ...], go, "volmera")
"""

import os
import subprocess
import sys
import time


def wait_for(go):
    while not os.path.exists(go):
        time.sleep(0.001)


def timed_loop(go, loop):
    """Waits for `go`, runs `loop()` and prints its start, its end and, when
    the loop returns something, that value."""
    wait_for(go)
    start = time.time()
    result = loop()
    print(start, time.time(), *([] if result is None else [result]), flush=True)


def run_workers(commands, go, label, ready=None):
    """Starts one Python process per argument list of `commands`, lets them
    import and open their files, calls `ready()` if given, creates `go` and
    returns the split output of each. A worker that fails ends the run; none
    outlives it (their files usually live in a temporary directory)."""
    workers = [subprocess.Popen([sys.executable, *command], stdout=subprocess.PIPE, text=True)
               for command in commands]
    time.sleep(0.3 + 0.05 * len(workers))  # let every worker import and open its file
    if ready is not None:
        ready()
    open(go, "w").close()
    outputs = []
    try:
        for worker in workers:
            out, _ = worker.communicate()
            if worker.returncode != 0:
                raise SystemExit(f"{label} worker failed with exit code {worker.returncode}")
            outputs.append(out.split())
    finally:
        for worker in workers:
            if worker.poll() is None:
                worker.kill()
                worker.wait()
    return outputs


def wall_seconds(spans):
    """From the first start to the last end of (start, end) pairs."""
    return max(end for _, end in spans) - min(start for start, _ in spans)


def objective(trial):
    """Five parameters (two floats, a log float, an integer and a stepped
    integer) and one value."""
    x = trial.suggest_float("x", -5.0, 5.0)
    y = trial.suggest_float("y", 0.0, 1.0)
    lr = trial.suggest_float("lr", 1e-5, 1e-1, log=True)
    n = trial.suggest_int("n", 1, 64)
    m = trial.suggest_int("m", 0, 20, step=2)
    return x * x + y + lr + n + m
