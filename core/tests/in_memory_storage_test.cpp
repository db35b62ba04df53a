/*
 * Tests InMemoryStorage: the shared storage conformance suite is instantiated for it, then
 * specific tests check what this store does beyond that. They cover error kinds and their source
 * file, the order of trial checks, discard with and without apply_discard, ids that are never
 * reused or wrapped, insertion with given ids and numbers, gap slots, start and completion times
 * on state changes, all-or-nothing attribute writes, the cached joint search space and per-state
 * counts. Helpers create a study or trial and unwrap results with expect_ok, and each test builds
 * its own storage.
 */
#include "volmera/core/in_memory_storage.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/storage_conformance.hpp"

namespace volmera {
namespace {

using conformance::as_status;
using conformance::has_error_kind;
using conformance::expect_ok;

// Hands the conformance suite a factory that builds an InMemoryStorage with the suite's
// apply_discard flag, returned as unique_ptr<Storage> so the suite works through the Storage
// interface.
VOLMERA_INSTANTIATE_STORAGE_CONFORMANCE(InMemory,
                                        conformance::StorageFactory{"in_memory", [](bool apply_discard) {
                                                                      return std::unique_ptr<Storage>(
                                                                          std::make_unique<InMemoryStorage>(
                                                                              apply_discard));
                                                                    }});

// The largest 32-bit id, used to exhaust automatic id allocation.
constexpr std::uint32_t kMaxId = std::numeric_limits<std::uint32_t>::max();

// Creates a single-objective minimize study; expect_ok fails the test on an error result.
StudyId new_study(InMemoryStorage& storage, std::string name = "study") {
  return expect_ok(storage.create_new_study(std::move(name), {Direction::Minimize}))->study_id;
}

TrialId new_trial(InMemoryStorage& storage, StudyId study_id) {
  return expect_ok(storage.create_new_trial(study_id))->trial_id;
}

// A WAITING trial for study_id, used as input to create_new_trial_from_template.
PersistedTrial waiting_template(StudyId study_id) {
  PersistedTrial templ = PersistedTrial::make(0, study_id, 0);
  templ.state = TrialStateValues::waiting();
  return templ;
}

TEST(InMemoryStorageTest, ErrorsCarryNoMessageAndTheStorageSource) {
  InMemoryStorage storage;
  const StudyId study = new_study(storage);
  const TrialId trial_id = new_trial(storage, study);
  // Records x as a float distribution, so giving x an int distribution later is incompatible.
  expect_ok(storage.set_trial_param(trial_id, "x", Distribution::make_float(0, 1), 0.5));
  struct Case {
    const char* name;
    Status status;
    ErrorKind kind;
    std::string_view file;
  };
  // as_status keeps only the outcome of a call; every error must have an empty message and a
  // location in the storage sources, except the distribution check's own error.
  const Case cases[] = {
      {"duplicate study", as_status(storage.create_new_study("study", {})), ErrorKind::DuplicatedStudy,
       "volmera_core/src/storage"},
      {"unknown study", as_status(storage.get_study(99)), ErrorKind::StudyNotFound, "volmera_core/src/storage"},
      {"delete unknown study", storage.delete_study(99), ErrorKind::StudyNotFound, "volmera_core/src/storage"},
      {"attr of unknown study", as_status(storage.get_study_attr(99, AttrKey::user("k"))),
       ErrorKind::StudyNotFound, "volmera_core/src/storage"},
      {"unknown trial", as_status(storage.get_trial(99)), ErrorKind::TrialNotFound, "volmera_core/src/storage"},
      {"missing attr", as_status(storage.get_study_attr(study, AttrKey::user("k"))), ErrorKind::AttrNotFound,
       "volmera_core/src/storage"},
      // The compatibility check's own error passes through unchanged.
      {"incompatible", storage.set_trial_param(trial_id, "x", Distribution::make_int(0, 1), 0),
       ErrorKind::IncompatibleDistribution, "volmera_core/src/distribution"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.status.has_value());
    EXPECT_EQ(c.status.error().kind(), c.kind);
    EXPECT_EQ(c.status.error().message(), "");
    EXPECT_EQ(std::string_view(c.status.error().location().file), c.file);
  }
}

TEST(InMemoryStorageTest, TrialResolutionOrder) {
  // apply_discard is on so that discard_trials really marks the trial.
  InMemoryStorage storage(/*apply_discard=*/true);
  const StudyId study = new_study(storage);
  const TrialId finished = new_trial(storage, study);
  expect_ok(storage.set_trial_param(finished, "x", Distribution::make_float(0, 1), 0.5));
  expect_ok(storage.set_trial_state_values(finished, TrialStateValues::complete({1.0})));

  // A finished trial is refused before the distribution is looked at.
  EXPECT_TRUE(has_error_kind(storage.set_trial_param(finished, "x", Distribution::make_int(0, 1), 0),
                         ErrorKind::TrialAlreadyFinished));
  // A discarded trial is refused whatever state it was in.
  expect_ok(storage.discard_trials({finished}));
  // Even FAIL on a finished, discarded trial reports TrialDiscarded, so the discard check comes
  // before the finished check.
  EXPECT_TRUE(has_error_kind(storage.set_trial_state_values(finished, TrialStateValues::fail()),
                         ErrorKind::TrialDiscarded));

  // The trials of a deleted study are gone with it.
  const TrialId orphan = new_trial(storage, study);
  expect_ok(storage.delete_study(study));
  // Both lookups by id fail once the study is deleted.
  EXPECT_TRUE(has_error_kind(storage.get_cached_trial(orphan), ErrorKind::TrialNotFound));
  EXPECT_TRUE(has_error_kind(storage.get_trial_number_from_id(orphan), ErrorKind::TrialNotFound));
}

TEST(InMemoryStorageTest, EmptyIntermediateValuesStillResolveTheTrial) {
  InMemoryStorage storage;
  const StudyId study = new_study(storage);
  const TrialId running = new_trial(storage, study);
  const TrialId pruned = new_trial(storage, study);
  expect_ok(storage.set_trial_state_values(pruned, TrialStateValues::pruned()));

  // An empty list still looks the trial up: an unknown id and a pruned trial are refused, and a
  // running trial accepts it and keeps no values.
  EXPECT_TRUE(has_error_kind(storage.set_trial_intermediate_values(12345, {}), ErrorKind::TrialNotFound));
  EXPECT_TRUE(has_error_kind(storage.set_trial_intermediate_values(pruned, {}), ErrorKind::TrialAlreadyFinished));
  expect_ok(storage.set_trial_intermediate_values(running, {}));
  EXPECT_TRUE(expect_ok(storage.get_trial(running))->intermediate_values.empty());
}

TEST(InMemoryStorageTest, DiscardWithoutApplyDiscardLooksAtNothing) {
  InMemoryStorage storage(/*apply_discard=*/false);
  // Without apply_discard even unknown ids succeed, and may_omit_trials reports false.
  expect_ok(storage.discard_trials({1, 2, 12345}));
  EXPECT_FALSE(storage.may_omit_trials());
}

TEST(InMemoryStorageTest, DiscardStopsAtTheFirstErrorAndKeepsEarlierDiscards) {
  InMemoryStorage storage(/*apply_discard=*/true);
  const StudyId study = new_study(storage);
  const TrialId first = new_trial(storage, study);
  const TrialId last = new_trial(storage, study);
  // Ids are handled in order: first is discarded, 12345 stops the call, last is left alone, so
  // slot 0 is empty and slot 1 still holds a trial.
  EXPECT_TRUE(has_error_kind(storage.discard_trials({first, 12345, last}), ErrorKind::TrialNotFound));
  const TrialSlots slots = expect_ok(storage.get_trials(study));
  EXPECT_FALSE(slots[0].has_value());
  EXPECT_TRUE(slots[1].has_value());
  // A discarded trial still maps between id and number.
  EXPECT_EQ(expect_ok(storage.get_trial_id_from_study_id_trial_number(study, 0)), first);
}

TEST(InMemoryStorageTest, TrialIdLookupByNumber) {
  InMemoryStorage storage;
  const StudyId study = new_study(storage);
  const TrialId trial_id = new_trial(storage, study);
  EXPECT_EQ(expect_ok(storage.get_trial_id_from_study_id_trial_number(study, 0)), trial_id);
  // Number 1 is past the study's only trial.
  EXPECT_TRUE(has_error_kind(storage.get_trial_id_from_study_id_trial_number(study, 1), ErrorKind::TrialNotFound));
  // An unknown study answers like an unknown number.
  EXPECT_TRUE(has_error_kind(storage.get_trial_id_from_study_id_trial_number(99, 0), ErrorKind::TrialNotFound));
}

TEST(InMemoryStorageTest, StateChangesKeepOrSetDatetimes) {
  InMemoryStorage storage;
  const StudyId study = new_study(storage);

  // A queued trial that carries a start time keeps it when it starts, and
  // going back to an unfinished state clears the completion time.
  PersistedTrial templ = waiting_template(study);
  templ.datetime_start = "2020-01-02 03:04:05.000006";
  templ.datetime_complete = "2020-01-02 03:04:06.000000";
  const TrialId queued = expect_ok(storage.create_new_trial_from_template(study, templ))->trial_id;
  // Moving to RUNNING keeps the template's start time and clears its completion time.
  expect_ok(storage.set_trial_state_values(queued, TrialStateValues::running()));
  const PersistedTrial* running = expect_ok(storage.get_trial(queued));
  EXPECT_EQ(running->datetime_start, "2020-01-02 03:04:05.000006");
  EXPECT_FALSE(running->datetime_complete.has_value());

  // A trial inserted bare gets a start time when it is set RUNNING.
  const TrialId inserted = expect_ok(storage.insert_trial_with_id(study, 500, 1))->trial_id;
  EXPECT_FALSE(expect_ok(storage.get_trial(inserted))->datetime_start.has_value());
  expect_ok(storage.set_trial_state_values(inserted, TrialStateValues::running()));
  // A bare trial has no start time until RUNNING, which sets one in naive UTC form.
  EXPECT_TRUE(conformance::is_naive_utc(expect_ok(storage.get_trial(inserted))->datetime_start));
  // WAITING neither starts the clock nor stops it.
  const TrialId bare = expect_ok(storage.insert_trial_with_id(study, 501, 2))->trial_id;
  expect_ok(storage.set_trial_state_values(bare, TrialStateValues::waiting()));
  EXPECT_FALSE(expect_ok(storage.get_trial(bare))->datetime_start.has_value());
  EXPECT_FALSE(expect_ok(storage.get_trial(bare))->datetime_complete.has_value());
}

TEST(InMemoryStorageTest, SetTrialDatetimesAcceptsFinishedTrials) {
  InMemoryStorage storage(/*apply_discard=*/true);
  const StudyId study = new_study(storage);
  const TrialId done = new_trial(storage, study);
  expect_ok(storage.set_trial_state_values(done, TrialStateValues::complete({1.0})));
  // Start and completion times are replaced even on a finished trial (nullopt clears the
  // completion time) and the state is unchanged.
  expect_ok(storage.set_trial_datetimes(done, "2021-05-06 07:08:09.100000", std::nullopt));
  const PersistedTrial* trial = expect_ok(storage.get_trial(done));
  EXPECT_EQ(trial->datetime_start, "2021-05-06 07:08:09.100000");
  EXPECT_FALSE(trial->datetime_complete.has_value());
  EXPECT_EQ(trial->state, TrialStateValues::complete({1.0}));

  // An unknown id reports TrialNotFound; the discarded trial then reports TrialDiscarded.
  EXPECT_TRUE(has_error_kind(storage.set_trial_datetimes(12345, std::nullopt, std::nullopt), ErrorKind::TrialNotFound));
  expect_ok(storage.discard_trials({done}));
  EXPECT_TRUE(has_error_kind(storage.set_trial_datetimes(done, std::nullopt, std::nullopt), ErrorKind::TrialDiscarded));
}

TEST(InMemoryStorageTest, RejectedAttrMapWritesNothing) {
  InMemoryStorage storage;
  const StudyId study = new_study(storage);
  const TrialId trial_id = new_trial(storage, study);
  const AttrKey taken = AttrKey::user("taken");
  const AttrKey fresh = AttrKey::user("fresh");
  expect_ok(storage.set_study_attrs(study, {{taken, "old"}}, false));
  expect_ok(storage.set_trial_attrs(trial_id, {{taken, "old"}}, false));

  // With the last argument true, one existing key refuses the whole map, so "fresh" is not written
  // either.
  EXPECT_TRUE(has_error_kind(storage.set_study_attrs(study, {{taken, "new"}, {fresh, "x"}}, true),
                         ErrorKind::AttrOverwriteNotAllowed));
  EXPECT_EQ(expect_ok(storage.get_study(study))->attrs, (AttrMap{{taken, "old"}}));
  EXPECT_TRUE(has_error_kind(storage.set_trial_attrs(trial_id, {{taken, "new"}, {fresh, "x"}}, true),
                         ErrorKind::AttrOverwriteNotAllowed));
  EXPECT_EQ(expect_ok(storage.get_trial(trial_id))->attrs, (AttrMap{{taken, "old"}}));

  // Longer label lists for a parameter are refused as a whole too.
  expect_ok(storage.set_category_labels(study, "c", {CategoryLabel::of_int(1)}));
  // The second label would be a new key, yet the refusal stores none of the longer list, so
  // category_labels:c:1 stays absent.
  EXPECT_TRUE(has_error_kind(storage.set_category_labels(study, "c", {CategoryLabel::of_int(1), CategoryLabel::of_int(2)}),
                         ErrorKind::AttrOverwriteNotAllowed));
  EXPECT_TRUE(has_error_kind(storage.get_study_attr(study, AttrKey::system("category_labels:c:1")),
                         ErrorKind::AttrNotFound));
}

TEST(InMemoryStorageTest, TemplateDistributionsAreNotRecorded) {
  InMemoryStorage storage;
  const StudyId study = new_study(storage);
  PersistedTrial templ = waiting_template(study);
  // The template's x distribution is not recorded, so the new trial can set x as an int, and only
  // that int record makes the float conflict.
  templ.params = {{"x", 0.5}};
  templ.distributions = {{"x", Distribution::make_float(0, 1)}};
  expect_ok(storage.create_new_trial_from_template(study, templ));
  // Only set_trial_param records a distribution for the compatibility check.
  const TrialId trial_id = new_trial(storage, study);
  expect_ok(storage.set_trial_param(trial_id, "x", Distribution::make_int(0, 3), 1));
  EXPECT_TRUE(has_error_kind(storage.set_trial_param(trial_id, "x", Distribution::make_float(0, 1), 0.5),
                         ErrorKind::IncompatibleDistribution));
}

TEST(InMemoryStorageTest, IdsAreNeverReusedAfterDeletion) {
  InMemoryStorage storage;
  const StudyId first = new_study(storage, "a");
  const TrialId first_trial = new_trial(storage, first);
  expect_ok(storage.delete_study(first));
  const StudyId second = new_study(storage, "a");
  // Deleting a study does not free its id for the next creation, even under the same name.
  EXPECT_GT(second, first);
  EXPECT_GT(new_trial(storage, second), first_trial);
  // A failed creation takes no id.
  EXPECT_TRUE(has_error_kind(storage.create_new_trial(first), ErrorKind::StudyNotFound));
  // The second study's first trial took first_trial + 1 and the refused creation took nothing, so
  // the next is first_trial + 2.
  EXPECT_EQ(new_trial(storage, second), first_trial + 2);
}

TEST(InMemoryStorageTest, StudiesAreListedInInsertionOrder) {
  InMemoryStorage storage;
  expect_ok(storage.insert_study_with_id(10, "ten", {}));
  expect_ok(storage.insert_study_with_id(3, "three", {}));
  const StudyId next = new_study(storage, "next");
  // New ids start one past the largest inserted id: 10 gives 11.
  EXPECT_EQ(next, 11u);
  expect_ok(storage.delete_study(3));
  expect_ok(storage.insert_study_with_id(3, "three again", {}));
  std::vector<std::string> names;
  for (const PersistedStudy* study : expect_ok(storage.get_studies())) names.push_back(study->name);
  // Listing follows insertion, not id order: study 3 deleted and inserted again comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"ten", "next", "three again"}));
}

TEST(InMemoryStorageTest, InsertStudyWithId) {
  InMemoryStorage storage;
  const PersistedStudy* inserted = expect_ok(storage.insert_study_with_id(7, "seven", {Direction::Maximize}));
  EXPECT_EQ(*inserted, PersistedStudy::make(7, "seven", {Direction::Maximize}));
  expect_ok(storage.set_study_attrs(7, {{AttrKey::user("k"), "v"}}, false));

  // The same id and name again: the existing study, unchanged.
  const PersistedStudy* again = expect_ok(storage.insert_study_with_id(7, "seven", {Direction::Minimize}));
  // The existing study keeps Maximize and its one attribute; the new directions are ignored.
  EXPECT_EQ(again->directions, std::vector<Direction>{Direction::Maximize});
  EXPECT_EQ(again->attrs.size(), 1u);

  // Id 7 with another name is a StorageError; the name "seven" under id 8 is DuplicatedStudy.
  EXPECT_TRUE(has_error_kind(storage.insert_study_with_id(7, "other", {}), ErrorKind::StorageError));
  EXPECT_TRUE(has_error_kind(storage.insert_study_with_id(8, "seven", {}), ErrorKind::DuplicatedStudy));
  EXPECT_EQ(expect_ok(storage.get_studies()).size(), 1u);
  // New studies are numbered past every inserted id.
  EXPECT_EQ(new_study(storage, "fresh"), 8u);
}

TEST(InMemoryStorageTest, InsertTrialWithId) {
  InMemoryStorage storage(/*apply_discard=*/true);
  const StudyId study = new_study(storage);
  const StudyId other = new_study(storage, "other");
  const PersistedTrial* inserted = expect_ok(storage.insert_trial_with_id(study, 40, 0));
  EXPECT_EQ(*inserted, PersistedTrial::make(40, study, 0));
  expect_ok(storage.set_trial_param(40, "x", Distribution::make_float(0, 1), 0.5));
  expect_ok(storage.insert_trial_with_id(study, 41, 1));
  expect_ok(storage.discard_trials({41}));

  struct Case {
    const char* name;
    StudyId study_id;
    TrialId trial_id;
    TrialNumber number;
    ErrorKind kind;
  };
  // Refusals: an unknown study, number 3 skipping slot 2, id 40 already used in this or another
  // study, slot 0 already holding id 40, and slot 1 holding a discarded trial.
  const Case cases[] = {
      {"unknown study", 99, 50, 0, ErrorKind::StudyNotFound},
      {"number skips a slot", study, 50, 3, ErrorKind::StorageError},
      {"id in use in this study", study, 40, 2, ErrorKind::StorageError},
      {"id in use in another study", other, 40, 0, ErrorKind::StorageError},
      {"slot holds another id", study, 50, 0, ErrorKind::StorageError},
      {"slot discarded", study, 41, 1, ErrorKind::TrialDiscarded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(has_error_kind(storage.insert_trial_with_id(c.study_id, c.trial_id, c.number), c.kind));
  }

  // The same id and number again: the existing trial, unchanged.
  const PersistedTrial* again = expect_ok(storage.insert_trial_with_id(study, 40, 0));
  // The returned trial keeps the x param set after the first insertion.
  EXPECT_EQ(again->params.at("x"), 0.5);
  EXPECT_EQ(expect_ok(storage.get_trials(study)).size(), 2u);
  // New trials get ids past every inserted id.
  EXPECT_EQ(new_trial(storage, other), 42u);
}

// Numbers a source left out become gaps: empty, uncounted, without an id,
// and filled when the trial turns up after all; the joint search space then
// takes the late trial into account.
TEST(InMemoryStorageTest, GapSlotsReadAsDiscardedUntilFilled) {
  InMemoryStorage storage;
  const StudyId study = new_study(storage);
  const Distribution x = Distribution::make_float(0, 1);
  const Distribution y = Distribution::make_float(0, 2);
  expect_ok(storage.insert_trial_with_id(study, 10, 0));
  expect_ok(storage.set_trial_param(10, "x", x, 0.5));
  expect_ok(storage.set_trial_param(10, "y", y, 0.5));
  expect_ok(storage.set_trial_state_values(10, TrialStateValues::complete({1.0})));
  // Raises the study's slot count to 3, making numbers 1 and 2 empty gaps; a lower count changes
  // nothing.
  expect_ok(storage.insert_gap_slots(study, 3));
  expect_ok(storage.insert_gap_slots(study, 2));  // below the count: no change
  expect_ok(storage.insert_trial_with_id(study, 13, 3));

  const TrialSlots slots = expect_ok(storage.get_trials(study));
  ASSERT_EQ(slots.size(), 4u);
  EXPECT_FALSE(slots[1].has_value());
  EXPECT_FALSE(slots[2].has_value());
  // Gaps are not counted: only trials 10 and 13.
  EXPECT_EQ(expect_ok(storage.get_n_trials(study, std::nullopt)), 2u);
  EXPECT_TRUE(has_error_kind(storage.get_trial_id_from_study_id_trial_number(study, 1), ErrorKind::TrialNotFound));
  // Gaps add nothing; x and y come from completed trial 10.
  EXPECT_EQ(expect_ok(storage.get_joint_search_space(study)).size(), 2u);
  EXPECT_TRUE(has_error_kind(storage.insert_gap_slots(99, 5), ErrorKind::StudyNotFound));

  // The late trial fills its gap; ids in use are still refused.
  EXPECT_TRUE(has_error_kind(storage.insert_trial_with_id(study, 13, 1), ErrorKind::StorageError));
  EXPECT_EQ(expect_ok(storage.insert_trial_with_id(study, 11, 1))->number, 1u);
  EXPECT_EQ(expect_ok(storage.get_trial_id_from_study_id_trial_number(study, 1)), 11u);
  EXPECT_EQ(expect_ok(storage.get_trial_number_from_id(11)), 1u);
  // The inserted trials 13 and 11 both count as RUNNING.
  EXPECT_EQ(expect_ok(storage.get_n_trials(study, std::vector{TrialState::Running})), 2u);
  // Completed without "y", it narrows the cached joint search space.
  expect_ok(storage.set_trial_param(11, "x", x, 0.25));
  expect_ok(storage.set_trial_state_values(11, TrialStateValues::complete({2.0})));
  // Completed with only x, trial 11 narrows the joint space from {x, y} to {x}.
  const SearchSpace space = expect_ok(storage.get_joint_search_space(study));
  EXPECT_EQ(space.size(), 1u);
  EXPECT_TRUE(space.contains("x"));
  // Deleting the study forgets the filled id and leaves no trace of the gap.
  expect_ok(storage.delete_study(study));
  // After deletion, trial 11 is unknown.
  EXPECT_TRUE(has_error_kind(storage.get_trial_number_from_id(11), ErrorKind::TrialNotFound));
}

TEST(InMemoryStorageTest, ExhaustedIdsAreAnErrorNotAWrap) {
  InMemoryStorage storage;
  // No id exists past kMaxId, so automatic creation fails with StorageError instead of wrapping,
  // and adds no study.
  expect_ok(storage.insert_study_with_id(kMaxId, "last", {}));
  const auto study = storage.create_new_study("one too many", {});
  EXPECT_TRUE(has_error_kind(study, ErrorKind::StorageError));
  EXPECT_EQ(expect_ok(storage.get_studies()).size(), 1u);

  expect_ok(storage.insert_trial_with_id(kMaxId, kMaxId, 0));
  EXPECT_TRUE(has_error_kind(storage.create_new_trial(kMaxId), ErrorKind::StorageError));
  EXPECT_TRUE(has_error_kind(storage.create_new_trial_from_template(kMaxId, waiting_template(kMaxId)),
                         ErrorKind::StorageError));
  // Both refused creations left the study with its single trial at number 0.
  EXPECT_EQ(expect_ok(storage.get_trials(kMaxId)).size(), 1u);
  EXPECT_EQ(expect_ok(storage.get_cached_trial(kMaxId))->number, 0u);
  // The last ids stay usable by insertion.
  EXPECT_TRUE(has_error_kind(storage.insert_trial_with_id(kMaxId, kMaxId, 1), ErrorKind::StorageError));
  EXPECT_EQ(expect_ok(storage.insert_trial_with_id(kMaxId, 0, 1))->trial_id, 0u);
}

TEST(InMemoryStorageTest, JointSearchSpaceOfUnknownStudyLeavesNothingBehind) {
  InMemoryStorage storage;
  // This failed lookup must leave no cached space for a study later given id 5.
  EXPECT_TRUE(has_error_kind(storage.get_joint_search_space(5), ErrorKind::StudyNotFound));
  // A study later inserted under that id starts from a fresh cache.
  expect_ok(storage.insert_study_with_id(5, "five", {}));
  const TrialId trial_id = expect_ok(storage.insert_trial_with_id(5, 0, 0))->trial_id;
  expect_ok(storage.set_trial_param(trial_id, "x", Distribution::make_float(0, 1), 0.5));
  expect_ok(storage.set_trial_state_values(trial_id, TrialStateValues::complete({1.0})));
  EXPECT_EQ(expect_ok(storage.get_joint_search_space(5)), (SearchSpace{{"x", Distribution::make_float(0, 1)}}));
}

// The per-state counts are kept as trials change; compare them with a walk
// over the slots after a long random sequence of operations.
TEST(InMemoryStorageTest, CountsFollowEveryStateChange) {
  InMemoryStorage storage(/*apply_discard=*/true);
  const StudyId study = new_study(storage);
  std::mt19937 rng(20240305);
  std::vector<TrialId> ids;
  // discarded[s] counts trials discarded while in state s, which get_trials no longer shows but
  // get_n_trials still counts.
  std::array<std::uint32_t, 5> discarded{};
  for (int step = 0; step < 600; ++step) {
    // 0 creates a trial, 1 creates one from a template in a random state, 2 and 3 change a state
    // (twice as likely), 4 discards, 5 does nothing.
    const int op = std::uniform_int_distribution<int>(0, 5)(rng);
    const TrialId pick =
        ids.empty() ? 0 : ids[std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(rng)];
    switch (op) {
      case 0:
        ids.push_back(new_trial(storage, study));
        break;
      case 1: {
        PersistedTrial templ = waiting_template(study);
        templ.state = TrialStateValues::of(
            static_cast<TrialState>(std::uniform_int_distribution<int>(0, 4)(rng)), {1.0});
        ids.push_back(expect_ok(storage.create_new_trial_from_template(study, templ))->trial_id);
        break;
      }
      case 2:
      case 3: {
        if (ids.empty()) break;
        const auto state = static_cast<TrialState>(std::uniform_int_distribution<int>(0, 4)(rng));
        (void)storage.set_trial_state_values(pick, TrialStateValues::of(state, {2.0}));
        break;
      }
      case 4: {
        if (ids.empty()) break;
        // An already discarded trial is not found here, so each trial is tallied at most once.
        if (auto trial = storage.get_cached_trial(pick); trial.has_value()) {
          ++discarded[static_cast<std::size_t>((*trial)->state.state())];
        }
        expect_ok(storage.discard_trials({pick}));
        break;
      }
      default:
        break;
    }
  }
  std::array<std::uint32_t, 5> expected = discarded;
  for (const auto& slot : expect_ok(storage.get_trials(study))) {
    if (slot.has_value()) ++expected[static_cast<std::size_t>(slot->state.state())];
  }
  std::uint32_t total = 0;
  for (std::size_t state = 0; state < expected.size(); ++state) {
    SCOPED_TRACE(state);
    total += expected[state];
    EXPECT_EQ(expect_ok(storage.get_n_trials(study, std::vector{static_cast<TrialState>(state)})), expected[state]);
  }
  EXPECT_EQ(expect_ok(storage.get_n_trials(study, std::nullopt)), total);
  // The total equals the number of trials created, discarded ones included.
  EXPECT_EQ(total, ids.size());
}

}  // namespace
}  // namespace volmera
