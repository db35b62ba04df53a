"""Overhead of the adapter that serves a sampler written in Python.

A Python sampler that does nothing (a constant draw) runs under Study.optimize
in memory for 1,000 trials with one suggest_float. Per trial the adapter calls
before_trial, sample_independent and after_trial and reads
support_joint_sampling: four calls. Two references are timed the same way:

  native  -- the same optimize with the native RandomSampler: the engine and
             the Python boundary without the adapter
  plain   -- the same four Python calls made in a plain Python loop, with the
             argument objects made once

adapter overhead per call = (python sampler - native - plain) / 4; goal: at
most 20 us. Each row is the best of five runs.

    PYTHONPATH=build/bench/python:. .venv/bin/python bench/python_sampler_bench.py
"""

import time

import volmera
from volmera import Distribution, SamplerContext, StudyDirection, TrialState

TRIALS = 1000
REPEATS = 5
CALLS_PER_TRIAL = 4


class NullSampler:
    support_joint_sampling = False

    def before_trial(self, ctx, storage):
        pass

    def sample_independent(self, ctx, storage, name, distribution):
        return 0.5

    def sample_joint(self, ctx, storage, search_space):
        return {}

    def after_trial(self, ctx, storage, state, values):
        pass


def objective(trial):
    return trial.suggest_float("x", 0, 1)


def optimize_us(make_sampler):
    best = float("inf")
    for _ in range(REPEATS):
        study = volmera.create_study(sampler=make_sampler())
        start = time.perf_counter()
        study.optimize(objective, n_trials=TRIALS)
        best = min(best, (time.perf_counter() - start) * 1e6 / TRIALS)
    return best


def plain_us():
    sampler = NullSampler()
    storage = volmera.InMemoryStorage()
    ctx = SamplerContext(study_id=0, trial_number=0, trial_id=0, directions=[StudyDirection.MINIMIZE])
    distribution = Distribution.float(0, 1)
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        for _ in range(TRIALS):
            sampler.before_trial(ctx, storage)
            if sampler.support_joint_sampling:
                sampler.sample_joint(ctx, storage, {})
            value = sampler.sample_independent(ctx, storage, "x", distribution)
            sampler.after_trial(ctx, storage, TrialState.COMPLETE, [value])
        best = min(best, (time.perf_counter() - start) * 1e6 / TRIALS)
    return best


def main():
    python_sampler = optimize_us(NullSampler)
    native = optimize_us(volmera.RandomSampler)
    plain = plain_us()
    overhead = (python_sampler - native - plain) / CALLS_PER_TRIAL
    print(f"Sampler written in Python under optimize, in memory, {TRIALS} trials (us per trial, best of {REPEATS})")
    header = f"{'python sampler':>14} {'native':>8} {'plain loop':>10} | {'adapter us/call':>15} {'goal':>6}"
    print(header)
    print("-" * len(header))
    print(f"{python_sampler:>14.2f} {native:>8.2f} {plain:>10.2f} | {overhead:>15.2f} {'<= 20':>6}")


if __name__ == "__main__":
    main()
