"""While a call waits for another process (the journal's lock link, an SQLite
file another connection has locked), the other Python threads of the waiting
process keep running."""

import contextlib
import subprocess
import sys
import time

import pytest

import volmera
from process_workers import python_env

HOLD_SECONDS = 2.0

# Each holder takes the file's lock, says so, keeps it for the seconds given
# and lets go.
HOLDERS = {
    # A link recording no holder, which writers wait for (up to the stale
    # time of a minute).
    "journal": """
import os, sys, time
path = sys.argv[1]
os.symlink(path, path + ".lock")
print("held", flush=True)
time.sleep(float(sys.argv[2]))
os.unlink(path + ".lock")
""",
    "sqlite": """
import sqlite3, sys, time
connection = sqlite3.connect(sys.argv[1], isolation_level=None)
connection.execute("BEGIN EXCLUSIVE")
print("held", flush=True)
time.sleep(float(sys.argv[2]))
connection.execute("COMMIT")
""",
}

OPEN = {"journal": volmera.JournalFileStorage, "sqlite": volmera.SQLite3Storage}

CALLS = {
    "set_user_attr": lambda storage, study, trial: study.set_user_attr("a", "b"),
    "set_user_attrs": lambda storage, study, trial: study.set_user_attrs({"a": "b"}),
    "user_attrs": lambda storage, study, trial: study.user_attrs,
    "get_user_attr": lambda storage, study, trial: study.get_user_attr("a"),
    "get_trials": lambda storage, study, trial: study.get_trials(),
    "trials": lambda storage, study, trial: study.trials,
    "load_study": lambda storage, study, trial: volmera.load_study("s", storage),
    "copy_study": lambda storage, study, trial: volmera.copy_study(
        from_study_name="s", from_storage=storage, to_storage=storage, to_study_name="copy"),
    # The labels of a categorical parameter, not yet read by this storage object.
    "PersistedTrial.params": lambda storage, study, trial: trial.params,
}

# The calls that wait while the lock is held elsewhere: journal reads never
# take the link.
WAITING = {
    "journal": ["set_user_attr", "set_user_attrs", "copy_study"],
    "sqlite": list(CALLS),
}


@pytest.fixture
def held_elsewhere():
    """with held_elsewhere(kind, path): another process holds the lock of the
    storage file from the start of the block for HOLD_SECONDS."""

    @contextlib.contextmanager
    def hold(kind, path):
        process = subprocess.Popen([sys.executable, "-c", HOLDERS[kind], path, str(HOLD_SECONDS)],
                                   env=python_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert process.stdout.readline() == "held\n", process.stderr.read()
            yield
            assert process.wait(timeout=30) == 0, process.stderr.read()
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stdout.close()
            process.stderr.close()

    return hold


def ticks_between(ticks, start, end):
    return len([t for t in ticks if start < t < end])


@pytest.mark.parametrize("kind, call", [(kind, name) for kind, names in WAITING.items() for name in names],
                         ids=lambda value: value)
def test_other_threads_run_while_a_call_waits_for_another_process(tmp_path, kind, call, ticking, held_elsewhere):
    path = str(tmp_path / "study")
    volmera.create_study(study_name="s", storage=OPEN[kind](path)).optimize(
        lambda t: t.suggest_categorical("c", ["a", "b"]) == "a", n_trials=1)
    storage = OPEN[kind](path)  # whose caches have not seen the study yet
    study = volmera.load_study("s", storage)
    trial = study.trials[0]
    with ticking(0.001) as ticks:
        start = time.monotonic()
        time.sleep(0.3)
        free_rate = ticks_between(ticks, start, start + 0.3) / 0.3
        with held_elsewhere(kind, path):
            started = time.monotonic()
            CALLS[call](storage, study, trial)
            waited = time.monotonic() - started
        rate = ticks_between(ticks, started, started + waited) / waited
    assert waited >= HOLD_SECONDS / 2  # it waited for the holder
    assert rate >= free_rate / 3, (rate, free_rate)
