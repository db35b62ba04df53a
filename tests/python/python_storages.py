"""Storages written in Python, shared by the tests and the benchmarks.

CountingStorage forwards every storage method to a volmera.InMemoryStorage and
counts the calls. DictBackend is a small stateless-protocol backend for
volmera.CachedStorage that keeps its records in dicts; DictBackendWithDiff adds
the optional get_trials_diff.
"""

import collections
import datetime
import types

import volmera
from volmera import TrialState
from volmera.exceptions import DuplicatedStudyError


class CountingStorage:
    """A storage written in Python: every method of an inner in-memory storage, counted."""

    def __init__(self, inner=None):
        self.inner = inner if inner is not None else volmera.InMemoryStorage()
        self.calls = collections.Counter()

    def __getattr__(self, name):
        method = getattr(self.inner, name)

        def counted(*args, **kwargs):
            self.calls[name] += 1
            return method(*args, **kwargs)

        return counted


class StudyNotFoundError(Exception):
    pass


class TrialNotFoundError(Exception):
    pass


class UpdateFinishedTrialError(Exception):
    pass


FINISHED = (TrialState.COMPLETE, TrialState.PRUNED, TrialState.FAIL)


class DictBackend:
    """A backend for volmera.CachedStorage whose studies and trials live in dicts."""

    def __init__(self):
        self.studies = {}  # id -> study record
        self.trials = {}  # id -> trial record
        self.trials_of = {}  # study id -> [trial ids by number]
        self.calls = collections.Counter()

    def __getattribute__(self, name):
        found = object.__getattribute__(self, name)
        if callable(found) and not name.startswith("_"):
            object.__getattribute__(self, "calls")[name] += 1
        return found

    # studies
    def create_new_study(self, name, directions):
        if any(s.name == name for s in self.studies.values()):
            raise DuplicatedStudyError(name)
        study = types.SimpleNamespace(id=len(self.studies), name=name, directions=list(directions),
                                      user_attrs={}, system_attrs={})
        while study.id in self.studies:
            study.id += 1
        self.studies[study.id] = study
        self.trials_of[study.id] = []
        return study

    def delete_study(self, study_id):
        self._study(study_id)
        for trial_id in self.trials_of.pop(study_id):
            del self.trials[trial_id]
        del self.studies[study_id]

    def get_studies(self):
        return list(self.studies.values())

    def get_study(self, study_id):
        return self._study(study_id)

    def set_study_user_attrs(self, study_id, attrs):
        self._study(study_id).user_attrs.update(attrs)

    def set_study_system_attrs(self, study_id, attrs):
        self._study(study_id).system_attrs.update(attrs)

    # trials
    def create_new_trial(self, study_id, template=None):
        numbers = self.trials_of[self._study(study_id).id]
        trial = types.SimpleNamespace(
            id=len(self.trials), study_id=study_id, number=len(numbers), state=TrialState.RUNNING, values=None,
            datetime_start=datetime.datetime.now(), datetime_complete=None, internal_params={},
            distributions={}, user_attrs={}, system_attrs={}, intermediate_values={})
        if template is not None:
            for field in ("state", "values", "datetime_start", "datetime_complete", "internal_params",
                          "distributions", "user_attrs", "system_attrs", "intermediate_values"):
                value = getattr(template, field)
                setattr(trial, field, dict(value) if isinstance(value, dict) else value)
        self.trials[trial.id] = trial
        numbers.append(trial.id)
        return trial

    def set_trial_param(self, trial_id, name, distribution, value):
        trial = self._running(trial_id)
        trial.internal_params[name] = value
        trial.distributions[name] = distribution

    def set_trial_state_values(self, trial_id, state, values=None):
        trial = self._running(trial_id)
        trial.state, trial.values = state, values
        if state in FINISHED:
            trial.datetime_complete = datetime.datetime.now()

    def set_trial_intermediate_value(self, trial_id, step, value):
        self._running(trial_id).intermediate_values[step] = value

    def set_trial_user_attrs(self, trial_id, attrs):
        self._running(trial_id).user_attrs.update(attrs)

    def set_trial_system_attrs(self, trial_id, attrs):
        self._running(trial_id).system_attrs.update(attrs)

    def get_trial(self, trial_id):
        return self._trial(trial_id)

    def get_trials(self, study_id):
        return [self.trials[i] for i in self.trials_of[self._study(study_id).id]]

    def get_n_trials(self, study_id, states=None):
        ids = self.trials_of[self._study(study_id).id]
        return sum(1 for i in ids if states is None or self.trials[i].state in states)

    def may_omit_trials(self):
        return False

    def discard_trials(self, trial_ids):
        pass

    def _study(self, study_id):
        if study_id not in self.studies:
            raise StudyNotFoundError(study_id)
        return self.studies[study_id]

    def _trial(self, trial_id):
        if trial_id not in self.trials:
            raise TrialNotFoundError(trial_id)
        return self.trials[trial_id]

    def _running(self, trial_id):
        trial = self._trial(trial_id)
        if trial.state in FINISHED:
            raise UpdateFinishedTrialError(trial_id)
        return trial


class DictBackendWithDiff(DictBackend):
    """DictBackend with the optional incremental read."""

    def get_trials_diff(self, study_id, numbers, last_number):
        ids = self.trials_of[self._study(study_id).id]
        wanted = set(numbers) | set(range(last_number + 1, len(ids)))
        return [self.trials[ids[n]] for n in sorted(wanted) if n < len(ids)]
