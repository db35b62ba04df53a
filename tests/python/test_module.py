import importlib.util
import pathlib
import sys

import pytest


def test_exceptions_module_does_not_need_native_module(monkeypatch):
    import volmera

    monkeypatch.setitem(sys.modules, "_volmera", None)  # any import of it now fails
    path = pathlib.Path(volmera.__file__).with_name("exceptions.py")
    spec = importlib.util.spec_from_file_location("exceptions_alone", path)
    exceptions = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(exceptions)
    for name in ("TrialPruned", "TrialDiscarded", "DuplicatedStudyError",
                 "UpdateFinishedTrialError", "StorageInternalError"):
        cls = getattr(exceptions, name)
        assert issubclass(cls, Exception)
        assert str(cls("message")) == "message"


def test_package_reexports_module_names():
    import _volmera
    import volmera

    assert isinstance(_volmera.__all__, list)
    for name in _volmera.__all__:
        assert getattr(volmera, name) is getattr(_volmera, name)
    assert not hasattr(_volmera, "ToPythonStorage")


def test_attribute_text_round_trip():
    from volmera import _attrs

    for value in [1, 1.5, "a", None, True, [1, "x"], {"k": [1, 2]}]:
        assert _attrs.decode(_attrs.encode(value)) == value


def test_engine_warnings_are_user_warnings_once_per_process(capfd):
    from _volmera import _testing

    with pytest.warns(UserWarning, match="^test_module: skipped a record$") as caught:
        _testing.warn_once("test_module: skipped a record")
        _testing.warn_once("test_module: skipped a record")
    assert len(caught) == 1
    # A thread that Python never sees reports on standard error instead.
    _testing.warn_once("test_module: from a native thread", from_native_thread=True)
    assert capfd.readouterr().err == "volmera: warning: test_module: from a native thread\n"
