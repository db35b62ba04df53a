"""volmera.TPESampler and volmera.RandomSampler: constructors, joint sampling
flag, and reproducible runs."""

import pytest

import volmera
from volmera import TrialState


def objective(trial):
    x = trial.suggest_float("x", -10, 10)
    n = trial.suggest_int("n", 1, 5)
    c = trial.suggest_categorical("c", ["a", "b"])
    return (x - 2) ** 2 + n + (c == "b")


def run(sampler, n_trials=30):
    study = volmera.create_study(sampler=sampler)
    study.optimize(objective, n_trials=n_trials)
    return [t.params for t in study.trials]


@pytest.mark.parametrize("kwargs,expected", [
    ({}, True),
    ({"multivariate": None}, True),
    ({"multivariate": True}, True),
    ({"multivariate": False}, False),
])
def test_tpe_support_joint_sampling(kwargs, expected):
    assert volmera.TPESampler(**kwargs).support_joint_sampling is expected


def test_random_sampler_does_not_sample_jointly():
    assert volmera.RandomSampler().support_joint_sampling is False


@pytest.mark.parametrize("cls,kwargs,error,name", [
    (volmera.TPESampler, {"n_startup_trials": None}, TypeError, "n_startup_trials"),
    (volmera.TPESampler, {"n_startup_trials": -1}, OverflowError, "n_startup_trials"),
    (volmera.TPESampler, {"seed": -1}, OverflowError, "seed"),
    (volmera.TPESampler, {"seed": 2**64}, OverflowError, "seed"),
    (volmera.TPESampler, {"seed": 1.0}, TypeError, "seed"),
    (volmera.TPESampler, {"multivariate": 1}, TypeError, "multivariate"),
    (volmera.RandomSampler, {"seed": -1}, OverflowError, "seed"),
    (volmera.RandomSampler, {"seed": "1"}, TypeError, "seed"),
])
def test_constructor_conversions(cls, kwargs, error, name):
    with pytest.raises(error, match=name):
        cls(**kwargs)


@pytest.mark.parametrize("cls", [volmera.TPESampler, volmera.RandomSampler])
def test_arguments_are_keyword_only(cls):
    with pytest.raises(TypeError):
        cls(1)
    assert cls(seed=2**64 - 1) is not None


def test_signatures():
    assert volmera.TPESampler.__text_signature__ == "(*, seed=None, n_startup_trials=10, multivariate=None)"
    assert volmera.RandomSampler.__text_signature__ == "(*, seed=None)"
    assert volmera.InMemoryTrialQueue.__text_signature__ == "()"


@pytest.mark.parametrize("make", [
    lambda: volmera.RandomSampler(),
    lambda: volmera.RandomSampler(seed=7),
    lambda: volmera.TPESampler(seed=7, n_startup_trials=5),
    lambda: volmera.TPESampler(),
])
def test_runs_repeat(make):
    assert run(make()) == run(make())


def test_unseeded_random_sampler_is_not_seed_zero():
    assert run(volmera.RandomSampler(), 5) != run(volmera.RandomSampler(seed=0), 5)
    assert run(volmera.RandomSampler(seed=0), 5) != run(volmera.RandomSampler(seed=1), 5)


def test_one_sampler_object_serves_two_studies():
    sampler = volmera.RandomSampler(seed=3)
    first = run(sampler, 5)
    second = run(sampler, 5)  # the generator goes on where the first study left it
    assert first != second
    assert first + second == run(volmera.RandomSampler(seed=3), 10)


def test_tpe_finds_the_quickstart_optimum():
    study = volmera.create_study(sampler=volmera.TPESampler(seed=0))
    study.optimize(objective, n_trials=200)
    best = study.best_trial
    assert best.params["n"] == 1 and best.params["c"] == "a"
    assert abs(best.params["x"] - 2) < 0.5 and best.value < 1.25


def test_tpe_with_few_startup_trials_on_a_mixed_space():
    sampler = volmera.TPESampler(seed=1, n_startup_trials=0, multivariate=False)
    study = volmera.create_study(sampler=sampler, direction="maximize")
    study.optimize(lambda t: -abs(t.suggest_float("lr", 1e-4, 1, log=True) - 0.01)
                   - abs(t.suggest_int("k", 0, 100, step=5) - 50), n_trials=40)
    assert all(t.state is TrialState.COMPLETE for t in study.trials)
    assert study.best_trial.params["k"] % 5 == 0
