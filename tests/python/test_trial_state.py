"""volmera.TrialState and the conversion of timestamps to and from Python."""

import datetime as dt
import os
import time

import pytest

import _volmera
from _volmera import TrialState, _testing

MEMBERS = [("RUNNING", 0, False), ("COMPLETE", 1, True), ("PRUNED", 2, True),
           ("WAITING", 3, False), ("FAIL", 4, True)]


@pytest.mark.parametrize("name,code,finished", MEMBERS)
def test_members(name, code, finished):
    member = getattr(TrialState, name)
    assert member.name == name
    assert int(member) == code
    assert hash(member) == code
    assert member.is_finished() is finished
    assert repr(member) == str(member) == f"TrialState.{name}"


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BadIndex:
    def __index__(self):
        raise RuntimeError("no index")


# (left, right, expected result of left == right)
COMPARISONS = [
    (TrialState.COMPLETE, TrialState.COMPLETE, True),
    (TrialState.COMPLETE, TrialState.FAIL, False),
    (TrialState.COMPLETE, 1, True),
    (1, TrialState.COMPLETE, True),
    (TrialState.COMPLETE, True, True),
    (TrialState.RUNNING, False, True),
    (TrialState.COMPLETE, Index(1), True),
    (TrialState.COMPLETE, 257, False),  # no truncation to 8 bits
    (TrialState.COMPLETE, -1, False),
    (TrialState.COMPLETE, 2**70, False),  # out of the 64-bit range: not equal, no error
    (TrialState.COMPLETE, 1.0, False),
    (TrialState.COMPLETE, "COMPLETE", False),
    (TrialState.COMPLETE, None, False),
    (TrialState.COMPLETE, BadIndex(), False),
]


@pytest.mark.parametrize("left,right,equal", COMPARISONS)
def test_comparison_table(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


@pytest.mark.parametrize("right", [TrialState.FAIL, 1, 0.5])
def test_ordering_is_not_supported(right):
    with pytest.raises(TypeError):
        TrialState.RUNNING < right  # noqa: B015
    with pytest.raises(TypeError):
        right >= TrialState.RUNNING  # noqa: B015


def test_members_are_interchangeable_with_their_codes_as_keys():
    assert {1: "x"}[TrialState.COMPLETE] == "x"
    assert TrialState.RUNNING in {0}


def test_members_are_singletons():
    trial = _volmera.create_trial(value=1.0)
    assert trial.state is TrialState.COMPLETE
    assert _volmera.create_trial(state=TrialState.FAIL).state is TrialState.FAIL


def test_only_members_are_accepted_as_states():
    with pytest.raises(TypeError, match="state"):
        _volmera.create_trial(state=1, value=1.0)


@pytest.fixture
def utc_plus_two():
    """The process's local zone set to UTC+2 (POSIX: offsets count westward)."""
    old = os.environ.get("TZ")
    os.environ["TZ"] = "XXX-2"
    time.tzset()
    yield
    if old is None:
        del os.environ["TZ"]
    else:
        os.environ["TZ"] = old
    time.tzset()


def test_local_datetimes_become_naive_utc_text(utc_plus_two):
    naive_local = dt.datetime(2024, 1, 1, 12, 0)
    aware = dt.datetime(2024, 1, 1, 12, 0, tzinfo=dt.timezone(dt.timedelta(hours=2)))
    assert _testing.naive_utc(naive_local) == "2024-01-01 10:00:00.000000"
    assert _testing.naive_utc(aware) == "2024-01-01 10:00:00.000000"
    assert _testing.local_datetime("2024-01-01 10:00:00.000000") == naive_local


def test_text_with_its_own_offset_is_converted_not_relabelled(utc_plus_two):
    # 10:00 at +05:00 is 05:00 UTC, which is 07:00 at UTC+2.
    assert _testing.local_datetime("2024-01-01 10:00:00+05:00") == dt.datetime(2024, 1, 1, 7, 0)
    assert _testing.local_datetime("2024-01-01 10:00:00+00:00") == dt.datetime(2024, 1, 1, 12, 0)


@pytest.mark.parametrize("value", [
    dt.datetime(2024, 3, 5, 7, 8, 9, 12345),
    dt.datetime(1999, 12, 31, 23, 59, 59, 999999),
])
def test_round_trip_through_persisted_trial(utc_plus_two, value):
    trial = _volmera.PersistedTrial(trial_id=0, study_id=0, number=0, state=TrialState.FAIL,
                                    datetime_start=value, datetime_complete=value)
    assert trial.datetime_start == value
    assert trial.datetime_complete == value
    assert trial.datetime_start.tzinfo is None


def test_aware_datetime_comes_back_as_the_local_time_of_the_same_instant(utc_plus_two):
    aware = dt.datetime(2024, 6, 1, 0, 30, tzinfo=dt.timezone.utc)
    trial = _volmera.PersistedTrial(trial_id=0, study_id=0, number=0, state=TrialState.RUNNING,
                                    datetime_start=aware)
    assert trial.datetime_start == dt.datetime(2024, 6, 1, 2, 30)
    assert trial.datetime_complete is None


def test_unparsable_text_names_the_text_and_the_cause():
    with pytest.raises(ValueError) as info:
        _testing.local_datetime("yesterday")
    message = str(info.value)
    assert message.startswith('Failed to parse datetime "yesterday": ValueError: ')
    assert "yesterday" in message[len('Failed to parse datetime "yesterday": ValueError: '):]


def test_unparsable_text_is_quoted_with_escapes():
    with pytest.raises(ValueError) as info:
        _testing.local_datetime('a"b\\c\n')
    assert str(info.value).startswith('Failed to parse datetime "a\\"b\\\\c\\n": ValueError: ')


def test_object_without_astimezone_raises_its_attribute_error():
    with pytest.raises(AttributeError):
        _testing.naive_utc("2024-01-01")
