"""Study.optimize: result conversion, warnings, exceptions, catch and threads."""

import math
import re
import threading
import warnings

import numpy as np
import pytest

import volmera
from volmera import TrialState
from volmera.exceptions import TrialPruned

BAD_RESULT = "Objective function must return either int, float or tuple[int | float]. error="


def states(study):
    return [t.state for t in study.trials]


@pytest.mark.parametrize("result,values", [
    (1.5, [1.5]),
    (True, [1.0]),
    (3, [3.0]),
    (2**70, [float(2**70)]),
    ([2.5], [2.5]),
    (iter([7]), [7.0]),
    (math.inf, [math.inf]),
])
def test_accepted_results_complete_the_trial(study, result, values):
    study.optimize(lambda trial: result, n_trials=1)
    [trial] = study.trials
    assert trial.state is TrialState.COMPLETE
    assert trial.values == values


@pytest.mark.parametrize("result,error,message", [
    ("abc", TypeError, "must be real number, not str"),
    ([2**70], OverflowError, "too big to convert"),
    (None, RuntimeError, "^" + re.escape(BAD_RESULT) + r"PyErr \{ type: <class 'TypeError'>"),
    (10**400, RuntimeError, r"^Failed to extract f64: PyErr \{ type: <class 'OverflowError'>"),
])
def test_unconvertible_results_fail_the_trial_and_raise(study, result, error, message):
    with pytest.raises(error, match=message):
        study.optimize(lambda trial: result, n_trials=5)
    assert states(study) == [TrialState.FAIL]


@pytest.mark.parametrize("result,message", [
    (math.nan, "The value NaN is not acceptable"),
    ((math.nan, 1.0, math.nan), "The value NaN is not acceptable; The value NaN is not acceptable"),
    ((1.0, 2.0), "The number of the values 2 did not match the number of the objectives 1"),
    ((), "The number of the values 0 did not match the number of the objectives 1"),
])
def test_rejected_values_warn_and_fail(study, result, message):
    with pytest.warns(UserWarning) as record:
        study.optimize(lambda trial: result, n_trials=2)
    assert [str(w.message) for w in record] == [message, message]
    assert record[0].filename == __file__  # attributed to the caller of optimize
    assert states(study) == [TrialState.FAIL, TrialState.FAIL]


def test_warning_turned_into_an_error_fails_the_trial_first(study):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="The value NaN is not acceptable"):
            study.optimize(lambda trial: math.nan, n_trials=3)
    assert states(study) == [TrialState.FAIL]


class Pruned(TrialPruned):
    pass


def raiser(exc):
    def objective(trial):
        trial.suggest_float("x", 0, 1)
        raise exc
    return objective


@pytest.mark.parametrize("exc,catch,state", [
    (TrialPruned(), None, TrialState.PRUNED),
    (Pruned(), (ValueError,), TrialState.PRUNED),
    (ValueError("v"), ValueError, TrialState.FAIL),
    (KeyError("k"), (ValueError, KeyError), TrialState.FAIL),
    (KeyError("k"), [LookupError], TrialState.FAIL),
    (ZeroDivisionError(), {ArithmeticError}, TrialState.FAIL),
])
def test_pruned_and_caught_exceptions_continue(study, exc, catch, state):
    study.optimize(raiser(exc), n_trials=3, catch=catch)
    assert states(study) == [state] * 3


@pytest.mark.parametrize("exc,catch", [
    (ValueError("boom"), None),
    (ValueError("boom"), (KeyError,)),
    (KeyboardInterrupt(), ()),
    (KeyboardInterrupt(), Exception),
])
def test_other_exceptions_fail_the_trial_then_propagate(study, exc, catch):
    with pytest.raises(type(exc)) as info:
        study.optimize(raiser(exc), n_trials=3, catch=catch)
    assert info.value is exc
    assert info.traceback[-1].name == "objective"  # the objective's traceback is kept
    assert states(study) == [TrialState.FAIL]


def test_non_callable_objective_with_caught_type_error_runs_every_trial(study):
    study.optimize(42, n_trials=4, catch=TypeError)
    assert states(study) == [TrialState.FAIL] * 4


@pytest.mark.parametrize("catch,error,message", [
    (5, TypeError, "not iterable"),
    ([ValueError, "text"], TypeError,
     r"^The catch argument must be an exception class or an iterable of exception classes\.$"),
    (int, TypeError, "not iterable"),
    ([ValueError, int], TypeError, "The catch argument must be"),
])
def test_invalid_catch_raises_before_any_trial(study, catch, error, message):
    for n_trials in (0, 2):
        with pytest.raises(error, match=message):
            study.optimize(lambda trial: 1.0, n_trials=n_trials, catch=catch)
    assert study.trials == []


def test_n_trials_conversion(study):
    study.optimize(lambda trial: 1.0, n_trials=0)
    assert study.trials == []
    with pytest.raises(OverflowError, match="n_trials"):
        study.optimize(lambda trial: 1.0, n_trials=-1)
    with pytest.raises(TypeError, match="n_trials"):
        study.optimize(lambda trial: 1.0, n_trials=2.0)
    assert study.optimize(lambda trial: 1.0, n_trials=3) is None
    assert [t.number for t in study.trials] == [0, 1, 2]


def test_tell_failure_keeps_the_objective_exception_as_context(study):
    def objective(trial):
        study.tell(trial.number, 1.0)  # the loop's own tell will then fail
        raise ValueError("from the objective")

    with pytest.raises(RuntimeError, match=r"^Failed to tell: TrialAlreadyFinished") as info:
        study.optimize(objective, n_trials=2)
    assert isinstance(info.value.__context__, ValueError)
    assert str(info.value.__context__) == "from the objective"
    assert states(study) == [TrialState.COMPLETE]


def test_tell_failure_without_objective_exception(study):
    def objective(trial):
        study.tell(trial.number, state=TrialState.PRUNED)
        return 1.0

    with pytest.raises(RuntimeError, match=r"^Failed to tell: TrialAlreadyFinished") as info:
        study.optimize(objective, n_trials=2)
    assert info.value.__context__ is None
    assert states(study) == [TrialState.PRUNED]


def test_objective_may_use_the_study(study):
    def objective(trial):
        study.set_user_attr("last", str(trial.number))
        study.set_user_attrs({"count": str(len(study.trials))})
        trial.set_user_attr("seen", "yes")
        return trial.suggest_float("x", 0, 1)

    study.optimize(objective, n_trials=3)
    assert study.user_attrs == {"last": "2", "count": "3"}
    assert all(t.user_attrs == {"seen": "yes"} for t in study.trials)


def test_multi_objective_values(study):
    study = volmera.create_study(directions=["minimize", "maximize"], sampler=volmera.RandomSampler())
    study.optimize(lambda t: (t.suggest_float("x", 0, 1), 2), n_trials=3)
    assert all(t.values[1] == 2.0 for t in study.trials)
    with pytest.warns(UserWarning, match="did not match the number of the objectives 2"):
        study.optimize(lambda t: 1.0, n_trials=1)


def test_enqueued_trials_run_first(study):
    study.enqueue_trial({"x": 0.25})
    study.enqueue_trial({"x": 0.75})
    study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=3)
    assert [t.params["x"] for t in study.trials[:2]] == [0.25, 0.75]
    assert states(study) == [TrialState.COMPLETE] * 3


@pytest.mark.parametrize("sampler", [volmera.RandomSampler, volmera.TPESampler])
def test_threads_share_one_study(sampler, run_together):
    study = volmera.create_study(sampler=sampler(seed=3))
    n_threads, n_trials = 8, 40

    def objective(trial):
        trial.set_user_attr("thread", threading.current_thread().name)
        study.set_user_attr(threading.current_thread().name, str(trial.number))
        return trial.suggest_float("x", -5, 5) ** 2 + trial.suggest_int("n", 0, 3)

    run_together(n_threads, lambda i: study.optimize(objective, n_trials=n_trials))
    trials = study.trials
    assert [t.number for t in trials] == list(range(n_threads * n_trials))
    assert all(t.state is TrialState.COMPLETE for t in trials)
    per_thread = {}
    for t in trials:
        per_thread.setdefault(t.user_attrs["thread"], 0)
        per_thread[t.user_attrs["thread"]] += 1
    assert per_thread == {f"t{i}": n_trials for i in range(n_threads)}
    assert len(study.user_attrs) == n_threads


# Scalars of numerical code are one value, in optimize and in tell.
@pytest.mark.parametrize("result,expected", [
    (np.float32(0.5), 0.5),
    (np.int64(3), 3.0),
    (np.array(1.5), 1.5),
    (np.float64(2.5), 2.5),  # a float subclass: one value already
    (np.bool_(True), 1.0),
])
def test_numpy_scalars_are_one_value(study, result, expected):
    study.optimize(lambda t: result, n_trials=1)
    assert study.trials[-1].state is TrialState.COMPLETE
    assert study.trials[-1].values == [expected]
    trial = study.ask()
    assert study.tell(trial.number, result).values == [expected]


def test_results_that_succeeded_before_keep_their_values(study):
    for result, expected in [(np.array([1.5]), [1.5]), ([np.int64(2)], [2.0]), ((1, 2.5), None), (True, [1.0])]:
        if expected is None:
            with pytest.warns(UserWarning, match="did not match the number of the objectives 1"):
                study.optimize(lambda t: result, n_trials=1)
            assert study.trials[-1].state is TrialState.FAIL
        else:
            study.optimize(lambda t: result, n_trials=1)
            assert study.trials[-1].values == expected


def test_a_result_neither_iterable_nor_a_number_is_refused(study):
    class Opaque:
        pass

    with pytest.raises(RuntimeError, match="^Objective function must return either int, float or tuple"):
        study.optimize(lambda t: Opaque(), n_trials=1)


@pytest.mark.parametrize("choice,expected", [
    (np.int64(7), 7),
    (np.uint8(3), 3),
    (np.float32(0.5), 0.5),
    (np.bool_(True), True),
    (np.bool_(False), False),
])
def test_numpy_scalar_choices_are_the_matching_labels(study, choice, expected):
    trial = study.ask()
    chosen = trial.suggest_categorical("c", [choice])
    assert chosen == expected and type(chosen) is type(expected)
    study.tell(trial.number, 0.0)
    assert study.trials[-1].params == {"c": expected}
    assert type(study.trials[-1].params["c"]) is type(expected)


def test_numpy_integers_beyond_64_bits_are_refused_as_choices(study):
    trial = study.ask()
    with pytest.raises(RuntimeError, match="^Failed to extract i64: "):
        trial.suggest_categorical("c", [np.uint64(2**64 - 1)])
