"""Property: every domain the data model allows (finite bounds, low <= high,
log only with low > 0, any step) gives values inside it from every native
sampler, through the random start-up and the modelled trials, without an
error and without leaving the sampler or the study unusable."""

import math

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import volmera

# Each sampler starts fresh per example; the modelling ones leave the random
# start-up after two trials, so most trials of an example are modelled.
SAMPLERS = {
    "tpe-independent": lambda: volmera.TPESampler(seed=0, n_startup_trials=2),
    "tpe-joint": lambda: volmera.TPESampler(seed=0, n_startup_trials=2, multivariate=True),
    "random": lambda: volmera.RandomSampler(seed=0),
    # A population of 2 breeds from the third trial on.
    "nsgaii": lambda: volmera.NSGAIISampler(seed=0, population_size=2),
    "cmaes": lambda: volmera.CmaEsSampler(seed=0),
    # Every native sampler joins here, one line each.
}
N_TRIALS = 8

# The ends of the float range and the subnormals below the normal range are
# drawn often on purpose: they are where a width, a half-step or a logarithm
# stops being representable.
EDGES = [0.0, 5e-324, 1e-323, 2.2250738585072014e-308, 1e-300, 1.0, 1e300, 8.98846567431158e307,
         1.7e308, 1.7976931348623157e308]
magnitudes = st.one_of(st.sampled_from(EDGES), st.floats(min_value=0.0, max_value=1.7976931348623157e308))
finite = st.one_of(magnitudes, magnitudes.map(lambda x: -x))
positive = magnitudes.filter(lambda x: x > 0.0)
steps = st.one_of(st.none(), positive)
INT_BOUND = 2**53  # wider integer bounds are not exactly representable as the internal float


@st.composite
def float_domains(draw):
    log = draw(st.booleans())
    low, high = sorted([draw(positive if log else finite), draw(positive if log else finite)])
    return ("float", low, high, draw(steps), log)


@st.composite
def int_domains(draw):
    log = draw(st.booleans())
    bound = st.integers(1 if log else -INT_BOUND, INT_BOUND)
    low, high = sorted([draw(bound), draw(bound)])
    # Steps beyond INT_BOUND are refused like wider bounds (a ValueError).
    return ("int", low, high, draw(st.integers(1, INT_BOUND)), log)


# Categorical parameters join so that joint sampling models mixed spaces.
categorical_domains = st.lists(st.one_of(st.integers(-3, 3), st.text(max_size=2)), min_size=1, max_size=4).map(
    lambda choices: ("categorical", choices))

domains = st.lists(st.one_of(float_domains(), int_domains(), categorical_domains), min_size=1, max_size=3)


def suggest(trial, name, domain):
    if domain[0] == "categorical":
        return trial.suggest_categorical(name, domain[1])
    kind, low, high, step, log = domain
    if kind == "float":
        return trial.suggest_float(name, low, high, step=step, log=log)
    return trial.suggest_int(name, low, high, step=step, log=log)


def check_inside(value, domain):
    if domain[0] == "categorical":
        assert any(type(value) is type(choice) and value == choice for choice in domain[1]), (value, domain)
        return
    kind, low, high, _, _ = domain
    assert isinstance(value, float if kind == "float" else int)
    assert low <= value <= high, (value, low, high)


@pytest.mark.parametrize("sampler", SAMPLERS)
@settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(domains=domains)
def test_values_stay_inside_every_allowed_domain(sampler, domains):
    study = volmera.create_study(sampler=SAMPLERS[sampler]())

    def objective(trial):
        values = [suggest(trial, f"p{i}", d) for i, d in enumerate(domains)]
        for value, domain in zip(values, domains):
            check_inside(value, domain)
        # Objective values that differ from trial to trial, so the model has
        # a split to learn from.
        numbers = [v if isinstance(v, (int, float)) else len(v) for v in values]
        return math.fsum(math.copysign(math.log1p(abs(v)), v) for v in numbers)

    try:
        study.optimize(objective, n_trials=N_TRIALS)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as e:
        if isinstance(e, Exception):
            raise
        # A broken invariant (derived from BaseException only); reported as a
        # failure of the property, so that the example is shrunk and shown.
        raise AssertionError(f"{type(e).__name__}: {e}") from e
    assert [t.state for t in study.trials] == [volmera.TrialState.COMPLETE] * N_TRIALS
    # The sampler (its generator lock included) and the study are still usable.
    study.optimize(lambda t: t.suggest_float("x", 0.0, 1.0), n_trials=1)
    assert study.trials[-1].state is volmera.TrialState.COMPLETE
