"""AttrsDictView and the conversion of Python attribute mappings."""

import types

import pytest

import _volmera
from _volmera import TrialState, _testing
from volmera import exceptions


@pytest.fixture
def stored(store):
    """A storage-backed trial with the user attribute a = "1" and the system attribute s = "x"."""
    study = store.create_study("s")
    trial = store.add_trial(study, _volmera.create_trial(
        state=TrialState.RUNNING, user_attrs={"a": "1"}, system_attrs={"s": "x"}))
    return store, trial


def owned_view(**user):
    return _volmera.create_trial(value=1.0, user_attrs=user).user_attrs


def test_storage_backed_view_reads_one_kind(stored):
    _, trial = stored
    view = trial.user_attrs
    assert len(view) == 1
    assert view.keys() == ["a"]
    assert view.values() == ["1"]
    assert view.items() == [("a", "1")]
    assert view.to_dict() == {"a": "1"}
    assert list(view) == ["a"]
    assert "s" not in view and "a" in view
    with pytest.raises(KeyError) as info:
        view["s"]
    assert info.value.args == ("s",)
    assert view.get("s") is None
    assert view.get("s", 0) == 0
    assert view.get("a", 0) == "1"
    assert trial.system_attrs.to_dict() == {"s": "x"}


def test_storage_backed_view_sees_later_writes_and_owned_view_does_not(stored):
    store, trial = stored
    view = trial.user_attrs
    snapshot = _volmera.create_trial(state=TrialState.RUNNING, user_attrs=view.to_dict()).user_attrs
    store.set_attr(trial._trial_id, "b", "2")
    assert len(view) == 2
    assert view["b"] == "2"
    assert len(snapshot) == 1


def test_iteration_sees_the_keys_as_they_were_when_it_started(stored):
    store, trial = stored
    iterator = iter(trial.user_attrs)
    store.set_attr(trial._trial_id, "b", "2")
    assert list(iterator) == ["a"]


@pytest.mark.parametrize("call", [
    lambda v: 5 in v,
    lambda v: v[5],
    lambda v: v.get(5),
    lambda v: None in v,
])
def test_keys_must_be_str(call):
    with pytest.raises(TypeError, match="'key'"):
        call(owned_view(a="1"))


def test_equality_and_hash():
    view = owned_view(a="1")
    assert view == {"a": "1"}
    assert view != {"a": 1}
    assert not (view != {"a": "1"})
    system_view = _volmera.create_trial(value=1.0, system_attrs={"a": "1"}).system_attrs
    assert view == system_view
    assert view != owned_view(a="2")
    assert view != 3
    with pytest.raises(TypeError):
        view < {}  # noqa: B015
    with pytest.raises(TypeError):
        hash(view)


@pytest.mark.parametrize("attrs,text", [
    ({}, "{}"),
    ({"a": "1"}, "{'a': '1'}"),
    ({"q": "it's"}, "{'q': 'it's'}"),
])
def test_text_form_is_written_without_escaping(attrs, text):
    view = owned_view(**attrs)
    assert str(view) == repr(view) == text


def test_discarded_trial_raises_trial_discarded(stored):
    store, trial = stored
    view = trial.user_attrs
    store.discard(trial._trial_id)
    for call in (len, lambda v: v.keys(), lambda v: "a" in v, lambda v: v == {}):
        with pytest.raises(exceptions.TrialDiscarded, match="Trial discarded"):
            call(view)


def test_poisoned_storage_lock(stored):
    store, trial = stored
    view = trial.user_attrs
    store.poison()
    with pytest.raises(RuntimeError) as info:
        view.keys()
    assert str(info.value) == (
        'Failed to acquire the storage guard: "poisoned lock: another task failed inside"')


def test_lookups_do_not_intern_unknown_keys(stored):
    _, trial = stored
    key = "never-seen-key-7f3a9c"
    assert trial.user_attrs.get(key) is None
    assert key not in trial.user_attrs
    with pytest.raises(KeyError):
        trial.user_attrs[key]
    assert trial.get_user_attr(key) is None
    assert owned_view(a="1").get(key) is None
    assert not _testing.is_interned(key)


def test_lookups_of_unknown_keys_still_read_the_trial(stored):
    store, trial = stored
    view = trial.user_attrs
    store.discard(trial._trial_id)
    key = "never-seen-key-5d1e08"
    for call in (lambda v: v.get(key), lambda v: key in v, lambda v: v[key]):
        with pytest.raises(exceptions.TrialDiscarded, match="Trial discarded"):
            call(view)
    assert not _testing.is_interned(key)


def test_waiting_for_the_storage_lock_releases_the_interpreter(stored, ticking):
    store, trial = stored
    view = trial.user_attrs
    store.hold_lock(0.3)
    with ticking(0.001) as ticks:
        before = len(ticks)
        assert view.keys() == ["a"]  # blocks until the holder lets go
        during = len(ticks) - before
    assert during > 10  # a blocked interpreter would allow one or two at most


class ItemsOnly:
    def __init__(self, items):
        self._items = items

    def items(self):
        return self._items


class OverridingDict(dict):
    def items(self):
        return [("fake", "entry")]


@pytest.mark.parametrize("user,expected", [
    ({"a": "1"}, [("user", "a", "1")]),
    ({}, []),
    (ItemsOnly([("a", "1"), ("a", "2")]), [("user", "a", "2")]),
    (ItemsOnly((("b", "x"),)), [("user", "b", "x")]),
    (OverridingDict(real="value"), [("user", "real", "value")]),
])
def test_attrs_from_mappings(user, expected):
    assert _testing.attrs_from(user, {}) == expected


def test_user_and_system_keys_of_one_name_are_both_kept():
    assert _testing.attrs_from({"k": "u"}, {"k": "s"}) == [("system", "k", "s"), ("user", "k", "u")]


@pytest.mark.parametrize("user,exc,message", [
    ({"a": 1}, TypeError, None),
    ({1: "a"}, TypeError, None),
    (None, AttributeError, None),
    ([("a", "1")], AttributeError, None),
    (types.MappingProxyType({"a": "1"}), TypeError, None),
    (ItemsOnly("ab"), TypeError, "str"),
    (ItemsOnly([("a",)]), TypeError, "length 2"),
    (ItemsOnly([["a", "1"]]), TypeError, None),
    (ItemsOnly([("a", 1)]), TypeError, None),
])
def test_attrs_from_refuses(user, exc, message):
    with pytest.raises(exc) as info:
        _testing.attrs_from(user, {})
    if message:
        assert message in str(info.value)


def test_system_attrs_are_converted_after_user_attrs():
    with pytest.raises(AttributeError):
        _testing.attrs_from(None, {"a": 1})
    with pytest.raises(TypeError):
        _testing.attrs_from({"a": "1"}, {"a": 1})
