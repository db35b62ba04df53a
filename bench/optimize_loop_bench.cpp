// The loop that Study.optimize runs, written directly against the engine, as
// the C++ side of bench/optimize_bench.py: in memory, ask, suggest, tell.
//   random N: one float parameter with RandomSampler, studies of N trials;
//   tpe: the default TPESampler, five float parameters, 1,000 trials.
// Prints a table; with --raw, one whitespace-separated line per row for the
// Python script: "<case> <trials> <us/trial all> <us/trial first window>
// <us/trial last window>". Each row runs in its own process, as in the
// Python script, so that no row pays for the clean-up of an earlier one.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "bench_util.hpp"
#include "volmera/core/in_memory_storage.hpp"
#include "volmera/core/random_sampler.hpp"
#include "volmera/core/study.hpp"
#include "volmera/sampler/tpe_sampler.hpp"

namespace volmera {
namespace {

using bench::Clock;
using bench::check;
using bench::die;

struct Row {
  const char* name;
  std::size_t trials;
  std::size_t window;
  double all_us;
  double first_us;
  double last_us;
};

double run_trial(Study& study, int n_params) {
  Trial trial = check(study.ask());
  double value = 0;
  static const char* const kNames[] = {"x0", "x1", "x2", "x3", "x4"};
  for (int i = 0; i < n_params; ++i) {
    const double x = check(trial.suggest(n_params == 1 ? "x" : kNames[i], Distribution::make_float(-10, 10)));
    value += x * x;
  }
  check(study.tell(trial.number(), TrialStateValues::complete({value})));
  return value;
}

Row run(const char* name, SharedSampler sampler, std::size_t n_trials, int n_params, std::size_t window) {
  SharedStorage storage = make_shared_storage<InMemoryStorage>();
  Study study = check(create_study_with_arc("bench", storage, std::move(sampler), {Direction::Minimize}));
  window = std::min(window, n_trials);
  const auto start = Clock::now();
  auto first_end = start;
  auto last_start = start;
  for (std::size_t i = 0; i < n_trials; ++i) {
    if (i == n_trials - window) last_start = Clock::now();
    run_trial(study, n_params);
    if (i + 1 == window) first_end = Clock::now();
  }
  const auto end = Clock::now();
  const auto us = [](auto d) { return std::chrono::duration<double, std::micro>(d).count(); };
  return Row{name, n_trials, window, us(end - start) / static_cast<double>(n_trials),
             us(first_end - start) / static_cast<double>(window), us(end - last_start) / static_cast<double>(window)};
}

Row run_case(int index) {
  switch (index) {
    case 0: return run("random", std::make_shared<RandomSampler>(std::uint64_t{1}), 1000, 1, 1000);
    case 1: return run("random", std::make_shared<RandomSampler>(std::uint64_t{1}), 10000, 1, 1000);
    case 2: return run("random", std::make_shared<RandomSampler>(std::uint64_t{1}), 100000, 1, 1000);
    default: return run("tpe", TpeSampler::from_config({}), 1000, 5, 100);
  }
}

}  // namespace
}  // namespace volmera

int main(int argc, char** argv) {
  const bool raw = argc > 1 && std::strcmp(argv[1], "--raw") == 0;
  if (!raw) {
    std::printf("engine loop in memory (ask, suggest, tell), no Python\n");
    std::printf("%-8s %8s %12s %14s %16s %15s\n", "sampler", "trials", "trials/s", "us/trial all",
                "us/trial first", "us/trial last");
  }
  std::fflush(stdout);
  int status = 0;
  for (int index = 0; index < 4; ++index) {
    const pid_t child = fork();
    if (child < 0) {
      std::perror("fork");
      return 1;
    }
    if (child == 0) {
      const volmera::Row row = volmera::run_case(index);
      if (raw) {
        std::printf("%s %zu %.3f %.3f %.3f\n", row.name, row.trials, row.all_us, row.first_us, row.last_us);
      } else {
        std::printf("%-8s %8zu %12.0f %14.2f %16.2f %15.2f\n", row.name, row.trials, 1e6 / row.all_us, row.all_us,
                    row.first_us, row.last_us);
      }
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
