"""Worker processes for the tests where several processes share one storage
file, or one is killed in the middle of its writes.

    outputs = run_together(WORKER, [path, go, "100"], n_processes=8, go=go)
    run_until_killed(KILLED_WORKER, path, told, wanted, rng, signal.SIGTERM)
"""

import os
import signal
import subprocess
import sys
import time


def python_env():
    """The environment of a worker: this process's, with its import path."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


def run_together(script, args, n_processes, go):
    """Runs `script` with `args` in `n_processes` processes that start their
    work together once `go` exists; asserts each exits with 0 and returns
    what each printed. None outlives the call."""
    workers = [subprocess.Popen([sys.executable, "-c", script, *args], env=python_env(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for _ in range(n_processes)]
    outputs = []
    try:
        time.sleep(0.2)
        open(go, "w").close()
        for process in workers:
            out, err = process.communicate(timeout=180)
            assert process.returncode == 0, err
            outputs.append(out)
    finally:
        for process in workers:
            if process.poll() is None:
                process.kill()
                process.wait()
    return outputs


def run_until_killed(script, path, told, wanted, rng, sig=signal.SIGKILL):
    """Runs `script` with `path` in a new process, which prints the number of
    every trial it has told; appends them to `told` until it holds `wanted`
    numbers (or two minutes have passed), lets the process run on for a
    moment, so that the kill falls at a different point of its writes each
    time, and kills it with `sig` (SIGTERM ends it at once as well: the
    interpreter leaves it at its default action). What it printed before it
    died is added too."""
    process = subprocess.Popen([sys.executable, "-c", script, path], env=python_env(),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120
        while len(told) < wanted and time.monotonic() < deadline:
            line = process.stdout.readline()
            assert line, process.stderr.read()
            told.append(int(line))
        time.sleep(rng.uniform(0.0, 0.02))
    finally:
        os.kill(process.pid, sig)
        process.wait()
        told.extend(int(line) for line in process.stdout.read().split())
        process.stdout.close()
        process.stderr.close()
    assert process.returncode == -sig
