// Helpers shared by the C++ benchmarks: a benchmark aborts on the first error.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "volmera/core/error.hpp"

namespace volmera::bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] inline void die(const Error& error) {
  std::fprintf(stderr, "benchmark failed: %s\n", error.to_string().c_str());
  std::exit(1);
}

/// The value of a result, or the end of the benchmark.
template <class T>
T check(Result<T> result) {
  if (!result) die(result.error());
  return std::move(result).value();
}
inline void check(Status status) {
  if (!status) die(status.error());
}

}  // namespace volmera::bench
