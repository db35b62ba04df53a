"""volmera.Study: ask, tell, add_trial, enqueue_trial, trial lists, best trials,
user attributes, text forms and the direct constructor."""

import gc
import math
import struct

import pytest

import volmera
from _volmera import _testing
from volmera import Distribution, StudyDirection, TrialState, exceptions


def float_label(value):
    return "f:0x%016x" % struct.unpack("<Q", struct.pack("<d", value))[0]


# --- ask and tell ---------------------------------------------------------

def test_ask_and_tell_a_single_value(study):
    trial = study.ask()
    assert isinstance(trial, volmera.Trial)
    told = study.tell(trial.number, 0.5)
    assert isinstance(told, volmera.PersistedTrial)
    assert (told.state, told.values, told.number, told._trial_id) == (TrialState.COMPLETE, [0.5], 0, trial._trial_id)
    assert study.trials[0].value == 0.5


@pytest.mark.parametrize("kwargs,message", [
    ({"state": TrialState.RUNNING}, "Cannot tell running trials with values"),
    ({"state": TrialState.RUNNING, "values": 1.0}, "Cannot tell running trials with values"),
    ({"state": TrialState.WAITING}, "Cannot tell waiting trials with values"),
    ({"state": TrialState.COMPLETE}, "values must be specified when state is COMPLETE"),
    ({}, "Either state or values must be specified"),
    ({"state": TrialState.COMPLETE, "values": math.nan}, "The value NaN is not acceptable"),
    ({"state": TrialState.COMPLETE, "values": [1.0, 2.0]},
     "The number of the values 2 did not match the number of the objectives 1"),
])
def test_tell_refuses_without_telling(study, kwargs, message):
    trial = study.ask()
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(") + "$"):
        study.tell(trial.number, **kwargs)
    assert study.trials[0].state is TrialState.RUNNING


@pytest.mark.parametrize("state,values", [
    (TrialState.PRUNED, [1.0]),
    (TrialState.FAIL, "ignored whatever it is"),
    (TrialState.COMPLETE, [3]),
])
def test_tell_with_a_state(study, state, values):
    trial = study.ask()
    told = study.tell(trial.number, values=values, state=state)
    assert told.state is state
    assert told.values == ([3.0] if state is TrialState.COMPLETE else None)


def test_tell_values_alone_that_are_rejected_warn_and_fail(study):
    trial = study.ask()
    with pytest.warns(UserWarning, match="^The value NaN is not acceptable$"):
        told = study.tell(trial.number, [math.nan])
    assert told.state is TrialState.FAIL


def test_tell_errors(study):
    trial = study.ask()
    study.tell(trial.number, 1.0)
    with pytest.raises(RuntimeError, match=r"^Failed to tell: TrialAlreadyFinished \(at "):
        study.tell(trial.number, 2.0)
    with pytest.raises(RuntimeError, match=r"^Failed to tell: "):
        study.tell(99, 2.0)
    with pytest.raises(OverflowError, match="number"):
        study.tell(-1, 1.0)
    with pytest.raises(TypeError, match="state"):
        study.tell(0, state=1)
    with pytest.raises(TypeError, match="must be real number"):
        study.tell(study.ask().number, ["x"])
    assert study.trials[1].state is TrialState.RUNNING


class ReadsFailOnceFinished:
    """A storage written in Python whose trial lists fail once a trial is finished."""

    def __init__(self):
        self.inner = volmera.InMemoryStorage()
        self.finished = False

    def __getattr__(self, name):
        return getattr(self.inner, name)

    def set_trial_state_values(self, trial_id, state, values=None):
        self.inner.set_trial_state_values(trial_id, state, values)
        self.finished = self.finished or state.is_finished()

    def get_trials(self, study_id, *, states=None):
        if self.finished:
            raise OSError("the storage went away")
        return self.inner.get_trials(study_id, states=states)


def test_a_failed_read_back_is_not_a_failed_tell():
    storage = ReadsFailOnceFinished()
    study = volmera.create_study(storage=storage, sampler=volmera.RandomSampler())
    trial = study.ask()
    with pytest.raises(RuntimeError, match="^Failed to get trial: StorageError$"):
        study.tell(trial.number, 1.0)
    # The trial is told: a caller must not tell it again.
    [told] = storage.inner.get_trials(study._study_id)
    assert (told.state, told.values) == (TrialState.COMPLETE, [1.0])


# --- enqueue_trial ----------------------------------------------------------

@pytest.mark.parametrize("value,text", [
    (1, "i:1"),
    (1.0, float_label(1.0)),
    (True, "true"),
    (None, "None"),
    ("a", "s:a"),
    (2**70, float_label(float(2**70))),
])
def test_enqueue_trial_turns_values_into_labels(study, value, text):
    study.enqueue_trial({"x": value})
    [waiting] = study.trials
    assert waiting.state is TrialState.WAITING
    assert waiting.system_attrs["fixed_params:x"] == text


@pytest.mark.parametrize("value,name", [([1], "list"), ({"a": 1}, "dict"), (object(), "object")])
def test_enqueue_trial_refuses_other_values(study, value, name):
    with pytest.raises(TypeError, match=f"^Unsupported type for CategoryLabel: {name}$"):
        study.enqueue_trial({"x": 1, "y": value})
    assert study.trials == []


def test_enqueue_trial_argument_types(study):
    with pytest.raises(TypeError, match="params"):
        study.enqueue_trial([("x", 1)])
    with pytest.raises(TypeError, match="user_attrs"):
        study.enqueue_trial({"x": 1}, user_attrs=[("a", "b")])
    with pytest.raises(TypeError, match="params"):
        study.enqueue_trial({1: 1})
    with pytest.raises(TypeError):
        study.enqueue_trial({"x": 1}, user_attrs={"a": 1})
    assert study.trials == []


def test_enqueued_values_are_used_when_they_fit(study):
    study.enqueue_trial({"x": 0.5, "n": 2.7, "c": "b", "far": 50.0}, user_attrs={"who": "me"})
    trial = study.ask()
    assert trial.number == 0
    assert trial.suggest_float("x", 0, 1) == 0.5
    assert trial.suggest_int("n", 0, 5) == 2  # a float fixed value is truncated
    assert trial.suggest_categorical("c", ["a", "b"]) == "b"
    assert 0 <= trial.suggest_float("far", 0, 1) <= 1  # outside the domain: sampled
    study.tell(trial.number, 1.0)
    assert study.trials[0].user_attrs == {"who": "me"}
    assert study.trials[0].params["c"] == "b"


def test_a_shared_queue_object_feeds_the_study():
    queue = volmera.InMemoryTrialQueue()
    study = volmera.create_study(sampler=volmera.RandomSampler(), trial_queue=queue)
    assert study.trial_queue is queue
    study.enqueue_trial({"x": 1})
    study.enqueue_trial({"x": 2})
    taken = queue.dequeue()  # Python takes the first queued id away from the study
    assert taken == study.trials[0]._trial_id
    assert study.ask().number == 1
    assert study.ask().number == 2
    queue.enqueue(taken)
    assert study.ask().number == 0


# --- add_trial --------------------------------------------------------------

def categorical_trial(choice, choices=("a", "b"), value=1.0):
    return volmera.create_trial(value=value, params={"c": choice, "x": 0.5},
                                distributions={"c": Distribution.categorical(list(choices)),
                                               "x": Distribution.float(0, 1)})


def test_add_trial_keeps_the_choices_of_categorical_parameters(study):
    study.add_trial(categorical_trial("b"))
    study.add_trial(categorical_trial("a"))  # the same labels again
    assert [t.params for t in study.trials] == [{"c": "b", "x": 0.5}, {"c": "a", "x": 0.5}]
    # A later suggest with the same choices agrees with the stored labels.
    assert study.ask().suggest_categorical("c", ["a", "b"]) in ("a", "b")


def test_add_trial_with_other_choices_adds_nothing(study):
    study.add_trial(categorical_trial("b"))
    with pytest.raises(ValueError, match="^Cannot overwrite category labels for parameter 'c'$"):
        study.add_trial(categorical_trial("b", choices=("b", "a")))
    assert len(study.trials) == 1


def test_add_trial_copies_a_stored_trial_from_another_study(study):
    other = volmera.create_study(sampler=volmera.RandomSampler(seed=1))
    other.optimize(lambda t: t.suggest_float("x", 0, 1) + len(t.suggest_categorical("c", ["p", "qq"])), n_trials=3)
    for trial in other.trials:  # storage-backed handles of another storage
        study.add_trial(trial)
    assert [t.params for t in study.trials] == [t.params for t in other.trials]
    assert [t.values for t in study.trials] == [t.values for t in other.trials]
    assert [t.number for t in study.trials] == [0, 1, 2]


@pytest.mark.parametrize("trial,error,message", [
    (volmera.create_trial(values=[1.0, 2.0]), ValueError,
     "^The added trial has 2 values, which is different from the number of objectives 1 in the study.$"),
    (volmera.create_trial(state=TrialState.COMPLETE, values=[]), ValueError, "has 0 values"),
    ("not a trial", TypeError, "trial"),
])
def test_add_trial_refusals(study, trial, error, message):
    with pytest.raises(error, match=message):
        study.add_trial(trial)
    assert study.trials == []


def test_a_trial_refused_for_its_values_leaves_no_labels(study):
    trial = volmera.create_trial(values=[1.0, 2.0], params={"c": "b"},
                                 distributions={"c": Distribution.categorical(["a", "b"])})
    with pytest.raises(ValueError, match="has 2 values"):
        study.add_trial(trial)
    assert study.trials == []
    with pytest.raises(KeyError, match="Attribute not found"):
        study._storage.get_study_system_attr(study._study_id, "category_labels:c:0")


def test_add_trial_of_a_handle_that_cannot_be_read(study):
    storage = volmera.InMemoryStorage(apply_discard=True)
    other = volmera.create_study(storage=storage, sampler=volmera.RandomSampler())
    finish(other, 1.0, 2.0)
    discarded, poisoned = other.trials
    storage.discard_trials([discarded._trial_id])
    with pytest.raises(exceptions.TrialDiscarded, match="^Trial discarded$"):
        study.add_trial(discarded)
    _testing.poison_storage(storage)
    with pytest.raises(RuntimeError, match="^Failed to acquire the storage guard$"):
        study.add_trial(poisoned)
    assert study.trials == []


def test_add_trial_in_any_state(study):
    for state in (TrialState.FAIL, TrialState.PRUNED, TrialState.WAITING, TrialState.RUNNING):
        study.add_trial(volmera.create_trial(state=state))
    assert [t.state for t in study.trials] == [TrialState.FAIL, TrialState.PRUNED, TrialState.WAITING,
                                              TrialState.RUNNING]


# --- trial lists, best trials ---------------------------------------------

def finish(study, *outcomes):
    for outcome in outcomes:
        trial = study.ask()
        if isinstance(outcome, TrialState):
            study.tell(trial.number, state=outcome)
        elif outcome is not None:
            study.tell(trial.number, outcome)


def test_get_trials_filters_by_state(study):
    finish(study, 1.0, TrialState.PRUNED, None, TrialState.FAIL, 2.0)
    assert [t.number for t in study.trials] == [0, 1, 2, 3, 4]
    picked = study.get_trials(states=[TrialState.COMPLETE, TrialState.PRUNED, TrialState.COMPLETE])
    assert [(t.number, t.state) for t in picked] == [(0, TrialState.COMPLETE), (1, TrialState.PRUNED),
                                                     (4, TrialState.COMPLETE)]
    assert study.get_trials(states=[]) == []
    assert [t.number for t in study.get_trials(states=(TrialState.RUNNING,))] == [2]
    with pytest.raises(TypeError, match="states"):
        study.get_trials(states=[1])
    with pytest.raises(TypeError):
        study.get_trials([TrialState.COMPLETE])


def test_discarded_trials_are_left_out():
    storage = volmera.InMemoryStorage(apply_discard=True)
    study = volmera.create_study(storage=storage, sampler=volmera.RandomSampler())
    finish(study, 1.0, 2.0, 3.0)
    storage.discard_trials([study.trials[1]._trial_id])
    assert [t.number for t in study.trials] == [0, 2]
    assert [t.number for t in study.best_trials] == [0]


def test_best_trial(study):
    with pytest.raises(RuntimeError, match="^Failed to get the best trial: NoCompletedTrial$"):
        study.best_trial
    finish(study, 3.0, 1.0, TrialState.FAIL, 1.0, 2.0)
    best = study.best_trial
    assert (best.number, best.value) == (1, 1.0)  # ties keep the earlier trial
    maximizing = volmera.create_study(direction="maximize", sampler=volmera.RandomSampler())
    finish(maximizing, 3.0, 5.0, 4.0)
    assert maximizing.best_trial.number == 1


def test_best_trial_skips_nan_values():
    storage = volmera.InMemoryStorage()
    study = volmera.create_study(storage=storage, sampler=volmera.RandomSampler())
    finish(study, None, 2.0)
    storage.set_trial_state_values(study.trials[0]._trial_id, TrialState.COMPLETE, [math.nan])
    assert study.best_trial.number == 1


def test_best_trial_of_a_multi_objective_study():
    study = volmera.create_study(directions=["minimize", "minimize"], sampler=volmera.RandomSampler())
    with pytest.raises(RuntimeError, match="^Failed to get the best trial: UnsupportedMultiObjective$"):
        study.best_trial


def test_best_trials_pareto_front():
    study = volmera.create_study(directions=["minimize", "maximize"], sampler=volmera.RandomSampler())
    assert study.best_trials == []
    finish(study, (1, 1), (2, 3), (1, 1), (0, 0), (2, 2), (3, 3), TrialState.FAIL)
    assert [t.number for t in study.best_trials] == [0, 1, 2, 3]


def test_best_trials_of_a_single_objective_study_are_the_ties(study):
    finish(study, 2.0, 1.0, 3.0, 1.0)
    assert [t.number for t in study.best_trials] == [1, 3]


# --- user attributes ----------------------------------------------------------

def test_user_attrs(study):
    assert study.user_attrs == {}
    assert study.get_user_attr("missing") is None
    assert study.get_user_attr("missing", default=5) == 5
    calls = []
    assert study.get_user_attr("missing", decoder=calls.append) is None
    assert calls == []
    study.set_user_attr("a", "[1, 2]")
    study.set_user_attrs({"b": "x", "a": "[3]"})
    assert study.user_attrs == {"a": "[3]", "b": "x"}
    assert study.get_user_attr("a") == "[3]"
    assert study.get_user_attr("a", decoder=lambda text: text * 2, default=0) == "[3][3]"
    with pytest.raises(TypeError, match="value"):
        study.set_user_attr("c", 1)
    with pytest.raises(TypeError):
        study.set_user_attrs({"c": 1})
    assert "c" not in study.user_attrs


def test_decoder_exceptions_propagate(study):
    study.set_user_attr("a", "x")
    with pytest.raises(ZeroDivisionError):
        study.get_user_attr("a", decoder=lambda text: 1 / 0)


# --- identity and text forms -------------------------------------------------

def test_identity_getters():
    storage, sampler = volmera.InMemoryStorage(), volmera.RandomSampler()
    study = volmera.create_study(study_name="s", storage=storage, sampler=sampler,
                                 directions=["maximize", StudyDirection.MINIMIZE])
    assert study._storage is storage and study.sampler is sampler
    assert study.study_name == "s" and study._study_id == 0
    assert study.directions == [StudyDirection.MAXIMIZE, StudyDirection.MINIMIZE]
    assert study.directions[1] is StudyDirection.MINIMIZE
    assert str(study) == "id=0 name=s directions=[Maximize, Minimize]"
    assert repr(study) == "Study(id=0 name=s directions=[Maximize, Minimize])"


def test_text_forms_of_a_constructed_study():
    study = volmera.Study(3, "x", [StudyDirection.MAXIMIZE], volmera.InMemoryStorage(), volmera.RandomSampler())
    assert str(study) == "id=3 name=x directions=[Maximize]"
    assert repr(study) == "Study(id=3 name=x directions=[Maximize])"
    assert str(volmera.Study(0, "n", [], volmera.InMemoryStorage(), volmera.RandomSampler())).endswith(
        "directions=[]")


def test_the_cyclic_collector_sees_the_objects_a_study_keeps(study):
    assert gc.is_tracked(study)
    kept = gc.get_referents(study)
    for obj in (study._storage, study.sampler, study.trial_queue):
        assert any(k is obj for k in kept)


# --- the direct constructor ---------------------------------------------------

def test_constructor_over_a_study_the_storage_lacks():
    storage = volmera.InMemoryStorage()
    study = volmera.Study(0, "s", [StudyDirection.MINIMIZE], storage, volmera.RandomSampler())
    with pytest.raises(RuntimeError, match="^Failed to get trials: StudyNotFound$"):
        study.trials
    with pytest.raises(RuntimeError, match="^Failed to get study: StudyNotFound$"):
        study.user_attrs
    with pytest.raises(KeyError, match="Study not found"):
        study.get_user_attr("a")
    with pytest.raises(KeyError, match="Study not found"):
        study.set_user_attr("a", "b")


def test_constructor_over_an_existing_study(study):
    finish(study, 1.0, 2.0)
    view = volmera.Study(study._study_id, study.study_name, study.directions, study._storage,
                         volmera.RandomSampler())
    assert [t.value for t in view.trials] == [1.0, 2.0]
    assert isinstance(view.trial_queue, volmera.InMemoryTrialQueue)
    assert view.trial_queue is not study.trial_queue
    finish(view, 0.5)
    assert study.best_trial.value == 0.5


@pytest.mark.parametrize("args,error,name", [
    ((-1, "s", [], volmera.InMemoryStorage(), volmera.RandomSampler()), OverflowError, "study_id"),
    ((0, 1, [], volmera.InMemoryStorage(), volmera.RandomSampler()), TypeError, "name"),
    ((0, "s", [0], volmera.InMemoryStorage(), volmera.RandomSampler()), TypeError, "directions"),
    ((0, "s", "minimize", volmera.InMemoryStorage(), volmera.RandomSampler()), TypeError, "directions"),
    ((0, "s", [], object(), volmera.RandomSampler()), exceptions.StorageInternalError,
     "'object' object has no attribute 'get_studies'"),
])
def test_constructor_argument_errors(args, error, name):
    with pytest.raises(error, match=name):
        volmera.Study(*args)


def test_constructor_takes_keywords():
    study = volmera.Study(study_id=0, name="s", directions=(StudyDirection.MINIMIZE,),
                          storage=volmera.InMemoryStorage(), sampler=volmera.TPESampler())
    assert study.study_name == "s"
    with pytest.raises(TypeError):
        volmera.Study(0, "s", [])


# --- volmera.InMemoryTrialQueue --------------------------------------------------

def test_in_memory_trial_queue():
    queue = volmera.InMemoryTrialQueue()
    queue.enqueue(3)
    queue.enqueue(trial_id=1)
    assert [queue.dequeue(), queue.dequeue(), queue.dequeue()] == [3, 1, None]
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError, match="trial_id"):
            queue.enqueue(bad)
    assert queue.dequeue() is None
    with pytest.raises(TypeError):
        volmera.InMemoryTrialQueue(1)
    queue.enqueue(2**32 - 1)
    assert queue.dequeue() == 2**32 - 1


# --- storage locks ---------------------------------------------------------------

@pytest.fixture
def stored():
    """A study with one finished and one running trial over a storage object the test can lock."""
    storage = volmera.InMemoryStorage()
    study = volmera.create_study(study_name="s", storage=storage, sampler=volmera.RandomSampler())
    finish(study, 1.0)
    return storage, study, study.ask()


POISONED = "^Failed to acquire the storage guard$"
POISONED_DEBUG = r"^Failed to acquire the storage guard: PoisonError \{ \.\. \}$"
CORE_POISONED = "Failed to acquire a storage guard: poisoned lock: another task failed inside"


@pytest.mark.parametrize("call,message", [
    (lambda s, st, t: st.trials, POISONED),
    (lambda s, st, t: st.get_trials(states=None), POISONED),
    (lambda s, st, t: st.user_attrs, POISONED),
    (lambda s, st, t: st.get_user_attr("a"), POISONED_DEBUG),
    (lambda s, st, t: st.set_user_attr("a", "b"), POISONED_DEBUG),
    (lambda s, st, t: st.set_user_attrs({"a": "b"}), POISONED_DEBUG),
    (lambda s, st, t: st.best_trial, "^Failed to get the best trial: StorageError$"),
    (lambda s, st, t: st.best_trials, "^Failed to get the pareto front: StorageError$"),
    (lambda s, st, t: st.tell(t.number, 1.0), f"^Failed to tell: Unexpected: {CORE_POISONED} \\(at "),
    (lambda s, st, t: st.ask(), f"^Unexpected: {CORE_POISONED} \\(at "),
    (lambda s, st, t: st.enqueue_trial({"x": 1}), f"^Unexpected: {CORE_POISONED}"),
    (lambda s, st, t: st.add_trial(volmera.create_trial(value=1.0)), f"^Unexpected: {CORE_POISONED}"),
    (lambda s, st, t: t.suggest_float("x", 0, 1),
     "^Failed to suggest float: StorageError: Failed to acquire storage guard: poisoned lock"),
    (lambda s, st, t: t.set_user_attr("a", "b"), "^Failed to set user attr: StorageError$"),
    (lambda s, st, t: t.set_constraint("c", 1.0),
     "^Failed to set constraints: StorageError: Failed to acquire storage guard: poisoned lock"),
    (lambda s, st, t: volmera.load_study("s", s), POISONED),
    (lambda s, st, t: volmera.create_study(study_name="s", storage=s, load_if_exists=True),
     f"^Unexpected: {CORE_POISONED}"),
    (lambda s, st, t: volmera.copy_study(from_study_name="s", from_storage=s, to_storage=volmera.InMemoryStorage()),
     POISONED),
])
def test_a_poisoned_storage_lock(stored, call, message):
    storage, study, trial = stored
    _testing.poison_storage(storage)
    with pytest.raises(RuntimeError, match=message):
        call(storage, study, trial)


def test_copy_study_to_a_poisoned_target():
    source = volmera.InMemoryStorage()
    volmera.create_study(study_name="s", storage=source)
    target = volmera.InMemoryStorage()
    _testing.poison_storage(target)
    with pytest.raises(RuntimeError, match=POISONED):
        volmera.copy_study(from_study_name="s", from_storage=source, to_storage=target)


@pytest.mark.parametrize("call", [
    lambda s, st, t: st.trials,
    lambda s, st, t: st.user_attrs,
    lambda s, st, t: st.get_user_attr("a"),
    lambda s, st, t: st.set_user_attrs({"a": "b"}),
    lambda s, st, t: st.best_trial,
    lambda s, st, t: st.best_trials,
    lambda s, st, t: st.ask(),
    lambda s, st, t: st.tell(t.number, 1.0),
    lambda s, st, t: st.enqueue_trial({"x": 1}),
    lambda s, st, t: st.add_trial(volmera.create_trial(value=1.0)),
    lambda s, st, t: t.suggest_float("x", 0, 1),
    lambda s, st, t: t.set_user_attr("a", "b"),
    lambda s, st, t: t.set_constraints({"c": 1.0}),
    lambda s, st, t: volmera.load_study("s", s),
    lambda s, st, t: volmera.create_study(study_name="t", storage=s),
    lambda s, st, t: volmera.copy_study(from_study_name="s", from_storage=s, to_storage=s, to_study_name="u"),
])
def test_waiting_for_the_storage_lock_lets_other_threads_run(stored, call, while_storage_held):
    storage, study, trial = stored
    waited, ticks = while_storage_held(storage, lambda: call(storage, study, trial))  # waits for the holder
    assert waited >= 0.2
    assert ticks >= 5
