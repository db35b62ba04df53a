"""Children forked while threads of their parent use a storage: each child's
calls either work or fail at once with an error that says to open the storage
again, and the storage opened again works, unless SQLite had the file locked
for a thread of the parent, which that open says at once. No child hangs:
each runs under a time limit, so a hang fails the test instead of blocking
it."""

import ctypes
import itertools
import multiprocessing
import subprocess
import sys
import textwrap
import threading

import pytest

import volmera
from process_workers import python_env

FORK = multiprocessing.get_context("fork")
FORKED_TEXT = "the lock was held by another thread when this process forked"
SQLITE_FORKED_TEXT = "another thread was using this file when this process forked"
_keys = itertools.count()


def objective(trial):
    # A new attribute key each time: the process-wide string table is written
    # while the process forks.
    trial.set_user_attr(f"k{next(_keys)}", "1")
    return trial.suggest_float("x", 0, 1) ** 2


def optimize_in_child(study, open_storage, results):
    try:
        study.optimize(objective, n_trials=2)
        results.put(("ran", []))
        return
    except RuntimeError as e:
        refused = str(e)
    try:
        again = volmera.load_study(study_name=study.study_name, storage=open_storage(),
                                   sampler=volmera.RandomSampler(seed=1))
        again.optimize(objective, n_trials=1)
        results.put(("opened again", [refused]))
    except RuntimeError as e:
        results.put(("refused again", [refused, str(e)]))


# GCC 12's AddressSanitizer takes none of its allocator's locks around
# fork(): a child forked while another thread was inside that allocator waits
# for ever on the lock at its first allocation, whatever our code does.
ASAN_RUNTIME = hasattr(ctypes.CDLL(None), "__asan_init")


@pytest.mark.skipif(ASAN_RUNTIME, reason="AddressSanitizer's allocator cannot be forked while other threads use it")
@pytest.mark.parametrize("kind", ["journal", "sqlite"])
def test_children_forked_while_threads_optimize_never_hang(tmp_path, kind, run_together):
    if kind == "journal":
        def open_storage():
            return volmera.JournalFileStorage(str(tmp_path / "journal.log"))
    else:
        def open_storage():
            return volmera.SQLite3Storage(str(tmp_path / "db.sqlite3"))
    study = volmera.create_study(study_name="s", storage=open_storage(), sampler=volmera.RandomSampler(seed=0))
    stop = threading.Event()
    outcomes = []

    def work(i):
        if i < 3:  # three threads optimize until the forks are done
            while not stop.is_set():
                study.optimize(objective, n_trials=1)
            return
        try:
            for _ in range(6):
                results = FORK.SimpleQueue()
                child = FORK.Process(target=optimize_in_child, args=(study, open_storage, results))
                child.start()
                child.join(30)
                if child.is_alive():
                    child.kill()
                    child.join()
                    pytest.fail("a forked child hung")
                assert child.exitcode == 0
                outcomes.append(results.get())
        finally:
            stop.set()

    run_together(4, work)
    assert len(outcomes) == 6
    expected_texts = {"ran": [], "opened again": [FORKED_TEXT]}
    if kind == "sqlite":
        expected_texts["refused again"] = [FORKED_TEXT, SQLITE_FORKED_TEXT]
    for run, texts in outcomes:
        assert run in expected_texts, texts
        assert len(texts) == len(expected_texts[run])
        assert all(wanted in text for wanted, text in zip(expected_texts[run], texts)), texts
    # The parent's storage is whole: its threads went on and every trial finished.
    assert all(t.state == volmera.TrialState.COMPLETE for t in study.trials)


# A storage written in Python whose method forks while the native side holds
# the storage's lock for it: the fork goes through, and in the child the call
# finishes, releases the lock and the storage works on.
FORK_IN_STORAGE_CALL = textwrap.dedent("""
    import os, signal, sys
    import volmera
    from python_storages import CountingStorage

    class ForkingStorage(CountingStorage):
        pid = None

        def __getattr__(self, name):
            method = super().__getattr__(name)
            if name != "set_trial_param" or ForkingStorage.pid is not None:
                return method

            def forking(*args):
                ForkingStorage.pid = os.fork()
                if ForkingStorage.pid == 0:
                    signal.alarm(30)
                return method(*args)
            return forking

    def objective(trial):
        return trial.suggest_float("x", 0, 1)

    study = volmera.create_study(storage=ForkingStorage(), sampler=volmera.RandomSampler(seed=0))
    study.optimize(objective, n_trials=1)
    if ForkingStorage.pid == 0:
        study.optimize(objective, n_trials=2)
        os._exit(0 if [t.state for t in study.trials] == [volmera.TrialState.COMPLETE] * 3 else 1)
    _, status = os.waitpid(ForkingStorage.pid, 0)
    print(os.waitstatus_to_exitcode(status), len(study.trials))
""")


def test_a_fork_from_inside_a_storage_call_leaves_the_storage_working_in_the_child():
    done = subprocess.run([sys.executable, "-c", FORK_IN_STORAGE_CALL], env=python_env(),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0", "1"]


def studies_in_child(storage, results):
    results.put([s.name for s in storage.get_studies()])


def test_a_child_forked_after_a_chdir_opens_the_parents_sqlite_file(tmp_path, monkeypatch):
    # The child opens the file again, by the path it had when the parent
    # opened it, not by a relative name in the new working directory.
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    monkeypatch.chdir(tmp_path / "a")
    storage = volmera.SQLite3Storage("s.db")
    volmera.create_study(study_name="kept", storage=storage)
    monkeypatch.chdir(tmp_path / "b")
    results = FORK.Queue()
    child = FORK.Process(target=studies_in_child, args=(storage, results))
    child.start()
    child.join(timeout=60)
    assert child.exitcode == 0
    assert results.get(timeout=5) == ["kept"]
    assert not (tmp_path / "b" / "s.db").exists()
