// TpeSampler: start-up switch, the usable-trial snapshot and its cache, the
// group sizes and weights, single-valued and unusual domains, determinism,
// errors, and solution quality against random search.
#include "volmera/sampler/tpe_sampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/error_matchers.hpp"
#include "tpe/observations.hpp"
#include "volmera/core/float_format.hpp"
#include "volmera/core/in_memory_storage.hpp"
#include "volmera/core/multi_objective/hssp.hpp"
#include "volmera/core/random_sampler.hpp"

namespace volmera {

// Reaches the sampler's own locks to poison them, as a broken invariant
// raised while one is held would.
class TpeSamplerTestPeer {
 public:
  enum class Lock { kObservations, kSplit, kRng };

  // Takes the chosen guard and throws while it is still alive, so the guard is released during
  // unwinding. The catch swallows the exception, leaving only the lock's poisoned state behind.
  // Every later use of that lock is expected to fail with "poisoned lock: another task failed
  // inside".
  static void poison(TpeSampler& sampler, Lock which) {
    try {
      switch (which) {
        case Lock::kObservations: {
          auto guard = sampler.observations_cache_.write();
          throw std::runtime_error("abandoned while holding the observations cache");
        }
        case Lock::kSplit: {
          auto guard = sampler.split_cache_.write();
          throw std::runtime_error("abandoned while holding the split cache");
        }
        case Lock::kRng: {
          auto guard = sampler.rng_.lock();
          throw std::runtime_error("abandoned while holding the generator");
        }
      }
    } catch (const std::runtime_error&) {
    }
  }
};

namespace {

// A NaN objective value excludes a trial from the snapshot. A NaN constraint value makes the trial
// infeasible with a violation of 0; both cases are traced in the tests below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The default for Fixture: one objective to minimize, which suits most tests.
const std::vector<Direction> kMinimize{Direction::Minimize};

using testing::expect_ok;

// The storage handle's lock poisoned the way a broken invariant leaves it.
void poison(RwLock<Storage>& lock) {
  try {
    auto guard = lock.write();
    throw std::runtime_error("broken invariant");
  } catch (const std::runtime_error&) {
  }
}

using Params = std::map<std::string, std::pair<Distribution, double>>;

// A study in an in-memory storage, filled through the storage interface so
// that the tests do not depend on the study engine.
class Fixture {
 public:
  // Tests that call discard_trials pass apply_discard as true. Every Fixture creates a study with
  // the same name and directions in its own storage. Two fixtures therefore end up with equal
  // study ids, which CachesAreKeptApartByStorageAndStudy relies on.
  explicit Fixture(std::vector<Direction> directions = kMinimize, bool apply_discard = false)
      : storage(make_shared_storage<InMemoryStorage>(apply_discard)), directions(std::move(directions)) {
    auto guard = storage->write();
    study_id = expect_ok((*guard)->create_new_study("study", this->directions))->study_id;
  }

  /// A RUNNING trial and its sampler context.
  SamplerContext start_trial() {
    auto guard = storage->write();
    const PersistedTrial* trial = expect_ok((*guard)->create_new_trial(study_id));
    return SamplerContext{directions, study_id, trial->number, trial->trial_id};
  }

  // Writes the parameters first, then the constraints, then the state. The state is written last
  // so that the trial's parameters and constraint attributes are already stored when it leaves
  // RUNNING.
  void finish(const SamplerContext& context, const Params& params, TrialStateValues state,
              const std::map<std::string, double>& constraints = {}) {
    auto guard = storage->write();
    for (const auto& [name, p] : params) {
      expect_ok((*guard)->set_trial_param(context.trial_id, name, p.first, p.second));
    }
    if (!constraints.empty()) {
      AttrMap attrs;
      for (const auto& [name, v] : constraints) {
        // Each constraint is stored as a system attribute named kConstraintsPrefix plus its name,
        // with its value formatted by float_plain. The snapshot derives each row's feasibility
        // from these attributes.
        attrs[AttrKey::system(std::string(kConstraintsPrefix) + name)] = float_plain(v);
      }
      expect_ok((*guard)->set_trial_attrs(context.trial_id, attrs, false));
    }
    expect_ok((*guard)->set_trial_state_values(context.trial_id, std::move(state)));
  }

  // Starts and finishes a trial in one step. The returned id is what discard_trials takes.
  TrialId add(const Params& params, TrialStateValues state, const std::map<std::string, double>& constraints = {}) {
    const SamplerContext context = start_trial();
    finish(context, params, std::move(state), constraints);
    return context.trial_id;
  }

  /// A finished trial copied from a template: its distributions are not
  /// checked against earlier trials (as with add_trial).
  void add_unchecked(const Params& params, std::vector<double> values) {
    // The template's distributions are copied as given, so a name can carry another kind, bound or
    // cardinality than in earlier trials. The view tests depend on exactly that.
    PersistedTrial templ;
    for (const auto& [name, p] : params) {
      templ.params[name] = p.second;
      templ.distributions.insert_or_assign(name, p.first);
    }
    templ.state = TrialStateValues::complete(std::move(values));
    auto guard = storage->write();
    expect_ok((*guard)->create_new_trial_from_template(study_id, templ));
  }

  // The shared storage handle that is passed to every sampler call.
  SharedStorage storage;
  // The study's directions, copied into each SamplerContext. A test may still overwrite a
  // context's copy.
  std::vector<Direction> directions;
  StudyId study_id = 0;
};

// The continuous unit interval used as the default domain of "x".
const Distribution kUnit = Distribution::make_float(0.0, 1.0);

// A parameter set holding only "x" under kUnit, with the given value.
Params unit_x(double x) { return {{"x", {kUnit, x}}}; }

// What the engine does for one trial: before_trial, the joint sample, the
// remaining names one by one, the objective, after_trial.
std::map<std::string, double> run_trial(Sampler& sampler, Fixture& f, const SearchSpace& space,
                                        const std::function<std::vector<double>(const std::map<std::string, double>&)>& objective) {
  // Each call consumes one new trial number. The order that follows (before_trial, joint,
  // independent, after_trial, finish) is the one the sampler's caches expect.
  const SamplerContext context = f.start_trial();
  expect_ok(sampler.before_trial(context, f.storage));
  std::map<std::string, double> values;
  // sample_joint may leave names out, for example during start-up or for single-valued or
  // unmodelable domains. The loop below samples each missing name independently.
  if (sampler.support_joint_sampling()) {
    for (const auto& [name, v] : expect_ok(sampler.sample_joint(context, f.storage, space))) values[name] = v;
  }
  Params params;
  for (const auto& [name, distribution] : space) {
    if (!values.contains(name)) {
      values[name] = expect_ok(sampler.sample_independent(context, f.storage, name, distribution));
    }
    // Records the distribution used for sampling together with the value, so later snapshots see
    // the same domain.
    params.insert_or_assign(name, std::make_pair(distribution, values[name]));
  }
  const TrialStateValues state = TrialStateValues::complete(objective(values));
  // The sampler is told the result before storage records it. That drops the trial's cached
  // snapshot, and the next trial then builds a snapshot that includes this one.
  expect_ok(sampler.after_trial(context, f.storage, state));
  f.finish(context, params, state);
  return values;
}

// The cases show the rule. G ≤ 25, or ramp off, gives all ones. Otherwise the first G−25 weights
// rise linearly from 1/G to 1, followed by 25 ones.
TEST(TpeWeightsTest, RampedAndFlatWeights) {
  struct Case {
    std::size_t g;
    bool ramp;
    std::vector<double> head;  // the weights before the flat tail of 25 ones
    std::size_t flat;
  };
  // Worked case G=30: there are five ramp points, and the step is (1 − 1/30)/4 = (29/30)/4. The
  // points are 1/30, then 1/30 plus one to three steps, ending exactly at 1.
  const Case cases[] = {
      {0, true, {}, 0},
      {1, true, {}, 1},
      {25, true, {}, 25},
      // One ramp point: its start, 1/26 (the slope would divide by zero).
      {26, true, {1.0 / 26}, 25},
      {27, true, {1.0 / 27, 1.0}, 25},
      {30, true, {1.0 / 30, 1.0 / 30 + (29.0 / 30) / 4, 1.0 / 30 + 2 * (29.0 / 30) / 4,
                  1.0 / 30 + 3 * (29.0 / 30) / 4, 1.0},
       25},
      {30, false, {}, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "G=" << c.g << " ramp=" << c.ramp);
    // Weights come back in group order, and the size must equal G for every case, including G=0.
    const std::vector<double> w = TpeSampler::group_weights(c.g, c.ramp);
    ASSERT_EQ(w.size(), c.g);
    for (std::size_t i = 0; i < c.head.size(); ++i) EXPECT_DOUBLE_EQ(w[i], c.head[i]) << i;
    for (std::size_t i = c.head.size(); i < w.size(); ++i) EXPECT_EQ(w[i], 1.0) << i;
    EXPECT_EQ(w.size() - c.head.size(), c.flat);
    // Guards the G=26 case, where a slope over one ramp point would divide by zero.
    for (double v : w) EXPECT_TRUE(std::isfinite(v));
  }
}

// The cases fit a ceiling of a tenth of n. With one objective it is capped at 25 (250→25, 300→25).
// With two objectives the cap does not apply (300→30, 1000→100). With three objectives, 11 trials
// still gives ceil(1.1)=2.
TEST(TpeWeightsTest, BelowGroupSizes) {
  struct Case {
    std::size_t n;
    std::size_t objectives;
    std::size_t expected;
  };
  const Case cases[] = {
      {0, 1, 0},  {1, 1, 1},  {10, 1, 1},  {11, 1, 2},    {100, 1, 10},
      {250, 1, 25}, {300, 1, 25}, {300, 2, 30}, {11, 3, 2}, {1000, 2, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n=" << c.n << " objectives=" << c.objectives);
    EXPECT_EQ(TpeSampler::n_below(c.n, c.objectives), c.expected);
  }
}

TEST(TpeSamplerTest, StartupTrialsComeFromTheFallbackRandomSampler) {
  // The fixed seed makes the sampler's first generator output, and with it the reference
  // fallback's seed, reproducible.
  constexpr std::uint64_t kSeed = 3;
  TpeSampler sampler({.seed = kSeed, .n_startup_trials = 10});
  // The fallback is seeded with the generator's first 64-bit output.
  RandomSampler reference(ChaCha12Rng::seed_from_u64(ChaCha12Rng::seed_from_u64(kSeed).next_u64()));
  Fixture f;
  const SearchSpace space{{"x", kUnit}};
  // Nine usable trials stay below n_startup_trials=10, so each draw must match the reference
  // RandomSampler exactly, value for value.
  for (int i = 0; i < 9; ++i) {
    const SamplerContext context = f.start_trial();
    expect_ok(sampler.before_trial(context, f.storage));
    // During start-up the joint sample is empty, which leaves every name to sample_independent.
    EXPECT_TRUE(expect_ok(sampler.sample_joint(context, f.storage, space)).empty());
    const double x = expect_ok(sampler.sample_independent(context, f.storage, "x", kUnit));
    EXPECT_EQ(x, expect_ok(reference.sample_independent(context, f.storage, "x", kUnit)));
    f.finish(context, unit_x(x), TrialStateValues::complete({x}));
  }
  // The 10th usable trial switches to TPE.
  f.add(unit_x(0.5), TrialStateValues::complete({0.5}));
  // The new trial now sees ten usable trials. That meets n_startup_trials, so sample_joint answers
  // with a TPE proposal for "x".
  const SamplerContext context = f.start_trial();
  expect_ok(sampler.before_trial(context, f.storage));
  const auto joint = expect_ok(sampler.sample_joint(context, f.storage, space));
  ASSERT_EQ(joint.size(), 1u);
  EXPECT_TRUE(kUnit.contains(joint.at("x")));
}

TEST(TpeSamplerTest, OnlyCompleteTrialsWithoutNanCount) {
  // apply_discard is needed so that the discarded trial really drops out of what the snapshot
  // reads.
  Fixture f(kMinimize, /*apply_discard=*/true);
  TpeSampler sampler({.n_startup_trials = 3});
  f.add(unit_x(0.1), TrialStateValues::complete({1.0}));
  f.add(unit_x(0.2), TrialStateValues::complete({2.0}));
  f.add(unit_x(0.3), TrialStateValues::pruned());
  f.add(unit_x(0.4), TrialStateValues::fail());
  f.add(unit_x(0.5), TrialStateValues::complete({kNaN}));
  const SamplerContext running = f.start_trial();  // stays RUNNING
  // Trial numbers so far: 0 and 1 are complete, 2 pruned, 3 failed, 4 NaN, 5 running. This trial
  // is number 6 and gets discarded.
  const TrialId discarded = f.add(unit_x(0.6), TrialStateValues::complete({3.0}));
  {
    auto guard = f.storage->write();
    expect_ok((*guard)->discard_trials({discarded}));
  }
  // Only trials 0 and 1 are usable, and 2 < n_startup_trials=3, so no snapshot is built.
  EXPECT_EQ(expect_ok(sampler.snapshot_from_storage(1, f.study_id, f.storage)), nullptr);

  f.add(unit_x(0.7), TrialStateValues::complete({4.0}));
  // Trial 7 makes three usable rows: trials 0, 1 and 7, in trial-number order. Row 2 holds trial
  // 7's value, 4.0.
  const auto set = expect_ok(sampler.snapshot_from_storage(1, f.study_id, f.storage));
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->numbers(), (std::vector<TrialNumber>{0, 1, 7}));
  EXPECT_EQ(set->values(2)[0], 4.0);
  (void)running;
}

TEST(TpeSamplerTest, SnapshotFeasibilityFromConstraints) {
  Fixture f;
  // With no start-up trials, even a handful of trials yields a snapshot.
  TpeSampler sampler({.n_startup_trials = 0});
  f.add(unit_x(0.1), TrialStateValues::complete({1.0}), {{"a", -1.0}, {"b", 0.0}});
  f.add(unit_x(0.2), TrialStateValues::complete({1.0}), {{"a", 2.0}, {"b", -1.0}, {"c", 0.5}});
  f.add(unit_x(0.3), TrialStateValues::complete({1.0}));
  f.add(unit_x(0.4), TrialStateValues::complete({1.0}), {{"a", kNaN}});
  const auto set = expect_ok(sampler.snapshot_from_storage(1, f.study_id, f.storage));
  ASSERT_NE(set, nullptr);
  // Values ≤ 0 count as satisfied. Row 0 (a=−1, b=0) is feasible. Row 1 violates a by 2 and c by
  // 0.5, a total of 2.5. Row 2 has no constraints and is feasible. Row 3's NaN makes it infeasible
  // with violation 0.
  const std::vector<FeasibleViolation> expected{{true, 0.0}, {false, 2.5}, {true, 0.0}, {false, 0.0}};
  EXPECT_EQ(set->feasibility(), expected);
}

TEST(TpeSamplerTest, SnapshotColumnsAndViews) {
  Fixture f;
  TpeSampler sampler({.n_startup_trials = 0});
  f.add({{"a", {kUnit, 0.25}}}, TrialStateValues::complete({1.0}));
  f.add({{"b", {Distribution::make_int(0, 9), 4.0}}}, TrialStateValues::complete({2.0}));
  f.add({{"a", {kUnit, 0.75}}, {"b", {Distribution::make_int(0, 9), 6.0}}}, TrialStateValues::complete({3.0}));
  const auto set = expect_ok(sampler.snapshot_from_storage(1, f.study_id, f.storage));
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->columns().size(), 2u);
  const auto& a = set->columns().at("a");
  // Trial 1 has no "a", so its slot is kAbsent. Trials 0 and 2 both used the first distribution
  // seen for "a", index 0.
  EXPECT_EQ(a.distribution_index,
            (std::vector<std::uint32_t>{0, TpeObservationSet::Column::kAbsent, 0}));
  EXPECT_EQ(a.values[2], 0.75);

  // The requested order is b, a, z, but the view's names come back sorted. Name "z" appears in no
  // trial, so it is absent in every row.
  const TpeObservationView view =
      set->view({{"b", Distribution::make_int(0, 9)}, {"a", kUnit}, {"z", kUnit}});
  EXPECT_EQ(view.names(), (std::vector<std::string>{"a", "b", "z"}));
  EXPECT_TRUE(view.has(0, 0));
  // Row 1 (trial 1) has only "b", so "a", at view index 0, is missing there.
  EXPECT_FALSE(view.has(0, 1));
  EXPECT_TRUE(view.has(1, 1));
  // Index 1 is "b" and row 2 is trial 2, whose b is 6.0.
  EXPECT_EQ(view.value(1, 2), 6.0);
  for (std::size_t row = 0; row < 3; ++row) EXPECT_FALSE(view.has(2, row));
}

TEST(TpeSamplerTest, SnapshotsBuiltOnThePreviousOneMatchFreshOnes) {
  // A sampler copies the unchanged rows of its previous snapshot of the study;
  // discards, new trials, new names and other domains in between must give
  // exactly what a sampler without history reads.
  Fixture f(kMinimize, /*apply_discard=*/true);
  // One sampler is kept across the changes so that its second snapshot is built from its first.
  TpeSampler sampler({.n_startup_trials = 0});
  std::vector<TrialId> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back(f.add({{"a", {kUnit, 0.1 * i}}}, TrialStateValues::complete({1.0 * i}),
                        {{"c", i % 2 == 0 ? -1.0 : 0.5}}));
  }
  (void)expect_ok(sampler.snapshot_from_storage(1, f.study_id, f.storage));
  {
    auto guard = f.storage->write();
    // Discards trial numbers 1 and 4 out of rows already held in the earlier snapshot.
    expect_ok((*guard)->discard_trials({ids[1], ids[4]}));
  }
  f.add({{"b", {Distribution::make_int(0, 3), 2.0}}}, TrialStateValues::complete({7.0}));
  f.add({{"a", {kUnit, 0.9}}, {"b", {Distribution::make_int(0, 3), 1.0}}}, TrialStateValues::complete({8.0}),
        {{"c", 2.0}});
  // Trial 8 records "a" as a categorical index 3, a domain that differs from the earlier float
  // "a".
  f.add_unchecked({{"a", {Distribution::make_categorical(4), 3.0}}}, {9.0});
  f.add(unit_x(0.5), TrialStateValues::pruned());

  // Expected rows: 0, 2, 3 and 5 survive the discards, and 6, 7 and 8 are new. Trial 9 is pruned
  // and left out.
  const auto reused = expect_ok(sampler.snapshot_from_storage(1, f.study_id, f.storage));
  TpeSampler fresh_sampler({.n_startup_trials = 0});
  const auto fresh = expect_ok(fresh_sampler.snapshot_from_storage(1, f.study_id, f.storage));
  ASSERT_NE(reused, nullptr);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(reused->numbers(), (std::vector<TrialNumber>{0, 2, 3, 5, 6, 7, 8}));
  EXPECT_EQ(reused->numbers(), fresh->numbers());
  EXPECT_EQ(reused->trial_ids(), fresh->trial_ids());
  EXPECT_EQ(reused->feasibility(), fresh->feasibility());
  for (std::size_t r = 0; r < fresh->n_rows(); ++r) {
    EXPECT_EQ(reused->values(r)[0], fresh->values(r)[0]) << r;
  }
  // Both views are checked: "a" as a float with "b", and "a" as a categorical. Rows that keep a
  // value under one domain must match under both snapshots.
  for (const SearchSpace& space : {SearchSpace{{"a", kUnit}, {"b", Distribution::make_int(0, 3)}},
                                   SearchSpace{{"a", Distribution::make_categorical(4)}}}) {
    const TpeObservationView want = fresh->view(space);
    const TpeObservationView got = reused->view(space);
    for (std::size_t p = 0; p < space.size(); ++p) {
      for (std::size_t r = 0; r < fresh->n_rows(); ++r) {
        SCOPED_TRACE(::testing::Message() << want.names()[p] << " row " << r);
        ASSERT_EQ(got.has(p, r), want.has(p, r));
        if (want.has(p, r)) {
          EXPECT_EQ(got.value(p, r), want.value(p, r));
        }
      }
    }
  }
}

TEST(TpeSamplerTest, ViewsKeepOnlyValuesThatFitTheRequestedDistribution) {
  // Trials may disagree about a parameter's domain (add_trial does not check
  // the study's recorded distributions); their values must not be used, or
  // indexed, under another kind, log flag or cardinality. Other bounds are
  // no reason to drop a value, but a value no kernel can take is one.
  constexpr double kMax = std::numeric_limits<double>::max();
  // Rows 0–12 map to the trials added below in order, since every trial completes.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const Distribution wide = Distribution::make_float(-kMax, kMax);
  const Distribution log_wide = Distribution::make_float(-kMax, kMax, std::nullopt, true);
  Fixture f;
  TpeSampler sampler({.n_startup_trials = 0});
  f.add_unchecked({{"p", {Distribution::make_categorical(5), 4.0}}}, {1.0});
  f.add_unchecked({{"p", {Distribution::make_categorical(3), 2.0}}}, {2.0});
  f.add_unchecked({{"p", {Distribution::make_int(0, 10), 1.0}}}, {3.0});
  f.add_unchecked({{"p", {Distribution::make_categorical(5), 1.0}}}, {4.0});
  f.add_unchecked({{"q", {Distribution::make_float(0, 10), 7.0}}}, {5.0});
  f.add_unchecked({{"q", {Distribution::make_float(0, 10, std::nullopt, true), 2.0}}}, {6.0});
  f.add_unchecked({{"q", {Distribution::make_float(0, 10), 0.5}}}, {7.0});
  f.add_unchecked({{"q", {wide, kMax}}}, {8.0});
  f.add_unchecked({{"q", {wide, -kMax}}}, {9.0});
  f.add_unchecked({{"q", {wide, kInf}}}, {10.0});
  f.add_unchecked({{"q", {log_wide, 0.0}}}, {11.0});
  f.add_unchecked({{"q", {log_wide, 5e-324}}}, {12.0});
  f.add_unchecked({{"p", {Distribution::make_categorical(5), 7.0}}}, {13.0});
  const auto set = expect_ok(sampler.snapshot_from_storage(1, f.study_id, f.storage));
  ASSERT_NE(set, nullptr);
  // All thirteen trials are complete, so each becomes a row whatever its domain.
  ASSERT_EQ(set->n_rows(), 13u);

  struct Case {
    const char* name;
    std::string param;
    Distribution wanted;
    std::vector<std::size_t> rows;  // rows whose value is usable
  };
  // Case rows traced: row 12's index 7 is outside five choices. Row 9 holds infinity. Row 10's log
  // of 0 is not finite, while row 11's log of 5e-324 is finite. Rows 7 and 8 lie outside [0, 1]
  // but are kept.
  const Case cases[] = {
      {"categorical of 3: other cardinalities are incompatible", "p", Distribution::make_categorical(3), {1}},
      {"categorical of 5: not an index outside the choices", "p", Distribution::make_categorical(5), {0, 3}},
      {"integer: only the integer trial", "p", Distribution::make_int(0, 5), {2}},
      {"narrower float bounds keep the values outside them, but not an infinite one", "q",
       Distribution::make_float(0, 1), {4, 6, 7, 8}},
      {"the log flag must match, and the logarithm be finite", "q",
       Distribution::make_float(0.1, 10, std::nullopt, true), {5, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TpeObservationView view = set->view({{c.param, c.wanted}});
    std::vector<std::size_t> rows;
    for (std::size_t r = 0; r < set->n_rows(); ++r) {
      if (view.has(0, r)) rows.push_back(r);
    }
    EXPECT_EQ(rows, c.rows);
  }

  // And sampling under each of those domains works and stays inside it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a new trial, so no cached snapshot is shared between cases.
    const SamplerContext context = f.start_trial();
    for (int i = 0; i < 20; ++i) {
      // Draws with a domain that differs from the recorded ones must still stay inside the
      // requested domain.
      const double v = expect_ok(sampler.sample_independent(context, f.storage, c.param, c.wanted));
      EXPECT_TRUE(c.wanted.contains(v)) << v;
    }
  }
}

TEST(TpeSamplerTest, ValuesRecordedUnderWiderBoundsStillSteerProposals) {
  // Every trial so far lies above the new upper bound 5, the best near 9: the
  // proposals under [0, 5] must lean to its upper end rather than come from
  // the prior, which is symmetric about 2.5.
  constexpr int kTrials = 40;
  constexpr int kProposals = 40;
  const Distribution recorded = Distribution::make_float(0, 10);
  const Distribution narrowed = Distribution::make_float(0, 5);
  for (const bool joint : {false, true}) {
    SCOPED_TRACE(joint ? "joint" : "independent");
    Fixture f;
    TpeSampler sampler({.seed = 3, .n_startup_trials = 10, .multivariate = joint});
    for (int i = 1; i <= kTrials; ++i) {
      // Recorded x runs from 5.125 to 10 in steps of 0.125. The objective (x−9)² is smallest at 9,
      // above the narrowed bound of 5.
      const double x = 5.0 + 5.0 * i / kTrials;
      f.add({{"x", {recorded, x}}}, TrialStateValues::complete({(x - 9.0) * (x - 9.0)}));
    }
    int upper = 0;
    for (int i = 0; i < kProposals; ++i) {
      const SamplerContext context = f.start_trial();
      expect_ok(sampler.before_trial(context, f.storage));
      const double x = joint ? expect_ok(sampler.sample_joint(context, f.storage, {{"x", narrowed}})).at("x")
                             : expect_ok(sampler.sample_independent(context, f.storage, "x", narrowed));
      EXPECT_TRUE(narrowed.contains(x)) << x;
      upper += x > 2.5 ? 1 : 0;
    }
    // At least 36 of the 40 proposals must fall above the prior's midpoint of 2.5.
    EXPECT_GE(upper, kProposals * 9 / 10);
  }
}

TEST(TpeSamplerTest, WithoutCompleteRowsTheFirstPriorCandidateWins) {
  // No usable trial at all, or none that holds every name of the space: both
  // estimators are the prior alone, every candidate scores 0 and the first
  // one wins. The generator has given one output to the fallback before.
  constexpr std::uint64_t kSeed = 21;
  // "c" appears in no trial, so even twelve trials leave no row that holds every name of the
  // space.
  const SearchSpace space{{"c", Distribution::make_categorical(4)}, {"x", kUnit}};
  for (const bool with_trials : {false, true}) {
    SCOPED_TRACE(with_trials ? "trials without c" : "no trials");
    TpeSampler sampler({.seed = kSeed, .n_startup_trials = 0});
    Fixture f;
    if (with_trials) {
      for (int i = 0; i < 12; ++i) f.add(unit_x(0.05 * i), TrialStateValues::complete({1.0 * i}));
    }
    const SamplerContext context = f.start_trial();
    expect_ok(sampler.before_trial(context, f.storage));
    const auto got = expect_ok(sampler.sample_joint(context, f.storage, space));

    // Rebuilds the sampler's stream. Seed 21 is discarded once for the fallback's seed, and the
    // next draw is the prior's first candidate.
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(kSeed);
    (void)rng.next_u64();
    const ParzenEstimator prior({}, space, {}, 1.0);
    EXPECT_EQ(got, prior.sample(rng, 1).front());
  }
}

TEST(TpeSamplerTest, SeededRunsRepeatAndSeedsMatter) {
  const SearchSpace space{{"c", Distribution::make_categorical(3)},
                          {"i", Distribution::make_int(-5, 5)},
                          {"x", Distribution::make_float(-2, 2)},
                          {"y", Distribution::make_float(1e-3, 1, std::nullopt, true)}};
  // Every parameter enters the objective, so any difference in any name changes later proposals.
  const auto objective = [](const std::map<std::string, double>& v) {
    return std::vector<double>{v.at("x") * v.at("x") + v.at("i") * v.at("i") + v.at("y") + v.at("c")};
  };
  const auto run = [&](std::optional<std::uint64_t> seed) {
    // Five start-up trials, then 25 TPE trials per run. History compares every sampled map across
    // all 30 trials.
    TpeSampler sampler({.seed = seed, .n_startup_trials = 5});
    Fixture f;
    std::vector<std::map<std::string, double>> history;
    for (int i = 0; i < 30; ++i) history.push_back(run_trial(sampler, f, space, objective));
    return history;
  };
  const auto seeded = run(7);
  EXPECT_EQ(seeded, run(7));
  EXPECT_NE(seeded, run(8));
  const auto unseeded = run(std::nullopt);
  EXPECT_EQ(unseeded, run(std::nullopt)) << "unseeded runs start from the all-zero key";
  EXPECT_NE(unseeded, run(0)) << "seed 0 expands to a non-zero key";
}

TEST(TpeSamplerTest, SingleValuedDomainsAnswerWithoutTheStorage) {
  TpeSampler sampler({});
  Fixture f;
  const SamplerContext context = f.start_trial();
  // The storage is poisoned before any call, so each single-valued answer below must come without
  // reading it.
  poison(*f.storage);
  struct Case {
    Distribution distribution;
    double expected;
  };
  // Each domain holds one point. An integer range 3..4 with step 2 contains only 3, and a
  // categorical of one holds only index 0.
  const Case cases[] = {
      {Distribution::make_float(0.5, 0.5), 0.5},
      {Distribution::make_float(2.0, 2.0, 0.5, true), 2.0},
      {Distribution::make_int(5, 5), 5.0},
      {Distribution::make_int(3, 4, 2), 3.0},
      {Distribution::make_categorical(1), 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distribution.debug_string());
    EXPECT_EQ(expect_ok(sampler.sample_independent(context, f.storage, "p", c.distribution)), c.expected);
  }
  // Anything else needs the snapshot, and the poisoned storage says so.
  const auto err = sampler.sample_independent(context, f.storage, "p", kUnit);
  // kUnit has many points, so the snapshot is needed, and the storage lock error surfaces as
  // Unexpected.
  ASSERT_ERROR(err, ErrorKind::Unexpected, "Failed to acquire storage guard: poisoned lock: another task failed inside");
  EXPECT_STREQ(err.error().location().file, "volmera_sampler/src/tpe/sampler");
  const auto before = sampler.before_trial(context, f.storage);
  ASSERT_ERROR_KIND(before, ErrorKind::Unexpected);
  EXPECT_EQ(sampler.cached_observation_count(), 0u) << "a failed snapshot caches nothing";
}

TEST(TpeSamplerTest, PoisonedLocksAreSamplerErrorsNamingTheirGuard) {
  using Lock = TpeSamplerTestPeer::Lock;
  const std::string kPoisoned = "poisoned lock: another task failed inside";
  const std::vector<Direction> two{Direction::Minimize, Direction::Minimize};
  struct Case {
    Lock lock;
    // Two directions are required so that the split cache is actually used.
    std::vector<Direction> directions;  // the split cache serves several objectives only
    std::string message;
  };
  const Case cases[] = {
      {Lock::kObservations, kMinimize, "Failed to acquire observations cache guard: " + kPoisoned},
      {Lock::kSplit, two, "Failed to acquire split cache guard: " + kPoisoned},
      {Lock::kRng, kMinimize, "Failed to acquire RNG guard: " + kPoisoned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Fixture f(c.directions);
    // multivariate is set so that sample_joint really takes the locks, not the empty start-up
    // path.
    TpeSampler sampler({.n_startup_trials = 0, .multivariate = true});
    for (int i = 0; i < 12; ++i) {
      // Twelve complete trials with n_startup_trials=0 make every sampling call reach past the
      // start-up switch.
      f.add(unit_x(0.08 * i), TrialStateValues::complete(std::vector<double>(c.directions.size(), 0.1 * i)));
    }
    const SamplerContext context = f.start_trial();
    TpeSamplerTestPeer::poison(sampler, c.lock);

    const auto expect_poisoned = [&](const auto& got) {
      ASSERT_ERROR(got, ErrorKind::SamplerError, c.message);
      EXPECT_STREQ(got.error().location().file, "volmera_sampler/src/tpe/sampler");
    };
    expect_poisoned(sampler.sample_independent(context, f.storage, "x", kUnit));
    expect_poisoned(sampler.sample_joint(context, f.storage, {{"x", kUnit}, {"y", kUnit}}));
    // Only this lock is used by before_trial and after_trial, so only here are those two checked.
    if (c.lock == Lock::kObservations) {
      // Every use of the observations cache reports it.
      expect_poisoned(sampler.before_trial(context, f.storage));
      expect_poisoned(sampler.after_trial(context, f.storage, TrialStateValues::complete({0.0})));
    }
    // Single-valued domains need none of the locks.
    EXPECT_EQ(expect_ok(sampler.sample_independent(context, f.storage, "x", Distribution::make_float(2, 2))), 2.0);
  }
}

TEST(TpeSamplerTest, SingleValuedNamesInAJointSpace) {
  TpeSampler sampler({.n_startup_trials = 0});
  Fixture f;
  const SamplerContext context = f.start_trial();
  // The single-valued "fixed" is included in the joint answer at its one point, next to the
  // modelled "x".
  const auto got = expect_ok(sampler.sample_joint(
      context, f.storage, {{"fixed", Distribution::make_float(3, 3)}, {"x", kUnit}}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at("fixed"), 3.0);
  EXPECT_TRUE(kUnit.contains(got.at("x")));
}

TEST(TpeSamplerTest, TwoPointStepGridYieldsBothPoints) {
  // The step grid on [1.0, 1.5] with step 0.5 holds exactly the points 1.0 and 1.5.
  const Distribution two_points = Distribution::make_float(1.0, 1.5, 0.5);
  const SearchSpace space{{"x", two_points}};
  TpeSampler sampler({.seed = 1, .n_startup_trials = 2});
  Fixture f;
  std::set<double> seen;
  for (int i = 0; i < 40; ++i) {
    // Minimizing x favours 1.0. After two start-up trials, 1.5 must still come up within 40
    // trials.
    seen.insert(run_trial(sampler, f, space, [](const auto& v) { return std::vector<double>{v.at("x")}; }).at("x"));
  }
  EXPECT_EQ(seen, (std::set<double>{1.0, 1.5}));
}

TEST(TpeSamplerTest, DistributionsOutsideTheDataModelAreSamplerErrors) {
  TpeSampler sampler({.n_startup_trials = 0});
  Fixture f;
  f.add(unit_x(0.5), TrialStateValues::complete({1.0}));
  const SamplerContext context = f.start_trial();
  // In order: low above high, log with low 0, infinite high, negative step, integer low above
  // high, integer step 0, and no choices.
  const Distribution bad[] = {
      Distribution::make_float(1.0, 0.0),
      Distribution::make_float(0.0, 1.0, std::nullopt, true),
      Distribution::make_float(0.0, std::numeric_limits<double>::infinity()),
      Distribution::make_float(0.0, 1.0, -0.5),
      Distribution::make_int(10, 0),
      Distribution::make_int(0, 10, 0),
      Distribution::make_categorical(0),
  };
  for (const Distribution& d : bad) {
    SCOPED_TRACE(d.debug_string());
    const auto got = sampler.sample_independent(context, f.storage, "x", d);
    ASSERT_ERROR_KIND(got, ErrorKind::SamplerError);
    // The message must start with the distribution's own debug_string, so it names exactly the
    // domain that was rejected.
    EXPECT_TRUE(got.error().message().starts_with("Cannot sample from " + d.debug_string()))
        << got.error().message();
    // Left out of a joint sample, so that sample_independent reports it.
    EXPECT_TRUE(expect_ok(sampler.sample_joint(context, f.storage, {{"x", d}})).empty());
  }
}

TEST(TpeSamplerTest, DomainsTheKernelsCannotFitFallBackToRandomDraws) {
  constexpr double kMax = std::numeric_limits<double>::max();
  const Distribution domains[] = {
      // Widening these by half a step reaches 0 or below, where the log
      // scale has no room.
      Distribution::make_float(0.1, 10.0, 0.5, true),
      Distribution::make_int(1, 100, 2, true),
      // Logs of subnormals: the kernels take logs of at least the smallest
      // normal, which would collapse this domain to a point.
      Distribution::make_float(5e-324, 1e-323, std::nullopt, true),
      Distribution::make_float(1e-320, 1.0, std::nullopt, true),
      // Near the ends of the float range, where a width, a midpoint or a
      // widened bound overflows.
      Distribution::make_float(1e300, kMax),
      Distribution::make_float(-kMax, kMax),
      Distribution::make_float(-1.7e308, -1e308, 3.5e307),
      // A width whose hundredth is no longer positive.
      Distribution::make_float(0.0, 1e-322),
  };
  for (const Distribution& d : domains) {
    SCOPED_TRACE(d.debug_string());
    // Each domain is both reported unmodelable and served by the fallback.
    EXPECT_FALSE(tpe_can_model(d));
    constexpr std::uint64_t kSeed = 4;
    TpeSampler sampler({.seed = kSeed, .n_startup_trials = 0});
    // Seeded the way the start-up fallback is seeded. Matching it for all twelve trials shows that
    // these draws use that same stream.
    RandomSampler reference(ChaCha12Rng::seed_from_u64(ChaCha12Rng::seed_from_u64(kSeed).next_u64()));
    Fixture f;
    for (int i = 0; i < 12; ++i) {
      const SamplerContext context = f.start_trial();
      expect_ok(sampler.before_trial(context, f.storage));
      EXPECT_TRUE(expect_ok(sampler.sample_joint(context, f.storage, {{"v", d}})).empty());
      const double v = expect_ok(sampler.sample_independent(context, f.storage, "v", d));
      EXPECT_EQ(v, expect_ok(reference.sample_independent(context, f.storage, "v", d)));
      EXPECT_TRUE(d.contains(v)) << v;
      // Recording each value grows the history past any start-up count, so the fallback is used
      // despite the data.
      f.finish(context, {{"v", {d, v}}}, TrialStateValues::complete({v}));
    }
  }
  // Counterparts that stay modelable. Half a step below 0.5 is still positive, as is 2 − 1 for the
  // integer case. The smallest normal double is an allowed log bound, and ±1e307 has a finite
  // width.
  EXPECT_TRUE(tpe_can_model(Distribution::make_float(0.5, 10.0, 0.5, true)));
  EXPECT_TRUE(tpe_can_model(Distribution::make_int(2, 100, 2, true)));
  EXPECT_TRUE(tpe_can_model(Distribution::make_float(2.2250738585072014e-308, 1.0, std::nullopt, true)));
  EXPECT_TRUE(tpe_can_model(Distribution::make_float(-1e307, 1e307)));
}

TEST(TpeSamplerTest, StudiesWithoutObjectivesDrawAtRandom) {
  // A study with no directions: each trial completes with an empty value list.
  Fixture f(std::vector<Direction>{});
  TpeSampler sampler({.seed = 2, .n_startup_trials = 0, .multivariate = true});
  for (int i = 0; i < 3; ++i) f.add(unit_x(0.1 * i), TrialStateValues::complete({}));
  const SamplerContext context = f.start_trial();
  expect_ok(sampler.before_trial(context, f.storage));
  // With no objective to rank rows, the joint sample is empty and independent draws stay inside
  // the domain.
  EXPECT_TRUE(expect_ok(sampler.sample_joint(context, f.storage, {{"x", kUnit}})).empty());
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(kUnit.contains(expect_ok(sampler.sample_independent(context, f.storage, "x", kUnit))));
  }
}

TEST(TpeSamplerTest, ValuesCountMustMatchTheDirections) {
  Fixture f;
  TpeSampler sampler({.n_startup_trials = 1});
  f.add(unit_x(0.5), TrialStateValues::complete({1.0}));
  SamplerContext context = f.start_trial();
  // Only the context's directions change, so the stored trial's one value now meets two
  // directions.
  context.directions = {Direction::Minimize, Direction::Maximize};
  const auto got = sampler.before_trial(context, f.storage);
  // The error names trial number 0 and both counts.
  ASSERT_ERROR(got, ErrorKind::Unexpected, "Trial 0 has 1 objective values but the study has 2 directions");
}

TEST(TpeSamplerTest, JointSamplingByConfigurationAndObjectives) {
  struct Case {
    std::optional<bool> multivariate;
    std::vector<Direction> directions;
    bool supports;
    bool joint;
  };
  // When unset, multivariate follows the objective count: joint for one, not for two. When set to
  // true, the sampler is joint even with two objectives. When set to false, it does not support
  // joint sampling.
  const Case cases[] = {
      {std::nullopt, kMinimize, true, true},
      {std::nullopt, {Direction::Minimize, Direction::Minimize}, true, false},
      {true, {Direction::Minimize, Direction::Maximize}, true, true},
      {false, kMinimize, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "multivariate=" << (c.multivariate ? int(*c.multivariate) : -1)
                                    << " objectives=" << c.directions.size());
    TpeSampler sampler({.n_startup_trials = 0, .multivariate = c.multivariate});
    EXPECT_EQ(sampler.support_joint_sampling(), c.supports);
    Fixture f(c.directions);
    for (int i = 0; i < 4; ++i) {
      f.add(unit_x(0.2 * i), TrialStateValues::complete(std::vector<double>(c.directions.size(), i)));
    }
    const SamplerContext context = f.start_trial();
    // Four trials with n_startup_trials=0 are enough, so an empty joint answer reflects the
    // setting, not start-up.
    EXPECT_EQ(expect_ok(sampler.sample_joint(context, f.storage, {{"x", kUnit}})).size(), c.joint ? 1u : 0u);
    // Independent sampling works whatever the setting.
    EXPECT_TRUE(kUnit.contains(expect_ok(sampler.sample_independent(context, f.storage, "x", kUnit))));
  }
}

TEST(TpeSamplerTest, ObservationsCacheKeepsTheSnapshotUntilTheTrialIsTold) {
  Fixture f;
  TpeSampler sampler({.n_startup_trials = 1});
  const SamplerContext first = f.start_trial();
  // Caches a null snapshot for this trial, since with n_startup_trials=1 zero usable trials are
  // too few.
  expect_ok(sampler.before_trial(first, f.storage));  // no usable trial yet
  f.add(unit_x(0.5), TrialStateValues::complete({1.0}));
  // The cached snapshot still says "too few trials"...
  EXPECT_EQ(expect_ok(sampler.observations_for_trial(first, f.storage)), nullptr);
  EXPECT_TRUE(expect_ok(sampler.sample_joint(first, f.storage, {{"x", kUnit}})).empty());
  // ...until the trial is told; then a fresh snapshot sees the new trial.
  expect_ok(sampler.after_trial(first, f.storage, TrialStateValues::complete({0.0})));
  // after_trial drops this trial's entry, leaving the cache empty.
  EXPECT_EQ(sampler.cached_observation_count(), 0u);
  EXPECT_NE(expect_ok(sampler.observations_for_trial(first, f.storage)), nullptr);
  EXPECT_EQ(sampler.cached_observation_count(), 0u) << "a fresh snapshot is not cached";
}

TEST(TpeSamplerTest, The65thCachedTrialEvictsTheSmallestTrialId) {
  for (const bool overflow : {false, true}) {
    SCOPED_TRACE(overflow ? "65 entries" : "64 entries");
    Fixture f;
    TpeSampler sampler({.n_startup_trials = 1});
    std::vector<SamplerContext> contexts;
    // Trials are started first, so contexts[0] holds the smallest trial id.
    for (int i = 0; i < (overflow ? 65 : 64); ++i) contexts.push_back(f.start_trial());
    // This is the only entry built before the complete trial exists, so only it caches a null
    // snapshot.
    expect_ok(sampler.before_trial(contexts[0], f.storage));  // cached as "too few"
    f.add(unit_x(0.5), TrialStateValues::complete({1.0}));
    for (std::size_t i = 1; i < contexts.size(); ++i) expect_ok(sampler.before_trial(contexts[i], f.storage));
    // The cache holds 64 entries at most, in both runs.
    EXPECT_EQ(sampler.cached_observation_count(), 64u);
    // A non-null answer means contexts[0]'s stale entry was gone and a fresh snapshot saw the new
    // trial. That happens only after the 65th entry.
    const bool evicted = expect_ok(sampler.observations_for_trial(contexts[0], f.storage)) != nullptr;
    EXPECT_EQ(evicted, overflow);
  }
}

TEST(TpeSamplerTest, CachesAreKeptApartByStorageAndStudy) {
  // Two storages whose studies and trials have the same ids: one sampler
  // serving both must never answer one with the other's snapshot.
  TpeSampler sampler({.n_startup_trials = 3});
  Fixture busy;
  Fixture empty;
  for (int i = 0; i < 5; ++i) busy.add(unit_x(0.1 * i), TrialStateValues::complete({1.0 * i}));
  const SamplerContext busy_context = busy.start_trial();
  const SamplerContext empty_context = empty.start_trial();
  // Both fixtures start from the same ids, so only the storage handle tells their cache entries
  // apart.
  ASSERT_EQ(busy_context.study_id, empty_context.study_id);
  ASSERT_NE(busy_context.trial_id, empty_context.trial_id);
  SamplerContext same_ids = empty_context;
  same_ids.trial_id = busy_context.trial_id;

  expect_ok(sampler.before_trial(busy_context, busy.storage));
  // The empty storage has no usable trial, below n_startup_trials=3, so a reused busy snapshot
  // would show up as non-null here.
  EXPECT_EQ(expect_ok(sampler.observations_for_trial(same_ids, empty.storage)), nullptr);
  EXPECT_TRUE(expect_ok(sampler.sample_joint(same_ids, empty.storage, {{"x", kUnit}})).empty());
  EXPECT_EQ(expect_ok(sampler.sample_joint(busy_context, busy.storage, {{"x", kUnit}})).size(), 1u);

  // The multi-objective split cache too: same trial numbers, other values.
  TpeSampler mo_sampler({.seed = 5, .n_startup_trials = 0});
  const std::vector<Direction> two{Direction::Minimize, Direction::Minimize};
  Fixture left(two);
  Fixture right(two);
  for (int i = 0; i < 30; ++i) {
    const double x = (i + 0.5) / 30;
    // Both objectives rise with x in left and fall with x in right, so each study has a clear best
    // end.
    left.add(unit_x(x), TrialStateValues::complete({x, x}));             // small x is best
    right.add(unit_x(x), TrialStateValues::complete({1 - x, 1 - x}));    // large x is best
  }
  // Forty draws per study, each on a new trial, averaged.
  const auto mean_of = [&](Fixture& f) {
    double sum = 0;
    for (int i = 0; i < 40; ++i) {
      const SamplerContext context = f.start_trial();
      sum += expect_ok(mo_sampler.sample_independent(context, f.storage, "x", kUnit));
    }
    return sum / 40;
  };
  // Interleave the two so that a shared split would be reused across them.
  EXPECT_LT(mean_of(left), 0.4);
  EXPECT_GT(mean_of(right), 0.6);
}

TEST(TpeSamplerTest, MultiObjectiveSplitIsComputedOncePerSnapshot) {
  // Thirty trials on one front of two objectives: the below group of three
  // is cut by hypervolume subset selection. The parameters of one trial, each
  // sampled independently, must share that split, not select again.
  const std::vector<Direction> two{Direction::Minimize, Direction::Minimize};
  Fixture f(two);
  TpeSampler sampler({.seed = 6, .n_startup_trials = 0});
  for (int i = 0; i < 30; ++i) {
    const double x = (i + 0.5) / 30;
    f.add({{"x", {kUnit, x}}, {"y", {kUnit, 1 - x}}}, TrialStateValues::complete({x, 1 - x}));
  }
  // Each hypervolume subset selection registers one hit or one miss, so their sum counts
  // selections.
  const auto selections = [] {
    const HssCacheStats s = hssp_cache_stats();
    return s.hits + s.misses;
  };
  for (int trial = 0; trial < 2; ++trial) {
    SCOPED_TRACE(trial);
    const SamplerContext context = f.start_trial();
    expect_ok(sampler.before_trial(context, f.storage));
    const std::uint64_t before = selections();
    (void)expect_ok(sampler.sample_independent(context, f.storage, "x", kUnit));
    EXPECT_EQ(selections(), before + 1) << "the first parameter splits the snapshot";
    // "z" appears in no trial, but the split belongs to the snapshot, so it is still reused.
    for (const char* name : {"y", "z", "x"}) {
      (void)expect_ok(sampler.sample_independent(context, f.storage, name, kUnit));
    }
    EXPECT_EQ(selections(), before + 1) << "later parameters reuse the cached split";
    // Told and stored: the next trial's snapshot has one row more.
    const TrialStateValues state = TrialStateValues::complete({0.5, 0.5});
    // after_trial drops the cached snapshot. The next loop's trial then reads 31 rows and splits
    // once again.
    expect_ok(sampler.after_trial(context, f.storage, state));
    f.finish(context, {{"x", {kUnit, 0.5}}, {"y", {kUnit, 0.5}}}, state);
  }
}

TEST(TpeSamplerTest, InfeasibleTrialsAreNotTakenForGoodOnes) {
  // The best objective values all violate a constraint: the estimator of the
  // better group must follow the feasible trials instead.
  Fixture f;
  TpeSampler sampler({.seed = 3, .n_startup_trials = 0});
  for (int i = 0; i < 40; ++i) {
    // Forty evenly spaced points in (0, 1), so half lie below 0.5.
    const double x = (i + 0.5) / 40;
    // The objective prefers small x, but x < 0.5 is infeasible.
    f.add(unit_x(x), TrialStateValues::complete({x}), {{"c", x < 0.5 ? 1.0 : -1.0}});
  }
  double sum = 0;
  for (int i = 0; i < 40; ++i) {
    const SamplerContext context = f.start_trial();
    sum += expect_ok(sampler.sample_independent(context, f.storage, "x", kUnit));
  }
  // A plain objective ranking would pull the mean toward 0. The mean must stay near or above 0.5,
  // where the feasible trials are.
  EXPECT_GT(sum / 40, 0.45);
}

TEST(TpeSamplerTest, MaximizedObjectivesPutTheLargestValuesBelow) {
  for (const Direction direction : {Direction::Minimize, Direction::Maximize}) {
    SCOPED_TRACE(direction == Direction::Minimize ? "minimize" : "maximize");
    Fixture f({direction});
    TpeSampler sampler({.seed = 8, .n_startup_trials = 0});
    for (int i = 0; i < 40; ++i) {
      const double x = (i + 0.5) / 40;
      f.add(unit_x(x), TrialStateValues::complete({x}));
    }
    double sum = 0;
    for (int i = 0; i < 40; ++i) {
      const SamplerContext context = f.start_trial();
      sum += expect_ok(sampler.sample_independent(context, f.storage, "x", kUnit));
    }
    if (direction == Direction::Minimize) {
      // With x as the objective, the kept group sits at small x when minimizing and at large x
      // when maximizing.
      EXPECT_LT(sum / 40, 0.35);
    } else {
      EXPECT_GT(sum / 40, 0.65);
    }
  }
}

TEST(TpeSamplerTest, ConcurrentTrialsShareOneSampler) {
  TpeSampler sampler({.seed = 9, .n_startup_trials = 5});
  Fixture f;
  const SearchSpace space{{"i", Distribution::make_int(0, 50)}, {"x", Distribution::make_float(-1, 1)}};
  // Eight trials exceed n_startup_trials=5, so the threads mix start-up and TPE draws on a shared
  // cache.
  for (int i = 0; i < 8; ++i) f.add({{"i", {space.at("i"), double(i)}}, {"x", {space.at("x"), 0.1 * i}}},
                                    TrialStateValues::complete({double(i)}));
  constexpr int kThreads = 4;
  // The barrier releases all four threads together to increase overlap in the sampler's locks.
  std::barrier start(kThreads);
  // Each thread writes only its own slot. The main thread checks the slots after joining.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      try {
        for (int k = 0; k < 15; ++k) {
          const auto v = run_trial(sampler, f, space, [](const auto& p) { return std::vector<double>{p.at("x")}; });
          if (!space.at("i").contains(v.at("i")) || !space.at("x").contains(v.at("x"))) {
            failures[t] = "value outside its domain";
          }
        }
      } catch (const std::exception& e) {
        // Any exception escaping a thread's trials is recorded and reported on the main thread.
        failures[t] = e.what();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  // Every trial ran through after_trial, so no cache entry outlives its trial.
  EXPECT_EQ(sampler.cached_observation_count(), 0u);
}

// ---- solution quality ---------------------------------------------------------

double branin(double x, double y) {
  constexpr double kPi = 3.14159265358979323846;
  // Branin with its usual coefficients, b = 5.1/(4π²), c = 5/π and t = 1/(8π). Its global minimum
  // is about 0.397887 on the domain used below.
  const double b = 5.1 / (4 * kPi * kPi);
  const double c = 5 / kPi;
  const double t = 1 / (8 * kPi);
  const double u = y - b * x * x + c * x - 6;
  return u * u + 10 * (1 - t) * std::cos(x) + 10;
}

double hartmann6(const std::vector<double>& x) {
  // The six-dimensional Hartmann function with its standard coefficients, minimum about −3.32237
  // in the unit hypercube. The negated sum makes it a minimization problem.
  static const double kAlpha[4] = {1.0, 1.2, 3.0, 3.2};
  static const double kA[4][6] = {{10, 3, 17, 3.5, 1.7, 8},
                                  {0.05, 10, 17, 0.1, 8, 14},
                                  {3, 3.5, 1.7, 10, 17, 8},
                                  {17, 8, 0.05, 10, 0.1, 14}};
  static const double kP[4][6] = {{0.1312, 0.1696, 0.5569, 0.0124, 0.8283, 0.5886},
                                  {0.2329, 0.4135, 0.8307, 0.3736, 0.1004, 0.9991},
                                  {0.2348, 0.1451, 0.3522, 0.2883, 0.3047, 0.6650},
                                  {0.4047, 0.8828, 0.8732, 0.5743, 0.1091, 0.0381}};
  double sum = 0;
  for (int i = 0; i < 4; ++i) {
    double inner = 0;
    // x is read by position, so callers must pass the six coordinates in x0..x5 order.
    for (int j = 0; j < 6; ++j) inner += kA[i][j] * (x[j] - kP[i][j]) * (x[j] - kP[i][j]);
    sum += kAlpha[i] * std::exp(-inner);
  }
  return -sum;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Upper median: for the 20 runs below it returns the 11th smallest value.
  return v[v.size() / 2];
}

double best_of_run(Sampler& sampler, const SearchSpace& space,
                   const std::function<double(const std::map<std::string, double>&)>& objective, int trials) {
  // A new fixture per run, so runs share no history.
  Fixture f;
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < trials; ++i) {
    // best holds the smallest objective value seen so far across the run's trials.
    run_trial(sampler, f, space, [&](const auto& p) {
      const double v = objective(p);
      best = std::min(best, v);
      return std::vector<double>{v};
    });
  }
  return best;
}

TEST(TpeSamplerQualityTest, BeatsRandomSearchOnBraninAndHartmann6) {
  struct Problem {
    const char* name;
    SearchSpace space;
    std::function<double(const std::map<std::string, double>&)> objective;
  };
  SearchSpace hartmann_space;
  // Names x0..x5 sort in index order in the map, which gives hartmann6 its coordinates in order.
  for (int j = 0; j < 6; ++j) hartmann_space.emplace(str_cat("x", j), kUnit);
  const Problem problems[] = {
      {"branin",
       {{"x", Distribution::make_float(-5, 10)}, {"y", Distribution::make_float(0, 15)}},
       [](const auto& p) { return branin(p.at("x"), p.at("y")); }},
      {"hartmann6", hartmann_space,
       [](const auto& p) {
         std::vector<double> x;
         for (const auto& [name, v] : p) x.push_back(v);
         return hartmann6(x);
       }},
  };
  constexpr int kTrials = 100;
  constexpr int kSeeds = 20;
  for (const Problem& problem : problems) {
    SCOPED_TRACE(problem.name);
    std::vector<double> tpe_best, random_best;
    for (std::uint64_t seed = 0; seed < kSeeds; ++seed) {
      // Only the seed is set, so n_startup_trials and the other options keep their defaults.
      TpeSampler tpe({.seed = seed});
      RandomSampler random(seed);
      tpe_best.push_back(best_of_run(tpe, problem.space, problem.objective, kTrials));
      random_best.push_back(best_of_run(random, problem.space, problem.objective, kTrials));
    }
    // Compares medians over 20 seeds of the best value found in 100 trials each.
    EXPECT_LT(median(tpe_best), median(random_best));
  }
}

}  // namespace
}  // namespace volmera
