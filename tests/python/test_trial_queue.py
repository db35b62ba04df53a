"""The trial-queue classes: first in, first out, None when empty, SQLite
namespaces, two objects on one file or directory, processes draining one
queue, queues given to studies, and their errors."""

import multiprocessing
import os
import re
import sqlite3
import threading
import warnings

import pytest

import volmera
from volmera import exceptions

KINDS = ["memory", "sqlite", "directory"]
PERSISTENT = ["sqlite", "directory"]


def make_queue(kind, tmp_path, namespace="s"):
    if kind == "memory":
        return volmera.InMemoryTrialQueue()
    if kind == "sqlite":
        return volmera.SQLite3TrialQueue(str(tmp_path / "queue.db"), namespace)
    return volmera.DirectoryTrialQueue(str(tmp_path / "queue"))


def drain(queue):
    ids = []
    while (trial_id := queue.dequeue()) is not None:
        ids.append(trial_id)
    return ids


@pytest.mark.parametrize("kind", KINDS)
def test_first_in_first_out_and_none_when_empty(kind, tmp_path):
    queue = make_queue(kind, tmp_path)
    assert queue.dequeue() is None
    queue.enqueue(3)
    queue.enqueue(trial_id=1)
    assert queue.enqueue(3) is None  # one id may wait twice
    queue.enqueue(2**32 - 1)
    queue.enqueue(0)
    assert drain(queue) == [3, 1, 3, 2**32 - 1, 0]
    assert queue.dequeue() is None
    for bad, error in [(-1, OverflowError), (2**32, OverflowError), ("3", TypeError), (1.0, TypeError)]:
        with pytest.raises(error, match="trial_id"):
            queue.enqueue(bad)
    assert queue.dequeue() is None  # refused ids were not queued


@pytest.mark.parametrize("kind", PERSISTENT)
def test_two_objects_on_one_file_share_the_queue(kind, tmp_path):
    first = make_queue(kind, tmp_path)
    first.enqueue(5)
    first.enqueue(6)
    second = make_queue(kind, tmp_path)
    assert second.dequeue() == 5
    second.enqueue(7)
    del second
    assert drain(first) == [6, 7]


def test_sqlite_namespaces_are_separate_queues(tmp_path):
    path = str(tmp_path / "queue.db")
    a = volmera.SQLite3TrialQueue(path, "a")
    b = volmera.SQLite3TrialQueue(path, "b'; DROP TABLE trial_queue; --")
    a.enqueue(1)
    b.enqueue(2)
    a.enqueue(3)
    assert drain(b) == [2]
    assert drain(a) == [1, 3]
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT COUNT(*) FROM trial_queue").fetchone() == (0,)


def test_directory_layout_and_claimed_files(tmp_path):
    base = tmp_path / "a" / "b"
    queue = volmera.DirectoryTrialQueue(str(base))
    assert sorted(os.listdir(base)) == ["pending", "processing"]
    queue.enqueue(42)
    (name,) = os.listdir(base / "pending")
    assert len(name) == 60 and name.endswith("_0000000042")
    assert queue.dequeue() == 42
    assert os.listdir(base / "pending") == []
    assert os.listdir(base / "processing") == [name]


def tree(path):
    return sorted(str(p.relative_to(path)) for p in path.rglob("*"))


@pytest.mark.parametrize("same_name_there", [False, True])
def test_a_relative_directory_stays_the_queue_after_chdir(tmp_path, monkeypatch, same_name_there):
    # The folder is the one named when the queue was made; a folder of the
    # same name in the new working directory is another queue, left alone.
    first, second = tmp_path / "first", tmp_path / "second"
    first.mkdir()
    second.mkdir()
    if same_name_there:
        volmera.DirectoryTrialQueue(str(second / "q")).enqueue(7)
    before = tree(second)
    monkeypatch.chdir(first)
    queue = volmera.DirectoryTrialQueue("q")
    study = volmera.create_study(sampler=volmera.RandomSampler(), trial_queue=queue)
    monkeypatch.chdir(second)
    study.enqueue_trial({"x": 0.5})
    assert len(os.listdir(first / "q" / "pending")) == 1
    assert study.ask().suggest_float("x", 0, 1) == 0.5
    assert len(os.listdir(first / "q" / "processing")) == 1
    assert tree(second) == before
    # Texts name the folder as it was given.
    os.rename(first / "q" / "pending", first / "elsewhere")
    os.symlink(first / "elsewhere", first / "q" / "pending")
    with pytest.raises(exceptions.StorageInternalError, match=re.escape(
            'Failed to create trial file: "q/pending" is a symbolic link, not a directory')):
        queue.enqueue(1)


def test_classes():
    assert volmera.SQLite3TrialQueue.__text_signature__ == "(db_path, namespace)"
    assert volmera.DirectoryTrialQueue.__text_signature__ == "(base_dir)"
    for cls in (volmera.InMemoryTrialQueue, volmera.SQLite3TrialQueue, volmera.DirectoryTrialQueue):
        assert cls.__module__ == "volmera" and cls.__bases__ == (object,)
        assert {"enqueue", "dequeue"} <= set(vars(cls))


def test_constructor_errors(tmp_path):
    (tmp_path / "file").write_text("")
    (tmp_path / "text.db").write_text("not a database " * 20)
    cases = [
        (lambda: volmera.SQLite3TrialQueue(str(tmp_path / "missing" / "q.db"), "s"),
         "Failed to create SQLite3TrialQueue: Failed to open SQLite database: unable to open database file"),
        (lambda: volmera.SQLite3TrialQueue(str(tmp_path / "q.db") + "\0x", "s"),
         "Failed to create SQLite3TrialQueue: Failed to open SQLite database: the path holds a NUL byte"),
        (lambda: volmera.SQLite3TrialQueue(str(tmp_path / "text.db"), "s"),
         "Failed to create SQLite3TrialQueue: Failed to create trial_queue table: file is not a database"),
        (lambda: volmera.DirectoryTrialQueue(str(tmp_path / "file")),
         "Failed to create DirectoryTrialQueue: Failed to create pending directory: Not a directory"),
        (lambda: volmera.DirectoryTrialQueue(str(tmp_path / "d") + "\0x"),
         "Failed to create DirectoryTrialQueue: Failed to create pending directory: the path holds a NUL byte"),
    ]
    for make, message in cases:
        with pytest.raises(RuntimeError) as info:
            make()
        assert str(info.value) == message
    assert sorted(os.listdir(tmp_path)) == ["file", "text.db"]  # nothing made at a cut path
    for make in (lambda: volmera.SQLite3TrialQueue(b"q.db", "s"), lambda: volmera.SQLite3TrialQueue("q.db"),
                 lambda: volmera.DirectoryTrialQueue(None)):
        with pytest.raises(TypeError):
            make()


def test_persistent_queue_errors_reach_python(tmp_path):
    path = str(tmp_path / "queue.db")
    queue = volmera.SQLite3TrialQueue(path, "s")
    with sqlite3.connect(path) as db:
        db.execute("DROP TABLE trial_queue")
    with pytest.raises(exceptions.StorageInternalError,
                       match="^storage internal error: Failed to dequeue trial: no such table: trial_queue$"):
        queue.dequeue()

    directory = volmera.DirectoryTrialQueue(str(tmp_path / "dir"))
    (tmp_path / "dir" / "pending" / "abc").write_text("")
    with pytest.raises(RuntimeError) as info:
        directory.dequeue()
    assert str(info.value).startswith('Unexpected: Invalid trial queue filename: "abc" (at '
                                      "volmera_storage/src/directory_queue:")
    assert directory.dequeue() is None  # the bad file was claimed once


def test_a_sqlite_row_without_a_trial_id_is_passed_over_with_one_warning(tmp_path):
    path = str(tmp_path / "queue.db")
    queue = volmera.SQLite3TrialQueue(path, "s")
    study = volmera.create_study(storage=volmera.SQLite3Storage(str(tmp_path / "study.db")),
                                 sampler=volmera.RandomSampler(), trial_queue=queue)
    with sqlite3.connect(path) as db:
        db.execute("INSERT INTO trial_queue (namespace, trial_id, enqueued_at, sequence) VALUES ('s', 'x', 0, 0)")
    study.enqueue_trial({"x": 3.0})
    with pytest.warns(UserWarning, match=r"^the trial_queue row with rowid 1 of namespace \"s\" in .*queue\.db "
                                          r"holds no trial id \(.*TEXT.*\); it is passed over and left in the table$"):
        assert study.ask().suggest_float("x", 0, 10) == 3.0
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # once per row: no second warning
        assert study.ask().number == 1
        assert queue.dequeue() is None
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT trial_id FROM trial_queue").fetchall() == [("x",)]


def _drain_in_process(kind, place, barrier, out):
    queue = (volmera.SQLite3TrialQueue(place, "s") if kind == "sqlite" else volmera.DirectoryTrialQueue(place))
    barrier.wait()
    with open(out, "w") as f:
        f.writelines(f"{trial_id}\n" for trial_id in drain(queue))


@pytest.mark.parametrize("kind", PERSISTENT)
def test_processes_draining_one_queue_get_every_id_once(kind, tmp_path):
    n_processes, n_ids = 8, 200
    queue = make_queue(kind, tmp_path)
    place = str(tmp_path / ("queue.db" if kind == "sqlite" else "queue"))
    for trial_id in range(n_ids):
        queue.enqueue(trial_id)
    ctx = multiprocessing.get_context("spawn")
    barrier = ctx.Barrier(n_processes)
    outs = [str(tmp_path / f"taken-{i}") for i in range(n_processes)]
    workers = [ctx.Process(target=_drain_in_process, args=(kind, place, barrier, out)) for out in outs]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(timeout=120)
        assert worker.exitcode == 0
    taken = [int(line) for out in outs for line in open(out)]
    assert sorted(taken) == list(range(n_ids))
    assert queue.dequeue() is None


@pytest.mark.parametrize("kind", KINDS)
def test_a_queue_given_to_a_study_is_the_studys_queue(kind, tmp_path):
    queue = make_queue(kind, tmp_path)
    study = volmera.create_study(sampler=volmera.RandomSampler(), trial_queue=queue)
    assert study.trial_queue is queue
    study.enqueue_trial({"x": 1.0})
    study.enqueue_trial({"x": 2.0})
    waiting = [t._trial_id for t in study.trials]
    assert queue.dequeue() == waiting[0]  # taken away from the study
    trial = study.ask()
    assert trial.number == 1 and trial.suggest_float("x", 0, 10) == 2.0
    queue.enqueue(waiting[0])
    assert study.ask().number == 0
    assert study.ask().number == 2  # the queue is empty: a new trial


@pytest.mark.parametrize("kind", PERSISTENT)
def test_workers_of_one_study_share_a_persistent_queue(kind, tmp_path):
    storage = volmera.SQLite3Storage(str(tmp_path / "study.db"))
    first = volmera.create_study(study_name="s", storage=storage, sampler=volmera.RandomSampler(),
                                 trial_queue=make_queue(kind, tmp_path))
    first.enqueue_trial({"x": 3.0})
    # Another worker: its own storage and queue objects on the same files.
    second = volmera.create_study(study_name="s", storage=volmera.SQLite3Storage(str(tmp_path / "study.db")),
                                  sampler=volmera.RandomSampler(), trial_queue=make_queue(kind, tmp_path),
                                  load_if_exists=True)
    trial = second.ask()
    assert trial.number == 0 and trial.suggest_float("x", 0, 10) == 3.0
    assert first.ask().number == 1


@pytest.mark.parametrize("kind", PERSISTENT)
def test_two_studies_on_one_queue_keep_each_others_trials(kind, tmp_path):
    storage = volmera.SQLite3Storage(str(tmp_path / "study.db"))
    a = volmera.create_study(study_name="a", storage=storage, sampler=volmera.RandomSampler(),
                             trial_queue=make_queue(kind, tmp_path))
    b = volmera.create_study(study_name="b", storage=storage, sampler=volmera.RandomSampler(),
                             trial_queue=make_queue(kind, tmp_path))
    b.enqueue_trial({"y": 1.0})
    a.enqueue_trial({"x": 2.0})
    assert a.ask().suggest_float("x", 0, 10) == 2.0
    assert a.ask().suggest_float("x", 5, 6) >= 5  # only b's trial is left: a samples a new one
    trial = b.ask()
    assert trial.number == 0 and trial.suggest_float("y", 0, 10) == 1.0


# --- queues written in Python ---------------------------------------------------

class ListQueue:
    """A queue written in Python; `dequeue_result`, when set, replaces the next id."""

    def __init__(self):
        self.ids = []
        self.calls = []

    def enqueue(self, trial_id):
        self.calls.append(("enqueue", trial_id))
        self.ids.append(trial_id)
        return "ignored"

    def dequeue(self):
        self.calls.append(("dequeue",))
        return self.ids.pop(0) if self.ids else None


def python_queue_study(queue):
    return volmera.create_study(sampler=volmera.RandomSampler(), trial_queue=queue)


def test_a_python_queue_serves_the_study():
    queue = ListQueue()
    study = python_queue_study(queue)
    assert study.trial_queue is queue
    assert study.ask().number == 0  # None: a new trial
    study.enqueue_trial({"x": 4.0})
    waiting = study.trials[1]._trial_id
    assert queue.ids == [waiting] and type(queue.calls[-1][1]) is int
    trial = study.ask()
    assert trial.number == 1 and trial.suggest_float("x", 0, 5) == 4.0
    assert queue.calls == [("dequeue",), ("enqueue", waiting), ("dequeue",)]


ADAPTER_ERROR = r"^Unexpected: TrialQueueProtocol\.{} failed: {} \(at volmera_python/src/trial_queue/to_quarn:\d+\)$"


@pytest.mark.parametrize("result, text", [
    ("3", "'str' object cannot be interpreted as an integer"),
    (1.0, "'float' object cannot be interpreted as an integer"),
    (-1, "out of range integral type conversion attempted"),
    (2**32, "out of range integral type conversion attempted"),
])
def test_a_python_dequeue_result_that_is_no_trial_id_fails_ask(result, text):
    queue = ListQueue()
    study = python_queue_study(queue)
    queue.dequeue = lambda: result
    with pytest.raises(RuntimeError, match=ADAPTER_ERROR.format("dequeue", text)):
        study.ask()
    assert study.trials == []


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize("exception, text", [
    (ValueError("queue is down"), "queue is down"),
    (Unprintable(), "<unprintable Unprintable object>"),
])
def test_python_queue_exceptions_become_errors(exception, text):
    def fail(*args):
        raise exception

    queue = ListQueue()
    study = python_queue_study(queue)
    queue.dequeue = fail
    with pytest.raises(RuntimeError, match=ADAPTER_ERROR.format("dequeue", text)):
        study.ask()
    queue.enqueue = fail
    with pytest.raises(RuntimeError, match=ADAPTER_ERROR.format("enqueue", text)):
        study.enqueue_trial({"x": 1.0})
    # The waiting trial stays stored although its id never reached the queue.
    assert [t.state for t in study.trials] == [volmera.TrialState.WAITING]


def test_an_object_without_the_methods_fails_at_first_use():
    study = python_queue_study(object())
    with pytest.raises(RuntimeError, match=ADAPTER_ERROR.format(
            "dequeue", "'object' object has no attribute 'dequeue'")):
        study.ask()


@pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit])
def test_exceptions_that_are_not_exception_subclasses_reach_the_caller(exception):
    raised = exception("stop")

    def interrupt(*args):
        raise raised

    queue = ListQueue()
    study = python_queue_study(queue)
    queue.dequeue = interrupt
    with pytest.raises(exception) as info:
        study.ask()
    assert info.value is raised
    with pytest.raises(exception):
        study.optimize(lambda t: 0.0, n_trials=1)
    queue.dequeue = ListQueue.dequeue.__get__(queue)
    queue.enqueue = interrupt
    with pytest.raises(exception) as info:
        study.enqueue_trial({})
    assert info.value is raised
    # Nothing kept for later: the next failure is the ordinary one.
    queue.enqueue = lambda trial_id: 1 / 0
    with pytest.raises(RuntimeError, match="TrialQueueProtocol.enqueue failed: division by zero"):
        study.enqueue_trial({})


def run_with_safety_net(fn):
    """Runs fn in a thread; a hang fails the test instead of the whole run."""
    outcome = {}

    def target():
        try:
            outcome["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed to the test
            outcome["error"] = e

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    thread.join(timeout=60)
    assert not thread.is_alive(), "the call waits for a lock its own thread holds"
    return outcome


def test_a_python_queue_calling_back_into_its_study_fails_instead_of_hanging():
    queue = ListQueue()
    study = python_queue_study(queue)
    queue.dequeue = lambda: study.ask()
    outcome = run_with_safety_net(study.ask)
    assert isinstance(outcome["error"], RuntimeError)
    assert str(outcome["error"]).startswith(
        "Unexpected: TrialQueueProtocol.dequeue failed: Unexpected: Failed to acquire a queue guard: re-entrant call")

    queue.dequeue = ListQueue.dequeue.__get__(queue)
    queue.enqueue = lambda trial_id: study.enqueue_trial({})
    outcome = run_with_safety_net(lambda: study.enqueue_trial({}))
    assert "TrialQueueProtocol.enqueue failed: Unexpected: Failed to acquire a queue guard: re-entrant call" in str(
        outcome["error"])


def test_threads_sharing_a_python_queue_keep_the_lock_order():
    # Each call of the queue takes the interpreter lock under the queue lock
    # while other threads wait for the queue lock: they must wait without it.
    queue = ListQueue()
    study = python_queue_study(queue)
    n_threads, n_rounds = 4, 25
    barrier = threading.Barrier(n_threads)
    started = []

    def worker():
        barrier.wait()
        for _ in range(n_rounds):
            study.enqueue_trial({"x": 1.0})
            trial = study.ask()
            started.append(trial.number)
            study.tell(trial.number, 0.0)

    def run_all():
        threads = [threading.Thread(target=worker) for _ in range(n_threads)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    outcome = run_with_safety_net(run_all)
    assert "error" not in outcome, outcome.get("error")
    assert sorted(started) == list(range(n_threads * n_rounds))  # every queued trial ran once
    assert queue.ids == []


def test_one_python_queue_given_to_two_studies_keeps_both_studies_trials():
    queue = ListQueue()
    storage = volmera.InMemoryStorage()
    a = volmera.create_study(study_name="a", storage=storage, sampler=volmera.RandomSampler(), trial_queue=queue)
    b = volmera.create_study(study_name="b", storage=storage, sampler=volmera.RandomSampler(), trial_queue=queue)
    b.enqueue_trial({"y": 1.0})
    a.enqueue_trial({"x": 2.0})
    assert a.ask().suggest_float("x", 0, 10) == 2.0
    assert a.ask().number == 1  # b's id went back to the queue
    assert b.ask().suggest_float("y", 0, 10) == 1.0
