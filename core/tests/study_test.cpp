/*
 * Tests the Study handle over an in-memory storage. It covers study creation; ask, which makes
 * numbered trials, starts queued trials, skips or hands back queued ids, and puts ids back after
 * failures; enqueue_trial, tell and add_trial; and the best-trial and Pareto-front queries.
 * StudyTest rebuilds storage, a recording ScriptedSampler and the study for each case. Tests swap
 * in ScriptedQueue or HookedStorage fakes to inject failures, and poison locks to check the
 * guard-failure errors. A concurrency test runs eight threads against one study and then audits
 * the storage and the queue. Last come the pure rules that decide a tell's outcome from a state
 * and values.
 */
#include "volmera/core/study.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <map>
#include <memory>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/error_matchers.hpp"
#include "support/engine_fakes.hpp"
#include "volmera/core/in_memory_storage.hpp"
#include "volmera/core/in_memory_trial_queue.hpp"
#include "volmera/core/random_sampler.hpp"

namespace volmera {
namespace {

constexpr const char* kErrorFile = "volmera_core/tests/study_test";
// Text that a poisoned lock reports. The guard-failure errors below end with it.
const std::string kPoisoned = "poisoned lock: another task failed inside";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using testing::HookedStorage;

// Keeps the trials' order, so a result can be compared with an expected list of trial numbers.
std::vector<TrialNumber> numbers_of(const std::vector<PersistedTrial>& trials) {
  std::vector<TrialNumber> numbers;
  for (const PersistedTrial& trial : trials) numbers.push_back(trial.number);
  return numbers;
}
using testing::ScriptedQueue;
using testing::ScriptedSampler;

// A single study over an in-memory storage, a scripted sampler and the
// study's own in-memory queue.
class StudyTest : public ::testing::Test {
 public:
  // Each test starts with a single-objective minimizing study. Tests that need other directions or
  // discard behaviour call reset again.
  void SetUp() override { reset({Direction::Minimize}); }

  // Replaces storage, sampler and study together, so a case loop starts each case from an empty
  // study named "study". apply_discard is passed to the in-memory storage.
  void reset(std::vector<Direction> directions, bool apply_discard = false) {
    storage_ = make_shared_storage<InMemoryStorage>(apply_discard);
    sampler_ = std::make_shared<ScriptedSampler>();
    study_.emplace(create_study_with_arc("study", storage_, sampler_, std::move(directions)).value());
  }

  Study& study() { return *study_; }
  // Indexes the study's slots by trial number under the storage write guard. The number must be
  // below n_slots() and its slot must be filled.
  PersistedTrial stored(TrialNumber number) {
    auto guard = storage_->write();
    auto slots = (*guard)->get_trials(study().study_id()).value();
    return *slots[number];
  }
  std::size_t n_slots() {
    auto guard = storage_->write();
    return (*guard)->get_trials(study().study_id()).value().size();
  }
  // A finished trial with these values (COMPLETE) or state.
  void add(TrialStateValues state) {
    // add_trial gives the record this study's id and its next number, as the AddTrial test checks,
    // so the zeros passed to make don't reach the storage.
    PersistedTrial t = PersistedTrial::make(0, 0, 0);
    t.state = std::move(state);
    ASSERT_TRUE(study().add_trial(std::move(t)));
  }
  // Empties the study's queue and returns the ids in dequeue order. The queue's write guard is
  // held until the queue is empty.
  std::vector<TrialId> drain_queue() {
    std::vector<TrialId> ids;
    auto queue = study().trial_queue()->write();
    while (auto id = (*queue)->dequeue()) ids.push_back(*id);
    return ids;
  }

  // Public so that the case lambdas can reach the storage, and so tests can swap in a
  // HookedStorage.
  SharedStorage storage_;
  std::shared_ptr<ScriptedSampler> sampler_;
  // Held in an optional so reset can rebuild the study in place with emplace.
  std::optional<Study> study_;
};

TEST_F(StudyTest, CreateStudy) {
  EXPECT_EQ(study().name(), "study");
  EXPECT_EQ(study().directions(), std::vector<Direction>{Direction::Minimize});
  auto duplicate = create_study_with_arc("study", storage_, sampler_, {Direction::Maximize});
  ASSERT_ERROR_KIND(duplicate, ErrorKind::DuplicatedStudy);

  // An empty directions list is accepted at creation.
  auto other = create_study_with_arc("other", storage_, sampler_, {});
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->study_id(), study().study_id());
  // Each study gets its own queue object from create_study_with_arc.
  EXPECT_NE(other->trial_queue(), study().trial_queue());  // each study has its own queue

  // With the storage lock poisoned, creation can't take the guard and reports Unexpected with the
  // poison text appended.
  testing::poison(*storage_);
  auto poisoned = create_study_with_arc("third", storage_, sampler_, {});
  ASSERT_ERROR(poisoned, ErrorKind::Unexpected, "Failed to acquire a storage guard: " + kPoisoned);
}

TEST_F(StudyTest, AskCreatesNumberedRunningTrials) {
  for (TrialNumber expected = 0; expected < 3; ++expected) {
    auto trial = study().ask();
    ASSERT_TRUE(trial.has_value()) << trial.error().to_string();
    EXPECT_EQ(trial->number(), expected);
    EXPECT_EQ(trial->study_id(), study().study_id());
    EXPECT_TRUE(trial->datetime_start().has_value());
    EXPECT_FALSE(trial->datetime_complete().has_value());
    EXPECT_TRUE(trial->fixed_params().empty());
    EXPECT_TRUE(trial->relative_params().empty());
    EXPECT_EQ(stored(expected).state.state(), TrialState::Running);
    EXPECT_EQ(stored(expected).trial_id, trial->trial_id());
  }
  // The sampler's before-trial hook ran once per ask and saw the trial's number and the study's
  // directions. No joint search space was passed to the sampler.
  ASSERT_EQ(sampler_->before_contexts().size(), 3u);
  EXPECT_EQ(sampler_->before_contexts()[2].trial_number, 2u);
  EXPECT_EQ(sampler_->before_contexts()[2].directions, study().directions());
  EXPECT_TRUE(sampler_->joint_spaces().empty());
}

TEST_F(StudyTest, AskStartsEnqueuedTrialWithFixedValues) {
  ASSERT_TRUE(study().ask());  // number 0
  // An empty parameter name is kept as given among the fixed values.
  ASSERT_TRUE(study().enqueue_trial({{"x", CategoryLabel::of_float(0.5)}, {"", CategoryLabel::of_int(2)}}));
  // Enqueueing writes the record at once as number 1: WAITING, with no start time until it is
  // asked.
  EXPECT_EQ(stored(1).state.state(), TrialState::Waiting);
  EXPECT_FALSE(stored(1).datetime_start.has_value());

  auto trial = study().ask();
  ASSERT_TRUE(trial.has_value()) << trial.error().to_string();
  EXPECT_EQ(trial->number(), 1u);
  const PersistedTrial started = stored(1);
  EXPECT_EQ(started.state.state(), TrialState::Running);
  // A queued trial gets its start time when it starts, in the storage and in
  // the handle.
  ASSERT_TRUE(started.datetime_start.has_value());
  EXPECT_EQ(trial->datetime_start(), started.datetime_start);
  const FixedParams expected_fixed{{"x", CategoryLabel::of_float(0.5)}, {"", CategoryLabel::of_int(2)}};
  EXPECT_EQ(trial->fixed_params(), expected_fixed);

  // A fixed value answers suggest directly, so the sampler's independent draw is never called.
  auto x = trial->suggest("x", Distribution::make_float(0, 1));
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(*x, 0.5);
  EXPECT_TRUE(sampler_->independent_calls().empty());

  // The queue is empty again, so the next ask creates a plain trial with no fixed values.
  auto next = study().ask();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->number(), 2u);
  EXPECT_TRUE(next->fixed_params().empty());
}

TEST_F(StudyTest, EnqueueAttrsOverrideFixedValues) {
  AttrMap attrs;
  // System attrs under the fixed_params: prefix hold serialized labels. The given attrs are stored
  // with the waiting trial, and the fixed values are read back from them when it starts.
  attrs.emplace(AttrKey::system("fixed_params:x"), CategoryLabel::of_float(1.0).serialize());
  attrs.emplace(AttrKey::system("fixed_params:bad"), "not a label");
  attrs.emplace(AttrKey::user("note"), "hello");
  ASSERT_TRUE(study().enqueue_trial({{"x", CategoryLabel::of_float(0.5)}}, attrs));
  const PersistedTrial waiting = stored(0);
  // The stored text is the one given in attrs, not one derived from the fixed value 0.5.
  EXPECT_EQ(waiting.attrs.at(AttrKey::system("fixed_params:x")), "f:0x3ff0000000000000");
  EXPECT_EQ(waiting.attrs.at(AttrKey::user("note")), "hello");

  auto trial = study().ask();
  ASSERT_TRUE(trial.has_value());
  // The unreadable value is skipped; the given text wins over the fixed value.
  const FixedParams expected{{"x", CategoryLabel::of_float(1.0)}};
  EXPECT_EQ(trial->fixed_params(), expected);
  EXPECT_EQ(trial->suggest("x", Distribution::make_float(0, 2)).value(), 1.0);
}

TEST_F(StudyTest, EnqueuedTrialStaysStoredWhenTheEnqueueFails) {
  auto queue = std::make_shared<RwLock<TrialQueue>>(std::make_unique<ScriptedQueue>());
  // From the outcomes in these tests, the scripted queue refuses enqueues once its total reaches
  // the given count. With 0, the very first enqueue fails.
  static_cast<ScriptedQueue*>(queue->unsafe_get())->fail_enqueue_after(0);
  study().set_trial_queue(queue);
  auto status = study().enqueue_trial({});
  ASSERT_FALSE(status.has_value());
  // The record is written before the enqueue, so a refused enqueue still leaves a WAITING trial in
  // storage with no queue entry pointing to it.
  EXPECT_EQ(status.error().message(), "queue is full");
  EXPECT_EQ(stored(0).state.state(), TrialState::Waiting);

  testing::poison(*queue);
  auto poisoned = study().enqueue_trial({});
  ASSERT_ERROR(poisoned, ErrorKind::Unexpected, "Failed to acquire a queue guard: " + kPoisoned);
}

// Queued ids that can never start are dropped and skipped: each case puts one
// such id in the queue ahead of a good queued trial.
TEST_F(StudyTest, AskSkipsQueuedIdsThatCanNeverStart) {
  struct Case {
    const char* label;
    // Makes the id at the head of the queue unusable; returns it.
    std::function<TrialId(StudyTest&)> spoil;
  };
  // Each spoil leaves exactly one unusable id at the queue head: a trial already finished, a
  // discarded trial, a trial already running, or an id with no trial.
  const Case cases[] = {
      {"told while waiting",
       [](StudyTest& t) {
         EXPECT_TRUE(t.study().enqueue_trial({}));
         // Telling the waiting trial finishes it, but its id stays in the queue.
         EXPECT_TRUE(t.study().tell(0, TrialStateValues::fail()));
         return t.stored(0).trial_id;
       }},
      {"discarded",
       [](StudyTest& t) {
         EXPECT_TRUE(t.study().enqueue_trial({}));
         const TrialId id = t.stored(0).trial_id;
         auto guard = t.storage_->write();
         EXPECT_TRUE((*guard)->discard_trials({id}));
         return id;
       }},
      {"already running",
       [](StudyTest& t) {
         // ask creates number 0 directly; its id is then pushed onto the queue by hand, so the
         // queue points at a trial that is already running.
         auto running = t.study().ask();  // a fresh trial, number 0
         auto queue = t.study().trial_queue()->write();
         EXPECT_TRUE((*queue)->enqueue(running->trial_id()));
         return running->trial_id();
       }},
      {"unknown id",
       [](StudyTest& t) {
         auto queue = t.study().trial_queue()->write();
         // 4000 is an id that no trial in the fresh storage has.
         EXPECT_TRUE((*queue)->enqueue(4000));
         return TrialId{4000};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // apply_discard is on so that the discarded case hides the trial from storage reads.
    reset({Direction::Minimize}, /*apply_discard=*/true);
    const TrialId spoiled = c.spoil(*this);
    ASSERT_TRUE(study().enqueue_trial({{"x", CategoryLabel::of_float(0.25)}}));

    auto trial = study().ask();
    ASSERT_TRUE(trial.has_value()) << trial.error().to_string();
    EXPECT_NE(trial->trial_id(), spoiled);
    ASSERT_EQ(trial->fixed_params().size(), 1u);  // the good queued trial
    EXPECT_TRUE(drain_queue().empty());            // the spoiled id is not put back

    // The study is not stuck: later asks create new trials.
    auto later = study().ask();
    ASSERT_TRUE(later.has_value()) << later.error().to_string();
    // The new trial takes the last slot, so numbers stay dense even though an id was dropped.
    EXPECT_EQ(later->number() + 1, n_slots());
  }
}

// Two studies of one storage share one queue: each runs its own queued
// trials and hands the other's back, so none is lost.
TEST_F(StudyTest, AskHandsAnotherStudysQueuedTrialsBack) {
  Study other = create_study_with_arc("other", storage_, sampler_, {Direction::Minimize}).value();
  // The other study now shares this study's queue object, so both enqueue into one queue and
  // dequeue from it.
  other.set_trial_queue(study().trial_queue());
  ASSERT_TRUE(other.enqueue_trial({{"y", CategoryLabel::of_int(1)}}));
  ASSERT_TRUE(other.enqueue_trial({{"y", CategoryLabel::of_int(2)}}));
  ASSERT_TRUE(study().enqueue_trial({{"x", CategoryLabel::of_int(3)}}));
  // drain_queue returns ids in enqueue order, so others holds the other study's two ids first and
  // this study's id last. They are pushed back in that same order.
  const std::vector<TrialId> others = drain_queue();
  ASSERT_EQ(others.size(), 3u);
  {
    auto queue = study().trial_queue()->write();
    for (const TrialId id : others) ASSERT_TRUE((*queue)->enqueue(id));
  }

  // Behind two of the other study's ids, this study finds its own.
  auto mine = study().ask();
  ASSERT_TRUE(mine.has_value()) << mine.error().to_string();
  // ask passed over the two foreign ids and reached this study's own id third.
  EXPECT_EQ(mine->trial_id(), others[2]);
  EXPECT_EQ(mine->fixed_params().at("x"), CategoryLabel::of_int(3));

  // Only the other study's ids are left: a new trial, and both ids stay
  // queued, each once.
  auto fresh = study().ask();
  ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
  EXPECT_TRUE(fresh->fixed_params().empty());
  // The second ask dequeued both foreign ids, found neither usable here, and handed them back. The
  // sort is needed because their order after the hand-back isn't fixed.
  std::vector<TrialId> left = drain_queue();
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<TrialId>{others[0], others[1]}));
  {
    auto queue = study().trial_queue()->write();
    for (const TrialId id : left) ASSERT_TRUE((*queue)->enqueue(id));
  }

  // The other study runs both, then creates a new trial of its own.
  std::set<std::int64_t> values;
  for (int i = 0; i < 2; ++i) {
    auto theirs = other.ask();
    ASSERT_TRUE(theirs.has_value()) << theirs.error().to_string();
    values.insert(std::get<std::int64_t>(theirs->fixed_params().at("y").value()));
  }
  // The set shows that the other study started both of its queued trials once, in either order.
  EXPECT_EQ(values, (std::set<std::int64_t>{1, 2}));
  auto new_trial = other.ask();
  ASSERT_TRUE(new_trial.has_value());
  EXPECT_TRUE(new_trial->fixed_params().empty());
  // Every queued id was run by the study that owns it, so nothing is left in the queue.
  EXPECT_TRUE(drain_queue().empty());
}

// A hand-back that the queue refuses fails the ask with the queue's error.
TEST_F(StudyTest, AskReportsAFailedHandBack) {
  Study other = create_study_with_arc("other", storage_, sampler_, {Direction::Minimize}).value();
  auto queue = std::make_shared<RwLock<TrialQueue>>(std::make_unique<ScriptedQueue>());
  study().set_trial_queue(queue);
  other.set_trial_queue(queue);
  ASSERT_TRUE(other.enqueue_trial({}));
  // The one enqueue already made counts toward the limit, so handing back the other study's id is
  // refused.
  static_cast<ScriptedQueue*>(queue->unsafe_get())->fail_enqueue_after(1);
  auto trial = study().ask();
  ASSERT_FALSE(trial.has_value());
  // The queue's refusal is returned with its own kind and message, not wrapped in an ask error.
  EXPECT_EQ(trial.error().kind(), ErrorKind::StorageError);
  EXPECT_EQ(trial.error().message(), "queue is full");
}

TEST_F(StudyTest, AskPutsBackIdsAfterTransientFailures) {
  // A busy storage: the id goes to the back of the queue and the storage's
  // error is returned unchanged.
  auto hooked_storage = std::make_shared<RwLock<Storage>>(std::make_unique<HookedStorage>());
  auto* hooked = static_cast<HookedStorage*>(hooked_storage->unsafe_get());
  storage_ = hooked_storage;
  study_.emplace(create_study_with_arc("study", storage_, sampler_, {Direction::Minimize}).value());
  ASSERT_TRUE(study().enqueue_trial({}));
  ASSERT_TRUE(study().enqueue_trial({}));
  const TrialId first = stored(0).trial_id;
  const TrialId second = stored(1).trial_id;

  // Each round fails a different step of starting the queued trial: reading it, or marking it
  // RUNNING.
  for (const char* failing : {"get_trial", "set_trial_state_values"}) {
    SCOPED_TRACE(failing);
    hooked->set_hook([&](std::string_view op) -> std::optional<Error> {
      if (op == failing) return VOLMERA_MAKE_ERROR(ErrorKind::StorageError, "database is locked");
      return std::nullopt;
    });
    auto trial = study().ask();
    ASSERT_ERROR(trial, ErrorKind::StorageError, "database is locked");
    // The location is the one where the hook built the error, so the storage error is passed
    // through unwrapped.
    EXPECT_STREQ(trial.error().location().file, "volmera_core/tests/study_test");
  }
  hooked->set_hook(nullptr);
  // Each failure moved the head to the back: first, second -> second, first -> first, second.
  EXPECT_EQ(stored(0).state.state(), TrialState::Waiting);
  auto trial = study().ask();
  ASSERT_TRUE(trial.has_value());
  EXPECT_EQ(trial->trial_id(), first);
  trial = study().ask();
  ASSERT_TRUE(trial.has_value());
  EXPECT_EQ(trial->trial_id(), second);

  // A poisoned storage lock is transient for the queue too.
  ASSERT_TRUE(study().enqueue_trial({}));
  const TrialId third = stored(2).trial_id;
  // Poisoning the storage lock fails the ask after the dequeue. The id is still put back, so it is
  // the only one queued.
  testing::poison(*storage_);
  trial = study().ask();
  ASSERT_ERROR(trial, ErrorKind::Unexpected, "Failed to acquire a storage guard: " + kPoisoned);
  EXPECT_EQ(drain_queue(), std::vector<TrialId>{third});
}

TEST_F(StudyTest, AskReportsAFailedRestore) {
  auto hooked_storage = std::make_shared<RwLock<Storage>>(std::make_unique<HookedStorage>());
  auto* hooked = static_cast<HookedStorage*>(hooked_storage->unsafe_get());
  storage_ = hooked_storage;
  study_.emplace(create_study_with_arc("study", storage_, sampler_, {Direction::Minimize}).value());
  auto queue = std::make_shared<RwLock<TrialQueue>>(std::make_unique<ScriptedQueue>());
  auto* scripted = static_cast<ScriptedQueue*>(queue->unsafe_get());
  study().set_trial_queue(queue);
  ASSERT_TRUE(study().enqueue_trial({}));
  const TrialId id = stored(0).trial_id;

  // The queue refuses any enqueue beyond the one already made, so putting the id back after the
  // storage failure fails as well.
  scripted->fail_enqueue_after(1);
  hooked->set_hook([](std::string_view op) -> std::optional<Error> {
    if (op == "get_trial") return VOLMERA_MAKE_ERROR(ErrorKind::StorageError, "disk I/O error");
    return std::nullopt;
  });
  auto trial = study().ask();
  ASSERT_ERROR_KIND(trial, ErrorKind::Unexpected);
  const std::string& message = trial.error().message();
  // The message names the id and the restore's error first, then carries the storage error as the
  // original. Each comparison stops at the file name of a location.
  const std::string prefix = "Failed to restore queued trial " + std::to_string(id) +
                             " after ask error: StorageError: queue is full (at volmera_core/tests/support/"
                             "engine_fakes:";
  EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
  EXPECT_NE(message.find("; original error: StorageError: disk I/O error (at volmera_core/tests/study_test:"),
            std::string::npos)
      << message;

  // The queue lock poisoned between the dequeue and the restore.
  scripted->fail_enqueue_after(1 << 30);
  {
    auto q = queue->write();
    ASSERT_TRUE((*q)->enqueue(id));
  }
  // The hook poisons the queue lock while the ask sits between dequeue and restore, so the restore
  // can't take the queue guard.
  hooked->set_hook([&](std::string_view op) -> std::optional<Error> {
    if (op != "get_trial") return std::nullopt;
    testing::poison(*queue);
    return VOLMERA_MAKE_ERROR(ErrorKind::StorageError, "disk I/O error");
  });
  trial = study().ask();
  ASSERT_ERROR(trial, ErrorKind::Unexpected, "Failed to acquire queue guard for recovery: " + kPoisoned);
}

TEST_F(StudyTest, AskQueueErrors) {
  auto queue = std::make_shared<RwLock<TrialQueue>>(std::make_unique<ScriptedQueue>());
  auto* scripted = static_cast<ScriptedQueue*>(queue->unsafe_get());
  study().set_trial_queue(queue);
  // The dequeue error is returned as it is, and ask stops before touching the storage.
  scripted->set_dequeue_error(VOLMERA_MAKE_ERROR(ErrorKind::StorageError, "queue file missing"));
  auto trial = study().ask();
  ASSERT_FALSE(trial.has_value());
  EXPECT_EQ(trial.error().message(), "queue file missing");
  EXPECT_EQ(n_slots(), 0u);  // no trial created on a queue failure

  testing::poison(*queue);
  trial = study().ask();
  ASSERT_ERROR(trial, ErrorKind::Unexpected, "Failed to acquire a queue guard: " + kPoisoned);
}

TEST_F(StudyTest, BeforeTrialFailureLeavesTheTrialRunning) {
  // The trial is created and marked RUNNING before the before-trial hook fails, and the failure
  // doesn't roll that back.
  sampler_->set_before_trial_error(VOLMERA_MAKE_ERROR(ErrorKind::SamplerError, "not ready"));
  auto trial = study().ask();
  ASSERT_FALSE(trial.has_value());
  EXPECT_EQ(trial.error().message(), "not ready");
  EXPECT_EQ(stored(0).state.state(), TrialState::Running);
}

TEST_F(StudyTest, JointSamplingKeepsOnlyNamesOfTheSearchSpace) {
  // The joint sampler also returns a name outside the search space, and only x is expected to
  // survive.
  sampler_->set_joint([](const SearchSpace&) -> Result<std::map<std::string, double>> {
    return std::map<std::string, double>{{"x", 0.25}, {"outside", 3.0}};
  });
  // Make the joint search space {x: Float {0, 1}, k: Int {0, 3}}.
  PersistedTrial done = PersistedTrial::make(0, 0, 0);
  done.state = TrialStateValues::complete({1.0});
  done.params = {{"x", 0.5}, {"k", 1.0}};
  done.distributions = {{"x", Distribution::make_float(0, 1)}, {"k", Distribution::make_int(0, 3)}};
  {
    auto guard = storage_->write();
    const TrialId id = (*guard)->create_new_trial(study().study_id()).value()->trial_id;
    for (const auto& [name, d] : done.distributions) {
      ASSERT_TRUE((*guard)->set_trial_param(id, name, d, done.params.at(name)));
    }
    ASSERT_TRUE((*guard)->set_trial_state_values(id, done.state));
  }

  auto trial = study().ask();
  ASSERT_TRUE(trial.has_value()) << trial.error().to_string();
  ASSERT_EQ(sampler_->joint_spaces().size(), 1u);
  EXPECT_EQ(sampler_->joint_spaces()[0], done.distributions);
  const RelativeParams expected{{"x", RelativeParam{Distribution::make_float(0, 1), 0.25}}};
  EXPECT_EQ(trial->relative_params(), expected);
  // The sampler was called without the storage lock held.
  EXPECT_FALSE(sampler_->locked_during_call());

  EXPECT_EQ(trial->suggest("x", Distribution::make_float(0, 1)).value(), 0.25);
  // No joint value for k: the sampler draws it.
  EXPECT_EQ(trial->suggest("k", Distribution::make_int(0, 3)).value(), 0.0);
  EXPECT_EQ(sampler_->independent_calls().size(), 1u);

  sampler_->set_joint([](const SearchSpace&) -> Result<std::map<std::string, double>> {
    return VOLMERA_ERROR(ErrorKind::SamplerError, "joint failed");
  });
  // A failing joint sampler fails the whole ask with the sampler's own error.
  auto failed = study().ask();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "joint failed");
}

TEST_F(StudyTest, TellChecksValuesAndStoresTheState) {
  ASSERT_TRUE(study().ask());
  // Two values against one direction are refused before anything is stored. The state stays
  // RUNNING and the after-trial hook isn't called.
  auto mismatch = study().tell(0, TrialStateValues::complete({1.0, 2.0}));
  ASSERT_ERROR(mismatch, ErrorKind::InvalidObjectiveValues, "The number of the values 2 did not match the number of the objectives 1.");
  EXPECT_EQ(stored(0).state.state(), TrialState::Running);
  EXPECT_TRUE(sampler_->after_calls().empty());

  auto told = study().tell(0, TrialStateValues::complete({1.5}));
  ASSERT_TRUE(told.has_value()) << told.error().to_string();
  EXPECT_EQ(stored(0).state, TrialStateValues::complete({1.5}));
  EXPECT_TRUE(stored(0).datetime_complete.has_value());
  // After a successful tell, the after-trial hook got the trial's record and the told state.
  ASSERT_EQ(sampler_->after_calls().size(), 1u);
  EXPECT_EQ(sampler_->after_calls()[0].first.trial_id, stored(0).trial_id);
  EXPECT_EQ(sampler_->after_calls()[0].second, TrialStateValues::complete({1.5}));
  EXPECT_FALSE(sampler_->locked_during_call());

  ASSERT_TRUE(study().ask());
  ASSERT_TRUE(study().tell(1, TrialStateValues::pruned()));  // no values needed
  EXPECT_EQ(stored(1).state.state(), TrialState::Pruned);

  // No trial in this study has number 7.
  auto unknown = study().tell(7, TrialStateValues::fail());
  ASSERT_ERROR_KIND(unknown, ErrorKind::TrialNotFound);
}

TEST_F(StudyTest, TellStoresTheStateEvenWhenTheSamplerFails) {
  // The state is stored before the after-trial hook runs, so the sampler's failure is reported
  // while the FAIL state stays stored.
  sampler_->set_after_trial_error(VOLMERA_MAKE_ERROR(ErrorKind::SamplerError, "after failed"));
  ASSERT_TRUE(study().ask());
  auto status = study().tell(0, TrialStateValues::fail());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "after failed");
  EXPECT_EQ(stored(0).state.state(), TrialState::Fail);

  // The storage's error wins over the sampler's.
  auto again = study().tell(0, TrialStateValues::fail());
  ASSERT_ERROR_KIND(again, ErrorKind::TrialAlreadyFinished);

  testing::poison(*storage_);
  // With the lock poisoned, tell reports Unexpected with the poison text.
  auto poisoned = study().tell(0, TrialStateValues::fail());
  ASSERT_ERROR(poisoned, ErrorKind::Unexpected, "Failed to acquire a storage guard: " + kPoisoned);
}

TEST_F(StudyTest, AddTrial) {
  // add_trial overwrites the ids and number given to make: the stored trial gets number 0 and this
  // study's id.
  PersistedTrial t = PersistedTrial::make(55, 99, 12);
  t.state = TrialStateValues::complete({0.5});
  t.params = {{"x", 0.6}};
  t.distributions = {{"x", Distribution::make_float(0, 1, 0.3)}};
  t.attrs.emplace(AttrKey::user("u"), "v");
  t.datetime_start = "2024-03-05 07:08:09.012345";
  t.datetime_complete = "2024-03-05 07:08:10.000000";
  ASSERT_TRUE(study().add_trial(t));
  const PersistedTrial s = stored(0);
  EXPECT_EQ(s.number, 0u);
  EXPECT_EQ(s.study_id, study().study_id());
  EXPECT_EQ(s.state, t.state);
  EXPECT_EQ(s.attrs, t.attrs);
  EXPECT_EQ(s.datetime_start, t.datetime_start);
  EXPECT_EQ(s.datetime_complete, t.datetime_complete);
  // The float distribution's high is moved onto the step grid. With low 0 and step 0.3, the last
  // grid point not above 1 is 3 × 0.3, which is 0.8999999999999999 in floating point.
  EXPECT_EQ(s.distributions.at("x"), Distribution::make_float(0, 0.8999999999999999, 0.3));

  struct Case {
    const char* label;
    PersistedTrial trial;
    ErrorKind kind;
    std::string message;
  };
  PersistedTrial off_grid = PersistedTrial::make(0, 0, 0);
  off_grid.state = TrialStateValues::complete({0.5});
  off_grid.params = {{"x", 1.0}};
  off_grid.distributions = {{"x", Distribution::make_float(0, 1, 0.3)}};
  PersistedTrial two_values = PersistedTrial::make(0, 0, 0);
  two_values.state = TrialStateValues::complete({0.5, 1.0});
  PersistedTrial nan_value = PersistedTrial::make(0, 0, 0);
  nan_value.state = TrialStateValues::complete({kNaN});
  // Each case is refused with its own kind and message. The first case shows the distribution is
  // adjusted before the value is checked against it.
  const Case cases[] = {
      // Normalised to high 0.8999999999999999 first, so 1.0 is outside.
      {"normalised before validation", off_grid, ErrorKind::StorageError,
       "The value 1 of parameter 'x' isn't contained in the distribution Float { low: 0.0, high: "
       "0.8999999999999999, step: Some(0.3), log: false }."},
      {"values per direction", two_values, ErrorKind::InvalidObjectiveValues,
       "The added trial has 2 values, which is different from the number of objectives 1 in the study."},
      {"NaN value", nan_value, ErrorKind::StorageError, "values should not contain NaN."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto status = study().add_trial(c.trial);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().kind(), c.kind);
    EXPECT_EQ(status.error().message(), c.message);
    // A refused trial leaves no slot behind, so the count stays at the one trial added above.
    EXPECT_EQ(n_slots(), 1u);
  }
  // A RUNNING or WAITING record needs no values.
  PersistedTrial waiting = PersistedTrial::make(0, 0, 0);
  waiting.state = TrialStateValues::waiting();
  ASSERT_TRUE(study().add_trial(waiting));
  // The waiting record took the next number, 1.
  EXPECT_EQ(stored(1).state.state(), TrialState::Waiting);

  testing::poison(*storage_);
  auto poisoned = study().add_trial(waiting);
  // A poisoned storage lock makes add_trial report Unexpected with the poison text.
  ASSERT_ERROR(poisoned, ErrorKind::Unexpected, "Failed to acquire a storage guard: " + kPoisoned);
}

TEST_F(StudyTest, BestTrial) {
  struct Case {
    const char* label;
    Direction direction;
    std::vector<TrialStateValues> trials;
    std::optional<TrialNumber> expected;  // none: NoCompletedTrial
  };
  using TSV = TrialStateValues;
  // With ties, the lowest number wins; NaN never qualifies, infinity does, and only COMPLETE
  // trials are considered.
  const Case cases[] = {
      {"lowest number among equals", Direction::Minimize,
       {TSV::complete({3}), TSV::complete({1}), TSV::complete({1})}, 1},
      {"maximize", Direction::Maximize, {TSV::complete({3}), TSV::complete({5}), TSV::complete({5})}, 1},
      // NaN never qualifies, also as the first completed trial.
      {"NaN first", Direction::Minimize, {TSV::complete({kNaN}), TSV::complete({0})}, 1},
      {"NaN later", Direction::Maximize, {TSV::complete({1}), TSV::complete({kNaN}), TSV::complete({0})}, 0},
      {"only NaN", Direction::Minimize, {TSV::complete({kNaN})}, std::nullopt},
      {"infinity qualifies", Direction::Minimize,
       {TSV::complete({std::numeric_limits<double>::infinity()}), TSV::pruned()}, 0},
      {"unfinished and failed skipped", Direction::Minimize,
       {TSV::running(), TSV::pruned(), TSV::fail(), TSV::waiting(), TSV::complete({9})}, 4},
      {"none completed", Direction::Minimize, {TSV::running(), TSV::fail()}, std::nullopt},
      {"empty study", Direction::Minimize, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reset({c.direction});
    for (const auto& state : c.trials) {
      PersistedTrial t = PersistedTrial::make(0, 0, 0);
      t.state = state;
      auto guard = storage_->write();  // bypasses add_trial's NaN check
      ASSERT_TRUE((*guard)->create_new_trial_from_template(study().study_id(), t));
    }
    // get_best_trial reads the study's trials from its storage and compares their single values in
    // the study's direction.
    auto best = get_best_trial(study());
    if (c.expected) {
      ASSERT_TRUE(best.has_value()) << best.error().to_string();
      EXPECT_EQ(best->number, *c.expected);
      // The returned record matches what the storage holds for that number.
      EXPECT_EQ(best->state, stored(best->number).state);
    } else {
      // With no trial that qualifies, the error is NoCompletedTrial with an empty message.
      ASSERT_ERROR(best, ErrorKind::NoCompletedTrial, "");
    }
  }
}

TEST_F(StudyTest, BestTrialSkipsDiscardedTrials) {
  // With apply_discard on, the discarded trial 0 is not considered even though its value is
  // better.
  reset({Direction::Minimize}, /*apply_discard=*/true);
  add(TrialStateValues::complete({0}));
  add(TrialStateValues::complete({1}));
  const TrialId first = stored(0).trial_id;
  {
    auto guard = storage_->write();
    ASSERT_TRUE((*guard)->discard_trials({first}));
  }
  EXPECT_EQ(get_best_trial(study()).value().number, 1u);
}

TEST_F(StudyTest, BestTrialErrors) {
  // Both two directions and zero directions count as not single-objective and are refused.
  for (const std::vector<Direction>& directions :
       {std::vector<Direction>{Direction::Minimize, Direction::Maximize}, std::vector<Direction>{}}) {
    reset(directions);
    add(TrialStateValues::complete(std::vector<double>(directions.size(), 1.0)));
    auto best = get_best_trial(study());
    ASSERT_ERROR_KIND(best, ErrorKind::UnsupportedMultiObjective);
    EXPECT_EQ(best.error().message(),
              "The best trial is not defined for a multi-objective study; use best_trials instead.");
  }
  reset({Direction::Minimize});
  testing::poison(*storage_);
  auto best = get_best_trial(study());
  // Here the guard failure comes back as StorageError, whereas study creation and ask report it as
  // Unexpected.
  ASSERT_ERROR(best, ErrorKind::StorageError, "Failed to acquire a storage guard: " + kPoisoned);
}

TEST_F(StudyTest, ParetoFront) {
  struct Case {
    const char* label;
    std::vector<Direction> directions;
    std::vector<std::vector<double>> values;
    std::vector<TrialNumber> expected;
  };
  const Direction kMin = Direction::Minimize;
  const Direction kMax = Direction::Maximize;
  // In "minimize both", (2,2) is dominated by both (1,2) and (2,1), while the two equal (1,2) rows
  // both stay. In "maximize both", (2,2) dominates every other row.
  const Case cases[] = {
      // Equal trials do not dominate each other.
      {"minimize both", {kMin, kMin}, {{1, 2}, {2, 1}, {2, 2}, {1, 2}}, {0, 1, 3}},
      {"maximize both", {kMax, kMax}, {{1, 2}, {2, 1}, {2, 2}, {1, 2}}, {2}},
      {"mixed", {kMin, kMax}, {{1, 1}, {2, 3}, {0, 0}, {1, 3}, {3, 3}}, {2, 3}},
      {"all equal", {kMin, kMin}, {{1, 1}, {1, 1}, {1, 1}}, {0, 1, 2}},
      {"negative zero equals zero", {kMin}, {{0.0}, {-0.0}, {1.0}}, {0, 1}},
      // Dominance treats the two zeros as equal, also where the order of the
      // rows would separate them.
      {"signed zeros", {kMin, kMin}, {{-0.0, 1.0}, {0.0, 0.0}}, {1}},
      {"signed zeros maximized", {kMax, kMax}, {{0.0, 0.0}, {-0.0, 1.0}}, {1}},
      {"infinities", {kMin, kMin}, {{-INFINITY, 5}, {-INFINITY, INFINITY}, {0, 0}}, {0, 2}},
      {"single objective", {kMin}, {{3}, {1}, {1}, {2}}, {1, 2}},
      {"no completed trial", {kMin, kMin}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reset(c.directions);
    for (const auto& v : c.values) add(TrialStateValues::complete(v));
    add(TrialStateValues::fail());  // never in the front
    // The front lists trials in number order, as numbers_of compares them.
    auto front = get_pareto_front(study());
    ASSERT_TRUE(front.has_value()) << front.error().to_string();
    EXPECT_EQ(numbers_of(*front), c.expected);
  }
}

TEST_F(StudyTest, ParetoFrontErrors) {
  struct Case {
    const char* label;
    std::vector<Direction> directions;
    std::vector<std::vector<double>> values;
    std::string message;
  };
  const Case cases[] = {
      {"sizes differ", {Direction::Minimize, Direction::Minimize}, {{1, 2}, {1}},
       "Some completed trials' values have different sizes."},
      {"size differs from directions", {Direction::Minimize, Direction::Minimize}, {{1}, {2}},
       "Some completed trial's values has different size from directions."},
      {"NaN", {Direction::Minimize, Direction::Minimize}, {{1, 2}, {kNaN, 1}}, "Some trial's values contain f64::NAN."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reset(c.directions);
    for (const auto& v : c.values) {
      // These trials are written straight to storage, so add_trial's checks can't refuse them
      // before the front does.
      PersistedTrial t = PersistedTrial::make(0, 0, 0);
      t.state = TrialStateValues::complete(v);
      auto guard = storage_->write();
      ASSERT_TRUE((*guard)->create_new_trial_from_template(study().study_id(), t));
    }
    auto front = get_pareto_front(study());
    // Inconsistent stored values are reported as Unexpected errors.
    ASSERT_ERROR(front, ErrorKind::Unexpected, c.message);
  }
  reset({Direction::Minimize});
  testing::poison(*storage_);
  auto front = get_pareto_front(study());
  // As with the best trial, a poisoned storage lock gives StorageError here.
  ASSERT_ERROR(front, ErrorKind::StorageError, "Failed to acquire a storage guard: " + kPoisoned);
}

// The front against the definition, every pair compared, over random points
// on a coarse grid (so that ties and duplicates are common).
TEST_F(StudyTest, ParetoFrontMatchesAllPairsDefinition) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 40; ++round) {
    // Rounds cycle through one to four objectives with random directions. Values from 0 to 4 make
    // ties and duplicates common.
    const std::size_t n_objectives = 1 + round % 4;
    std::vector<Direction> directions;
    for (std::size_t i = 0; i < n_objectives; ++i) {
      directions.push_back(rng() % 2 == 0 ? Direction::Minimize : Direction::Maximize);
    }
    reset(directions);
    std::vector<std::vector<double>> values(1 + rng() % 60);
    for (auto& v : values) {
      for (std::size_t i = 0; i < n_objectives; ++i) v.push_back(static_cast<double>(rng() % 5));
      add(TrialStateValues::complete(v));
    }
    std::vector<TrialNumber> expected;
    // Trial j is dominated when some k is no worse in every objective and differs in at least one.
    // The rest form the expected front, in number order.
    for (std::size_t j = 0; j < values.size(); ++j) {
      bool dominated = false;
      for (std::size_t k = 0; k < values.size() && !dominated; ++k) {
        bool worse_somewhere = false;
        bool all_equal = true;
        for (std::size_t i = 0; i < n_objectives; ++i) {
          const bool minimize = directions[i] == Direction::Minimize;
          if (minimize ? values[k][i] > values[j][i] : values[k][i] < values[j][i]) worse_somewhere = true;
          if (values[k][i] != values[j][i]) all_equal = false;
        }
        // An exact duplicate has all_equal set, so it never dominates its twin.
        dominated = !worse_somewhere && !all_equal;
      }
      if (!dominated) expected.push_back(static_cast<TrialNumber>(j));
    }
    auto front = get_pareto_front(study());
    ASSERT_TRUE(front.has_value());
    EXPECT_EQ(numbers_of(*front), expected) << "round " << round;
  }
}

// Eight threads ask, suggest and tell on one study at once, while enqueueing
// trials: numbers stay dense and every queued trial starts exactly once.
TEST(StudyConcurrencyTest, ParallelAskSuggestTell) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 60;
  SharedStorage storage = make_shared_storage<InMemoryStorage>();
  SharedSampler sampler = std::make_shared<RandomSampler>(std::optional<std::uint64_t>{42});
  Study study = create_study_with_arc("parallel", storage, sampler, {Direction::Minimize}).value();

  // All threads wait at the barrier and begin their rounds together, so their asks and tells
  // overlap.
  std::barrier start(kThreads);
  std::mutex mutex;
  std::vector<TrialId> started_ids;
  std::vector<TrialNumber> numbers;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        // Every third round enqueues a trial that fixes x to 0.5 and tags it with the thread's
        // index. Rounds 0, 3, …, 57 give 20 enqueues per thread.
        if (round % 3 == 0 &&
            !study.enqueue_trial({{"x", CategoryLabel::of_float(0.5)}, {"t", CategoryLabel::of_int(t)}})) {
          ++failures;
        }
        auto trial = study.ask();
        if (!trial) {
          ++failures;
          continue;
        }
        auto x = trial->suggest("x", Distribution::make_float(0, 1));
        auto k = trial->suggest("k", Distribution::make_int(0, 10, 2));
        const std::vector<CategoryLabel> labels{CategoryLabel::of_string("a"), CategoryLabel::of_string("b")};
        auto c = trial->suggest_categorical_enum("c", labels);
        if (!x || !k || !c ||
            !study.tell(trial->number(), TrialStateValues::complete({*x + *k}))) {
          ++failures;
        }
        std::lock_guard lock(mutex);
        started_ids.push_back(trial->trial_id());
        numbers.push_back(trial->number());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  // No trial was handed out twice.
  std::set<TrialId> unique(started_ids.begin(), started_ids.end());
  EXPECT_EQ(unique.size(), started_ids.size());

  // Queued trials that no thread asked are still in the queue. Draining them lets every slot be
  // classed as handed out or still queued.
  std::vector<TrialId> left_in_queue;
  {
    auto queue = study.trial_queue()->write();
    while (auto id = (*queue)->dequeue()) left_in_queue.push_back(*id);
  }
  auto guard = storage->write();
  TrialSlots slots = (*guard)->get_trials(study.study_id()).value();
  // Dense numbers: one slot per trial, handed out or still queued.
  ASSERT_EQ(slots.size(), started_ids.size() + left_in_queue.size());
  std::size_t queued_started = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    ASSERT_TRUE(slots[i].has_value());
    EXPECT_EQ(slots[i]->number, i);
    // A slot that came from the queue carries the system attr fixed_params:x.
    const bool was_queued = slots[i]->attrs.contains(AttrKey::system("fixed_params:x"));
    const bool still_queued =
        std::find(left_in_queue.begin(), left_in_queue.end(), slots[i]->trial_id) != left_in_queue.end();
    if (still_queued) {
      // A trial still in the queue was never started, so it stays WAITING.
      EXPECT_EQ(slots[i]->state.state(), TrialState::Waiting);
      continue;
    }
    ASSERT_TRUE(unique.contains(slots[i]->trial_id));
    EXPECT_EQ(slots[i]->state.state(), TrialState::Complete);
    if (was_queued) {
      ++queued_started;
      EXPECT_EQ(slots[i]->params.at("x"), 0.5);  // the fixed value was used
    }
  }
  // Every enqueue is accounted for, either started or still waiting: 8 threads × 20 enqueues = 160
  // in all.
  EXPECT_EQ(queued_started + left_in_queue.size(), static_cast<std::size_t>(kThreads * ((kRounds + 2) / 3)));
  std::sort(numbers.begin(), numbers.end());
  // No two started trials share a number.
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
}

}  // namespace
}  // namespace volmera

namespace volmera {
namespace {

// The outcome rules of a tell asked with a state, values, or both.
TEST(TellOutcomeTest, TheStateDecidesFirst) {
  struct Case {
    std::optional<TrialState> state;
    bool has_values;
    std::optional<TrialState> outcome;  // none: the values decide
    std::string error;                  // empty: no error
  };
  // RUNNING and WAITING states are refused even without values. PRUNED and FAIL decide the outcome
  // whatever the values. COMPLETE, or no state, leaves the outcome to the values, which must then
  // be given.
  const Case cases[] = {
      {TrialState::Running, true, std::nullopt, "Cannot tell running trials with values"},
      {TrialState::Running, false, std::nullopt, "Cannot tell running trials with values"},
      {TrialState::Waiting, false, std::nullopt, "Cannot tell waiting trials with values"},
      {TrialState::Pruned, true, TrialState::Pruned, ""},
      {TrialState::Fail, false, TrialState::Fail, ""},
      {TrialState::Complete, false, std::nullopt, "values must be specified when state is COMPLETE"},
      {TrialState::Complete, true, std::nullopt, ""},
      {std::nullopt, false, std::nullopt, "Either state or values must be specified"},
      {std::nullopt, true, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(str_cat(c.state ? trial_state_name(*c.state) : "no state", c.has_values ? " with values" : ""));
    // The result is an error, an empty optional meaning the values decide, or the chosen state.
    auto decided = tell_outcome_of_state(c.state, c.has_values);
    if (!c.error.empty()) {
      ASSERT_ERROR(decided, ErrorKind::InvalidObjectiveValues, c.error);
      continue;
    }
    ASSERT_TRUE(decided.has_value());
    ASSERT_EQ(decided->has_value(), c.outcome.has_value());
    if (c.outcome) {
      EXPECT_EQ((*decided)->state(), *c.outcome);
    }
  }
}

TEST(TellOutcomeTest, InfeasibleValuesAreRefusedWithAStateAndFailWithout) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> values;
    std::string reason;  // empty: feasible
  };
  // The reason joins one text per NaN with "; " and checks NaN before the count, so a lone NaN
  // against two objectives reports only the NaN.
  const Case cases[] = {
      {{1.0, 2.0}, ""},
      {{nan, 2.0}, "The value NaN is not acceptable"},
      {{nan, nan}, "The value NaN is not acceptable; The value NaN is not acceptable"},
      {{1.0}, "The number of the values 1 did not match the number of the objectives 2"},
      {{nan}, "The value NaN is not acceptable"},  // NaN wins over the count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(values_infeasible_reason(c.values, 2).value_or(""), c.reason);
    // When a COMPLETE state was given, infeasible values are an error. Without one, the outcome is
    // FAIL and the reason becomes a warning.
    auto with_state = tell_outcome_of_values(c.values, 2, /*complete_state_given=*/true);
    auto without = tell_outcome_of_values(c.values, 2, /*complete_state_given=*/false);
    ASSERT_TRUE(without.has_value());
    if (c.reason.empty()) {
      ASSERT_TRUE(with_state.has_value());
      // Feasible values complete the trial with exactly those values, whether or not a state was
      // given.
      EXPECT_EQ(with_state->state, TrialStateValues::complete(c.values));
      EXPECT_EQ(without->state, TrialStateValues::complete(c.values));
      EXPECT_FALSE(without->warning.has_value());
    } else {
      ASSERT_ERROR(with_state, ErrorKind::InvalidObjectiveValues, c.reason);
      EXPECT_EQ(without->state, TrialStateValues::fail());
      EXPECT_EQ(without->warning, c.reason);
    }
  }
}

}  // namespace
}  // namespace volmera
