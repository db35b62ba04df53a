/*
 * Tests hypervolume computation: inclusive_hv for a single box, compute_hypervolume_with for point
 * sets, and compute_hypervolume_3d_sorted for a sorted index list. Worked cases fix results on
 * empty, NaN, infinite and dominated input and the exact BrokenInvariant messages for bad
 * reference points. Random sets are compared with the grid oracle, and stored sets with a golden
 * file of independently computed volumes. Every set check runs with assume_pareto false and true,
 * and both must give the expected number.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/multi_objective_oracle.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/multi_objective/hypervolume.hpp"
#include "volmera/core/multi_objective/nds.hpp"

namespace volmera {
namespace {

using oracle::grid_hypervolume;
using oracle::make_rows;
using oracle::random_rows;
using oracle::random_sphere_front;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Infinite and zero expectations are compared exactly, since a tolerance scaled by |want| would be
// infinite or 0 there.
void expect_close(double got, double want, double rel) {
  if (std::isinf(want) || want == 0.0) {
    EXPECT_EQ(got, want);
  } else {
    EXPECT_NEAR(got, want, rel * std::abs(want)) << "relative error " << std::abs(got - want) / want;
  }
}

// Runs f and returns the what() text of a thrown BrokenInvariant, or a marker text when nothing is
// thrown, so messages can be compared with EXPECT_EQ; other exceptions propagate.
std::string broken_invariant_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const BrokenInvariant& e) {
    return e.what();
  }
  return "<no BrokenInvariant>";
}

TEST(InclusiveHvTest, BoxVolumes) {
  struct Case {
    const char* name;
    std::vector<double> point;
    std::vector<double> ref;
    double expected;
  };
  // The box from point to ref has volume (3-1) * (3-2) = 2 for the first case; a side of 0 or
  // less, or NaN, empties it, and only the reference's length is read, so (1, 1, 99) gives (2-1) *
  // (3-1) = 2.
  const Case cases[] = {
      {"inside", {1, 2}, {3, 3}, 2.0},
      {"outside in one objective", {4, 1}, {3, 3}, 0.0},
      {"on the reference", {3, 1}, {3, 3}, 0.0},
      {"longer point reads the reference's length", {1, 1, 99}, {2, 3}, 2.0},
      {"NaN side counts as zero", {kNaN, 1}, {3, 3}, 0.0},
      {"infinite reference side", {1, 1}, {kInf, 3}, kInf},
      // inf * 0 would be NaN; an empty side empties the box.
      {"zero side beats an infinite one", {1, 5}, {kInf, 3}, 0.0},
      {"inf minus inf is an empty side", {kInf, 1}, {kInf, 3}, 0.0},
      // The finite sides underflow to 0, yet the box is infinite.
      {"underflow does not hide infinity", {-kInf, 0, 0}, {0, 1e-200, 1e-200}, kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inclusive_hv(c.point, c.ref), c.expected);
  }
}

TEST(HypervolumeTest, WorkedExamples) {
  struct Case {
    const char* name;
    RowMatrix rows;
    std::vector<double> ref;
    double expected;
  };
  // Three rows (1,3), (2,2), (3,1) under (4,4) cover strips of height 1, 2 and 3 over x in [1,4),
  // total 6. Four objectives: 8 + 2 minus an overlap of 1 gives 9. With no rows the result is 0
  // before the reference is checked.
  const Case cases[] = {
      {"no rows", RowMatrix(2), {3, 3}, 0.0},
      {"no rows ignores a NaN reference", RowMatrix(2), {1, kNaN}, 0.0},
      {"no rows ignores an empty reference", RowMatrix(2), {}, 0.0},
      {"one row", make_rows({{1, 2}}, 2), {3, 3}, 2.0},
      {"one row outside", make_rows({{4, 1}}, 2), {3, 3}, 0.0},
      {"three rows, two objectives", make_rows({{1, 3}, {2, 2}, {3, 1}}, 2), {4, 4}, 6.0},
      {"repeated row counts once", make_rows({{1, 2}, {1, 2}}, 2), {3, 3}, 2.0},
      {"three rows, three objectives", make_rows({{0, 1, 1}, {1, 0, 1}, {1, 1, 0}}, 3), {2, 2, 2}, 4.0},
      {"only one row strictly below (3)", make_rows({{1, 1, 1}, {2, 3, 0}, {0, 0, 3}, {3, 3, 3}}, 3),
       {3, 3, 3}, 8.0},
      {"dominated row adds nothing", make_rows({{1, 1, 1}, {2, 2, 2}, {1.5, 1, 1}}, 3), {3, 3, 3}, 8.0},
      {"NaN row ignored", make_rows({{1, 2}, {kNaN, 0}, {0, kNaN}}, 2), {3, 3}, 2.0},
      {"every row NaN", make_rows({{kNaN, 2}, {1, kNaN}}, 2), {3, 3}, 0.0},
      {"one objective", make_rows({{2}, {1}, {5}, {3}}, 1), {4}, 3.0},
      {"four objectives, two rows", make_rows({{0, 0, 0, 1}, {1, 1, 1, 0}}, 4), {2, 2, 2, 2}, 9.0},
      {"infinite reference, finite rows", make_rows({{1, 1}, {0, 2}}, 2), {kInf, kInf}, kInf},
      {"inf reference and inf row share an objective", make_rows({{kInf, 1}}, 2), {kInf, 3}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool assume_pareto : {false, true}) {
      EXPECT_EQ(compute_hypervolume_with(c.rows, c.ref, assume_pareto), c.expected) << assume_pareto;
    }
  }
}

// A box of infinite volume used to give inf - inf = NaN in the closed form for
// two points, in the sweeps and in the exclusive contributions.
TEST(HypervolumeTest, AnInfiniteBoxGivesInfinityNeverNaN) {
  struct Case {
    const char* name;
    RowMatrix rows;
    std::vector<double> ref;
    double expected;
  };
  const Case cases[] = {
      {"two rows", make_rows({{1, 1}, {2, 0}}, 2), {kInf, 3}, kInf},
      {"two objectives", make_rows({{1, 1}, {2, 0}, {0, 2}}, 2), {kInf, 3}, kInf},
      {"three objectives", make_rows({{1, 1, 1}, {2, 0, 2}, {0, 2, 2}, {2, 2, 0}}, 3), {kInf, 3, 3}, kInf},
      {"four objectives", make_rows({{1, 1, 1, 1}, {2, 0, 2, 2}, {0, 2, 2, 2}}, 4), {3, 3, kInf, 3}, kInf},
      {"five objectives", make_rows({{1, 1, 1, 1, 1}, {2, 0, 2, 2, 2}, {0, 2, 2, 2, 2}}, 5),
       {3, 3, 3, 3, kInf}, kInf},
      {"minus infinity in a row", make_rows({{1, 1, 1}, {-kInf, 2, 2}, {2, 2, 0}}, 3), {3, 3, 3}, kInf},
      // Rows outside in a finite objective have empty boxes: still finite.
      {"infinite side but empty boxes", make_rows({{1, 5, 1}, {2, 4, 0}, {0, 6, 2}}, 3), {kInf, 3, 3}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool assume_pareto : {false, true}) {
      EXPECT_EQ(compute_hypervolume_with(c.rows, c.ref, assume_pareto), c.expected);
    }
  }
}

TEST(HypervolumeTest, BadReferencePointsAreBrokenInvariants) {
  const RowMatrix rows = make_rows({{1, 2, 3}}, 3);
  // The messages name the first NaN index (1, though 2 is NaN too) and the row length against the
  // reference length.
  EXPECT_EQ(broken_invariant_text([&] { (void)compute_hypervolume_with(rows, {}, false); }),
            "reference_point must be non-empty");
  const std::vector<double> nan_at_1{4, kNaN, kNaN};
  EXPECT_EQ(broken_invariant_text([&] { (void)compute_hypervolume_with(rows, nan_at_1, false); }),
            "reference_point[1] is NaN");
  const std::vector<double> short_ref{4, 4};
  EXPECT_EQ(broken_invariant_text([&] { (void)compute_hypervolume_with(rows, short_ref, true); }),
            "dim mismatch: loss_vals[0].len() == 3, expected 2");
}

TEST(Hypervolume3dSortedTest, SweepsListedRowsInOrder) {
  const RowMatrix rows = make_rows({{0, 1, 1}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}, {0, 1, 1}}, 3);
  const std::vector<double> ref{2, 2, 2};
  // An empty index list gives 0, and row (1, 1, 1) alone under (2, 2, 2) gives a unit cube.
  EXPECT_EQ(compute_hypervolume_3d_sorted(rows, {}, ref), 0.0);
  std::vector<std::size_t> one{3};
  EXPECT_EQ(compute_hypervolume_3d_sorted(rows, one, ref), 1.0);
  // Dominated and repeated rows are allowed in the list.
  std::vector<std::size_t> all{0, 1, 2, 3, 4};
  // The list is lex-sorted first; the unit cube and the repeated row lie inside the first three
  // boxes, so the volume stays 4.
  lex_sort_indices(rows, all);
  EXPECT_EQ(compute_hypervolume_3d_sorted(rows, all, ref), 4.0);
}

TEST(HypervolumeTest, MatchesTheExactGridOnRandomSets) {
  std::mt19937_64 gen(3);
  for (std::size_t d = 1; d <= 5; ++d) {
    for (int trial = 0; trial < 60; ++trial) {
      // n cycles through 1 to 25 for d <= 3, 1 to 14 for d = 4 and 1 to 9 for d = 5.
      const std::size_t n = 1 + static_cast<std::size_t>(trial) % (d <= 3 ? 25 : d == 4 ? 14 : 9);
      const int grid = trial % 3 == 0 ? 4 : 0;  // ties, duplicates, shared coordinates
      // trial % 3 == 2 draws a sphere front; the other trials draw random rows, snapped with grid
      // 4 when trial % 3 == 0.
      const RowMatrix rows = trial % 3 == 2 ? random_sphere_front(gen, n, d) : random_rows(gen, n, d, grid);
      std::vector<double> ref(d);
      std::uniform_real_distribution<double> u(0.5, 1.2);  // some rows fall outside
      for (auto& r : ref) r = u(gen);
      const double want = grid_hypervolume(rows, ref);
      for (bool assume_pareto : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "d=" << d << " n=" << n << " trial=" << trial
                                          << " assume_pareto=" << assume_pareto);
        expect_close(compute_hypervolume_with(rows, ref, assume_pareto), want, 1e-12);
      }
    }
  }
}

TEST(HypervolumeTest, FrontsWithoutDominatedRowsMatchTheGrid) {
  // Larger non-dominated fronts stress the staircase updates of the sweeps.
  std::mt19937_64 gen(8);
  for (auto [d, n] : {std::pair{2, 200}, {3, 60}, {4, 20}, {5, 9}}) {
    SCOPED_TRACE(::testing::Message() << "d=" << d << " n=" << n);
    const RowMatrix rows = random_sphere_front(gen, static_cast<std::size_t>(n), static_cast<std::size_t>(d));
    const std::vector<double> ref(static_cast<std::size_t>(d), 1.1);
    expect_close(compute_hypervolume_with(rows, ref, true), grid_hypervolume(rows, ref), 1e-12);
  }
}

TEST(HypervolumeTest, MatchesIndependentGoldenValues) {
  std::ifstream in(std::string(VOLMERA_TEST_DATA_DIR) + "/multi_objective_golden.txt");
  ASSERT_TRUE(in) << "missing golden file";
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    std::istringstream head(line);
    std::string kind;
    std::size_t d = 0;
    std::size_t n = 0;
    // Each record header holds kind, d, n and the volume; for "hv" records the next line is the
    // reference and the following n lines the rows, while other lines are skipped.
    head >> kind >> d >> n;
    if (kind != "hv") continue;
    std::string volume_text;
    head >> volume_text;
    const double want = oracle::parse_doubles(volume_text)[0];
    std::getline(in, line);
    const std::vector<double> ref = oracle::parse_doubles(line);
    RowMatrix rows(d);
    for (std::size_t i = 0; i < n; ++i) {
      std::getline(in, line);
      rows.push_row(oracle::parse_doubles(line));
    }
    SCOPED_TRACE(::testing::Message() << "d=" << d << " n=" << n);
    for (bool assume_pareto : {false, true}) expect_close(compute_hypervolume_with(rows, ref, assume_pareto), want, 1e-12);
    ++checked;
  }
  // Requiring exactly 11 records makes a short or changed file fail instead of quietly checking
  // fewer sets.
  EXPECT_EQ(checked, 11);
}

}  // namespace
}  // namespace volmera
