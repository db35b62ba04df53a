/*
 * Exercises StudyCache, which keeps the latest accepted distribution per parameter name and a
 * joint search space built from trial slots. The joint space is the set of names whose
 * distributions are equal in every complete trial. Tests build slots with the helpers below, then
 * call update again as slots change or grow. joint_search_space stays empty until a complete trial
 * is seen and keeps single-valued entries. get_joint_search_space returns a plain space without
 * them. The tests pin down which slots update reads again and which it treats as final.
 */
#include "support/error_matchers.hpp"
#include "volmera/core/study_cache.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace volmera {
namespace {

using Slots = std::vector<std::optional<PersistedTrial>>;

// Each distribution gets a parameter value of 0.0, so the params and distributions maps always
// share their keys.
PersistedTrial trial(TrialNumber number, TrialStateValues state, std::map<std::string, Distribution> distributions) {
  PersistedTrial out = PersistedTrial::make(number, 0, number);
  out.state = std::move(state);
  for (const auto& [name, distribution] : distributions) out.params.emplace(name, 0.0);
  out.distributions = std::move(distributions);
  return out;
}

PersistedTrial complete(TrialNumber number, std::map<std::string, Distribution> distributions) {
  return trial(number, TrialStateValues::complete({1.0}), std::move(distributions));
}

PersistedTrial running(TrialNumber number, std::map<std::string, Distribution> distributions = {}) {
  return trial(number, TrialStateValues::running(), std::move(distributions));
}

const Distribution kUnit = Distribution::make_float(0, 1);
const Distribution kWide = Distribution::make_float(0, 2);
const Distribution kInt = Distribution::make_int(0, 10);

TEST(StudyCacheTest, RecordedDistributionsFollowTheLatestCompatibleOne) {
  StudyCache cache;
  // With nothing recorded for "x", any distribution is accepted.
  EXPECT_TRUE(cache.check_distribution("x", Distribution::make_categorical(2)).has_value());
  cache.record_distribution("x", kUnit);
  // A float with other bounds is compatible with a recorded float, and recording it replaces the
  // earlier one.
  EXPECT_TRUE(cache.check_distribution("x", kWide).has_value());
  cache.record_distribution("x", kWide);
  EXPECT_EQ(cache.distributions().at("x"), kWide);

  struct Case {
    const char* name;
    Distribution distribution;
  };
  const Case refused[] = {
      {"int", kInt},
      {"log float", Distribution::make_float(0.1, 1, std::nullopt, true)},
      {"categorical", Distribution::make_categorical(2)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const Status status = cache.check_distribution("x", c.distribution);
    ASSERT_ERROR_KIND(status, ErrorKind::IncompatibleDistribution);
  }
  // Refused checks leave the recorded distribution untouched.
  EXPECT_EQ(cache.distributions().at("x"), kWide);
  // Other names are independent.
  EXPECT_TRUE(cache.check_distribution("y", kInt).has_value());
}

TEST(StudyCacheTest, EmptyUntilTheFirstCompleteTrial) {
  StudyCache cache;
  cache.update(Slots{});
  EXPECT_FALSE(cache.joint_search_space().has_value());
  EXPECT_TRUE(cache.get_joint_search_space().empty());

  Slots slots;
  slots.push_back(running(0, {{"x", kUnit}}));
  slots.push_back(trial(1, TrialStateValues::pruned(), {{"x", kUnit}}));
  slots.push_back(std::nullopt);
  cache.update(slots);
  EXPECT_FALSE(cache.joint_search_space().has_value());

  // A complete trial with no parameters makes the space present but empty, unlike the absent space
  // before it.
  slots.push_back(complete(3, {}));
  cache.update(slots);
  ASSERT_TRUE(cache.joint_search_space().has_value());
  EXPECT_TRUE(cache.joint_search_space()->empty());
}

TEST(StudyCacheTest, IntersectsNamesAndEqualDistributions) {
  struct Case {
    const char* name;
    std::vector<std::map<std::string, Distribution>> trials;
    SearchSpace expected;
  };
  // A trial without parameters clears the space, since every name is missing from it. 0.0 and -0.0
  // compare equal, and the first trial's distribution is kept. A NaN bound never compares equal,
  // so "q" is dropped even with a single trial.
  const Case cases[] = {
      {"one trial", {{{"x", kUnit}, {"n", kInt}}}, {{"x", kUnit}, {"n", kInt}}},
      {"other bounds drop the name", {{{"x", kUnit}}, {{"x", kWide}}}, {}},
      {"missing name is dropped", {{{"x", kUnit}, {"n", kInt}}, {{"x", kUnit}}}, {{"x", kUnit}}},
      {"no parameters empties", {{{"x", kUnit}}, {}, {{"x", kUnit}}}, {}},
      {"equal steps kept",
       {{{"s", Distribution::make_float(0, 1, 0.25)}}, {{"s", Distribution::make_float(0, 1, 0.25)}}},
       {{"s", Distribution::make_float(0, 1, 0.25)}}},
      {"step against no step",
       {{{"s", Distribution::make_float(0, 1, 0.25)}}, {{"s", Distribution::make_float(0, 1)}}},
       {}},
      {"signed zero bounds are equal",
       {{{"z", Distribution::make_float(0.0, 1)}}, {{"z", Distribution::make_float(-0.0, 1)}}},
       {{"z", Distribution::make_float(0.0, 1)}}},
      {"NaN bound never matches",
       {{{"q", Distribution::make_float(std::numeric_limits<double>::quiet_NaN(), 1)}, {"x", kUnit}}},
       {{"x", kUnit}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slots slots;
    for (const auto& distributions : c.trials) {
      slots.push_back(complete(static_cast<TrialNumber>(slots.size()), distributions));
    }
    StudyCache cache;
    cache.update(slots);
    EXPECT_EQ(cache.get_joint_search_space(), c.expected);
  }
}

TEST(StudyCacheTest, SingleValuedEntriesAreKeptButNotReturned) {
  // The first four are single-valued. In int_step_past_high, a step of 5 from 1 never reaches 2,
  // so only 1 fits. Both log ints appear in the returned space, including the one with the same
  // step past high.
  const std::map<std::string, Distribution> params = {
      {"float_point", Distribution::make_float(1, 1)},
      {"int_point", Distribution::make_int(3, 3)},
      {"int_step_past_high", Distribution::make_int(1, 2, 5)},
      {"one_choice", Distribution::make_categorical(1)},
      {"log_int", Distribution::make_int(1, 2, 1, true)},
      {"log_int_step_past_high", Distribution::make_int(1, 2, 5, true)},
  };
  Slots slots;
  slots.push_back(complete(0, params));
  StudyCache cache;
  cache.update(slots);
  EXPECT_EQ(cache.joint_search_space()->size(), params.size());
  EXPECT_EQ(cache.get_joint_search_space(),
            (SearchSpace{{"log_int", params.at("log_int")},
                         {"log_int_step_past_high", params.at("log_int_step_past_high")}}));
}

// The returned space and the samplers must agree on what a single value is,
// also at the edges of the step grid.
TEST(StudyCacheTest, LeavesOutExactlyWhatIsSingle) {
  // Each entry is compared against is_single itself, so the returned space and that predicate must
  // agree on every edge.
  const Distribution edges[] = {
      Distribution::make_float(0, 1, 1.0),          Distribution::make_float(1, 1.5, 0.5),
      Distribution::make_float(1, 1.6, 0.5),        Distribution::make_float(0, 1e-13, 1e-13),
      Distribution::make_int(1, 2),                 Distribution::make_int(1, 2, 2),
      Distribution::make_float(0.5, 0.5, std::nullopt, true),
  };
  for (const Distribution& distribution : edges) {
    SCOPED_TRACE(distribution.debug_string());
    Slots slots;
    slots.push_back(complete(0, {{"p", distribution}}));
    StudyCache cache;
    cache.update(slots);
    EXPECT_EQ(cache.get_joint_search_space().contains("p"), !distribution.is_single());
    // The stored space keeps every entry, single or not.
    EXPECT_TRUE(cache.joint_search_space()->contains("p"));
  }
}

TEST(StudyCacheTest, UnfinishedTrialsAreReadAgainUntilTheyFinish) {
  Slots slots;
  slots.push_back(complete(0, {{"x", kUnit}, {"n", kInt}}));
  slots.push_back(running(1));
  slots.push_back(running(2));
  StudyCache cache;
  cache.update(slots);
  EXPECT_EQ(cache.get_joint_search_space(), (SearchSpace{{"x", kUnit}, {"n", kInt}}));

  // Trial 2 completes without "n"; trial 1 is still running.
  slots[2] = complete(2, {{"x", kUnit}});
  cache.update(slots);
  EXPECT_EQ(cache.get_joint_search_space(), (SearchSpace{{"x", kUnit}}));

  // Trial 1 fails: nothing changes; a later complete trial still narrows.
  slots[1] = trial(1, TrialStateValues::fail(), {});
  slots.push_back(complete(3, {{"x", kWide}}));
  cache.update(slots);
  EXPECT_TRUE(cache.get_joint_search_space().empty());
}

TEST(StudyCacheTest, ReadSlotsAreNotReadAgain) {
  Slots slots;
  slots.push_back(complete(0, {{"x", kUnit}}));
  slots.push_back(trial(1, TrialStateValues::pruned(), {}));
  slots.push_back(std::nullopt);
  StudyCache cache;
  cache.update(slots);

  // Slots that held a finished trial or nothing when read are final: a
  // rewrite behind the cache's back is not looked at, which is what keeps an
  // update independent of the study's size.
  slots[0] = complete(0, {});
  slots[1] = complete(1, {});
  slots[2] = complete(2, {});
  cache.update(slots);
  EXPECT_EQ(cache.get_joint_search_space(), (SearchSpace{{"x", kUnit}}));

  // A scanned complete trial keeps its effect after it is discarded.
  slots.push_back(complete(3, {{"x", kUnit}, {"y", kInt}}));
  slots.push_back(complete(4, {{"x", kUnit}, {"y", kInt}}));
  cache.update(slots);
  slots[4].reset();
  cache.update(slots);
  EXPECT_EQ(cache.get_joint_search_space(), (SearchSpace{{"x", kUnit}}));
}

TEST(StudyCacheTest, ManyRunningTrialsEachCompleteInTurn) {
  // Every slot starts running, so the first update finds no complete trial.
  constexpr TrialNumber kTrials = 50;
  Slots slots;
  for (TrialNumber n = 0; n < kTrials; ++n) slots.push_back(running(n));
  StudyCache cache;
  cache.update(slots);
  // Completing in reverse order: each update must still see the newly
  // finished trial, wherever it sits among the unfinished ones.
  for (TrialNumber n = kTrials; n > 0; --n) {
    const TrialNumber number = n - 1;
    std::map<std::string, Distribution> params = {{"x", kUnit}};
    // Each trial carries its own "keep_" name, so only the first completion, trial 49, leaves two
    // names. Each later completion intersects down to "x".
    if (number != 0) params.emplace("keep_" + std::to_string(number), kInt);
    slots[number] = complete(number, params);
    cache.update(slots);
    SCOPED_TRACE(number);
    const SearchSpace space = cache.get_joint_search_space();
    if (number + 1 == kTrials) {
      EXPECT_EQ(space.size(), 2u);
    } else {
      EXPECT_EQ(space, (SearchSpace{{"x", kUnit}}));
    }
  }
}

TEST(StudyCacheTest, ShorterSlotListIsReadAfreshWhenItGrowsBack) {
  Slots slots;
  slots.push_back(complete(0, {{"x", kUnit}, {"n", kInt}}));
  slots.push_back(running(1));
  StudyCache cache;
  cache.update(slots);
  // A view of only the first slot shortens the list the cache sees.
  cache.update(TrialSlots(slots.data(), 1));
  slots[1] = complete(1, {{"x", kUnit}});
  cache.update(slots);
  // The still-running slot 1 is read when the list grows back; its completion without "n" drops
  // that name.
  EXPECT_EQ(cache.get_joint_search_space(), (SearchSpace{{"x", kUnit}}));
}

}  // namespace
}  // namespace volmera
