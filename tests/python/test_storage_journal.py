"""volmera.JournalFileStorage on its file: the constructor, the lines it writes,
journals written by others, several processes on one journal, a process killed
mid-run, and the lock link.

The storage methods it shares with the other storages are tested in
test_storage.py."""

import json
import math
import os
import random
import re
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import pytest

import _volmera
from _volmera import Distribution, StudyDirection, TrialState, _testing
from volmera import exceptions
from process_workers import python_env, run_together, run_until_killed

MIN = StudyDirection.MINIMIZE
MAX = StudyDirection.MAXIMIZE
LOCATION = r" \(at volmera_storage/src/journal/(file|storage):\d+\)$"


def write_journal(path, records, worker="other-worker"):
    """Appends records the way another writer of the format would."""
    with open(path, "a") as f:
        for record in records:
            line = {"op_code": record[0], "worker_id": worker, **record[1]}
            f.write(json.dumps(line, separators=(",", ":")) + "\n")


def read_lines(path):
    """Every line as a list of (member, value) pairs in written order."""
    with open(path) as f:
        return [json.loads(line, object_pairs_hook=list) for line in f]


# --- construction ----------------------------------------------------------------


def test_class_signature_and_flag():
    cls = _volmera.JournalFileStorage
    assert cls.__text_signature__ == "(file_path, *, apply_discard=False)"
    assert cls.__module__ == "volmera"
    with pytest.raises(TypeError):
        cls("x.log", True)


def test_constructor_creates_or_replays(tmp_path):
    path = str(tmp_path / "j.log")
    storage = _volmera.JournalFileStorage(path)
    assert os.path.getsize(path) == 0
    assert storage.get_studies() == []
    assert storage.may_omit_trials() is False
    assert _volmera.JournalFileStorage(path, apply_discard=True).may_omit_trials() is True

    study = storage.create_new_study("s", [MIN, MAX])
    trial = storage.create_new_trial(study.id)
    storage.set_trial_state_values(trial._trial_id, TrialState.COMPLETE, [1.0, 2.0])
    before = open(path, "rb").read()
    again = _volmera.JournalFileStorage(path)
    assert open(path, "rb").read() == before
    (seen,) = again.get_studies()
    assert (seen.name, seen.directions) == ("s", [MIN, MAX])
    assert again.get_trials(study.id)[0].values == [1.0, 2.0]


@pytest.fixture
def fails_instead_of_hanging():
    """An open that blocks (a FIFO without a writer) is interrupted after 10 s;
    the error it then returns fails the test instead of hanging the suite."""
    previous = signal.signal(signal.SIGALRM, lambda *_: None)
    signal.setitimer(signal.ITIMER_REAL, 10)
    yield
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


def long_path(d):
    """A path of 4,011 bytes: it fits, but the lock link's names would not."""
    path = str(d) + "/." * ((4011 - len(str(d)) - 7) // 2) + "/"
    return path + "j" * (4011 - len(path) - 4) + ".log"


@pytest.mark.parametrize("setup, pattern", [
    (lambda d: str(d / "missing" / "j.log"),
     r"^Failed to create journal file: StorageError: No such file or directory" + LOCATION),
    (lambda d: str(d / "j\0.log"),
     r"^Failed to create journal file: StorageError: Journal file path contains a NUL byte" + LOCATION),
    (lambda d: str(d / ("j" * 251)),
     r"^Failed to create journal file: StorageError: Journal file name is too long for its lock link: "
     r'the name and "\.lock" take 256 bytes, a file name here may take at most 255' + LOCATION),
    (lambda d: str(d / ("j" * 255)),
     r"^Failed to create journal file: StorageError: Journal file name is too long for its lock link: "
     r'the name and "\.lock" take 260 bytes, a file name here may take at most 255' + LOCATION),
    (long_path,
     r"^Failed to create journal file: StorageError: Journal file path is too long for its lock link: "
     r"it takes 4011 bytes, and at most 4010 leave room for the link's names" + LOCATION),
    (lambda d: (d / "bad.log").write_text('{"op_code":0,"worker_id":"w","study_name":"s","directions":[1]}\n'
                                          'garbage\n{"op_code":1,"worker_id":"w"}\n') and str(d / "bad.log"),
     r"^Failed to create journal storage: StorageError: expected value at line 1 column 1 "
     r"\(journal file /.*/bad\.log, line 2\)" + LOCATION),
    (lambda d: (d / "field.log").write_text('{"op_code":1,"worker_id":"w","study_id":-1}\n') and str(d / "field.log"),
     None),
])
def test_constructor_errors(tmp_path, setup, pattern):
    path = setup(tmp_path)
    if pattern is None:
        # An undecodable field of another worker's record is skipped.
        with pytest.warns(UserWarning, match=r"field\.log, line 1: skipped .*: Failed to parse u32 value: -1$"):
            _volmera.JournalFileStorage(path)
        return
    with pytest.raises(RuntimeError, match=pattern):
        _volmera.JournalFileStorage(path)
    # A refused path leaves no file behind.
    assert sorted(os.listdir(tmp_path)) in ([], ["bad.log"])


NOT_REGULAR = {
    "a FIFO": os.mkfifo,
    "a directory": os.mkdir,
    "a character device": lambda path: os.symlink("/dev/null", path),
}


@pytest.mark.parametrize("kind", sorted(NOT_REGULAR))
def test_only_a_regular_file_is_opened(tmp_path, kind, fails_instead_of_hanging):
    make = NOT_REGULAR[kind]
    path = str(tmp_path / "j.log")
    make(path)
    with pytest.raises(RuntimeError, match=re.escape(
            f"Failed to create journal file: StorageError: Journal file is not a regular file: {path} is {kind}")):
        _volmera.JournalFileStorage(path)
    # A path that becomes one later is refused by every open as well.
    other = str(tmp_path / "k.log")
    storage = _volmera.JournalFileStorage(other)
    study = storage.create_new_study("s", [MIN])
    os.unlink(other)
    make(other)
    with pytest.raises(exceptions.StorageInternalError,
                       match=re.escape(f"Journal file is not a regular file: {other} is {kind}")):
        storage.get_study(study.id)
    with pytest.raises(exceptions.StorageInternalError):
        storage.create_new_trial(study.id)


def test_a_relative_path_keeps_its_file_after_chdir(tmp_path, monkeypatch):
    # The storage keeps using the file it opened; texts name the path as given.
    first, second = tmp_path / "first", tmp_path / "second"
    first.mkdir()
    second.mkdir()
    (second / "j.log").write_text("")  # another file under the same name,
    (second / "j.log.lock").mkdir()  # and what no writer could take for its lock
    monkeypatch.chdir(first)
    storage = _volmera.JournalFileStorage("j.log")
    study = storage.create_new_study("a", [MIN])
    monkeypatch.chdir(second)
    storage.create_new_study("b", [MIN])
    assert [s.name for s in storage.get_studies()] == ["a", "b"]
    assert [s.name for s in _volmera.JournalFileStorage(str(first / "j.log")).get_studies()] == ["a", "b"]
    assert (second / "j.log").read_text() == ""
    os.replace(second / "j.log", first / "j.log")
    with pytest.raises(exceptions.StorageInternalError, match=re.escape(
            "Journal file j.log was replaced by another file since this process opened it")):
        storage.get_study(study.id)


# --- the lines written -----------------------------------------------------------

EXPECTED_MEMBERS = {
    0: [["study_name", "directions"]],
    1: [["study_id"]],
    2: [["study_id", "user_attr", "user_attr_str"]],
    3: [["study_id", "system_attr", "system_attr_str"]],
    4: [["study_id", "datetime_start"],
        ["study_id", "state", "values", "params", "distributions", "user_attrs", "system_attrs",
         "intermediate_values", "datetime_start"],
        ["study_id", "state", "values", "params", "distributions", "user_attrs", "system_attrs",
         "intermediate_values", "datetime_start", "datetime_complete"]],
    5: [["trial_id", "param_name", "param_value_internal", "distribution"]],
    6: [["trial_id", "state", "values"], ["trial_id", "state", "values", "datetime_start"],
        ["trial_id", "state", "values", "datetime_complete"]],
    7: [["trial_id", "step", "intermediate_value"]],
    8: [["trial_id", "user_attr", "user_attr_str"]],
    9: [["trial_id", "system_attr", "system_attr_str"]],
    10: [["trial_ids"]],
}


def test_every_line_is_json_with_members_in_order(tmp_path):
    path = str(tmp_path / "j.log")
    storage = _volmera.JournalFileStorage(path)
    study = storage.create_new_study("s \"quoted\" \u00e9\n", [MIN])
    storage.set_study_user_attrs(study.id, {"u": "[1, 2]"})
    storage.set_category_labels(study.id, "c", ["a", 1, None])
    trial = storage.create_new_trial(study.id)._trial_id
    storage.set_trial_param(trial, "x", Distribution.float(0.0, 1.0), 0.25)
    storage.set_trial_param(trial, "c", Distribution.categorical(["a", 1, None]), 2)
    for step, value in enumerate([math.nan, math.inf, -math.inf, 0.5]):
        storage.set_trial_intermediate_value(trial, step, value)
    storage.set_trial_user_attrs(trial, {"k": "v"})
    storage.set_trial_system_attrs(trial, {"s": "t"})
    storage.set_trial_state_values(trial, TrialState.WAITING)
    storage.set_trial_state_values(trial, TrialState.RUNNING)
    storage.set_trial_state_values(trial, TrialState.COMPLETE, [1.5])
    template = _volmera.create_trial(
        value=2.0, params={"x": 0.5}, distributions={"x": Distribution.float(0.0, 1.0)},
        user_attrs={"u": "1"}, intermediate_values={3: 1.5})
    storage.create_new_trial(study.id, template)
    waiting = _volmera.create_trial(state=TrialState.WAITING)
    storage.create_new_trial(study.id, waiting)
    storage.discard_trials([trial])
    storage.delete_study(study.id)

    lines = read_lines(path)
    seen_ops = set()
    for members in lines:
        names = [name for name, _ in members]
        assert names[:2] == ["op_code", "worker_id"]
        op = members[0][1]
        seen_ops.add(op)
        assert names[2:] in EXPECTED_MEMBERS[op], members
        assert len(set(names)) == len(names)
        assert members[1][1].endswith(f"-{os.getpid()}-ThreadId({_thread_number(members[1][1])})")
    assert seen_ops == set(range(11))
    # Non-finite floats travel as strings; the distribution as a JSON string.
    steps = [dict(m)["intermediate_value"] for m in lines if m[0][1] == 7]
    assert steps == ["NaN", "Infinity", "-Infinity", 0.5]
    distribution = json.loads(next(dict(m)["distribution"] for m in lines if m[0][1] == 5 and dict(m)["param_name"] == "c"))
    assert distribution == {"attributes": {"choices": ["a", 1, None]}, "name": "CategoricalDistribution"}
    # The bytes are compact: no blank between tokens outside strings.
    raw = open(path).read().splitlines()[2]
    assert raw == json.dumps(json.loads(raw), separators=(",", ":"), ensure_ascii=False)


def _thread_number(worker_id):
    return worker_id.rsplit("ThreadId(", 1)[1].rstrip(")")


# --- journals written by others --------------------------------------------------


def create_trial(study_id, **fields):
    return (4, {"study_id": study_id, **fields})


JOURNAL_CASES = {
    "duplicate study names: the first wins": (
        [(0, {"study_name": "s", "directions": [2]}), (0, {"study_name": "s", "directions": [1, 1]}),
         (0, {"study_name": "t", "directions": []})],
        lambda st: [(s.id, s.name, s.directions) for s in st.get_studies()] == [(0, "s", [MAX]), (1, "t", [])]),
    "delete and re-create": (
        [(0, {"study_name": "s", "directions": [1]}), create_trial(0), (1, {"study_id": 0}),
         (0, {"study_name": "s", "directions": [1]}), create_trial(1)],
        lambda st: ([s.id for s in st.get_studies()] == [1]
                    and [(t._trial_id, t.number) for t in st.get_trials(1)] == [(1, 0)])),
    "unknown op codes are skipped": (
        [(0, {"study_name": "s", "directions": [1]}), (11, {}), (-1, {"x": 1}), create_trial(0)],
        lambda st: len(st.get_trials(0)) == 1),
    "repeated discards count once": (
        [(0, {"study_name": "s", "directions": [1]}), create_trial(0, state=3), create_trial(0),
         (10, {"trial_ids": [0, 0]}), (10, {"trial_ids": [0]}), (10, {"trial_ids": [1]})],
        lambda st: (st.get_n_trials(0) == 2 and st.get_n_trials(0, states=[TrialState.FAIL]) == 1
                    and st.get_trials(0) == [])),
    "values wins over value": (
        [(0, {"study_name": "s", "directions": [1, 1]}),
         create_trial(0, state=1, values=[1.0, "NaN"], value=3.0),
         create_trial(0, state=1, value=3.0), create_trial(0, state=1)],
        lambda st: ([t.values for t in st.get_trials(0)][1:] == [[3.0], []]
                    and st.get_trials(0)[0].values[0] == 1.0 and math.isnan(st.get_trials(0)[0].values[1]))),
    "attribute values that are not strings keep their JSON text": (
        [(0, {"study_name": "s", "directions": [1]}),
         (2, {"study_id": 0, "user_attr_str": {"a": {"x": 1}, "b": "text", "c": None}})],
        lambda st: st.get_study(0).user_attrs == {"a": '{"x":1}', "b": "text", "c": "null"}),
    "records for a deleted study are skipped": (
        [(0, {"study_name": "s", "directions": [1]}), create_trial(0), (1, {"study_id": 0}),
         (6, {"trial_id": 0, "state": 1, "values": [1.0]}), create_trial(0)],
        lambda st: st.get_studies() == []),
}


@pytest.mark.filterwarnings("ignore:journal file")  # skipped records: see the next test
@pytest.mark.parametrize("case", sorted(JOURNAL_CASES))
def test_journals_written_by_others(tmp_path, case):
    records, check = JOURNAL_CASES[case]
    path = str(tmp_path / "j.log")
    write_journal(path, records)
    storage = _volmera.JournalFileStorage(path, apply_discard=True)
    assert check(storage)


CATEGORICAL_2_40 = json.dumps({"name": "CategoricalDistribution", "attributes": {"size": 2**40}})
# Records of another writer that cannot be applied, with the reason given.
BAD_RECORDS = [
    (create_trial(0, state=1, values=["oops"]), "Failed to parse f64 value: oops"),
    (create_trial(0, state=77), "Invalid trial state code: 77"),
    (create_trial(0, state=1, values=[2.0], params={"x": 0.5}, distributions={"x": "not json"}),
     "Failed to parse distribution JSON"),
    (create_trial(0, state=1, values=[2.0], params={"c": 0}, distributions={"c": CATEGORICAL_2_40}),
     "Failed to get size from categorical distribution"),
]


@pytest.mark.parametrize("read_by", ["the constructor", "a later call"])
def test_foreign_records_that_fail_are_skipped_with_a_warning(tmp_path, read_by):
    path = str(tmp_path / "j.log")
    write_journal(path, [(0, {"study_name": "s", "directions": [1]})])
    if read_by == "a later call":
        storage = _volmera.JournalFileStorage(path)
    # Each bad record follows a good one: lines 3, 5, 7 and 9.
    for n, (record, _) in enumerate(BAD_RECORDS):
        write_journal(path, [create_trial(0, state=1, values=[float(n)]), record])
    write_journal(path, [create_trial(0, state=1, values=[9.0])])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if read_by == "the constructor":
            storage = _volmera.JournalFileStorage(path)
        values = [t.values for t in storage.get_trials(0)]
    assert values == [[0.0], [1.0], [2.0], [3.0], [9.0]]
    assert [(w.category, str(w.message)) for w in caught] == [
        (UserWarning, f"journal file {path}, line {3 + 2 * n}: skipped a record of worker other-worker (op code 4) "
                      f"that cannot be applied: {reason}")
        for n, (_, reason) in enumerate(BAD_RECORDS)]
    # Once per process: another storage on the file says nothing more.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert len(_volmera.JournalFileStorage(path).get_trials(0)) == 5


def test_own_failing_record_fails_the_call_only(tmp_path):
    path = str(tmp_path / "j.log")
    a = _volmera.JournalFileStorage(path)
    b = _volmera.JournalFileStorage(path, apply_discard=True)
    study = a.create_new_study("s", [MIN])
    with pytest.raises(exceptions.DuplicatedStudyError):
        b.create_new_study("s", [MIN])
    trial = a.create_new_trial(study.id)._trial_id
    b.discard_trials([trial])
    # a does not apply discards: its write succeeds; b skips the record, and
    # says nothing since it dropped that trial on purpose.
    a.set_trial_state_values(trial, TrialState.COMPLETE, [1.0])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert b.get_trials(study.id) == []
    assert _volmera.JournalFileStorage(path, apply_discard=True).get_n_trials(study.id) == 1
    with pytest.raises(exceptions.TrialDiscarded):
        b.set_trial_user_attrs(trial, {"late": "1"})
    with pytest.raises(exceptions.UpdateFinishedTrialError):
        a.set_trial_user_attrs(trial, {"late": "1"})


# --- several processes -----------------------------------------------------------

WORKER = textwrap.dedent("""
    import json, os, sys, time
    import volmera

    path, go, n_trials = sys.argv[1], sys.argv[2], int(sys.argv[3])
    storage = volmera.JournalFileStorage(path)
    study = volmera.create_study(study_name="shared", storage=storage,
                                 sampler=volmera.RandomSampler(seed=os.getpid()), load_if_exists=True)
    while not os.path.exists(go):
        time.sleep(0.002)
    study.optimize(lambda t: t.suggest_float("x", 0.0, 1.0) + t.suggest_int("n", 0, 9), n_trials=n_trials)
    print(json.dumps([[t.number, t._trial_id, str(t.state), t.values, t.params] for t in study.trials]))
    """)


def digest(trials):
    return [[t.number, t._trial_id, str(t.state), t.values, t.params] for t in trials]


def test_processes_share_one_journal(tmp_path):
    n_processes, n_trials = 8, 100
    path = str(tmp_path / "multi.log")
    go = str(tmp_path / "go")
    study_id = _volmera.JournalFileStorage(path).create_new_study("shared", [MIN]).id
    seen = [json.loads(out) for out in run_together(WORKER, [path, go, str(n_trials)], n_processes, go)]

    total = n_processes * n_trials
    trials = _volmera.JournalFileStorage(path).get_trials(study_id)
    assert [t.number for t in trials] == list(range(total))
    assert len({t._trial_id for t in trials}) == total
    for t in trials:
        assert t.state == TrialState.COMPLETE
        assert t.values == [pytest.approx(t.params["x"] + t.params["n"])]
    # A fresh replay shows what every writer saw at its end: the same trials
    # under the same numbers and ids, and the same content once finished.
    fresh = json.loads(json.dumps(digest(trials)))
    for view in seen:
        assert [t[:2] for t in view] == [t[:2] for t in fresh[:len(view)]]
        assert [t for t in view if t[2] == "TrialState.COMPLETE"] == [
            fresh[t[0]] for t in view if t[2] == "TrialState.COMPLETE"]
    assert not os.path.lexists(path + ".lock")


KILLED_WORKER = textwrap.dedent("""
    import sys
    import volmera

    study = volmera.create_study(study_name="killed", storage=volmera.JournalFileStorage(sys.argv[1]),
                                 sampler=volmera.RandomSampler(seed=3), load_if_exists=True)
    told = []

    def objective(trial):
        # The previous trial of this process was told before this one was asked for.
        if told:
            print(told[-1], flush=True)
        told.append(trial.number)
        trial.set_user_attr("pid", "1")
        return trial.suggest_float("x", 0.5, 0.5)

    study.optimize(objective, n_trials=10**9)
    """)


@pytest.mark.filterwarnings("ignore:removed the stale journal lock:UserWarning")
@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
def test_a_process_killed_mid_run_loses_nothing_it_told(tmp_path, sig):
    path = str(tmp_path / "killed.log")
    study_id = _volmera.JournalFileStorage(path).create_new_study("killed", [MIN]).id
    rng = random.Random(7)
    told = []
    for round_ in range(3):
        # A lock link the killed writer held is broken by the next writer:
        # its holder has ended.
        run_until_killed(KILLED_WORKER, path, told, len(told) + rng.randint(10, 30), rng, sig)
        if round_ == 1:
            # As if the kill had landed in the middle of an append.
            with open(path, "a") as f:
                f.write('{"op_code":4,"worker_id":"killed","study_id":0,"datetime_st')

        trials = _volmera.JournalFileStorage(path).get_trials(study_id)
        assert [t.number for t in trials] == list(range(len(trials)))
        by_number = {t.number: t for t in trials}
        for number in told:
            trial = by_number[number]
            assert trial.state == TrialState.COMPLETE
            assert trial.values == [0.5]
            assert trial.params == {"x": 0.5}
            assert trial.user_attrs.to_dict() == {"pid": "1"}
        assert sum(t.state == TrialState.RUNNING for t in trials) <= round_ + 1
    # The next writer repairs the torn line; every line decodes.
    writer = _volmera.JournalFileStorage(path)
    writer.create_new_trial(study_id)
    read_lines(path)
    assert len(_volmera.JournalFileStorage(path).get_trials(study_id)) == len(trials) + 1
    assert len(told) >= 30


# --- the lock link ---------------------------------------------------------------


HOLDER = textwrap.dedent("""
    import sys
    import volmera

    study = volmera.create_study(study_name="held", storage=volmera.JournalFileStorage(sys.argv[1]),
                                 sampler=volmera.RandomSampler(seed=1), load_if_exists=True)
    print("ready", flush=True)
    study.optimize(lambda t: t.suggest_float("x", 0.0, 1.0), n_trials=10**9)
    """)


def process_state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rpartition(")")[2].split()[0]


def stop_while_holding(process, lock, rng):
    """Stops `process` (SIGSTOP) at moments picked by `rng` until it is
    stopped holding `lock`; True once it is."""
    for _ in range(2000):
        process.send_signal(signal.SIGSTOP)
        while process_state(process.pid) != "T":
            time.sleep(0.0005)
        try:
            # The target records the holder: "volmera:<machine>:<pid in hex>:...".
            if os.readlink(lock).split(":")[2] == f"{process.pid:x}":
                return True
        except (FileNotFoundError, IndexError):
            pass
        process.send_signal(signal.SIGCONT)
        time.sleep(rng.uniform(0.0, 0.003))
    return False


@pytest.fixture
def stale_after():
    """The stale time of the journal storages made in the test, cut from a
    minute to 0.3 s."""
    _testing.set_journal_stale_after(0.3)
    yield 0.3
    _testing.set_journal_stale_after(60)


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
def test_the_link_of_a_killed_holder_is_broken_at_once(tmp_path, capfd, stale_after, sig):
    # The next writer knows the holder has ended and goes on at once, naming
    # it; until then it waits for the live holder however long it takes.
    path = str(tmp_path / "j.log")
    lock = path + ".lock"
    process = subprocess.Popen([sys.executable, "-c", HOLDER, path], env=python_env(),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline() == "ready\n", process.stderr.read()
        assert stop_while_holding(process, lock, random.Random(3))
        # A stopped holder is alive: a writer waits for it, and says so while
        # it waits, once, after the stale time.
        storage = _volmera.JournalFileStorage(path)
        done = threading.Event()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            writer = threading.Thread(target=lambda: (storage.create_new_study("after", [MIN]), done.set()))
            writer.start()
            deadline = time.monotonic() + 20
            while not caught and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(stale_after)  # a chance to say it again
            assert not done.is_set()
            assert [(w.category, str(w.message)) for w in caught] == [(UserWarning, (
                f"journal lock {lock} has been held for more than 0.3 s by pid {process.pid} on "
                f"{socket.gethostname()}, which is alive (stopped, or stuck); its writers wait for it"))]
            process.send_signal(sig)
            process.send_signal(signal.SIGCONT)
            process.wait(timeout=30)
            assert process.returncode == -sig
            writer.join(timeout=30)
            assert done.is_set()
        # The link's removal is a warning too, which filters can catch.
        assert [(w.category, str(w.message)) for w in caught[1:]] == [(UserWarning, (
            f"removed the stale journal lock {lock} (held by pid {process.pid} on {socket.gethostname()}; "
            "that process has ended)"))]
    finally:
        process.kill()
        process.wait()
        process.stdout.close()
        process.stderr.close()
    assert "removed the stale journal lock" not in capfd.readouterr().err
    assert not os.path.lexists(lock)
    assert "after" in [s.name for s in _volmera.JournalFileStorage(path).get_studies()]


def test_a_link_made_by_hand_makes_writers_wait(tmp_path):
    path = str(tmp_path / "j.log")
    storage = _volmera.JournalFileStorage(path)
    storage.create_new_study("first", [MIN])
    lock = path + ".lock"

    # A link pointing at the journal, as writers that record no holder make
    # it, is waited for until it is removed (or watched unchanged for a minute).
    subprocess.run(["ln", "-s", path, lock], check=True)
    done = threading.Event()

    def write():
        storage.create_new_study("fresh", [MIN])
        done.set()

    writer = threading.Thread(target=write)
    writer.start()
    assert not done.wait(0.2)
    assert [s.name for s in _volmera.JournalFileStorage(path).get_studies()] == ["first"]
    os.unlink(lock)
    writer.join(timeout=30)
    assert done.is_set()
    assert [s.name for s in storage.get_studies()] == ["first", "fresh"]


INTERRUPTED = textwrap.dedent("""
    import os, sys
    import volmera
    storage = volmera.JournalFileStorage(sys.argv[1])
    os.symlink(sys.argv[1], sys.argv[1] + ".lock")
    print("waiting", flush=True)
    storage.create_new_study("s", [volmera.StudyDirection.MINIMIZE])
    print("written", flush=True)
    """)


def test_ctrl_c_stops_a_wait_for_the_lock(tmp_path):
    path = str(tmp_path / "j.log")
    process = subprocess.Popen([sys.executable, "-c", INTERRUPTED, path], env=python_env(),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert process.stdout.readline() == "waiting\n"
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=30)
    assert out == ""
    assert err.rstrip().endswith("KeyboardInterrupt"), err
    assert os.path.getsize(path) == 0


SIGNALLED = textwrap.dedent("""
    import os, signal, sys
    import volmera
    path, kind = sys.argv[1], sys.argv[2]
    storage = volmera.JournalFileStorage(path)
    child = None

    def handler(signum, frame):
        global child
        if kind == "exits":
            sys.exit(3)
        if kind == "raises":
            raise LookupError("from the handler")
        if kind == "forks" and os.fork() == 0:
            # The child opens a file of its own, which may get the number of
            # a descriptor the wait used, and lets the wait go on.
            child = open(path + ".other", "w")
            return
        os.unlink(path + ".lock")  # returns: the wait goes on, and the lock is free now

    signal.signal(signal.SIGTERM, handler)
    os.symlink(path, path + ".lock")
    print("waiting", flush=True)
    try:
        storage.create_new_study("s", [volmera.StudyDirection.MINIMIZE])
        print("child: " * (child is not None) + "wrote", flush=True)
    except Exception as e:
        print("child: " * (child is not None) + type(e).__name__, e, flush=True)
    if child is not None:
        child.close()
        os._exit(0)
    if kind == "forks":
        print("child exit", os.waitpid(-1, 0)[1], flush=True)
    """)

FORKED_TEXT = ("StorageInternalError storage internal error: This process was forked while the call waited for the "
               "journal lock; the call ends in the child process, which wrote nothing: open the storage again there")


@pytest.mark.parametrize("kind, code, out, lines", [
    ("exits", 3, [], 0),
    ("raises", 0, ["LookupError from the handler"], 0),
    ("returns", 0, ["wrote"], 1),
    ("forks", 0, ["child: " + FORKED_TEXT, "wrote", "child exit 0"], 1),
])
def test_signal_handlers_keep_their_word_during_a_wait(tmp_path, kind, code, out, lines):
    # A handler's exception comes out of the call unchanged, with nothing
    # written; a handler that returns lets the call go on. A child forked by
    # a handler ends the call there, writing nothing anywhere.
    path = str(tmp_path / "j.log")
    process = subprocess.Popen([sys.executable, "-c", SIGNALLED, path, kind], env=python_env(),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert process.stdout.readline() == "waiting\n", process.stderr.read()
    time.sleep(0.3)  # inside the wait by now
    process.send_signal(signal.SIGTERM)
    stdout, stderr = process.communicate(timeout=30)
    assert process.returncode == code, stderr
    assert sorted(stdout.splitlines()) == sorted(out), stderr
    assert len(read_lines(path)) == lines
    if kind == "forks":
        assert os.path.getsize(path + ".other") == 0


# --- the line reader against Python's json -----------------------------------------

from hypothesis import given, settings, strategies as st  # noqa: E402

TEXT = st.text(st.characters(blacklist_categories=("Cs",)), max_size=20)
JSON_VALUES = st.recursive(
    st.none() | st.booleans() | st.integers(-2**63, 2**63 - 1)
    | st.floats(allow_nan=False, allow_infinity=False) | TEXT,
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(TEXT, inner, max_size=4),
    max_leaves=12)


@settings(max_examples=150, deadline=None)
@given(values=st.dictionaries(TEXT, JSON_VALUES, min_size=1, max_size=4), ascii_only=st.booleans())
def test_attribute_values_of_any_json_come_back(tmp_path_factory, values, ascii_only):
    path = str(tmp_path_factory.mktemp("prop") / "j.log")
    with open(path, "w", encoding="utf-8") as f:
        f.write('{"op_code":0,"worker_id":"w","study_name":"s","directions":[1]}\n')
        f.write('{"op_code":2,"worker_id":"w","study_id":0,"user_attr_str":'
                + json.dumps(values, separators=(",", ":"), ensure_ascii=ascii_only) + "}\n")
    attrs = _volmera.JournalFileStorage(path).get_study(0).user_attrs
    # A string comes back decoded; any other value as the JSON text it was written in.
    assert attrs == {key: value if isinstance(value, str)
                     else json.dumps(value, separators=(",", ":"), ensure_ascii=ascii_only)
                     for key, value in values.items()}


@settings(max_examples=100, deadline=None)
@given(name=TEXT, key=TEXT, text=TEXT)
def test_lines_written_read_back_in_python(tmp_path_factory, name, key, text):
    path = str(tmp_path_factory.mktemp("prop") / "j.log")
    storage = _volmera.JournalFileStorage(path)
    study = storage.create_new_study(name, [MIN])
    storage.set_study_user_attrs(study.id, {key: text})
    lines = read_lines(path)
    assert dict(lines[0])["study_name"] == name
    assert dict(lines[1])["user_attr_str"] == [(key, text)]
    again = _volmera.JournalFileStorage(path)
    assert again.get_study(study.id).name == name
    assert again.get_study(study.id).user_attrs == {key: text}
