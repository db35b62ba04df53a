"""Parameter importances: which parameters of a study mattered.

Example::

    import volmera
    from volmera.importance import PedAnovaImportanceEvaluator

    study = volmera.create_study()
    study.optimize(objective, n_trials=200)
    volmera.get_param_importances(study)             # shares that sum to 1
    PedAnovaImportanceEvaluator(target_quantile=0.2).evaluate(study)   # raw
"""

from _volmera import PedAnovaImportanceEvaluator, get_param_importances

__all__ = ["PedAnovaImportanceEvaluator", "get_param_importances"]
