/*
 * Tests hypervolume_subset_selection, which greedily picks k labels whose points add the most
 * hypervolume, and the two-objective solver solve_hssp_2d. naive_greedy recomputes every
 * candidate's gain with compute_hypervolume_with and is the reference the fast methods must match
 * on random fronts. Worked cases fix the tie rules and the handling of k, NaN and infinite input.
 * Two tests read hssp_cache_stats to check that a per-thread cache answers a repeated identical
 * call and that threads do not share it.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/multi_objective_oracle.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/multi_objective/hssp.hpp"
#include "volmera/core/multi_objective/hypervolume.hpp"

namespace volmera {
namespace {

using oracle::make_rows;
using oracle::random_rows;
using oracle::random_sphere_front;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Labels = std::vector<std::size_t>;

// Returns first, first+1, …, first+n-1; (3, 100) gives {100, 101, 102}.
Labels iota_labels(std::size_t n, std::size_t first = 0) {
  Labels l(n);
  std::iota(l.begin(), l.end(), first);
  return l;
}

// The greedy by its definition: at each step, compute every remaining
// point's exact gain and take the largest (first in row order on ties).
Labels naive_greedy(const RowMatrix& rows, const Labels& labels, const std::vector<double>& ref, std::size_t k) {
  const std::size_t d = rows.n_cols();
  std::vector<bool> taken(rows.n_rows(), false);
  RowMatrix chosen(d);
  Labels out;
  double total = 0.0;
  for (std::size_t step = 0; step < k; ++step) {
    // best starts past the end and best_gain below any possible gain, so the first untaken row
    // always wins once; strict > keeps the earliest row on ties. Callers keep k below n, so an
    // untaken row always exists.
    std::size_t best = rows.n_rows();
    double best_gain = -1.0;
    for (std::size_t i = 0; i < rows.n_rows(); ++i) {
      if (taken[i]) continue;
      // Each candidate is scored by copying the chosen set, adding its row and recomputing the
      // whole volume, which follows the definition directly.
      RowMatrix with = chosen;
      with.push_row(rows.row(i));
      const double gain = compute_hypervolume_with(with, ref, false) - total;
      if (gain > best_gain) {
        best_gain = gain;
        best = i;
      }
    }
    taken[best] = true;
    chosen.push_row(rows.row(best));
    // The total is recomputed from the chosen rows instead of summed from gains, so rounding does
    // not build up across steps.
    total = compute_hypervolume_with(chosen, ref, false);
    out.push_back(labels[best]);
  }
  return out;
}

TEST(HsspTest, WorkedExamples) {
  struct Case {
    const char* name;
    RowMatrix rows;
    Labels labels;
    std::vector<double> ref;
    std::size_t k;
    Labels expected;
  };
  // With ref (4, 4) in "two objectives", (2, 2) gains 4 against 3 for each other row, so label 1
  // comes first; then (1, 3) and (3, 1) each add 1 x 1 and the earlier, label 0, wins. k = 0, k >=
  // n and a NaN reference skip the selection and give labels in row order.
  const Case cases[] = {
      {"k = 0", make_rows({{1, 3}, {2, 2}}, 2), {4, 5}, {4, 4}, 0, {}},
      {"k = n gives every label in row order", make_rows({{2, 2}, {1, 3}}, 2), {4, 5}, {4, 4}, 2, {4, 5}},
      {"k > n", make_rows({{2, 2}, {1, 3}}, 2), {4, 5}, {4, 4}, 9, {4, 5}},
      {"NaN reference point gives the first k", make_rows({{3, 1}, {2, 2}, {1, 3}}, 2), {0, 1, 2}, {4, kNaN}, 2,
       {0, 1}},
      {"rows with NaN come last", make_rows({{1, 3}, {kNaN, 0}, {0, kNaN}, {2, 2}}, 2), {7, 8, 9, 10}, {4, 4}, 3,
       {7, 10, 8}},
      {"two objectives", make_rows({{1, 3}, {2, 2}, {3, 1}}, 2), {0, 1, 2}, {4, 4}, 2, {1, 0}},
      // Equal infinite gains: the first point in order of the first objective.
      {"infinite reference stays with the two-objective method", make_rows({{2, 2}, {1, 3}, {3, 1}}, 2), {1, 0, 2},
       {kInf, 4}, 2, {0, 1}},
      // An infinite box is taken first; after it the rest come from the end of
      // the candidate list backwards.
      {"infinite row uses the general method", make_rows({{-kInf, 3}, {1, 2}, {2, 1.5}, {3, 1}}, 2), {0, 1, 2, 3},
       {10, 10}, 3, {0, 3, 2}},
      {"three objectives, infinite box",
       make_rows({{-kInf, 1, 1}, {1, 2, 3}, {2, 3, 1}, {3, 1, 2}, {1.5, 1.5, 1.5}}, 3), {0, 1, 2, 3, 4},
       {10, 10, 10}, 4, {0, 4, 3, 2}},
      {"three objectives", make_rows({{0, 1, 1}, {1, 0, 1}, {1, 1, 0}, {0.5, 0.5, 0.5}}, 3), {0, 1, 2, 3},
       {2, 2, 2}, 2, {3, 0}},
      {"four objectives", make_rows({{0, 1, 1, 1}, {1, 0, 1, 1}, {0.5, 0.5, 0.5, 0.5}}, 4), {5, 6, 7},
       {2, 2, 2, 2}, 2, {7, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hypervolume_subset_selection(c.rows, c.labels, c.ref, c.k), c.expected);
  }
}

TEST(HsspTest, TwoObjectiveMethodClipsExclusiveRectangles) {
  // After taking (2, 2), both neighbours' rectangles shrink to 1 x 1; the
  // first of the equal gains, in order of the first objective, wins.
  const RowMatrix rows = make_rows({{3, 1}, {2, 2}, {1, 3}}, 2);
  const std::vector<double> ref{4, 4};
  // Rows are listed (3,1), (2,2), (1,3), but (1,3) comes first in the first objective, so its
  // label 2 wins the 1 x 1 tie after label 1.
  EXPECT_EQ(solve_hssp_2d(rows, Labels{0, 1, 2}, ref, 2), (Labels{1, 2}));
  EXPECT_EQ(solve_hssp_2d(rows, Labels{0, 1, 2}, ref, 1), (Labels{1}));
}

TEST(HsspTest, MismatchedLabelsAreABrokenInvariant) {
  const RowMatrix rows = make_rows({{1, 3}, {2, 2}}, 2);
  const std::vector<double> ref{4, 4};
  // One label for two rows is thrown as a BrokenInvariant instead of being returned as a result.
  EXPECT_THROW((void)hypervolume_subset_selection(rows, Labels{0}, ref, 1), BrokenInvariant);
}

TEST(HsspTest, MatchesTheDefinitionOnRandomFronts) {
  std::mt19937_64 gen(17);
  for (std::size_t d = 2; d <= 5; ++d) {
    for (int trial = 0; trial < 12; ++trial) {
      // n grows by 4 per trial for d <= 3 (4 up to 48) and by 2 above (4 up to 26).
      const std::size_t n = 4 + static_cast<std::size_t>(trial) * (d <= 3 ? 4 : 2);
      const RowMatrix rows = random_sphere_front(gen, n, d);
      const Labels labels = iota_labels(n, 100);
      const std::vector<double> ref(d, 1.1);
      // k runs from 1 to n-1, so naive_greedy always has an untaken row; d = 2, trial 5 gives n =
      // 24 and k = 1 + 5 % 23 = 6.
      const std::size_t k = 1 + static_cast<std::size_t>(trial) % (n - 1);
      SCOPED_TRACE(::testing::Message() << "d=" << d << " n=" << n << " k=" << k);
      EXPECT_EQ(hypervolume_subset_selection(rows, labels, ref, k), naive_greedy(rows, labels, ref, k));
    }
  }
}

TEST(HsspTest, MatchesTheDefinitionWithDominatedRows) {
  // The general method's gains stay exact with dominated rows; k stays small
  // enough that every pick has a positive gain (no ties).
  std::mt19937_64 gen(23);
  for (std::size_t d = 3; d <= 4; ++d) {
    for (int trial = 0; trial < 10; ++trial) {
      const RowMatrix rows = random_rows(gen, 30, d);
      const Labels labels = iota_labels(30);
      const std::vector<double> ref(d, 1.0);
      SCOPED_TRACE(::testing::Message() << "d=" << d << " trial=" << trial);
      EXPECT_EQ(hypervolume_subset_selection(rows, labels, ref, 3), naive_greedy(rows, labels, ref, 3));
    }
  }
}

TEST(HsspTest, RepeatedCallIsServedByTheThreadCache) {
  RowMatrix rows = make_rows({{0.0, 1, 1}, {1, 0, 1}, {1, 1, 0}, {0.5, 0.5, 0.5}}, 3);
  Labels labels{0, 1, 2, 3};
  const std::vector<double> ref{2, 2, 2};
  // The first call fills the calling thread's cache; the identical call next must count one hit
  // and no miss.
  const Labels first = hypervolume_subset_selection(rows, labels, ref, 2);
  HssCacheStats before = hssp_cache_stats();
  EXPECT_EQ(hypervolume_subset_selection(rows, labels, ref, 2), first);
  HssCacheStats after = hssp_cache_stats();
  EXPECT_EQ(after.hits, before.hits + 1);
  EXPECT_EQ(after.misses, before.misses);

  struct Change {
    const char* name;
    std::function<void(RowMatrix&, Labels&, std::size_t&)> apply;
  };
  // Each change alters one part of the cache key while leaving the rest as before.
  const Change changes[] = {
      {"one label", [](RowMatrix&, Labels& l, std::size_t&) { l[3] = 9; }},
      {"sign of a zero", [](RowMatrix& r, Labels&, std::size_t&) {
         std::vector<double> v = r.values();
         v[0] = -0.0;
         // The first value becomes -0.0, equal to 0.0 under == but with a different bit pattern,
         // so the key must tell them apart.
         r = RowMatrix(v, r.n_rows(), r.n_cols());
       }},
      {"subset size", [](RowMatrix&, Labels&, std::size_t& k) { k = 3; }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    RowMatrix r = rows;
    Labels l = labels;
    std::size_t k = 2;
    c.apply(r, l, k);
    before = hssp_cache_stats();
    (void)hypervolume_subset_selection(r, l, ref, k);
    after = hssp_cache_stats();
    EXPECT_EQ(after.misses, before.misses + 1);
    EXPECT_EQ(after.hits, before.hits);
    // The changed inputs are now the entry; the old ones compute again.
    (void)hypervolume_subset_selection(rows, labels, ref, 2);
    // The cache holds one entry: after the changed call, the original inputs miss again, so misses
    // rise by 2 in all.
    EXPECT_EQ(hssp_cache_stats().misses, before.misses + 2);
  }
  // Calls that end before the selection neither read nor write the cache.
  before = hssp_cache_stats();
  (void)hypervolume_subset_selection(rows, labels, ref, 0);
  (void)hypervolume_subset_selection(rows, labels, ref, 4);
  const std::vector<double> nan_ref{2, kNaN, 2};
  (void)hypervolume_subset_selection(rows, labels, nan_ref, 2);
  EXPECT_EQ(hssp_cache_stats().hits, before.hits);
  EXPECT_EQ(hssp_cache_stats().misses, before.misses);
  // The last entry stored is still the original inputs, so this call is a hit.
  EXPECT_EQ(hypervolume_subset_selection(rows, labels, ref, 2), first);
  EXPECT_EQ(hssp_cache_stats().hits, before.hits + 1);
}

TEST(HsspTest, EachThreadKeepsItsOwnCache) {
  // Two threads alternate between two inputs of their own; with a shared
  // cache they would overwrite each other's entry and get wrong answers or
  // misses.
  constexpr int kRounds = 200;
  std::mt19937_64 gen(31);
  const RowMatrix rows_a = random_sphere_front(gen, 25, 3);
  const RowMatrix rows_b = random_sphere_front(gen, 25, 3);
  const Labels labels = iota_labels(25);
  const std::vector<double> ref(3, 1.1);
  const Labels want_a = naive_greedy(rows_a, labels, ref, 5);
  const Labels want_b = naive_greedy(rows_b, labels, ref, 5);

  // Both threads wait here so their loops run at the same time and their calls interleave.
  std::barrier start(2);
  std::vector<HssCacheStats> stats(2);
  std::vector<int> wrong(2, 0);
  auto worker = [&](int id, const RowMatrix& rows, const Labels& want) {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      if (hypervolume_subset_selection(rows, labels, ref, 5) != want) ++wrong[id];
    }
    // Read inside the worker, since the counts checked below are those of the thread that made the
    // calls.
    stats[id] = hssp_cache_stats();
  };
  std::thread a(worker, 0, std::cref(rows_a), std::cref(want_a));
  std::thread b(worker, 1, std::cref(rows_b), std::cref(want_b));
  a.join();
  b.join();
  for (int id = 0; id < 2; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(wrong[id], 0);
    // One miss for each thread's first call, then kRounds - 1 = 199 hits.
    EXPECT_EQ(stats[id].misses, 1U);
    EXPECT_EQ(stats[id].hits, static_cast<std::uint64_t>(kRounds - 1));
  }
}

}  // namespace
}  // namespace volmera
