/*
 * Tests non-dominated sorting against independent references. lex_sort_indices orders row
 * positions by a total order on doubles, one coordinate at a time. lex_pareto_mark takes that
 * order and marks which positions survive; it is checked against definition_mark, a brute-force
 * version that assumes the same order. fast_non_dominated_sort_partial assigns front ranks, and
 * n_below limits how many fronts it peels. Its results are checked against worked cases,
 * naive_ranks, expected_partial and a golden file.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "support/multi_objective_oracle.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/multi_objective/nds.hpp"

namespace volmera {
namespace {

using oracle::make_rows;
using oracle::naive_ranks;
using oracle::random_rows;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Ranks = std::vector<std::size_t>;

// The mark as its definition states it: every surviving row removes the later
// rows it covers. The dedicated two- and three-objective paths must agree.
std::vector<std::uint8_t> definition_mark(RowMatrixView rows, const std::vector<std::size_t>& ordered,
                                          bool drop_duplicates) {
  // alive is indexed by position in `ordered`, not by row number. Only earlier survivors can
  // remove later rows, so the result is only meaningful when `ordered` is lexicographically
  // sorted.
  std::vector<std::uint8_t> alive(ordered.size(), 1);
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    if (!alive[i]) continue;
    const auto p = rows.row(ordered[i]);
    for (std::size_t j = i + 1; j < ordered.size(); ++j) {
      const auto q = rows.row(ordered[j]);
      bool less = false;
      bool greater = false;
      for (std::size_t k = 0; k < p.size(); ++k) {
        less = less || q[k] < p[k];
        greater = greater || q[k] > p[k];
      }
      // A later row q is covered when no coordinate is below p's. Example: with p = (1, 1), a copy
      // (1, 1) has less = greater = false, so it is removed only when drop_duplicates is set.
      // Against (2, 0), less is true, so that row stays.
      if (!less && (drop_duplicates || greater)) alive[j] = 0;
    }
  }
  return alive;
}

// Identity order 0..n-1, the starting point that lex_sort_indices reorders in place.
std::vector<std::size_t> all_positions(RowMatrixView rows) {
  std::vector<std::size_t> p(rows.n_rows());
  std::iota(p.begin(), p.end(), std::size_t{0});
  return p;
}

// What the partial sort must give: true ranks for the peeled fronts, one
// catch-all rank for the rest.
Ranks expected_partial(const Ranks& truth, std::size_t n_below) {
  // Peels whole fronts until at least `limit` rows are ranked, then folds every deeper rank into
  // `peeled`. Example with front sizes 3, 4, 2 and 3 and n_below 5: front 0 gives 3 rows, which is
  // fewer than 5. Front 1 brings the total to 7 and sets peeled = 2, so ranks 2 and 3 both become
  // 2.
  const std::size_t limit = std::min(n_below, truth.size());
  // With nothing to peel, the catch-all rank 0 covers every row.
  if (limit == 0) return Ranks(truth.size(), 0);
  std::size_t peeled = 0;
  std::size_t ranked = 0;
  while (ranked < limit) {
    ranked += static_cast<std::size_t>(std::count(truth.begin(), truth.end(), peeled));
    ++peeled;
  }
  Ranks out(truth);
  for (auto& r : out) r = std::min(r, peeled);
  return out;
}

// Expected order, traced: -NaN (7), -inf (6), -1 (5), -0 (4), +0 (2), 1 (1), inf (3), NaN (0). So
// -0 sorts before +0, and the two NaN signs go to opposite ends.
TEST(LexSortIndicesTest, OrdersByTotalOrderValueByValue) {
  const double neg_nan = -kNaN;
  const RowMatrix rows = make_rows({{kNaN}, {1.0}, {0.0}, {kInf}, {-0.0}, {-1.0}, {-kInf}, {neg_nan}}, 1);
  std::vector<std::size_t> order = all_positions(rows);
  lex_sort_indices(rows, order);
  EXPECT_EQ(order, (std::vector<std::size_t>{7, 6, 5, 4, 2, 1, 3, 0}));

  // Ties on the first coordinate fall to the second: (0,-1), (0,9), (1,1), (1,2).
  const RowMatrix pairs = make_rows({{1, 2}, {0, 9}, {1, 1}, {0, -1}}, 2);
  std::vector<std::size_t> order2 = all_positions(pairs);
  lex_sort_indices(pairs, order2);
  EXPECT_EQ(order2, (std::vector<std::size_t>{3, 1, 2, 0}));
}

TEST(LexParetoMarkTest, DuplicatesAreKeptOrDropped) {
  // Padding the same three rows with zeros keeps the expected marks independent of d.
  for (std::size_t d : {2U, 3U, 4U}) {
    SCOPED_TRACE(d);
    // (1, 1), (1, 1), (2, 0), padded with zeros to d objectives.
    RowMatrix rows(d);
    for (auto [a, b] : {std::pair{1.0, 1.0}, {1.0, 1.0}, {2.0, 0.0}}) {
      std::vector<double> row(d, 0.0);
      row[0] = a;
      row[1] = b;
      rows.push_row(row);
    }
    const std::vector<std::size_t> ordered{0, 1, 2};
    std::vector<std::uint8_t> front;
    std::vector<std::uint8_t> scratch;
    // The exact copy at position 1 survives only while duplicates are kept.
    lex_pareto_mark(rows, ordered, front, scratch, false);
    EXPECT_EQ(front, (std::vector<std::uint8_t>{1, 1, 1}));
    lex_pareto_mark(rows, ordered, front, scratch, true);
    EXPECT_EQ(front, (std::vector<std::uint8_t>{1, 0, 1}));
  }
}

TEST(LexParetoMarkTest, SignedZeroQuirkIsTheSameOnEveryPath) {
  // (-0, 5) sorts before (+0, 3) although (+0, 3) dominates it: both stay.
  for (std::size_t d : {2U, 3U, 5U}) {
    SCOPED_TRACE(d);
    RowMatrix rows(d);
    std::vector<double> a(d, 1.0);
    std::vector<double> b(d, 1.0);
    a[0] = -0.0;
    a[1] = 5.0;
    b[0] = 0.0;
    b[1] = 3.0;
    rows.push_row(a);
    rows.push_row(b);
    std::vector<std::size_t> ordered = all_positions(rows);
    // The total order puts -0 first, so the dominated row a precedes b, and nothing later can
    // remove a.
    lex_sort_indices(rows, ordered);
    ASSERT_EQ(ordered, (std::vector<std::size_t>{0, 1}));
    std::vector<std::uint8_t> front;
    std::vector<std::uint8_t> scratch;
    lex_pareto_mark(rows, ordered, front, scratch, true);
    EXPECT_EQ(front, (std::vector<std::uint8_t>{1, 1}));
  }
}

TEST(LexParetoMarkTest, EmptyListIsABrokenInvariant) {
  const RowMatrix rows = make_rows({{1, 2}}, 2);
  std::vector<std::uint8_t> front;
  std::vector<std::uint8_t> scratch;
  // An empty `ordered` list throws rather than returning an empty mark.
  EXPECT_THROW(lex_pareto_mark(rows, {}, front, scratch, false), BrokenInvariant);
}

TEST(LexParetoMarkTest, MatchesTheDefinitionOnRandomTiesAndZeros) {
  std::mt19937_64 gen(11);
  std::vector<std::uint8_t> front;
  std::vector<std::uint8_t> scratch;
  for (std::size_t d : {1U, 2U, 3U, 4U}) {
    for (int trial = 0; trial < 60; ++trial) {
      RowMatrix rows = random_rows(gen, 1 + trial % 40, d, 4);
      // Mix in negative zeros so both zero signs meet in the order and the test.
      std::vector<double> values = rows.values();
      // Every third flattened value, across row boundaries, that equals zero becomes -0. Such
      // values compare equal to +0 but sort before it.
      for (std::size_t i = 0; i < values.size(); i += 3) {
        if (values[i] == 0.0) values[i] = -0.0;
      }
      // Rebuilt from the edited values so the matrix actually carries the negative zeros.
      rows = RowMatrix(values, rows.n_rows(), d);
      std::vector<std::size_t> ordered = all_positions(rows);
      lex_sort_indices(rows, ordered);
      for (bool drop : {false, true}) {
        SCOPED_TRACE(testing::Message() << "d=" << d << " trial=" << trial << " drop=" << drop);
        lex_pareto_mark(rows, ordered, front, scratch, drop);
        EXPECT_EQ(front, definition_mark(rows, ordered, drop));
      }
    }
  }
}

TEST(FastNonDominatedSortTest, WorkedExamples) {
  struct Case {
    const char* name;
    RowMatrix rows;
    std::size_t n_below;
    Ranks expected;
  };
  // Three fronts per objective count: rows (i + f, 10 - i + f, f) for front f.
  const Case cases[] = {
      {"empty", RowMatrix(2), 3, {}},
      {"single row", make_rows({{4, 2, 1}}, 3), 1, {0}},
      {"two objectives", make_rows({{1, 5}, {1, 6}, {2, 5}}, 2), 3, {0, 1, 1}},
      {"two objectives, n_below 0 is still exact", make_rows({{1, 5}, {1, 6}, {2, 5}}, 2), 0, {0, 1, 1}},
      {"three objectives, n_below 0", make_rows({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, 3), 0, {0, 0, 0}},
      {"three objectives, exact chain", make_rows({{3, 3, 3}, {1, 1, 1}, {2, 2, 2}}, 3), 3, {2, 0, 1}},
      {"equal rows share a rank (2)", make_rows({{2, 2}, {1, 3}, {2, 2}, {3, 3}}, 2), 4, {0, 0, 0, 1}},
      {"equal rows share a rank (3)", make_rows({{2, 2, 2}, {1, 3, 3}, {2, 2, 2}, {3, 3, 3}}, 3), 4,
       {0, 0, 0, 1}},
      {"NaN row after rank 2", make_rows({{1, 1, 1}, {kNaN, 0, 0}, {2, 2, 2}, {3, 3, 3}}, 3), 4,
       {0, 3, 1, 2}},
      {"NaN row after rank 2 (two objectives)", make_rows({{1, 1}, {0, kNaN}, {2, 2}, {3, 3}}, 2), 4,
       {0, 3, 1, 2}},
      {"every row NaN", make_rows({{kNaN, 1}, {2, kNaN}}, 2), 2, {0, 0}},
      {"infinities are ordinary values", make_rows({{-kInf, 5, 5}, {0, 0, kInf}, {1, 1, 1}}, 3), 3,
       {0, 0, 0}},
  };
  // The cases contrast two and three objectives. With two objectives the ranks are exact even when
  // n_below is 0. With three, n_below 0 leaves every row at rank 0. A row containing NaN gets the
  // rank after the worst finite one (3 after 0..2). If every row has a NaN, all share rank 0.
  // Infinities compare like any other number, so the three mutually non-dominating rows all get
  // rank 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fast_non_dominated_sort_partial(c.rows, c.n_below), c.expected);
  }
}

TEST(FastNonDominatedSortTest, PeelingStopsOnceEnoughRowsAreRanked) {
  // True fronts of sizes 3, 4, 2 and 3.
  RowMatrix rows(3);
  Ranks truth;
  const std::size_t sizes[] = {3, 4, 2, 3};
  for (std::size_t f = 0; f < 4; ++f) {
    for (std::size_t i = 0; i < sizes[f]; ++i) {
      const double fd = static_cast<double>(f);
      const double id = static_cast<double>(i);
      const std::vector<double> row{id + fd, 10.0 - id + fd, fd};
      rows.push_row(row);
      truth.push_back(f);
    }
  }
  ASSERT_EQ(naive_ranks(rows), truth);
  // n_below 5 needs fronts 0 and 1 (7 rows), so the last two fronts collapse to 2. With n_below 3,
  // front 0 alone reaches 3, and every other row collapses to 1.
  EXPECT_EQ(fast_non_dominated_sort_partial(rows, 5), (Ranks{0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 2}));
  EXPECT_EQ(fast_non_dominated_sort_partial(rows, 12), truth);
  EXPECT_EQ(fast_non_dominated_sort_partial(rows, 100), truth);
  EXPECT_EQ(fast_non_dominated_sort_partial(rows, 3), (Ranks{0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
}

// Rows arrive as spans, so their lengths can differ. Each row is compared with row 0, and the
// message names both lengths. An empty list of spans returns empty ranks.
TEST(FastNonDominatedSortTest, RaggedRowsAreABrokenInvariant) {
  const std::vector<double> a{1.0, 2.0};
  const std::vector<double> b{1.0, 2.0, 3.0};
  const std::vector<std::span<const double>> rows{a, b};
  try {
    (void)fast_non_dominated_sort_partial(rows, 2);
    FAIL() << "expected BrokenInvariant";
  } catch (const BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "fast_non_dominated_sort_partial: row 1 has length 3 but row 0 has length 2");
  }
  // Equal lengths through the same entry point sort normally.
  const std::vector<std::span<const double>> even{a, a};
  EXPECT_EQ(fast_non_dominated_sort_partial(even, 2), (Ranks{0, 0}));
  EXPECT_TRUE(fast_non_dominated_sort_partial(std::span<const std::span<const double>>{}, 2).empty());
}

TEST(FastNonDominatedSortTest, MatchesPairwiseDominanceOnRandomRows) {
  std::mt19937_64 gen(5);
  for (std::size_t d : {1U, 2U, 3U, 4U, 5U}) {
    for (int trial = 0; trial < 40; ++trial) {
      // Row counts 1 + (7·trial) mod 70 range from 1 to 70 rows.
      const int grid = trial % 2 == 0 ? 5 : 0;  // ties and duplicates on even trials
      const RowMatrix rows = random_rows(gen, 1 + (trial * 7) % 70, d, grid);
      const Ranks truth = naive_ranks(rows);
      // n_below runs over 0, 1, a third of the rows and all rows, covering the catch-all, early
      // stops and a full sort.
      for (std::size_t n_below : {std::size_t{0}, std::size_t{1}, rows.n_rows() / 3, rows.n_rows()}) {
        SCOPED_TRACE(testing::Message() << "d=" << d << " trial=" << trial << " n_below=" << n_below);
        const Ranks got = fast_non_dominated_sort_partial(rows, n_below);
        // Two objectives always yield exact ranks. Other counts yield the peeled form from
        // expected_partial.
        EXPECT_EQ(got, d == 2 ? truth : expected_partial(truth, n_below));
      }
    }
  }
}

TEST(FastNonDominatedSortTest, NanRowsGoLastOnRandomRows) {
  std::mt19937_64 gen(9);
  for (std::size_t d : {2U, 3U}) {
    SCOPED_TRACE(d);
    RowMatrix clean = random_rows(gen, 30, d, 4);
    std::vector<double> values = clean.values();
    std::vector<double> with_nan;
    std::vector<bool> is_nan_row;
    for (std::size_t i = 0; i < clean.n_rows(); ++i) {
      with_nan.insert(with_nan.end(), values.begin() + static_cast<std::ptrdiff_t>(i * d),
                      values.begin() + static_cast<std::ptrdiff_t>((i + 1) * d));
      is_nan_row.push_back(false);
      // After every fourth clean row, a row of 0.5s is inserted with a NaN at coordinate i % d.
      // This gives the NaN coordinate varying positions.
      if (i % 4 == 0) {
        std::vector<double> bad(d, 0.5);
        bad[i % d] = kNaN;
        with_nan.insert(with_nan.end(), bad.begin(), bad.end());
        is_nan_row.push_back(true);
      }
    }
    const RowMatrix rows(with_nan, is_nan_row.size(), d);
    // The clean rows keep the ranks they had without the NaN rows, and every NaN row lands one
    // past the worst of them.
    const Ranks truth = naive_ranks(clean);
    const std::size_t worst = *std::max_element(truth.begin(), truth.end());
    const Ranks got = fast_non_dominated_sort_partial(rows, rows.n_rows());
    // j walks the clean ranks and advances only on non-NaN rows.
    std::size_t j = 0;
    for (std::size_t i = 0; i < rows.n_rows(); ++i) {
      EXPECT_EQ(got[i], is_nan_row[i] ? worst + 1 : truth[j]) << "row " << i;
      if (!is_nan_row[i]) ++j;
    }
  }
}

TEST(FastNonDominatedSortTest, MatchesIndependentGoldenRanks) {
  std::ifstream in(std::string(VOLMERA_TEST_DATA_DIR) + "/multi_objective_golden.txt");
  ASSERT_TRUE(in) << "missing golden file";
  std::string line;
  int checked = 0;
  // Blocks start with a header "rank d n", followed by n lines of row values and one line of
  // ranks. Header lines of any other kind are skipped.
  while (std::getline(in, line)) {
    std::istringstream head(line);
    std::string kind;
    std::size_t d = 0;
    std::size_t n = 0;
    head >> kind >> d >> n;
    if (kind != "rank") continue;
    RowMatrix rows(d);
    for (std::size_t i = 0; i < n; ++i) {
      std::getline(in, line);
      rows.push_row(oracle::parse_doubles(line));
    }
    std::getline(in, line);
    Ranks want;
    for (double r : oracle::parse_doubles(line)) want.push_back(static_cast<std::size_t>(r));
    SCOPED_TRACE(::testing::Message() << "d=" << d << " n=" << n);
    // n_below = n requests the full ranking.
    EXPECT_EQ(fast_non_dominated_sort_partial(rows, n), want);
    ++checked;
  }
  // Exactly five rank blocks must be read, so a truncated file or a missed block fails the test.
  EXPECT_EQ(checked, 5);
}

}  // namespace
}  // namespace volmera
