"""The mapping of engine errors to Python exceptions."""

import re
import subprocess
import sys
import textwrap

import pytest

import _volmera
from _volmera import _testing
from volmera import exceptions

KIND_NAMES = [
    "ObjectiveError", "SamplerError", "StorageError", "DuplicatedStudy", "StudyNotFound",
    "TrialNotFound", "TrialDiscarded", "AttrNotFound", "TrialQueueEmpty",
    "AttrOverwriteNotAllowed", "InvalidObjectiveValues", "TrialAlreadyFinished",
    "UnsupportedSearchSpace", "UnsupportedMultiObjective", "NoCompletedTrial",
    "IncompatibleDistribution", "InvalidFixedParam", "MissingDependency", "Unexpected",
    "ImportanceEvaluatorError",
]

FULL = object()  # the error's full text: "Kind: message (at file:line)"

# (kind code, exception class, argument for message "boom", argument for an empty message)
CASES = [
    (0, RuntimeError, FULL, FULL),
    (1, RuntimeError, FULL, FULL),
    (2, exceptions.StorageInternalError, "storage internal error: boom", "storage internal error"),
    (3, exceptions.DuplicatedStudyError, "Duplicate study name", "Duplicate study name"),
    (4, KeyError, "Study not found", "Study not found"),
    (5, KeyError, "Trial not found", "Trial not found"),
    (6, exceptions.TrialDiscarded, "Trial discarded", "Trial discarded"),
    (7, KeyError, "Attribute not found", "Attribute not found"),
    (8, RuntimeError, FULL, FULL),
    (9, RuntimeError, FULL, FULL),
    (10, ValueError, "boom", ""),
    (11, exceptions.UpdateFinishedTrialError, "Trial already finished", "Trial already finished"),
    (12, RuntimeError, FULL, FULL),
    (13, RuntimeError, "Multi-objective study is not supported", "Multi-objective study is not supported"),
    (14, RuntimeError, FULL, FULL),
    (15, ValueError, "Incompatible distribution for the parameter",
     "Incompatible distribution for the parameter"),
    (16, RuntimeError, FULL, FULL),
    (17, ImportError, "boom", ""),
    (18, RuntimeError, FULL, FULL),
    (19, ValueError, "boom", ""),
]


def test_table_covers_every_kind():
    assert [code for code, *_ in CASES] == list(range(20))


@pytest.mark.parametrize("code,cls,with_message,without_message", CASES)
@pytest.mark.parametrize("message", ["boom", ""])
def test_error_kinds_map_to_their_exceptions(code, cls, with_message, without_message, message):
    with pytest.raises(BaseException) as info:
        _testing.raise_error(code, message)
    assert type(info.value) is cls
    assert len(info.value.args) == 1
    (argument,) = info.value.args
    expected = with_message if message else without_message
    if expected is FULL:
        middle = f": {message}" if message else ""
        pattern = rf"{KIND_NAMES[code]}{re.escape(middle)} \(at volmera_python/src/testing:\d+\)"
        assert re.fullmatch(pattern, argument), argument
    else:
        assert argument == expected


def test_queue_empty_text_starts_with_the_kind_and_ends_with_the_location():
    with pytest.raises(RuntimeError) as info:
        _testing.raise_error(8, "")
    text = str(info.value)
    assert text.startswith("TrialQueueEmpty (at ")
    assert text.endswith(")")


def test_broken_invariant_derives_from_base_exception_only():
    with pytest.raises(BaseException) as info:
        _testing.broken_invariant("the table lost an entry")
    exc = info.value
    assert not isinstance(exc, Exception)
    assert str(exc) == "the table lost an entry"
    assert not hasattr(_volmera, type(exc).__name__)
    import volmera
    assert not hasattr(volmera, type(exc).__name__)


def run_isolated(code):
    """Runs `code` in a fresh interpreter, where no exception class is cached yet."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_missing_exception_class_is_a_broken_invariant():
    out = run_isolated("""
        import volmera.exceptions as exc_module
        from _volmera import _testing
        del exc_module.DuplicatedStudyError
        for _ in range(2):  # a failed import is not cached: it fails again
            try:
                _testing.raise_error(3, "")
            except Exception as e:
                print("wrong", type(e))
            except BaseException as e:
                print(str(e))
    """)
    lines = out.splitlines()
    assert len(lines) == 2
    for line in lines:
        assert "volmera.exceptions" in line and "DuplicatedStudyError" in line
        assert "AttributeError" in line


def test_imported_exception_class_is_cached_for_the_process():
    out = run_isolated("""
        import volmera.exceptions as exc_module
        from _volmera import _testing
        original = exc_module.TrialDiscarded
        try:
            _testing.raise_error(6, "")
        except original:
            print("first")
        exc_module.TrialDiscarded = type("Other", (Exception,), {})
        try:
            _testing.raise_error(6, "")
        except original:
            print("cached")
    """)
    assert out.split() == ["first", "cached"]
