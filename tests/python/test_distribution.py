"""volmera.Distribution and the conversion of categorical choices."""

import math

import numpy as np
import pytest

from _volmera import Distribution


# (low, high, step, expected high): a high off the grid moves down onto it; a
# high on the grid up to rounding of decimal inputs stays.
FLOAT_STEP_CASES = [
    (0, 1, 0.3, 0.8999999999999999),
    (0, 1, 0.1, 1.0),
    (0, 1, 0.25, 1.0),
    (0.0, 1.0, 0.4, 0.8),
    (0, 0.9, 0.3, 0.9),
    (0.8, 0.85, 0.05, 0.85),  # 0.85 - 0.8 is 0.04999999999999993 in binary
    (2.5, 2.574, 0.05, 2.55),
    (1, 0, 0.3, 0),  # reversed bounds: unchanged
    (0, 1, -1.0, 1),  # non-positive step: unchanged
    (0, 1, 0.0, 1),
    (0, 1, None, 1),
]


@pytest.mark.parametrize("low,high,step,expected", FLOAT_STEP_CASES)
def test_float_high_snaps_onto_the_step_grid(low, high, step, expected):
    d = Distribution.float(low, high, step=step).to_dict()
    assert d == {"type": "FloatDistribution", "low": float(low), "high": expected, "log": False, "step": step}
    assert type(d["high"]) is float


@pytest.mark.parametrize("low,high,step,expected", [c for c in FLOAT_STEP_CASES if c[2]])
def test_float_snapping_is_idempotent(low, high, step, expected):
    once = Distribution.float(low, high, step=step).to_dict()["high"]
    assert Distribution.float(low, once, step=step).to_dict()["high"] == once


INT_CASES = [
    ((0, 10), {"step": 3}, 9),
    ((0, 10), {}, 10),
    ((5, 1), {"step": 3}, 1),
    ((0, 10), {"step": 0}, 10),
    ((0, 10), {"step": -2}, 10),
    ((-2**53, 2**53 - 1), {"step": 2}, 2**53 - 2),  # the widest exact range
]


@pytest.mark.parametrize("args,kwargs,expected_high", INT_CASES)
def test_int_high_snaps_onto_the_step_grid(args, kwargs, expected_high):
    d = Distribution.int(*args, **kwargs).to_dict()
    assert d == {"type": "IntDistribution", "low": args[0], "high": expected_high, "log": False,
                 "step": kwargs.get("step", 1)}


def test_to_dict_forms():
    assert Distribution.int(0, 10, step=3).to_dict() == {
        "type": "IntDistribution", "low": 0, "high": 9, "log": False, "step": 3}
    assert Distribution.float(0, 1).to_dict()["step"] is None
    assert Distribution.float(0, 1, step=0.5).to_dict()["step"] == 0.5
    assert Distribution.float(1, 10, log=True).to_dict()["log"] is True
    assert Distribution.float(low=1, high=10, log=np.bool_(True)).to_dict()["log"] is True
    assert list(Distribution.float(0, 1).to_dict()) == ["type", "low", "high", "log", "step"]


def test_labels_keep_their_python_type():
    choices = Distribution.categorical([True, 1, 1.0, "1", None]).to_dict()["choices"]
    assert choices == [True, 1, 1.0, "1", None]
    assert [type(c) for c in choices] == [bool, int, float, str, type(None)]


@pytest.mark.parametrize("choices", [[], (1, 2), range(3), ["a", "b"], [np.float64(0.5)]])
def test_categorical_accepts_sequences(choices):
    d = Distribution.categorical(choices).to_dict()
    assert d == {"type": "CategoricalDistribution", "choices": list(choices)}


@pytest.mark.parametrize("choices", ["abc", {1, 2}, {"a": 1}, (x for x in [1]), 3])
def test_categorical_refuses_non_sequences(choices):
    with pytest.raises(TypeError, match="choices"):
        Distribution.categorical(choices)


@pytest.mark.parametrize("choice,message", [
    ([1], "Unsupported type for categorical choice"),
    (2**70, "Failed to extract i64: OverflowError: "),
    ("\ud800", "Failed to extract String: UnicodeEncodeError: "),
])
def test_categorical_refuses_unsupported_choices(choice, message):
    with pytest.raises(RuntimeError) as info:
        Distribution.categorical(["ok", choice])
    assert str(info.value).startswith(message)


@pytest.mark.parametrize("call,param,exc", [
    (lambda: Distribution.float("0", 1), "low", TypeError),
    (lambda: Distribution.float(0, None), "high", TypeError),
    (lambda: Distribution.float(0, 1, log=1), "log", TypeError),
    (lambda: Distribution.float(0, 1, step="0.1"), "step", TypeError),
    (lambda: Distribution.int(0.5, 1), "low", TypeError),
    (lambda: Distribution.int(0, 2**63), "high", OverflowError),
    (lambda: Distribution.int(0, 1, log=0), "log", TypeError),
    (lambda: Distribution.int(0, 1, step=1.0), "step", TypeError),
])
def test_argument_errors_name_the_parameter(call, param, exc):
    with pytest.raises(exc, match=f"'{param}'"):
        call()


def test_int_accepts_index_objects_and_bools():
    assert Distribution.int(np.int64(1), True, step=np.int32(1)).to_dict()["high"] == 1


def test_float_never_validates_its_domain():
    assert Distribution.float(5, 1, log=True, step=2.0).to_dict()["high"] == 1
    assert math.isnan(Distribution.float(0, math.nan).to_dict()["high"])


def test_text_forms():
    d = Distribution.float(0, 1)
    assert str(d) == "{'type': 'FloatDistribution', 'low': 0.0, 'high': 1.0, 'log': False, 'step': None}"
    assert repr(Distribution.int(1, 10, step=2)) == (
        "Distribution(\"{'type': 'IntDistribution', 'low': 1, 'high': 9, 'log': False, 'step': 2}\")")
    assert repr(Distribution.categorical(['say "hi"'])) == (
        'Distribution("{\'type\': \'CategoricalDistribution\', \'choices\': [\'say \\"hi\\"\']}")')


def test_no_equality_beyond_identity():
    a, b = Distribution.float(0, 1), Distribution.float(0, 1)
    assert a != b
    assert a == a
    assert len({a, b}) == 2


@pytest.mark.parametrize("kwargs", [
    {"low": 0, "high": 2**53 + 1},
    {"low": -(2**63), "high": 0},
    {"low": 0, "high": 10, "step": 2**62},
])
def test_int_refuses_bounds_that_are_not_exact(kwargs):
    with pytest.raises(ValueError, match="^The bounds of an integer distribution must lie within -2\\^53 and 2\\^53"):
        Distribution.int(**kwargs)
    # create_trial and the storages take their distributions from here.
    assert Distribution.int(low=-(2**53), high=2**53).to_dict()["high"] == 2**53
