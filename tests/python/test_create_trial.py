"""create_trial, the records built from Python arguments, and trial-like objects."""

import datetime as dt
import math

import pytest

import _volmera
from _volmera import Distribution, PersistedTrial, TrialState, _testing, create_trial
from volmera import exceptions

FLOAT = Distribution.float(0, 10)
INT = Distribution.int(0, 10)


@pytest.mark.parametrize("kwargs,exc,message", [
    ({}, ValueError, "value or values must be specified when state is COMPLETE"),
    ({"value": 1.0, "values": [1.0]}, ValueError, "value and values must not be specified at the same time"),
    ({"state": TrialState.FAIL, "value": 1.0, "values": [1.0]}, ValueError,
     "value and values must not be specified at the same time"),
    ({"value": 1.0, "params": {"x": 0.5}}, ValueError, "Parameter 'x' is not found in distributions."),
    ({"value": 1.0, "params": {"x": 2.5}, "distributions": {"x": INT}}, ValueError,
     "Failed to convert parameter value: TypeError: 'float' object cannot be interpreted as an integer"),
    ({"value": 1.0, "params": {"x": "a"}, "distributions": {"x": FLOAT}}, ValueError,
     "Failed to convert parameter value: TypeError: must be real number, not str"),
    ({"value": 1.0, "params": {"c": 1}, "distributions": {"c": Distribution.categorical([1.0, 2.0])}},
     ValueError,
     "Failed to convert parameter value: ValueError: parameter value is not contained in the categorical distribution"),
    ({"value": 1.0, "params": {"c": [1]}, "distributions": {"c": Distribution.categorical([1])}},
     RuntimeError, "Unsupported type for categorical choice"),
    ({"value": 1.0, "params": {"x": 2.0}, "distributions": {"x": Distribution.float(0, 1)}},
     exceptions.StorageInternalError,
     "storage internal error: The value 2 of parameter 'x' isn't contained in the distribution "
     "Float { low: 0.0, high: 1.0, step: None, log: false }."),
    ({"value": math.nan}, exceptions.StorageInternalError, "storage internal error: values should not contain NaN."),
    ({"value": 1.0, "distributions": {"x": FLOAT}}, exceptions.StorageInternalError,
     "storage internal error: The number of parameters 0 and distributions 1 don't match."),
])
def test_create_trial_errors(kwargs, exc, message):
    with pytest.raises(exc) as info:
        create_trial(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("kwargs,param,exc", [
    ({"state": None}, "state", TypeError),
    ({"state": 1}, "state", TypeError),
    ({"value": "1"}, "value", TypeError),
    ({"values": "1"}, "values", TypeError),
    ({"values": [1, "a"]}, "values", TypeError),
    ({"values": {1.0}}, "values", TypeError),
    ({"params": 3}, "params", TypeError),
    ({"distributions": {"x": {"type": "FloatDistribution"}}}, "distributions", TypeError),
    ({"user_attrs": {"a": None}}, "user_attrs", TypeError),
    ({"intermediate_values": {2**32: 1.0}}, "intermediate_values", OverflowError),
])
def test_argument_errors_name_the_parameter(kwargs, param, exc):
    kwargs = {"value": 1.0, **kwargs} if "value" not in kwargs and "values" not in kwargs else kwargs
    with pytest.raises(exc, match=f"'{param}'"):
        create_trial(**kwargs)


def test_unencodable_text_keeps_its_error_and_names_the_parameter():
    with pytest.raises(UnicodeEncodeError) as info:
        create_trial(value=1.0, user_attrs={"\ud800": "x"})
    assert info.value.__notes__ == ["argument 'user_attrs'"]


def test_positional_arguments_are_refused():
    with pytest.raises(TypeError):
        create_trial(TrialState.COMPLETE)


@pytest.mark.parametrize("kwargs,values", [
    ({"value": 1.0}, [1.0]),
    ({"values": [1.0, 2.0]}, [1.0, 2.0]),
    ({"values": (1, 2)}, [1.0, 2.0]),
    ({"values": []}, []),
    ({"state": TrialState.PRUNED, "values": [1.0]}, None),
])
def test_state_and_values(kwargs, values):
    trial = create_trial(**kwargs)
    assert trial.values == values


def test_complete_trial_has_equal_start_and_completion_times():
    trial = create_trial(value=1.0)
    assert trial.state is TrialState.COMPLETE
    assert (trial._trial_id, trial.study_id, trial.number) == (0, 0, 0)
    assert trial.datetime_start is not None
    assert trial.datetime_start == trial.datetime_complete
    assert abs(trial.datetime_start - dt.datetime.now()) < dt.timedelta(minutes=1)


@pytest.mark.parametrize("state,has_start,has_complete", [
    (TrialState.WAITING, False, False),
    (TrialState.RUNNING, True, False),
    (TrialState.PRUNED, True, True),
    (TrialState.FAIL, True, True),
])
def test_datetimes_follow_the_state(state, has_start, has_complete):
    trial = create_trial(state=state)
    assert (trial.datetime_start is not None) == has_start
    assert (trial.datetime_complete is not None) == has_complete


@pytest.mark.parametrize("params,distribution,internal", [
    ({"x": 3}, INT, 3.0),
    ({"x": True}, INT, 1.0),
    ({"x": 2}, FLOAT, 2.0),
    ({"c": "b"}, Distribution.categorical(["a", "b"]), 1.0),
    ({"c": None}, Distribution.categorical([None, "a"]), 0.0),
    ({"c": True}, Distribution.categorical([1, True]), 1.0),  # a bool is never an int label
    ({"c": 1}, Distribution.categorical([True, 1]), 1.0),
    ({"c": -0.0}, Distribution.categorical([1.0, 0.0]), 1.0),
    ({"c": "a"}, Distribution.categorical(["a", "a"]), 0.0),  # the first equal label
])
def test_internal_values(params, distribution, internal):
    name = next(iter(params))
    trial = create_trial(value=1.0, params=params, distributions={name: distribution})
    assert trial.internal_params == {name: internal}


def test_nan_choice_matches_no_label():
    with pytest.raises(ValueError, match="not contained in the categorical distribution"):
        create_trial(value=1.0, params={"c": math.nan}, distributions={"c": Distribution.categorical([math.nan])})


def test_categorical_without_labels_is_refused():
    store = _testing.TrialStore()
    study = store.create_study("s")
    handle = store.add_trial(study, create_trial(value=1.0, params={"c": "a"},
                                                 distributions={"c": Distribution.categorical(["a"])}))
    unlabeled = handle.distributions["c"]  # the study holds no labels for "c"
    assert unlabeled.to_dict()["choices"] == [0]
    with pytest.raises(ValueError, match="^categorical distributions must include choices$"):
        create_trial(value=1.0, params={"c": 0}, distributions={"c": unlabeled})


class FloatLike:
    def __float__(self):
        return 0.25


def test_params_use_python_conversions():
    trial = create_trial(value=1.0, params={"x": FloatLike()}, distributions={"x": FLOAT})
    assert trial.params == {"x": 0.25}


def test_user_code_changing_params_during_conversion_is_safe():
    params = {}

    class Mutating:
        def __float__(self):
            params.clear()
            params.update({f"k{i}": i for i in range(50)})
            return 0.5

    params["x"] = Mutating()
    trial = create_trial(value=1.0, params=params, distributions={"x": FLOAT})
    assert trial.params == {"x": 0.5}


def test_empty_params_and_unused_distribution_order():
    assert create_trial(value=1.0, params={}).params == {}
    # A distribution without a parameter passes the conversion and fails validation.
    with pytest.raises(exceptions.StorageInternalError):
        create_trial(value=1.0, params={}, distributions={"x": FLOAT})


def test_user_and_system_attributes_of_one_name_are_both_kept():
    trial = create_trial(value=1.0, user_attrs={"k": "u"}, system_attrs={"k": "s"})
    assert trial.user_attrs == {"k": "u"}
    assert trial.system_attrs == {"k": "s"}


# Trial-like objects, as storages written in Python return them.

class TrialLike:
    def __init__(self, **fields):
        for key, value in fields.items():
            setattr(self, key, value)


def trial_like(**overrides):
    fields = {"id": 5, "number": 1, "state": TrialState.COMPLETE, "values": [1.0],
              "internal_params": {}, "distributions": {}, "user_attrs": {}, "system_attrs": {}}
    fields.update(overrides)
    return TrialLike(**{k: v for k, v in fields.items() if v is not DROP})


DROP = object()


def test_reads_every_attribute():
    start = dt.datetime(2024, 1, 2, 3, 4, 5)
    obj = trial_like(internal_params={"c": 1.0, "x": 0.5},
                     distributions={"c": Distribution.categorical(["a", "b"]), "x": FLOAT},
                     user_attrs={"u": "1"}, system_attrs={"s": "2"}, intermediate_values={3: 0.5},
                     datetime_start=start, datetime_complete=None)
    trial, labels = _testing.read_trial_like(obj, 9)
    assert (trial._trial_id, trial.study_id, trial.number) == (5, 9, 1)
    assert trial.state is TrialState.COMPLETE and trial.values == [1.0]
    assert trial.params == {"c": "b", "x": 0.5}
    assert trial.intermediate_values == {3: 0.5}
    assert trial.user_attrs == {"u": "1"} and trial.system_attrs == {"s": "2"}
    assert trial.datetime_start == start and trial.datetime_complete is None
    assert [row[:2] for row in labels] == [("system", "category_labels:c:0"), ("system", "category_labels:c:1")]


def test_a_persisted_trial_is_trial_like():
    original = create_trial(value=2.0, params={"x": 3.0}, distributions={"x": FLOAT}, user_attrs={"a": "b"})
    trial, _ = _testing.read_trial_like(original, 0)
    assert str(trial) == str(original)
    assert trial.datetime_start == original.datetime_start


class RaisingId:
    def __init__(self, exc):
        self.exc = exc
        self._trial_id = 11
        self.number, self.state, self.values = 0, TrialState.FAIL, None
        self.internal_params, self.distributions, self.user_attrs, self.system_attrs = {}, {}, {}, {}

    @property
    def id(self):
        raise self.exc


@pytest.mark.parametrize("exc", [AttributeError("no"), RuntimeError("boom"), ValueError("v")])
def test_failed_id_read_falls_back_to_trial_id(exc):
    trial, _ = _testing.read_trial_like(RaisingId(exc), 0)
    assert trial._trial_id == 11


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_while_reading_are_not_swallowed(exc):
    with pytest.raises(exc):
        _testing.read_trial_like(RaisingId(exc()), 0)

    class RaisingDatetime(RaisingId):
        @property
        def datetime_start(self):
            raise exc()

    with pytest.raises(exc):
        _testing.read_trial_like(RaisingDatetime(AttributeError()), 0)


def test_id_is_preferred_and_is_not_replaced_when_it_fails_to_convert():
    assert _testing.read_trial_like(trial_like(id=5, _trial_id=6), 0)[0]._trial_id == 5
    with pytest.raises(TypeError):
        _testing.read_trial_like(trial_like(id="5", _trial_id=6), 0)
    with pytest.raises(AttributeError):
        _testing.read_trial_like(trial_like(id=DROP), 0)


@pytest.mark.parametrize("overrides,exc,message", [
    ({"values": None}, ValueError, "values must be specified when state is COMPLETE"),
    ({"state": TrialState.FAIL, "values": "12"}, TypeError, None),
    ({"number": -1}, OverflowError, None),
    ({"state": 1}, TypeError, None),
    ({"number": DROP}, AttributeError, None),
    ({"values": DROP}, AttributeError, None),
    ({"intermediate_values": None}, TypeError, None),
    ({"internal_params": [("x", 1.0)]}, RuntimeError, "internal_params must be a dict"),
    ({"internal_params": {"x": "a"}}, TypeError, None),
    ({"distributions": None}, RuntimeError, "distributions must be a dict"),
    ({"distributions": {"x": 1}}, TypeError, None),
    ({"system_attrs": DROP}, AttributeError, None),
    ({"user_attrs": {"a": 1}}, TypeError, None),
    ({"datetime_start": "2024-01-01"}, AttributeError, None),
])
def test_reading_errors(overrides, exc, message):
    with pytest.raises(exc) as info:
        _testing.read_trial_like(trial_like(**overrides), 0)
    if message:
        assert str(info.value) == message


def test_optional_attributes():
    trial, labels = _testing.read_trial_like(trial_like(), 0)
    assert trial.intermediate_values == {} and trial.datetime_start is None and labels == []
    failed, _ = _testing.read_trial_like(trial_like(state=TrialState.FAIL, values=[1.0]), 0)
    assert failed.state is TrialState.FAIL and failed.values is None


def test_records_read_from_outside_are_not_validated():
    trial, _ = _testing.read_trial_like(
        trial_like(values=[math.nan], internal_params={"x": 20.0}, distributions={"x": FLOAT}), 0)
    assert math.isnan(trial.values[0])
    assert trial.params == {"x": 20.0}


def test_constructed_trial_is_an_owned_persisted_trial():
    trial = PersistedTrial(trial_id=1, study_id=2, number=3, state=TrialState.WAITING)
    assert isinstance(trial, PersistedTrial)
    assert type(create_trial(value=1.0)) is _volmera.PersistedTrial
