"""Several processes on one SQLite file: a study deleted and replaced by one
process while another still works on it (SQLite gives the deleted study's and
trial's row ids to the next ones made)."""

import re
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

import volmera
from process_workers import python_env

OLD_WORKER = textwrap.dedent("""
    import os, sys
    import volmera

    path, stop = sys.argv[1], sys.argv[2]
    study = volmera.load_study("old", volmera.SQLite3Storage(path), sampler=volmera.RandomSampler(seed=1))

    def objective(trial):
        trial.set_user_attr("owner", "old")
        return trial.suggest_float("x_old", 0, 1)

    try:
        while not os.path.exists(stop):
            study.optimize(objective, n_trials=1)
    except Exception as e:
        print(type(e).__name__, e)
    else:
        print("stopped")
""")


def count(path, sql):
    with sqlite3.connect(path, timeout=30) as conn:
        return conn.execute(sql).fetchone()[0]


def test_a_study_replaced_elsewhere_receives_nothing_from_the_old_ones_worker(tmp_path):
    path = str(tmp_path / "replaced.db")
    stop = str(tmp_path / "stop")
    storage = volmera.SQLite3Storage(path)
    old = volmera.create_study(study_name="old", storage=storage)
    worker = subprocess.Popen([sys.executable, "-c", OLD_WORKER, path, stop], env=python_env(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while count(path, "SELECT COUNT(*) FROM trials WHERE state = 'COMPLETE'") < 5:
            assert worker.poll() is None, worker.communicate()
            assert time.monotonic() < deadline
            time.sleep(0.01)
        # Deleted and replaced while the worker is busy with "old".
        storage.delete_study(old._study_id)
        new = volmera.create_study(study_name="new", storage=storage, sampler=volmera.RandomSampler(seed=2))
        assert new._study_id == old._study_id

        def objective(trial):
            trial.set_user_attr("owner", "new")
            return trial.suggest_float("y", 0, 1)

        new.optimize(objective, n_trials=30)
        open(stop, "w").close()
        out, err = worker.communicate(timeout=60)
    finally:
        if worker.poll() is None:
            worker.kill()
            worker.wait()
    assert [t.user_attrs for t in new.trials] == [{"owner": "new"}] * 30
    assert all(set(t.params) == {"y"} for t in new.trials)
    assert count(path, "SELECT COUNT(*) FROM trials") == 30
    assert count(path, "SELECT COUNT(*) FROM trial_params WHERE param_name != 'y'") == 0
    # The worker learned that its study is gone instead of writing on.
    assert re.match(r"(KeyError|RuntimeError) .*(Study|Trial) ?not ?found", out, re.IGNORECASE), (out, err)
    with sqlite3.connect(path) as conn:
        assert conn.execute("PRAGMA integrity_check").fetchall() == [("ok",)]


def test_a_stale_trial_handle_cannot_write_into_the_trial_that_reused_its_id(tmp_path):
    path = str(tmp_path / "stale.db")
    # Two storage objects on one file keep separate caches, as two processes do.
    mine, theirs = volmera.SQLite3Storage(path), volmera.SQLite3Storage(path)
    old = volmera.create_study(study_name="old", storage=mine, sampler=volmera.RandomSampler(seed=0))
    stale = old.ask()
    stale.suggest_float("x", 0, 1)

    theirs.delete_study(old._study_id)
    new = volmera.create_study(study_name="new", storage=theirs, sampler=volmera.RandomSampler(seed=0))
    fresh = new.ask()
    assert (new._study_id, fresh.number) == (old._study_id, stale.number)
    assert count(path, "SELECT MIN(trial_id) = MAX(trial_id) FROM trials") == 1

    for write in (lambda: stale.suggest_float("y", 0, 1), lambda: stale.suggest_categorical("c", ["a"]),
                  lambda: stale.set_user_attr("owner", "old"), lambda: old.tell(stale.number, 1.0),
                  lambda: old.ask()):
        # Mapped by each method as it maps a trial or study that is gone.
        with pytest.raises((KeyError, RuntimeError), match="(?i)(Trial|Study) ?not ?found"):
            write()

    record = theirs.get_trial(count(path, "SELECT trial_id FROM trials"))
    assert (record.state, record.params, record.user_attrs) == (volmera.TrialState.RUNNING, {}, {})
    assert count(path, "SELECT COUNT(*) FROM study_system_attributes") == 0
    new.tell(fresh.number, 2.0)
    assert [t.values for t in new.trials] == [[2.0]]
