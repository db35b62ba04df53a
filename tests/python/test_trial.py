"""volmera.Trial: suggestions, bound snapping, user attributes and constraints."""

import gc
import math
import threading
import time

import pytest

import volmera
from _volmera import _testing
from volmera import Distribution, StudyDirection, TrialState



def stored_distribution(study, name):
    return study.trials[-1].distributions[name].to_dict()


def test_trial_has_no_constructor():
    with pytest.raises(TypeError):
        volmera.Trial()


def test_the_cyclic_collector_sees_the_storage_a_trial_keeps(study):
    trial = study.ask()
    assert gc.is_tracked(trial)
    assert any(k is study._storage for k in gc.get_referents(trial))


def test_getters_and_storage(study):
    first = study.ask()
    second = study.ask()
    assert (second._trial_id, second.study_id, second.number) == (first._trial_id + 1, study._study_id, 1)
    assert first.storage is study._storage
    assert first.user_attrs == {}


@pytest.mark.parametrize("low,high,step,expected_high", [
    (0.0, 1.0, 0.3, 0.8999999999999999),  # off the grid: down to the last grid point
    (0.0, 1.0, 0.1, 1.0),                 # on the grid up to decimal rounding
    (0.8, 0.85, 0.05, 0.85),
    (0.0, 1.0, None, 1.0),
])
def test_suggest_float_snaps_the_upper_bound(study, low, high, step, expected_high):
    trial = study.ask()
    value = trial.suggest_float("x", low, high, step=step)
    assert low <= value <= expected_high
    assert stored_distribution(study, "x")["high"] == expected_high


def test_suggest_float_can_return_a_snapped_upper_bound(study):
    study.enqueue_trial({"x": 0.85})
    assert study.ask().suggest_float("x", 0.8, 0.85, step=0.05) == 0.85


@pytest.mark.parametrize("low,high,step,expected_high", [
    (1, 10, 4, 9),
    (1, 10, 3, 10),
    (-(2**53), 2**53, 3, 2**53 - 1),      # the widest exact range, 2**54, leaves 1
    (-(2**53), 2**53 - 1, 2, 2**53 - 2),
])
def test_suggest_int_snaps_the_upper_bound(study, low, high, step, expected_high):
    value = study.ask().suggest_int("n", low, high, step=step)
    assert type(value) is int
    assert low <= value <= expected_high and (value - low) % step == 0
    assert stored_distribution(study, "n")["high"] == expected_high


@pytest.mark.parametrize("step", [0, -2])
def test_suggest_int_refuses_a_step_below_one_unchanged(study, step):
    with pytest.raises(RuntimeError, match=r"^Failed to suggest int: SamplerError: .*step: %d" % step):
        study.ask().suggest_int("n", 1, 10, step=step)


def test_suggest_float_accepts_int_bounds_and_int_refuses_floats(study):
    trial = study.ask()
    assert 0 <= trial.suggest_float("x", 0, 1) <= 1
    with pytest.raises(TypeError, match="low"):
        trial.suggest_int("n", 0.5, 3)
    with pytest.raises(TypeError, match="step"):
        trial.suggest_int("n", 0, 3, step=None)
    with pytest.raises(TypeError, match="log"):
        trial.suggest_float("y", 0, 1, log=1)
    with pytest.raises(TypeError, match="name"):
        trial.suggest_float(1, 0, 1)


def test_suggest_log_scales(study):
    trial = study.ask()
    assert 1e-5 <= trial.suggest_float("lr", 1e-5, 1e-1, log=True) <= 1e-1
    assert 1 <= trial.suggest_int("units", 1, 1024, log=True) <= 1024
    assert stored_distribution(study, "lr")["log"] is True


CHOICES = ["a", 1, 2.5, True, None]


def test_suggest_categorical_returns_an_equal_value_of_the_same_kind(study):
    seen = set()
    for _ in range(60):
        trial = study.ask()
        value = trial.suggest_categorical("c", CHOICES)
        assert any(value == c and type(value) is type(c) for c in CHOICES)
        seen.add(repr(value))
        study.tell(trial.number, 0.0)
    assert seen == {repr(c) for c in CHOICES}
    assert {t.params["c"] is None for t in study.trials} == {True, False}


@pytest.mark.parametrize("choices", [("x", "y"), range(3), ["only"]])
def test_suggest_categorical_accepts_sequences(study, choices):
    assert study.ask().suggest_categorical("c", choices) in list(choices)


def test_suggest_categorical_refuses_bad_choices_before_storing(study):
    trial = study.ask()
    with pytest.raises(TypeError, match="choices"):
        trial.suggest_categorical("c", "ab")
    with pytest.raises(TypeError, match="choices"):
        trial.suggest_categorical("c", {"a": 1})
    with pytest.raises(RuntimeError, match="Unsupported type for categorical choice"):
        trial.suggest_categorical("c", ["a", [1]])
    assert study.trials[0].params == {}
    with pytest.raises(KeyError):
        study._storage.get_study_system_attr(study._study_id, "category_labels:c:0")


def test_incompatible_redefinition_is_a_runtime_error(study):
    trial = study.ask()
    trial.suggest_float("x", 0, 1)
    with pytest.raises(RuntimeError, match=r"^Failed to suggest int: IncompatibleDistribution"):
        study.ask().suggest_int("x", 0, 1)
    with pytest.raises(RuntimeError, match=r"^Failed to suggest float: IncompatibleDistribution"):
        study.ask().suggest_float("x", 0.1, 1, log=True)


def test_categorical_choices_that_differ_from_the_stored_ones_are_refused(study):
    study.ask().suggest_categorical("c", ["a", "b"])
    with pytest.raises(RuntimeError, match=r"^Failed to suggest categorical: IncompatibleDistribution"):
        study.ask().suggest_categorical("c", ["a", "z"])


def test_suggest_on_a_finished_trial_fails(study):
    trial = study.ask()
    study.tell(trial.number, 1.0)
    with pytest.raises(RuntimeError, match=r"^Failed to suggest float: TrialAlreadyFinished"):
        trial.suggest_float("x", 0, 1)
    with pytest.raises(RuntimeError, match=r"^Failed to set user attr: TrialAlreadyFinished$"):
        trial.set_user_attr("a", "b")
    with pytest.raises(RuntimeError, match=r"^Failed to set user attrs: TrialAlreadyFinished$"):
        trial.set_user_attrs({"a": "b"})


def test_user_attrs_cache_and_storage(study):
    trial = study.ask()
    trial.set_user_attr("a", "x")
    trial.set_user_attrs({"b": "y", "a": "z"})
    assert trial.user_attrs == {"a": "z", "b": "y"}
    assert study.trials[0].user_attrs == {"a": "z", "b": "y"}
    trial.user_attrs["c"] = "mutating the copy changes nothing"
    assert "c" not in trial.user_attrs


def test_user_attr_values_must_be_text(study):
    trial = study.ask()
    with pytest.raises(TypeError, match="value"):
        trial.set_user_attr("a", 1)
    with pytest.raises(TypeError):
        trial.set_user_attrs({"a": 1})
    with pytest.raises(TypeError):
        trial.set_user_attrs([("a", "b")])
    trial.set_user_attr("a", "1")
    assert study.trials[0].user_attrs == {"a": "1"}


def test_enqueued_user_attrs_are_stored_but_not_cached(study):
    study.enqueue_trial({}, user_attrs={"from": "queue"})
    trial = study.ask()
    assert trial.user_attrs == {}
    assert study.trials[0].user_attrs == {"from": "queue"}


def test_constraints(study, capfd):
    trial = study.ask()
    trial.set_constraint("c", 0.5)
    trial.set_constraints({"d": -1, "e": 2.25})
    assert study.trials[0].constraints == {"c": 0.5, "d": -1.0, "e": 2.25}

    trial.set_constraints({"c": 2.0, "f": 1.0})  # "c" is set already: nothing is written
    assert capfd.readouterr().err == "Warning: The constraint 'c' is already set. No constraint was updated.\n"
    assert study.trials[0].constraints == {"c": 0.5, "d": -1.0, "e": 2.25}


def test_nan_constraint_is_refused(study):
    trial = study.ask()
    with pytest.raises(RuntimeError) as info:
        trial.set_constraint("c", math.nan)
    assert str(info.value).startswith(
        "Failed to set constraints: Unexpected: The constraint value of 'c' should not be NaN. (at ")
    with pytest.raises(TypeError):
        trial.set_constraints({"c": "1"})
    assert study.trials[0].constraints == {}


def test_two_objective_study_suggests_with_tpe():
    study = volmera.create_study(directions=["minimize", "maximize"], sampler=volmera.TPESampler(seed=1))
    study.optimize(lambda t: (t.suggest_float("x", 0, 1), t.suggest_int("n", 0, 3)), n_trials=15)
    assert all(t.state is TrialState.COMPLETE for t in study.trials)
    assert study.directions == [StudyDirection.MINIMIZE, StudyDirection.MAXIMIZE]


def test_distribution_recorded_for_each_kind(study):
    trial = study.ask()
    trial.suggest_float("x", -1, 1)
    trial.suggest_int("n", 0, 9, step=3)
    trial.suggest_categorical("c", ["u", "v"])
    stored = study.trials[0].distributions
    assert stored["x"].to_dict() == Distribution.float(-1, 1).to_dict()
    assert stored["n"].to_dict() == Distribution.int(0, 9, step=3).to_dict()
    assert stored["c"].to_dict() == Distribution.categorical(["u", "v"]).to_dict()


def test_a_trial_inside_a_suggest_refuses_other_calls():
    storage = volmera.InMemoryStorage()
    study = volmera.create_study(storage=storage, sampler=volmera.RandomSampler(seed=0))
    trial = study.ask()
    holder = _testing.StorageLockHolder(storage, 0.6)  # the suggest will wait for this lock
    entered = threading.Event()
    results = []

    def suggest():
        entered.set()
        results.append(trial.suggest_float("x", 0, 1))

    worker = threading.Thread(target=suggest)
    worker.start()
    try:
        entered.wait()
        time.sleep(0.15)  # the worker now waits inside the suggest, holding the trial
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            trial.number
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            trial.set_user_attr("a", "b")
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            trial.suggest_int("n", 0, 1)
    finally:
        worker.join(timeout=10)
        holder.join()
    assert not worker.is_alive()
    assert len(results) == 1 and 0 <= results[0] <= 1
    assert trial.number == 0  # usable again once the suggest is over
    trial.set_user_attr("a", "b")
    assert study.trials[0].params == {"x": results[0]}
    assert study.trials[0].user_attrs == {"a": "b"}


# Integer values are kept as 64-bit floats, exact only up to 2**53: a domain
# beyond that would hand out values outside its bounds or off its grid.
@pytest.mark.parametrize("low,high,step", [
    (2**63 - 2, 2**63 - 2, 1),
    (2**53 + 1, 2**53 + 1, 1),
    (-(2**53) - 1, 0, 1),
    (0, 2**60, 1),
    (0, 2**53, 2**53 + 1),
])
def test_suggest_int_refuses_bounds_beyond_two_to_the_53(study, low, high, step):
    trial = study.ask()
    with pytest.raises(ValueError, match="^The bounds of the integer parameter 'n' must lie within -2\\^53 and "
                                         "2\\^53 \\(9007199254740992\\)"):
        trial.suggest_int("n", low, high, step=step)
    study.tell(trial.number, 0.0)
    assert study.trials[-1].params == {}


@pytest.mark.parametrize("bound", [2**53, -(2**53)])
def test_suggest_int_keeps_bounds_at_two_to_the_53(study, bound):
    trial = study.ask()
    assert trial.suggest_int("n", bound, bound) == bound
    assert trial.suggest_int("m", bound - 4 if bound > 0 else bound, bound + 4 if bound < 0 else bound,
                             step=2) % 2 == 0
