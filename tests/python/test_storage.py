"""The storage methods shared by volmera.InMemoryStorage, volmera.SQLite3Storage and
volmera.JournalFileStorage.

Every test here runs once per class, through the `storage` fixture; what is
particular to the SQLite file lives in test_storage_sqlite.py, to the journal in
test_storage_journal.py.
"""

import math

import pytest

import _volmera
from _volmera import Distribution, StudyDirection, TrialState, _testing
from volmera import exceptions

MIN = StudyDirection.MINIMIZE
MAX = StudyDirection.MAXIMIZE

STORAGE_METHODS = [
    "create_new_study", "delete_study", "create_new_trial", "set_trial_param",
    "set_category_labels", "get_category_labels", "set_trial_state_values", "get_studies",
    "get_study", "get_trials", "get_n_trials", "get_trial", "get_cached_trial",
    "get_trial_number_from_id", "get_study_user_attr", "get_study_system_attr",
    "get_trial_id_from_study_id_trial_number", "set_study_system_attrs", "set_study_user_attrs",
    "set_trial_system_attrs", "set_trial_user_attrs", "set_trial_intermediate_value",
    "discard_trials", "may_omit_trials",
]


def make_storage(kind, tmp_path, apply_discard=False, name="db.sqlite3"):
    if kind == "memory":
        return _volmera.InMemoryStorage(apply_discard=apply_discard)
    if kind == "journal":
        return _volmera.JournalFileStorage(str(tmp_path / (name + ".log")), apply_discard=apply_discard)
    return _volmera.SQLite3Storage(str(tmp_path / name), apply_discard=apply_discard)


@pytest.fixture(params=["memory", "sqlite", "journal"])
def kind(request):
    return request.param


@pytest.fixture
def storage(kind, tmp_path):
    return make_storage(kind, tmp_path)


@pytest.fixture
def discarding(kind, tmp_path):
    return make_storage(kind, tmp_path, apply_discard=True, name="discarding.sqlite3")


@pytest.fixture
def study(storage):
    return storage.create_new_study("study", [MIN])


def new_trial(storage, study_id):
    return storage.create_new_trial(study_id)._trial_id


def complete(storage, trial_id, value=1.0):
    storage.set_trial_state_values(trial_id, TrialState.COMPLETE, [value])


# --- classes and signatures -------------------------------------------------


@pytest.mark.parametrize("cls", [_volmera.InMemoryStorage, _volmera.SQLite3Storage, _volmera.JournalFileStorage])
def test_classes_offer_exactly_the_storage_methods(cls):
    public = sorted(name for name in vars(cls) if not name.startswith("_"))
    assert public == sorted(STORAGE_METHODS)
    assert len(STORAGE_METHODS) == 24
    assert cls.get_trials.__text_signature__ == "($self, study_id, *, states=None)"
    assert cls.create_new_trial.__text_signature__ == "($self, study_id, template_trial=None)"
    assert cls.set_trial_state_values.__text_signature__ == "($self, trial_id, state, values=None)"


def test_constructor_text_signatures():
    assert _volmera.InMemoryStorage.__text_signature__ == "(*, apply_discard=False)"
    assert _volmera.SQLite3Storage.__text_signature__ == (
        "(file_path, *, create_database=True, apply_discard=False)")
    assert _volmera.InMemoryStorage.__module__ == "volmera"
    assert _volmera.SQLite3Storage.__module__ == "volmera"


def test_in_memory_storage_constructor():
    assert _volmera.InMemoryStorage().may_omit_trials() is False
    assert _volmera.InMemoryStorage(apply_discard=True).may_omit_trials() is True
    with pytest.raises(TypeError):
        _volmera.InMemoryStorage(True)
    with pytest.raises(TypeError, match="apply_discard"):
        _volmera.InMemoryStorage(apply_discard=1)
    with pytest.raises(TypeError):
        _volmera.InMemoryStorage(discard=True)


def test_objects_have_identity_semantics_only(storage):
    other = _volmera.InMemoryStorage()
    assert storage == storage and storage != other
    assert hash(storage) == hash(storage)
    with pytest.raises(AttributeError):
        storage.extra = 1


# --- studies ------------------------------------------------------------------


def test_create_and_read_studies(storage):
    first = storage.create_new_study("first", [MIN])
    second = storage.create_new_study("second", [MAX, MIN])
    assert isinstance(first, _volmera.PersistedStudy)
    assert (first.name, first.directions) == ("first", [MIN])
    assert second.directions == [MAX, MIN]
    assert first.id != second.id
    assert [s.name for s in storage.get_studies()] == ["first", "second"]
    got = storage.get_study(second.id)
    assert (got.id, got.name, got.directions) == (second.id, "second", [MAX, MIN])
    assert got.user_attrs == {} and got.system_attrs == {}


def test_duplicate_and_missing_studies(kind, storage, study):
    with pytest.raises(exceptions.DuplicatedStudyError, match="^Duplicate study name$"):
        storage.create_new_study("study", [MAX])
    with pytest.raises(KeyError, match="Study not found"):
        storage.get_study(study.id + 100)
    if kind in ("memory", "journal"):
        with pytest.raises(KeyError, match="Study not found"):
            storage.delete_study(study.id + 100)
    else:
        # The file has nothing to delete under that id: the deletion succeeds.
        storage.delete_study(study.id + 100)
    assert [s.name for s in storage.get_studies()] == ["study"]
    storage.delete_study(study.id)
    assert storage.get_studies() == []
    with pytest.raises(KeyError, match="Study not found"):
        storage.get_study(study.id)
    # The name is free again.
    assert storage.create_new_study("study", [MIN]).name == "study"


def test_study_attributes(storage, study):
    storage.set_study_user_attrs(study.id, {"a": "1", "b": "2"})
    storage.set_study_system_attrs(study.id, {"a": "sys"})
    storage.set_study_user_attrs(study.id, {"a": "3"})  # replaces
    assert storage.get_study_user_attr(study.id, "a") == "3"
    assert storage.get_study_user_attr(study.id, "b") == "2"
    assert storage.get_study_system_attr(study.id, "a") == "sys"
    got = storage.get_study(study.id)
    assert got.user_attrs == {"a": "3", "b": "2"}
    assert got.system_attrs == {"a": "sys"}
    with pytest.raises(KeyError, match="Attribute not found"):
        storage.get_study_system_attr(study.id, "b")
    with pytest.raises(KeyError, match="Attribute not found"):
        storage.get_study_user_attr(study.id, "never seen anywhere before")


def test_study_attribute_errors(storage, study):
    with pytest.raises(KeyError, match="Study not found"):
        storage.set_study_user_attrs(study.id + 100, {"a": "1"})
    with pytest.raises(TypeError):
        storage.set_study_user_attrs(study.id, {"a": 1})
    with pytest.raises(AttributeError):  # neither a dict nor an object with items()
        storage.set_study_user_attrs(study.id, "a")
    with pytest.raises(TypeError, match="argument 'key'"):
        storage.get_study_user_attr(study.id, 1)


@pytest.mark.parametrize("directions, error", [
    ("MIN", TypeError),
    ([0], TypeError),
    (MIN, TypeError),
])
def test_create_new_study_refuses_bad_directions(storage, directions, error):
    with pytest.raises(error, match="argument 'directions'"):
        storage.create_new_study("s", directions)
    assert storage.get_studies() == []


# --- trials -------------------------------------------------------------------


def test_create_new_trial_numbers_and_handles(storage, study):
    trials = [storage.create_new_trial(study.id) for _ in range(3)]
    assert [t.number for t in trials] == [0, 1, 2]
    assert len({t._trial_id for t in trials}) == 3
    for t in trials:
        assert isinstance(t, _volmera.PersistedTrial)
        assert t.state == TrialState.RUNNING
        assert t.study_id == study.id
        assert t.datetime_start is not None
        assert t.datetime_complete is None
    for t in trials:
        assert storage.get_trial_number_from_id(t._trial_id) == t.number
        assert storage.get_trial_id_from_study_id_trial_number(study.id, t.number) == t._trial_id
    with pytest.raises(KeyError, match="Study not found"):
        storage.create_new_trial(study.id + 100)
    with pytest.raises(KeyError, match="Trial not found"):
        storage.get_trial_number_from_id(trials[-1]._trial_id + 100)


def test_get_trials_filters_by_state(storage, study):
    ids = [new_trial(storage, study.id) for _ in range(4)]
    complete(storage, ids[0])
    storage.set_trial_state_values(ids[1], TrialState.PRUNED)
    storage.set_trial_state_values(ids[2], TrialState.FAIL)

    def numbers(**kw):
        return [t.number for t in storage.get_trials(study.id, **kw)]

    assert numbers() == [0, 1, 2, 3]
    assert numbers(states=None) == [0, 1, 2, 3]
    assert numbers(states=[]) == []
    assert numbers(states=[TrialState.COMPLETE, TrialState.RUNNING]) == [0, 3]
    assert numbers(states=(TrialState.FAIL,)) == [2]
    assert storage.get_n_trials(study.id) == 4
    assert storage.get_n_trials(study.id, states=None) == 4
    assert storage.get_n_trials(study.id, states=[]) == 0
    assert storage.get_n_trials(study.id, states=[TrialState.PRUNED, TrialState.FAIL]) == 2
    with pytest.raises(KeyError, match="Study not found"):
        storage.get_trials(study.id + 100)
    with pytest.raises(KeyError, match="Study not found"):
        storage.get_n_trials(study.id + 100)


@pytest.mark.parametrize("states", ["COMPLETE", [1], [None], 3])
def test_states_must_be_a_sequence_of_members(storage, study, states):
    with pytest.raises(TypeError, match="argument 'states'"):
        storage.get_trials(study.id, states=states)
    with pytest.raises(TypeError, match="argument 'states'"):
        storage.get_n_trials(study.id, states=states)


def test_states_are_keyword_only(storage, study):
    with pytest.raises(TypeError):
        storage.get_trials(study.id, [TrialState.COMPLETE])


def test_handles_read_through_the_storage_and_copies_do_not(storage, study):
    trial_id = new_trial(storage, study.id)
    handle = storage.get_trials(study.id)[0]
    cached = storage.get_cached_trial(trial_id)
    copy = storage.get_trial(trial_id)
    storage.set_trial_param(trial_id, "x", Distribution.float(0.0, 1.0), 0.25)
    storage.set_trial_user_attrs(trial_id, {"note": "later"})
    assert handle.params == {"x": 0.25}
    assert cached.params == {"x": 0.25}
    assert handle.user_attrs.to_dict() == {"note": "later"}
    assert copy.params == {}
    assert copy.user_attrs.to_dict() == {}
    # The state of a handle is the one it was made with.
    complete(storage, trial_id, 2.0)
    assert handle.state == TrialState.RUNNING
    assert handle.values == [2.0]
    assert storage.get_cached_trial(trial_id).state == TrialState.COMPLETE
    assert storage.get_trial(trial_id).values == [2.0]


def test_get_trial_and_cached_trial_errors(storage, study):
    trial_id = new_trial(storage, study.id)
    with pytest.raises(KeyError, match="Trial not found"):
        storage.get_trial(trial_id + 100)
    with pytest.raises(KeyError, match="Trial not found"):
        storage.get_cached_trial(trial_id + 100)


def test_trial_params(storage, study):
    trial_id = new_trial(storage, study.id)
    storage.set_trial_param(trial_id, "f", Distribution.float(0.0, 1.0), 0.5)
    storage.set_trial_param(trial_id, "i", Distribution.int(1, 9, step=2), 3)
    storage.set_trial_param(trial_id, "c", Distribution.categorical(["a", None, 2.5]), 2)
    trial = storage.get_trial(trial_id)
    assert trial.params == {"f": 0.5, "i": 3, "c": 2.5}
    assert trial.internal_params == {"f": 0.5, "i": 3.0, "c": 2.0}
    assert trial.distributions["c"].to_dict()["choices"] == ["a", None, 2.5]
    assert storage.get_category_labels(study.id, "c", 3) == ["a", None, 2.5]
    # Another trial with a different domain for "f" is refused.
    other = new_trial(storage, study.id)
    with pytest.raises(ValueError, match="^Incompatible distribution for the parameter$"):
        storage.set_trial_param(other, "f", Distribution.int(0, 1), 1)
    assert storage.get_trial(other).params == {}


def test_set_trial_param_with_other_labels_writes_nothing(storage, study):
    first = new_trial(storage, study.id)
    storage.set_trial_param(first, "c", Distribution.categorical(["a", "b"]), 0)
    second = new_trial(storage, study.id)
    with pytest.raises(ValueError, match=r"^Cannot overwrite category labels for parameter 'c'$"):
        storage.set_trial_param(second, "c", Distribution.categorical(["b", "a"]), 0)
    assert storage.get_trial(second).params == {}
    storage.set_trial_param(second, "c", Distribution.categorical(["a", "b"]), 1)
    assert storage.get_trial(second).params == {"c": "b"}


def test_set_trial_param_errors(storage, study):
    trial_id = new_trial(storage, study.id)
    complete(storage, trial_id)
    with pytest.raises(exceptions.UpdateFinishedTrialError, match="^Trial already finished$"):
        storage.set_trial_param(trial_id, "x", Distribution.float(0, 1), 0.5)
    with pytest.raises(KeyError, match="Trial not found"):
        storage.set_trial_param(trial_id + 100, "x", Distribution.float(0, 1), 0.5)
    with pytest.raises(KeyError, match="Trial not found"):
        storage.set_trial_param(trial_id + 100, "c", Distribution.categorical(["a"]), 0)
    with pytest.raises(TypeError, match="argument 'distribution'"):
        storage.set_trial_param(trial_id, "x", {"low": 0, "high": 1}, 0.5)
    with pytest.raises(TypeError, match="argument 'value'"):
        storage.set_trial_param(trial_id, "x", Distribution.float(0, 1), "0.5")


@pytest.mark.parametrize("state", [TrialState.PRUNED, TrialState.FAIL, TrialState.WAITING])
def test_states_other_than_complete_drop_values(storage, study, state):
    trial_id = new_trial(storage, study.id)
    storage.set_trial_state_values(trial_id, state, [1.0])
    trial = storage.get_trial(trial_id)
    assert trial.state == state
    assert trial.values is None


def test_set_trial_state_values(storage, study):
    trial_id = new_trial(storage, study.id)
    with pytest.raises(ValueError, match="^values must be specified when state is COMPLETE$"):
        storage.set_trial_state_values(trial_id, TrialState.COMPLETE)
    with pytest.raises(ValueError, match="^values must be specified when state is COMPLETE$"):
        storage.set_trial_state_values(trial_id, TrialState.COMPLETE, None)
    assert storage.get_trial(trial_id).state == TrialState.RUNNING
    storage.set_trial_state_values(trial_id, TrialState.COMPLETE, (1.5,))
    trial = storage.get_trial(trial_id)
    assert trial.state == TrialState.COMPLETE
    assert trial.values == [1.5]
    assert trial.datetime_complete is not None
    with pytest.raises(exceptions.UpdateFinishedTrialError, match="^Trial already finished$"):
        storage.set_trial_state_values(trial_id, TrialState.FAIL)
    with pytest.raises(KeyError, match="Trial not found"):
        storage.set_trial_state_values(trial_id + 100, TrialState.FAIL)


@pytest.mark.parametrize("state, values, param", [
    (1, None, "state"),
    ("COMPLETE", None, "state"),
    (TrialState.COMPLETE, "1.0", "values"),
    (TrialState.COMPLETE, ["x"], "values"),
])
def test_set_trial_state_values_argument_errors(storage, study, state, values, param):
    trial_id = new_trial(storage, study.id)
    with pytest.raises(TypeError, match=f"argument '{param}'"):
        storage.set_trial_state_values(trial_id, state, values)
    assert storage.get_trial(trial_id).state == TrialState.RUNNING


def test_waiting_trial_starts_running(storage, study):
    trial_id = new_trial(storage, study.id)
    storage.set_trial_state_values(trial_id, TrialState.WAITING)
    storage.set_trial_state_values(trial_id, TrialState.RUNNING)
    assert storage.get_trial(trial_id).state == TrialState.RUNNING


def test_trial_attributes_and_intermediate_values(storage, study):
    trial_id = new_trial(storage, study.id)
    storage.set_trial_user_attrs(trial_id, {"a": "1"})
    storage.set_trial_user_attrs(trial_id, {"a": "2", "b": "3"})
    storage.set_trial_system_attrs(trial_id, {"a": "s"})
    storage.set_trial_intermediate_value(trial_id, 0, 0.5)
    storage.set_trial_intermediate_value(trial_id, 7, float("nan"))
    storage.set_trial_intermediate_value(trial_id, 0, 0.25)  # replaces
    trial = storage.get_trial(trial_id)
    assert trial.user_attrs.to_dict() == {"a": "2", "b": "3"}
    assert trial.system_attrs.to_dict() == {"a": "s"}
    assert trial.intermediate_values[0] == 0.25
    assert math.isnan(trial.intermediate_values[7])
    assert set(trial.intermediate_values) == {0, 7}
    complete(storage, trial_id)
    with pytest.raises(exceptions.UpdateFinishedTrialError):
        storage.set_trial_user_attrs(trial_id, {"late": "1"})
    with pytest.raises(exceptions.UpdateFinishedTrialError):
        storage.set_trial_intermediate_value(trial_id, 1, 1.0)


@pytest.mark.parametrize("method, args, param, error", [
    ("get_trial", (-1,), "trial_id", OverflowError),
    ("get_trial", (2**32,), "trial_id", OverflowError),
    ("get_trial", (1.0,), "trial_id", TypeError),
    ("get_trial", ("1",), "trial_id", TypeError),
    ("get_study", (None,), "study_id", TypeError),
    ("set_trial_intermediate_value", (0, -1, 1.0), "step", OverflowError),
    ("set_trial_intermediate_value", (0, 0, "x"), "intermediate_value", TypeError),
    ("get_category_labels", (0, "c", -1), "cardinality", OverflowError),
    ("get_category_labels", (0, "c", 2**64), "cardinality", OverflowError),
    ("get_trial_id_from_study_id_trial_number", (0, -1), "trial_number", OverflowError),
    ("discard_trials", ([0, -1],), "trial_ids", OverflowError),
    ("discard_trials", (0,), "trial_ids", TypeError),
    ("set_category_labels", (0, "c", "ab"), "choices", TypeError),
    ("create_new_study", (b"s", []), "study_name", TypeError),
])
def test_argument_conversion_errors_name_the_parameter(storage, study, method, args, param, error):
    with pytest.raises(error, match=f"argument '{param}'"):
        getattr(storage, method)(*args)


def test_keyword_arguments(storage):
    created = storage.create_new_study(study_name="kw", directions=[MIN])
    trial = storage.create_new_trial(study_id=created.id, template_trial=None)
    storage.set_trial_state_values(trial_id=trial._trial_id, state=TrialState.COMPLETE, values=[1.0])
    assert storage.get_trial_id_from_study_id_trial_number(study_id=created.id, trial_number=0) == trial._trial_id


# --- templates ------------------------------------------------------------------


def assert_same_content(made, template):
    assert made.state == template.state
    assert made.values == template.values
    assert made.params == template.params
    assert made.user_attrs.to_dict() == template.user_attrs.to_dict()
    assert made.intermediate_values == template.intermediate_values


def test_create_new_trial_from_owned_template(storage, study):
    template = _volmera.create_trial(
        value=2.0, params={"x": 0.5}, distributions={"x": Distribution.float(0.0, 1.0)},
        user_attrs={"u": "1"}, intermediate_values={3: 1.5})
    made = storage.create_new_trial(study.id, template)
    assert made.state == TrialState.COMPLETE
    assert made.number == 0
    assert_same_content(storage.get_trial(made._trial_id), template)


def test_create_new_trial_from_a_trial_of_the_same_storage(storage, study):
    source = new_trial(storage, study.id)
    storage.set_trial_param(source, "x", Distribution.float(0.0, 1.0), 0.5)
    complete(storage, source, 3.0)
    template = storage.get_trials(study.id)[0]  # storage-backed, same storage lock
    made = storage.create_new_trial(study.id, template)
    assert made.number == 1
    assert_same_content(storage.get_trial(made._trial_id), storage.get_trial(source))


def test_create_new_trial_from_a_trial_of_another_storage(storage, study):
    other = _volmera.InMemoryStorage()
    other_study = other.create_new_study("other", [MIN])
    source = other.create_new_trial(other_study.id)
    other.set_trial_user_attrs(source._trial_id, {"from": "other"})
    made = storage.create_new_trial(study.id, source)
    assert made.study_id == study.id
    assert storage.get_trial(made._trial_id).user_attrs.to_dict() == {"from": "other"}


def test_create_new_trial_template_errors(storage, study):
    with pytest.raises(TypeError, match="argument 'template_trial'"):
        storage.create_new_trial(study.id, {"state": TrialState.COMPLETE})
    other = _volmera.InMemoryStorage(apply_discard=True)
    other_study = other.create_new_study("other", [MIN])
    gone = other.create_new_trial(other_study.id)
    other.discard_trials([gone._trial_id])
    with pytest.raises(exceptions.TrialDiscarded, match="^Trial discarded$"):
        storage.create_new_trial(study.id, gone)
    assert storage.get_n_trials(study.id) == 0
    _testing.poison_storage(other)
    with pytest.raises(RuntimeError, match="^Failed to acquire the storage guard$"):
        storage.create_new_trial(study.id, gone)
    assert storage.get_n_trials(study.id) == 0


# --- category labels ------------------------------------------------------------


def test_category_labels_round_trip(storage, study):
    assert storage.get_category_labels(study.id, "c", 3) is None
    storage.set_category_labels(study.id, "c", ["a", 1, 1.0, True, None])
    assert storage.get_category_labels(study.id, "c", 5) == ["a", 1, 1.0, True, None]
    labels = storage.get_category_labels(study.id, "c", 5)
    assert [type(v) for v in labels] == [str, int, float, bool, type(None)]
    assert storage.get_category_labels(study.id, "c", 2) == ["a", 1]
    assert storage.get_category_labels(study.id, "c", 0) == []
    # The same list again is accepted, as a tuple too.
    storage.set_category_labels(study.id, "c", ("a", 1, 1.0, True, None))
    # A NaN choice is the same choice again (its stored text is the same), so
    # a trial with it can be added to the study more than once.
    storage.set_category_labels(study.id, "n", [float("nan"), 1.0])
    storage.set_category_labels(study.id, "n", [float("nan"), 1.0])
    labels = storage.get_category_labels(study.id, "n", 2)
    assert math.isnan(labels[0]) and labels[1] == 1.0


@pytest.mark.parametrize("stored, given", [
    (["a", "b"], ["b", "a"]),
    (["a", "b"], ["a", "c"]),
    ([1], [1.0]),
    ([1.0], [1]),
    ([True], [1]),
    (["a", "b", "c"], ["a", "b"]),
    (["a", "b"], ["a", "b", "c"]),
])
def test_category_labels_cannot_change(storage, study, stored, given):
    storage.set_category_labels(study.id, "c", stored)
    with pytest.raises(ValueError, match=r"^Cannot overwrite category labels for parameter 'c'$"):
        storage.set_category_labels(study.id, "c", given)
    # repr, so that a stored NaN compares equal to itself
    assert repr(storage.get_category_labels(study.id, "c", len(stored))) == repr(stored)


def test_get_category_labels_beyond_the_stored_labels(storage, study):
    storage.set_category_labels(study.id, "c", ["a", "b"])
    for cardinality in [3, 2**63]:
        # A storage may find no complete list of that length (None) or hand
        # out the two labels it holds (too few): never a list of another length.
        try:
            result = storage.get_category_labels(study.id, "c", cardinality)
        except ValueError as e:
            assert str(e) == "Internal representation of categorical value is out of range"
        else:
            assert result is None


def test_category_label_errors(storage, study):
    with pytest.raises(RuntimeError, match="^Unsupported type for categorical choice"):
        storage.set_category_labels(study.id, "c", ["a", object()])
    with pytest.raises(RuntimeError, match="^Failed to extract i64"):
        storage.set_category_labels(study.id, "c", [2**70])
    assert storage.get_category_labels(study.id, "c", 1) is None
    with pytest.raises(KeyError, match="Study not found"):
        storage.set_category_labels(study.id + 100, "c", ["a"])


# --- discards -----------------------------------------------------------------


def test_discard_without_apply_discard_changes_nothing(storage, study):
    ids = [new_trial(storage, study.id) for _ in range(2)]
    storage.discard_trials(ids[:1])
    assert storage.may_omit_trials() is False
    assert [t.number for t in storage.get_trials(study.id)] == [0, 1]


def test_discard_with_apply_discard(discarding):
    study = discarding.create_new_study("s", [MIN])
    ids = [new_trial(discarding, study.id) for _ in range(3)]
    assert discarding.may_omit_trials() is True
    discarding.discard_trials([ids[1]])
    discarding.discard_trials([])
    assert [t.number for t in discarding.get_trials(study.id)] == [0, 2]
    assert discarding.get_n_trials(study.id) == 3  # counted under their state
    with pytest.raises(exceptions.TrialDiscarded, match="^Trial discarded$"):
        discarding.set_trial_state_values(ids[1], TrialState.FAIL)
    with pytest.raises(exceptions.TrialDiscarded):
        discarding.get_cached_trial(ids[1])
    # A discarded trial keeps its id and number.
    assert discarding.get_trial_number_from_id(ids[1]) == 1
    # Numbers are never reused.
    assert discarding.create_new_trial(study.id).number == 3


# --- locking --------------------------------------------------------------------


def call_every_method(storage, study_id, trial_id):
    """Calls each of the 24 methods once with valid arguments."""
    yield lambda: storage.create_new_study("another", [MIN])
    yield lambda: storage.delete_study(study_id)
    yield lambda: storage.create_new_trial(study_id)
    yield lambda: storage.set_trial_param(trial_id, "x", Distribution.float(0, 1), 0.5)
    yield lambda: storage.set_category_labels(study_id, "c", ["a"])
    yield lambda: storage.get_category_labels(study_id, "c", 1)
    yield lambda: storage.set_trial_state_values(trial_id, TrialState.FAIL)
    yield lambda: storage.get_studies()
    yield lambda: storage.get_study(study_id)
    yield lambda: storage.get_trials(study_id)
    yield lambda: storage.get_n_trials(study_id)
    yield lambda: storage.get_trial(trial_id)
    yield lambda: storage.get_cached_trial(trial_id)
    yield lambda: storage.get_trial_number_from_id(trial_id)
    yield lambda: storage.get_study_user_attr(study_id, "a")
    yield lambda: storage.get_study_system_attr(study_id, "a")
    yield lambda: storage.get_trial_id_from_study_id_trial_number(study_id, 0)
    yield lambda: storage.set_study_system_attrs(study_id, {"a": "1"})
    yield lambda: storage.set_study_user_attrs(study_id, {"a": "1"})
    yield lambda: storage.set_trial_system_attrs(trial_id, {"a": "1"})
    yield lambda: storage.set_trial_user_attrs(trial_id, {"a": "1"})
    yield lambda: storage.set_trial_intermediate_value(trial_id, 0, 1.0)
    yield lambda: storage.discard_trials([trial_id])
    yield lambda: storage.may_omit_trials()


def test_a_poisoned_storage_refuses_every_method(storage, study):
    trial = storage.create_new_trial(study.id)
    handle = storage.get_trials(study.id)[0]
    _testing.poison_storage(storage)
    calls = list(call_every_method(storage, study.id, trial._trial_id))
    assert len(calls) == 24
    for call in calls:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == "Failed to acquire the storage guard: PoisonError { .. }"
    # Handles sharing the storage are refused too.
    with pytest.raises(RuntimeError, match="^Failed to acquire the storage guard"):
        handle.params


def test_waiting_for_the_storage_lock_lets_other_python_threads_run(storage, study, while_storage_held):
    waited, ticks = while_storage_held(storage, storage.get_studies, seconds=0.5)  # waits for the holder
    assert waited >= 0.3
    assert ticks >= 5


def test_threads_create_and_finish_trials_concurrently(storage, study, run_together):
    n_threads, per_thread = 8, 25

    def work(_):
        for _ in range(per_thread):
            trial = storage.create_new_trial(study.id)
            storage.set_trial_param(trial._trial_id, "c", Distribution.categorical(["a", "b"]), 1)
            complete(storage, trial._trial_id, float(trial.number))

    run_together(n_threads, work)
    trials = storage.get_trials(study.id)
    assert [t.number for t in trials] == list(range(n_threads * per_thread))
    assert all(t.state == TrialState.COMPLETE for t in trials)
    assert all(t.values == [float(t.number)] and t.params == {"c": "b"} for t in trials)


@pytest.mark.parametrize("distribution,value", [
    (Distribution.float(0, 1), 7.0),
    (Distribution.float(0, 1), math.nan),
    (Distribution.int(0, 3), -1.0),
    (Distribution.categorical(["a", "b"]), 2.0),
    (Distribution.categorical(["a", "b"]), -1.0),
])
def test_set_trial_param_refuses_a_value_outside_its_distribution(kind, tmp_path, distribution, value):
    storage = make_storage(kind, tmp_path)
    study = storage.create_new_study("s", [MIN])
    trial_id = new_trial(storage, study.id)
    with pytest.raises(ValueError, match="^The value .* of parameter 'p' is not contained in the distribution "):
        storage.set_trial_param(trial_id, "p", distribution, value)
    # Nothing was written: the trial reads back whole, also after a reopen.
    assert storage.get_trial(trial_id).params == {}
    assert storage.get_category_labels(study.id, "p", 2) is None
    if kind == "sqlite":
        reopened = _volmera.SQLite3Storage(str(tmp_path / "db.sqlite3"))
        assert reopened.get_trial(trial_id).params == {}
    storage.set_trial_param(trial_id, "p", distribution, 0.0)
    assert storage.get_trial(trial_id).distributions["p"].to_dict() == distribution.to_dict()
