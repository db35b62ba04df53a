"""Exception classes raised by Volmera.

This module must stay importable without the native module ``_volmera``.
"""


class TrialPruned(Exception):
    """Raised inside an objective to stop the current trial as pruned."""


class TrialDiscarded(Exception):
    """The trial was discarded from its storage."""


class DuplicatedStudyError(Exception):
    """A study with the same name already exists in the storage."""


class UpdateFinishedTrialError(Exception):
    """A finished trial (complete, pruned or failed) was to be changed."""


class StorageInternalError(Exception):
    """The storage failed: a database or journal error, or an invalid record."""


__all__ = [
    "TrialPruned",
    "TrialDiscarded",
    "DuplicatedStudyError",
    "UpdateFinishedTrialError",
    "StorageInternalError",
]
