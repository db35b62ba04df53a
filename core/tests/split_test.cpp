/*
 * Exercises the three ways observation indices are split into a "below" group of a requested size
 * and an "above" group of the rest, plus the reading of a trial's feasibility from its constraint
 * attributes. The observation split puts feasible rows first and fills any remaining places with
 * the least violating infeasible ones. The front split takes whole non-dominated fronts and cuts
 * the last one by hypervolume subset selection. Each test walks a table of named cases under
 * SCOPED_TRACE. Misuse is checked by comparing the exact BrokenInvariant message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/error_matchers.hpp"
#include "support/multi_objective_oracle.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/multi_objective/hssp.hpp"
#include "volmera/core/multi_objective/split.hpp"

namespace volmera {
namespace {

using oracle::make_rows;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr Direction kMin = Direction::Minimize;
constexpr Direction kMax = Direction::Maximize;

using Positions = std::vector<std::size_t>;
using Values = std::vector<std::vector<double>>;

// A FeasibleViolation is the feasible flag followed by the violation amount.
FeasibleViolation ok() { return {true, 0.0}; }
FeasibleViolation bad(double violation) { return {false, violation}; }

// Used where the split's order is not part of the contract; a set also hides duplicates, so
// callers check the size separately.
std::set<std::size_t> as_set(const Positions& p) { return {p.begin(), p.end()}; }

// Returns the message of a BrokenInvariant thrown by f. Any other exception escapes and fails the
// test. If nothing is thrown, the sentinel matches no expected message.
std::string broken_invariant_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const BrokenInvariant& e) {
    return e.what();
  }
  return "<no BrokenInvariant>";
}

TEST(SplitObservationsTest, WorkedExamples) {
  struct Case {
    const char* name;
    Values values;
    std::vector<FeasibleViolation> feasibility;
    std::vector<Direction> directions;
    std::size_t n_below;
    std::set<std::size_t> below;
    std::set<std::size_t> above;
  };
  // Trace of "few feasible": rows 0, 2 and 4 are feasible and fill three of the five places. The
  // two smallest violations, 1 at row 3 and 2 at row 5, take the rest. In "maximised objective",
  // the second column is negated: -5 < -3, so row 0 dominates row 1. In "infeasible are above",
  // three feasible rows exceed n_below = 2, so row 1 stays above although its zero violation and
  // (0,0) values would otherwise win.
  const Case cases[] = {
      {"no observations", {}, {}, {kMin, kMin}, 0, {}, {}},
      {"all below, even infeasible", {{1, 1}, {2, 2}}, {bad(3), ok()}, {kMin, kMin}, 2, {0, 1}, {}},
      {"only infeasible", {{1, 1}, {2, 2}, {3, 3}}, {bad(0.5), bad(0.1), bad(0.3)}, {kMin, kMin}, 2, {1, 2}, {0}},
      {"few feasible, then the least violating",
       {{9, 9}, {1, 1}, {5, 5}, {2, 2}, {8, 8}, {3, 3}, {7, 7}},
       {ok(), bad(4), ok(), bad(1), ok(), bad(2), bad(3)},
       {kMin, kMin},
       5,
       {0, 2, 4, 3, 5},
       {1, 6}},
      {"maximised objective is negated", {{1, 5}, {1, 3}}, {ok(), ok()}, {kMin, kMax}, 1, {0}, {1}},
      {"infeasible are above once feasible ones fill below",
       {{1, 1}, {0, 0}, {2, 2}, {3, 3}},
       {ok(), bad(0.0), ok(), ok()},
       {kMin, kMin},
       2,
       {0, 2},
       {1, 3}},
      {"values longer than the directions are cut", {{1, 9, 0}, {2, 0, 9}, {3, 5, 5}}, {ok(), ok(), ok()}, {kMin},
       1, {0}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BelowAbove got = split_observation_indices_for_multi_objective(c.values, c.feasibility, c.directions,
                                                                         c.n_below);
    EXPECT_EQ(as_set(got.below), c.below);
    EXPECT_EQ(as_set(got.above), c.above);
    // Catches a repeated index that the set comparison alone would let through.
    EXPECT_EQ(got.below.size(), c.n_below);
  }
}

TEST(SplitObservationsTest, AcceptsRowViews) {
  const std::vector<double> a{1, 4};
  const std::vector<double> b{2, 3};
  const std::vector<double> c{0, 9};
  const std::vector<std::span<const double>> rows{a, b, c};
  const std::vector<FeasibleViolation> feasibility{ok(), ok(), bad(1)};
  // With the second objective maximised, a becomes (1,-4) and b becomes (2,-3), so a dominates b.
  // Row c is infeasible and goes above despite its small first value. Above is compared in exact
  // order here.
  const std::vector<Direction> directions{kMin, kMax};
  const BelowAbove got = split_observation_indices_for_multi_objective(rows, feasibility, directions, 1);
  EXPECT_EQ(got.below, (Positions{0}));
  EXPECT_EQ(got.above, (Positions{1, 2}));
}

TEST(SplitObservationsTest, MisuseIsABrokenInvariant) {
  const Values values{{1, 2}, {2, 1}, {3, 0, 7}};
  const std::vector<FeasibleViolation> three{ok(), ok(), ok()};
  const std::vector<Direction> dirs{kMin, kMin, kMin};
  EXPECT_EQ(broken_invariant_text([&] {
              (void)split_observation_indices_for_multi_objective(values, std::vector{ok()}, dirs, 1);
            }),
            "values and feasibles_violations must have the same length");
  // A gamma of 4 asks for more below than the three rows hold.
  EXPECT_EQ(broken_invariant_text([&] { (void)split_observation_indices_for_multi_objective(values, three, dirs, 4); }),
            "gamma must be less than or equal to the number of trials");
  // Row 2 has three usable values where rows 0 and 1 have two.
  EXPECT_EQ(broken_invariant_text([&] { (void)split_observation_indices_for_multi_objective(values, three, dirs, 1); }),
            "fast_non_dominated_sort_partial: row 2 has length 3 but row 0 has length 2");
  // With only infeasible rows, violations decide the split, and a NaN violation is rejected with
  // the message below.
  const Values nan_values{{1, 1}, {2, 2}, {3, 3}};
  EXPECT_EQ(broken_invariant_text([&] {
              (void)split_observation_indices_for_multi_objective(nan_values, std::vector{bad(1), bad(kNaN), bad(2)},
                                                                  dirs, 1);
            }),
            "constraint is non-Nan value");
}

TEST(SplitIndicesByFrontsTest, WholeFrontsThenTheCutFront) {
  struct Case {
    const char* name;
    RowMatrix rows;
    std::size_t n_below;
    Positions below;  // in order
    Positions above;
  };
  // In "whole fronts first", rows 1 and 2 form the first front. Rows 3 (3,3) and 5 (2.5,3.5) form
  // the second, since neither dominates the other. n_below = 4 takes both fronts whole, in row
  // order, leaving rows 0 and 4 above.
  const Case cases[] = {
      {"one front of four cut by hypervolume", make_rows({{1, 4}, {2, 3}, {3, 2}, {4, 1}}, 2), 2, {1, 2}, {0, 3}},
      {"whole fronts first, each in row order",
       make_rows({{5, 5}, {1, 2}, {2, 1}, {3, 3}, {6, 6}, {2.5, 3.5}}, 2),
       4,
       {1, 2, 3, 5},
       {0, 4}},
      {"n_below = n", make_rows({{2, 2}, {1, 1}}, 2), 2, {0, 1}, {}},
      // p3 has -inf: first. p1 has +inf: only after every finite member.
      {"-inf members first", make_rows({{1, 3}, {kInf, 0.5}, {2, 2}, {-kInf, 5}, {3, 1}}, 2), 2, {3, 2},
       {0, 1, 4}},
      {"+inf members last", make_rows({{1, 3}, {kInf, 0.5}, {2, 2}, {-kInf, 5}, {3, 1}}, 2), 4, {3, 0, 2, 4},
       {1}},
      {"+inf members fill the rest", make_rows({{1, 3}, {kInf, 0.5}, {2, 2}, {0.5, kInf}, {3, 1}}, 2), 4,
       {0, 2, 4, 1}, {3}},
      {"objective NaN in every finite member: row order", make_rows({{3, kNaN}, {1, kNaN}, {2, kNaN}}, 2), 2,
       {0, 1}, {2}},
      {"three objectives", make_rows({{0, 1, 1}, {1, 0, 1}, {1, 1, 0}, {0.5, 0.5, 0.5}, {2, 2, 2}}, 3), 1, {3},
       {0, 1, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Labels are ten times the row position, so the result must be built from labels rather than
    // positions; dividing by ten maps them back for comparison.
    Positions labels(c.rows.n_rows());
    for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = 10 * i;
    // The objective count is the column count, so every column is an objective.
    const BelowAbove got = split_indices_by_fronts(c.rows, labels, c.rows.n_cols(), c.n_below);
    Positions below;
    Positions above;
    for (std::size_t l : got.below) below.push_back(l / 10);
    for (std::size_t l : got.above) above.push_back(l / 10);
    EXPECT_EQ(below, c.below);
    EXPECT_EQ(above, c.above);
  }
}

// The reference point reaches hypervolume subset selection, whose per-thread
// cache then answers the same inputs: a hit proves the exact reference used.
TEST(SplitIndicesByFrontsTest, ReferencePointIsATenthWorseOr1e12) {
  struct Case {
    const char* name;
    RowMatrix rows;
    std::vector<double> ref;
  };
  // The reference is taken from each column's maximum: 4 becomes 1.1 * 4 = 4.4, -1 becomes 0.9 *
  // -1 = -0.9, and 0 becomes 1e-12.
  const Case cases[] = {
      {"positive maxima", make_rows({{1, 4}, {2, 3}, {3, 2}, {4, 1}}, 2), {1.1 * 4, 1.1 * 4}},
      {"negative maxima", make_rows({{-4, -1}, {-3, -2}, {-2, -3}, {-1, -4}}, 2), {0.9 * -1, 0.9 * -1}},
      {"zero maximum", make_rows({{-3, 0}, {-2, -1}, {-1, -2}, {0, -3}}, 2), {1e-12, 1e-12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Positions labels{0, 1, 2, 3};
    const BelowAbove got = split_indices_by_fronts(c.rows, labels, 2, 2);
    // Stats are read after the split, so only the second call's lookup is counted.
    const HssCacheStats before = hssp_cache_stats();
    EXPECT_EQ(hypervolume_subset_selection(c.rows, labels, c.ref, 2), got.below);
    EXPECT_EQ(hssp_cache_stats().hits, before.hits + 1);
  }
}

TEST(SplitIndicesByFrontsTest, MisuseIsABrokenInvariant) {
  const RowMatrix rows = make_rows({{1, 4}, {2, 3}, {3, 2}}, 2);
  const Positions labels{0, 1, 2};
  EXPECT_EQ(broken_invariant_text([&] { (void)split_indices_by_fronts(rows, labels, 2, 4); }),
            "gamma must be less than or equal to the number of trials");
  // Rows shorter than the objectives cannot give a reference point.
  EXPECT_THROW((void)split_indices_by_fronts(rows, labels, 3, 1), BrokenInvariant);
  // Fewer labels than rows is refused.
  EXPECT_THROW((void)split_indices_by_fronts(rows, Positions{0, 1}, 2, 1), BrokenInvariant);
  const std::vector<double> a{1, 2};
  const std::vector<double> b{1, 2, 3};
  const std::vector<std::span<const double>> ragged{a, b};
  // Ragged spans are caught by the non-dominated sort before any reference point is built.
  EXPECT_EQ(broken_invariant_text([&] { (void)split_indices_by_fronts(ragged, Positions{0, 1}, 2, 1); }),
            "fast_non_dominated_sort_partial: row 1 has length 3 but row 0 has length 2");
}

TEST(SplitInfeasibleTest, SelectsTheSmallestViolations) {
  using Pairs = std::vector<std::pair<std::size_t, double>>;
  struct Case {
    const char* name;
    Pairs pairs;
    std::size_t n;
    Positions below;  // as a set unless n is 0 or m
    Positions above;
  };
  // Pairs are (label, violation). In "partial", the two smallest violations, 0.0 for label 1 and
  // 0.5 for label 7, go below. At n = 0 or n = m the pairs keep their order, and the NaN violation
  // is accepted.
  const Case cases[] = {
      {"none", {}, 0, {}, {}},
      {"n = 0 keeps pair order", {{4, 1.0}, {2, kNaN}, {7, 0.5}}, 0, {}, {4, 2, 7}},
      {"n = m keeps pair order", {{4, 1.0}, {2, kNaN}, {7, 0.5}}, 3, {4, 2, 7}, {}},
      {"partial", {{4, 1.0}, {2, 3.0}, {7, 0.5}, {9, 2.0}, {1, 0.0}}, 2, {1, 7}, {2, 4, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BelowAbove got = split_infeasible_observation_indices(c.pairs, c.n);
    // Order is fixed only when one side takes every pair; otherwise only membership is compared.
    if (c.n == 0 || c.n == c.pairs.size()) {
      EXPECT_EQ(got.below, c.below);
      EXPECT_EQ(got.above, c.above);
    } else {
      EXPECT_EQ(as_set(got.below), as_set(c.below));
      EXPECT_EQ(as_set(got.above), as_set(c.above));
    }
  }
  // An empty pair list cannot supply one member below.
  EXPECT_EQ(broken_invariant_text([] { (void)split_infeasible_observation_indices({}, 1); }),
            "gamma must be less than or equal to the number of trials");
}

TEST(FeasibilityTest, FromConstraintAttributes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> constraints;
    FeasibleViolation expected;
  };
  // Only positive values add to the violation: 2 + 0.5 = 2.5, with -1 ignored. Zero counts as
  // satisfied. NaN makes the trial infeasible but adds nothing to the sum.
  const Case cases[] = {
      {"no constraints", {}, {true, 0.0}},
      {"all satisfied", {{"a", "-1"}, {"b", "0"}}, {true, 0.0}},
      {"violated", {{"a", "2"}, {"b", "-1"}, {"c", "0.5"}}, {false, 2.5}},
      {"NaN is not satisfied", {{"a", "NaN"}, {"b", "-1"}}, {false, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PersistedTrial trial = PersistedTrial::make(1, 1, 0);
    // Constraints are read from system-keyed attributes named with the "constraints:" prefix.
    for (const auto& [name, value] : c.constraints) trial.attrs[AttrKey::system("constraints:" + name)] = value;
    // User attributes never count as constraints.
    trial.attrs[AttrKey::user("constraints:x")] = "5";
    const Result<FeasibleViolation> got = feasibility_of(trial);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, c.expected);
  }

  // A constraint value that is not a number yields an Unexpected error instead of a
  // FeasibleViolation.
  PersistedTrial broken = PersistedTrial::make(1, 1, 0);
  broken.attrs[AttrKey::system("constraints:a")] = "abc";
  const Result<FeasibleViolation> got = feasibility_of(broken);
  ASSERT_ERROR_KIND(got, ErrorKind::Unexpected);
}

}  // namespace
}  // namespace volmera
