"""Quickstart: minimise a function of a float, an integer and a choice with TPE.

Run it with ``.venv/bin/python examples/quickstart.py`` after the README's
install command. The study is kept in ``quickstart.db`` (SQLite) in the
working directory, so a second run continues the same study.

Several processes may optimize it at once. Samplers draw from a seeded
generator, and an unseeded one starts from the same fixed seed, so workers
that share a study must each get their own seed or they propose the same
parameters: give each worker its number, which becomes its seed::

    for w in 1 2 3 4; do .venv/bin/python examples/quickstart.py $w & done; wait
"""

import sys

import volmera


def objective(trial):
    x = trial.suggest_float("x", -10, 10)
    n = trial.suggest_int("n", 1, 5)
    c = trial.suggest_categorical("c", ["a", "b"])
    return (x - 2) ** 2 + n + (c == "b")


def main():
    worker = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    storage = volmera.SQLite3Storage("quickstart.db")
    study = volmera.create_study(study_name="quickstart", storage=storage,
                                 sampler=volmera.TPESampler(seed=worker), load_if_exists=True)
    study.optimize(objective, n_trials=100)

    best = study.best_trial
    print(f"volmera {volmera.__version__}: {len(study.trials)} trials")
    print(f"best trial #{best.number}: value {best.value:.6f}")
    for name, value in sorted(best.params.items()):
        print(f"  {name} = {value!r}")

    # Trials can also be driven by hand: queue one with fixed values, ask for
    # it and tell its result.
    study.enqueue_trial({"x": 2.0, "n": 1, "c": "a"})
    trial = study.ask()
    told = study.tell(trial.number, objective(trial))
    print(f"enqueued trial #{told.number}: {told.params} -> {told.value}")


if __name__ == "__main__":
    main()
