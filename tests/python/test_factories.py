"""create_study, load_study, copy_study, direction parsing and argument resolution."""

import inspect

import pytest

import volmera
from volmera import StudyDirection, TrialState
from volmera.exceptions import DuplicatedStudyError, StorageInternalError


def test_create_study_defaults():
    study = volmera.create_study()
    assert study.study_name == "default"
    assert study.directions == [StudyDirection.MINIMIZE]
    assert isinstance(study._storage, volmera.InMemoryStorage)
    assert isinstance(study.sampler, volmera.TPESampler)
    assert isinstance(study.trial_queue, volmera.InMemoryTrialQueue)
    # Each default storage is new, so the same name raises no duplicate.
    other = volmera.create_study()
    assert other._storage is not study._storage and other._study_id == study._study_id == 0


@pytest.mark.parametrize("kwargs,directions", [
    ({"direction": "maximize"}, [StudyDirection.MAXIMIZE]),
    ({"direction": "minimize"}, [StudyDirection.MINIMIZE]),
    ({"direction": StudyDirection.MAXIMIZE}, [StudyDirection.MAXIMIZE]),
    ({"directions": ["maximize", StudyDirection.MINIMIZE]}, [StudyDirection.MAXIMIZE, StudyDirection.MINIMIZE]),
    ({"directions": ("minimize",)}, [StudyDirection.MINIMIZE]),
    ({"directions": []}, []),
])
def test_directions(kwargs, directions):
    assert volmera.create_study(**kwargs).directions == directions


@pytest.mark.parametrize("kwargs,error,message", [
    ({"direction": "Maximize"}, ValueError, "^Invalid direction. Please specify either `minimize` or `maximize`$"),
    ({"direction": " minimize"}, ValueError, "Invalid direction"),
    ({"direction": 1}, ValueError, "Invalid direction"),
    ({"directions": ["minimize", "max"]}, ValueError, "Invalid direction"),
    ({"direction": "minimize", "directions": []}, ValueError,
     "^Cannot specify both `direction` and `directions`$"),
    ({"direction": "bogus", "directions": ["bogus"]}, ValueError, "Cannot specify both"),
    ({"directions": "minimize"}, TypeError, "directions"),
    ({"directions": 3}, TypeError, "directions"),
    ({"study_name": 3}, TypeError, "study_name"),
    ({"load_if_exists": 1}, TypeError, "load_if_exists"),
    # Any other object is taken for a storage written in Python, which it is not.
    ({"storage": object()}, StorageInternalError,
     "^storage internal error: AttributeError: 'object' object has no attribute 'get_studies'$"),
])
def test_create_study_argument_errors(kwargs, error, message):
    with pytest.raises(error, match=message):
        volmera.create_study(**kwargs)


def test_duplicate_name_and_load_if_exists():
    storage = volmera.InMemoryStorage()
    volmera.create_study(study_name="other", storage=storage)
    first = volmera.create_study(study_name="s", storage=storage, sampler=volmera.RandomSampler())
    first.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=2)
    with pytest.raises(DuplicatedStudyError, match="^Duplicate study name$"):
        volmera.create_study(study_name="s", storage=storage)
    loaded = volmera.create_study(study_name="s", storage=storage, load_if_exists=True,
                                  directions=["maximize", "maximize"])
    assert loaded._study_id == first._study_id == 1
    assert loaded.directions == [StudyDirection.MINIMIZE]  # the stored directions win
    assert len(loaded.trials) == 2


def test_load_study():
    storage = volmera.InMemoryStorage()
    created = volmera.create_study(study_name="s", storage=storage, direction="maximize")
    created.set_user_attr("k", "v")
    loaded = volmera.load_study("s", storage)
    assert (loaded._study_id, loaded.study_name, loaded.directions) == (0, "s", [StudyDirection.MAXIMIZE])
    assert loaded.user_attrs == {"k": "v"}
    assert isinstance(loaded.sampler, volmera.TPESampler) and loaded.sampler is not created.sampler
    assert loaded.trial_queue is not created.trial_queue
    sampler, queue = volmera.RandomSampler(), volmera.InMemoryTrialQueue()
    again = volmera.load_study(study_name="s", storage=storage, sampler=sampler, trial_queue=queue)
    assert again.sampler is sampler and again.trial_queue is queue
    with pytest.raises(RuntimeError, match="^Study nope not found$"):
        volmera.load_study("nope", storage)
    with pytest.raises(TypeError):
        volmera.load_study("s", storage, volmera.RandomSampler())  # sampler is keyword-only
    with pytest.raises(StorageInternalError, match="'NoneType' object has no attribute 'get_studies'"):
        volmera.load_study("s", None)


def test_studies_of_one_sqlite_file_see_each_other(tmp_path):
    path = str(tmp_path / "db.sqlite3")
    study = volmera.create_study(study_name="s", storage=volmera.SQLite3Storage(path),
                                 sampler=volmera.RandomSampler(seed=0))
    study.optimize(lambda t: t.suggest_float("x", 0, 1) + t.suggest_int("n", 0, 3), n_trials=5)
    loaded = volmera.load_study("s", volmera.SQLite3Storage(path), sampler=volmera.RandomSampler())
    assert [t.params for t in loaded.trials] == [t.params for t in study.trials]
    assert loaded.best_trial.number == study.best_trial.number
    loaded.optimize(lambda t: t.suggest_float("x", 0, 1) + t.suggest_int("n", 0, 3), n_trials=2)
    assert [t.number for t in study.trials] == list(range(7))


def test_categorical_parameters_over_sqlite(tmp_path):
    study = volmera.create_study(storage=volmera.SQLite3Storage(str(tmp_path / "c.db")),
                                 sampler=volmera.RandomSampler(seed=0))
    study.optimize(lambda t: len(t.suggest_categorical("c", ["a", "bb"])), n_trials=3)
    assert all(t.state is TrialState.COMPLETE for t in study.trials)


def fill_source(storage, name="src"):
    study = volmera.create_study(study_name=name, storage=storage, sampler=volmera.RandomSampler(seed=2),
                                 direction="maximize")
    study.set_user_attr("owner", "me")
    study.optimize(lambda t: t.suggest_float("x", 0, 1) + len(t.suggest_categorical("c", ["a", "bb"])),
                   n_trials=3)
    study.ask()  # stays RUNNING
    study.enqueue_trial({"x": 0.5})  # stays WAITING
    return study


def test_copy_study_copies_every_kept_trial():
    source_storage = volmera.InMemoryStorage(apply_discard=True)
    source = fill_source(source_storage)
    source_storage.discard_trials([source.trials[1]._trial_id])
    kept = source.trials
    assert [t.number for t in kept] == [0, 2, 3, 4]

    target_storage = volmera.InMemoryStorage()
    volmera.create_study(study_name="unrelated", storage=target_storage)
    assert volmera.copy_study(from_study_name="src", from_storage=source_storage,
                              to_storage=target_storage) is None
    copy = volmera.load_study("src", target_storage)
    assert copy._study_id == 1 and copy.directions == [StudyDirection.MAXIMIZE]
    assert copy.user_attrs == {"owner": "me"}
    copied = copy.trials
    assert [t.number for t in copied] == [0, 1, 2, 3]
    assert [t.state for t in copied] == [t.state for t in kept]
    assert [t.params for t in copied] == [t.params for t in kept]  # labels came along
    assert [t.values for t in copied] == [t.values for t in kept]
    assert [t.datetime_start for t in copied] == [t.datetime_start for t in kept]
    assert copied[3].system_attrs["fixed_params:x"] == kept[3].system_attrs["fixed_params:x"]


def test_copy_study_within_one_storage_and_to_a_taken_name():
    storage = volmera.InMemoryStorage()
    fill_source(storage)
    volmera.copy_study(from_study_name="src", from_storage=storage, to_storage=storage, to_study_name="dst")
    assert len(volmera.load_study("dst", storage).trials) == 5
    with pytest.raises(DuplicatedStudyError):
        volmera.copy_study(from_study_name="src", from_storage=storage, to_storage=storage, to_study_name="dst")
    assert len(volmera.load_study("dst", storage).trials) == 5
    with pytest.raises(RuntimeError, match="^Study nope not found$"):
        volmera.copy_study(from_study_name="nope", from_storage=storage, to_storage=storage)


def test_copy_study_of_an_empty_study_without_attributes():
    source, target = volmera.InMemoryStorage(), volmera.InMemoryStorage()
    volmera.create_study(study_name="e", storage=source)
    volmera.copy_study(from_study_name="e", from_storage=source, to_storage=target)
    copy = volmera.load_study("e", target)
    assert copy.trials == [] and copy.user_attrs == {}


def test_copy_study_between_sqlite_and_memory(tmp_path):
    memory = volmera.InMemoryStorage()
    source = fill_source(memory)
    sqlite = volmera.SQLite3Storage(str(tmp_path / "copy.db"))
    volmera.copy_study(from_study_name="src", from_storage=memory, to_storage=sqlite, to_study_name="dst")
    copy = volmera.load_study("dst", sqlite)
    assert [t.params for t in copy.trials] == [t.params for t in source.trials]
    assert [t.state for t in copy.trials] == [t.state for t in source.trials]


@pytest.mark.parametrize("function,signature", [
    (volmera.create_study, "(*, study_name=None, storage=None, sampler=None, direction=None, directions=None, "
                           "load_if_exists=False, trial_queue=None)"),
    (volmera.load_study, "(study_name, storage, *, sampler=None, trial_queue=None)"),
    (volmera.copy_study, "(*, from_study_name, from_storage, to_storage, to_study_name=None)"),
])
def test_function_signatures(function, signature):
    assert inspect.isbuiltin(function)
    assert function.__text_signature__ == signature
    assert function.__doc__ is None


def test_study_method_signatures():
    assert volmera.Study.__text_signature__ == "(study_id, name, directions, storage, sampler)"
    for name, signature in [("optimize", "($self, objective, n_trials, catch=None)"),
                            ("tell", "($self, number, values=None, state=None)"),
                            ("get_user_attr", "($self, key, *, decoder=None, default=None)")]:
        assert getattr(volmera.Study, name).__text_signature__ == signature
