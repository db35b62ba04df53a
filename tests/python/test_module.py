import importlib.util
import json
import os
import pathlib
import subprocess
import sys
import warnings
from concurrent.futures import ThreadPoolExecutor

import pytest

from process_workers import python_env


def test_exceptions_module_does_not_need_native_module(monkeypatch):
    import volmera

    monkeypatch.setitem(sys.modules, "_volmera", None)  # any import of it now fails
    path = pathlib.Path(volmera.__file__).with_name("exceptions.py")
    spec = importlib.util.spec_from_file_location("exceptions_alone", path)
    exceptions = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(exceptions)
    for name in ("TrialPruned", "TrialDiscarded", "DuplicatedStudyError",
                 "UpdateFinishedTrialError", "StorageInternalError"):
        cls = getattr(exceptions, name)
        assert issubclass(cls, Exception)
        assert str(cls("message")) == "message"


def test_package_reexports_module_names():
    import _volmera
    import volmera

    assert isinstance(_volmera.__all__, list)
    for name in _volmera.__all__:
        assert getattr(volmera, name) is getattr(_volmera, name)
    assert not hasattr(_volmera, "ToPythonStorage")


def test_engine_warnings_are_user_warnings_once_per_process(capfd):
    from _volmera import _testing

    with pytest.warns(UserWarning, match="^test_module: skipped a record$") as caught:
        _testing.warn_once("test_module: skipped a record")
        _testing.warn_once("test_module: skipped a record")
    assert len(caught) == 1
    # A thread that Python never sees reports on standard error instead.
    _testing.warn_once("test_module: from a native thread", from_native_thread=True)
    assert capfd.readouterr().err == "volmera: warning: test_module: from a native thread\n"


def test_nul_in_an_engine_warning_is_shown_escaped(capfd):
    from _volmera import _testing

    with pytest.warns(UserWarning) as caught:
        _testing.warn_once("test_module: key \0 of a record")
    assert [str(w.message) for w in caught] == ["test_module: key \\x00 of a record"]
    _testing.warn_once("test_module: key \0 from a native thread", from_native_thread=True)
    assert capfd.readouterr().err == "volmera: warning: test_module: key \\x00 from a native thread\n"


def test_engine_warnings_are_issued_once_the_storage_lock_is_released(tmp_path):
    import volmera

    path = str(tmp_path / "j.log")
    study = volmera.create_study(storage=volmera.JournalFileStorage(path))
    with open(path, "a") as f:  # a record of another writer that cannot be applied
        f.write(json.dumps({"op_code": 4, "worker_id": "other-worker", "study_id": 0, "state": 77}) + "\n")
    seen = []
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        # A display of warnings that reads the study, as a logging handler might.
        warnings.showwarning = lambda message, *args, **kwargs: seen.append((str(message), study.user_attrs))
        assert study.user_attrs == {}
    assert seen == [(f"journal file {path}, line 2: skipped a record of worker other-worker (op code 4) "
                     "that cannot be applied: Invalid trial state code: 77", {})]


# argv: set-up code, then an expression that six threads evaluate at once,
# the first use of something the module obtains from Python once.
FIRST_USE_WORKER = """
import sys, threading, volmera

class PythonSampler:
    support_joint_sampling = False
    def before_trial(self, ctx, storage): pass
    def sample_independent(self, ctx, storage, name, distribution): return 0.5
    def sample_joint(self, ctx, storage, search_space): return {}
    def after_trial(self, ctx, storage, state, values): pass

exec(sys.argv[1])
use = compile(sys.argv[2], "<use>", "eval")
started = threading.Barrier(6)
failures = []

def run():
    started.wait()
    try:
        eval(use)
    except BaseException as e:
        failures.append(repr(e))

threads = [threading.Thread(target=run) for _ in range(6)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
sys.exit("\\n".join(failures) or None)
"""

FIRST_USES = {
    "a Sequence that is no list or tuple as choices": (
        "study = volmera.create_study()",
        "study.optimize(lambda t: t.suggest_categorical('c', range(3)), n_trials=1)"),
    "a combining mark in a text form": (
        "s = volmera.PersistedStudy(1, 's', [], {'k': 'a\\u0301'})",
        "repr(s)"),
    "the storage view of a sampler written in Python": (
        "",
        "volmera.create_study(sampler=PythonSampler()).optimize(lambda t: t.suggest_float('x', 0, 1), n_trials=1)"),
}


@pytest.mark.parametrize("case", sorted(FIRST_USES))
def test_first_use_from_several_threads_in_a_fresh_interpreter(case):
    setup, use = FIRST_USES[case]

    def run(_):
        try:
            done = subprocess.run([sys.executable, "-c", FIRST_USE_WORKER, setup, use], env=python_env(),
                                  capture_output=True, text=True, timeout=30)
        except subprocess.TimeoutExpired:
            return "hung"
        return done.returncode and done.stderr[-300:]

    # A first use that deadlocks may still pass in a run: enough runs to
    # catch one that hangs one run in five.
    with ThreadPoolExecutor(max_workers=max(2, os.cpu_count() or 2)) as pool:
        failures = [f for f in pool.map(run, range(25)) if f]
    assert failures == []
