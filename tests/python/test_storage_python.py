"""Storages written in Python: the references native objects hold to Python
objects, and calls that come back into the storage they are serving."""

import datetime
import gc
import os
import subprocess
import sys
import threading
import types
import weakref

import pytest

import _volmera
import volmera
from _volmera import _testing
from python_storages import CountingStorage, DictBackend, DictBackendWithDiff
from volmera import TrialState

REENTRY = ("Failed to acquire the storage guard: re-entrant call: this thread already holds the lock "
           "(a storage or queue method called back into its own storage or queue)")


class Token:
    pass


def test_reference_dropped_without_the_interpreter_lock_waits_for_the_next_entry():
    token = Token()
    gone = weakref.ref(token)
    before = sys.getrefcount(token)
    _testing.drain_pending_releases()
    _testing.drop_ref_without_gil(token)
    # Dropped on a thread without the lock: nothing released yet.
    assert _testing.pending_release_count() == 1
    assert sys.getrefcount(token) == before + 1
    _testing.drain_pending_releases()
    assert _testing.pending_release_count() == 0
    assert sys.getrefcount(token) == before
    del token
    gc.collect()
    assert gone() is None


def test_many_references_dropped_without_the_lock_are_all_released():
    tokens = [Token() for _ in range(50)]
    refs = [weakref.ref(t) for t in tokens]
    for t in tokens:
        _testing.drop_ref_without_gil(t)
    del tokens, t
    _testing.drain_pending_releases()
    gc.collect()
    assert all(r() is None for r in refs)


RE_ENTRY_CAUSE = "re-entrant call: this thread already holds the lock"


# Each path reports through its own established error text; those that show
# the cause show the re-entry.
@pytest.mark.parametrize("call_back, text", [
    pytest.param(lambda study, storage: study.trials, RE_ENTRY_CAUSE, id="study.trials"),
    pytest.param(lambda study, storage: study.best_trial, "Failed to get the best trial: StorageError",
                 id="study.best_trial"),
    pytest.param(lambda study, storage: storage.get_trials(study._study_id), RE_ENTRY_CAUSE,
                 id="storage.get_trials"),
    pytest.param(lambda study, storage: study.ask(), RE_ENTRY_CAUSE, id="study.ask"),
    pytest.param(lambda study, storage: study.optimize(lambda t: 1.0, n_trials=1), RE_ENTRY_CAUSE,
                 id="study.optimize"),
])
def test_call_back_into_a_held_storage_raises_instead_of_hanging(call_back, text):
    storage = _volmera.InMemoryStorage()
    study = volmera.create_study(storage=storage)
    study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=1)
    with pytest.raises(RuntimeError) as info:
        _testing.call_under_storage_lock(storage, lambda: call_back(study, storage))
    assert text in str(info.value)
    # The storage is neither poisoned nor left held.
    assert len(study.trials) == 1


def test_call_back_through_the_storage_binding_gives_the_re_entry_text():
    storage = _volmera.InMemoryStorage()
    study_id = storage.create_new_study("s", [volmera.StudyDirection.MINIMIZE]).id
    with pytest.raises(RuntimeError) as info:
        _testing.call_under_storage_lock(storage, lambda: storage.get_n_trials(study_id))
    assert str(info.value) == REENTRY
    assert storage.get_n_trials(study_id) == 0


# ---- storages written in Python: ToQuarnStorage -------------------------------

MIN = volmera.StudyDirection.MINIMIZE


def objective(trial):
    x = trial.suggest_float("x", -5, 5)
    n = trial.suggest_int("n", 0, 4)
    c = trial.suggest_categorical("c", ["a", "b", None])
    if n == 4:
        raise volmera.exceptions.TrialPruned()
    if n == 3 and x > 4:
        raise ValueError("failed on purpose")
    trial.set_user_attr("n", str(n))
    return x * x + n + (c == "a")


def assert_same_best(study, inner):
    complete = [t for t in inner.get_trials(study._study_id) if t.state == TrialState.COMPLETE]
    best = min(complete, key=lambda t: t.value)
    assert (study.best_trial.number, study.best_trial.value, study.best_trial.params) == (
        best.number, best.value, best.params)


@pytest.mark.parametrize("seeded", [True, False], ids=["random", "tpe"])
def test_python_storage_under_optimize_holds_every_trial(seeded):
    storage = CountingStorage()
    kwargs = {"sampler": volmera.RandomSampler(seed=3)} if seeded else {}
    study = volmera.create_study(storage=storage, **kwargs)
    study.optimize(objective, n_trials=40, catch=(ValueError,))
    inner_trials = storage.inner.get_trials(study._study_id)
    assert [t.number for t in inner_trials] == list(range(40))
    assert [(t.state, t.params, t.user_attrs) for t in inner_trials] == [
        (t.state, t.params, t.user_attrs) for t in study.trials]
    assert_same_best(study, storage.inner)
    assert storage.calls["create_new_trial"] == 40
    assert storage.calls["set_trial_state_values"] == 40


def test_to_quarn_storage_class_is_used_as_it_is():
    storage = CountingStorage()
    adapter = volmera.ToQuarnStorage(storage)
    assert [m for m in dir(adapter) if not m.startswith("_")] == ["get_n_trials", "get_trials"]
    study = volmera.create_study(storage=adapter, study_name="s")
    study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=5)
    # The study runs on this adapter, not on a second one wrapped around it.
    assert storage.calls["get_studies"] == 1
    assert [t.number for t in adapter.get_trials(study._study_id)] == list(range(5))
    assert adapter.get_n_trials(study._study_id, states=[TrialState.COMPLETE]) == 5
    assert len(volmera.load_study("s", adapter).trials) == 5
    assert storage.inner.get_n_trials(study._study_id) == 5


def test_to_quarn_storage_refuses_a_study_list_that_is_not_a_list():
    class TupleStudies(CountingStorage):
        def get_studies(self):
            return tuple(self.inner.get_studies())

    with pytest.raises(volmera.exceptions.StorageInternalError) as info:
        volmera.ToQuarnStorage(TupleStudies())
    assert str(info.value) == "storage internal error: RuntimeError: studies must be a list"


class DuplicatedStudyError(Exception):
    """Not the library's class: only the name counts."""


class NoName(type):
    @property
    def __name__(cls):
        raise RuntimeError("no name")


class Nameless(Exception, metaclass=NoName):
    """An exception whose type's name cannot be read."""


class NotDuplicated(volmera.exceptions.DuplicatedStudyError):
    """The library's class under another name."""


@pytest.mark.parametrize("raised, expected, text", [
    (DuplicatedStudyError("taken"), volmera.exceptions.DuplicatedStudyError, "Duplicate study name"),
    (KeyError("k"), volmera.exceptions.StorageInternalError, "storage internal error: KeyError: 'k'"),
    (NotDuplicated("n"), volmera.exceptions.StorageInternalError, "storage internal error: NotDuplicated: n"),
    (ValueError("bad"), volmera.exceptions.StorageInternalError, "storage internal error: ValueError: bad"),
    (Nameless("boom"), volmera.exceptions.StorageInternalError,
     "storage internal error: Nameless: boom; failed to inspect Python exception type: RuntimeError: no name"),
])
def test_python_storage_errors_map_by_type_name(raised, expected, text):
    class Failing(CountingStorage):
        def create_new_study(self, name, directions):
            raise raised

    with pytest.raises(expected) as info:
        volmera.create_study(storage=Failing())
    assert str(info.value) == text


class Listing(CountingStorage):
    """Lists trials in an order of its own and may leave numbers out."""

    order = None
    hidden = ()

    def get_trials(self, study_id):
        trials = [t for t in self.inner.get_trials(study_id) if t.number not in self.hidden]
        return trials if self.order is None else [trials[i] for i in self.order]


def new_study_with_trials(inner, n, name="s"):
    study_id = inner.create_new_study(name, [MIN]).id
    for _ in range(n):
        inner.create_new_trial(study_id)
    return study_id


def test_sync_puts_trials_in_number_order():
    storage = Listing()
    study_id = new_study_with_trials(storage.inner, 3)
    storage.order = [2, 0, 1]
    assert [t.number for t in volmera.ToQuarnStorage(storage).get_trials(study_id)] == [0, 1, 2]


def test_sync_refuses_a_number_reused_with_another_id():
    storage = Listing()
    study_id = new_study_with_trials(storage.inner, 2)
    adapter = volmera.ToQuarnStorage(storage)
    assert [t._trial_id for t in adapter.get_trials(study_id)] == [0, 1]
    # Another storage behind the same object: number 1 now has the id 2.
    storage.inner = volmera.InMemoryStorage()
    new_study_with_trials(storage.inner, 1)
    new_study_with_trials(storage.inner, 1, name="other")
    storage.inner.create_new_trial(study_id)
    with pytest.raises(volmera.exceptions.StorageInternalError) as info:
        adapter.get_trials(study_id)
    assert str(info.value) == "storage internal error"


def test_numbers_left_out_become_empty_slots_and_may_turn_up_later():
    storage = Listing()
    study_id = new_study_with_trials(storage.inner, 4)
    storage.hidden = {1, 2}  # discarded trials the storage leaves out
    adapter = volmera.ToQuarnStorage(storage)
    assert [t.number for t in adapter.get_trials(study_id)] == [0, 3]
    storage.hidden = {2}
    assert [t.number for t in adapter.get_trials(study_id)] == [0, 1, 3]
    study = volmera.load_study("s", adapter)
    assert [t.number for t in study.trials] == [0, 1, 3]
    # New trials take the next number after all of them.
    assert study.ask().number == 4


class Scripted:
    """A Python storage of one study whose trial list the test writes."""

    FLOAT = volmera.Distribution.float(0, 1)

    def __init__(self):
        self.trials = []
        self.study = types.SimpleNamespace(id=0, name="s", directions=[MIN], user_attrs={}, system_attrs={})

    def get_studies(self):
        return [self.study]

    def get_study(self, study_id):
        return self.study

    def get_trials(self, study_id):
        return list(self.trials)

    @classmethod
    def trial(cls, number, state=TrialState.RUNNING, values=None, params=(), start=None, complete=None, user=()):
        params = dict(params)
        return types.SimpleNamespace(
            id=number, number=number, state=state, values=values, datetime_start=start, datetime_complete=complete,
            internal_params=params, distributions={name: cls.FLOAT for name in params}, user_attrs=dict(user),
            system_attrs={})


def test_sync_copies_unfinished_trials_and_only_the_date_times_of_finished_ones():
    early, late = datetime.datetime(2020, 1, 1, 0, 0), datetime.datetime(2020, 1, 1, 0, 1)
    storage = Scripted()
    storage.trials = [Scripted.trial(0, params={"x": 0.5}), Scripted.trial(1, state=TrialState.WAITING)]
    adapter = volmera.ToQuarnStorage(storage)

    def mirrored():
        return [(t.state, t.values, t.params, t.user_attrs, t.datetime_start, t.datetime_complete)
                for t in adapter.get_trials(0)]

    assert mirrored() == [(TrialState.RUNNING, None, {"x": 0.5}, {}, None, None),
                          (TrialState.WAITING, None, {}, {}, None, None)]
    # An unfinished copy takes the state, values, new parameters, attributes
    # and date-times; the value of a parameter it holds already stays.
    storage.trials = [
        Scripted.trial(0, TrialState.COMPLETE, [1.0], {"x": 0.9, "y": 0.1}, early, late, {"a": "1"}),
        Scripted.trial(1, TrialState.RUNNING, start=early)]
    assert mirrored() == [(TrialState.COMPLETE, [1.0], {"x": 0.5, "y": 0.1}, {"a": "1"}, early, late),
                          (TrialState.RUNNING, None, {}, {}, early, None)]
    # A finished copy takes the date-times alone.
    storage.trials = [
        Scripted.trial(0, TrialState.COMPLETE, [5.0], {"x": 0.9, "y": 0.1, "z": 0.3}, late, late, {"b": "2"}),
        Scripted.trial(1, TrialState.RUNNING, start=early)]
    assert mirrored()[0] == (TrialState.COMPLETE, [1.0], {"x": 0.5, "y": 0.1}, {"a": "1"}, late, late)


def test_a_study_deleted_and_created_again_elsewhere_is_followed():
    storage = CountingStorage()
    study = volmera.create_study(storage=storage, study_name="s")
    study.optimize(lambda t: 1.0, n_trials=2)
    # Another process deletes the study and makes a new one of the same name.
    storage.inner.delete_study(study._study_id)
    storage.inner.create_new_study("placeholder", [MIN])
    fresh_id = storage.inner.create_new_study("s", [MIN]).id
    assert fresh_id != study._study_id
    again = volmera.create_study(storage=study._storage, study_name="s", load_if_exists=True)
    assert again._study_id == fresh_id
    assert again.trials == []
    assert again.ask().number == 0


class Views:
    """Every storage operation over the adapter of a volmera.ToQuarnStorage."""

    @staticmethod
    def of(adapter):
        return _testing.storage_view(adapter)


def test_state_written_for_a_trial_the_mirror_lacks_succeeds_after_one_resync():
    storage = CountingStorage()
    study_id = new_study_with_trials(storage.inner, 0)
    view = Views.of(volmera.ToQuarnStorage(storage))
    other = storage.inner.create_new_trial(study_id)  # made by another handle of the storage
    view.set_trial_state_values(other._trial_id, TrialState.COMPLETE, [1.5])
    assert storage.calls["set_trial_state_values"] == 1
    written = view.get_cached_trial(other._trial_id)
    assert (written.state, written.values) == (TrialState.COMPLETE, [1.5])
    # A different state on a trial that is finished is still refused.
    # Python refuses a different state for the finished trial (any exception
    # but DuplicatedStudyError is a storage error here).
    with pytest.raises(volmera.exceptions.StorageInternalError, match="UpdateFinishedTrialError"):
        view.set_trial_state_values(other._trial_id, TrialState.FAIL)


def test_adapter_operations_follow_the_python_object():
    storage = CountingStorage()
    view = Views.of(volmera.ToQuarnStorage(storage))
    study = view.create_new_study("s", [MIN])
    trial = view.create_new_trial(study.id)
    view.set_category_labels(study.id, "c", ["u", "v"])
    view.set_trial_param(trial._trial_id, "c", volmera.Distribution.categorical(["u", "v"]), 1.0)
    assert storage.inner.get_trial(trial._trial_id).params == {"c": "v"}
    view.set_trial_user_attrs(trial._trial_id, {"k": "v"})
    assert storage.inner.get_trial(trial._trial_id).user_attrs == {"k": "v"}
    view.set_trial_intermediate_value(trial._trial_id, 3, 0.5)
    assert storage.inner.get_trial(trial._trial_id).intermediate_values == {3: 0.5}
    # Study attributes: the system call comes first, also with an empty dict.
    view.set_study_user_attrs(study.id, {"a": "b"})
    assert storage.calls["set_study_system_attrs"] == 1 and storage.calls["set_study_user_attrs"] == 1
    assert view.get_study_user_attr(study.id, "a") == "b"
    # get_cached_trial never calls Python: a trial made elsewhere is unknown until a sync.
    elsewhere = storage.inner.create_new_trial(study.id)
    with pytest.raises(KeyError):
        view.get_cached_trial(elsewhere._trial_id)
    assert view.get_trial(elsewhere._trial_id).number == 1
    assert view.get_cached_trial(elsewhere._trial_id).number == 1
    # Discards go to Python alone; get_n_trials asks Python with the id as given.
    view.discard_trials([elsewhere._trial_id])
    assert storage.calls["discard_trials"] == 1
    assert view.get_n_trials(study.id, states=[TrialState.RUNNING]) == 2
    with pytest.raises(volmera.exceptions.StorageInternalError, match="KeyError: 'Study not found'"):
        view.get_n_trials(99)
    view.delete_study(study.id)
    assert storage.inner.get_studies() == [] and view.get_studies() == []


@pytest.mark.parametrize("answer", [None, 1, "yes", "missing", "raises"])
def test_may_omit_trials_is_false_unless_python_says_true(answer):
    class Storage(CountingStorage):
        def may_omit_trials(self):
            if answer == "raises":
                raise RuntimeError("no")
            return answer

    storage = Storage()
    if answer == "missing":
        storage = CountingStorage()
        storage.inner = types_without_may_omit()
    assert Views.of(volmera.ToQuarnStorage(storage)).may_omit_trials() is False


def types_without_may_omit():
    class Inner:
        def __init__(self):
            self.inner = volmera.InMemoryStorage()

        def __getattr__(self, name):
            if name == "may_omit_trials":
                raise AttributeError(name)
            return getattr(self.inner, name)

    return Inner()


@pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit])
def test_interrupt_in_a_python_storage_comes_out_of_the_call_that_met_it(exception):
    # Once each: the call after the interrupted one answers normally, so
    # nothing was left for a later call (or the interpreter) to raise.
    class Interrupting(CountingStorage):
        raised = False

        def may_omit_trials(self):
            if not Interrupting.raised:
                Interrupting.raised = True
                raise exception("may_omit_trials")
            return True

    view = Views.of(volmera.ToQuarnStorage(Interrupting()))
    with pytest.raises(exception, match="^may_omit_trials$"):
        view.may_omit_trials()
    assert view.may_omit_trials() is True

    class InterruptingBackend(DictBackend):
        def may_omit_trials(self):
            raise exception("backend may_omit_trials")

    with pytest.raises(exception, match="^backend may_omit_trials$"):
        volmera.CachedStorage(InterruptingBackend())
    assert Views.of(volmera.CachedStorage(DictBackend())).may_omit_trials() is False

    class InterruptingCreate(CountingStorage):
        def create_new_study(self, *args):
            raise exception("create_new_study")

    view = Views.of(volmera.ToQuarnStorage(InterruptingCreate()))
    with pytest.raises(exception, match="^create_new_study$"):
        view.create_new_study("s", [MIN])
    assert view.get_studies() == []


def test_threads_optimizing_over_a_python_storage_finish():
    storage = CountingStorage()
    study = volmera.create_study(storage=storage, sampler=volmera.RandomSampler(seed=1))
    start = threading.Barrier(4)
    errors = []

    def run():
        try:
            start.wait()
            study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=25)
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "deadlock"
    assert errors == []
    assert storage.inner.get_n_trials(study._study_id, states=[TrialState.COMPLETE]) == 100
    assert sorted(t.number for t in study.trials) == list(range(100))


class CallingBack(CountingStorage):
    """Calls back into its own storage from inside get_trials."""

    call_back = None

    def get_trials(self, study_id):
        if self.call_back is not None:
            self.call_back()
        return self.inner.get_trials(study_id)


@pytest.mark.parametrize("through", ["study", "adapter"])
def test_python_storage_calling_back_into_itself_raises(through):
    storage = CallingBack()
    adapter = volmera.ToQuarnStorage(storage)
    study = volmera.create_study(storage=adapter)
    if through == "study":
        storage.call_back = lambda: study.trials
    else:
        storage.call_back = lambda: adapter.get_n_trials(study._study_id)
    with pytest.raises(volmera.exceptions.StorageInternalError) as info:
        study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=1)
    assert "RuntimeError: Failed to " in str(info.value)
    assert "re-entrant call: this thread already holds the lock" in str(info.value)
    storage.call_back = None
    study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=1)  # not poisoned, not held
    assert study.trials[-1].state == TrialState.COMPLETE


# ---- volmera.CachedStorage over a backend written in Python ------------------

@pytest.mark.parametrize("backend_class", [DictBackend, DictBackendWithDiff], ids=["full", "diff"])
def test_cached_storage_over_a_dict_backend_under_tpe(backend_class):
    backend = backend_class()
    storage = volmera.CachedStorage(backend)
    study = volmera.create_study(storage=storage)
    study.optimize(objective, n_trials=40, catch=(ValueError,))
    held = [backend.trials[i] for i in backend.trials_of[study._study_id]]
    assert [(t.number, t.state) for t in held] == [(t.number, t.state) for t in study.trials]
    complete = [t for t in held if t.state == TrialState.COMPLETE]
    best = min(complete, key=lambda t: t.values[0])
    assert (study.best_trial.number, study.best_trial.value) == (best.number, best.values[0])
    # Reads go through the diff method when there is one, else through get_trials.
    assert (backend.calls["get_trials_diff"] > 0) == (backend_class is DictBackendWithDiff)
    assert (backend.calls["get_trials"] > 0) == (backend_class is DictBackend)
    # A second storage over the same backend sees every trial.
    assert len(volmera.load_study(study.study_name, volmera.CachedStorage(backend)).trials) == 40


def named(name, base=Exception):
    return type(name, (base,), {})


@pytest.mark.parametrize("raised, expected, text", [
    (named("UpdateFinishedTrialError")("x"), volmera.exceptions.UpdateFinishedTrialError, "Trial already finished"),
    (named("DuplicatedStudyError")("x"), volmera.exceptions.DuplicatedStudyError, "Duplicate study name"),
    (KeyError("x"), KeyError, "'Attribute not found'"),
    (named("StudyNotFoundError")("x"), KeyError, "'Study not found'"),
    (named("TrialNotFoundError")("x"), KeyError, "'Trial not found'"),
    (named("MissingKey", KeyError)("x"), volmera.exceptions.StorageInternalError,
     "storage internal error: MissingKey: 'x'"),
])
def test_cached_backend_errors_map_by_type_name(raised, expected, text):
    class Failing(DictBackend):
        def get_study_user_attr(self, study_id, key):
            raise raised

    storage = volmera.CachedStorage(Failing())
    study_id = storage.create_new_study("s", [MIN]).id
    with pytest.raises(expected) as info:
        storage.get_study_user_attr(study_id, "k")
    assert str(info.value) == text


def test_cached_backend_falls_back_on_required_methods():
    backend = DictBackend()
    storage = volmera.CachedStorage(backend)
    study_id = storage.create_new_study("s", [MIN]).id
    # Attributes: only the non-empty half is sent; read back through get_study.
    storage.set_study_user_attrs(study_id, {"a": "b"})
    assert (backend.calls["set_study_user_attrs"], backend.calls["set_study_system_attrs"]) == (1, 0)
    assert storage.get_study_user_attr(study_id, "a") == "b"
    with pytest.raises(KeyError, match="Attribute not found"):
        storage.get_study_user_attr(study_id, "missing")
    # Intermediate values: one call per step without the batch method.
    trial_id = storage.create_new_trial(study_id)._trial_id
    storage.set_trial_intermediate_value(trial_id, 1, 0.5)
    assert backend.calls["set_trial_intermediate_value"] == 1
    assert backend.trials[trial_id].intermediate_values == {1: 0.5}
    # Categorical labels come from the study's attributes.
    storage.set_trial_param(trial_id, "c", volmera.Distribution.categorical(["u", "v"]), 1.0)
    assert backend.trials[trial_id].distributions["c"].to_dict()["choices"] == ["u", "v"]


def test_cached_backend_uses_optional_methods_when_present():
    class Batched(DictBackend):
        def set_trial_intermediate_values(self, trial_id, values):
            self._running(trial_id).intermediate_values.update(values)

        def get_study_user_attr(self, study_id, key):
            return "from getter"

        def get_category_labels(self, study_id, name, cardinality):
            return ["p", "q"]

    backend = Batched()
    storage = volmera.CachedStorage(backend)
    study_id = storage.create_new_study("s", [MIN]).id
    assert storage.get_study_user_attr(study_id, "anything") == "from getter"
    trial_id = storage.create_new_trial(study_id)._trial_id
    storage.set_trial_intermediate_value(trial_id, 2, 1.5)
    assert backend.calls["set_trial_intermediate_values"] == 1
    assert backend.calls["set_trial_intermediate_value"] == 0
    storage.set_trial_param(trial_id, "c", volmera.Distribution.categorical(["u", "v"]), 0.0)
    assert backend.trials[trial_id].distributions["c"].to_dict()["choices"] == ["p", "q"]


class WholeDiff(DictBackend):
    """A diff method that answers with every trial, asked or not."""

    def get_trials_diff(self, study_id, numbers, last_number):
        return self.get_trials(study_id)


@pytest.mark.parametrize("backend_class, refreshed", [(DictBackend, "1"), (WholeDiff, "0,1,2")],
                         ids=["get_trials", "diff"])
def test_cached_backend_refresh_takes_unfinished_and_newer_trials(backend_class, refreshed):
    backend = backend_class()
    storage = volmera.CachedStorage(backend)
    study_id = storage.create_new_study("s", [MIN]).id
    ids = [storage.create_new_trial(study_id)._trial_id for _ in range(3)]
    for trial_id in ids[0], ids[2]:
        storage.set_trial_state_values(trial_id, TrialState.COMPLETE, [1.0])
    storage.get_trials(study_id)
    # Changes the cache does not know of, and a trial made elsewhere.
    for trial_id in ids:
        backend.trials[trial_id].user_attrs["late"] = "yes"
    backend.create_new_trial(study_id)
    trials = storage.get_trials(study_id)
    # Without a diff method get_trials is filtered to the unfinished trials
    # and those past the last one known; a diff method's answer is taken whole.
    assert ",".join(str(t.number) for t in trials[:3] if t.user_attrs) == refreshed
    assert len(trials) == 4


@pytest.mark.parametrize("answer, applies", [(True, True), (False, False), (1, False), ("raises", False)])
def test_cached_storage_asks_may_omit_trials_once(answer, applies):
    class Backend(DictBackend):
        def may_omit_trials(self):
            if answer == "raises":
                raise RuntimeError("no")
            return answer

    backend = Backend()
    storage = volmera.CachedStorage(backend)
    assert storage.may_omit_trials() is applies
    assert storage.may_omit_trials() is applies
    assert backend.calls["may_omit_trials"] == 1


def test_cached_storage_over_an_object_without_methods_fails_when_used():
    storage = volmera.CachedStorage(object())
    assert storage.may_omit_trials() is False
    with pytest.raises(volmera.exceptions.StorageInternalError, match="has no attribute 'create_new_study'"):
        storage.create_new_study("s", [MIN])


def test_interpreter_exit_with_python_storages_alive(tmp_path):
    script = tmp_path / "exit.py"
    script.write_text(
        "import sys\n"
        f"sys.path.insert(0, {os.path.dirname(__file__)!r})\n"
        "import volmera\n"
        "from python_storages import CountingStorage, DictBackendWithDiff\n"
        "a = volmera.create_study(storage=CountingStorage())\n"
        "b = volmera.create_study(storage=volmera.CachedStorage(DictBackendWithDiff()))\n"
        "for s in (a, b):\n"
        "    s.optimize(lambda t: t.suggest_float('x', 0, 1), n_trials=3)\n"
        "keep = (a, b, a.trials, b.trials)\n")
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ))
    assert (done.returncode, done.stderr) == (0, "")


def test_cached_backend_lists_must_be_lists():
    class TupleStudies(DictBackend):
        def get_studies(self):
            return tuple(super().get_studies())

    # The factories' lookup reports the kind alone.
    with pytest.raises(RuntimeError, match="^Failed to get the studies: StorageError$"):
        volmera.load_study("s", volmera.CachedStorage(TupleStudies()))
