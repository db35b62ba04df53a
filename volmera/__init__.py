"""Volmera: hyperparameter optimization with a C++ engine.

Example::

    import volmera

    def objective(trial):
        x = trial.suggest_float("x", -10, 10)
        return (x - 2) ** 2

    study = volmera.create_study()
    study.optimize(objective, n_trials=100)
    print(study.best_trial.params)
"""

import _volmera

from volmera import exceptions
from volmera import importance

__version__ = "0.1.0"

__all__ = list(_volmera.__all__)
globals().update({name: getattr(_volmera, name) for name in __all__})
__all__ += ["exceptions", "importance", "__version__"]
