"""Samplers written in Python: what the adapter hands to their methods, how it
reads their answers and errors, the storage view they receive, the guard that
runs their calls one at a time, and calls back into their own study."""

import gc
import re
import threading
import time
import weakref

import pytest

import _volmera
import volmera
from volmera import Distribution, SamplerContext, StudyDirection, TrialState
from volmera.exceptions import TrialPruned

from python_storages import DictBackend

INVALID_STORAGE = ("Invalid storage type. Use volmera.InMemoryStorage, volmera.JournalFileStorage or "
                   "volmera.CachedStorage, or volmera.ToQuarnStorage for Python StorageProtocol implementations.")


class Recording:
    """Records every call; draws 0.25 for every parameter."""

    support_joint_sampling = False

    def __init__(self):
        self.calls = []

    def before_trial(self, ctx, storage):
        self.calls.append(("before_trial", ctx.trial_number))

    def sample_independent(self, ctx, storage, name, distribution):
        self.calls.append(("sample_independent", ctx.trial_number, name, distribution))
        return 0.25

    def sample_joint(self, ctx, storage, search_space):
        self.calls.append(("sample_joint", ctx.trial_number, search_space))
        return {}

    def after_trial(self, ctx, storage, state, values):
        self.calls.append(("after_trial", ctx.trial_number, state, values))


def named(calls, name):
    return [call for call in calls if call[0] == name]


def test_recording_sampler_under_optimize():
    sampler = Recording()
    study = volmera.create_study(sampler=sampler, direction="maximize")

    def objective(trial):
        x = trial.suggest_float("x", 0, 1)
        if trial.number == 1:
            raise TrialPruned()
        if trial.number == 2:
            raise ValueError("objective failed")
        return x

    study.optimize(objective, n_trials=4, catch=(ValueError,))
    assert [call[1] for call in named(sampler.calls, "before_trial")] == [0, 1, 2, 3]
    after = named(sampler.calls, "after_trial")
    # The state is the member object itself; values only for COMPLETE.
    assert [(n, state, values) for _, n, state, values in after] == [
        (0, TrialState.COMPLETE, [0.25]), (1, TrialState.PRUNED, None),
        (2, TrialState.FAIL, None), (3, TrialState.COMPLETE, [0.25])]
    assert after[0][2] is TrialState.COMPLETE
    assert [t.params["x"] for t in study.trials] == [0.25] * 4
    # support_joint_sampling is False: never asked for a joint sample.
    assert named(sampler.calls, "sample_joint") == []


def test_arguments_the_methods_receive():
    seen = {}

    class Inspecting(Recording):
        def before_trial(self, ctx, storage):
            seen.setdefault("ctx", ctx)
            seen.setdefault("storages", []).append(storage)

        def sample_independent(self, ctx, storage, name, distribution):
            seen.setdefault("distributions", {})[name] = distribution
            return 0 if name == "c" else 2  # an int becomes a float

    storage = volmera.InMemoryStorage()
    study = volmera.create_study(storage=storage, sampler=Inspecting(), direction="minimize")
    study.optimize(lambda t: t.suggest_float("x", 0, 5) + (t.suggest_categorical("c", ["a", "b"]) == "b"),
                   n_trials=2)

    ctx = seen["ctx"]
    assert type(ctx) is volmera.SamplerContext
    assert (ctx.study_id, ctx.trial_number, ctx.trial_id) == (study._study_id, 0, study.trials[0]._trial_id)
    assert ctx.directions == [StudyDirection.MINIMIZE]
    assert study.trials[0].params == {"x": 2.0, "c": "a"}
    assert seen["distributions"]["x"].to_dict()["low"] == 0
    # The categorical domain carries the labels stored for the parameter.
    assert seen["distributions"]["c"].to_dict()["choices"] == ["a", "b"]

    # Every call gets its own view of the one storage.
    first, second = seen["storages"]
    assert first is not second
    assert type(first).__name__ == "ToPythonStorage" and type(first).__module__ == "volmera"
    assert not hasattr(_volmera, "ToPythonStorage")
    trial_id = first.create_new_trial(study._study_id)._trial_id
    assert second.get_trial(trial_id).state is TrialState.RUNNING
    assert storage.get_trial(trial_id).number == 2
    # Calling the view's type makes a new, empty storage of its own.
    assert type(first)().get_studies() == []
    # The native samplers' methods refuse the view.
    with pytest.raises(RuntimeError, match=re.escape(INVALID_STORAGE)):
        volmera.TPESampler().before_trial(ctx, first)


def test_categorical_labels_stored_only_in_part_are_not_handed_over():
    class Joint(Recording):
        support_joint_sampling = True

        def sample_joint(self, ctx, storage, search_space):
            self.calls.append(("sample_joint", ctx.trial_number, search_space))
            return {}

    sampler = Joint()
    storage = volmera.InMemoryStorage()
    study = volmera.create_study(storage=storage, sampler=sampler)
    study.optimize(lambda t: float(t.suggest_categorical("c", ["a", "b", "c"]) == "a"), n_trials=1)
    study.ask()
    assert named(sampler.calls, "sample_joint")[-1][2]["c"].to_dict()["choices"] == ["a", "b", "c"]
    # One of the three labels becomes unreadable: none is handed over, and
    # the choices read as their indices.
    storage.set_study_system_attrs(study._study_id, {"category_labels:c:1": "not a label"})
    study.ask()
    assert named(sampler.calls, "sample_joint")[-1][2]["c"].to_dict()["choices"] == [0, 1, 2]


@pytest.mark.parametrize("value,joint_calls", [
    (True, 2), (False, 0), (1, 0), (None, 0), ("missing", 0), ("raises", 0),
])
def test_support_joint_sampling_must_be_exactly_true(value, joint_calls):
    class Joint(Recording):
        def sample_joint(self, ctx, storage, search_space):
            self.calls.append(("sample_joint", ctx.trial_number, search_space))
            return {"x": 0.75}

    if value == "missing":
        class Sampler(Joint):
            pass
        del Recording.support_joint_sampling
        try:
            sampler = Sampler()
            assert not hasattr(sampler, "support_joint_sampling")
            calls = run_two_trials(sampler)
        finally:
            Recording.support_joint_sampling = False
    elif value == "raises":
        class Sampler(Joint):
            @property
            def support_joint_sampling(self):
                raise ValueError("no answer")
        calls = run_two_trials(Sampler())
    else:
        class Sampler(Joint):
            support_joint_sampling = value
        calls = run_two_trials(Sampler())

    joint = named(calls, "sample_joint")
    assert len(joint) == joint_calls
    if joint_calls:
        # Asked at every trial; the second trial's joint space holds x, and
        # the joint value is used.
        assert [(number, list(space)) for _, number, space in joint] == [(0, []), (1, ["x"])]
        assert type(joint[1][2]["x"]) is Distribution
        assert [call[1] for call in named(calls, "sample_independent")] == [0]


def run_two_trials(sampler):
    study = volmera.create_study(sampler=sampler)
    study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=2)
    if named(sampler.calls, "sample_joint"):
        assert study.trials[1].params["x"] == 0.75
    return sampler.calls


@pytest.mark.parametrize("method,run,prefix", [
    ("before_trial", lambda study: study.ask(), ""),
    ("sample_independent", lambda study: study.ask().suggest_float("x", 0, 1), "Failed to suggest float: "),
    ("after_trial", lambda study: study.tell(study.ask().number, 1.0), "Failed to tell: "),
])
def test_an_exception_in_a_method_surfaces_as_sampler_error(method, run, prefix):
    sampler = Recording()

    def bad(*args):
        raise ValueError("bad")

    setattr(sampler, method, bad)
    study = volmera.create_study(sampler=sampler)
    with pytest.raises(RuntimeError) as info:
        run(study)
    text = str(info.value)
    assert text.startswith(prefix)
    assert "SamplerError: ValueError: bad (at volmera_python/src/sampler/to_quarn:" in text


@pytest.mark.parametrize("joint,text", [
    ([], "SamplerError: TypeError: 'list' object cannot be converted to 'dict'"),
    ({"x": "a"}, "SamplerError: TypeError:"),
    ({1: 0.5}, "SamplerError: TypeError:"),
])
def test_joint_results_that_do_not_convert(joint, text):
    class Joint(Recording):
        support_joint_sampling = True

        def sample_joint(self, ctx, storage, search_space):
            return joint if search_space else {}

    study = volmera.create_study(sampler=Joint())
    study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=1)
    with pytest.raises(RuntimeError, match=re.escape(text)):
        study.ask()


def test_independent_results_and_missing_methods():
    class Wrong(Recording):
        def sample_independent(self, ctx, storage, name, distribution):
            return "0.5"

    study = volmera.create_study(sampler=Wrong())
    with pytest.raises(RuntimeError, match="SamplerError: TypeError: .*str"):
        study.ask().suggest_float("x", 0, 1)

    # A plain object, and None given to the constructor, are samplers too;
    # what they lack shows when the study calls them.
    for sampler in [object(), None]:
        study = volmera.Study(0, "s", [StudyDirection.MINIMIZE], volmera.InMemoryStorage(), sampler)
        assert study.sampler is sampler
    study = volmera.create_study(sampler=object())
    with pytest.raises(RuntimeError, match="SamplerError: AttributeError: 'object' object has no attribute "
                                           "'before_trial'"):
        study.ask()


def test_no_exception_is_left_pending_after_a_refused_answer():
    class Raising(Recording):
        @property
        def support_joint_sampling(self):
            raise ValueError("no answer")

    study = volmera.create_study(sampler=Raising())
    study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=2)
    assert len(study.trials) == 2


@pytest.mark.parametrize("where", ["sample_independent", "support_joint_sampling"])
def test_exceptions_that_are_not_errors_are_not_swallowed(where):
    interrupts = [where]

    class Interrupting(Recording):
        def sample_independent(self, ctx, storage, name, distribution):
            if interrupts == ["sample_independent"]:
                raise KeyboardInterrupt(interrupts.pop())
            return 0.5

        @property
        def support_joint_sampling(self):
            if interrupts == ["support_joint_sampling"]:
                raise KeyboardInterrupt(interrupts.pop())
            return False

    study = volmera.create_study(sampler=Interrupting())
    with pytest.raises(KeyboardInterrupt, match=f"^{where}$"):
        study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=3)
    # The trial it interrupted failed; nothing else ran, and nothing is left
    # to surface later.
    assert [t.state for t in study.trials] == [TrialState.FAIL]
    study.optimize(lambda t: 1.0, n_trials=1)


def test_an_interrupt_in_support_joint_sampling_ends_the_ask_that_met_it():
    class Interrupting(Recording):
        @property
        def support_joint_sampling(self):
            raise KeyboardInterrupt("stop")

    sampler = Interrupting()
    study = volmera.create_study(sampler=sampler)
    with pytest.raises(KeyboardInterrupt, match="^stop$"):
        study.ask()
    # Nothing is left to surface in a later call.
    sampler.__class__ = Recording
    assert study.ask().number == 1


def test_calling_back_into_the_own_study_fails_instead_of_hanging():
    errors = []

    class Reentrant(Recording):
        def sample_independent(self, ctx, storage, name, distribution):
            try:
                study.ask()
            except RuntimeError as e:
                errors.append(str(e))
            return 0.5

    study = volmera.create_study(sampler=Reentrant())
    study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=1)
    assert len(errors) == 1
    assert "SamplerError: Failed to acquire sampler object guard: re-entrant call" in errors[0]
    assert study.trials[0].params == {"x": 0.5}


def test_a_deleted_study_fails_before_python_is_called():
    sampler = Recording()
    storage = volmera.InMemoryStorage()
    study = volmera.create_study(storage=storage, sampler=sampler)
    trial = study.ask()
    storage.delete_study(study._study_id)
    with pytest.raises(RuntimeError, match="StudyNotFound"):
        trial.suggest_float("x", 0, 1)
    assert named(sampler.calls, "sample_independent") == []


def test_four_threads_never_run_sampler_calls_at_once():
    lock = threading.Lock()
    active = [0]
    overlaps = []

    class Slow(Recording):
        def _enter(self):
            with lock:
                active[0] += 1
                if active[0] > 1:
                    overlaps.append(active[0])
            time.sleep(0.001)
            with lock:
                active[0] -= 1

        def before_trial(self, ctx, storage):
            self._enter()

        def sample_independent(self, ctx, storage, name, distribution):
            self._enter()
            return 0.5

        def after_trial(self, ctx, storage, state, values):
            self._enter()

    study = volmera.create_study(sampler=Slow())
    barrier = threading.Barrier(4)
    errors = []

    def run():
        try:
            barrier.wait()
            study.optimize(lambda t: t.suggest_float("x", 0, 1) + t.suggest_float("y", 0, 1), n_trials=10)
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert overlaps == []
    assert len(study.trials) == 40


def test_the_sampler_object_lives_as_long_as_the_study():
    sampler = Recording()
    gone = weakref.ref(sampler)
    study = volmera.create_study(sampler=sampler)
    study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=1)
    del sampler
    gc.collect()
    assert gone() is not None
    del study
    gc.collect()
    assert gone() is None


def storage_objects(tmp_path):
    """One object of every storage class the native sampler methods take
    (the classes this build has)."""
    objects = [volmera.InMemoryStorage(), volmera.CachedStorage(DictBackend())]
    if hasattr(volmera, "JournalFileStorage"):
        objects.append(volmera.JournalFileStorage(str(tmp_path / "journal.log")))
    if hasattr(volmera, "ToQuarnStorage"):
        objects.append(volmera.ToQuarnStorage(volmera.InMemoryStorage()))
    return objects


def test_native_sampler_methods_take_every_storage_but_sqlite_and_views(tmp_path):
    ctx = SamplerContext(study_id=0, trial_number=0, trial_id=0, directions=[StudyDirection.MINIMIZE])
    sampler = volmera.RandomSampler(seed=1)
    for storage in storage_objects(tmp_path):
        assert 0 <= sampler.sample_independent(ctx, storage, "x", Distribution.float(0, 1)) < 1
    views = []

    class Keeping(Recording):
        def before_trial(self, ctx, storage):
            views.append(storage)

    volmera.create_study(sampler=Keeping()).ask()
    assert type(views[0]).__text_signature__ == "()"
    for storage in [volmera.SQLite3Storage(str(tmp_path / "db.sqlite3")), views[0]]:
        with pytest.raises(RuntimeError, match=re.escape(INVALID_STORAGE)):
            sampler.sample_independent(ctx, storage, "x", Distribution.float(0, 1))


def test_views_can_be_made_after_every_earlier_view_is_gone():
    # No module holds the view class: it must outlive its last object.
    for _ in range(2):
        study = volmera.create_study(sampler=Recording())
        study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=1)
        del study
        gc.collect()
