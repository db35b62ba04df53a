"""Module attributes: __all__ order, reported modules, final classes, signatures."""

import inspect

import pytest

import _volmera

# The module's registration order; names not built yet are simply absent.
REGISTRATION_ORDER = [
    "AttrsDictView", "Trial", "PersistedTrial", "TrialState", "create_trial",
    "create_study", "load_study", "copy_study", "Study", "StudyDirection",
    "PersistedStudy", "Distribution", "InMemoryStorage", "CachedStorage",
    "JournalFileStorage", "SQLite3Storage", "ToQuarnStorage", "TPESampler",
    "NSGAIISampler", "SamplerContext", "CmaEsSampler", "RandomSampler",
    "get_param_importances", "PedAnovaImportanceEvaluator",
    "DirectoryTrialQueue", "InMemoryTrialQueue", "SQLite3TrialQueue",
]

CLASSES_WITHOUT_CONSTRUCTOR = ["AttrsDictView", "TrialState", "StudyDirection", "Distribution"]


REGISTERED_CLASSES = [name for name in REGISTRATION_ORDER
                      if isinstance(getattr(_volmera, name, None), type)]


def test_all_follows_the_registration_order():
    assert len(REGISTRATION_ORDER) == 27
    assert _volmera.__all__ == [name for name in REGISTRATION_ORDER if name in _volmera.__all__]
    for name in ["AttrsDictView", "PersistedTrial", "TrialState", "create_trial",
                 "StudyDirection", "PersistedStudy", "Distribution"]:
        assert name in _volmera.__all__
    for name in _volmera.__all__:
        assert hasattr(_volmera, name)


def test_private_names_are_not_exported():
    assert not hasattr(_volmera, "ToPythonStorage")
    assert "_testing" not in _volmera.__all__
    assert "BrokenInvariant" not in _volmera.__all__


@pytest.mark.parametrize("name", [n for n in REGISTERED_CLASSES if n != "AttrsDictView"])
def test_classes_report_the_volmera_module(name):
    cls = getattr(_volmera, name)
    expected = "volmera.importance" if name == "PedAnovaImportanceEvaluator" else "volmera"
    assert cls.__module__ == expected
    assert repr(cls) == f"<class '{expected}.{name}'>"


def test_attrs_dict_view_reports_no_module():
    assert "__module__" not in vars(_volmera.AttrsDictView)
    assert repr(_volmera.AttrsDictView) == "<class 'AttrsDictView'>"


@pytest.mark.parametrize("name", REGISTERED_CLASSES)
def test_classes_cannot_be_subclassed(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(_volmera, name),), {})


@pytest.mark.parametrize("name", CLASSES_WITHOUT_CONSTRUCTOR)
def test_classes_without_constructor_refuse_calls(name):
    with pytest.raises(TypeError):
        getattr(_volmera, name)()


def test_create_trial_is_a_builtin_with_a_text_signature():
    f = _volmera.create_trial
    assert inspect.isbuiltin(f)
    assert f.__self__ is _volmera
    assert f.__text_signature__ == (
        "(*, state=..., value=None, values=None, params=None, distributions=None, "
        "user_attrs=None, system_attrs=None, intermediate_values=None)")
    assert f.__doc__ is None
    params = inspect.signature(f).parameters
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in params.values())


def test_class_text_signatures():
    assert _volmera.PersistedStudy.__text_signature__ == (
        "(id, name, directions, user_attrs=None, system_attrs=None)")
    assert _volmera.PersistedTrial.__doc__.startswith("PersistedTrial(*, trial_id, study_id, number, state,")
    assert "is_finished(self)" in _volmera.TrialState.is_finished.__doc__
    assert "get(self, key, default=None)" in _volmera.AttrsDictView.get.__doc__
