// CmaEsSampler over a scripted optimizer: when the optimizer is built, what a
// generation tells and discards, which pending ids survive (running trials,
// trials not told yet, trials of another storage), and the failures that
// leave the state as it was.
#include "volmera/sampler/cmaes_sampler.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/distributions.hpp"
#include "support/engine_fakes.hpp"
#include "support/error_matchers.hpp"
#include "volmera/core/in_memory_storage.hpp"

namespace volmera {
namespace {

using test_support::C;
using testing::expect_ok;
using test_support::F;
using test_support::I;

constexpr const char* kErrorFile = "volmera_sampler/tests/cmaes_sampler_test";

// What the scripted optimizers of one builder saw, and what they answer.
struct Script {
  // Population size the builder hands back with each optimizer, so the sampler tells a generation
  // once this many proposed trials have completed; tests lower it to 1 or 2 to keep generations
  // short.
  std::uint64_t population_size = 4;
  // Counts every call of the builder, failed ones included, because it is incremented before the
  // build error is checked; FailedBuildChangesNothingAndIsRetried relies on this to see 2 after
  // one failure and one success.
  int builds = 0;
  // Set from the transform's name count at build time; ask uses it to size the default point, so
  // the two numeric parameters of kSpace give {0.5, 0.5}.
  std::size_t dimensions = 0;
  std::optional<std::uint64_t> seed;
  std::optional<std::uint64_t> popsize;
  // One entry per successful tell, in call order, holding the solutions exactly as the sampler
  // passed them; a failing tell appends nothing.
  std::vector<std::vector<CmaEsSolution>> told;
  std::vector<double> point;  // answered by ask (0.5 per dimension when empty)
  std::optional<Error> build_error;
  std::optional<Error> tell_error;
  std::optional<Error> ask_error;
};

// Optimizer whose every answer comes from the shared Script, so the test keeps seeing and steering
// it after the sampler has taken ownership of the optimizer.
class ScriptedOptimizer final : public CmaEsOptimizer {
 public:
  explicit ScriptedOptimizer(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  Result<std::vector<double>> ask() override {
    // The ask error takes precedence over any scripted point, so a test can fail ask without
    // clearing point.
    if (script_->ask_error) return std::unexpected(*script_->ask_error);
    if (!script_->point.empty()) return script_->point;
    return std::vector<double>(script_->dimensions, 0.5);
  }
  Status tell(const std::vector<CmaEsSolution>& solutions) override {
    // Returns before recording, so a failed tell leaves told as it was and the test can tell a
    // failure apart from a tell that happened.
    if (script_->tell_error) return std::unexpected(*script_->tell_error);
    script_->told.push_back(solutions);
    return {};
  }

 private:
  std::shared_ptr<Script> script_;
};

// The lambda captures the shared_ptr by value, so the Script outlives the builder and every
// optimizer it makes.
CmaEsOptimizerBuilder builder(std::shared_ptr<Script> script) {
  return [script](const SearchSpaceTransform& transform, std::optional<std::uint64_t> seed,
                  std::optional<std::uint64_t> popsize) -> Result<BuiltCmaEsOptimizer> {
    ++script->builds;
    if (script->build_error) return std::unexpected(*script->build_error);
    // Only the parameters the transform keeps count; in
    // BuildsOnceForTheNumericSpaceWithItsSettings the categorical c is left out, so a, b and d
    // give 3.
    script->dimensions = transform.names().size();
    script->seed = seed;
    script->popsize = popsize;
    // Each build gets a fresh ScriptedOptimizer that shares the one Script, so counters and
    // records add up across rebuilds.
    return BuiltCmaEsOptimizer{std::make_unique<ScriptedOptimizer>(script), script->population_size};
  };
}

// The storage's write lock; a test storage is never poisoned.
WriteGuard<Storage> write(const SharedStorage& storage) {
  // Any error of the lock is turned into an exception, which fails the test that called it.
  auto guard = storage->write();
  if (!guard) throw std::runtime_error(guard.error().to_string());
  return std::move(*guard);
}

const SearchSpace kSpace{{"x", F(0.0, 1.0)}, {"y", F(0.0, 1.0)}};

// One study on a storage, driven by hand: trials are created and finished
// directly in the storage, and sample_joint is called as the engine would.
struct Env {
  explicit Env(std::shared_ptr<CmaEsSampler> sampler, Direction direction = Direction::Minimize,
               SharedStorage storage = make_shared_storage<InMemoryStorage>(/*apply_discard=*/true),
               const std::string& name = "s")
      : storage(std::move(storage)), sampler(std::move(sampler)), direction(direction) {
    // The guard is dropped at the end of the constructor, before any test calls the sampler with
    // this storage.
    auto guard = write(this->storage);
    study_id = expect_ok(guard->create_new_study(name, {direction}))->study_id;
  }

  // The single direction makes the study single-objective; the number field stays 0 and only the
  // trial id varies between calls.
  SamplerContext context(TrialId trial_id) const { return SamplerContext{{direction}, study_id, 0, trial_id}; }

  // A new RUNNING trial proposed by the sampler; its params are stored as an
  // objective would store them (all of them, or only `only`).
  TrialId propose(const SearchSpace& space = kSpace, std::optional<std::string> only = std::nullopt) {
    // The write guard lives only in this block, so it is released before sample_joint is handed
    // the storage.
    TrialId id = 0;
    {
      auto guard = write(storage);
      id = expect_ok(guard->create_new_trial(study_id))->trial_id;
    }
    const auto params = expect_ok(sampler->sample_joint(context(id), storage, space));
    auto guard = write(storage);
    for (const auto& [name, value] : params) {
      // With `only` set, the other proposed values are dropped, giving a completed trial whose
      // stored params do not cover the joint space.
      if (!only || name == *only) expect_ok(guard->set_trial_param(id, name, space.at(name), value));
    }
    return id;
  }

  void finish(TrialId id, TrialStateValues state) {
    auto guard = write(storage);
    expect_ok(guard->set_trial_state_values(id, std::move(state)));
  }

  // Whether the trial's slot was emptied (the storages here apply discards).
  bool discarded(TrialId id) {
    auto guard = write(storage);
    const auto trials = expect_ok(guard->get_trials(study_id));
    // Slots are indexed by trial number rather than trial id, so the id is first mapped to its
    // number.
    const auto number = expect_ok(guard->get_trial_number_from_id(id));
    return !trials[number].has_value();
  }

  SharedStorage storage;
  std::shared_ptr<CmaEsSampler> sampler;
  Direction direction;
  StudyId study_id = 0;
};

std::shared_ptr<CmaEsSampler> make_sampler(const std::shared_ptr<Script>& script,
                                           std::optional<std::uint64_t> seed = std::nullopt,
                                           std::optional<std::uint64_t> popsize = std::nullopt) {
  return std::make_shared<CmaEsSampler>(seed, popsize, builder(script));
}

// Keeps only the objective value of each told solution, in the order the sampler passed them.
std::vector<double> told_values(const std::vector<CmaEsSolution>& generation) {
  std::vector<double> out;
  for (const auto& solution : generation) out.push_back(solution.second);
  return out;
}

// Neither an empty space nor one holding only a categorical parameter gives joint values or builds
// an optimizer, though the sampler still reports joint support.
TEST(CmaEsSampler, SpacesWithoutNumericParametersBuildNothing) {
  auto script = std::make_shared<Script>();
  Env env(make_sampler(script));
  for (const SearchSpace& space : {SearchSpace{}, SearchSpace{{"c", C(3)}}}) {
    EXPECT_TRUE(expect_ok(env.sampler->sample_joint(env.context(0), env.storage, space)).empty());
  }
  EXPECT_EQ(script->builds, 0);
  EXPECT_TRUE(env.sampler->support_joint_sampling());
}

TEST(CmaEsSampler, MultiObjectiveIsRefusedOnlyForNumericSpaces) {
  auto script = std::make_shared<Script>();
  auto sampler = make_sampler(script);
  auto storage = make_shared_storage<InMemoryStorage>(false);
  // Zero directions and two directions both count as not single-objective.
  for (const auto& directions :
       {std::vector<Direction>{}, std::vector<Direction>{Direction::Minimize, Direction::Maximize}}) {
    const SamplerContext context{directions, 0, 0, 0};
    const auto refused = sampler->sample_joint(context, storage, {{"x", F(0, 1)}, {"c", C(2)}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::UnsupportedMultiObjective);
    // The refusal carries its kind only and an empty message.
    EXPECT_EQ(refused.error().message(), "");
    // The same context with only a categorical parameter is not refused, because no numeric
    // parameter would be sampled jointly.
    EXPECT_TRUE(expect_ok(sampler->sample_joint(context, storage, {{"c", C(2)}})).empty());
  }
  EXPECT_EQ(script->builds, 0);
}

TEST(CmaEsSampler, BuildsOnceForTheNumericSpaceWithItsSettings) {
  auto script = std::make_shared<Script>();
  Env env(make_sampler(script, 3, 6));
  script->point = {0.25, 0.75, 0.5};
  // d is a log float; with the point {0.25, 0.75, 0.5}, a takes 0.25 of [0, 4], which is 1.0, and
  // d takes the middle of the log range of [1, 100], which is 10.
  const SearchSpace space{{"a", F(0, 4)}, {"b", I(0, 10)}, {"c", C(2)}, {"d", F(1, 100, std::nullopt, true)}};
  const auto params = expect_ok(env.sampler->sample_joint(env.context(0), env.storage, space));
  EXPECT_EQ(script->builds, 1);
  EXPECT_EQ(script->dimensions, 3u);
  EXPECT_EQ(script->seed, 3u);
  EXPECT_EQ(script->popsize, 6u);
  // Categorical parameters are left to sample_independent; the point is
  // decoded in name order onto each domain.
  ASSERT_EQ(params.size(), 3u);
  EXPECT_DOUBLE_EQ(params.at("a"), 1.0);
  EXPECT_DOUBLE_EQ(params.at("b"), 8.0);
  EXPECT_DOUBLE_EQ(params.at("d"), 10.0);
  // A second call with the same space reuses the optimizer built by the first, so builds stays 1.
  expect_ok(env.sampler->sample_joint(env.context(1), env.storage, space));
  EXPECT_EQ(script->builds, 1);
}

TEST(CmaEsSampler, FailedBuildChangesNothingAndIsRetried) {
  auto script = std::make_shared<Script>();
  script->build_error = VOLMERA_MAKE_ERROR(ErrorKind::MissingDependency, "ModuleNotFoundError: No module named 'cmaes'");
  Env env(make_sampler(script));
  const auto failed = env.sampler->sample_joint(env.context(0), env.storage, kSpace);
  ASSERT_FALSE(failed);
  // The builder's error reaches the caller with its kind unchanged, and no trial id is added to
  // the pending list.
  EXPECT_EQ(failed.error().kind(), ErrorKind::MissingDependency);
  EXPECT_TRUE(env.sampler->pending_trial_ids(env.storage).empty());
  script->build_error.reset();
  expect_ok(env.sampler->sample_joint(env.context(0), env.storage, kSpace));
  // The failed build left no optimizer behind, so the next call builds again.
  EXPECT_EQ(script->builds, 2);
}

// Once a space is bound by the first proposal, a call with a subset, with a changed range or with
// a superset of it gets no joint values, causes no rebuild and adds no pending id.
TEST(CmaEsSampler, AnotherSpaceGetsNoJointProposals) {
  auto script = std::make_shared<Script>();
  Env env(make_sampler(script));
  env.propose();
  for (const SearchSpace& space : {SearchSpace{{"x", F(0, 1)}}, SearchSpace{{"x", F(0, 1)}, {"y", F(0, 2)}},
                                   SearchSpace{{"x", F(0, 1)}, {"y", F(0, 1)}, {"z", F(0, 1)}}}) {
    EXPECT_TRUE(expect_ok(env.sampler->sample_joint(env.context(9), env.storage, space)).empty());
  }
  EXPECT_EQ(script->builds, 1);
  EXPECT_EQ(env.sampler->pending_trial_ids(env.storage).size(), 1u);
}

class CmaEsGeneration : public ::testing::TestWithParam<Direction> {};

// Telling happens inside the next sample_joint, not when a trial finishes: told stays empty until
// the sixth proposal, which then tells the four completed trials 0, 2, 3 and 4, negated under
// Maximize, and discards all five, the failed one too.
TEST_P(CmaEsGeneration, TellsCompletedTrialsInProposalOrderThenDiscardsThem) {
  auto script = std::make_shared<Script>();
  Env env(make_sampler(script), GetParam());
  std::vector<TrialId> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(env.propose());
  // Trial 1 fails: it is not told; the generation waits for a fourth
  // completed trial, which is trial 4.
  const std::vector<double> values{3.0, 0.0, 1.0, 2.0, 5.0};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    env.finish(ids[i], i == 1 ? TrialStateValues::fail() : TrialStateValues::complete({values[i]}));
  }
  EXPECT_TRUE(script->told.empty());
  const TrialId next = env.propose();

  ASSERT_EQ(script->told.size(), 1u);
  const double sign = GetParam() == Direction::Maximize ? -1.0 : 1.0;
  EXPECT_EQ(told_values(script->told[0]), (std::vector<double>{sign * 3.0, sign * 1.0, sign * 2.0, sign * 5.0}));
  // The first told point is the scripted default 0.5 for each of the two dimensions.
  EXPECT_EQ(script->told[0][0].first, (std::vector<double>{0.5, 0.5}));
  for (TrialId id : ids) EXPECT_TRUE(env.discarded(id)) << id;
  // After the generation, only the trial proposed by the telling call is left pending.
  EXPECT_EQ(env.sampler->pending_trial_ids(env.storage), std::vector<TrialId>{next});
}

INSTANTIATE_TEST_SUITE_P(Directions, CmaEsGeneration, ::testing::Values(Direction::Minimize, Direction::Maximize));

TEST(CmaEsSampler, TrialsMissingAParameterAreNeverTold) {
  auto script = std::make_shared<Script>();
  script->population_size = 2;
  Env env(make_sampler(script));
  // The objective stored only x of the proposal: this trial cannot be told.
  const TrialId partial = env.propose(kSpace, "x");
  // The partial trial completes first and would otherwise fill half of the population of 2.
  env.finish(partial, TrialStateValues::complete({1.0}));
  const TrialId a = env.propose();
  const TrialId b = env.propose();
  env.finish(a, TrialStateValues::complete({2.0}));
  env.finish(b, TrialStateValues::complete({4.0}));
  env.propose();
  ASSERT_EQ(script->told.size(), 1u);
  // Only a and b are told; the partial trial is skipped even though it completed first.
  EXPECT_EQ(told_values(script->told[0]), (std::vector<double>{2.0, 4.0}));
}

// With population 2, the generation takes the first two completed trials in proposal order, a and
// b. The running trial and the later completed one keep their pending places ahead of the new
// proposal.
TEST(CmaEsSampler, RunningTrialsAndTrialsAfterTheLastToldStayPending) {
  auto script = std::make_shared<Script>();
  script->population_size = 2;
  Env env(make_sampler(script));
  const TrialId running = env.propose();  // another worker's trial, still running
  const TrialId a = env.propose();
  const TrialId b = env.propose();
  const TrialId late = env.propose();  // completed, but after the generation
  env.finish(a, TrialStateValues::complete({1.0}));
  env.finish(b, TrialStateValues::complete({2.0}));
  env.finish(late, TrialStateValues::complete({3.0}));
  const TrialId next = env.propose();

  ASSERT_EQ(script->told.size(), 1u);
  EXPECT_EQ(told_values(script->told[0]), (std::vector<double>{1.0, 2.0}));
  EXPECT_TRUE(env.discarded(a));
  EXPECT_TRUE(env.discarded(b));
  EXPECT_FALSE(env.discarded(running));
  EXPECT_FALSE(env.discarded(late));
  EXPECT_EQ(env.sampler->pending_trial_ids(env.storage), (std::vector<TrialId>{running, late, next}));

  // The running trial joins the next generation once it completes.
  env.finish(running, TrialStateValues::complete({0.5}));
  env.propose();
  ASSERT_EQ(script->told.size(), 2u);
  // The generation follows proposal order, so running, proposed first, is told before late even
  // though late completed earlier.
  EXPECT_EQ(told_values(script->told[1]), (std::vector<double>{0.5, 3.0}));
}

// With population 1, trial a completes a generation, but tell fails.
TEST(CmaEsSampler, FailedTellKeepsThePendingIdsForTheNextCall) {
  auto script = std::make_shared<Script>();
  script->population_size = 1;
  Env env(make_sampler(script));
  const TrialId a = env.propose();
  env.finish(a, TrialStateValues::complete({1.0}));
  script->tell_error = VOLMERA_MAKE_ERROR(ErrorKind::SamplerError, "ValueError: bad");
  const auto failed = env.sampler->sample_joint(env.context(7), env.storage, kSpace);
  ASSERT_FALSE(failed);
  // The optimizer's message reaches the caller unchanged, a is neither dropped from the list nor
  // discarded, and the retried call tells and discards it.
  EXPECT_EQ(failed.error().message(), "ValueError: bad");
  EXPECT_EQ(env.sampler->pending_trial_ids(env.storage), std::vector<TrialId>{a});
  EXPECT_FALSE(env.discarded(a));
  script->tell_error.reset();
  env.propose();
  ASSERT_EQ(script->told.size(), 1u);
  EXPECT_TRUE(env.discarded(a));
}

// The tell succeeds and discarding then fails: the error is returned, but the pending list is
// already emptied, so the next call has nothing to tell again.
TEST(CmaEsSampler, FailedDiscardNeverTellsTheGenerationTwice) {
  auto script = std::make_shared<Script>();
  script->population_size = 1;
  // The hooked storage is wrapped in its lock by hand so the test keeps a raw pointer for setting
  // hooks; unsafe_get reaches it without taking the lock.
  auto hooked = std::make_shared<RwLock<Storage>>(std::make_unique<testing::HookedStorage>(/*apply_discard=*/true));
  auto* hooks = static_cast<testing::HookedStorage*>(hooked->unsafe_get());
  Env env(make_sampler(script), Direction::Minimize, hooked);
  const TrialId a = env.propose();
  env.finish(a, TrialStateValues::complete({1.0}));
  // Only the discard step fails; every other storage operation goes through.
  hooks->set_hook([](std::string_view operation) -> std::optional<Error> {
    if (operation == "discard_trials") return VOLMERA_MAKE_ERROR(ErrorKind::StorageError, "disk full");
    return std::nullopt;
  });
  const auto failed = env.sampler->sample_joint(env.context(7), env.storage, kSpace);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk full");
  EXPECT_EQ(script->told.size(), 1u);
  EXPECT_TRUE(env.sampler->pending_trial_ids(env.storage).empty());
  hooks->set_hook(nullptr);
  env.propose();
  EXPECT_EQ(script->told.size(), 1u);
}

// One sampler serves two studies on one storage. The gone study's trial is deleted with its study
// and the first trial of kept is discarded, yet the next call succeeds, the unknown ids leave the
// pending list and the generation is built from a and b alone.
TEST(CmaEsSampler, PendingIdsTheStorageNoLongerKnowsAreDropped) {
  auto script = std::make_shared<Script>();
  script->population_size = 2;
  auto sampler = make_sampler(script);
  auto storage = make_shared_storage<InMemoryStorage>(/*apply_discard=*/true);
  Env gone(sampler, Direction::Minimize, storage);
  gone.propose();
  Env kept(sampler, Direction::Minimize, storage, "kept");
  const TrialId discarded = kept.propose();
  const TrialId a = kept.propose();
  {
    auto guard = write(storage);
    expect_ok(guard->delete_study(gone.study_id));
    expect_ok(guard->discard_trials({discarded}));
  }
  // Neither id fails the next call; both leave the list.
  const TrialId b = kept.propose();
  EXPECT_EQ(sampler->pending_trial_ids(storage), (std::vector<TrialId>{a, b}));
  kept.finish(a, TrialStateValues::complete({1.0}));
  kept.finish(b, TrialStateValues::complete({2.0}));
  kept.propose();
  ASSERT_EQ(script->told.size(), 1u);
  EXPECT_EQ(told_values(script->told[0]), (std::vector<double>{1.0, 2.0}));
}

// One sampler over two storages whose first trial ids coincide; each storage's pending ids are
// read only against that storage, so a completed a0 in the first is not mistaken for the running
// b0 in the second.
TEST(CmaEsSampler, PendingIdsAreReadOnlyInTheirOwnStorage) {
  auto script = std::make_shared<Script>();
  script->population_size = 2;
  auto sampler = make_sampler(script);
  Env first(sampler);
  Env second(sampler);
  const TrialId a0 = first.propose();
  const TrialId a1 = first.propose();
  const TrialId b0 = second.propose();  // the same id as a0, in another storage
  ASSERT_EQ(a0, b0);
  first.finish(a0, TrialStateValues::complete({1.0}));
  first.finish(a1, TrialStateValues::complete({2.0}));

  // The second storage's running trial alone is pending there: nothing to tell.
  second.propose();
  EXPECT_TRUE(script->told.empty());
  EXPECT_FALSE(first.discarded(a0));

  first.propose();
  ASSERT_EQ(script->told.size(), 1u);
  EXPECT_EQ(told_values(script->told[0]), (std::vector<double>{1.0, 2.0}));
  EXPECT_TRUE(first.discarded(a0));
  EXPECT_FALSE(second.discarded(b0));
  // The second storage still holds b0 and the trial proposed in it, both pending.
  EXPECT_EQ(second.sampler->pending_trial_ids(second.storage).size(), 2u);
}

TEST(CmaEsSampler, FailedAskAppendsNoId) {
  auto script = std::make_shared<Script>();
  Env env(make_sampler(script));
  script->ask_error = VOLMERA_MAKE_ERROR(ErrorKind::SamplerError, "RuntimeError: no");
  // A failing ask returns an error and appends no id, because no point was proposed.
  EXPECT_FALSE(env.sampler->sample_joint(env.context(0), env.storage, kSpace));
  EXPECT_TRUE(env.sampler->pending_trial_ids(env.storage).empty());
  // A point of the wrong length is the transform's error; the id is kept.
  script->ask_error.reset();
  // One value for the two dimensions of kSpace.
  script->point = {0.5};
  const auto wrong = env.sampler->sample_joint(env.context(0), env.storage, kSpace);
  ASSERT_FALSE(wrong);
  // The sampler turns the wrong length into the Unexpected kind.
  EXPECT_EQ(wrong.error().kind(), ErrorKind::Unexpected);
  EXPECT_EQ(env.sampler->pending_trial_ids(env.storage).size(), 1u);
}

}  // namespace
}  // namespace volmera
