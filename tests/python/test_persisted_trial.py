"""volmera.PersistedTrial: owned copies and storage-backed handles."""

import json
import math

import pytest

import _volmera
from _volmera import Distribution, PersistedTrial, TrialState, _testing
from volmera import exceptions


def make(**kwargs):
    base = {"trial_id": 7, "study_id": 3, "number": 2, "state": TrialState.COMPLETE, "value": 1.0}
    base.update(kwargs)
    return PersistedTrial(**base)


def both_forms(store, trial, labels=None):
    """The owned trial and a handle to a stored copy of it (with the labels stored for the study)."""
    study = store.create_study("study")
    for name, distribution in (labels or {}).items():
        store.set_category_labels(study, name, distribution)
    return [trial, store.add_trial(study, trial)]


@pytest.mark.parametrize("state,kwargs,values,value", [
    (TrialState.COMPLETE, {"values": [1.0, 2.0]}, [1.0, 2.0], 1.0),
    (TrialState.COMPLETE, {"values": []}, [], None),
    (TrialState.FAIL, {"values": [1.0]}, None, None),
    (TrialState.PRUNED, {}, None, None),
])
def test_values_and_value(store, state, kwargs, values, value):
    trial = _volmera.create_trial(state=state, **kwargs)
    for form in both_forms(store, trial):
        assert form.values == values
        assert form.value == value
        assert form.state is state


def test_constructor_keeps_every_field():
    dist = {"x": Distribution.float(0, 1), "n": Distribution.int(0, 10), "c": Distribution.categorical(["a", "b"])}
    trial = make(params={"x": 0.5, "n": 3, "c": "b"}, distributions=dist, user_attrs={"u": "1"},
                 system_attrs={"constraints:c0": "0.5"}, intermediate_values={0: 0.1, 5: 0.2})
    assert (trial._trial_id, trial.study_id, trial.number) == (7, 3, 2)
    assert trial.params == {"x": 0.5, "n": 3, "c": "b"}
    assert type(trial.params["n"]) is int
    assert trial.internal_params == {"x": 0.5, "n": 3.0, "c": 1.0}
    assert {k: v.to_dict() for k, v in trial.distributions.items()} == {k: v.to_dict() for k, v in dist.items()}
    assert trial.intermediate_values == {0: 0.1, 5: 0.2}
    assert trial.user_attrs == {"u": "1"}
    assert trial.system_attrs == {"constraints:c0": "0.5"}
    assert trial.constraints == {"c0": 0.5}
    assert trial.datetime_start is None and trial.datetime_complete is None


def test_handle_keeps_its_state_but_reads_everything_else(store):
    study = store.create_study("s")
    handle = store.add_trial(study, _volmera.create_trial(state=TrialState.RUNNING))
    assert handle.values is None
    store.set_attr(handle._trial_id, "k", "v")
    store.finish(handle._trial_id, TrialState.COMPLETE, [0.5])
    assert handle.state is TrialState.RUNNING
    assert handle.values == [0.5]
    assert handle.value == 0.5
    assert handle.datetime_complete is not None
    assert handle.get_user_attr("k") == "v"


def test_owned_copy_never_changes(store):
    study = store.create_study("s")
    handle = store.add_trial(study, _volmera.create_trial(state=TrialState.RUNNING))
    owned = _volmera.create_trial(state=TrialState.RUNNING)
    store.finish(handle._trial_id, TrialState.FAIL, [])
    assert owned.state is TrialState.RUNNING and owned.datetime_complete is None


CATEGORICAL = {"c": Distribution.categorical(["a", 3, True, None, 0.5])}


@pytest.mark.parametrize("choice", ["a", 3, True, None, 0.5])
def test_categorical_params_come_back_as_their_labels(store, choice):
    trial = _volmera.create_trial(value=1.0, params={"c": choice}, distributions=CATEGORICAL)
    for form in both_forms(store, trial, labels=CATEGORICAL):
        result = form.params["c"]
        assert result == choice and type(result) is type(choice)
        assert form.distributions["c"].to_dict()["choices"] == ["a", 3, True, None, 0.5]


def test_categorical_without_stored_labels_reads_as_its_index(store):
    trial = _volmera.create_trial(value=1.0, params={"c": None}, distributions=CATEGORICAL)
    study = store.create_study("s")
    handle = store.add_trial(study, trial)  # labels not stored for this study
    assert handle.params == {"c": 3}
    assert handle.distributions["c"].to_dict()["choices"] == [0, 1, 2, 3, 4]
    assert '"c": PyDistribution { distribution: Categorical { cardinality: 5 }, category_labels: None }' in str(handle)


def read_back(internal_params, distributions, **attrs):
    """An owned trial whose record comes from outside, unchecked."""
    obj = type("T", (), {})()
    obj.id, obj.number, obj.state, obj.values = 0, 0, TrialState.RUNNING, None
    obj.internal_params, obj.distributions = internal_params, distributions
    obj.user_attrs, obj.system_attrs = {}, {}
    for k, v in attrs.items():
        setattr(obj, k, v)
    trial, _ = _testing.read_trial_like(obj, 0)
    return trial


@pytest.mark.parametrize("internal,expected", [(2.9, 2), (-2.9, -2), (math.nan, 0), (1e300, 2**63 - 1)])
def test_int_params_truncate_toward_zero(internal, expected):
    assert read_back({"n": internal}, {"n": Distribution.int(-5, 5)}).params == {"n": expected}


@pytest.mark.parametrize("internal", [5.0, 3.0, 1e300])
def test_categorical_index_outside_the_labels_is_an_error(internal):
    trial = read_back({"c": internal}, {"c": Distribution.categorical(["a", "b", "c"])})
    with pytest.raises(ValueError, match="Internal representation of categorical value is out of range"):
        trial.params
    with pytest.raises(ValueError, match="Internal representation of categorical value is out of range"):
        str(trial)


@pytest.mark.parametrize("internal,expected", [(-1.0, "a"), (math.nan, "a"), (1.9, "b")])
def test_categorical_index_truncates(internal, expected):
    trial = read_back({"c": internal}, {"c": Distribution.categorical(["a", "b", "c"])})
    assert trial.params == {"c": expected}


def test_parameter_without_distribution_is_an_error():
    trial = read_back({"x": 0.5}, {})
    with pytest.raises(ValueError, match="^No distribution for x$"):
        trial.params
    assert trial.internal_params == {"x": 0.5}


def test_get_user_attr(store):
    trial = _volmera.create_trial(value=1.0, user_attrs={"j": json.dumps({"a": [1, 2]}), "t": "text"},
                                  system_attrs={"s": "x"})
    calls = []

    def decoder(text):
        calls.append(text)
        return json.loads(text)

    for form in both_forms(store, trial):
        assert form.get_user_attr("t") == "text"
        assert form.get_user_attr("j", decoder=json.loads) == {"a": [1, 2]}
        assert form.get_user_attr("missing") is None
        assert form.get_user_attr("missing", default=0, decoder=decoder) == 0
        assert form.get_user_attr("s") is None  # a system attribute is not a user attribute
        with pytest.raises(TypeError):
            form.get_user_attr("t", json.loads)  # decoder is keyword-only
    assert calls == []


def test_decoder_errors_propagate():
    trial = _volmera.create_trial(value=1.0, user_attrs={"t": "not json"})
    with pytest.raises(json.JSONDecodeError):
        trial.get_user_attr("t", decoder=json.loads)


def test_discarded_trial_raises_on_reads_but_keeps_its_ids(store):
    study = store.create_study("s")
    handle = store.add_trial(study, _volmera.create_trial(value=1.0, params={"x": 0.5},
                                                          distributions={"x": Distribution.float(0, 1)}))
    store.discard(handle._trial_id)
    for read in ("params", "values", "value", "distributions", "internal_params", "datetime_start",
                 "intermediate_values", "constraints"):
        with pytest.raises(exceptions.TrialDiscarded):
            getattr(handle, read)
    with pytest.raises(exceptions.TrialDiscarded):
        handle.get_user_attr("k")
    with pytest.raises(exceptions.TrialDiscarded):
        str(handle)
    assert (handle.number, handle.state) == (0, TrialState.COMPLETE)
    assert isinstance(handle._trial_id, int)


def test_deleted_study_gives_key_errors(store):
    study = store.create_study("s")
    handle = store.add_trial(study, _volmera.create_trial(value=1.0))
    store.delete_study(study)
    with pytest.raises(KeyError):
        handle.values


@pytest.mark.parametrize("read,message", [
    (lambda t: t.values, "Failed to acquire the storage guard"),
    (lambda t: t.params, "Failed to acquire the storage guard"),
    (lambda t: t.get_user_attr("k"), "Failed to acquire the storage guard: PoisonError { .. }"),
    (lambda t: t.constraints, "Failed to acquire the storage guard: PoisonError { .. }"),
])
def test_poisoned_storage_lock(store, read, message):
    study = store.create_study("s")
    handle = store.add_trial(study, _volmera.create_trial(value=1.0))
    store.poison()
    with pytest.raises(RuntimeError) as info:
        read(handle)
    assert str(info.value) == message


def test_constraint_text_that_is_not_a_number():
    trial = _volmera.create_trial(value=1.0, system_attrs={"constraints:c": "abc"})
    with pytest.raises(RuntimeError, match=r"^Unexpected: Failed to parse constraint as f64 : .*\(at volmera_core/src/"):
        trial.constraints


def test_str_of_a_minimal_trial():
    trial = _volmera.create_trial(value=1.0)
    assert str(trial) == (
        "number=0 state=COMPLETE values=Some([1.0]) params={} distributions={} user_attrs={} system_attrs={}")
    assert repr(trial) == f"PersistedTrial({trial})"


@pytest.mark.parametrize("values,text", [
    ([0.00001], "Some([1e-5])"),
    ([1.5e16, -0.0, 0.25], "Some([1.5e16, -0.0, 0.25])"),
    ([math.inf, -math.inf], "Some([inf, -inf])"),
    ([123.456, 1e15], None),  # where the debug form and Python's repr agree
])
def test_str_writes_values_in_debug_float_form(values, text):
    trial = _volmera.create_trial(values=values)
    expected = text or "Some([" + ", ".join(repr(v) for v in values) + "])"
    assert f" values={expected} " in str(trial)


def test_str_with_a_categorical_parameter(store):
    dist = {"c": Distribution.categorical(["a", "b"])}
    trial = _volmera.create_trial(value=1.0, params={"c": "b"}, distributions=dist)
    for form in both_forms(store, trial, labels=dist):
        text = str(form)
        assert " params={'c': 'b'} " in text
        assert (' distributions={"c": PyDistribution { distribution: Categorical { cardinality: 2 }, '
                'category_labels: Some([String("a"), String("b")]) }} ') in text


def test_str_of_numeric_distributions_and_attributes():
    trial = _volmera.create_trial(
        state=TrialState.WAITING,
        params={"x": 0.5, "n": 4}, user_attrs={"u": "1"}, system_attrs={"s": "2"},
        distributions={"x": Distribution.float(0, 1, step=0.25), "n": Distribution.int(1, 9, log=True)})
    assert str(trial) == (
        "number=0 state=WAITING values=None params={'n': 4, 'x': 0.5} distributions={"
        '"n": PyDistribution { distribution: Int { low: 1, high: 9, step: 1, log: true }, category_labels: None }, '
        '"x": PyDistribution { distribution: Float { low: 0.0, high: 1.0, step: Some(0.25), log: false }, '
        "category_labels: None }} user_attrs={'u': '1'} system_attrs={'s': '2'}")


def test_str_quotes_names_in_debug_form():
    trial = _volmera.create_trial(state=TrialState.RUNNING, params={'a"b\n': 0.5},
                                  distributions={'a"b\n': Distribution.float(0, 1)})
    assert '{"a\\"b\\n": PyDistribution' in str(trial)


@pytest.mark.parametrize("kwargs,exc,match", [
    ({"trial_id": -1}, OverflowError, "'trial_id'"),
    ({"trial_id": 2**32}, OverflowError, "'trial_id'"),
    ({"study_id": 1.0}, TypeError, "'study_id'"),
    ({"number": "0"}, TypeError, "'number'"),
    ({"state": 1}, TypeError, "'state'"),
    ({"value": "x"}, TypeError, "'value'"),
    ({"value": None, "values": "12"}, TypeError, "'values'"),
    ({"params": [("x", 1)]}, TypeError, "'params'"),
    ({"distributions": {"x": 1}}, TypeError, "'distributions'"),
    ({"user_attrs": {"a": 1}}, TypeError, "'user_attrs'"),
    ({"system_attrs": []}, TypeError, "'system_attrs'"),
    ({"intermediate_values": {-1: 0.5}}, OverflowError, "'intermediate_values'"),
    ({"intermediate_values": {0.5: 0.5}}, TypeError, "'intermediate_values'"),
    ({"datetime_start": "2024-01-01"}, AttributeError, None),
    ({"value": float("nan")}, exceptions.StorageInternalError, "values should not contain NaN"),
    ({"params": {"x": 2.0}, "distributions": {"x": Distribution.float(0, 1)}},
     exceptions.StorageInternalError, "isn't contained in the distribution"),
])
def test_constructor_errors(kwargs, exc, match):
    with pytest.raises(exc, match=match):
        make(**kwargs)


def test_constructor_is_keyword_only():
    with pytest.raises(TypeError):
        PersistedTrial(0, 0, 0, TrialState.COMPLETE)


def test_owned_and_handle_trials_have_no_equality_of_their_own():
    a, b = _volmera.create_trial(value=1.0), _volmera.create_trial(value=1.0)
    assert a != b and a == a
    with pytest.raises(TypeError):
        len(a)
