"""volmera.NSGAIISampler: constructor, generations and parent populations as
stored attributes, constraints, settings refused when sampling, resuming a
study from SQLite in another process, and search quality against random
sampling."""

import json
import math
import re
import subprocess
import sys
import textwrap

import pytest

import volmera
from volmera import TrialState


def zdt1(trial, n=10):
    xs = [trial.suggest_float(f"x{i}", 0, 1) for i in range(n)]
    g = 1 + 9 * sum(xs[1:]) / (n - 1)
    return xs[0], g * (1 - math.sqrt(xs[0] / g))


def study_attrs(study):
    return study._storage.get_study(study._study_id).system_attrs


def generations(study):
    return [t.system_attrs.get("generation") for t in study.trials]


# ---- Constructor ---------------------------------------------------------------------

def test_defaults_and_signature():
    assert volmera.NSGAIISampler.__text_signature__ == (
        "(*, seed=None, population_size=50, mutation_prob=None, crossover_prob=0.9, swapping_prob=0.5)")
    sampler = volmera.NSGAIISampler()
    assert sampler.support_joint_sampling is True
    # 50 trials fill generation 0 by default.
    study = volmera.create_study(directions=["minimize", "minimize"], sampler=sampler)
    study.optimize(zdt1, n_trials=51)
    assert generations(study) == ["0"] * 50 + ["1"]


@pytest.mark.parametrize("kwargs,error,name", [
    ({"crossover_prob": None}, TypeError, "crossover_prob"),
    ({"swapping_prob": "0.5"}, TypeError, "swapping_prob"),
    ({"population_size": None}, TypeError, "population_size"),
    ({"population_size": -1}, OverflowError, "population_size"),
    ({"population_size": 2.0}, TypeError, "population_size"),
    ({"seed": 2**64}, OverflowError, "seed"),
    ({"mutation_prob": "x"}, TypeError, "mutation_prob"),
])
def test_constructor_conversions(kwargs, error, name):
    with pytest.raises(error, match=name):
        volmera.NSGAIISampler(**kwargs)


def test_constructor_checks_no_range():
    volmera.NSGAIISampler(population_size=0, crossover_prob=2.0, swapping_prob=float("nan"), mutation_prob=None)
    volmera.NSGAIISampler(mutation_prob=1, crossover_prob=True)  # anything float() accepts
    with pytest.raises(TypeError):
        volmera.NSGAIISampler(1)
    with pytest.raises(TypeError):
        type("Sub", (volmera.NSGAIISampler,), {})


@pytest.mark.parametrize("kwargs,text", [
    ({"population_size": 1}, "NSGA-II population_size must be at least 2, got 1"),
    ({"crossover_prob": 1.5}, "NSGA-II crossover_prob must be a probability within [0, 1], got 1.5"),
    ({"swapping_prob": float("nan")}, "NSGA-II swapping_prob must be a probability within [0, 1], got NaN"),
    ({"mutation_prob": -0.25}, "NSGA-II mutation_prob must be a probability within [0, 1], got -0.25"),
])
def test_unusable_settings_fail_when_sampling(kwargs, text):
    study = volmera.create_study(sampler=volmera.NSGAIISampler(**kwargs))
    with pytest.raises(RuntimeError) as info:
        study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=1)
    assert re.fullmatch(rf"SamplerError: {re.escape(text)} \(at volmera_sampler/src/nsgaii:\d+\)", str(info.value))
    assert "generation" not in study.trials[0].system_attrs


# ---- Generations -----------------------------------------------------------------------

def test_generations_and_parent_populations_are_stored():
    study = volmera.create_study(directions=["minimize", "maximize"],
                                 sampler=volmera.NSGAIISampler(seed=2, population_size=4))
    objective = lambda t: (t.suggest_float("x", 0, 1), t.suggest_int("k", 0, 3))  # noqa: E731
    study.optimize(objective, n_trials=2)
    study.tell(study.ask().number, state=TrialState.FAIL)
    study.tell(study.ask().number, state=TrialState.PRUNED)
    study.optimize(objective, n_trials=3)
    # FAIL and PRUNED trials do not fill generation 0.
    assert generations(study) == ["0"] * 6 + ["1"]
    ids = json.loads(study_attrs(study)["NSGAIISampler:parent:1"])
    complete = [t for t in study.trials[:6] if t.state == TrialState.COMPLETE]
    assert sorted(ids) == sorted(t._trial_id for t in complete)


def test_feasible_parents_come_before_infeasible_ones():
    # Trials x = 0.1, 0.9, 0.2, 0.8 minimising -x; x > 0.5 violates the
    # constraint by x - 0.5. Fronts: 0.2, then 0.1 (feasible, by objective),
    # then 0.8 and 0.9 (infeasible, by violation).
    study = volmera.create_study(sampler=volmera.NSGAIISampler(seed=0, population_size=4))
    for x in (0.1, 0.9, 0.2, 0.8):
        study.enqueue_trial({"x": x})

    def objective(trial):
        x = trial.suggest_float("x", 0, 1)
        trial.set_constraints({"c": x - 0.5})
        return -x

    study.optimize(objective, n_trials=5)
    ids = json.loads(study_attrs(study)["NSGAIISampler:parent:1"])
    assert ids == [study.trials[n]._trial_id for n in (2, 0, 3, 1)]


@pytest.mark.parametrize("seed", [None, 5])
def test_runs_repeat(seed):
    def run():
        study = volmera.create_study(directions=["minimize"] * 2,
                                     sampler=volmera.NSGAIISampler(seed=seed, population_size=6))
        study.optimize(zdt1, n_trials=30)
        return [t.params for t in study.trials]

    assert run() == run()


def test_resuming_from_sqlite_in_another_process_continues_the_generations(tmp_path):
    path = tmp_path / "nsga.db"
    script = textwrap.dedent(f"""
        import math, sys, volmera
        def zdt1(trial):
            xs = [trial.suggest_float(f"x{{i}}", 0, 1) for i in range(4)]
            g = 1 + 3 * sum(xs[1:])
            return xs[0], g * (1 - math.sqrt(xs[0] / g))
        storage = volmera.SQLite3Storage({str(path)!r})
        study = volmera.create_study(study_name="s", storage=storage, load_if_exists=True,
                                     directions=["minimize", "minimize"],
                                     sampler=volmera.NSGAIISampler(seed=int(sys.argv[1]), population_size=5))
        study.optimize(zdt1, n_trials=int(sys.argv[2]))
    """)
    for seed, n_trials in ((0, 13), (1, 9)):
        subprocess.run([sys.executable, "-c", script, str(seed), str(n_trials)], check=True)

    storage = volmera.SQLite3Storage(str(path))
    study = volmera.load_study("s", storage)
    assert generations(study) == ["0"] * 5 + ["1"] * 5 + ["2"] * 5 + ["3"] * 5 + ["4"] * 2
    attrs = study_attrs(study)
    assert {f"NSGAIISampler:parent:{g}" for g in range(1, 5)} <= set(attrs)
    # Parents of generation 3 come from generation 2 and its parents.
    allowed = {t._trial_id for t in study.trials[5:15]}
    assert set(json.loads(attrs["NSGAIISampler:parent:3"])) <= allowed


# ---- Search quality --------------------------------------------------------------------

def hypervolume_2d(points, reference):
    """Hypervolume of minimised points against `reference`."""
    front = sorted(p for p in points if p[0] < reference[0] and p[1] < reference[1])
    volume, best_y = 0.0, reference[1]
    for x, y in front:
        if y < best_y:
            volume += (reference[0] - x) * (best_y - y)
            best_y = y
    return volume


def test_beats_random_sampling_on_zdt1():
    def hv(sampler):
        study = volmera.create_study(directions=["minimize", "minimize"], sampler=sampler)
        study.optimize(zdt1, n_trials=600)
        return hypervolume_2d([t.values for t in study.trials], (1.1, 11.0))

    nsga = [hv(volmera.NSGAIISampler(seed=s, population_size=20)) for s in range(3)]
    rand = [hv(volmera.RandomSampler(seed=s)) for s in range(3)]
    assert min(nsga) > max(rand)
