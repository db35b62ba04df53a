// Times the hypervolume and the non-dominated sort.
//
//   multi_objective_bench                 tables for generated sets, m = 2..5
//   multi_objective_bench --cases FILE    one line per case of FILE:
//                                         "<kind> <m> <n> <result> <seconds>"
//
// FILE holds blocks "hv <m> <n>", a reference line and n rows, or
// "rank <m> <n>" and n rows (written by multi_objective_bench.py, which runs
// the same cases through moocore and prints both side by side). For "rank"
// the result is a checksum: the sum over rows of (row index + 1) * rank.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "volmera/core/multi_objective/hypervolume.hpp"
#include "volmera/core/multi_objective/nds.hpp"

namespace {

using volmera::RowMatrix;

// Seconds per call: the fastest of several batches, each long enough for
// the clock to resolve it.
double time_per_call(const std::function<void()>& call) {
  using Clock = std::chrono::steady_clock;
  // Doubles the batch size until one batch takes over 20 ms. For example, a 3 us call stops at
  // 8,192 reps (about 25 ms), since 4,096 reps give only about 12 ms.
  std::size_t reps = 1;
  while (true) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < reps; ++i) call();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (elapsed > 0.02) break;
    reps *= 2;
  }
  double best = 1e300;
  // Five timed batches at that size, keeping the lowest per-call time. The calibration batches are
  // not counted.
  for (int batch = 0; batch < 5; ++batch) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < reps; ++i) call();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(reps));
  }
  return best;
}

double rank_checksum(const std::vector<std::size_t>& ranks) {
  double sum = 0.0;
  // Weighting each rank by its row index + 1 makes the sum depend on which row holds which rank:
  // ranks {0,1,0} give 2, while {1,0,0} give 1.
  for (std::size_t i = 0; i < ranks.size(); ++i) sum += static_cast<double>((i + 1) * ranks[i]);
  return sum;
}

std::vector<double> parse_line(const std::string& line) {
  std::vector<double> out;
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    double v = 0.0;
    // The from_chars result is not checked, so a word it cannot parse adds 0.0, the value v starts
    // with.
    std::from_chars(word.data(), word.data() + word.size(), v);
    out.push_back(v);
  }
  return out;
}

int run_cases(const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "cannot open " << path << "\n";
    return 1;
  }
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream head(line);
    std::string kind;
    std::size_t m = 0;
    std::size_t n = 0;
    // Lines that do not start with a word and two counts are skipped, blank lines included.
    if (!(head >> kind >> m >> n)) continue;
    std::vector<double> ref;
    if (kind == "hv") {
      std::getline(in, line);
      ref = parse_line(line);
    }
    RowMatrix rows(m);
    for (std::size_t i = 0; i < n; ++i) {
      std::getline(in, line);
      rows.push_row(parse_line(line));
    }
    double result = 0.0;
    double seconds = 0.0;
    // Any kind other than "hv" is run as a rank case. The result is computed once, outside the
    // timing.
    if (kind == "hv") {
      result = volmera::compute_hypervolume_with(rows, ref, false);
      seconds = time_per_call([&] {
        // Storing into a volatile keeps the compiler from dropping the call as unused.
        volatile double v = volmera::compute_hypervolume_with(rows, ref, false);
        (void)v;
      });
    } else {
      result = rank_checksum(volmera::fast_non_dominated_sort_partial(rows, n));
      seconds = time_per_call([&] {
        volatile std::size_t v = volmera::fast_non_dominated_sort_partial(rows, n).size();
        (void)v;
      });
    }
    // %.17g prints enough digits for the double to read back exactly, so results can be compared
    // digit for digit.
    std::printf("%s %zu %zu %.17g %.9g\n", kind.c_str(), m, n, result, seconds);
  }
  return 0;
}

// Absolute normal draws scaled to unit length put every point on the positive part of the unit
// sphere. No coordinate then exceeds 1, and no point dominates another, since a dominating point
// would have a smaller norm.
RowMatrix sphere_front(std::mt19937_64& gen, std::size_t n, std::size_t m) {
  std::normal_distribution<double> nd(0.0, 1.0);
  RowMatrix rows(m);
  std::vector<double> row(m);
  for (std::size_t i = 0; i < n; ++i) {
    double norm = 0.0;
    for (auto& v : row) {
      v = std::abs(nd(gen));
      norm += v * v;
    }
    for (auto& v : row) v /= std::sqrt(norm);
    rows.push_row(row);
  }
  return rows;
}

// Independent uniform draws in [0, 1). Unlike the sphere front, these rows can dominate one
// another.
RowMatrix uniform_rows(std::mt19937_64& gen, std::size_t n, std::size_t m) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  RowMatrix rows(m);
  std::vector<double> row(m);
  for (std::size_t i = 0; i < n; ++i) {
    for (auto& v : row) v = u(gen);
    rows.push_row(row);
  }
  return rows;
}

int run_generated() {
  // One generator, seed 42, is shared by all twelve size pairs in order, so each set depends on
  // those generated before it.
  std::mt19937_64 gen(42);
  std::printf("%-3s %-6s %-18s %-14s %-18s %-14s\n", "m", "N", "hypervolume", "hv time (ms)", "sort checksum",
              "sort time (ms)");
  for (std::size_t m = 2; m <= 5; ++m) {
    for (std::size_t n : {100U, 300U, 1000U}) {
      const RowMatrix front = sphere_front(gen, n, m);
      // A reference of 1.1 in every objective lies beyond every front coordinate, each of which is
      // at most 1.
      const std::vector<double> ref(m, 1.1);
      const RowMatrix points = uniform_rows(gen, n, m);
      const double hv = volmera::compute_hypervolume_with(front, ref, false);
      const double hv_s = time_per_call([&] {
        volatile double v = volmera::compute_hypervolume_with(front, ref, false);
        (void)v;
      });
      const double sum = rank_checksum(volmera::fast_non_dominated_sort_partial(points, n));
      const double sort_s = time_per_call([&] {
        volatile std::size_t v = volmera::fast_non_dominated_sort_partial(points, n).size();
        (void)v;
      });
      std::printf("%-3zu %-6zu %-18.12g %-14.4f %-18.0f %-14.4f\n", m, n, hv, hv_s * 1e3, sum, sort_s * 1e3);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly "--cases FILE" runs the file, and no arguments run the generated tables. Anything else
  // prints the usage and returns 2.
  if (argc == 3 && std::string(argv[1]) == "--cases") return run_cases(argv[2]);
  if (argc != 1) {
    std::cerr << "usage: multi_objective_bench [--cases FILE]\n";
    return 2;
  }
  return run_generated();
}
