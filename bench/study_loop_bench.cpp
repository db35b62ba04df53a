// The study loop in memory: ask, ten suggests of mixed kinds with the random
// sampler, tell. Prints the time per trial for studies of 10^3, 10^4 and 10^5
// trials, over the whole run and over its first and last 1000 trials. The
// path has no per-trial work that grows with the study, so the columns should
// stay flat as the study grows. Each size runs in its own process: the
// allocator's clean-up of an earlier, larger study would otherwise land on the
// first trials of the next one.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "volmera/core/in_memory_storage.hpp"
#include "volmera/core/random_sampler.hpp"
#include "volmera/core/study.hpp"

namespace volmera {
namespace {

using bench::Clock;
using bench::check;
using bench::die;

struct Row {
  std::size_t trials;
  double total_us_per_trial;
  double first_us_per_trial;
  double last_us_per_trial;
};

// One trial of the loop; returns nothing, aborts on any error.
void run_trial(Study& study, const std::vector<CategoryLabel>& kernels, const std::vector<CategoryLabel>& flags) {
  Trial trial = check(study.ask());
  const double x = check(trial.suggest("x", Distribution::make_float(-5, 5)));
  const double lr = check(trial.suggest("lr", Distribution::make_float(1e-5, 1e-1, std::nullopt, true)));
  const double frac = check(trial.suggest("frac", Distribution::make_float(0, 1, 0.05)));
  const double layers = check(trial.suggest("layers", Distribution::make_int(1, 8)));
  const double units = check(trial.suggest("units", Distribution::make_int(16, 512, 16)));
  const double batch = check(trial.suggest("batch", Distribution::make_int(1, 1024, 1, true)));
  const CategoryLabel* kernel = check(trial.suggest_categorical_enum("kernel", kernels));
  const CategoryLabel* flag = check(trial.suggest_categorical_enum("flag", flags));
  const double y = check(trial.suggest("y", Distribution::make_float(0, 10)));
  const double seed = check(trial.suggest("seed", Distribution::make_int(0, 1000000)));
  const double value = x * x + lr + frac + layers + units / 512.0 + batch / 1024.0 + y + seed * 1e-9 +
                       (kernel == &kernels[0] ? 1.0 : 0.0) + (flag == &flags[0] ? 0.5 : 0.0);
  check(study.tell(trial.number(), TrialStateValues::complete({value})));
}

Row run(std::size_t n_trials) {
  constexpr std::size_t kWindow = 1000;
  SharedStorage storage = make_shared_storage<InMemoryStorage>();
  SharedSampler sampler = std::make_shared<RandomSampler>(std::optional<std::uint64_t>{1});
  Study study = check(create_study_with_arc("bench", storage, sampler, {Direction::Minimize}));
  const std::vector<CategoryLabel> kernels{CategoryLabel::of_string("linear"), CategoryLabel::of_string("rbf"),
                                           CategoryLabel::of_string("poly")};
  const std::vector<CategoryLabel> flags{CategoryLabel::of_bool(true), CategoryLabel::of_bool(false)};

  const auto start = Clock::now();
  auto first_end = start;
  auto last_start = start;
  for (std::size_t i = 0; i < n_trials; ++i) {
    if (i == n_trials - std::min(kWindow, n_trials)) last_start = Clock::now();
    run_trial(study, kernels, flags);
    if (i + 1 == std::min(kWindow, n_trials)) first_end = Clock::now();
  }
  const auto end = Clock::now();
  const auto us = [](auto d) { return std::chrono::duration<double, std::micro>(d).count(); };
  const double window = static_cast<double>(std::min(kWindow, n_trials));
  return Row{n_trials, us(end - start) / static_cast<double>(n_trials), us(first_end - start) / window,
             us(end - last_start) / window};
}

}  // namespace
}  // namespace volmera

int main() {
  std::printf("study loop in memory: ask, 10 suggests (6 numeric kinds, 2 categorical), tell; RandomSampler\n");
  std::printf("%10s %16s %22s %21s\n", "trials", "us/trial (all)", "us/trial (first 1000)", "us/trial (last 1000)");
  std::fflush(stdout);
  int status = 0;
  for (std::size_t n : {std::size_t{1000}, std::size_t{10000}, std::size_t{100000}}) {
    const pid_t child = fork();
    if (child < 0) {
      std::perror("fork");
      return 1;
    }
    if (child == 0) {
      const volmera::Row row = volmera::run(n);
      std::printf("%10zu %16.2f %22.2f %21.2f\n", row.trials, row.total_us_per_trial, row.first_us_per_trial,
                  row.last_us_per_trial);
      std::fflush(stdout);
      std::_Exit(0);
    }
    int child_status = 0;
    if (waitpid(child, &child_status, 0) != child || !WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0) {
      status = 1;
    }
  }
  return status;
}
