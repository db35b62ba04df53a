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
    view = _volmera.create_trial(value=1.0, user_attrs={"a": "1"}).user_attrs
    assert type(view) is _volmera.AttrsDictView
    assert getattr(type(view), "__module__", None) in (None, "builtins")
    assert repr(type(view)) == "<class 'AttrsDictView'>"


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


STORAGE_METHODS = [
    "create_new_study($self, study_name, directions)",
    "delete_study($self, study_id)",
    "create_new_trial($self, study_id, template_trial=None)",
    "set_trial_param($self, trial_id, name, distribution, value)",
    "set_category_labels($self, study_id, param_name, choices)",
    "get_category_labels($self, study_id, param_name, cardinality)",
    "set_trial_state_values($self, trial_id, state, values=None)",
    "get_studies($self)",
    "get_study($self, study_id)",
    "get_trials($self, study_id, *, states=None)",
    "get_n_trials($self, study_id, *, states=None)",
    "get_trial($self, trial_id)",
    "get_cached_trial($self, trial_id)",
    "get_trial_number_from_id($self, trial_id)",
    "get_study_user_attr($self, study_id, key)",
    "get_study_system_attr($self, study_id, key)",
    "get_trial_id_from_study_id_trial_number($self, study_id, trial_number)",
    "set_study_system_attrs($self, study_id, attrs)",
    "set_study_user_attrs($self, study_id, attrs)",
    "set_trial_system_attrs($self, trial_id, attrs)",
    "set_trial_user_attrs($self, trial_id, attrs)",
    "set_trial_intermediate_value($self, trial_id, step, intermediate_value)",
    "discard_trials($self, trial_ids)",
    "may_omit_trials($self)",
]

SAMPLER_METHODS = [
    "before_trial($self, ctx, storage)",
    "sample_independent($self, ctx, storage, name, distribution)",
    "sample_joint($self, ctx, storage, search_space)",
    "after_trial($self, ctx, storage, state, values=None)",
]

QUEUE_METHODS = ["enqueue($self, trial_id)", "dequeue($self)"]

# Every registered class: the text signature of its constructor (None: it has
# none) and of each of its methods, as the classes' tables give them.
SIGNATURES = {
    "AttrsDictView": (None, ["get($self, key, default=None)", "keys($self)", "values($self)", "items($self)",
                             "to_dict($self)"]),
    "Trial": (None, [
        "suggest_float($self, name, low, high, step=None, log=False)",
        "suggest_int($self, name, low, high, step=1, log=False)",
        "suggest_categorical($self, name, choices)",
        "set_user_attr($self, key, value)",
        "set_user_attrs($self, attrs)",
        "set_constraint($self, key, value)",
        "set_constraints($self, constraints)",
    ]),
    "PersistedTrial": (
        "PersistedTrial(*, trial_id, study_id, number, state, value=None, values=None, params=None, "
        "distributions=None, user_attrs=None, system_attrs=None, intermediate_values=None, datetime_start=None, "
        "datetime_complete=None)",
        ["get_user_attr($self, key, *, decoder=None, default=None)"]),
    "TrialState": (None, ["is_finished($self)"]),
    "Study": ("Study(study_id, name, directions, storage, sampler)", [
        "optimize($self, objective, n_trials, catch=None)",
        "ask($self)",
        "tell($self, number, values=None, state=None)",
        "enqueue_trial($self, params, user_attrs=None)",
        "add_trial($self, trial)",
        "set_user_attr($self, key, value)",
        "set_user_attrs($self, attrs)",
        "get_user_attr($self, key, *, decoder=None, default=None)",
        "get_trials($self, *, states=None)",
    ]),
    "StudyDirection": (None, []),
    "PersistedStudy": ("PersistedStudy(id, name, directions, user_attrs=None, system_attrs=None)", []),
    "Distribution": (None, [
        "float($cls, low, high, log=False, step=None)",
        "int($cls, low, high, log=False, step=1)",
        "categorical($cls, choices)",
        "to_dict($self)",
    ]),
    "InMemoryStorage": ("InMemoryStorage(*, apply_discard=False)", STORAGE_METHODS),
    "CachedStorage": ("CachedStorage(backend)", STORAGE_METHODS),
    "JournalFileStorage": ("JournalFileStorage(file_path, *, apply_discard=False)", STORAGE_METHODS),
    "SQLite3Storage": ("SQLite3Storage(file_path, *, create_database=True, apply_discard=False)", STORAGE_METHODS),
    # The adapter offers only these two storage methods of its own.
    "ToQuarnStorage": ("ToQuarnStorage(storage)", [
        "get_trials($self, study_id, *, states=None)",
        "get_n_trials($self, study_id, *, states=None)",
    ]),
    "TPESampler": ("TPESampler(*, seed=None, n_startup_trials=10, multivariate=None)", SAMPLER_METHODS),
    "NSGAIISampler": ("NSGAIISampler(*, seed=None, population_size=50, mutation_prob=None, crossover_prob=0.9, "
                      "swapping_prob=0.5)", SAMPLER_METHODS),
    "SamplerContext": ("SamplerContext(*, study_id, trial_number, trial_id, directions)", []),
    "CmaEsSampler": ("CmaEsSampler(*, seed=None, popsize=None)", SAMPLER_METHODS),
    "RandomSampler": ("RandomSampler(*, seed=None)", SAMPLER_METHODS),
    "PedAnovaImportanceEvaluator": (
        "PedAnovaImportanceEvaluator(*, target_quantile=0.1, region_quantile=1.0, evaluate_on_local=True)",
        ["evaluate($self, study, params=None, *, target=None)"]),
    "DirectoryTrialQueue": ("DirectoryTrialQueue(base_dir)", QUEUE_METHODS),
    "InMemoryTrialQueue": ("InMemoryTrialQueue()", QUEUE_METHODS),
    "SQLite3TrialQueue": ("SQLite3TrialQueue(db_path, namespace)", QUEUE_METHODS),
}

FUNCTION_SIGNATURES = {
    "create_trial": "create_trial(*, state=..., value=None, values=None, params=None, distributions=None, "
                    "user_attrs=None, system_attrs=None, intermediate_values=None)",
    "create_study": "create_study(*, study_name=None, storage=None, sampler=None, direction=None, "
                    "directions=None, load_if_exists=False, trial_queue=None)",
    "load_study": "load_study(study_name, storage, *, sampler=None, trial_queue=None)",
    "copy_study": "copy_study(*, from_study_name, from_storage, to_storage, to_study_name=None)",
    "get_param_importances": "get_param_importances(study, *, evaluator=None, params=None, target=None, "
                             "normalize=True)",
}


def python_form(text_signature):
    """The signature inspect reports for a text signature: "$self"/"$cls" dropped."""
    params = text_signature[text_signature.index("("):]
    for bound in ("$self, ", "$cls, ", "$self", "$cls"):
        if params.startswith("(" + bound):
            return "(" + params[1 + len(bound):]
    return params


def test_every_registered_name_has_a_signature_table_entry():
    assert set(SIGNATURES) | set(FUNCTION_SIGNATURES) >= set(_volmera.__all__)


@pytest.mark.parametrize("name", [n for n in FUNCTION_SIGNATURES if n in _volmera.__all__])
def test_function_signatures(name):
    function = getattr(_volmera, name)
    expected = FUNCTION_SIGNATURES[name]
    assert function.__text_signature__ == expected[len(name):]
    assert function.__doc__ is None
    assert str(inspect.signature(function)) == python_form(expected).replace("...", "Ellipsis")


def inspect_reads_init_past_a_builtin_new():
    """Whether this interpreter's inspect takes a class's signature from its own
    __init__ when the class also holds a built-in __new__ (3.11.7 does); 3.11.2
    stops at such a __new__ and then reads only a text signature in the class's
    doc."""

    class Probe:
        __new__ = object.__new__

        def __init__(self, a, *, b):
            pass

    try:
        return str(inspect.signature(Probe)) == "(a, *, b)"
    except ValueError:
        return False


def unbound_form(text_signature):
    """The signature inspect reports for an unbound method: self positional-only."""
    params = text_signature[text_signature.index("("):]
    if params.startswith("($self"):
        return "(self, /" + params[len("($self"):]
    return python_form(text_signature)


def view_handed_to_a_python_sampler():
    """The storage view that a sampler written in Python receives."""
    seen = []

    class Keeping:
        def before_trial(self, ctx, storage):
            seen.append(storage)

        def sample_independent(self, ctx, storage, name, distribution):
            return 0.0

        def sample_joint(self, ctx, storage, search_space):
            return {}

        def after_trial(self, ctx, storage, state, values=None):
            pass

    _volmera.create_study(sampler=Keeping()).ask()
    return seen[0]


def check_signatures(cls, name, constructor, methods):
    if constructor is None:
        assert cls.__doc__ is None
        with pytest.raises((TypeError, ValueError)):
            inspect.signature(cls)
    else:
        if name == "PersistedTrial":
            # Its doc is the signature alone, without the separator line: the
            # class's own text signature is none, and whether inspect reports
            # the class's signature depends on where it looks (see the probe).
            assert cls.__doc__ == constructor
            assert cls.__text_signature__ is None
            assert str(inspect.signature(cls.__init__)) == unbound_form("__init__($self, " + constructor[len(name) + 1:])
            if inspect_reads_init_past_a_builtin_new():
                assert str(inspect.signature(cls)) == python_form(constructor)
            else:
                with pytest.raises(ValueError):
                    inspect.signature(cls)
        else:
            assert str(inspect.signature(cls)) == python_form(constructor)
            assert cls.__text_signature__ == constructor[len(name):]
            # Only CmaEsSampler has a description after its signature.
            if name == "CmaEsSampler":
                assert cls.__doc__.startswith("Sampler using CMA-ES (Covariance Matrix Adaptation")
            else:
                assert cls.__doc__ == ""
    # Every method of the class is in its table, and the other way round.
    listed = {m[:m.index("(")]: m for m in methods}
    own = {k for k, v in vars(cls).items()
           if not k.startswith("_") and callable(v) and not isinstance(v, cls)}
    assert own == set(listed)
    for method_name, text_signature in listed.items():
        method = getattr(cls, method_name)
        assert method.__text_signature__ == text_signature[len(method_name):], method_name
        assert method.__doc__ is None, method_name
        assert str(inspect.signature(method)) == unbound_form(text_signature), method_name


@pytest.mark.parametrize("name", [n for n in SIGNATURES if n in _volmera.__all__])
def test_class_and_method_signatures(name):
    check_signatures(getattr(_volmera, name), name, *SIGNATURES[name])


def test_the_storage_view_of_python_samplers_has_the_signatures_of_a_storage_class():
    view = view_handed_to_a_python_sampler()
    check_signatures(type(view), "ToPythonStorage", "ToPythonStorage()", STORAGE_METHODS)
    assert str(inspect.signature(view.get_trials)) == "(study_id, *, states=None)"
    assert not hasattr(_volmera, "ToPythonStorage")


@pytest.mark.parametrize("cls", [getattr(_volmera, n) for n in REGISTERED_CLASSES], ids=REGISTERED_CLASSES)
def test_properties_carry_no_doc(cls):
    docs = {name: member.__doc__ for name, member in vars(cls).items() if isinstance(member, property)}
    assert docs == dict.fromkeys(docs)


def test_study_getters_are_properties_without_doc():
    getters = ["best_trial", "trials", "user_attrs", "_study_id", "study_name", "_storage", "sampler",
               "trial_queue", "directions", "best_trials"]
    for name in getters:
        member = vars(_volmera.Study)[name]
        assert isinstance(member, property) and member.fset is None, name
        assert member.__doc__ is None, name


def test_bound_methods_report_their_arguments():
    study = _volmera.create_study()
    assert str(inspect.signature(study.optimize)) == "(objective, n_trials, catch=None)"
    assert str(inspect.signature(study.ask)) == "()"
    trial = study.ask()
    assert str(inspect.signature(trial.suggest_int)) == "(name, low, high, step=1, log=False)"
    assert trial.suggest_int(name="n", low=1, high=1) == 1
    assert _volmera.Distribution.int(low=1, high=3).to_dict()["high"] == 3


def test_a_method_refuses_another_type_as_self():
    with pytest.raises(TypeError):
        _volmera.Study.ask(object())


def test_class_text_signatures():
    assert _volmera.PersistedStudy.__text_signature__ == (
        "(id, name, directions, user_attrs=None, system_attrs=None)")
    assert _volmera.PersistedTrial.__doc__.startswith("PersistedTrial(*, trial_id, study_id, number, state,")
