"""volmera.PersistedStudy, volmera.StudyDirection and study-like objects."""

import pytest

from _volmera import PersistedStudy, StudyDirection, _testing

MIN, MAX = StudyDirection.MINIMIZE, StudyDirection.MAXIMIZE


def test_constructor_defaults():
    study = PersistedStudy(1, "s", [MIN])
    assert (study.id, study.name, study.directions) == (1, "s", [MIN])
    assert study.directions[0] is MIN
    assert study.user_attrs == {} and study.system_attrs == {}
    keyword = PersistedStudy(id=2, name="k", directions=(MAX, MIN), user_attrs={"a": "1"}, system_attrs=None)
    assert keyword.directions == [MAX, MIN] and keyword.user_attrs == {"a": "1"}


@pytest.mark.parametrize("args,param,exc", [
    ((-1, "s", [MIN]), "id", OverflowError),
    ((2**32, "s", [MIN]), "id", OverflowError),
    ((1.0, "s", [MIN]), "id", TypeError),
    ((1, 5, [MIN]), "name", TypeError),
    ((1, "s", "MINIMIZE"), "directions", TypeError),
    ((1, "s", [0]), "directions", TypeError),
    ((1, "s", MIN), "directions", TypeError),
    ((1, "s", [MIN], {"a": 1}), "user_attrs", TypeError),
    ((1, "s", [MIN], {}, [("a", "b")]), "system_attrs", TypeError),
])
def test_constructor_errors_name_the_parameter(args, param, exc):
    with pytest.raises(exc, match=f"'{param}'"):
        PersistedStudy(*args)


def test_getters_return_copies_and_setters_replace():
    study = PersistedStudy(1, "s", [MIN], user_attrs={"a": "1"})
    study.user_attrs["b"] = "2"
    assert study.user_attrs == {"a": "1"}
    study.user_attrs = {"c": "3"}
    assert study.user_attrs == {"c": "3"}
    study.id, study.name, study.directions = 9, "t", [MAX]
    assert (study.id, study.name, study.directions) == (9, "t", [MAX])


@pytest.mark.parametrize("prop,value,exc", [
    ("system_attrs", None, TypeError),
    ("user_attrs", {"a": 1}, TypeError),
    ("id", -1, OverflowError),
    ("name", None, TypeError),
    ("directions", [1], TypeError),
])
def test_failed_setter_keeps_the_old_value(prop, value, exc):
    study = PersistedStudy(1, "s", [MIN], user_attrs={"a": "1"}, system_attrs={"s": "x"})
    before = getattr(study, prop)
    with pytest.raises(exc, match=f"'{prop}'"):
        setattr(study, prop, value)
    assert getattr(study, prop) == before


def test_properties_cannot_be_deleted():
    study = PersistedStudy(1, "s", [MIN])
    with pytest.raises(AttributeError):
        del study.name


def test_text_forms():
    study = PersistedStudy(3, "s", [MAX], user_attrs={"a": "1"})
    assert str(study) == 'id=3 name=s user_attrs={"a": "1"} system_attrs={}'
    assert repr(study) == 'PersistedStudy("id=3 name=s user_attrs={\\"a\\": \\"1\\"} system_attrs={}")'


def test_text_forms_escape_only_in_quoted_literals():
    study = PersistedStudy(0, "line\nbreak", [], system_attrs={"k": 'tab\tquote"\x01'})
    assert str(study) == 'id=0 name=line\nbreak user_attrs={} system_attrs={"k": "tab\\tquote\\"\\u{1}"}'
    assert repr(study).startswith('PersistedStudy("id=0 name=line\\nbreak ')


@pytest.mark.parametrize("text,quoted", [
    ("e\u0301", "e\\u{301}"),          # a combining mark extends the grapheme before it
    ("\u20dd", "\\u{20dd}"),           # an enclosing mark
    ("\u0bbe", "\\u{bbe}"),            # extends a grapheme without being a mark
    ("\u200c", "\\u{200c}"),           # not printable either
    ("\U000e0041", "\\u{e0041}"),      # a tag character
    ("\u00e9\u4e2d\U0001f600", "\u00e9\u4e2d\U0001f600"),  # printable and standing alone
])
def test_quoted_literals_escape_what_extends_a_grapheme(text, quoted):
    study = PersistedStudy(0, "s", [], user_attrs={"k": text})
    assert str(study) == f'id=0 name=s user_attrs={{"k": "{quoted}"}} system_attrs={{}}'


@pytest.mark.parametrize("left,right,equal", [
    (MAX, 1, True),
    (MIN, 0, True),
    (MAX, True, True),
    (MAX, MAX, True),
    (MAX, MIN, False),
    (MIN, 0.0, False),
    (MIN, "minimize", False),
    (MIN, None, False),
    (MIN, 2**70, False),
])
def test_direction_comparison(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


def test_direction_members():
    assert int(MAX) == 1 and int(MIN) == 0
    assert repr(MIN) == str(MIN) == "StudyDirection.MINIMIZE"
    assert repr(MAX) == "StudyDirection.MAXIMIZE"
    assert not hasattr(MIN, "name") and not hasattr(MIN, "value")
    with pytest.raises(TypeError):
        MIN < MAX  # noqa: B015
    with pytest.raises(TypeError):
        hash(MIN)
    with pytest.raises(TypeError):
        StudyDirection()


class StudyLike:
    def __init__(self, **fields):
        base = {"id": 4, "name": "n", "directions": [MIN], "user_attrs": {"u": "1"}, "system_attrs": {"s": "2"}}
        base.update(fields)
        for key, value in base.items():
            if value is not DROP:
                setattr(self, key, value)


DROP = object()


class DictSub(dict):
    pass


def test_reads_study_like_objects():
    study, rows = _testing.read_study_like(StudyLike())
    assert (study.id, study.name, study.directions) == (4, "n", [MIN])
    assert rows == [("system", "s", "2"), ("user", "u", "1")]
    assert _testing.read_study_like(StudyLike(user_attrs=DictSub(a="b"), directions=[]))[0].directions == []
    assert _testing.read_study_like(PersistedStudy(1, "p", [MAX]))[0].name == "p"


@pytest.mark.parametrize("fields,exc,message", [
    ({"user_attrs": [("a", "1")]}, RuntimeError, "user_attrs and system_attrs must be a dict"),
    ({"system_attrs": None}, RuntimeError, "user_attrs and system_attrs must be a dict"),
    ({"directions": [0]}, TypeError, None),
    ({"id": -1}, OverflowError, None),
    ({"name": b"n"}, TypeError, None),
    ({"name": DROP}, AttributeError, None),
    ({"user_attrs": {"a": 1}}, TypeError, None),
    ({"id": "x", "name": DROP}, TypeError, None),  # attributes are read in order
])
def test_study_like_errors(fields, exc, message):
    with pytest.raises(exc) as info:
        _testing.read_study_like(StudyLike(**fields))
    if message:
        assert str(info.value) == message


def test_from_record_splits_user_and_system_keys():
    study = _testing.persisted_study_from_record(1, "s", [("user", "k", "u"), ("system", "k", "s")])
    assert study.user_attrs == {"k": "u"} and study.system_attrs == {"k": "s"}
