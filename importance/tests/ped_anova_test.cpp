// PED-ANOVA: settings, grid sizes and grid indices, top-set selection with
// ties, worked divergences, groups and signed zeros, the errors, domains found
// in stored trials, ranking against an independent estimate, and concurrent
// use.
#include "volmera/importance/ped_anova.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/error_matchers.hpp"
#include "support/distributions.hpp"
#include "support/engine_fakes.hpp"
#include "volmera/core/in_memory_storage.hpp"
#include "volmera/core/multi_objective/split.hpp"
#include "volmera/core/parzen_estimator/probability_distributions.hpp"
#include "volmera/core/random_sampler.hpp"
#include "volmera/core/rng.hpp"
#include "volmera/core/study.hpp"

namespace volmera {
namespace {

using test_support::C;
using testing::expect_ok;
using test_support::F;
using test_support::I;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::string kQuantileCondition =
    "condition 0.0 < `target_quantile` < `region_quantile` <= 1.0 must be satisfied";

// Defaults to target quantile 0.1, region quantile 1.0 and local evaluation; expect_ok fails the
// test if these settings are refused.
PedAnovaImportanceEvaluator evaluator(double target_quantile = 0.1, double region_quantile = 1.0,
                                      bool evaluate_on_local = true) {
  return expect_ok(PedAnovaImportanceEvaluator::create(target_quantile, region_quantile, evaluate_on_local));
}

struct Param {
  std::string name;
  Distribution distribution;
  // Storing a distribution with no value gives a trial that records the distribution but lacks the
  // parameter.
  std::optional<double> value;  // none: the distribution is stored without a value
};

// A study in an in-memory storage whose trials the test writes directly.
class StudyFixture {
 public:
  explicit StudyFixture(std::vector<Direction> directions = {Direction::Minimize})
      : storage_(make_shared_storage<InMemoryStorage>()),
        study_(expect_ok(create_study_with_arc("importance", storage_, std::make_shared<RandomSampler>(),
                                               std::move(directions)))) {}

  // Writes the trial straight into storage through the write guard, without the sampler, so tests
  // can store states and values the engine would not produce.
  void add(TrialStateValues state, const std::vector<Param>& params) {
    PersistedTrial t = PersistedTrial::make(0, study_.study_id(), 0);
    t.state = std::move(state);
    for (const Param& p : params) {
      // The distribution is inserted whether or not a value exists.
      if (p.value) t.params.insert_or_assign(p.name, *p.value);
      t.distributions.insert_or_assign(p.name, p.distribution);
    }
    auto guard = storage_->write();
    // An empty guard means the storage lock could not be taken; throwing stops the test before the
    // trial is stored.
    if (!guard) throw std::runtime_error("poisoned");
    if (auto stored = (*guard)->create_new_trial_from_template(study_.study_id(), t); !stored) {
      throw std::runtime_error(stored.error().to_string());
    }
  }
  void add(std::vector<double> values, const std::vector<Param>& params) {
    add(TrialStateValues::complete(std::move(values)), params);
  }

  const Study& study() const { return study_; }
  SharedStorage& storage() { return storage_; }

 private:
  SharedStorage storage_;
  Study study_;
};

// Expects `fn` to abandon the call with a BrokenInvariant.
template <class Fn>
std::string broken_message(Fn&& fn) {
  try {
    fn();
  } catch (const BrokenInvariant& e) {
    return e.what();
  }
  ADD_FAILURE() << "no BrokenInvariant";
  return {};
}

// Only 0 < target < region <= 1 is accepted: equal quantiles, a zero target, a region above 1, a
// negative target and NaN in either value are all refused. An accepted evaluator keeps 50 steps,
// prior weight 1 and minimum group size 2.
TEST(PedAnovaCreateTest, QuantilesMustBeOrderedWithinZeroAndOne) {
  struct Case {
    double target, region;
    bool ok;
  };
  const Case cases[] = {
      {0.1, 1.0, true},   {0.5, 0.6, true},   {0.5, 0.5, false}, {0.0, 1.0, false},
      {0.1, 1.5, false},  {kNaN, 1.0, false}, {0.1, kNaN, false}, {0.6, 0.5, false},
      {-0.1, 0.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.target << " " << c.region);
    auto made = PedAnovaImportanceEvaluator::create(c.target, c.region, false);
    ASSERT_EQ(made.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(made->target_quantile(), c.target);
      EXPECT_EQ(made->region_quantile(), c.region);
      EXPECT_FALSE(made->evaluate_on_local());
      EXPECT_EQ(made->n_steps(), 50u);
      EXPECT_EQ(made->prior_weight(), 1.0);
      EXPECT_EQ(made->min_group_size(), 2u);
    } else {
      EXPECT_EQ(made.error().kind(), ErrorKind::ImportanceEvaluatorError);
      EXPECT_EQ(made.error().message(), kQuantileCondition);
      EXPECT_STREQ(made.error().location().file, "volmera_importance/src/ped_anova");
    }
  }
}

// grid_size(distribution, 50) counts grid points: (high - low) / step + 1, capped at 50 except for
// categoricals, or none where no grid can be built. For example, [0, 10] step 3 gives 0, 3, 6, 9
// (4 points), 0.25 / 0.1 = 2.5 rounds to 3 steps (4 points), and log2 of 1024 is 10 steps (11
// points).
TEST(GridSizeTest, Table) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    Distribution distribution;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {"integer [0, 100] is capped at 50", I(0, 100), 50},
      {"integer [0, 10]", I(0, 10), 11},
      {"integer [0, 10] step 3", I(0, 10, 3), 4},
      {"integer over the whole signed range", I(kMin, kMax), 50},
      {"stepped float [0, 1] step 0.1", F(0.0, 1.0, 0.1), 11},
      {"stepped float rounds halves away from zero", F(0.0, 0.25, 0.1), 4},
      {"float without step", F(0.0, 1.0), 50},
      {"log float without step", F(1e-3, 1.0, std::nullopt, true), 50},
      {"log integer [1, 1024]", I(1, 1024, 1, true), 11},
      {"log integer [1, 2^40] is capped", I(1, std::int64_t{1} << 60, 1, true), 50},
      {"categorical of 3", C(3), 3},
      {"categorical of 200 has no cap", C(200), 200},
      {"single categorical", C(1), std::nullopt},
      {"no choices", C(0), std::nullopt},
      {"integer step 0", I(0, 10, 0), std::nullopt},
      {"integer negative step", I(0, 10, -2), std::nullopt},
      {"reversed integer", I(5, 1), std::nullopt},
      {"reversed float", F(1.0, 0.0), std::nullopt},
      {"float step 0", F(0.0, 1.0, 0.0), std::nullopt},
      {"float NaN step", F(0.0, 1.0, kNaN), std::nullopt},
      {"float NaN bound", F(kNaN, 1.0), std::nullopt},
      {"log float from 0", F(0.0, 1.0, std::nullopt, true), std::nullopt},
      {"log integer from 0", I(0, 10, 1, true), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(grid_size(c.distribution, 50), c.expected);
  }
}

// The observed grid indices of an estimator (its kernel means before the
// prior's) and their weights (the counts).
struct Observed {
  std::vector<double> indices;
  std::vector<double> weights;
};

// The estimator's mixture holds one component per distinct observed grid index followed by the
// prior.
Observed observed(const GridEstimator& grid) {
  const MixtureOfProductDistribution& mixture = grid.estimator.mixture();
  // The last component is the prior, so the observed kernels are the first n.
  const std::size_t n = mixture.component_count() - 1;
  Observed out;
  const auto& kernels = mixture.distributions().at(0);
  // Only numeric kernels expose means; for a categorical domain the indices stay empty and only
  // the weights are read.
  if (const auto* numeric = std::get_if<DiscreteTruncNormDistributions>(&kernels)) {
    out.indices.assign(numeric->means().begin(), numeric->means().begin() + static_cast<std::ptrdiff_t>(n));
  }
  // Component weights are count / (total + 1) with a prior weight of 1.
  const double prior = std::exp(mixture.log_weights()[n]);
  // Dividing by the prior's weight cancels the shared denominator total + 1. For example, 2/7
  // divided by 1/7 gives back the count 2, and rounding removes floating-point error from exp and
  // log.
  for (std::size_t k = 0; k < n; ++k) out.weights.push_back(std::round(std::exp(mixture.log_weights()[k]) / prior));
  return out;
}

TEST(GridEstimatorTest, ValuesGoToTheNearestGridPointAndHalfwayToTheLowerOne) {
  // [0, 98] has 50 points 0, 2, 4, ...: 3 lies halfway between points 1 and
  // 2, 97 between 48 and 49.
  const GridEstimator grid = build_parzen_estimator_on_grid("x", I(0, 98), std::vector<double>{3.0, 1.0, 4.1, 98.0, 97.0, 3.0},
                                                            50, 1.0);
  EXPECT_EQ(grid.grid_size, 50u);
  const Observed seen = observed(grid);
  EXPECT_EQ(seen.indices, (std::vector<double>{0.0, 1.0, 2.0, 48.0, 49.0}));
  EXPECT_EQ(seen.weights, (std::vector<double>{1.0, 2.0, 1.0, 1.0, 1.0}));
}

TEST(GridEstimatorTest, LogDomainsAreSpacedOnTheLogScale) {
  // log2 grid of [1, 1024]: 11 points, one per power of two.
  const GridEstimator grid =
      build_parzen_estimator_on_grid("x", I(1, 1024, 1, true), std::vector<double>{1.0, 2.0, 32.0, 1024.0}, 50, 1.0);
  EXPECT_EQ(grid.grid_size, 11u);
  // 1, 2, 32 and 1024 are 2^0, 2^1, 2^5 and 2^10, so they take indices 0, 1, 5 and 10.
  EXPECT_EQ(observed(grid).indices, (std::vector<double>{0.0, 1.0, 5.0, 10.0}));
}

TEST(GridEstimatorTest, OutOfRangeValuesClampAndNaNGoesToZero) {
  // Step 0.25 over [0, 1] gives 5 points. -3 clamps to index 0, 7 clamps to index 4 and NaN also
  // goes to 0, so index 0 is counted twice.
  const GridEstimator grid =
      build_parzen_estimator_on_grid("x", F(0.0, 1.0, 0.25), std::vector<double>{-3.0, 7.0, kNaN}, 50, 1.0);
  EXPECT_EQ(grid.grid_size, 5u);
  EXPECT_EQ(observed(grid).indices, (std::vector<double>{0.0, 4.0}));
  EXPECT_EQ(observed(grid).weights, (std::vector<double>{2.0, 1.0}));
}

TEST(GridEstimatorTest, CategoricalIndexBeyondTheChoicesIsABrokenInvariant) {
  const GridEstimator grid = build_parzen_estimator_on_grid("c", C(3), std::vector<double>{0.0, 2.0}, 50, 1.0);
  EXPECT_EQ(grid.grid_size, 3u);
  // Index 3 equals the number of choices, one past the last valid index 2; this direct call
  // rejects it as a broken invariant rather than an ordinary error.
  EXPECT_EQ(broken_message([] { (void)build_parzen_estimator_on_grid("c", C(3), std::vector<double>{3.0}, 50, 1.0); }),
            "choice index 3 out of range for 3 choices");
}

// Trial i gets id and number i, so the indices returned by get_top_quantile_trials are positions
// in this vector.
std::vector<PersistedTrial> scored_trials(const std::vector<std::vector<double>>& values) {
  std::vector<PersistedTrial> out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PersistedTrial t = PersistedTrial::make(static_cast<TrialId>(i), 0, static_cast<TrialNumber>(i));
    t.state = TrialStateValues::complete(values[i]);
    out.push_back(std::move(t));
  }
  return out;
}

TEST(TopQuantileTest, TiesWithTheLastSelectedScoreAreIncluded) {
  // 25 trials, quantile 0.1: k = 3; the 3rd and 4th best are equal.
  std::vector<std::vector<double>> values;
  // Scores count down from 100 so that only the four overridden trials are near the top.
  for (int i = 0; i < 25; ++i) values.push_back({static_cast<double>(100 - i)});
  values[5] = {0.0};
  values[9] = {1.0};
  values[13] = {2.0};
  values[20] = {2.0};
  const std::vector<PersistedTrial> trials = scored_trials(values);
  const std::vector<Direction> minimize{Direction::Minimize};
  // Trials 5, 9 and 13 fill k = 3; trial 20 ties with trial 13's score of 2 and is kept as well.
  // The result is ascending positions, not rank order.
  EXPECT_EQ(PedAnovaImportanceEvaluator::get_top_quantile_trials(minimize, trials, std::nullopt, 0.1),
            (std::vector<std::size_t>{5, 9, 13, 20}));
  // Quantile 1 keeps every trial in order.
  const auto all = PedAnovaImportanceEvaluator::get_top_quantile_trials(minimize, trials, std::nullopt, 1.0);
  EXPECT_EQ(all.size(), 25u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}

TEST(TopQuantileTest, MaximisedObjectivesAndTargets) {
  const std::vector<PersistedTrial> trials = scored_trials({{1.0}, {5.0}, {3.0}, {4.0}});
  // Maximising with k = ceil(0.5 × 4) = 2 picks 5.0 and 4.0, at positions 1 and 3.
  EXPECT_EQ(PedAnovaImportanceEvaluator::get_top_quantile_trials(std::vector{Direction::Maximize}, trials,
                                                                 std::nullopt, 0.5),
            (std::vector<std::size_t>{1, 3}));
  // A target decides alone, smaller being better, whatever the direction.
  const std::vector<double> target{0.5, 0.1, 0.2, 0.9};
  // With the target, 0.1 and 0.2 are the two smallest, at positions 1 and 2; the objective values
  // play no part.
  EXPECT_EQ(PedAnovaImportanceEvaluator::get_top_quantile_trials(std::vector{Direction::Maximize}, trials,
                                                                 std::span<const double>(target), 0.5),
            (std::vector<std::size_t>{1, 2}));
}

TEST(TopQuantileTest, NegativeZeroTiesWithPositiveZero) {
  // The selected score is -0.0 (first under the total order); +0.0 <= -0.0.
  const std::vector<PersistedTrial> trials = scored_trials({{1.0}, {0.0}, {-0.0}, {2.0}});
  // k = ceil(0.25 × 4) = 1, yet both zeros come back because of the tie.
  EXPECT_EQ(PedAnovaImportanceEvaluator::get_top_quantile_trials(std::vector{Direction::Minimize}, trials,
                                                                 std::nullopt, 0.25),
            (std::vector<std::size_t>{1, 2}));
}

TEST(TopQuantileTest, SeveralObjectivesUseTheNonDominatedCut) {
  const std::vector<std::vector<double>> values{{1.0, 4.0}, {2.0, 2.0}, {4.0, 1.0}, {3.0, 3.0}, {5.0, 5.0}, {4.0, 4.0}};
  const std::vector<PersistedTrial> trials = scored_trials(values);
  const std::vector<Direction> directions{Direction::Minimize, Direction::Minimize};
  // ceil(0.5 × 6) = 3: the first front exactly.
  auto top = PedAnovaImportanceEvaluator::get_top_quantile_trials(directions, trials, std::nullopt, 0.5);
  // Sorting first because the order within a front is not part of the expectation.
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::size_t>{0, 1, 2}));
  // Maximising both turns the order around.
  auto worst = PedAnovaImportanceEvaluator::get_top_quantile_trials(
      std::vector{Direction::Maximize, Direction::Maximize}, trials, std::nullopt, 0.1);
  EXPECT_EQ(worst, (std::vector<std::size_t>{4}));
}

// Ten trials of one categorical parameter c of two choices: choice 0 for the
// objective values 0..4, choice 1 for 5..9.
StudyFixture categorical_study() {
  StudyFixture f;
  for (int i = 0; i < 10; ++i) f.add({static_cast<double>(i)}, {{"c", C(2), i < 5 ? 0.0 : 1.0}});
  return f;
}

TEST(PedAnovaEvaluateTest, WorkedDivergences) {
  // The top set is the one best trial (choice 0); its estimator puts
  // 1/2 × 3/4 + 1/2 × 1/2 = 5/8 on choice 0. Over all ten trials the local
  // estimator is uniform, like the global reference: D = 2 × 1/2 × (1/4)².
  // With region 0.5 (the five trials of choice 0) the local estimator puts
  // 17/24 on choice 0: D = (2/24)² / (17/24) + (2/24)² / (7/24).
  struct Case {
    double region;
    bool local;
    double expected;
  };
  const double s_half = 1.0 / 5.0;
  // Each expected value is D scaled by the square of target_quantile / region_quantile, as the
  // cases encode: (0.1 / 1.0)² = 0.01, and s_half² = (0.1 / 0.5)². The global case with region 0.5
  // keeps the uniform reference, and so the same D of 0.0625.
  const Case cases[] = {
      {1.0, true, 0.01 * 0.0625},
      {1.0, false, 0.01 * 0.0625},
      {0.5, true, s_half * s_half * (4.0 / 408.0 + 4.0 / 168.0)},
      {0.5, false, s_half * s_half * 0.0625},
  };
  StudyFixture f = categorical_study();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.region << (c.local ? " local" : " global"));
    const Importances out = expect_ok(evaluator(0.1, c.region, c.local).evaluate_with(f.study(), std::nullopt, {}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out.at("c"), c.expected, 1e-10);
  }
}

TEST(PedAnovaEvaluateTest, TargetReplacesTheObjective) {
  // Reversing the objective puts choice 1 on top: by symmetry the same value.
  StudyFixture f = categorical_study();
  std::vector<TrialId> called;
  const ImportanceTarget reversed = [&](const PersistedTrial& t) {
    called.push_back(t.trial_id);
    // Negating the objective makes trial 9 (choice 1) the best, which mirrors the minimised study.
    return -t.state.values()[0];
  };
  const Importances out = expect_ok(evaluator().evaluate_with(f.study(), std::nullopt, reversed));
  EXPECT_NEAR(out.at("c"), 0.01 * 0.0625, 1e-10);
  // Once per completed trial, while the trials are read.
  EXPECT_EQ(called.size(), 10u);
}

TEST(PedAnovaEvaluateTest, NoOrOneUsableTrial) {
  StudyFixture f;
  // An empty study with no parameter list gives an empty result, not an error.
  EXPECT_TRUE(expect_ok(evaluator().evaluate_with(f.study(), std::nullopt, {})).empty());
  auto missing = evaluator().evaluate_with(f.study(), std::vector<std::string>{"x", "y\"", "x"}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::ImportanceEvaluatorError);
  // Missing names are listed in the order given, duplicates included, with quotes escaped inside
  // the brackets.
  EXPECT_EQ(missing.error().message(),
            "Study must contain at least one completed trial for each specified parameter. Missing parameters: "
            "[\"x\", \"y\\\"\", \"x\"].");

  f.add({1.0}, {{"x", F(0, 1), 0.5}, {"y", I(0, 3), 2.0}});
  // A failed trial and a completed trial with a NaN value are both filtered out, leaving one
  // usable trial.
  f.add(TrialStateValues::fail(), {{"z", F(0, 1), 0.5}});
  f.add({kNaN}, {{"z", F(0, 1), 0.5}});
  const Importances one = expect_ok(evaluator().evaluate_with(f.study(), std::nullopt, {}));
  EXPECT_EQ(one, (Importances{{"x", 0.0}, {"y", 0.0}}));
  // The positive sign separates this case from the -0.0 given when no group has enough trials.
  EXPECT_FALSE(std::signbit(one.at("x")));
  // z is only in trials that are not usable.
  auto z = evaluator().evaluate_with(f.study(), std::vector<std::string>{"y", "z"}, {});
  ASSERT_FALSE(z.has_value());
  EXPECT_EQ(z.error().message(),
            "Study must contain at least one completed trial for each specified parameter. Missing parameters: "
            "[\"z\"].");
}

TEST(PedAnovaEvaluateTest, GroupsAndSignedZeros) {
  StudyFixture f;
  for (int i = 0; i < 20; ++i) {
    const double x = i / 20.0;
    std::vector<Param> params{
        {"x", F(0, 1), x},
        // Single-valued in its one group: contributes +0.0.
        {"fixed", F(0.5, 0.5), 0.5},
    };
    // Every group of "rare" has one trial: nothing is counted, -0.0.
    params.push_back({"rare", F(0, 1.0 + i), 0.5});
    // "some": only even trials have it; the odd ones form a group that lacks it.
    if (i % 2 == 0) params.push_back({"some", F(0, 1), x});
    // "split": two distributions, each group of ten.
    params.push_back({"split", i < 10 ? F(0, 1) : F(0, 2), x});
    f.add({x}, params);
  }
  const Importances out = expect_ok(evaluator().evaluate_with(f.study(), std::nullopt, {}));
  EXPECT_EQ(out.at("fixed"), 0.0);
  EXPECT_FALSE(std::signbit(out.at("fixed")));
  EXPECT_EQ(out.at("rare"), 0.0);
  // Every group of "rare" has one trial, below the minimum group size of 2, so the negative zero
  // marks that nothing was counted, unlike the positive zero of "fixed".
  EXPECT_TRUE(std::signbit(out.at("rare")));
  EXPECT_GT(out.at("x"), 0.0);
  // The top set (two best trials) is even and in the first half: "some"
  // counts only its group of ten, and "split" only its first group.
  EXPECT_GT(out.at("some"), 0.0);
  EXPECT_GT(out.at("split"), 0.0);

  // Listed names keep their order and repeat.
  const Importances listed = expect_ok(evaluator().evaluate_with(f.study(), std::vector<std::string>{"x", "x"}, {}));
  // The result is keyed by name, so the repeated "x" gives a single entry equal to its value in
  // the full evaluation.
  EXPECT_EQ(listed, (Importances{{"x", out.at("x")}}));
}

TEST(PedAnovaEvaluateTest, DomainsOutsideTheDataModelContributeNothing) {
  StudyFixture f;
  for (int i = 0; i < 12; ++i) {
    f.add({static_cast<double>(i)}, {
                                        {"zero_step", I(0, 10, 0), static_cast<double>(i % 11)},
                                        {"reversed", F(1.0, 0.0), 0.5},
                                        {"log_from_zero", F(0.0, 1.0, std::nullopt, true), i / 12.0},
                                        {"x", F(0, 12), static_cast<double>(i)},
                                    });
  }
  // All three domains have no grid (a zero step, reversed bounds and a log scale from 0), and each
  // is reported as +0.0 instead of being left out or causing an error.
  const Importances out = expect_ok(evaluator().evaluate_with(f.study(), std::nullopt, {}));
  for (const char* name : {"zero_step", "reversed", "log_from_zero"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(out.at(name), 0.0);
    EXPECT_FALSE(std::signbit(out.at(name)));
  }
  EXPECT_GT(out.at("x"), 0.0);
}

// Trials come from storage, where another tool may have written values the
// engine never makes: each gives an ordinary error or is left out, never a
// broken invariant.
TEST(PedAnovaEvaluateTest, StoredValuesOutsideTheDataModel) {
  const double inf = std::numeric_limits<double>::infinity();
  // Ten trials on "x" and "c" (three choices); the best one holds `c`.
  const auto study_with = [](std::optional<double> c) {
    auto f = std::make_unique<StudyFixture>();
    for (int i = 0; i < 10; ++i) {
      const double x = i / 10.0;
      f->add({x}, {{"x", F(0, 1), x}, {"c", C(3), i == 0 ? c : std::optional<double>(i % 3)}});
    }
    return f;
  };
  const ImportanceTarget by_x = [](const PersistedTrial& t) { return t.params.at("x"); };
  using Params = std::optional<std::vector<std::string>>;
  const Params only_x = std::vector<std::string>{"x"};
  const Params with_c = std::vector<std::string>{"x", "c"};

  struct Case {
    const char* name;
    double c;
    bool refused;
  };
  const Case cases[] = {
      {"index at the number of choices", 3.0, true},
      {"far beyond", 1e300, true},
      {"infinite", inf, true},
      {"last choice", 2.0, false},
      {"negative, read as the first choice", -1.0, false},
      {"NaN, read as the first choice", kNaN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = study_with(c.c);
    // Only the parameters evaluated are read: every one without a list.
    for (const auto& [params, target] : {std::pair{Params{}, ImportanceTarget{}}, std::pair{with_c, by_x},
                                         std::pair{only_x, ImportanceTarget{}}, std::pair{only_x, by_x}}) {
      SCOPED_TRACE(params ? params->size() : 0);
      auto out = evaluator().evaluate_with(f->study(), params, target);
      // Unlike the direct grid call, an out-of-range index reached through evaluate_with is an
      // ordinary ImportanceEvaluatorError, not a BrokenInvariant.
      if (c.refused && params != only_x) {
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().kind(), ErrorKind::ImportanceEvaluatorError);
        EXPECT_EQ(out.error().message(), "Internal representation of categorical value is out of range");
      } else {
        EXPECT_TRUE(out.has_value()) << out.error().to_string();
      }
    }
  }

  // A distribution stored without a value: the trial lacks the parameter.
  const auto without_value = study_with(std::nullopt);
  StudyFixture lacking;
  for (int i = 0; i < 10; ++i) {
    const double x = i / 10.0;
    std::vector<Param> params{{"x", F(0, 1), x}};
    if (i != 0) params.push_back({"c", C(3), static_cast<double>(i % 3)});
    lacking.add({x}, params);
  }
  // A stored distribution without a value gives the same importances as a trial where `c` is
  // absent altogether.
  EXPECT_EQ(expect_ok(evaluator().evaluate_with(without_value->study(), std::nullopt, {})),
            expect_ok(evaluator().evaluate_with(lacking.study(), std::nullopt, {})));
}

TEST(PedAnovaEvaluateTest, DefaultTargetNeedsDirectionsAndValues) {
  // No directions means no default target; completed trials with no values are otherwise usable.
  StudyFixture no_directions(std::vector<Direction>{});
  no_directions.add(TrialStateValues::complete({}), {{"x", F(0, 1), 0.1}});
  no_directions.add(TrialStateValues::complete({}), {{"x", F(0, 1), 0.2}});
  auto refused = evaluator().evaluate_with(no_directions.study(), std::nullopt, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::ImportanceEvaluatorError);
  EXPECT_EQ(refused.error().message(),
            "The study has no objective directions, so its trials have no default target; pass a target to "
            "evaluate parameter importances.");
  // A target needs neither.
  const ImportanceTarget by_x = [](const PersistedTrial& t) { return t.params.at("x"); };
  EXPECT_TRUE(evaluator().evaluate_with(no_directions.study(), std::nullopt, by_x).has_value());

  StudyFixture two(std::vector{Direction::Minimize, Direction::Maximize});
  two.add({1.0, 2.0}, {{"x", F(0, 1), 0.1}});
  // The second trial holds one value where the study has two objectives, so the default target
  // refuses the study instead of skipping the trial.
  two.add(TrialStateValues::complete({3.0}), {{"x", F(0, 1), 0.2}});
  auto short_values = evaluator().evaluate_with(two.study(), std::nullopt, {});
  ASSERT_FALSE(short_values.has_value());
  EXPECT_EQ(short_values.error().kind(), ErrorKind::ImportanceEvaluatorError);
  EXPECT_EQ(short_values.error().message(),
            "Trial 1 has 1 objective values but the study has 2 objectives; pass a target to evaluate it.");
  EXPECT_TRUE(evaluator().evaluate_with(two.study(), std::nullopt, by_x).has_value());
}

TEST(PedAnovaEvaluateTest, StorageErrors) {
  StudyFixture f;
  f.add({1.0}, {{"x", F(0, 1), 0.1}});
  // A study handle on the same storage with an id the storage does not hold, so reading its trials
  // reports StudyNotFound.
  Study gone("gone", {Direction::Minimize}, f.storage(), std::make_shared<RandomSampler>(), nullptr, 99);
  auto not_found = evaluator().evaluate_with(gone, std::nullopt, {});
  ASSERT_FALSE(not_found.has_value());
  EXPECT_EQ(not_found.error().kind(), ErrorKind::StudyNotFound);

  // A target that evaluates the same study meets the lock its own call holds:
  // the error says so instead of calling the lock poisoned.
  std::optional<Result<Importances>> inner;
  const ImportanceTarget reentrant = [&](const PersistedTrial&) {
    inner = evaluator().evaluate_with(f.study(), std::nullopt, {});
    return 0.0;
  };
  // The outer evaluation still succeeds because the target returns 0.0 whatever the inner call
  // gives.
  ASSERT_TRUE(evaluator().evaluate_with(f.study(), std::nullopt, reentrant).has_value());
  ASSERT_TRUE(inner.has_value());
  ASSERT_FALSE(inner->has_value());
  EXPECT_EQ(inner->error().kind(), ErrorKind::Unexpected);
  EXPECT_EQ(inner->error().message(),
            "Failed to acquire storage guard: " + LockError::held_by_this_thread().to_string());

  // After poisoning, every later read of this storage fails with the poisoned-lock message.
  testing::poison(*f.storage());
  auto poisoned = evaluator().evaluate_with(f.study(), std::nullopt, {});
  ASSERT_FALSE(poisoned.has_value());
  EXPECT_EQ(poisoned.error().kind(), ErrorKind::Unexpected);
  EXPECT_EQ(poisoned.error().message(), "Failed to acquire storage guard: poisoned lock: another task failed inside");
}

TEST(PedAnovaEvaluateTest, SeveralObjectivesKeepTheTopInsideTheRegion) {
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(3);
  StudyFixture f(std::vector{Direction::Minimize, Direction::Maximize});
  for (int i = 0; i < 60; ++i) {
    const double x = rng.uniform_f64(0.0, 1.0);
    const double y = rng.uniform_f64(0.0, 1.0);
    // x moves both objectives the favoured way; y does nothing.
    f.add({x + rng.uniform_f64(0.0, 0.1), -x + rng.uniform_f64(0.0, 0.1)}, {{"x", F(0, 1), x}, {"y", F(0, 1), y}});
  }
  // Region quantile 0.5 with local evaluation, where the top set of several objectives must also
  // fall inside the region.
  const Importances out = expect_ok(evaluator(0.1, 0.5, true).evaluate_with(f.study(), std::nullopt, {}));
  EXPECT_GT(out.at("x"), out.at("y"));
}

// An independent estimate of how much of the objective's variance each
// parameter explains: the variance of the objective's mean over ten bins of
// the parameter, as a share of the total variance.
std::vector<double> binned_variance_shares(const std::vector<std::vector<double>>& xs, const std::vector<double>& ys) {
  // The mean and total sum of squares of y are computed once and shared by every parameter.
  const double mean = std::accumulate(ys.begin(), ys.end(), 0.0) / static_cast<double>(ys.size());
  double total = 0.0;
  for (double y : ys) total += (y - mean) * (y - mean);
  std::vector<double> shares;
  for (std::size_t p = 0; p < xs.front().size(); ++p) {
    std::vector<double> sum(10, 0.0);
    std::vector<double> count(10, 0.0);
    for (std::size_t i = 0; i < ys.size(); ++i) {
      // (x + 1) × 5 maps [-1, 1] onto [0, 10]. For example, x = -0.3 gives 3.5, so bin 3; the min
      // folds x = 1 into bin 9.
      const auto bin = std::min<std::size_t>(static_cast<std::size_t>((xs[i][p] + 1.0) * 5.0), 9);
      sum[bin] += ys[i];
      count[bin] += 1.0;
    }
    double between = 0.0;
    for (std::size_t b = 0; b < 10; ++b) {
      // Empty bins are skipped; each filled bin adds its count times the squared distance of its
      // mean from the overall mean.
      if (count[b] > 0) between += count[b] * std::pow(sum[b] / count[b] - mean, 2);
    }
    shares.push_back(between / total);
  }
  return shares;
}

// Returns parameter indices from the highest score to the lowest.
std::vector<std::size_t> ranking(const std::vector<double>& scores) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  return order;
}

TEST(PedAnovaEvaluateTest, RanksLikeAnIndependentEstimate) {
  // 10·x0² + x1 + 0·x2 over [-1, 1]³: x0 matters most, x2 not at all.
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(seed);
    StudyFixture f;
    std::vector<std::vector<double>> xs;
    std::vector<double> ys;
    for (int i = 0; i < 1000; ++i) {
      std::vector<double> x{rng.uniform_f64(-1, 1), rng.uniform_f64(-1, 1), rng.uniform_f64(-1, 1)};
      const double y = 10.0 * x[0] * x[0] + x[1];
      f.add({y}, {{"x0", F(-1, 1), x[0]}, {"x1", F(-1, 1), x[1]}, {"x2", F(-1, 1), x[2]}});
      xs.push_back(x);
      ys.push_back(y);
    }
    const Importances raw = expect_ok(evaluator().evaluate_with(f.study(), std::nullopt, {}));
    const std::vector<double> ped{raw.at("x0"), raw.at("x1"), raw.at("x2")};
    // x0 contributes 10·x0², far more than x1 on [-1, 1], so both estimates should rank x0, x1,
    // x2.
    EXPECT_EQ(ranking(ped), ranking(binned_variance_shares(xs, ys)));
    EXPECT_EQ(ranking(ped), (std::vector<std::size_t>{0, 1, 2}));
    const Importances shares = normalize_importances(raw);
    // Normalising gives shares that sum to 1 whenever the raw sum is not zero.
    EXPECT_NEAR(shares.at("x0") + shares.at("x1") + shares.at("x2"), 1.0, 1e-12);
  }
}

TEST(PedAnovaEvaluateTest, ConcurrentEvaluationsAgree) {
  StudyFixture f = categorical_study();
  const PedAnovaImportanceEvaluator shared = evaluator();
  constexpr int kThreads = 4;
  // The barrier releases all four threads at once, so the evaluations overlap on the one shared
  // evaluator and study.
  std::barrier start(kThreads);
  std::vector<Importances> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < 20; ++round) {
        // Each thread writes only its own slot of `results`, so the threads never write the same
        // element.
        results[t] = expect_ok(shared.evaluate_with(f.study(), std::nullopt, {}));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Importances& r : results) EXPECT_EQ(r, results.front());
}

}  // namespace
}  // namespace volmera
