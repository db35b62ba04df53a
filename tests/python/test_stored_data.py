"""Stored data is input: journals, SQLite files and attributes written by
another tool give ordinary exceptions (subclasses of Exception) or are worked
with, through every consumer of the trials; they never crash the process nor
raise a BaseException that `except Exception` lets through.

Each run is a subprocess, so that a crash fails the test instead of pytest."""

import json
import subprocess
import sys
import textwrap

import pytest

from process_workers import python_env

TIMEOUT = 120


def run_child(script, *args):
    """Runs `script` after OUTCOME with `args`; returns what it printed, one
    JSON value per line. A crash or a hang fails the test."""
    code = textwrap.dedent(OUTCOME) + textwrap.dedent(script)
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], env=python_env(),
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert done.returncode == 0, f"exit {done.returncode}; last output {done.stdout[-300:]!r}; {done.stderr[-2000:]}"
    return [json.loads(line) for line in done.stdout.splitlines()]


# Prints how the call `fn` ended: ok, or the exception's class, whether it is
# an Exception, and its text.
OUTCOME = """
    import json, sys
    def outcome(label, fn):
        print(json.dumps({"start": label}), flush=True)
        try:
            fn()
            result = {"class": None}
        except BaseException as e:
            result = {"class": type(e).__qualname__, "exception": isinstance(e, Exception), "text": str(e)}
        result["label"] = label
        print(json.dumps(result), flush=True)
"""


# --- NSGA-II parent caches ------------------------------------------------------------

PARENT_CACHE_CHILD = """
    import sqlite3, volmera
    kind, path = sys.argv[1], sys.argv[2]
    key, deep = "NSGAIISampler:parent:1", "[" * 100000 + "]" * 100000
    storages = {"memory": volmera.InMemoryStorage, "journal": volmera.JournalFileStorage,
                "sqlite": volmera.SQLite3Storage}
    storage = storages[kind](path) if kind != "memory" else storages[kind]()
    sampler = lambda: volmera.NSGAIISampler(seed=0, population_size=2)
    study = volmera.create_study(study_name="s", storage=storage, sampler=sampler())
    objective = lambda t: t.suggest_float("x", 0, 1)
    study.optimize(objective, n_trials=2)
    if kind == "memory":
        storage.set_study_system_attrs(study._study_id, {key: deep})
    elif kind == "journal":
        # Another writer's record: the value is a JSON string, so the line
        # itself nests only two deep.
        with open(path, "a") as f:
            record = {"op_code": 3, "worker_id": "other", "study_id": study._study_id, "system_attr_str": {key: deep}}
            f.write(json.dumps(record) + "\\n")
    else:
        with sqlite3.connect(path) as conn:
            conn.execute("INSERT INTO study_system_attributes (study_id, key, value_json) VALUES (?, ?, ?)",
                         (study._study_id, key, deep))
    if kind != "memory":
        study = volmera.load_study("s", storages[kind](path), sampler=sampler())
    outcome("optimize", lambda: study.optimize(objective, n_trials=1))
"""


@pytest.mark.parametrize("kind", ["memory", "journal", "sqlite"])
def test_a_deeply_nested_parent_cache_gives_an_ordinary_exception(tmp_path, kind):
    path = tmp_path / ("s.db" if kind == "sqlite" else "s.log")
    start, result = run_child(PARENT_CACHE_CHILD, kind, path)
    assert start == {"start": "optimize"}
    assert (result["class"], result.get("exception")) == ("StorageInternalError", True)
    # The text quotes a bounded prefix, not the value.
    assert result["text"] == ('storage internal error: Invalid NSGA-II parent cache: nesting deeper than 128 '
                              'levels in "' + "[" * 64 + '"... (200000 bytes)')


# --- Deep distribution texts ----------------------------------------------------------

@pytest.mark.parametrize("template", [
    "{deep}",
    # Nested arrays among the choices were skipped as labels, so this one was
    # read as if it were a categorical of one choice.
    '{{"attributes":{{"choices":{deep}}},"name":"CategoricalDistribution"}}',
], ids=["bare", "among the choices"])
def test_a_deeply_nested_distribution_in_an_sqlite_file_gives_an_ordinary_exception(tmp_path, template):
    path = tmp_path / "s.db"
    script = """
        import sqlite3, volmera
        path, template = sys.argv[1], sys.argv[2]
        storage = volmera.SQLite3Storage(path)
        study = volmera.create_study(study_name="s", storage=storage)
        study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=1)
        with sqlite3.connect(path) as conn:
            text = template.format(deep="[" * 100000 + "]" * 100000)
            conn.execute("UPDATE trial_params SET distribution_json = ?", (text,))
        storage = volmera.SQLite3Storage(path)
        outcome("get_trials", lambda: storage.get_trials(study._study_id))
    """
    _, result = run_child(script, path, template)
    assert (result["class"], result.get("exception")) == ("StorageInternalError", True)
    assert result["text"].startswith('storage internal error: JSON serialization failed: nesting deeper than 128 '
                                     'levels in "')
    assert len(result["text"]) < 300


# --- Bad trials through every consumer ------------------------------------------------

FLOAT = {"attributes": {"high": 1.0, "log": False, "low": 0.0, "step": None}, "name": "FloatDistribution"}
INT = {"attributes": {"high": 5, "log": False, "low": 0, "step": 1}, "name": "IntDistribution"}
CATEGORICAL = {"attributes": {"choices": ["a", "b"]}, "name": "CategoricalDistribution"}
CATEGORICAL_OUT_OF_RANGE = "Internal representation of categorical value is out of range"


def bad_params(**changed):
    return lambda params, values: ({**params, **changed}, values)


# How every second trial (the best ones) is spoilt, as another tool could
# have written it.
BAD_TRIALS = {
    "categorical index at the number of choices": bad_params(c=2),
    "categorical index far beyond": bad_params(c=1e300),
    "float beyond its bounds": bad_params(x=5.0),
    "NaN float": bad_params(x="NaN"),
    "int beyond its bounds": bad_params(k=50),
    "fractional int": bad_params(k=2.5),
    "distribution without a value": lambda params, values: ({n: v for n, v in params.items() if n != "x"}, values),
    "more values than directions": lambda params, values: (params, values + [1.0]),
    "no values": lambda params, values: (params, []),
    "NaN value": lambda params, values: (params, ["NaN"]),
}


def write_bad_journal(path, spoil):
    """A study of 16 COMPLETE trials in generation 0 (so that NSGA-II takes
    parents from them); the even ones, which have the best values, spoilt."""
    records = [{"op_code": 0, "worker_id": "other", "study_name": "s", "directions": [1]}]
    distributions = {name: json.dumps(d) for name, d in (("c", CATEGORICAL), ("x", FLOAT), ("k", INT))}
    for i in range(16):
        params, values = {"c": i % 2, "x": i / 16, "k": i % 6}, [float(i if i % 2 else -i)]
        if i % 2 == 0:
            params, values = spoil(params, values)
        records.append({"op_code": 4, "worker_id": "other", "study_id": 0, "state": 1, "values": values,
                        "params": params, "distributions": distributions, "system_attrs": {"generation": "0"}})
    with open(path, "w") as f:
        f.writelines(json.dumps(record) + "\n" for record in records)


CONSUMERS_CHILD = """
    import shutil, volmera
    path = sys.argv[1]
    samplers = {
        "CmaEsSampler": lambda: volmera.CmaEsSampler(seed=0, popsize=2),
        "TPESampler": lambda: volmera.TPESampler(seed=0, n_startup_trials=2),
        "NSGAIISampler": lambda: volmera.NSGAIISampler(seed=0, population_size=4),
        "RandomSampler": lambda: volmera.RandomSampler(seed=0),
    }
    def objective(trial):
        trial.suggest_categorical("c", ["a", "b"])
        return trial.suggest_float("x", 0, 1) + trial.suggest_int("k", 0, 5)
    def study(sampler="RandomSampler"):
        # Each consumer gets its own copy: the samplers' trials change the file.
        copy = f"{path}.{sampler}"
        shutil.copyfile(path, copy)
        return volmera.load_study("s", volmera.JournalFileStorage(copy), sampler=samplers[sampler]())
    readers = {
        "get_param_importances": lambda: volmera.get_param_importances(study()),
        "best_trial": lambda: study().best_trial.params,
        "best_trials": lambda: [t.params for t in study().best_trials],
        "trials": lambda: [t.params for t in study().trials],
    }
    for name in samplers:
        outcome(name, lambda: study(name).optimize(objective, n_trials=8))
    for name, read in readers.items():
        outcome(name, read)
"""

CONSUMERS = ["CmaEsSampler", "TPESampler", "NSGAIISampler", "RandomSampler", "get_param_importances", "best_trial",
             "best_trials", "trials"]


@pytest.mark.parametrize("bad", BAD_TRIALS)
def test_bad_trials_give_every_consumer_an_ordinary_exception_or_work(tmp_path, bad):
    path = tmp_path / "bad.log"
    write_bad_journal(path, BAD_TRIALS[bad])
    results = {r["label"]: r for r in run_child(CONSUMERS_CHILD, path) if "label" in r}
    assert list(results) == CONSUMERS
    for consumer, result in results.items():
        assert result["class"] is None or result["exception"], (consumer, result)
    if bad.startswith("categorical"):
        # Importances fail as reading the trial does, with the same text.
        for consumer in ("get_param_importances", "trials"):
            assert (results[consumer]["class"], results[consumer]["text"]) == ("ValueError", CATEGORICAL_OUT_OF_RANGE)


# --- Journal lines of another writer: long texts, bytes that are not UTF-8 ------------

READ_JOURNAL_CHILD = """
    import warnings, volmera
    path = sys.argv[1]
    def read():
        storage = volmera.JournalFileStorage(path)
        trials = [(t.params, dict(t.user_attrs), str(t.datetime_start)) for t in volmera.load_study("s", storage).trials]
        print(json.dumps({"studies": [s.name for s in storage.get_studies()], "trials": trials}), flush=True)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        outcome("read", read)
    print(json.dumps({"warnings": [str(w.message) for w in caught]}))
"""


def read_spoilt_journal(tmp_path, spoilt):
    """Reads a journal of study "s" and its RUNNING trial 0, then the line
    `spoilt` (line 3) and a line that sets the trial's attribute "after";
    returns the read, the outcome and the warnings (None for what is absent)."""
    path = tmp_path / "spoilt.log"
    lines = [{"op_code": 0, "worker_id": "other", "study_name": "s", "directions": [1]},
             {"op_code": 4, "worker_id": "other", "study_id": 0},
             spoilt,
             {"op_code": 8, "worker_id": "other", "trial_id": 0, "user_attr_str": {"after": "1"}}]
    path.write_bytes(b"".join((line if isinstance(line, bytes) else json.dumps(line).encode()) + b"\n"
                              for line in lines))
    printed = run_child(READ_JOURNAL_CHILD, path)
    read = next((p for p in printed if "studies" in p), None)
    result = next(p for p in printed if "label" in p)
    return str(path), read, result, printed[-1]["warnings"]


LONG = 100_000


def quoted(c):
    """How an error text shows a stored text of LONG times `c`."""
    return '"' + c * 64 + f'"... ({LONG} bytes)'


SKIPPED = "journal file {path}, line 3: skipped a record of worker {worker} (op code {op}) that cannot be applied: "
# A long text in a line: the line, and the warning or the exception that tells of it.
LONG_TEXTS = {
    "a trial id": (b'{"op_code":4,"worker_id":"other","study_id":' + b"9" * LONG + b"}",
                   SKIPPED.format(path="{path}", worker="other", op=4) + "Failed to parse u32 value: " + quoted("9")),
    "a worker id": (b'{"op_code":4,"worker_id":"' + b"w" * LONG + b'","study_id":"zero"}',
                    SKIPPED.format(path="{path}", worker=quoted("w"), op=4) + 'Failed to parse u32 value: "zero"'),
    "an op code": (b'{"op_code":' + b"9" * LONG + b',"worker_id":"other"}',
                   "RuntimeError: Failed to create journal storage: StorageError: invalid value: integer " + quoted("9")
                   + ", expected i32 at line 1 column 12 (journal file {path}, line 3)"),
    "a distribution name": ({"op_code": 4, "worker_id": "other", "study_id": 0, "params": {"x": 0.5},
                             "distributions": {"x": json.dumps({"name": "N" * LONG, "attributes": {}})}},
                            SKIPPED.format(path="{path}", worker="other", op=4) + "Unknown distribution type: "
                            + quoted("N")),
    "a start time": ({"op_code": 4, "worker_id": "other", "study_id": 0, "datetime_start": "x" * LONG},
                     f"ValueError: Failed to parse datetime {quoted('x')}: ValueError: Invalid isoformat string: "
                     + quoted("x")),
}


@pytest.mark.parametrize("case", LONG_TEXTS)
def test_long_stored_texts_are_shown_by_a_bounded_prefix(tmp_path, case):
    line, expected = LONG_TEXTS[case]
    path, _, result, warnings = read_spoilt_journal(tmp_path, line)
    # An exception's text without the source location it ends with.
    told = warnings if result["class"] is None else [f'{result["class"]}: {result["text"]}'.split(" (at ")[0]]
    assert told == [expected.format(path=path)]


# Bytes that are not UTF-8 in each text a record carries: "@" marks them.
NOT_UTF8 = {
    "a parameter name": ({"op_code": 5, "worker_id": "other", "trial_id": 0, "param_name": "@", "param_value_internal": 0.5,
                          "distribution": json.dumps(FLOAT)}, b"\xff"),
    "a choice label": ({"op_code": 5, "worker_id": "other", "trial_id": 0, "param_name": "c", "param_value_internal": 0,
                        "distribution": json.dumps({**CATEGORICAL, "attributes": {"choices": ["a", "@"]}})},
                       b"\xed\xa0\x80"),  # a surrogate
    "an attribute key": ({"op_code": 8, "worker_id": "other", "trial_id": 0, "user_attr_str": {"@": "v"}},
                         b"\xc0\xaf"),  # overlong
    "an attribute value": ({"op_code": 8, "worker_id": "other", "trial_id": 0, "user_attr_str": {"k": "a@"}},
                           b"\xc3"),  # cut short
    "an attribute value that is not a string": (
        {"op_code": 9, "worker_id": "other", "trial_id": 0, "system_attr_str": {"k": ["@"]}}, b"\xf5\x80\x80\x80"),
    "a study name": ({"op_code": 0, "worker_id": "other", "study_name": "@", "directions": [1]}, b"\x80"),
    "a worker id": ({"op_code": 8, "worker_id": "w@", "trial_id": 0, "user_attr_str": {"k": "v"}}, b"\xff"),
}


@pytest.mark.parametrize("case", NOT_UTF8)
def test_records_of_others_with_text_that_is_not_utf8_are_skipped(tmp_path, case):
    record, bad = NOT_UTF8[case]
    line = json.dumps(record).encode()
    column = line.index(b"@") + 1
    path, read, result, warnings = read_spoilt_journal(tmp_path, line.replace(b"@", bad))
    assert result["class"] is None, result
    # The record is left out whole; the lines around it are applied.
    assert read == {"studies": ["s"], "trials": [[{}, {"after": "1"}, "None"]]}
    worker = '"w\\xff"' if case == "a worker id" else "other"
    assert warnings == [SKIPPED.format(path=path, worker=worker, op=record["op_code"])
                        + f"string is not valid UTF-8 at line 1 column {column}"]


def test_own_record_with_text_that_is_not_utf8_fails_naming_its_line(tmp_path):
    # Records of this worker are written by this process; one that is not
    # UTF-8 (here written in its name) fails the call that reads it.
    script = """
        import volmera
        path = sys.argv[1]
        storage = volmera.JournalFileStorage(path)
        volmera.create_study(study_name="s", storage=storage)
        worker = json.loads(open(path).readline())["worker_id"]
        line = b'{"op_code":2,"worker_id":"' + worker.encode() + b'","study_id":0,"user_attr_str":{"k":"\\xff"}}\\n'
        with open(path, "ab") as f:
            f.write(line)
        print(json.dumps({"column": line.index(b"\\xff") + 1}), flush=True)
        outcome("read", lambda: storage.get_trials(0))
        outcome("read again", lambda: storage.get_trials(0))
    """
    path = tmp_path / "own.log"
    written, _, result, _, again = run_child(script, path)
    assert (result["class"], result["text"]) == (
        "StorageInternalError", f"storage internal error: string is not valid UTF-8 at line 1 column "
                                f"{written['column']} (journal file {path}, line 2)")
    assert again["class"] is None
