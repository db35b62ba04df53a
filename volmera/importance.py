"""Parameter importance evaluators."""

import _volmera

__all__ = [name for name in ("PedAnovaImportanceEvaluator",) if hasattr(_volmera, name)]
globals().update({name: getattr(_volmera, name) for name in __all__})
