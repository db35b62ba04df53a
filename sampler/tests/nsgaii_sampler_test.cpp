// NSGAIISampler: the generation flow and its stored attributes, the parent
// cache (verification, recomputation, decoding errors), constrained fronts
// and crowding distances, settings and domain errors, the index kept per
// storage and study, and seeded determinism.
#include "volmera/sampler/nsgaii_sampler.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <cmath>
#include <functional>
#include <set>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/distributions.hpp"
#include "support/error_matchers.hpp"
#include "support/engine_fakes.hpp"
#include "support/fork_child.hpp"
#include "volmera/core/in_memory_storage.hpp"
#include "volmera/core/in_memory_trial_queue.hpp"
#include "volmera/core/study.hpp"
#include "volmera/core/trial.hpp"

namespace volmera {

// Test-only access to the sampler's private index_: hold_index takes its write guard, so another
// thread can keep the generation index locked.
class NSGAIISamplerTestPeer {
 public:
  static std::any hold_index(NSGAIISampler& sampler) { return testing::keep(sampler.index_.write()); }
};

namespace {

using test_support::F;
using test_support::I;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using testing::expect_ok;

using Objective = std::function<std::vector<double>(const std::map<std::string, double>&)>;

// A study on its own in-memory storage driven through the engine, with two
// float parameters x and y in [0, 1].
class Env {
 public:
  // Each Env gets its own in-memory storage, which does not apply discards, unless one is passed;
  // a sampler passed in is shared, and otherwise one is made from config.
  explicit Env(NSGAIISamplerConfig config, std::vector<Direction> directions = {Direction::Minimize,
                                                                               Direction::Minimize},
               SharedStorage storage = make_shared_storage<InMemoryStorage>(false),
               std::shared_ptr<NSGAIISampler> sampler = nullptr, std::string name = "s")
      : storage(std::move(storage)),
        sampler(sampler ? std::move(sampler) : NSGAIISampler::from_config(config)),
        study(expect_ok(create_study_with_arc(std::move(name), this->storage, this->sampler, directions))) {}

  /// Asks, suggests x and y, tells `state` (COMPLETE with the objective's values
  /// when none is given). Returns the trial number.
  TrialNumber run(const Objective& objective, std::optional<TrialStateValues> state = std::nullopt) {
    // Parameters are suggested through the trial, as an objective would, so they reach the
    // sampler's joint and independent sampling in the same way.
    Trial trial = expect_ok(study.ask());
    std::map<std::string, double> params;
    for (const char* name : {"x", "y"}) params[name] = expect_ok(trial.suggest(name, F(0.0, 1.0)));
    // Without a given state the trial is completed with the objective's values; a given state,
    // such as fail or pruned, replaces them.
    expect_ok(study.tell(trial.number(), state ? *state : TrialStateValues::complete(objective(params))));
    return trial.number();
  }

  void run_many(int n, const Objective& objective) {
    for (int i = 0; i < n; ++i) run(objective);
  }

  PersistedTrial trial(TrialNumber number) {
    auto guard = storage->write();
    // The slot is dereferenced without a check, so this helper is only for trials that are still
    // in the storage.
    TrialSlots slots = expect_ok((*guard)->get_trials(study.study_id()));
    return *slots[number];
  }
  std::optional<std::string> trial_attr(TrialNumber number, std::string_view key) {
    const PersistedTrial t = trial(number);
    // Sampler attributes are stored under system keys, so the plain key is wrapped before the
    // lookup.
    const auto it = t.attrs.find(AttrKey::system(key));
    if (it == t.attrs.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> study_attr(std::string_view key) {
    auto guard = storage->write();
    const PersistedStudy* s = expect_ok((*guard)->get_study(study.study_id()));
    const auto it = s->attrs.find(AttrKey::system(key));
    if (it == s->attrs.end()) return std::nullopt;
    return it->second;
  }
  void set_study_attr(std::string_view key, std::string value) {
    auto guard = storage->write();
    expect_ok((*guard)->set_study_attrs(study.study_id(), AttrMap{{AttrKey::system(key), std::move(value)}}, false));
  }
  /// A trial that the engine has not seen: made and finished through the storage.
  TrialNumber add_complete(std::vector<double> values, std::optional<std::string> generation) {
    auto guard = storage->write();
    const PersistedTrial* t = expect_ok((*guard)->create_new_trial(study.study_id()));
    const TrialId id = t->trial_id;
    const TrialNumber number = t->number;
    expect_ok((*guard)->set_trial_param(id, "x", F(0.0, 1.0), 0.5));
    expect_ok((*guard)->set_trial_param(id, "y", F(0.0, 1.0), 0.5));
    // Without a generation the trial carries no generation attribute at all, which differs from an
    // empty text.
    if (generation) expect_ok((*guard)->set_trial_attrs(id, AttrMap{{AttrKey::system("generation"), *generation}}, false));
    expect_ok((*guard)->set_trial_state_values(id, TrialStateValues::complete(std::move(values))));
    return number;
  }
  // Builds the parent-cache text: a JSON array of trial ids in the given order, where the numbers
  // {0, 2, 1} become "[id0,id2,id1]".
  std::string ids_json(std::vector<TrialNumber> numbers) {
    std::string out = "[";
    for (std::size_t i = 0; i < numbers.size(); ++i) out += (i ? "," : "") + std::to_string(trial(numbers[i]).trial_id);
    return out + "]";
  }
  SamplerContext context(TrialNumber number) {
    // The directions, study, number and id all come from the stored trial, as the engine would
    // pass them.
    return SamplerContext{study.directions(), study.study_id(), number, trial(number).trial_id};
  }

  SharedStorage storage;
  std::shared_ptr<NSGAIISampler> sampler;
  Study study;
};

// Two objectives: x + y and x − y, both minimised in a default Env.
std::vector<double> sum_and_diff(const std::map<std::string, double>& p) {
  return {p.at("x") + p.at("y"), p.at("x") - p.at("y")};
}

// Population size with a fixed seed of 1 unless another is given, so runs repeat.
NSGAIISamplerConfig population(std::uint64_t size, std::uint64_t seed = 1) {
  return NSGAIISamplerConfig{.seed = seed, .population_size = size};
}

// ---- Generation flow ----------------------------------------------------------

TEST(NSGAIISampler, EmptyStudyGivesGenerationZeroAndNoJointValues) {
  // The first trial of a study is in generation 0, has no parents to inherit from and writes no
  // parent cache.
  Env env(population(3));
  Trial trial = expect_ok(env.study.ask());
  EXPECT_EQ(env.trial_attr(trial.number(), "generation"), "0");
  const auto joint = expect_ok(env.sampler->sample_joint(env.context(trial.number()), env.storage,
                                                         SearchSpace{{"x", F(0.0, 1.0)}}));
  EXPECT_TRUE(joint.empty());
  EXPECT_FALSE(env.study_attr("NSGAIISampler:parent:1").has_value());
}

TEST(NSGAIISampler, FullGenerationStartsTheNextWithParentsInFrontOrder) {
  Env env(population(3));
  // a dominates b and c, which do not dominate each other: fronts {a}, {b, c}.
  const std::vector<std::vector<double>> values{{1.0, 1.0}, {2.0, 3.0}, {3.0, 2.0}};
  std::size_t i = 0;
  // Each of the three trials takes the next row of values, in order.
  env.run_many(3, [&](const auto&) { return values[i++]; });
  EXPECT_EQ(env.sampler->recorded_generations(env.storage, env.study.study_id()),
            (std::map<std::uint32_t, std::vector<TrialNumber>>{{0, {0, 1, 2}}}));

  const TrialNumber child = env.run(sum_and_diff);
  EXPECT_EQ(env.trial_attr(child, "generation"), "1");
  // Within the second front the peeling scan takes c before b.
  EXPECT_EQ(env.study_attr("NSGAIISampler:parent:1"), env.ids_json({0, 2, 1}));
}

// The failed and the pruned trial do not count toward the population of 2, so generation 0 is
// trials 2 and 3, and trial 4 starts generation 1.
TEST(NSGAIISampler, OnlyCompleteTrialsFillAGeneration) {
  Env env(population(2));
  env.run(sum_and_diff, TrialStateValues::fail());
  env.run(sum_and_diff, TrialStateValues::pruned());
  env.run(sum_and_diff);
  EXPECT_EQ(env.trial_attr(env.run(sum_and_diff), "generation"), "0");
  EXPECT_EQ(env.trial_attr(env.run(sum_and_diff), "generation"), "1");
  EXPECT_EQ(env.sampler->recorded_generations(env.storage, env.study.study_id()),
            (std::map<std::uint32_t, std::vector<TrialNumber>>{{0, {2, 3}}, {1, {4}}}));
}

// With 4 parents and crossover always on, every value of 6 children must appear among the parents'
// stored values.
TEST(NSGAIISampler, ChildValuesComeFromParentsExceptMutatedNames) {
  // No mutation, always crossover: every value is one of the two parents'.
  NSGAIISamplerConfig config = population(4);
  config.mutation_prob = 0.0;
  config.crossover_prob = 1.0;
  Env env(config);
  env.run_many(4, sum_and_diff);
  std::set<double> parent_values;
  for (TrialNumber n = 0; n < 4; ++n) {
    for (const auto& [name, value] : env.trial(n).params) parent_values.insert(value);
  }
  for (int k = 0; k < 6; ++k) {
    const PersistedTrial child = env.trial(env.run(sum_and_diff));
    for (const auto& [name, value] : child.params) EXPECT_TRUE(parent_values.count(value)) << name;
  }
  // Mutation probability 1: nothing is inherited, the joint result is empty.
  NSGAIISamplerConfig always = population(2);
  always.mutation_prob = 1.0;
  // With mutation probability 1, each parameter is left to sample_independent.
  Env mutating(always);
  mutating.run_many(2, sum_and_diff);
  Trial trial = expect_ok(mutating.study.ask());
  EXPECT_TRUE(expect_ok(mutating.sampler->sample_joint(mutating.context(trial.number()), mutating.storage,
                                                       SearchSpace{{"x", F(0.0, 1.0)}, {"y", F(0.0, 1.0)}}))
                  .empty());
}

// The same seed repeats the same 25 parameter sets; no seed also repeats and differs from seed 0,
// so an absent seed is not the same as 0 here.
TEST(NSGAIISampler, SeededRunsRepeatAndSeedsDiffer) {
  const auto params_of = [](std::optional<std::uint64_t> seed) {
    Env env(NSGAIISamplerConfig{.seed = seed, .population_size = 5});
    env.run_many(25, sum_and_diff);
    std::vector<std::map<std::string, double>> out;
    for (TrialNumber n = 0; n < 25; ++n) out.push_back(env.trial(n).params);
    return out;
  };
  EXPECT_EQ(params_of(3), params_of(3));
  EXPECT_EQ(params_of(std::nullopt), params_of(std::nullopt));
  EXPECT_NE(params_of(3), params_of(4));
  // No seed gives a different run from seed 0.
  EXPECT_NE(params_of(std::nullopt), params_of(0));
}

TEST(NSGAIISampler, ANewSamplerContinuesTheStoredGenerations) {
  Env first(population(3));
  first.run_many(10, sum_and_diff);  // generations 0, 1, 2 full, one trial of 3
  // Generation 3 holds trial 9 alone; its parent cache was written when trial 9 was asked.
  const std::string cached = *first.study_attr("NSGAIISampler:parent:3");
  // Cached populations of earlier generations are not needed any more.
  first.set_study_attr("NSGAIISampler:parent:1", "[]");

  auto second = NSGAIISampler::from_config(population(3));
  // The resumed study reuses the stored study id, storage and name, with a fresh sampler and trial
  // queue, so the sampler's generation state must be rebuilt from the storage.
  Study resumed(first.study.name(), first.study.directions(), first.storage, second,
                std::make_shared<RwLock<TrialQueue>>(std::make_unique<InMemoryTrialQueue>()),
                first.study.study_id());
  Trial trial = expect_ok(resumed.ask());
  // Trial 10 joins the unfinished generation 3, and its cached parents are used as they stand, not
  // rewritten.
  EXPECT_EQ(first.trial_attr(trial.number(), "generation"), "3");
  EXPECT_EQ(first.study_attr("NSGAIISampler:parent:3"), cached);
  // The cache of generation 1 is neither read nor rewritten when generation 3 is continued.
  EXPECT_EQ(first.study_attr("NSGAIISampler:parent:1"), "[]");
}

// A generation text counts only as an unsigned decimal with an optional leading plus that fits in
// 32 bits; 4294967296 is one past the largest 32-bit value. When the second trial's text counts,
// generation 0 is full at population 2 and the next trial is in generation 1.
TEST(NSGAIISampler, GenerationTextsThatCountAndThatDoNot) {
  struct Case {
    std::string text;
    bool counts;
  };
  const std::vector<Case> cases{{"0", true},  {"+0", true}, {"", false},   {"+", false},
                                {"-0", false}, {"-1", false}, {" 0", false}, {"0x0", false},
                                {"4294967296", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Env env(population(2));
    env.add_complete({1.0, 2.0}, "0");
    env.add_complete({2.0, 1.0}, c.text);
    Trial trial = expect_ok(env.study.ask());
    EXPECT_EQ(env.trial_attr(trial.number(), "generation"), c.counts ? "1" : "0");
  }
  Env env(population(2));
  env.add_complete({1.0, 2.0}, "+7");
  // A trial added outside the engine is not recorded until the next ask reads it from the storage,
  // after which "+7" is filed under generation 7.
  EXPECT_EQ(env.sampler->recorded_generations(env.storage, env.study.study_id()).size(), 0u);
  (void)expect_ok(env.study.ask());
  EXPECT_EQ(env.sampler->recorded_generations(env.storage, env.study.study_id()),
            (std::map<std::uint32_t, std::vector<TrialNumber>>{{7, {0}}}));
}

// ---- Parent cache --------------------------------------------------------------

TEST(NSGAIISampler, CachedParentsAreUsedOrRecomputed) {
  // A cache that names exactly the two finished trials of generation 0 is used even with blanks
  // around its ids; a repeated id, an id the storage does not have, or a trial that has not
  // finished makes the sampler recompute the parents and overwrite the stored text.
  struct Case {
    std::string name;
    std::function<std::string(Env&)> cache;  // the text stored for generation 1
    bool used;
  };
  const std::vector<Case> cases{
      {"blanks around ids", [](Env& e) { return " [ " + std::to_string(e.trial(0).trial_id) + " , " +
                                                std::to_string(e.trial(1).trial_id) + " ] "; }, true},
      {"repeated id", [](Env& e) { return e.ids_json({0, 0}); }, false},
      {"unknown id", [](Env&) { return std::string("[4000000000,4000000001]"); }, false},
      {"unfinished trial", [](Env& e) { return e.ids_json({0, 2}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(population(2));
    env.run_many(2, sum_and_diff);
    (void)expect_ok(env.study.ask());  // trial 2: generation 1, stays RUNNING
    // The text the sampler wrote when trial 2 was asked, kept to compare against after a
    // recompute.
    const std::string computed = *env.study_attr("NSGAIISampler:parent:1");
    const std::string stored = c.cache(env);
    env.set_study_attr("NSGAIISampler:parent:1", stored);
    (void)expect_ok(env.study.ask());
    EXPECT_EQ(env.study_attr("NSGAIISampler:parent:1"), c.used ? stored : computed);
  }
}

TEST(NSGAIISampler, UndecodableParentCacheFails) {
  // Texts another tool may have stored. The message quotes a bounded prefix
  // of the text, however large or deep it is; `message` empty: the parser's
  // own description, checked for its bound only.
  struct Case {
    std::string text;
    std::string message;
  };
  // 100000 levels of nesting, far past the parser's 128-level limit.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Quoted text is cut to its first 64 bytes, followed by the full length: 129 opening and 129
  // closing brackets give 258 bytes, and "[1," plus 61 brackets fills the 64 bytes in the third
  // nesting case.
  const Case cases[] = {
      {"[-1]", "element 0 is not an unsigned 32-bit trial id (number) in \"[-1]\""},
      {"[3,1.5]", "element 1 is not an unsigned 32-bit trial id (number) in \"[3,1.5]\""},
      {"[4294967296]", "element 0 is not an unsigned 32-bit trial id (number) in \"[4294967296]\""},
      {"[[[1]]]", "element 0 is not an unsigned 32-bit trial id (array) in \"[[[1]]]\""},
      {"{}", "expected an array of trial ids, found object \"{}\""},
      {std::string(129, '[') + std::string(129, ']'),
       "nesting deeper than 128 levels in \"" + std::string(64, '[') + "\"... (258 bytes)"},
      {deep, "nesting deeper than 128 levels in \"" + std::string(64, '[') + "\"... (200000 bytes)"},
      {"[1," + deep + "]", "nesting deeper than 128 levels in \"[1," + std::string(61, '[') + "\"... (200004 bytes)"},
      {"[1,", ""},
      {"[\"" + std::string(1 << 20, 'a') + "\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    Env env(population(2));
    env.run_many(2, sum_and_diff);
    env.set_study_attr("NSGAIISampler:parent:1", c.text);
    auto trial = env.study.ask();
    ASSERT_FALSE(trial);
    // A cache that cannot be decoded fails the ask with the StorageError kind and is not
    // recomputed.
    EXPECT_EQ(trial.error().kind(), ErrorKind::StorageError);
    const std::string& message = trial.error().message();
    if (c.message.empty()) {
      // The last two cases are plain JSON syntax errors, so the message comes from the JSON
      // parser; the megabyte-long string is checked to be cut below 400 bytes.
      EXPECT_TRUE(message.starts_with("Invalid NSGA-II parent cache: [json.exception.parse_error")) << message;
      EXPECT_LT(message.size(), 400u) << message;
    } else {
      EXPECT_EQ(message, "Invalid NSGA-II parent cache: " + c.message);
    }
  }
}

// A cache naming a single trial decodes but is refused with SamplerError, and it keeps failing on
// every ask because it is not replaced.
TEST(NSGAIISampler, ParentPopulationOfOneTrialFails) {
  Env env(population(2));
  env.run_many(2, sum_and_diff);
  env.set_study_attr("NSGAIISampler:parent:1", env.ids_json({0}));
  for (int i = 0; i < 2; ++i) {
    auto trial = env.study.ask();
    ASSERT_FALSE(trial);
    EXPECT_EQ(trial.error().kind(), ErrorKind::SamplerError);
    EXPECT_EQ(trial.error().message(), "NSGA-II requires at least two parent trials");
  }
  // The failed ask still created trial 2 and gave it generation 1 before the parent check failed.
  EXPECT_EQ(env.trial_attr(2, "generation"), "1");
}

// The storage here applies discards, so discarding trial 0 empties its slot; the next ask then
// fails with TrialDiscarded and an empty message instead of skipping the trial.
TEST(NSGAIISampler, DiscardedEliteTrialFailsWithTrialDiscarded) {
  Env env(population(2), {Direction::Minimize, Direction::Minimize}, make_shared_storage<InMemoryStorage>(true));
  env.run_many(2, sum_and_diff);
  const TrialId discarded = env.trial(0).trial_id;
  expect_ok((*env.storage->write())->discard_trials({discarded}));
  auto trial = env.study.ask();
  ASSERT_FALSE(trial);
  EXPECT_EQ(trial.error().kind(), ErrorKind::TrialDiscarded);
  EXPECT_EQ(trial.error().message(), "");
}

// ---- Sorting and crowding --------------------------------------------------------

NsgaRow finished(std::vector<double> values, bool feasible = true, double violation = 0.0) {
  // A finished row: objective values plus whether it is feasible and by how much it violates.
  return NsgaRow{std::move(values), FeasibleViolation{feasible, violation}};
}

// Each case lists the fronts as row indices in the order the sort returns them; rows without
// values go last, a feasible row beats any infeasible one, infeasible rows rank by violation
// alone, and -0.0 compares equal to +0.0.
TEST(NsgaConstrainedFronts, DominanceTable) {
  struct Case {
    std::string name;
    std::vector<NsgaRow> rows;
    std::vector<Direction> directions;
    std::vector<std::vector<std::size_t>> fronts;
  };
  const std::vector<Direction> min2{Direction::Minimize, Direction::Minimize};
  const std::vector<Case> cases{
      {"feasible beats infeasible whatever the objectives",
       {finished({9.0, 9.0}), finished({0.0, 0.0}, false, 0.5)}, min2, {{0}, {1}}},
      {"smaller violation first, equal violations share a front",
       {finished({0.0, 0.0}, false, 2.0), finished({5.0, 5.0}, false, 1.0), finished({1.0, 1.0}, false, 2.0)},
       min2, {{1}, {0, 2}}},
      {"unfinished rows come last together",
       {NsgaRow{}, finished({0.0, 0.0}, false, 9.0), NsgaRow{}}, min2, {{1}, {0, 2}}},
      {"maximised objective",
       {finished({1.0, 1.0}), finished({1.0, 2.0})}, {Direction::Minimize, Direction::Maximize}, {{1}, {0}}},
      {"equal rows share a front",
       {finished({1.0, 2.0}), finished({1.0, 2.0})}, min2, {{0, 1}}},
      {"-0.0 ties with +0.0 and dominates like it",
       {finished({-0.0, 1.0}), finished({0.0, 0.5}), finished({0.0, 1.0})}, min2, {{1}, {0, 2}}},
      {"-0.0 from a maximised 0.0 ties with a minimised +0.0",
       {finished({0.0, 0.0}), finished({-0.0, -0.0})}, {Direction::Maximize, Direction::Minimize}, {{0, 1}}},
      {"three objectives peel in scan order",
       {finished({1, 1, 1}), finished({2, 2, 3}), finished({2, 3, 2}), finished({3, 2, 2}), finished({4, 4, 4})},
       {Direction::Minimize, Direction::Minimize, Direction::Minimize}, {{0}, {1, 3, 2}, {4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nsga_constrained_fronts(c.rows, c.directions, c.rows.size()), c.fronts);
  }
}

// The fronts by the definition: every pair decides domination (constrained),
// counts are peeled pass by pass, and a joining position is replaced in the
// remaining list by the last one.
std::vector<std::vector<std::size_t>> reference_fronts(const std::vector<NsgaRow>& rows,
                                                       const std::vector<Direction>& directions) {
  // A row without values is dominated by any row with values and dominates nothing; two rows
  // without values do not dominate each other.
  const auto dominates = [&](const NsgaRow& a, const NsgaRow& b) {
    if (!a.values || !b.values) return a.values.has_value() && !b.values.has_value();
    if (a.feasibility.feasible != b.feasibility.feasible) return a.feasibility.feasible;
    if (!a.feasibility.feasible) return a.feasibility.violation < b.feasibility.violation;
    bool all_equal = true;
    for (std::size_t k = 0; k < directions.size(); ++k) {
      const double x = (*a.values)[k];
      const double y = (*b.values)[k];
      // Any objective that is worse rules out domination; equality, including -0.0 against +0.0,
      // only keeps all_equal from turning false.
      if (directions[k] == Direction::Minimize ? x > y : x < y) return false;
      if (x != y) all_equal = false;
    }
    // Rows equal in every objective do not dominate each other, so they share a front.
    return !all_equal;
  };
  const std::size_t n = rows.size();
  std::vector<std::vector<std::size_t>> dominated(n);
  std::vector<std::size_t> count(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    // Each unordered pair is compared once, and at most one direction of domination is recorded.
    for (std::size_t j = i + 1; j < n; ++j) {
      if (dominates(rows[i], rows[j])) {
        dominated[i].push_back(j);
        ++count[j];
      } else if (dominates(rows[j], rows[i])) {
        dominated[j].push_back(i);
        ++count[i];
      }
    }
  }
  std::vector<std::vector<std::size_t>> fronts;
  std::vector<std::size_t> remaining(n);
  std::iota(remaining.begin(), remaining.end(), std::size_t{0});
  while (!remaining.empty()) {
    std::vector<std::size_t> front;
    // A joining row is replaced by the last one and i is not advanced, so the moved row is checked
    // next. For the three-objective case, after row 0 leaves, remaining is [4, 1, 2, 3], and the
    // pass takes 1, then 3, then 2, which gives the front {1, 3, 2}.
    for (std::size_t i = 0; i < remaining.size();) {
      if (count[remaining[i]] == 0) {
        front.push_back(remaining[i]);
        remaining[i] = remaining.back();
        remaining.pop_back();
      } else {
        ++i;
      }
    }
    // Counts drop only after the whole pass, so a row freed by this front waits for the next pass
    // instead of joining the current one.
    for (std::size_t member : front) {
      for (std::size_t j : dominated[member]) --count[j];
    }
    fronts.push_back(std::move(front));
  }
  return fronts;
}

TEST(NsgaConstrainedFronts, AgreeWithPairwiseDominationOnRandomRows) {
  std::mt19937 gen(12345);
  // 600 rounds of 1 to 3 objectives with random directions and 1 to 14 rows; about one row in 8
  // has no values, values are 0 to 3 with a random sign on zero, and about one row in 5 is
  // infeasible with a violation of 1 to 3.
  for (int round = 0; round < 600; ++round) {
    const std::size_t m = 1 + gen() % 3;
    std::vector<Direction> directions;
    for (std::size_t k = 0; k < m; ++k) directions.push_back(gen() % 2 ? Direction::Maximize : Direction::Minimize);
    const std::size_t n = 1 + gen() % 14;
    std::vector<NsgaRow> rows;
    for (std::size_t i = 0; i < n; ++i) {
      if (gen() % 8 == 0) {
        rows.push_back(NsgaRow{});
        continue;
      }
      std::vector<double> values;
      for (std::size_t k = 0; k < m; ++k) {
        const double v = static_cast<double>(gen() % 4);
        values.push_back(v == 0.0 && gen() % 2 ? -0.0 : v);
      }
      const bool feasible = gen() % 5 != 0;
      rows.push_back(finished(values, feasible, feasible ? 0.0 : static_cast<double>(1 + gen() % 3)));
    }
    const std::vector<std::vector<std::size_t>> expected = reference_fronts(rows, directions);
    for (std::size_t needed = 2; needed <= n; ++needed) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " m " << m << " n " << n << " needed " << needed);
      const std::vector<std::vector<std::size_t>> got = nsga_constrained_fronts(rows, directions, needed);
      // Only the fronts up to the one holding the needed-th row must be exact.
      std::size_t covered = 0;
      // needed is the number of rows the sort must rank; fronts after the one that reaches it may
      // differ from the reference, since the sort may stop early.
      for (std::size_t f = 0; f < expected.size() && covered < needed; ++f) {
        ASSERT_LT(f, got.size());
        ASSERT_EQ(got[f], expected[f]) << "front " << f;
        covered += expected[f].size();
      }
    }
  }
}

// End rows of each objective get infinity; an inner row adds the gap between its sorted neighbours
// divided by that objective's range. In the two-objective case, row 1 gets (2 − 0) / 4 from the
// first objective and (4 − 1) / 4 from the second.
TEST(NsgaCrowdingDistance, Table) {
  struct Case {
    std::string name;
    std::vector<std::vector<double>> rows;
    std::vector<double> distance;
  };
  const std::vector<Case> cases{
      {"extremes are infinite", {{1.0}, {2.0}, {4.0}}, {kInf, 1.0, kInf}},
      {"order of the front does not matter", {{4.0}, {1.0}, {2.0}}, {kInf, kInf, 1.0}},
      {"equal values add nothing", {{3.0, 1.0}, {3.0, 2.0}, {3.0, 3.0}}, {kInf, 1.0, kInf}},
      {"two objectives add up", {{0.0, 4.0}, {1.0, 2.0}, {2.0, 1.0}, {4.0, 0.0}},
       {kInf, 2.0 / 4 + 3.0 / 4, 3.0 / 4 + 2.0 / 4, kInf}},
      {"infinite values: scale over the finite ones", {{-kInf}, {1.0}, {3.0}, {kInf}}, {kInf, kInf, kInf, kInf}},
      {"equal neighbours give nothing", {{1.0}, {1.0}, {1.0}, {2.0}}, {kInf, 0.0, 1.0, kInf}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nsga_crowding_distance(c.rows), c.distance);
  }
}

TEST(NSGAIISampler, CutFrontKeepsTheWidestMembers) {
  // Five mutually non-dominated trials in generation 0, population 3: the
  // front is cut by crowding distance.
  Env env(population(3));
  for (const std::vector<double>& v : {std::vector{0.0, 4.0}, {1.0, 3.0}, {1.5, 2.5}, {3.0, 1.0}, {4.0, 0.0}}) {
    env.add_complete(v, "0");
  }
  (void)expect_ok(env.study.ask());
  // Trials 0 and 4 lie at the extremes; 3 gets 0.625 + 0.625, 2 gets
  // 0.5 + 0.5 and 1 gets 0.375 + 0.375. The scan lists the front as
  // 0, 4, 3, 2, 1, and the cut keeps the first three by distance.
  EXPECT_EQ(env.study_attr("NSGAIISampler:parent:1"), env.ids_json({0, 4, 3}));
}

// ---- Errors ----------------------------------------------------------------------

TEST(NSGAIISampler, UnusableSettingsFailBeforeAnythingIsWritten) {
  // Each setting that cannot be used fails the first ask with SamplerError and its own message,
  // and no generation attribute is written for trial 0.
  struct Case {
    NSGAIISamplerConfig config;
    std::string message;
  };
  const std::vector<Case> cases{
      {{.population_size = 0}, "NSGA-II population_size must be at least 2, got 0"},
      {{.population_size = 1}, "NSGA-II population_size must be at least 2, got 1"},
      {{.crossover_prob = 2.0}, "NSGA-II crossover_prob must be a probability within [0, 1], got 2"},
      {{.crossover_prob = kNaN}, "NSGA-II crossover_prob must be a probability within [0, 1], got NaN"},
      {{.swapping_prob = -0.5}, "NSGA-II swapping_prob must be a probability within [0, 1], got -0.5"},
      {{.mutation_prob = 1.5}, "NSGA-II mutation_prob must be a probability within [0, 1], got 1.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Env env(c.config);
    auto trial = env.study.ask();
    ASSERT_FALSE(trial);
    EXPECT_EQ(trial.error().kind(), ErrorKind::SamplerError);
    EXPECT_EQ(trial.error().message(), c.message);
    EXPECT_FALSE(env.trial_attr(0, "generation").has_value());
  }
}

TEST(NSGAIISampler, SampleIndependentDrawsInsideTheDomainOrRefusesIt) {
  auto sampler = NSGAIISampler::from_config(population(2));
  const SharedStorage storage = make_shared_storage<InMemoryStorage>(false);
  // Covers a plain float, a log float, a stepped float, a stepped int, a log int and a
  // categorical; each of 20 draws must lie in the domain.
  for (const Distribution& d : {F(-1.0, 1.0), F(1e-3, 1.0, std::nullopt, true), F(0.0, 1.0, 0.25), I(-5, 5, 2),
                                I(1, 1000, 1, true), test_support::C(3)}) {
    for (int k = 0; k < 20; ++k) EXPECT_TRUE(d.contains(expect_ok(sampler->sample_independent({}, storage, "p", d))));
  }
  // A one-point int range always gives that point.
  EXPECT_EQ(expect_ok(sampler->sample_independent({}, storage, "p", I(4, 4))), 4.0);
  // A step of 0, a reversed range, a NaN bound and a log int starting at 0 are refused with
  // SamplerError.
  for (const Distribution& d : {I(0, 10, 0), F(1.0, 0.0), F(0.0, kNaN), I(0, 10, 1, true)}) {
    SCOPED_TRACE(d.debug_string());
    auto value = sampler->sample_independent({}, storage, "p", d);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().kind(), ErrorKind::SamplerError);
    EXPECT_TRUE(value.error().message().starts_with("Cannot sample from ")) << value.error().message();
  }
}

// A poisoned lock gives Unexpected with no message for sample_joint, and also for after_trial with
// a completed trial, which needs the storage.
TEST(NSGAIISampler, PoisonedStorageLockIsUnexpectedWithoutMessage) {
  Env env(population(2));
  Trial trial = expect_ok(env.study.ask());
  const SamplerContext context = env.context(trial.number());
  testing::poison(*env.storage);
  auto joint = env.sampler->sample_joint(context, env.storage, {});
  ASSERT_FALSE(joint);
  EXPECT_EQ(joint.error().kind(), ErrorKind::Unexpected);
  EXPECT_EQ(joint.error().message(), "");
  auto after = env.sampler->after_trial(context, env.storage, TrialStateValues::complete({1.0, 1.0}));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), ErrorKind::Unexpected);
  // Other states are not looked at.
  EXPECT_TRUE(env.sampler->after_trial(context, env.storage, TrialStateValues::fail()));
}

// A child forked while another thread of its parent held the generation index
// gets an error for the sampler at once, not a broken invariant nor a hang.
TEST(NSGAIISampler, IndexHeldByAnotherThreadAtAForkIsAnErrorInTheChild) {
  Env env(population(2));
  env.run_many(4, sum_and_diff);
  Trial trial = expect_ok(env.study.ask());
  const SamplerContext context = env.context(trial.number());
  // Another thread holds the index's write lock while in_child forks.
  testing::HeldElsewhere holder([&] { return NSGAIISamplerTestPeer::hold_index(*env.sampler); });
  const std::string expected = "Failed to acquire generation index guard: " + LockError::forked_while_held().to_string();
  EXPECT_EQ(testing::in_child([&] {
              auto joint = env.sampler->sample_joint(context, env.storage, {{"x", F(0.0, 1.0)}});
              auto after = env.sampler->after_trial(context, env.storage, TrialStateValues::complete({1.0, 1.0}));
              // The child returns one string that adds a marker when the kind or after_trial's
              // message is wrong, so a single equality checks both calls and the error kind.
              if (joint || after) return std::string("sampled");
              return joint.error().message() + (joint.error().kind() == ErrorKind::SamplerError ? "" : " (kind)") +
                     (after.error().message() == expected ? "" : " (after_trial)");
            }),
            expected);
}

// ---- Mends: per-study index, numbers recorded once ---------------------------------

TEST(NSGAIISampler, OneSamplerServingTwoStudiesKeepsTheirGenerationsApart) {
  // One sampler serves studies a and b on one storage and a study also named a on another storage,
  // so the index must be keyed by both storage and study.
  auto sampler = NSGAIISampler::from_config(population(2));
  const SharedStorage storage = make_shared_storage<InMemoryStorage>(false);
  Env a(population(2), {Direction::Minimize, Direction::Minimize}, storage, sampler, "a");
  Env b(population(2), {Direction::Minimize, Direction::Minimize}, storage, sampler, "b");
  Env c(population(2), {Direction::Minimize, Direction::Minimize}, make_shared_storage<InMemoryStorage>(false),
        sampler, "a");
  a.run_many(4, sum_and_diff);
  // With population 2, trials 0 and 1 fill generation 0 of study a, so trial 3 is in generation 1;
  // the other two studies still start at generation 0.
  EXPECT_EQ(a.trial_attr(3, "generation"), "1");
  EXPECT_EQ(b.trial_attr(b.run(sum_and_diff), "generation"), "0");
  EXPECT_EQ(c.trial_attr(c.run(sum_and_diff), "generation"), "0");
  EXPECT_FALSE(b.study_attr("NSGAIISampler:parent:1").has_value());
  EXPECT_EQ(sampler->recorded_generations(storage, b.study.study_id()),
            (std::map<std::uint32_t, std::vector<TrialNumber>>{{0, {0}}}));
}

TEST(NSGAIISampler, ATrialIsRecordedOnce) {
  Env env(population(3));
  env.run_many(2, sum_and_diff);
  // Telling a finished trial again fails in the storage and records nothing.
  auto again = env.study.tell(1, TrialStateValues::complete({0.0, 0.0}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::TrialAlreadyFinished);
  // A tell retried after its state write failed calls after_trial twice.
  Trial trial = expect_ok(env.study.ask());
  const SamplerContext context = env.context(trial.number());
  // Calling after_trial twice with the same context records trial 2 once, so generation 0 ends as
  // {0, 1, 2}.
  for (int i = 0; i < 2; ++i) {
    expect_ok(env.sampler->after_trial(context, env.storage, TrialStateValues::complete({1.0, 1.0})));
  }
  EXPECT_EQ(env.sampler->recorded_generations(env.storage, env.study.study_id()),
            (std::map<std::uint32_t, std::vector<TrialNumber>>{{0, {0, 1, 2}}}));
}

// Four threads each run 30 trials on one study with population 6, released together by the
// barrier; an exception in any thread is kept as text and checked after all threads join.
TEST(NSGAIISampler, ThreadsSharingAStudyRecordEachTrialOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 30;
  Env env(population(6));
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      try {
        env.run_many(kPerThread, sum_and_diff);
      } catch (const std::exception& e) {
        failures[t] = e.what();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");

  // Every trial is recorded once, under the generation it carries, and
  // generations fill in order (a generation may overfill while trials run at once).
  std::set<TrialNumber> seen;
  // Each number must appear under one generation only, and that generation must match the trial's
  // stored attribute.
  for (const auto& [generation, numbers] : env.sampler->recorded_generations(env.storage, env.study.study_id())) {
    for (TrialNumber number : numbers) {
      EXPECT_TRUE(seen.insert(number).second) << number;
      EXPECT_EQ(env.trial_attr(number, "generation"), std::to_string(generation));
    }
  }
  // All 120 trials are recorded.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace volmera
