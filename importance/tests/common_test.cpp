// What importance evaluators share: the default target, the usable-trial
// filter and the normalisation of a result.
#include "volmera/importance/common.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace volmera {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a trial in study 0 whose id and number both equal `id`, so slot order and id order agree
// in the filter tests below.
PersistedTrial trial_with(TrialId id, TrialStateValues state) {
  PersistedTrial t = PersistedTrial::make(id, 0, id);
  t.state = std::move(state);
  return t;
}

// normalize_importances divides each entry by the sum of all entries: 1 and 3 sum to 4, giving
// 0.25 and 0.75. A zero sum instead gives each of the n entries 1/n.
TEST(NormalizeImportancesTest, Table) {
  struct Case {
    const char* name;
    Importances input;
    Importances expected;
  };
  const Case cases[] = {
      {"shares of the sum", {{"a", 1.0}, {"b", 3.0}}, {{"a", 0.25}, {"b", 0.75}}},
      {"a zero sum splits evenly", {{"a", 0.0}, {"b", 0.0}}, {{"a", 0.5}, {"b", 0.5}}},
      {"a negative zero is a zero sum", {{"a", -0.0}}, {{"a", 1.0}}},
      {"empty stays empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_importances(c.input), c.expected);
  }
}

// NaN plus 1 is a NaN sum, which is not treated as zero: every entry is divided by it and becomes
// NaN, not an even split.
TEST(NormalizeImportancesTest, NaNSumDividesEveryEntry) {
  const Importances out = normalize_importances({{"a", kNaN}, {"b", 1.0}});
  EXPECT_TRUE(std::isnan(out.at("a")));
  EXPECT_TRUE(std::isnan(out.at("b")));
}

TEST(DefaultTargetTest, FirstValueOfACompletedTrial) {
  // Only the first objective value is the target; the second value, -1.0, is ignored.
  EXPECT_EQ(default_target(trial_with(0, TrialStateValues::complete({2.5, -1.0}))), 2.5);
}

TEST(DefaultTargetTest, OtherTrialsAreBrokenInvariants) {
  try {
    (void)default_target(trial_with(0, TrialStateValues::running()));
    ADD_FAILURE() << "no BrokenInvariant";
  } catch (const BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "internal error: entered unreachable code: Only completed trials should be evaluated.");
  }
  // A completed trial with no values is rejected too, because there is no first value to return.
  EXPECT_THROW((void)default_target(trial_with(0, TrialStateValues::complete({}))), BrokenInvariant);
}

// Each slot covers one case of the filter: a value, an empty slot, a running trial, NaN, an
// infinity in the second value, no values, a pruned trial, and another value.
class FilteredTrialsTest : public ::testing::Test {
 protected:
  // Slot 1 is empty (a discarded trial).
  std::vector<std::optional<PersistedTrial>> slots{
      trial_with(0, TrialStateValues::complete({1.0})),
      std::nullopt,
      trial_with(2, TrialStateValues::running()),
      trial_with(3, TrialStateValues::complete({kNaN})),
      trial_with(4, TrialStateValues::complete({2.0, kInf})),
      trial_with(5, TrialStateValues::complete({})),
      trial_with(6, TrialStateValues::pruned()),
      trial_with(7, TrialStateValues::complete({3.0})),
  };

  static std::vector<TrialId> ids(const std::vector<PersistedTrial>& trials) {
    std::vector<TrialId> out;
    for (const PersistedTrial& t : trials) out.push_back(t.trial_id);
    return out;
  }
};

TEST_F(FilteredTrialsTest, WithoutTargetKeepsCompletedTrialsWithFiniteValues) {
  // A completed trial without any value passes: nothing in it is not finite.
  EXPECT_EQ(ids(get_filtered_trials(slots, {})), (std::vector<TrialId>{0, 5, 7}));
}

// The target replaces the objective check: it decides finiteness alone, and its results come back
// through `values` in the same order as the kept trials.
TEST_F(FilteredTrialsTest, WithTargetCallsItOncePerCompletedTrialAndKeepsFiniteOnes) {
  std::vector<TrialId> called;
  const ImportanceTarget target = [&](const PersistedTrial& t) {
    called.push_back(t.trial_id);
    // Trial 7's target is not finite; trial 3's NaN objective does not matter.
    return t.trial_id == 7 ? kInf : static_cast<double>(t.trial_id) * 10.0;
  };
  std::vector<double> values;
  EXPECT_EQ(ids(get_filtered_trials(slots, target, &values)), (std::vector<TrialId>{0, 3, 4, 5}));
  // Trial 7 appears here but not among the kept trials: the target is called before its result is
  // checked, and non-completed or empty slots are never passed to it.
  EXPECT_EQ(called, (std::vector<TrialId>{0, 3, 4, 5, 7}));
  EXPECT_EQ(values, (std::vector<double>{0.0, 30.0, 40.0, 50.0}));
}

}  // namespace
}  // namespace volmera
