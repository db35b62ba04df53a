"""Parameter importances from Python: volmera.importance.PedAnovaImportanceEvaluator,
get_param_importances and Python targets."""

import math
import threading
import warnings

import pytest

import volmera
import volmera.importance
from volmera.importance import PedAnovaImportanceEvaluator, get_param_importances

CONDITION = "condition 0.0 < `target_quantile` < `region_quantile` <= 1.0 must be satisfied"
WARNING = "If `evaluate_on_local` is False, `region_quantile` has no effect."


def objective(trial):
    x0 = trial.suggest_float("x0", -1, 1)
    x1 = trial.suggest_float("x1", -1, 1)
    trial.suggest_float("x2", -1, 1)
    return 10 * x0 ** 2 + x1


@pytest.fixture(scope="module")
def study():
    study = volmera.create_study(sampler=volmera.RandomSampler(seed=0))
    study.optimize(objective, n_trials=300)
    return study


# --- the class --------------------------------------------------------------

def test_submodule_exports_the_class_and_the_function():
    import _volmera

    assert volmera.importance.PedAnovaImportanceEvaluator is _volmera.PedAnovaImportanceEvaluator
    assert volmera.importance.get_param_importances is volmera.get_param_importances
    assert volmera.importance.__all__ == ["PedAnovaImportanceEvaluator", "get_param_importances"]


def test_class_reports_its_module_and_has_only_evaluate():
    cls = PedAnovaImportanceEvaluator
    assert cls.__module__ == "volmera.importance"
    assert cls.__bases__ == (object,)
    assert cls.__text_signature__ == "(*, target_quantile=0.1, region_quantile=1.0, evaluate_on_local=True)"
    assert cls.evaluate.__text_signature__ == "($self, study, params=None, *, target=None)"
    assert [name for name in dir(cls()) if not name.startswith("__")] == ["evaluate"]
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("kwargs", [
    {"target_quantile": 0.5, "region_quantile": 0.5},
    {"target_quantile": 0},
    {"region_quantile": 1.5},
    {"target_quantile": math.nan},
    {"target_quantile": 0.3, "region_quantile": 0.2},
])
def test_constructor_refuses_quantiles_out_of_order(kwargs):
    with pytest.raises(ValueError, match="^" + CONDITION.replace(".", r"\.") + "$"):
        PedAnovaImportanceEvaluator(**kwargs)


@pytest.mark.parametrize("kwargs,warns", [
    ({"region_quantile": 0.5, "evaluate_on_local": False}, True),
    ({"region_quantile": 1.0, "evaluate_on_local": False}, False),
    ({"region_quantile": 0.5}, False),
    ({}, False),
])
def test_constructor_warns_when_the_region_has_no_effect(kwargs, warns):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        PedAnovaImportanceEvaluator(**kwargs)
    assert [(w.category, str(w.message)) for w in caught] == ([(UserWarning, WARNING)] if warns else [])
    if warns:
        assert caught[0].filename == __file__


def test_warning_turned_into_an_error_makes_no_object():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=WARNING):
            PedAnovaImportanceEvaluator(region_quantile=0.5, evaluate_on_local=False)


@pytest.mark.parametrize("call", [
    lambda: PedAnovaImportanceEvaluator(0.1),
    lambda: PedAnovaImportanceEvaluator(target_quantile="0.1"),
    lambda: PedAnovaImportanceEvaluator(evaluate_on_local=1),
])
def test_constructor_refuses_unconvertible_arguments(call):
    with pytest.raises(TypeError):
        call()


def test_quantiles_accept_anything_with_a_float_conversion():
    class Quarter:
        def __float__(self):
            return 0.25

    PedAnovaImportanceEvaluator(target_quantile=Quarter(), region_quantile=1)


# --- evaluation -------------------------------------------------------------

def test_importances_sum_to_one_and_rank_the_parameters(study):
    importances = get_param_importances(study)
    assert set(importances) == {"x0", "x1", "x2"}
    assert math.isclose(sum(importances.values()), 1.0, rel_tol=1e-12)
    assert importances["x0"] > importances["x1"] > importances["x2"]


def test_raw_importances_equal_those_of_a_default_evaluator(study):
    raw = get_param_importances(study, normalize=False)
    assert raw == PedAnovaImportanceEvaluator().evaluate(study)
    assert raw == get_param_importances(study, evaluator=PedAnovaImportanceEvaluator(), normalize=False)
    assert raw == get_param_importances(study, target=None, normalize=False)
    shares = get_param_importances(study)
    assert shares == {name: value / sum(raw.values()) for name, value in raw.items()}


def test_params_select_and_keep_their_names(study):
    assert set(get_param_importances(study, params=["x1", "x0"])) == {"x0", "x1"}
    with pytest.raises(ValueError) as missing:
        get_param_importances(study, params=["x0", "nope", 'q"'])
    assert str(missing.value) == (
        "Study must contain at least one completed trial for each specified parameter. "
        'Missing parameters: ["nope", "q\\""].')
    with pytest.raises(TypeError):
        get_param_importances(study, params="x0")


def test_all_zero_importances_share_equally():
    study = volmera.create_study()
    for i in range(4):
        trial = study.ask()
        trial.suggest_float("a", 1.0, 1.0)
        trial.suggest_int("b", 3, 3)
        study.tell(trial.number, float(i))
    assert PedAnovaImportanceEvaluator().evaluate(study) == {"a": 0.0, "b": 0.0}
    assert get_param_importances(study) == {"a": 0.5, "b": 0.5}


def test_a_target_replaces_the_first_objective(study):
    seen = []

    def target(trial):
        assert isinstance(trial, volmera.PersistedTrial)
        seen.append(trial.number)
        return trial.params["x2"]

    importances = get_param_importances(study, target=target)
    assert seen == list(range(300))
    assert max(importances, key=importances.get) == "x2"
    # An int is accepted as a float.
    assert get_param_importances(study, target=lambda t: int(t.params["x2"] > 0))["x2"] > 0.5


def test_targets_of_a_multi_objective_study():
    study = volmera.create_study(directions=["minimize", "maximize"], sampler=volmera.RandomSampler(seed=1))
    study.optimize(lambda t: (t.suggest_float("x", 0, 1), t.suggest_float("y", 0, 1)), n_trials=100)
    by_first = get_param_importances(study, target=lambda t: t.values[0])
    assert by_first["x"] > by_first["y"]
    by_second = get_param_importances(study, target=lambda t: -t.values[1])
    assert by_second["y"] > by_second["x"]
    assert set(get_param_importances(study)) == {"x", "y"}


def test_a_raising_target_stops_before_any_evaluation(study):
    calls = []
    error = LookupError("no value")

    def target(trial):
        calls.append(trial.number)
        if len(calls) == 2:
            raise error
        return 0.0

    # Were the evaluation reached, the unknown parameter would raise ValueError.
    with pytest.raises(LookupError) as raised:
        get_param_importances(study, params=["unknown"], target=target)
    assert raised.value is error
    assert calls == [0, 1]


def test_a_target_result_without_float_conversion_raises_its_type_error(study):
    with pytest.raises(TypeError, match="must be real number, not str"):
        PedAnovaImportanceEvaluator().evaluate(study, target=lambda t: "1.0")


def test_the_target_runs_without_the_storage_lock(study):
    # Another thread must be able to take the storage's write lock while the
    # target runs; were the lock held, the writer would wait forever.
    def target(trial):
        if trial.number == 0:
            writer = threading.Thread(target=study.set_user_attr, args=("seen", "yes"), daemon=True)
            writer.start()
            writer.join(30)
            assert not writer.is_alive()
        return trial.value

    get_param_importances(study, target=target)
    assert study.user_attrs["seen"] == "yes"


@pytest.mark.parametrize("call,param", [
    (lambda s: get_param_importances(object()), "study"),
    (lambda s: PedAnovaImportanceEvaluator().evaluate("study"), "study"),
    (lambda s: get_param_importances(s, evaluator=object()), "evaluator"),
    (lambda s: get_param_importances(s, normalize=1), "normalize"),
    # Arguments are converted in their order: params before normalize.
    (lambda s: get_param_importances(s, params=5, normalize=1), "params"),
])
def test_arguments_of_the_wrong_type(study, call, param):
    with pytest.raises(TypeError, match=f"argument '{param}'"):
        call(study)


def test_default_target_needs_directions():
    study = volmera.create_study(directions=[])
    with pytest.raises(ValueError, match="The study has no objective directions"):
        get_param_importances(study)
    assert get_param_importances(study, target=lambda t: 0.0) == {}
