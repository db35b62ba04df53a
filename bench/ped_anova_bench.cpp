// Times PED-ANOVA importances (evaluate_with and normalisation) on in-memory
// studies of 20 parameters (floats, log floats, stepped floats, integers, log
// integers and categoricals) at 1,250 to 20,000 completed trials. Goal: at
// most 0.5 s at 10,000 trials, and a time per trial that stays flat (linear
// growth).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "volmera/core/in_memory_storage.hpp"
#include "volmera/core/random_sampler.hpp"
#include "volmera/core/rng.hpp"
#include "volmera/core/study.hpp"
#include "volmera/importance/ped_anova.hpp"

namespace {

using namespace volmera;
using bench::check;
using bench::Clock;

constexpr int kParams = 20;

// Parameter kinds cycle by p % 5, so over 20 parameters each kind occurs four times. Among the
// integers (p = 3, 8, 13, 18), only 8 and 18 are log-scaled.
Distribution distribution_of(int p) {
  switch (p % 5) {
    case 0: return Distribution::make_float(-5.0, 5.0);
    case 1: return Distribution::make_float(1e-4, 1.0, std::nullopt, true);
    case 2: return Distribution::make_float(0.0, 1.0, 0.05);
    case 3: return Distribution::make_int(0, 1000, 1, p % 2 == 0);
    default: return Distribution::make_categorical(6);
  }
}

double draw(ChaCha12Rng& rng, const Distribution& d) {
  if (const auto* f = d.as_float()) {
    if (f->log) return std::exp(rng.uniform_f64(std::log(f->low), std::log(f->high)));
    // Stepped floats take low + step * k with k in 0..20. For the 0.05 step on [0, 1] that covers
    // 0, 0.05, ..., 1.0.
    if (f->step) return f->low + *f->step * static_cast<double>(rng.uniform_i64(0, 20));
    return rng.uniform_f64(f->low, f->high);
  }
  // Integers are drawn from max(low, 1) to high. For [0, 1000] the values are 1..1000, whether or
  // not the distribution is log-scaled.
  if (const auto* i = d.as_int()) return static_cast<double>(rng.uniform_i64(std::max<std::int64_t>(i->low, 1), i->high));
  // Categoricals draw an index from 0 to cardinality - 1, here 0..5.
  return static_cast<double>(rng.uniform_u64(0, d.as_categorical()->cardinality - 1));
}

// A study of `n` completed trials whose objective depends on the first few
// parameters.
Study make_study(std::size_t n) {
  SharedStorage storage = make_shared_storage<InMemoryStorage>();
  Study study = check(create_study_with_arc("bench", storage, std::make_shared<RandomSampler>(), {Direction::Minimize}));
  // Seeding by n gives each study size its own fixed sequence.
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(n);
  auto guard = storage->write();
  // If the write guard cannot be taken, the study is returned with no trials.
  if (!guard) return study;
  for (std::size_t t = 0; t < n; ++t) {
    PersistedTrial trial = PersistedTrial::make(0, study.study_id(), 0);
    double value = 0.0;
    for (int p = 0; p < kParams; ++p) {
      const std::string name = str_cat("p", p);
      const Distribution d = distribution_of(p);
      const double x = draw(rng, d);
      trial.params.emplace(name, x);
      trial.distributions.emplace(name, d);
      // Only p0..p3 enter the objective: x0² + x1²/2 + x2²/3 + x3²/4.
      if (p < 4) value += x * x / static_cast<double>(p + 1);
    }
    trial.state = TrialStateValues::complete({value});
    // Trials are written from a template straight into the storage, under the guard held for the
    // whole loop, instead of through ask and tell.
    check((*guard)->create_new_trial_from_template(study.study_id(), trial));
  }
  return study;
}

}  // namespace

int main() {
  const PedAnovaImportanceEvaluator evaluator = check(PedAnovaImportanceEvaluator::create(0.1, 1.0, true));
  std::printf("%-8s %-7s %-12s %-14s %s\n", "trials", "params", "seconds", "us per trial", "goal");
  for (std::size_t n : {1250u, 2500u, 5000u, 10000u, 20000u}) {
    const Study study = make_study(n);
    double best = 1e300;
    // Best of five runs. The timed span includes normalisation, and a result without all 20
    // parameters ends the benchmark.
    for (int run = 0; run < 5; ++run) {
      const auto start = Clock::now();
      const Importances importances = normalize_importances(check(evaluator.evaluate_with(study, std::nullopt, {})));
      best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
      if (importances.size() != kParams) bench::die(Error(ErrorKind::Unexpected, "missing parameters", {"bench", 0}));
    }
    // Time per trial in microseconds; for example, 0.5 s at 10,000 trials is 50 us.
    std::printf("%-8zu %-7d %-12.4f %-14.2f %s\n", n, kParams, best, best / static_cast<double>(n) * 1e6,
                n == 10000 ? "<= 0.5 s" : "flat per trial");
  }
  return 0;
}
