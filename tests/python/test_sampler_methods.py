"""volmera.SamplerContext and the methods every native sampler class offers:
before_trial, sample_independent, sample_joint, after_trial and
support_joint_sampling."""

import re

import pytest

import volmera
from volmera import Distribution, SamplerContext, StudyDirection, TrialState

SAMPLER_CLASSES = [volmera.TPESampler, volmera.NSGAIISampler, volmera.RandomSampler, volmera.CmaEsSampler]
MIN = StudyDirection.MINIMIZE
INVALID_STORAGE = ("Invalid storage type. Use volmera.InMemoryStorage, volmera.JournalFileStorage or "
                   "volmera.CachedStorage, or volmera.ToQuarnStorage for Python StorageProtocol implementations.")


def context(study, trial):
    return SamplerContext(study_id=study._study_id, trial_number=trial.number, trial_id=trial._trial_id,
                          directions=study.directions)


@pytest.fixture
def asked():
    """A study on an in-memory storage with one RUNNING trial, and its context."""
    storage = volmera.InMemoryStorage()
    study = volmera.create_study(storage=storage, sampler=volmera.RandomSampler())
    trial = study.ask()
    return storage, study, trial, context(study, trial)


# ---- SamplerContext ---------------------------------------------------------------

def test_context_holds_its_fields_and_never_changes():
    ctx = SamplerContext(study_id=1, trial_number=2, trial_id=3, directions=(MIN, StudyDirection.MAXIMIZE))
    assert (ctx.study_id, ctx.trial_number, ctx.trial_id) == (1, 2, 3)
    assert ctx.directions == [MIN, StudyDirection.MAXIMIZE]
    assert ctx.directions[0] is MIN
    ctx.directions.append(MIN)  # a new list at every read
    assert len(ctx.directions) == 2
    for name in ("study_id", "trial_number", "trial_id", "directions"):
        with pytest.raises(AttributeError):
            setattr(ctx, name, 0)
    assert SamplerContext(study_id=0, trial_number=0, trial_id=0, directions=[]).directions == []
    assert SamplerContext.__text_signature__ == "(*, study_id, trial_number, trial_id, directions)"


@pytest.mark.parametrize("kwargs,error,name", [
    ({"study_id": -1}, OverflowError, "study_id"),
    ({"trial_number": 2**32}, OverflowError, "trial_number"),
    ({"trial_id": 1.0}, TypeError, "trial_id"),
    ({"directions": ["minimize"]}, TypeError, "directions"),
    ({"directions": "MIN"}, TypeError, "directions"),
    # Conversions run in order: study_id is reported before directions.
    ({"study_id": "x", "directions": None}, TypeError, "study_id"),
])
def test_context_conversion_errors(kwargs, error, name):
    args = {"study_id": 0, "trial_number": 0, "trial_id": 0, "directions": [MIN]} | kwargs
    with pytest.raises(error, match=name):
        SamplerContext(**args)


def test_context_arguments_are_required_and_keyword_only():
    with pytest.raises(TypeError):
        SamplerContext(study_id=0, trial_number=0, trial_id=0)
    with pytest.raises(TypeError):
        SamplerContext(0, 0, 0, [])
    with pytest.raises(TypeError):
        type("Sub", (SamplerContext,), {})


# ---- The shared methods ---------------------------------------------------------------

@pytest.mark.parametrize("cls", SAMPLER_CLASSES)
def test_sample_independent_draws_inside_the_domain(cls, asked):
    storage, _, _, ctx = asked
    sampler = cls(seed=3)
    for dist in [Distribution.float(-2, 3), Distribution.float(1e-3, 1, log=True), Distribution.int(0, 10, step=5)]:
        value = sampler.sample_independent(ctx, storage, "p", dist)
        assert type(value) is float
        assert dist.to_dict()["low"] <= value <= dist.to_dict()["high"]
    # A categorical domain gives the index of a choice; its labels play no part.
    labelled = sampler.sample_independent(ctx, storage, "c", Distribution.categorical(["a", "b", "c"]))
    assert labelled in (0.0, 1.0, 2.0)
    assert sampler.sample_independent(ctx, storage, "one", Distribution.int(4, 4)) == 4.0


@pytest.mark.parametrize("cls", SAMPLER_CLASSES)
def test_failed_draw_raises_with_the_method_prefix(cls, asked):
    storage, _, _, ctx = asked
    with pytest.raises(RuntimeError) as info:
        cls().sample_independent(ctx, storage, "p", Distribution.int(0, 10, step=0))
    assert re.fullmatch(r"Failed to sample independent: SamplerError: Cannot sample from Int \{ low: 0, high: 10, "
                        r"step: 0, log: false \}: step must be at least 1 \(at volmera_core/src/sampler:\d+\)",
                        str(info.value))


@pytest.mark.parametrize("cls", SAMPLER_CLASSES)
def test_storage_objects_that_are_refused(cls, asked, tmp_path):
    _, _, _, ctx = asked
    sampler = cls()
    for storage in [volmera.SQLite3Storage(str(tmp_path / "db.sqlite3")), object(), None]:
        with pytest.raises(RuntimeError, match=re.escape(INVALID_STORAGE)):
            sampler.sample_independent(ctx, storage, "p", Distribution.float(0, 1))


def test_argument_conversions_come_before_the_storage(asked):
    _, _, _, ctx = asked
    sampler = volmera.TPESampler()
    with pytest.raises(TypeError, match="ctx"):
        sampler.before_trial(object(), None)
    with pytest.raises(TypeError, match="name"):
        sampler.sample_independent(ctx, None, 1, Distribution.float(0, 1))
    with pytest.raises(TypeError, match="distribution"):
        sampler.sample_independent(ctx, None, "p", {"low": 0})
    with pytest.raises(TypeError, match="search_space"):
        sampler.sample_joint(ctx, None, {"p": 1})
    with pytest.raises(TypeError, match="state"):
        sampler.after_trial(ctx, None, 1)
    with pytest.raises(TypeError, match="values"):
        sampler.after_trial(ctx, None, TrialState.COMPLETE, "1")


@pytest.mark.parametrize("cls", [volmera.TPESampler, volmera.NSGAIISampler])
def test_complete_needs_values_and_the_storage_is_checked_first(cls, asked, tmp_path):
    storage, _, _, ctx = asked
    sampler = cls()
    with pytest.raises(RuntimeError, match="^values must be specified when state is COMPLETE$"):
        sampler.after_trial(ctx, storage, TrialState.COMPLETE)
    with pytest.raises(RuntimeError, match=re.escape(INVALID_STORAGE)):
        sampler.after_trial(ctx, volmera.SQLite3Storage(str(tmp_path / "db.sqlite3")), TrialState.COMPLETE)
    # Other states drop the values; an empty list passes the check.
    assert sampler.after_trial(ctx, storage, TrialState.PRUNED, [1.0]) is None
    assert sampler.after_trial(ctx, storage, TrialState.COMPLETE, values=[]) is None


def test_random_sampler_examines_no_storage(asked):
    _, _, _, ctx = asked
    sampler = volmera.RandomSampler()
    assert sampler.before_trial(ctx, None) is None
    assert sampler.sample_joint(ctx, None, {}) == {}
    assert sampler.sample_joint(ctx, None, {"x": Distribution.float(0, 1)}) == {}
    assert sampler.after_trial(ctx, None, TrialState.COMPLETE) is None
    assert sampler.support_joint_sampling is False


def test_nsgaii_examines_no_storage_in_before_trial(asked):
    _, _, _, ctx = asked
    assert volmera.NSGAIISampler().before_trial(ctx, None) is None
    assert volmera.NSGAIISampler().support_joint_sampling is True


def test_native_failures_carry_the_method_prefix(asked):
    storage, _, _, ctx = asked
    zero = volmera.NSGAIISampler(population_size=0)
    with pytest.raises(RuntimeError) as info:
        zero.sample_joint(ctx, storage, {})
    assert re.fullmatch(r"Failed to sample joint: SamplerError: NSGA-II population_size must be at least 2, "
                        r"got 0 \(at volmera_sampler/src/nsgaii:\d+\)", str(info.value))
    gone = SamplerContext(study_id=ctx.study_id, trial_number=0, trial_id=999, directions=ctx.directions)
    with pytest.raises(RuntimeError, match=r"^Failed to call after_trial: TrialNotFound \(at "):
        volmera.NSGAIISampler().after_trial(gone, storage, TrialState.COMPLETE, [1.0])
    with pytest.raises(RuntimeError, match=r"^Failed to call before_trial: StudyNotFound \(at "):
        volmera.TPESampler().before_trial(
            SamplerContext(study_id=99, trial_number=0, trial_id=0, directions=[MIN]), storage)


def test_unseeded_samplers_repeat_and_differ_from_seed_zero(asked):
    storage, _, _, ctx = asked
    dist = Distribution.float(0, 1)

    def draws(sampler):
        return [sampler.sample_independent(ctx, storage, "x", dist) for _ in range(5)]

    for cls in SAMPLER_CLASSES:
        assert draws(cls()) == draws(cls())
        assert draws(cls()) != draws(cls(seed=0))


@pytest.mark.parametrize("cls", SAMPLER_CLASSES)
def test_methods_and_the_study_share_one_native_sampler(cls):
    # The study's draw and the method's draw come from one generator: the
    # same as two draws of a fresh sampler with the same seed.
    storage = volmera.InMemoryStorage()
    sampler = cls(seed=1)
    study = volmera.create_study(storage=storage, sampler=sampler)
    study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=1)
    ctx = context(study, study.ask())
    dist = Distribution.float(0, 1)
    fresh = cls(seed=1)
    assert fresh.sample_independent(ctx, storage, "x", dist) == study.trials[0].params["x"]
    assert sampler.sample_independent(ctx, storage, "x", dist) == fresh.sample_independent(ctx, storage, "x", dist)


@pytest.mark.parametrize("call", [
    lambda s, ctx, storage: s.sample_joint(ctx, storage, {}),
    lambda s, ctx, storage: s.after_trial(ctx, storage, TrialState.COMPLETE, [1.0]),
])
def test_methods_release_the_interpreter_lock(asked, call, while_storage_held):
    # While the call waits for a storage lock held elsewhere, another Python
    # thread keeps running.
    storage, _, _, ctx = asked
    sampler = volmera.NSGAIISampler()
    waited, ticks = while_storage_held(storage, lambda: call(sampler, ctx, storage))
    assert waited >= 0.2
    assert ticks >= 1
