"""Storages written in Python: the references native objects hold to Python
objects, and calls that come back into the storage they are serving."""

import gc
import sys
import weakref

import pytest

import _volmera
import volmera
from _volmera import _testing

REENTRY = ("Failed to acquire the storage guard: re-entrant call: this thread already holds the lock "
           "(a storage or queue method called back into its own storage or queue)")


class Token:
    pass


def test_reference_dropped_without_the_interpreter_lock_waits_for_the_next_entry():
    token = Token()
    gone = weakref.ref(token)
    before = sys.getrefcount(token)
    _testing.drain_pending_releases()
    _testing.drop_ref_without_gil(token)
    # Dropped on a thread without the lock: nothing released yet.
    assert _testing.pending_release_count() == 1
    assert sys.getrefcount(token) == before + 1
    _testing.drain_pending_releases()
    assert _testing.pending_release_count() == 0
    assert sys.getrefcount(token) == before
    del token
    gc.collect()
    assert gone() is None


def test_many_references_dropped_without_the_lock_are_all_released():
    tokens = [Token() for _ in range(50)]
    refs = [weakref.ref(t) for t in tokens]
    for t in tokens:
        _testing.drop_ref_without_gil(t)
    del tokens, t
    _testing.drain_pending_releases()
    gc.collect()
    assert all(r() is None for r in refs)


RE_ENTRY_CAUSE = "re-entrant call: this thread already holds the lock"


# Each path reports through its own established error text; those that show
# the cause show the re-entry.
@pytest.mark.parametrize("call_back, text", [
    pytest.param(lambda study, storage: study.trials, RE_ENTRY_CAUSE, id="study.trials"),
    pytest.param(lambda study, storage: study.best_trial, "Failed to get the best trial: StorageError",
                 id="study.best_trial"),
    pytest.param(lambda study, storage: storage.get_trials(study._study_id), RE_ENTRY_CAUSE,
                 id="storage.get_trials"),
    pytest.param(lambda study, storage: study.ask(), RE_ENTRY_CAUSE, id="study.ask"),
    pytest.param(lambda study, storage: study.optimize(lambda t: 1.0, n_trials=1), RE_ENTRY_CAUSE,
                 id="study.optimize"),
])
def test_call_back_into_a_held_storage_raises_instead_of_hanging(call_back, text):
    storage = _volmera.InMemoryStorage()
    study = volmera.create_study(storage=storage)
    study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=1)
    with pytest.raises(RuntimeError) as info:
        _testing.call_under_storage_lock(storage, lambda: call_back(study, storage))
    assert text in str(info.value)
    # The storage is neither poisoned nor left held.
    assert len(study.trials) == 1


def test_call_back_through_the_storage_binding_gives_the_re_entry_text():
    storage = _volmera.InMemoryStorage()
    study_id = storage.create_new_study("s", [volmera.StudyDirection.MINIMIZE]).id
    with pytest.raises(RuntimeError) as info:
        _testing.call_under_storage_lock(storage, lambda: storage.get_n_trials(study_id))
    assert str(info.value) == REENTRY
    assert storage.get_n_trials(study_id) == 0
