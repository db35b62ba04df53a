"""volmera.SQLite3Storage on its file: opening, the schema, rows written by
others (corrupt ones included), several processes on one file, and a process
killed in the middle of its writes."""

import gc
import math
import os
import random
import re
import sqlite3
import textwrap

import pytest

import _volmera
from _volmera import Distribution, StudyDirection, TrialState
from volmera import exceptions
from process_workers import run_together, run_until_killed

MIN = StudyDirection.MINIMIZE

TABLES = {
    "studies", "version_info", "study_directions", "trials", "alembic_version", "trial_heartbeats",
    "study_user_attributes", "study_system_attributes", "trial_user_attributes",
    "trial_system_attributes", "trial_params", "trial_intermediate_values", "trial_values",
}
NAMED_INDEXES = {
    "ix_studies_study_name", "trials_study_id_key", "trials_study_id_number_key",
    "trials_study_id_discarded_at_key",
}
TRIALS_COMMENT_LINES = [
    "\t-- Volmera-specific column; it is not part of Sorbell's SQLite schema.",
    "\t-- NULL means the trial is live. It hides the trial from reads and doubles as the",
    "\t-- synchronization cursor other processes use to pick up newly discarded trials.",
    "\t-- Stored as naive UTC, unlike datetime_start and datetime_complete above.",
]
APPLY_DISCARD_MESSAGE = (
    r"^StorageError: apply_discard requires the Volmera-specific `discarded_at` column on the "
    r"trials table\. Open the database with create_database enabled to add it\. "
    r"\(at volmera_storage/src/sqlite3:\d+\)$")


def connect(path):
    return sqlite3.connect(str(path), timeout=30)


def schema_objects(path, kind):
    with connect(path) as conn:
        return {name for (name,) in conn.execute(
            "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'", (kind,))}


def assert_file_is_sound(path):
    with connect(path) as conn:
        assert conn.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        assert conn.execute("PRAGMA foreign_key_check").fetchall() == []


def drop_discarded_at(path):
    """Turns a file of this system into one of the original schema, which has no discard column."""
    with connect(path) as conn:
        conn.execute("DROP INDEX trials_study_id_discarded_at_key")
        conn.execute("ALTER TABLE trials DROP COLUMN discarded_at")


# --- opening and the schema -----------------------------------------------------


def test_a_new_file_gets_the_whole_schema(tmp_path):
    path = tmp_path / "new.db"
    storage = _volmera.SQLite3Storage(str(path))
    assert storage.may_omit_trials() is False
    assert schema_objects(path, "table") == TABLES
    assert schema_objects(path, "index") == NAMED_INDEXES
    with connect(path) as conn:
        assert conn.execute("SELECT * FROM version_info").fetchall() == [(1, 12, "4.6.0.dev")]
        assert conn.execute("SELECT COUNT(*) FROM alembic_version").fetchone() == (0,)
        (trials_sql,) = conn.execute("SELECT sql FROM sqlite_master WHERE name = 'trials'").fetchone()
        columns = [row[1] for row in conn.execute("PRAGMA table_info(trials)")]
    lines = trials_sql.split("\n")
    position = lines.index(TRIALS_COMMENT_LINES[0])
    assert lines[position:position + 5] == TRIALS_COMMENT_LINES + ["\tdiscarded_at DATETIME,"]
    assert columns == ["trial_id", "number", "study_id", "state", "datetime_start", "datetime_complete",
                       "discarded_at"]


def test_opening_again_changes_nothing(tmp_path):
    path = tmp_path / "again.db"
    storage = _volmera.SQLite3Storage(str(path))
    storage.create_new_study("s", [MIN])
    with connect(path) as conn:
        before = conn.execute("SELECT type, name, sql FROM sqlite_master ORDER BY name").fetchall()
    again = _volmera.SQLite3Storage(str(path), create_database=True, apply_discard=True)
    with connect(path) as conn:
        assert conn.execute("SELECT type, name, sql FROM sqlite_master ORDER BY name").fetchall() == before
        assert conn.execute("SELECT * FROM version_info").fetchall() == [(1, 12, "4.6.0.dev")]
    assert [s.name for s in again.get_studies()] == ["s"]


def test_without_create_database_a_missing_file_is_refused_and_an_empty_one_kept(tmp_path):
    path = tmp_path / "bare.db"
    with pytest.raises(RuntimeError, match=(
            rf"^Failed to open the SQLite3 file: StorageError: Failed to open {re.escape(str(path))}: "
            r"no such file \(at volmera_storage/src/sqlite3:\d+\)$")):
        _volmera.SQLite3Storage(str(path), create_database=False)
    assert os.listdir(tmp_path) == []

    path.touch()
    storage = _volmera.SQLite3Storage(str(path), create_database=False)
    assert schema_objects(path, "table") == set()
    with pytest.raises(RuntimeError, match="^Failed to get studies: StorageError$"):
        storage.get_studies()
    with pytest.raises(exceptions.StorageInternalError, match="^storage internal error: Database query failed: "):
        storage.create_new_study("s", [MIN])


def test_apply_discard_needs_the_discard_column(tmp_path):
    path = tmp_path / "original.db"
    first = _volmera.SQLite3Storage(str(path))
    study = first.create_new_study("s", [MIN])
    trial = first.create_new_trial(study.id)
    del first
    drop_discarded_at(path)

    with pytest.raises(RuntimeError, match=APPLY_DISCARD_MESSAGE):
        _volmera.SQLite3Storage(str(path), create_database=False, apply_discard=True)
    # Without discards the original schema is used as it is.
    plain = _volmera.SQLite3Storage(str(path), create_database=False)
    assert [t.number for t in plain.get_trials(study.id)] == [0]
    assert "discarded_at" not in [row[1] for row in connect(path).execute("PRAGMA table_info(trials)")]

    upgraded = _volmera.SQLite3Storage(str(path), create_database=True, apply_discard=True)
    assert upgraded.may_omit_trials() is True
    with connect(path) as conn:
        assert conn.execute("SELECT discarded_at FROM trials").fetchall() == [(None,)]
        assert conn.execute("SELECT * FROM version_info").fetchall() == [(1, 12, "4.6.0.dev")]
    upgraded.discard_trials([trial._trial_id])
    assert upgraded.get_trials(study.id) == []


@pytest.mark.parametrize("prepare, message", [
    ("directory", r"^Failed to open the SQLite3 file: StorageError: Failed to open .*\(at volmera_storage/src/sqlite3:\d+\)$"),
    ("garbage", r"^Failed to open the SQLite3 file: StorageError: Failed to inspect trials schema: "),
    ("version_info_only", r"^Failed to create the database: StorageError: Failed to create trial lookup index: "),
    ("nul", r"^Failed to open the SQLite3 file: StorageError: Failed to open .*\\0.*NUL byte"),
])
def test_files_that_cannot_be_opened(tmp_path, prepare, message):
    path = str(tmp_path / "target.db")
    if prepare == "directory":
        os.mkdir(path)
    elif prepare == "garbage":
        with open(path, "wb") as f:
            f.write(b"this is not an SQLite database, only some bytes" * 100)
    elif prepare == "version_info_only":
        with connect(path) as conn:
            conn.execute("CREATE TABLE version_info (version_info_id INTEGER NOT NULL PRIMARY KEY)")
    elif prepare == "nul":
        path = path + "\0.other"
    with pytest.raises(RuntimeError, match=message):
        _volmera.SQLite3Storage(path)
    if prepare == "version_info_only":
        # The failed schema creation was rolled back.
        assert schema_objects(path, "table") == {"version_info"}
    if prepare == "nul":
        assert not os.path.exists(str(tmp_path / "target.db"))


# SQLite's error texts quote names read from the file: one that is not UTF-8,
# or a megabyte long, is shown by a bounded prefix of valid text.
@pytest.mark.parametrize("index_name, shown", [
    (b"ix\xff", r'"malformed database schema \(ix\\xff\)'),
    (b"i" * 1_000_000, r'"malformed database schema \(i{100,}"\.\.\. \(\d{7} bytes\) \(at '),
], ids=["not_utf8", "one_megabyte"])
def test_sqlite_texts_in_errors_are_bounded_and_valid(tmp_path, index_name, shown):
    path = tmp_path / "named.db"
    _volmera.SQLite3Storage(str(path))
    with connect(path) as conn:
        conn.execute("CREATE INDEX extra ON studies (study_name)")
        conn.execute("PRAGMA writable_schema = ON")
        conn.execute("UPDATE sqlite_master SET name = CAST(? AS TEXT) WHERE name = 'extra'", (index_name,))
    with pytest.raises(RuntimeError, match=(
            r"^Failed to open the SQLite3 file: StorageError: Failed to inspect trials schema: ")) as raised:
        _volmera.SQLite3Storage(str(path))
    text = str(raised.value)
    assert re.search(shown, text), text
    assert len(text) < 1000


@pytest.mark.parametrize("kwargs, param", [
    ({"file_path": b"x.db"}, "file_path"),
    ({"file_path": 3}, "file_path"),
    ({"file_path": "x.db", "create_database": 1}, "create_database"),
    ({"file_path": "x.db", "apply_discard": "yes"}, "apply_discard"),
])
def test_constructor_argument_types(tmp_path, monkeypatch, kwargs, param):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError, match=f"argument '{param}'"):
        _volmera.SQLite3Storage(**kwargs)
    assert not os.path.exists(tmp_path / "x.db")


def test_flags_are_keyword_only(tmp_path):
    with pytest.raises(TypeError):
        _volmera.SQLite3Storage(str(tmp_path / "x.db"), True)


# --- what the file keeps ----------------------------------------------------------


def test_everything_written_is_read_back_by_a_new_object(tmp_path):
    path = str(tmp_path / "keep.db")
    writer = _volmera.SQLite3Storage(path)
    study = writer.create_new_study("s", [MIN, StudyDirection.MAXIMIZE])
    writer.set_study_user_attrs(study.id, {"u": '"1"'})
    trial = writer.create_new_trial(study.id)._trial_id
    writer.set_trial_param(trial, "f", Distribution.float(0.0, 1.0, step=0.25), 0.5)
    writer.set_trial_param(trial, "c", Distribution.categorical(["a", 2, None]), 1)
    writer.set_trial_user_attrs(trial, {"k": "v"})
    writer.set_trial_intermediate_value(trial, 2, float("inf"))
    writer.set_trial_state_values(trial, TrialState.COMPLETE, [0.5, -1.0])
    written = writer.get_trial(trial)

    reader = _volmera.SQLite3Storage(path)
    read = reader.get_trial(trial)
    assert read.params == {"f": 0.5, "c": 2}
    assert read.values == [0.5, -1.0]
    assert read.intermediate_values == {2: math.inf}
    assert read.user_attrs.to_dict() == {"k": "v"}
    assert read.datetime_start == written.datetime_start
    assert read.datetime_complete == written.datetime_complete
    assert read.distributions["f"].to_dict() == written.distributions["f"].to_dict()
    assert reader.get_study(study.id).user_attrs == {"u": '"1"'}
    assert reader.get_category_labels(study.id, "c", 3) == ["a", 2, None]


def test_objects_on_one_file_see_each_others_writes(tmp_path):
    path = str(tmp_path / "shared.db")
    a = _volmera.SQLite3Storage(path)
    b = _volmera.SQLite3Storage(path)
    study = a.create_new_study("s", [MIN])
    first = a.create_new_trial(study.id)
    assert b.get_trials(study.id)[0].state == TrialState.RUNNING
    b.set_trial_state_values(first._trial_id, TrialState.COMPLETE, [3.0])
    second = b.create_new_trial(study.id)
    assert [(t.number, t.state) for t in a.get_trials(study.id)] == [
        (0, TrialState.COMPLETE), (1, TrialState.RUNNING)]
    assert second.number == 1
    assert a.create_new_trial(study.id).number == 2
    with pytest.raises(exceptions.DuplicatedStudyError):
        b.create_new_study("s", [MIN])


def test_discards_reach_other_objects(tmp_path):
    path = str(tmp_path / "discard.db")
    a = _volmera.SQLite3Storage(path, apply_discard=True)
    b = _volmera.SQLite3Storage(path, apply_discard=True)
    study = a.create_new_study("s", [MIN])
    ids = [a.create_new_trial(study.id)._trial_id for _ in range(3)]
    assert len(b.get_trials(study.id)) == 3
    a.discard_trials([ids[0], ids[2]])
    assert [t.number for t in b.get_trials(study.id)] == [1]
    with connect(path) as conn:
        assert conn.execute("SELECT COUNT(*) FROM trials WHERE discarded_at IS NOT NULL").fetchone() == (2,)


def test_handles_keep_the_storage_alive(tmp_path):
    storage = _volmera.SQLite3Storage(str(tmp_path / "alive.db"))
    study = storage.create_new_study("s", [MIN])
    trial_id = storage.create_new_trial(study.id)._trial_id
    storage.set_trial_param(trial_id, "x", Distribution.float(0.0, 1.0), 0.75)
    handle = storage.get_cached_trial(trial_id)
    del storage
    gc.collect()
    assert handle.params == {"x": 0.75}


def test_labels_are_recovered_from_the_distribution_json(tmp_path):
    path = str(tmp_path / "labels.db")
    writer = _volmera.SQLite3Storage(path)
    study = writer.create_new_study("s", [MIN])
    trial = writer.create_new_trial(study.id)._trial_id
    writer.set_trial_param(trial, "c", Distribution.categorical(["low", "high"]), 1)
    with connect(path) as conn:
        (json_text,) = conn.execute("SELECT distribution_json FROM trial_params").fetchone()
        conn.execute("DELETE FROM study_system_attributes")
    assert json_text == '{"attributes":{"choices":["low","high"]},"name":"CategoricalDistribution"}'
    reader = _volmera.SQLite3Storage(path)
    assert reader.get_trial(trial).params == {"c": "high"}
    assert reader.get_category_labels(study.id, "c", 2) == ["low", "high"]


@pytest.mark.parametrize("stored, given", [
    (["a", "b", "c"], ["a", "b"]),
    (["a", "b"], ["a", "b", "c"]),
    (["a", "b"], ["b", "a"]),
])
def test_labels_stored_by_another_object_cannot_change(tmp_path, stored, given):
    path = str(tmp_path / "labels.db")
    first = _volmera.SQLite3Storage(path)
    study = first.create_new_study("s", [MIN])
    first.set_category_labels(study.id, "c", stored)
    second = _volmera.SQLite3Storage(path)  # nothing cached yet
    with pytest.raises(ValueError, match=r"^Cannot overwrite category labels for parameter 'c'$"):
        second.set_category_labels(study.id, "c", given)
    second.set_category_labels(study.id, "c", stored)
    assert _volmera.SQLite3Storage(path).get_category_labels(study.id, "c", len(stored)) == stored


# --- rows written by others ----------------------------------------------------------


@pytest.fixture
def written(tmp_path):
    """A file with one study and one COMPLETE trial with a parameter and an intermediate value."""
    path = str(tmp_path / "corrupt.db")
    storage = _volmera.SQLite3Storage(path)
    study = storage.create_new_study("s", [MIN])
    trial = storage.create_new_trial(study.id)._trial_id
    storage.set_trial_param(trial, "x", Distribution.float(0.0, 1.0), 0.5)
    storage.set_trial_intermediate_value(trial, 0, 1.0)
    storage.set_trial_state_values(trial, TrialState.COMPLETE, [1.0])
    del storage
    return path, study.id, trial


TRIAL_CORRUPTIONS = [
    ("UPDATE trials SET state = 'DONE'", r"^storage internal error$"),
    ("UPDATE trials SET state = 'complete'", r"^storage internal error$"),
    ("UPDATE trials SET number = NULL", r"^storage internal error: Database query failed: "),
    ("UPDATE trials SET number = -5", r"^storage internal error: Database query failed: "),
    ("UPDATE trial_params SET distribution_json = '{'",
     r"^storage internal error: JSON serialization failed: "),
    ("UPDATE trial_params SET distribution_json = '{\"name\":\"Nope\",\"attributes\":{}}'",
     r"^storage internal error: JSON serialization failed: unknown distribution name 'Nope'$"),
    ("UPDATE trial_params SET distribution_json = '{\"name\":\"FloatDistribution\",\"attributes\":"
     "{\"low\":\"0\",\"high\":1,\"log\":false}}'",
     r"^storage internal error: JSON serialization failed: invalid 'low' value$"),
    ("UPDATE trial_params SET distribution_json = NULL", r"^storage internal error: Database query failed: "),
    ("UPDATE trial_intermediate_values SET intermediate_value = NULL",
     r"^storage internal error: Finite intermediate value is NULL$"),
    ("UPDATE trial_intermediate_values SET intermediate_value_type = 'finite'",
     r"^storage internal error: Invalid intermediate value type: finite$"),
    ("UPDATE trial_values SET value = 'abc'", r"^storage internal error: Database query failed: "),
    ("DELETE FROM trial_values", r"^storage internal error: Trial {trial} is COMPLETE but has no objective values$"),
    # Long texts are shown by a bounded prefix, whoever wrote the message.
    pytest.param("UPDATE trial_params SET distribution_json = '{\"name\":\"FloatDistribution\",\"attributes\":"
                 "{\"low\":" + "9" * 100_000 + ",\"high\":1,\"log\":false}}'",
                 r'^storage internal error: JSON serialization failed: \[json\.exception\.out_of_range\.406\] '
                 r'number overflow parsing "9{64}"\.\.\. \(100000 bytes\)$', id="a long number in the distribution"),
    pytest.param("UPDATE trial_params SET distribution_json = '{\"name\":\"" + "N" * 100_000 + "\",\"attributes\":{}}'",
                 r'^storage internal error: JSON serialization failed: unknown distribution name "N{64}"\.\.\. '
                 r'\(100000 bytes\)$', id="a long distribution name"),
    pytest.param(f"UPDATE trial_intermediate_values SET intermediate_value_type = '{'F' * 100_000}'",
                 r'^storage internal error: Invalid intermediate value type: "F{64}"\.\.\. \(100000 bytes\)$',
                 id="a long intermediate value type"),
]


@pytest.mark.parametrize("sql, message", TRIAL_CORRUPTIONS)
def test_corrupt_trial_rows_raise_storage_errors(written, sql, message):
    path, study_id, trial = written
    with connect(path) as conn:
        conn.execute(sql)
    storage = _volmera.SQLite3Storage(path)
    expected = message.replace("{trial}", str(trial))
    with pytest.raises(exceptions.StorageInternalError, match=expected):
        storage.get_trial(trial)
    with pytest.raises(exceptions.StorageInternalError, match=expected):
        storage.get_trials(study_id)
    # The storage stays usable for everything that does not read the row.
    assert storage.get_n_trials(study_id) == 1
    assert storage.create_new_study("other", [MIN]).name == "other"


# Numbers that would put a stored trial out of sight: each slot of the study's
# list holds one trial, and the reads ask for numbers from 0 up. Trials 1 to 4
# have the numbers 0 to 3.
SPOILT_NUMBERS = [
    ("UPDATE trials SET number = 0 WHERE trial_id = 2", "trials 1 and 2 of study 1 have the same number 0"),
    ("UPDATE trials SET number = 3 WHERE trial_id = 2", "trials 2 and 4 of study 1 have the same number 3"),
    ("UPDATE trials SET number = 3, discarded_at = '2024-01-01 00:00:00.000000' WHERE trial_id = 2",
     "trials 2 and 4 of study 1 have the same number 3"),
    ("UPDATE trials SET number = -1 WHERE trial_id = 2", "trial 2 of study 1 has the negative number -1"),
    ("UPDATE trials SET number = NULL WHERE trial_id = 3", "trial 3 of study 1 has no number"),
]


@pytest.mark.parametrize("apply_discard", [False, True])
@pytest.mark.parametrize("sql, message", SPOILT_NUMBERS)
def test_trials_out_of_their_places_are_refused_not_dropped(tmp_path, sql, message, apply_discard):
    path = str(tmp_path / "numbers.db")
    storage = _volmera.SQLite3Storage(path)
    study = storage.create_new_study("s", [MIN])
    for _ in range(4):
        storage.set_trial_state_values(storage.create_new_trial(study.id)._trial_id, TrialState.COMPLETE, [1.0])
    with connect(path) as conn:
        conn.execute(sql)
    storage = _volmera.SQLite3Storage(path, apply_discard=apply_discard)
    with pytest.raises(exceptions.StorageInternalError, match=f"^storage internal error: Database query failed: "
                                                              f"{re.escape(message)}$"):
        storage.get_trials(study.id)


@pytest.mark.parametrize("apply_discard", [False, True])
def test_a_number_beyond_the_study_is_refused_not_made_room_for(written, apply_discard):
    path, study_id, trial = written
    with connect(path) as conn:
        conn.execute("UPDATE trials SET number = 4000000000")
        if apply_discard:
            conn.execute("UPDATE trials SET discarded_at = '2024-01-01 00:00:00.000000'")
    storage = _volmera.SQLite3Storage(path, apply_discard=apply_discard)
    with pytest.raises(exceptions.StorageInternalError,
                       match=f"^storage internal error: Database query failed: trial {trial} has number "
                             f"4000000000, but study {study_id} holds 1 trials$"):
        storage.get_trials(study_id)
    # Not a MemoryError, and the storage lock is not left poisoned.
    assert storage.get_n_trials(study_id) == 1


def test_corrupt_directions_raise_storage_errors(written):
    path, study_id, _ = written
    with connect(path) as conn:
        conn.execute("UPDATE study_directions SET direction = 'minimize'")
    storage = _volmera.SQLite3Storage(path)
    with pytest.raises(RuntimeError, match="^Failed to get studies: StorageError$"):
        storage.get_studies()
    with pytest.raises(exceptions.StorageInternalError, match="^storage internal error$"):
        storage.get_study(study_id)


def test_a_bad_distribution_anywhere_fails_study_reads(written):
    path, study_id, _ = written
    with connect(path) as conn:
        conn.execute("UPDATE trial_params SET distribution_json = 'not json'")
    storage = _volmera.SQLite3Storage(path)
    with pytest.raises(RuntimeError, match="^Failed to get studies: StorageError$"):
        storage.get_studies()
    with pytest.raises(exceptions.StorageInternalError, match="^storage internal error: JSON serialization failed"):
        storage.get_study(study_id)


def test_a_bad_start_time_fails_only_its_reading(written):
    path, study_id, trial = written
    with connect(path) as conn:
        conn.execute("UPDATE trials SET datetime_start = 'yesterday'")
    storage = _volmera.SQLite3Storage(path)
    read = storage.get_trial(trial)
    assert read.values == [1.0]
    with pytest.raises(ValueError, match='^Failed to parse datetime "yesterday"'):
        read.datetime_start


# Cells whose bytes another tool wrote as TEXT without being UTF-8.
BAD_TEXT = [
    ("INSERT INTO trial_user_attributes (trial_id, key, value_json) VALUES ({trial}, 'k', CAST(X'22FF22' AS TEXT))",
     "trial_user_attributes.value_json", "trial"),
    ("UPDATE trial_params SET param_name = CAST(X'78C0' AS TEXT)", "trial_params.param_name", "trial"),
    ("UPDATE trial_params SET distribution_json = CAST(X'7BEDA0807D' AS TEXT)", "trial_params.distribution_json",
     "trial"),
    ("UPDATE studies SET study_name = CAST(X'73FF' AS TEXT)", "studies.study_name", "study"),
    ("INSERT INTO study_user_attributes (study_id, key, value_json) VALUES ({study}, CAST(X'6BF5' AS TEXT), '1')",
     "study_user_attributes.key", "study"),
]


@pytest.mark.parametrize("sql, column, owner", BAD_TEXT)
def test_text_that_is_not_utf8_names_its_record_and_column(written, sql, column, owner):
    path, study_id, trial = written
    with connect(path) as conn:
        conn.execute(sql.format(trial=trial, study=study_id))
    storage = _volmera.SQLite3Storage(path)
    record = f"{owner} {trial if owner == 'trial' else study_id}"
    expected = (f"^storage internal error: Database query failed: column {re.escape(column)} holds text that is not "
                f"valid UTF-8 \\({record}\\)$")
    with pytest.raises(exceptions.StorageInternalError, match=expected):
        storage.get_trial(trial)
    if owner == "study":
        with pytest.raises(exceptions.StorageInternalError, match=expected):
            storage.get_study(study_id)
    # Everything that does not read the cell still works.
    assert storage.get_n_trials(study_id) == 1
    assert storage.create_new_study("other", [MIN]).name == "other"


# --- several processes ---------------------------------------------------------------

# Each worker waits for the file `go`, then runs its trials on the study "shared".
WORKERS = {
    "storage methods": textwrap.dedent("""
        import os, sys, time
        import _volmera
        from _volmera import Distribution, TrialState

        path, go, n_trials = sys.argv[1], sys.argv[2], int(sys.argv[3])
        storage = _volmera.SQLite3Storage(path)
        (study_id,) = [s.id for s in storage.get_studies() if s.name == "shared"]
        while not os.path.exists(go):
            time.sleep(0.002)
        for i in range(n_trials):
            trial = storage.create_new_trial(study_id)
            storage.set_trial_param(trial._trial_id, "x", Distribution.float(0.0, 1.0), (i % 10) / 10)
            storage.set_trial_param(trial._trial_id, "n", Distribution.int(0, 9), i % 10)
            storage.set_trial_state_values(trial._trial_id, TrialState.COMPLETE,
                                           [(i % 10) / 10 + i % 10])
        """),
    "optimize": textwrap.dedent("""
        import os, sys, time
        import volmera

        path, go, n_trials = sys.argv[1], sys.argv[2], int(sys.argv[3])
        study = volmera.create_study(study_name="shared", storage=volmera.SQLite3Storage(path),
                                     sampler=volmera.RandomSampler(seed=os.getpid()), load_if_exists=True)
        while not os.path.exists(go):
            time.sleep(0.002)
        study.optimize(lambda t: t.suggest_float("x", 0.0, 1.0) + t.suggest_int("n", 0, 9), n_trials=n_trials)
        """),
}


@pytest.mark.parametrize("worker", sorted(WORKERS))
def test_processes_share_one_study_on_one_file(tmp_path, worker):
    n_processes, n_trials = 8, 100
    path = str(tmp_path / "multi.db")
    go = str(tmp_path / "go")
    study_id = _volmera.SQLite3Storage(path).create_new_study("shared", [MIN]).id
    run_together(WORKERS[worker], [path, go, str(n_trials)], n_processes, go)

    total = n_processes * n_trials
    assert_file_is_sound(path)
    with connect(path) as conn:
        rows = conn.execute("SELECT number, state FROM trials WHERE study_id = ? ORDER BY number",
                            (study_id,)).fetchall()
        assert [number for number, _ in rows] == list(range(total))
        assert {state for _, state in rows} == {"COMPLETE"}
        assert conn.execute("SELECT COUNT(*) FROM trial_values").fetchone() == (total,)
        assert conn.execute("SELECT COUNT(*) FROM trial_params").fetchone() == (2 * total,)
    trials = _volmera.SQLite3Storage(path).get_trials(study_id)
    assert [t.number for t in trials] == list(range(total))
    # Each trial's value comes from its own parameters: no write landed on another trial.
    for t in trials:
        assert t.state == TrialState.COMPLETE
        assert t.values == [pytest.approx(t.params["x"] + t.params["n"])]


def test_optimize_with_a_categorical_parameter(tmp_path):
    import volmera
    storage = volmera.SQLite3Storage(str(tmp_path / "categorical.db"))
    study = volmera.create_study(storage=storage, sampler=volmera.RandomSampler(seed=1))
    study.optimize(lambda t: len(t.suggest_categorical("c", ["a", "bb"])), n_trials=3)
    assert len(study.trials) == 3


# Each killed worker prints the number of every trial it has told, as soon as
# the telling returned, and runs until it is killed.
KILLED_WORKERS = {
    "storage methods": textwrap.dedent("""
        import sys
        import _volmera
        from _volmera import Distribution, TrialState

        storage = _volmera.SQLite3Storage(sys.argv[1])
        (study_id,) = [s.id for s in storage.get_studies() if s.name == "killed"]
        while True:
            trial = storage.create_new_trial(study_id)
            storage.set_trial_param(trial._trial_id, "x", Distribution.float(0.0, 1.0), 0.5)
            storage.set_trial_user_attrs(trial._trial_id, {"pid": "1"})
            storage.set_trial_state_values(trial._trial_id, TrialState.COMPLETE, [0.5])
            print(trial.number, flush=True)
        """),
    "optimize": textwrap.dedent("""
        import sys
        import volmera

        study = volmera.create_study(study_name="killed", storage=volmera.SQLite3Storage(sys.argv[1]),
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
        """),
}


@pytest.mark.parametrize("worker", sorted(KILLED_WORKERS))
def test_a_process_killed_mid_run_loses_nothing_it_told(tmp_path, worker):
    path = str(tmp_path / "killed.db")
    study_id = _volmera.SQLite3Storage(path).create_new_study("killed", [MIN]).id
    rng = random.Random(7)
    told = []
    for _ in range(3):
        run_until_killed(KILLED_WORKERS[worker], path, told, len(told) + rng.randint(10, 40), rng)

        assert_file_is_sound(path)
        storage = _volmera.SQLite3Storage(path)
        trials = storage.get_trials(study_id)
        # Numbers stay dense: a trial whose creation was cut off left no row.
        assert [t.number for t in trials] == list(range(len(trials)))
        by_number = {t.number: t for t in trials}
        for number in told:
            trial = by_number[number]
            assert trial.state == TrialState.COMPLETE
            assert trial.values == [0.5]
            assert trial.params == {"x": 0.5}
            assert trial.user_attrs.to_dict() == {"pid": "1"}
        # At most the trial in progress at the kill is left unfinished.
        assert sum(t.state == TrialState.RUNNING for t in trials) <= 3
    assert len(told) >= 30
