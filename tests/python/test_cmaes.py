"""volmera.CmaEsSampler: with the real cmaes package, and with a fake one that
records how the optimizer is built, asked and told."""

import gc
import importlib.util
import math
import re
import subprocess
import sys
import types
import weakref

import pytest

import volmera
from volmera import Distribution, SamplerContext, StudyDirection, TrialState

pytest.importorskip("numpy")
real_cmaes = pytest.mark.skipif(not importlib.util.find_spec("cmaes"), reason="cmaes not installed")


class FakeArray:
    def __init__(self, values):
        self.values = list(values)

    def tolist(self):
        return list(self.values)


class FakeCMA:
    """Records its keyword arguments and every tell; asks the centre."""

    instances = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.population_size = kwargs.get("population_size", 4)
        self.told = []
        FakeCMA.instances.append(weakref.ref(self))

    def ask(self):
        return FakeArray([0.5] * len(self.kwargs["mean"].tolist()))

    def tell(self, solutions):
        self.told.append(solutions)


@pytest.fixture
def fake_cmaes(monkeypatch):
    """Replaces the cmaes package by one whose CMA is FakeCMA; yields the list
    of the optimizers it built (weak references)."""
    module = types.ModuleType("cmaes")
    module.CMA = FakeCMA
    monkeypatch.setitem(sys.modules, "cmaes", module)
    FakeCMA.instances = []
    yield FakeCMA.instances


def optimizers(built):
    return [ref() for ref in built if ref() is not None]


def quadratic(trial):
    return (trial.suggest_float("x", -5, 5) - 1) ** 2 + (trial.suggest_float("y", -5, 5) + 2) ** 2


def best(sampler, n_trials):
    study = volmera.create_study(sampler=sampler)
    study.optimize(quadratic, n_trials=n_trials)
    return min(t.value for t in study.trials if t.state is TrialState.COMPLETE)


@real_cmaes
def test_real_cmaes_beats_random_search_on_a_quadratic():
    assert best(volmera.CmaEsSampler(seed=1), 150) < best(volmera.RandomSampler(seed=1), 150)
    assert best(volmera.CmaEsSampler(seed=1), 150) < 1e-2


@real_cmaes
def test_real_cmaes_runs_repeat_with_a_seed():
    def values(seed):
        study = volmera.create_study(sampler=volmera.CmaEsSampler(seed=seed, popsize=5))
        study.optimize(quadratic, n_trials=30)
        return [t.value for t in study.trials]

    assert values(7) == values(7)
    assert values(7) != values(8)


@pytest.mark.parametrize("kwargs,keys", [
    ({}, ["mean", "sigma", "bounds", "n_max_resampling"]),
    ({"seed": 3}, ["mean", "sigma", "bounds", "n_max_resampling", "seed"]),
    ({"seed": 3, "popsize": 6}, ["mean", "sigma", "bounds", "n_max_resampling", "seed", "population_size"]),
    ({"popsize": 6}, ["mean", "sigma", "bounds", "n_max_resampling", "population_size"]),
])
def test_optimizer_keywords(fake_cmaes, kwargs, keys):
    sampler = volmera.CmaEsSampler(**kwargs)
    study = volmera.create_study(sampler=sampler)

    def objective(trial):
        trial.suggest_categorical("c", ["a", "b"])
        return trial.suggest_float("a", 0, 1) + trial.suggest_int("b", 0, 10) + trial.suggest_float("d", 1, 10, log=True)

    study.optimize(objective, n_trials=3)
    (optimizer,) = optimizers(fake_cmaes)
    assert list(optimizer.kwargs) == keys
    numpy = sys.modules["numpy"]
    assert type(optimizer.kwargs["mean"]) is numpy.ndarray
    assert optimizer.kwargs["mean"].tolist() == [0.5, 0.5, 0.5]
    assert optimizer.kwargs["bounds"].tolist() == [[0.0, 1.0]] * 3
    assert optimizer.kwargs["sigma"] == 1 / 6
    assert type(optimizer.kwargs["n_max_resampling"]) is int and optimizer.kwargs["n_max_resampling"] == 30
    if "seed" in kwargs:
        assert optimizer.kwargs["seed"] == 3
    if "popsize" in kwargs:
        assert optimizer.kwargs["population_size"] == 6
    # The centre of the unit cube decodes onto each domain.
    assert study.trials[2].params["a"] == 0.5
    assert study.trials[2].params["b"] == 5
    assert math.isclose(study.trials[2].params["d"], math.sqrt(10))


@pytest.mark.parametrize("direction,sign", [("minimize", 1.0), ("maximize", -1.0)])
def test_a_generation_is_told_once_complete_in_proposal_order(fake_cmaes, direction, sign):
    storage = volmera.InMemoryStorage(apply_discard=True)
    study = volmera.create_study(storage=storage, sampler=volmera.CmaEsSampler(), direction=direction)

    def objective(trial):
        trial.suggest_float("x", -1, 1)
        trial.suggest_float("y", 0, 4)
        if trial.number == 2:
            raise ValueError("failed")
        return float(trial.number)

    # Trial 0 has no joint space yet; trials 1 to 5 are proposed by CMA-ES.
    # Trial 2 fails: the generation waits for trial 5.
    study.optimize(objective, n_trials=6, catch=(ValueError,))
    (optimizer,) = optimizers(fake_cmaes)
    assert optimizer.told == []
    study.optimize(objective, n_trials=1)
    assert optimizer.told == [[([0.5, 0.5], sign * 1.0), ([0.5, 0.5], sign * 3.0), ([0.5, 0.5], sign * 4.0),
                               ([0.5, 0.5], sign * 5.0)]]
    # Told and failed trials are discarded; trial 0 was never proposed.
    assert [t.number for t in study.trials] == [0, 6]


def test_hidden_dependencies_raise_import_error_until_they_are_back(fake_cmaes, monkeypatch):
    sampler = volmera.CmaEsSampler()
    study = volmera.create_study(sampler=sampler)
    study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=1)
    for hidden in ["numpy", "cmaes"]:
        with monkeypatch.context() as m:
            m.setitem(sys.modules, hidden, None)
            with pytest.raises(ImportError, match=f"^ModuleNotFoundError: import of {hidden} halted; None in sys.modules$"):
                study.ask()
    assert optimizers(fake_cmaes) == []
    study.ask()
    assert len(optimizers(fake_cmaes)) == 1


def test_spaces_without_numeric_parameters_import_nothing(fake_cmaes, monkeypatch):
    monkeypatch.setitem(sys.modules, "numpy", None)
    study = volmera.create_study(sampler=volmera.CmaEsSampler())
    study.optimize(lambda t: float(t.suggest_categorical("c", [1, 2])), n_trials=3)
    assert optimizers(fake_cmaes) == []


def test_multi_objective_studies_are_refused():
    study = volmera.create_study(sampler=volmera.CmaEsSampler(), directions=["minimize", "minimize"])
    study.optimize(lambda t: (t.suggest_float("x", 0, 1), 1.0), n_trials=1)
    with pytest.raises(RuntimeError, match="^Multi-objective study is not supported$"):
        study.ask()


def test_methods_called_directly(fake_cmaes, monkeypatch):
    storage = volmera.InMemoryStorage()
    sampler = volmera.CmaEsSampler(seed=1)
    study = volmera.create_study(storage=storage, sampler=sampler)
    trial = study.ask()
    ctx = SamplerContext(study_id=study._study_id, trial_number=trial.number, trial_id=trial._trial_id,
                         directions=[StudyDirection.MINIMIZE])
    space = {"x": Distribution.float(0, 2), "c": Distribution.categorical(["a", "b"])}
    assert sampler.before_trial(ctx, None) is None
    assert sampler.sample_joint(ctx, storage, {"c": space["c"]}) == {}
    with monkeypatch.context() as m:
        m.setitem(sys.modules, "cmaes", None)
        # Raised through the error mapping, without a prefix.
        with pytest.raises(ImportError, match="^ModuleNotFoundError: import of cmaes halted"):
            sampler.sample_joint(ctx, storage, space)
    assert sampler.sample_joint(ctx, storage, space) == {"x": 1.0}
    two = SamplerContext(study_id=0, trial_number=0, trial_id=0,
                         directions=[StudyDirection.MINIMIZE, StudyDirection.MAXIMIZE])
    with pytest.raises(RuntimeError, match="^Multi-objective study is not supported$"):
        sampler.sample_joint(two, storage, space)
    assert 0 <= sampler.sample_independent(ctx, storage, "x", space["x"]) < 2
    assert sampler.support_joint_sampling is True
    with pytest.raises(RuntimeError, match="^values must be specified when state is COMPLETE$"):
        sampler.after_trial(ctx, storage, TrialState.COMPLETE)
    assert sampler.after_trial(ctx, storage, TrialState.COMPLETE, [1.0]) is None


@pytest.mark.parametrize("kwargs,error,text", [
    ({"seed": 2**32}, ValueError, "seed must be between 0 and 4294967295"),
    ({"seed": 2**64}, OverflowError, "seed"),
    ({"seed": -1}, OverflowError, "seed"),
    ({"popsize": -1}, OverflowError, "popsize"),
    ({"popsize": "4"}, TypeError, "popsize"),
])
def test_constructor_errors(kwargs, error, text):
    with pytest.raises(error, match=re.escape(text)):
        volmera.CmaEsSampler(**kwargs)


def test_constructor_and_class():
    for kwargs in [{}, {"seed": None, "popsize": None}, {"seed": 0}, {"seed": 2**32 - 1, "popsize": 0}]:
        assert volmera.CmaEsSampler(**kwargs) is not None
    with pytest.raises(TypeError):
        volmera.CmaEsSampler(1)
    assert volmera.CmaEsSampler.__text_signature__ == "(*, seed=None, popsize=None)"
    assert volmera.CmaEsSampler.__doc__.startswith("Sampler using CMA-ES (Covariance Matrix Adaptation")
    assert volmera.CmaEsSampler.__doc__.endswith("If `None`, the backend default is used.")
    with pytest.raises(TypeError):
        type("Sub", (volmera.CmaEsSampler,), {})


def test_the_optimizer_goes_with_the_sampler(fake_cmaes):
    sampler = volmera.CmaEsSampler()
    study = volmera.create_study(sampler=sampler)
    study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=2)
    assert len(optimizers(fake_cmaes)) == 1
    del sampler, study
    gc.collect()
    assert optimizers(fake_cmaes) == []


def test_a_failed_build_releases_the_packages_with_the_interpreter_lock():
    # The cmaes "package" below is referenced only by the sampler once its CMA
    # has removed it from sys.modules and raised: the sampler drops the last
    # reference after a failed build, which must happen with the interpreter
    # lock held (the study runs the sampler without it).
    script = """
import sys, types, volmera
finalized = []
class Package(types.ModuleType):
    def __del__(self):
        finalized.append(self.__name__)
def CMA(**kwargs):
    del sys.modules["cmaes"]
    raise ValueError("no optimizer")
package = Package("cmaes")
package.CMA = CMA
sys.modules["cmaes"] = package
del package
study = volmera.create_study(sampler=volmera.CmaEsSampler())
study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=1)
try:
    study.ask()
except RuntimeError as e:
    print(e)
from _volmera import _testing
_testing.drain_pending_releases()
print(finalized)
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    message, finalized = done.stdout.splitlines()
    assert re.fullmatch(r"SamplerError: ValueError: no optimizer \(at volmera_python/src/sampler/cmaes:\d+\)", message)
    assert finalized == "['cmaes']"
