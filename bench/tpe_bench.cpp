// TPE time per trial in memory: ask, the suggests of one trial, tell, with
// the default TpeSampler, in a study that already holds n completed trials
// (n = 100, 1,000, 10,000). Two spaces: 10 floats, and a mixed space of 10
// parameters (plain, log and stepped floats, plain, stepped and log
// integers, categoricals of 3 and 10 choices). The study is filled through add_trial with
// random points so that only the timed trials pay for TPE. The goal is at
// most 2 ms per trial at n = 1,000 with 10 floats on one core, and growth no
// worse than linear in n.
//
// `tpe_bench --study N TAIL` instead runs one whole study of N trials on the
// 10-float sphere (the objective of bench/tpe_vs_hyperopt.py) from scratch and
// prints the mean milliseconds of CPU time per trial over its last TAIL trials.
#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_util.hpp"
#include "volmera/core/in_memory_storage.hpp"
#include "volmera/core/random_sampler.hpp"
#include "volmera/core/rng.hpp"
#include "volmera/core/study.hpp"
#include "volmera/sampler/tpe_sampler.hpp"

namespace volmera {
namespace {

using bench::Clock;
using bench::check;
using bench::die;

struct Param {
  std::string name;
  Distribution distribution;
  std::vector<CategoryLabel> labels;  // categorical only
};

std::vector<Param> float_space() {
  std::vector<Param> space;
  for (int i = 0; i < 10; ++i) space.push_back({str_cat("x", i), Distribution::make_float(-5, 5), {}});
  return space;
}

std::vector<Param> mixed_space() {
  const auto labels = [](int n) {
    std::vector<CategoryLabel> out;
    for (int i = 0; i < n; ++i) out.push_back(CategoryLabel::of_string(str_cat("c", i)));
    return out;
  };
  return {
      {"a_float", Distribution::make_float(-5, 5), {}},
      {"b_log", Distribution::make_float(1e-5, 1e-1, std::nullopt, true), {}},
      {"c_step", Distribution::make_float(0, 1, 0.05), {}},
      {"d_float", Distribution::make_float(0, 10), {}},
      {"e_int", Distribution::make_int(1, 8), {}},
      {"f_int_step", Distribution::make_int(16, 512, 16), {}},
      {"g_int_log", Distribution::make_int(1, 1024, 1, true), {}},
      {"h_int", Distribution::make_int(0, 1000), {}},
      {"i_cat", Distribution::make_categorical(3), labels(3)},
      {"j_cat", Distribution::make_categorical(10), labels(10)},
  };
}

// A smooth objective over internal values, scaled per parameter.
double objective(const std::vector<Param>& space, const std::vector<double>& values) {
  double sum = 0;
  for (std::size_t i = 0; i < space.size(); ++i) {
    const Distribution& d = space[i].distribution;
    double v = values[i];
    if (const auto* f = d.as_float()) {
      v = f->log ? std::log(v / f->low) / std::log(f->high / f->low) : (v - f->low) / (f->high - f->low);
    } else if (const auto* n = d.as_int()) {
      v = (v - n->low) / static_cast<double>(n->high - n->low);
    } else {
      v = v == 0 ? 0.3 : 0.7;
    }
    sum += (v - 0.3) * (v - 0.3);
  }
  return sum;
}

// Adds `n` completed trials at random points.
void fill(Study& study, const std::vector<Param>& space, std::size_t n) {
  RandomSampler random(std::optional<std::uint64_t>{99});
  const SamplerContext context{study.directions(), study.study_id(), 0, 0};
  for (std::size_t t = 0; t < n; ++t) {
    PersistedTrial trial;
    std::vector<double> values;
    for (const Param& p : space) {
      const double v = check(random.sample_independent(context, study.storage(), p.name, p.distribution));
      trial.params[p.name] = v;
      trial.distributions.insert_or_assign(p.name, p.distribution);
      values.push_back(v);
    }
    trial.state = TrialStateValues::complete({objective(space, values)});
    check(study.add_trial(std::move(trial)));
  }
}

void run_trial(Study& study, const std::vector<Param>& space) {
  Trial trial = check(study.ask());
  std::vector<double> values;
  for (const Param& p : space) {
    if (p.labels.empty()) {
      values.push_back(check(trial.suggest(p.name, p.distribution)));
    } else {
      const CategoryLabel* label = check(trial.suggest_categorical_enum(p.name, p.labels));
      values.push_back(static_cast<double>(label - p.labels.data()));
    }
  }
  check(study.tell(trial.number(), TrialStateValues::complete({objective(space, values)})));
}

double ms_per_trial(const std::vector<Param>& space, std::size_t n, std::size_t timed) {
  SharedStorage storage = make_shared_storage<InMemoryStorage>();
  SharedSampler sampler = TpeSampler::from_config({.seed = 1});
  Study study = check(create_study_with_arc("bench", storage, sampler, {Direction::Minimize}));
  fill(study, space, n);
  run_trial(study, space);  // warm-up: first-use allocations, label attributes
  const auto start = Clock::now();
  for (std::size_t i = 0; i < timed; ++i) run_trial(study, space);
  const auto end = Clock::now();
  return std::chrono::duration<double, std::milli>(end - start).count() / static_cast<double>(timed);
}

// The sphere over [-5, 5]^10 that tpe_vs_hyperopt.py gives both samplers.
// CPU time of this thread: on a busy machine, wall time would also count the
// time other processes held the core.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

double whole_study_ms_per_trial(std::size_t n, std::size_t tail) {
  SharedStorage storage = make_shared_storage<InMemoryStorage>();
  SharedSampler sampler = TpeSampler::from_config({.seed = 1});
  Study study = check(create_study_with_arc("sphere", storage, sampler, {Direction::Minimize}));
  const std::vector<Param> space = float_space();
  double tail_start = thread_cpu_ms();
  for (std::size_t i = 0; i < n; ++i) {
    if (i == n - tail) tail_start = thread_cpu_ms();
    Trial trial = check(study.ask());
    double value = 0;
    for (const Param& p : space) {
      const double x = check(trial.suggest(p.name, p.distribution));
      value += x * x;
    }
    check(study.tell(trial.number(), TrialStateValues::complete({value})));
  }
  return (thread_cpu_ms() - tail_start) / static_cast<double>(tail);
}

}  // namespace
}  // namespace volmera

namespace {

// A whole decimal argument, or 0 when it is not one.
std::size_t parse_count(const char* text) {
  const std::string_view s(text);
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size() ? value : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--study") {
    const std::size_t n = parse_count(argv[2]);
    const std::size_t tail = parse_count(argv[3]);
    if (n == 0 || tail == 0 || tail > n) {
      std::fprintf(stderr, "usage: tpe_bench [--study N TAIL] with 0 < TAIL <= N\n");
      return 2;
    }
    std::printf("%.6f\n", volmera::whole_study_ms_per_trial(n, tail));
    return 0;
  }
  using volmera::ms_per_trial;
  std::printf("TPE in memory: ask + 10 suggests + tell, default TpeSampler (joint sampling), one thread\n");
  std::printf("%8s %18s %18s %14s\n", "trials", "10 floats ms/trial", "mixed ms/trial", "growth (floats)");
  const auto floats = volmera::float_space();
  const auto mixed = volmera::mixed_space();
  double previous = 0;
  std::size_t previous_n = 0;
  for (std::size_t n : {std::size_t{100}, std::size_t{1000}, std::size_t{10000}}) {
    const std::size_t timed = n >= 10000 ? 20 : 100;
    const double f = ms_per_trial(floats, n, timed);
    const double m = ms_per_trial(mixed, n, timed);
    char growth[32] = "-";
    if (previous > 0) {
      std::snprintf(growth, sizeof growth, "x%.2f per x%zu", f / previous, n / previous_n);
    }
    std::printf("%8zu %18.3f %18.3f %14s\n", n, f, m, growth);
    previous = f;
    previous_n = n;
  }
  std::printf("goal: <= 2 ms per trial at 1000 trials with 10 floats; growth at most linear\n");
  return 0;
}
