// The behaviour every Storage implementation shares, as a value-parameterised
// GoogleTest suite over a storage factory.
//
// Include this header in exactly one test source of an executable and
// instantiate the suite there with the storages to check:
//
//   #include "support/storage_conformance.hpp"
//   VOLMERA_INSTANTIATE_STORAGE_CONFORMANCE(
//       Cached, volmera::conformance::StorageFactory{"cached_sqlite", [](bool apply_discard) {
//         return std::unique_ptr<volmera::Storage>(...);  // a fresh, empty storage
//       }});
//
// The factory must return a new, empty storage on every call; `apply_discard`
// says whether discard_trials empties slots. The tests check error kinds, not
// messages, and nothing that only one implementation does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/error_matchers.hpp"
#include "volmera/core/attr.hpp"
#include "volmera/core/distribution.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/lock.hpp"
#include "volmera/core/record.hpp"
#include "volmera/core/storage.hpp"
#include "volmera/core/trial_state.hpp"

namespace volmera::conformance {

/// Makes a fresh, empty storage.
struct StorageFactory {
  // Shown as the test-name suffix through the instantiation macro's name generator and by PrintTo,
  // so it must be unique within one instantiation and use only letters, digits and underscores, as
  // GoogleTest requires of parameter names.
  std::string name;
  // Called once per test through make(); each call must give a storage of its own. Tests that pass
  // true go on to check emptied slots after discard_trials, or the error kind that discard_trials
  // gives for an unknown trial.
  std::function<std::unique_ptr<Storage>(bool apply_discard)> make;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it when printing the
// parameter in failure messages, so the factory's name shows instead of a raw byte dump of the
// struct and its std::function.
inline void PrintTo(const StorageFactory& factory, std::ostream* os) { *os << factory.name; }

using testing::expect_ok;
using testing::has_error_kind;

/// Drops the value of a result, keeping its error.
template <class T>
Status as_status(std::expected<T, Error> result) {
  // Moving out of the result moves its error into the Status instead of copying it; only the error
  // kind matters to the tables that use this.
  if (!result.has_value()) return std::unexpected(std::move(result).error());
  // A value-initialised Status is the success case; the value the call produced is dropped, so
  // tables of mixed calls can share one type of callable.
  return {};
}

// Accepts the fixed shape YYYY-MM-DD hh:mm:ss.ffffff with nothing before or after: regex_match
// needs the whole text to match, so a zone suffix, a 'T' separator or fewer than six fraction
// digits fail, and so does an empty optional.
inline bool is_naive_utc(const std::optional<std::string>& text) {
  // A function-local static, so the pattern is compiled on the first call and reused by every
  // later one.
  static const std::regex kForm(R"(\d{4,}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})");
  return text.has_value() && std::regex_match(*text, kForm);
}

// Each TEST_P below runs once per StorageFactory passed to the instantiation macro, and every
// helper here builds state only through public Storage calls.
class StorageConformanceTest : public ::testing::TestWithParam<StorageFactory> {
 protected:
  // Static because GetParam is static in GoogleTest's parameter interface. The default false keeps
  // discarded trials in their slots; tests that check emptied slots pass true.
  static std::unique_ptr<Storage> make(bool apply_discard = false) { return GetParam().make(apply_discard); }

  // expect_ok throws on an error, so a failed setup step fails the test at once instead of handing
  // back an invalid id.
  static StudyId new_study(Storage& storage, std::string name = "study",
                           std::vector<Direction> directions = {Direction::Minimize}) {
    return expect_ok(storage.create_new_study(std::move(name), std::move(directions)))->study_id;
  }
  // The new trial is RUNNING and gets the next number of its study (see
  // NewTrialIsRunningWithStartTime).
  static TrialId new_trial(Storage& storage, StudyId study_id) {
    return expect_ok(storage.create_new_trial(study_id))->trial_id;
  }
  /// A trial in `state` (COMPLETE with the value 1.0), made through the
  /// storage's own writes.
  static TrialId new_trial_in(Storage& storage, StudyId study_id, TrialState state) {
    // create_new_trial always starts RUNNING with a start time, so a WAITING trial can only come
    // from a template; the template's trial id and number of 0 are replaced by the storage, as
    // TemplateIsCopiedUnderNewIdAndNumber checks.
    if (state == TrialState::Waiting) {
      PersistedTrial templ = PersistedTrial::make(0, study_id, 0);
      templ.state = TrialStateValues::waiting();
      return expect_ok(storage.create_new_trial_from_template(study_id, templ))->trial_id;
    }
    const TrialId trial_id = new_trial(storage, study_id);
    // RUNNING is what create_new_trial already gives, so no write is needed; every other state is
    // set with the single value 1.0 through the same write a worker would use.
    if (state != TrialState::Running) {
      expect_ok(storage.set_trial_state_values(trial_id, TrialStateValues::of(state, {1.0})));
    }
    return trial_id;
  }
  // Returned by value, so it is a snapshot taken now; comparing it with a later read shows whether
  // a refused write changed anything.
  static PersistedTrial trial_copy(Storage& storage, TrialId trial_id) { return *expect_ok(storage.get_trial(trial_id)); }
  /// An id far past every id the storage has handed out in these tests.
  static constexpr std::uint32_t kUnknownId = 987654;
};

/// A single-parameter write for the tables of failing writes.
using TrialWrite = std::function<Status(Storage&, TrialId)>;
// A name for SCOPED_TRACE and a write that would succeed on a live RUNNING trial, so any error it
// returns comes from the trial's id or state alone.
struct TrialWriteCase {
  const char* name;
  TrialWrite write;
};

// Shared by the unknown-id, finished-trial and discarded-trial tests, so the four writes are
// checked for each failure kind; a new trial write added here is covered by all three.
inline std::vector<TrialWriteCase> trial_writes() {
  return {
      {"set_trial_param",
       [](Storage& s, TrialId id) { return s.set_trial_param(id, "w", Distribution::make_float(0, 1), 0.5); }},
      {"set_trial_state_values",
       [](Storage& s, TrialId id) { return s.set_trial_state_values(id, TrialStateValues::complete({2.0})); }},
      {"set_trial_intermediate_values",
       [](Storage& s, TrialId id) { return s.set_trial_intermediate_values(id, {{7, 0.25}}); }},
      {"set_trial_attrs",
       [](Storage& s, TrialId id) { return s.set_trial_attrs(id, {{AttrKey::user("w"), "v"}}, false); }},
  };
}

// Covers creation, duplicate names, listing order, deletion and reuse of a deleted study's name.
TEST_P(StorageConformanceTest, StudiesAreCreatedListedAndDeleted) {
  auto storage = make();
  const StudyId a = new_study(*storage, "a", {Direction::Minimize});
  const StudyId b = new_study(*storage, "b", {Direction::Maximize, Direction::Minimize});
  EXPECT_NE(a, b);

  const PersistedStudy* study_b = expect_ok(storage->get_study(b));
  EXPECT_EQ(study_b->name, "b");
  EXPECT_EQ(study_b->directions, (std::vector<Direction>{Direction::Maximize, Direction::Minimize}));
  EXPECT_EQ(study_b->study_id, b);

  // A name already in use is refused even with other directions, so study names are unique
  // regardless of direction.
  EXPECT_TRUE(has_error_kind(storage->create_new_study("a", {Direction::Maximize}), ErrorKind::DuplicatedStudy));
  std::vector<std::string> names;
  for (const PersistedStudy* study : expect_ok(storage->get_studies())) names.push_back(study->name);
  // The listing must follow creation order: "a" was made before "b".
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));

  expect_ok(storage->delete_study(a));
  // Deletion is checked by reading the deleted study back, not only by the size of the listing.
  EXPECT_TRUE(has_error_kind(storage->get_study(a), ErrorKind::StudyNotFound));
  const auto remaining = expect_ok(storage->get_studies());
  ASSERT_EQ(remaining.size(), 1u);
  EXPECT_EQ(remaining[0]->study_id, b);

  // The name is free again.
  const StudyId again = new_study(*storage, "a");
  // Only required to differ from the live study "b"; reusing the deleted id of "a" is allowed.
  EXPECT_NE(again, b);
  EXPECT_EQ(expect_ok(storage->get_study(again))->name, "a");
}

// delete_study and get_study_attr of an unknown study differ by storage (the
// SQLite backend deletes nothing and reports AttrNotFound); each storage's own
// tests cover them.
TEST_P(StorageConformanceTest, UnknownStudyIdIsStudyNotFound) {
  auto storage = make(/*apply_discard=*/true);
  // One real study exists, so each call must tell an unknown id apart from a present one rather
  // than fail on an empty storage.
  new_study(*storage);
  const StudyId unknown = kUnknownId;
  // A template naming the unknown study, so the only thing wrong with
  // create_new_trial_from_template below is the study it targets.
  const PersistedTrial templ = PersistedTrial::make(0, unknown, 0);
  struct Case {
    const char* name;
    std::function<Status(Storage&)> call;
  };
  // Every call is wrapped into a Status, so one loop checks that each returns StudyNotFound;
  // SCOPED_TRACE names the call that fails.
  const Case cases[] = {
      {"create_new_trial", [&](Storage& s) { return as_status(s.create_new_trial(unknown)); }},
      {"create_new_trial_from_template",
       [&](Storage& s) { return as_status(s.create_new_trial_from_template(unknown, templ)); }},
      {"get_study", [&](Storage& s) { return as_status(s.get_study(unknown)); }},
      {"get_trials", [&](Storage& s) { return as_status(s.get_trials(unknown)); }},
      {"set_category_labels",
       [&](Storage& s) { return s.set_category_labels(unknown, "c", {CategoryLabel::of_int(1)}); }},
      {"get_category_labels", [&](Storage& s) { return as_status(s.get_category_labels(unknown, "c", 1)); }},
      {"set_study_attrs", [&](Storage& s) { return s.set_study_attrs(unknown, {{AttrKey::user("k"), "v"}}, false); }},
      {"get_joint_search_space", [&](Storage& s) { return as_status(s.get_joint_search_space(unknown)); }},
      {"get_n_trials", [&](Storage& s) { return as_status(s.get_n_trials(unknown, std::nullopt)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(has_error_kind(c.call(*storage), ErrorKind::StudyNotFound));
  }
}

TEST_P(StorageConformanceTest, UnknownTrialIdIsTrialNotFound) {
  auto storage = make(/*apply_discard=*/true);
  const StudyId study = new_study(*storage);
  new_trial(*storage, study);
  // At most one trial exists here, so kUnknownId cannot be a live trial id.
  const TrialId unknown = kUnknownId;
  struct Case {
    const char* name;
    std::function<Status(Storage&)> call;
  };
  // A vector rather than an array because the shared trial writes are appended below.
  std::vector<Case> cases = {
      {"get_trial", [&](Storage& s) { return as_status(s.get_trial(unknown)); }},
      {"get_cached_trial", [&](Storage& s) { return as_status(s.get_cached_trial(unknown)); }},
      {"get_trial_number_from_id", [&](Storage& s) { return as_status(s.get_trial_number_from_id(unknown)); }},
      {"discard_trials", [&](Storage& s) { return s.discard_trials({unknown}); }},
  };
  for (const TrialWriteCase& w : trial_writes()) {
    // The write is captured by value because w refers into the temporary vector returned by
    // trial_writes(), which is destroyed once this loop ends; only `unknown`, which outlives every
    // call, is captured by reference.
    cases.push_back({w.name, [&, write = w.write](Storage& s) { return write(s, unknown); }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(has_error_kind(c.call(*storage), ErrorKind::TrialNotFound));
  }
}

TEST_P(StorageConformanceTest, TrialNumbersAreDenseAndIdsUnique) {
  // apply_discard is true so that discarding really empties slot 2 of study "a", which the slot
  // checks below rely on.
  auto storage = make(/*apply_discard=*/true);
  const StudyId a = new_study(*storage, "a");
  const StudyId b = new_study(*storage, "b");
  std::map<StudyId, std::vector<TrialId>> ids;
  for (int i = 0; i < 3; ++i) {
    // Creation alternates a, b, a, b, a, b, so trial ids interleave across studies while the
    // numbers within each study still run 0, 1, 2.
    for (const StudyId study : {a, b}) ids[study].push_back(new_trial(*storage, study));
  }
  // Discarding the last trial of a study does not free its number.
  expect_ok(storage->discard_trials({ids[a].back()}));
  // The discarded trial keeps number 2, so this one gets 3 and study "a" ends with four ids for
  // numbers 0 to 3.
  ids[a].push_back(new_trial(*storage, a));

  std::set<TrialId> all;
  for (const auto& [study, list] : ids) {
    SCOPED_TRACE(study);
    // list[number] is the trial made with that number, including the discarded one: its id still
    // maps to number 2.
    for (TrialNumber number = 0; number < list.size(); ++number) {
      all.insert(list[number]);
      EXPECT_EQ(expect_ok(storage->get_trial_number_from_id(list[number])), number);
    }
    // For "a" this is the fresh trial numbered 3, which a lookup by study and number must find
    // again.
    const PersistedTrial last = trial_copy(*storage, list.back());
    EXPECT_EQ(last.number, list.size() - 1);
    EXPECT_EQ(last.study_id, study);
    EXPECT_EQ(expect_ok(storage->get_trial_id_from_study_id_trial_number(study, last.number)), last.trial_id);
  }
  // Four trials of "a" and three of "b" give seven distinct ids.
  EXPECT_EQ(all.size(), 7u);

  // Four slots for "a": numbers 0, 1 and 3 are filled, and slot 2 is empty because its trial was
  // discarded.
  const TrialSlots slots = expect_ok(storage->get_trials(a));
  ASSERT_EQ(slots.size(), 4u);
  for (TrialNumber number = 0; number < slots.size(); ++number) {
    SCOPED_TRACE(number);
    if (number == 2) {
      EXPECT_FALSE(slots[number].has_value());
      continue;
    }
    ASSERT_TRUE(slots[number].has_value());
    EXPECT_EQ(slots[number]->number, number);
    EXPECT_EQ(slots[number]->trial_id, ids[a][number]);
  }

  // Trials of another study never take the ids of live trials.
  expect_ok(storage->delete_study(b));
  const StudyId c = new_study(*storage, "c");
  for (int i = 0; i < 3; ++i) {
    const TrialId trial_id = new_trial(*storage, c);
    EXPECT_TRUE(std::ranges::find(ids[a], trial_id) == ids[a].end()) << trial_id;
  }
}

TEST_P(StorageConformanceTest, NewTrialIsRunningWithStartTime) {
  auto storage = make();
  const StudyId study = new_study(*storage);
  const PersistedTrial trial = *expect_ok(storage->create_new_trial(study));
  EXPECT_EQ(trial.state, TrialStateValues::running());
  EXPECT_TRUE(is_naive_utc(trial.datetime_start)) << trial.datetime_start.value_or("<none>");
  EXPECT_FALSE(trial.datetime_complete.has_value());
  EXPECT_TRUE(trial.params.empty());
  EXPECT_TRUE(trial.distributions.empty());
  EXPECT_TRUE(trial.intermediate_values.empty());
  EXPECT_TRUE(trial.attrs.empty());
  EXPECT_EQ(trial.study_id, study);
  // The first trial of a study gets number 0.
  EXPECT_EQ(trial.number, 0u);
  // A fresh read must equal what create_new_trial returned, so the returned copy is not a partial
  // view.
  EXPECT_EQ(trial_copy(*storage, trial.trial_id), trial);
}

TEST_P(StorageConformanceTest, TemplateIsCopiedUnderNewIdAndNumber) {
  auto storage = make();
  const StudyId study = new_study(*storage, "s", {Direction::Minimize, Direction::Maximize});
  new_trial(*storage, study);

  // The template's trial id, study id and number are deliberately wrong; the storage must replace
  // all three and keep every other field.
  PersistedTrial templ = PersistedTrial::make(kUnknownId, kUnknownId, 41);
  templ.state = TrialStateValues::complete({0.5, -2.0});
  templ.params = {{"x", 0.25}, {"n", 3.0}};
  templ.distributions = {{"x", Distribution::make_float(0, 1)}, {"n", Distribution::make_int(1, 5)}};
  templ.intermediate_values = {{0, 1.5}, {4, 0.75}};
  templ.attrs = {{AttrKey::user("note"), "\"hello\""}, {AttrKey::system("origin"), "added"}};
  // Both timestamps come from the template and must survive unchanged, unlike a new trial, whose
  // start time is now.
  templ.datetime_start = "2024-03-05 07:08:09.012345";
  templ.datetime_complete = "2024-03-05 07:09:10.500000";

  const PersistedTrial stored = *expect_ok(storage->create_new_trial_from_template(study, templ));
  // One trial already exists, so the copy gets number 1 whatever number the template carried.
  EXPECT_EQ(stored.number, 1u);
  EXPECT_EQ(stored.study_id, study);
  EXPECT_NE(stored.trial_id, templ.trial_id);
  PersistedTrial expected = templ;
  expected.trial_id = stored.trial_id;
  expected.study_id = study;
  expected.number = 1;
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(trial_copy(*storage, stored.trial_id), expected);

  // A finished copy is finished like any other trial.
  EXPECT_TRUE(has_error_kind(storage->set_trial_state_values(stored.trial_id, TrialStateValues::running()),
                         ErrorKind::TrialAlreadyFinished));
}

TEST_P(StorageConformanceTest, QueuedTrialGetsStartTimeWhenItRuns) {
  auto storage = make();
  const StudyId study = new_study(*storage);
  PersistedTrial templ = PersistedTrial::make(0, study, 0);
  templ.state = TrialStateValues::waiting();
  // A system attribute stored as given; its text is only compared here, never interpreted.
  templ.attrs = {{AttrKey::system("fixed_params:x"), "f:0x3fe0000000000000"}};
  const TrialId queued = expect_ok(storage->create_new_trial_from_template(study, templ))->trial_id;

  PersistedTrial waiting = trial_copy(*storage, queued);
  EXPECT_EQ(waiting.state, TrialStateValues::waiting());
  EXPECT_FALSE(waiting.datetime_start.has_value());

  // Moving from WAITING to RUNNING is what gives the trial its start time; its attributes stay as
  // the template had them.
  expect_ok(storage->set_trial_state_values(queued, TrialStateValues::running()));
  const PersistedTrial running = trial_copy(*storage, queued);
  EXPECT_EQ(running.state, TrialStateValues::running());
  EXPECT_TRUE(is_naive_utc(running.datetime_start)) << running.datetime_start.value_or("<none>");
  EXPECT_FALSE(running.datetime_complete.has_value());
  EXPECT_EQ(running.attrs, templ.attrs);
}

TEST_P(StorageConformanceTest, StateValuesAndCompletionTime) {
  auto storage = make();
  const StudyId study = new_study(*storage);
  struct Case {
    const char* name;
    TrialStateValues state;
  };
  const Case cases[] = {
      {"complete", TrialStateValues::complete({3.5})},
      {"pruned", TrialStateValues::pruned()},
      {"fail", TrialStateValues::fail()},
  };
  // Each case uses a fresh trial, so no state change follows another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrialId trial_id = new_trial(*storage, study);
    const std::optional<std::string> start = trial_copy(*storage, trial_id).datetime_start;
    expect_ok(storage->set_trial_state_values(trial_id, c.state));
    const PersistedTrial trial = trial_copy(*storage, trial_id);
    EXPECT_EQ(trial.state, c.state);
    EXPECT_EQ(trial.datetime_start, start);
    EXPECT_TRUE(is_naive_utc(trial.datetime_complete)) << trial.datetime_complete.value_or("<none>");
    // Comparing the strings works as comparing times because is_naive_utc has already checked the
    // fixed-width form, in which text order matches time order for years of equal length.
    EXPECT_GE(*trial.datetime_complete, *start);
  }

  // RUNNING -> WAITING -> RUNNING keeps the trial unfinished and writable.
  const TrialId trial_id = new_trial(*storage, study);
  // RUNNING to WAITING is allowed and does not finish the trial: no completion time is set.
  expect_ok(storage->set_trial_state_values(trial_id, TrialStateValues::waiting()));
  EXPECT_EQ(trial_copy(*storage, trial_id).state, TrialStateValues::waiting());
  EXPECT_FALSE(trial_copy(*storage, trial_id).datetime_complete.has_value());
  expect_ok(storage->set_trial_state_values(trial_id, TrialStateValues::running()));
  // After going back to RUNNING the trial still accepts parameter writes.
  expect_ok(storage->set_trial_param(trial_id, "x", Distribution::make_float(0, 1), 0.5));
}

TEST_P(StorageConformanceTest, FinishedTrialsRefuseWrites) {
  // Three finished states times four writes give twelve fresh storages, so a write refused in one
  // case cannot affect the next.
  for (const TrialState state : {TrialState::Complete, TrialState::Pruned, TrialState::Fail}) {
    for (const TrialWriteCase& w : trial_writes()) {
      SCOPED_TRACE(std::string(trial_state_name(state)) + " / " + w.name);
      auto storage = make();
      const StudyId study = new_study(*storage);
      const TrialId trial_id = new_trial_in(*storage, study, state);
      const PersistedTrial before = trial_copy(*storage, trial_id);
      EXPECT_TRUE(has_error_kind(w.write(*storage, trial_id), ErrorKind::TrialAlreadyFinished));
      // A refused write must leave the trial exactly as it was, not half-written.
      EXPECT_EQ(trial_copy(*storage, trial_id), before);
    }
  }
}

TEST_P(StorageConformanceTest, ParamsAndDistributionCompatibility) {
  auto storage = make();
  const StudyId study = new_study(*storage);
  const TrialId first = new_trial(*storage, study);
  expect_ok(storage->set_trial_param(first, "x", Distribution::make_float(0, 1), 0.25));
  // The same parameter written again with the same distribution replaces the value: 0.25 becomes
  // 0.75.
  expect_ok(storage->set_trial_param(first, "x", Distribution::make_float(0, 1), 0.75));
  expect_ok(storage->set_trial_param(first, "n", Distribution::make_int(0, 10, 2), 4));
  expect_ok(storage->set_trial_param(first, "c", Distribution::make_categorical(3), 2));
  const PersistedTrial stored = trial_copy(*storage, first);
  // std::map orders the names, so the expected map lists c, n, x.
  EXPECT_EQ(stored.params, (std::map<std::string, double>{{"c", 2}, {"n", 4}, {"x", 0.75}}));
  EXPECT_EQ(stored.distributions.at("n"), Distribution::make_int(0, 10, 2));
  EXPECT_EQ(stored.distributions.at("c"), Distribution::make_categorical(3));

  // Other bounds and steps of the same kind are compatible.
  const TrialId second = new_trial(*storage, study);
  // Compatibility is per kind: a float with other bounds and a step, or an int without a step, is
  // accepted though the first trial used other settings.
  expect_ok(storage->set_trial_param(second, "x", Distribution::make_float(-5, 5, 0.5), 1.5));
  expect_ok(storage->set_trial_param(second, "n", Distribution::make_int(1, 3), 2));
  EXPECT_EQ(trial_copy(*storage, second).distributions.at("x"), Distribution::make_float(-5, 5, 0.5));

  struct Case {
    const char* name;
    const char* param;
    Distribution distribution;
  };
  const Case cases[] = {
      {"int for float", "x", Distribution::make_int(0, 1)},
      {"log float for float", "x", Distribution::make_float(0.1, 1, std::nullopt, true)},
      {"float for int", "n", Distribution::make_float(0, 10)},
      {"log int for int", "n", Distribution::make_int(1, 10, 1, true)},
      {"other cardinality", "c", Distribution::make_categorical(4)},
      {"categorical for float", "x", Distribution::make_categorical(2)},
  };
  // The third trial has no parameters yet, so each refusal below comes from the distributions the
  // study's earlier trials used for that name.
  const TrialId third = new_trial(*storage, study);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(has_error_kind(storage->set_trial_param(third, c.param, c.distribution, 0.5),
                           ErrorKind::IncompatibleDistribution));
  }
  // Every refused write leaves nothing behind: no value and no distribution.
  const PersistedTrial untouched = trial_copy(*storage, third);
  EXPECT_TRUE(untouched.params.empty());
  EXPECT_TRUE(untouched.distributions.empty());
}

TEST_P(StorageConformanceTest, IntermediateValuesMerge) {
  auto storage = make();
  const StudyId study = new_study(*storage);
  const TrialId trial_id = new_trial(*storage, study);
  expect_ok(storage->set_trial_intermediate_values(trial_id, {{0, 1.0}, {1, 2.0}}));
  // Merging by step: step 0 keeps 1.0, step 1 is replaced by 3.0, and step 2 is added.
  expect_ok(storage->set_trial_intermediate_values(trial_id, {{1, 3.0}, {2, 4.0}}));
  EXPECT_EQ(trial_copy(*storage, trial_id).intermediate_values,
            (std::map<std::uint32_t, double>{{0, 1.0}, {1, 3.0}, {2, 4.0}}));
}

TEST_P(StorageConformanceTest, StudyAttrsOverwriteRules) {
  auto storage = make();
  const StudyId study = new_study(*storage);
  const AttrKey user = AttrKey::user("same");
  const AttrKey system = AttrKey::system("same");
  // A user key and a system key with the same name are separate entries.
  expect_ok(storage->set_study_attrs(study, {{user, "u1"}, {system, "s1"}}, false));
  EXPECT_EQ(expect_ok(storage->get_study_attr(study, user)), "u1");
  EXPECT_EQ(expect_ok(storage->get_study_attr(study, system)), "s1");
  EXPECT_TRUE(has_error_kind(storage->get_study_attr(study, AttrKey::user("missing")), ErrorKind::AttrNotFound));

  // With the last argument false an existing key is replaced; with true, a key already present is
  // refused and keeps its old value, while a new key is accepted.
  expect_ok(storage->set_study_attrs(study, {{user, "u2"}}, false));
  EXPECT_EQ(expect_ok(storage->get_study_attr(study, user)), "u2");
  EXPECT_TRUE(has_error_kind(storage->set_study_attrs(study, {{system, "s2"}}, true), ErrorKind::AttrOverwriteNotAllowed));
  EXPECT_EQ(expect_ok(storage->get_study_attr(study, system)), "s1");
  expect_ok(storage->set_study_attrs(study, {{AttrKey::user("fresh"), "f"}}, true));

  const AttrMap& attrs = expect_ok(storage->get_study(study))->attrs;
  // All three keys are present, and s1 remains after the refused attempt to write s2.
  EXPECT_EQ(attrs, (AttrMap{{user, "u2"}, {system, "s1"}, {AttrKey::user("fresh"), "f"}}));
}

TEST_P(StorageConformanceTest, TrialAttrsOverwriteRules) {
  auto storage = make();
  const StudyId study = new_study(*storage);
  const TrialId trial_id = new_trial(*storage, study);
  const AttrKey user = AttrKey::user("k");
  const AttrKey system = AttrKey::system("k");
  expect_ok(storage->set_trial_attrs(trial_id, {{user, "1"}, {system, "2"}}, false));
  expect_ok(storage->set_trial_attrs(trial_id, {{user, "3"}}, false));
  // Trial attributes follow the same overwrite rule as study attributes.
  EXPECT_TRUE(has_error_kind(storage->set_trial_attrs(trial_id, {{system, "4"}}, true), ErrorKind::AttrOverwriteNotAllowed));
  expect_ok(storage->set_trial_attrs(trial_id, {{AttrKey::system("other"), "5"}}, true));
  EXPECT_EQ(trial_copy(*storage, trial_id).attrs, (AttrMap{{user, "3"}, {system, "2"}, {AttrKey::system("other"), "5"}}));
}

TEST_P(StorageConformanceTest, CategoryLabelsRoundTrip) {
  auto storage = make();
  const StudyId study = new_study(*storage);
  // One label of each kind; the string holds a colon, the same character that separates the parts
  // of the attribute key checked below.
  const std::vector<CategoryLabel> labels = {CategoryLabel::of_float(0.5), CategoryLabel::of_int(-3),
                                             CategoryLabel::of_string("a:b"), CategoryLabel::of_bool(true),
                                             CategoryLabel::none()};
  expect_ok(storage->set_category_labels(study, "c", labels));
  // Read back by the stored count, giving an optional list.
  const auto read = expect_ok(storage->get_category_labels(study, "c", labels.size()));
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(labels_eq(*read, labels));
  // Kept as study system attributes, one per position.
  EXPECT_EQ(expect_ok(storage->get_study_attr(study, AttrKey::system("category_labels:c:2"))), labels[2].serialize());

  // A parameter with no labels gives no list when two are asked for, but asking for zero gives a
  // present, empty list, since nothing can be missing.
  EXPECT_FALSE(expect_ok(storage->get_category_labels(study, "other", 2)).has_value());
  const auto none_wanted = expect_ok(storage->get_category_labels(study, "other", 0));
  ASSERT_TRUE(none_wanted.has_value());
  EXPECT_TRUE(none_wanted->empty());

  // Labels of a parameter are stored once, even when equal.
  EXPECT_TRUE(has_error_kind(storage->set_category_labels(study, "c", labels), ErrorKind::AttrOverwriteNotAllowed));
  expect_ok(storage->set_category_labels(study, "d", {CategoryLabel::of_string("x")}));
}

TEST_P(StorageConformanceTest, DiscardedTrialsLeaveEmptySlots) {
  auto storage = make(/*apply_discard=*/true);
  const StudyId study = new_study(*storage);
  const TrialId complete = new_trial_in(*storage, study, TrialState::Complete);
  const TrialId running = new_trial(*storage, study);
  const TrialId kept = new_trial(*storage, study);
  // A COMPLETE and a RUNNING trial are discarded together, in an order other than their creation
  // order.
  expect_ok(storage->discard_trials({running, complete}));
  // Discarding twice is no error.
  expect_ok(storage->discard_trials({running}));

  // With apply_discard true the storage reports that get_trials may hold empty slots.
  EXPECT_TRUE(storage->may_omit_trials());
  const TrialSlots slots = expect_ok(storage->get_trials(study));
  // Discarded numbers keep their slots: three slots, only the last filled.
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_FALSE(slots[0].has_value());
  EXPECT_FALSE(slots[1].has_value());
  ASSERT_TRUE(slots[2].has_value());
  EXPECT_EQ(slots[2]->trial_id, kept);

  // A discarded trial gives TrialDiscarded, not TrialNotFound, for reads and for each shared
  // write.
  EXPECT_TRUE(has_error_kind(storage->get_trial(running), ErrorKind::TrialDiscarded));
  EXPECT_TRUE(has_error_kind(storage->get_cached_trial(running), ErrorKind::TrialDiscarded));
  for (const TrialWriteCase& w : trial_writes()) {
    SCOPED_TRACE(w.name);
    EXPECT_TRUE(has_error_kind(w.write(*storage, running), ErrorKind::TrialDiscarded));
  }
  // Its number is still known: the discarded RUNNING trial was the second one made, number 1.
  EXPECT_EQ(expect_ok(storage->get_trial_number_from_id(running)), 1u);

  // Discarded trials are still counted, under the state they had.
  EXPECT_EQ(expect_ok(storage->get_n_trials(study, std::nullopt)), 3u);
  // Each trial counts under its last state: COMPLETE 1, the discarded complete trial; RUNNING 2,
  // the discarded running one and the kept one.
  EXPECT_EQ(expect_ok(storage->get_n_trials(study, std::vector{TrialState::Complete})), 1u);
  EXPECT_EQ(expect_ok(storage->get_n_trials(study, std::vector{TrialState::Running})), 2u);

  // Numbers are never reused, so the next trial is number 3.
  EXPECT_EQ(expect_ok(storage->create_new_trial(study))->number, 3u);
}

TEST_P(StorageConformanceTest, WithoutApplyDiscardNoSlotIsEmptied) {
  auto storage = make(/*apply_discard=*/false);
  const StudyId study = new_study(*storage);
  const TrialId complete = new_trial_in(*storage, study, TrialState::Complete);
  const TrialId running = new_trial(*storage, study);
  expect_ok(storage->discard_trials({complete, running}));

  // With apply_discard false, discard_trials succeeds but changes nothing: every slot stays
  // filled, states stay, and the RUNNING trial still accepts writes.
  EXPECT_FALSE(storage->may_omit_trials());
  const TrialSlots slots = expect_ok(storage->get_trials(study));
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_TRUE(std::ranges::all_of(slots, [](const auto& slot) { return slot.has_value(); }));
  EXPECT_EQ(trial_copy(*storage, complete).state, TrialStateValues::complete({1.0}));
  expect_ok(storage->set_trial_param(running, "x", Distribution::make_float(0, 1), 0.5));
}

TEST_P(StorageConformanceTest, CountsTrialsByState) {
  auto storage = make();
  const StudyId study = new_study(*storage);
  const StudyId other = new_study(*storage, "other");
  // Six trials in this study: one RUNNING, two COMPLETE, one PRUNED, one FAIL and one WAITING.
  for (const TrialState state : {TrialState::Running, TrialState::Complete, TrialState::Complete, TrialState::Pruned,
                                 TrialState::Fail, TrialState::Waiting}) {
    new_trial_in(*storage, study, state);
  }
  // One COMPLETE trial of another study, which no count below may include.
  new_trial_in(*storage, other, TrialState::Complete);

  struct Case {
    const char* name;
    std::optional<std::vector<TrialState>> states;
    std::uint32_t expected;
  };
  // nullopt means every state, while an empty list matches none; a state listed twice is counted
  // once.
  const Case cases[] = {
      {"all", std::nullopt, 6},
      {"empty list", std::vector<TrialState>{}, 0},
      {"complete", std::vector{TrialState::Complete}, 2},
      {"duplicates collapse", std::vector{TrialState::Complete, TrialState::Complete}, 2},
      {"unfinished", std::vector{TrialState::Running, TrialState::Waiting}, 2},
      {"finished", std::vector{TrialState::Complete, TrialState::Pruned, TrialState::Fail}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expect_ok(storage->get_n_trials(study, c.states)), c.expected);
  }
}

TEST_P(StorageConformanceTest, JointSearchSpaceIsTheIntersectionOfCompleteTrials) {
  auto storage = make();
  const StudyId study = new_study(*storage);
  const Distribution x01 = Distribution::make_float(0, 1);
  const Distribution n = Distribution::make_int(0, 10);
  const Distribution c = Distribution::make_categorical(3);
  // Makes a RUNNING trial with the given parameters, all set to 0.
  auto trial_with = [&](std::map<std::string, Distribution> params) {
    const TrialId trial_id = new_trial(*storage, study);
    for (const auto& [name, distribution] : params) {
      expect_ok(storage->set_trial_param(trial_id, name, distribution, 0));
    }
    return trial_id;
  };
  auto space = [&] { return expect_ok(storage->get_joint_search_space(study)); };

  EXPECT_TRUE(space().empty());
  const TrialId first = trial_with({{"x", x01}, {"n", n}, {"c", c}});
  // The only trial is still RUNNING, so it contributes nothing.
  EXPECT_TRUE(space().empty()) << "no trial is COMPLETE yet";
  expect_ok(storage->set_trial_state_values(first, TrialStateValues::complete({1.0})));
  // The first COMPLETE trial gives the space all of its parameters.
  EXPECT_EQ(space(), (SearchSpace{{"x", x01}, {"n", n}, {"c", c}}));

  // Unfinished, pruned and failed trials do not narrow the space.
  const TrialId later = trial_with({{"x", Distribution::make_float(0, 2)}, {"c", c}});
  const TrialId pruned = trial_with({{"c", c}});
  expect_ok(storage->set_trial_state_values(pruned, TrialStateValues::pruned()));
  const TrialId failed = trial_with({});
  expect_ok(storage->set_trial_state_values(failed, TrialStateValues::fail()));
  // The RUNNING, PRUNED and FAIL trials do not change the space.
  EXPECT_EQ(space(), (SearchSpace{{"x", x01}, {"n", n}, {"c", c}}));

  // A trial that was running at the last look narrows the space once complete:
  // "n" is missing and "x" has other bounds.
  expect_ok(storage->set_trial_state_values(later, TrialStateValues::complete({2.0})));
  // Once "later" is COMPLETE the space is the intersection: x differs in its upper bound (1 versus
  // 2), n is missing, and only c is equal in both.
  EXPECT_EQ(space(), (SearchSpace{{"c", c}}));

  // A complete trial without parameters empties it for good.
  const TrialId bare = trial_with({});
  // A COMPLETE trial with no parameters makes the intersection empty.
  expect_ok(storage->set_trial_state_values(bare, TrialStateValues::complete({3.0})));
  EXPECT_TRUE(space().empty());
  const TrialId again = trial_with({{"c", c}});
  expect_ok(storage->set_trial_state_values(again, TrialStateValues::complete({4.0})));
  // The intersection covers every COMPLETE trial, so a later trial with c cannot bring c back.
  EXPECT_TRUE(space().empty());
}

TEST_P(StorageConformanceTest, JointSearchSpaceLeavesOutSingleValues) {
  auto storage = make();
  const StudyId study = new_study(*storage);
  // The first four admit only one value: [1, 1], [3, 3], [1, 2] with a step of 5 (only 1 is
  // reachable), and one choice. The last three admit two or more: 1 and 2 on the log scale, 0, 0.5
  // and 1, and two choices.
  const std::map<std::string, Distribution> params = {
      {"float_point", Distribution::make_float(1, 1)},
      {"int_point", Distribution::make_int(3, 3)},
      {"int_step_past_high", Distribution::make_int(1, 2, 5)},
      {"one_choice", Distribution::make_categorical(1)},
      {"int_log", Distribution::make_int(1, 2, 1, true)},
      {"float_two_steps", Distribution::make_float(0, 1, 0.5)},
      {"two_choices", Distribution::make_categorical(2)},
  };
  const TrialId trial_id = new_trial(*storage, study);
  for (const auto& [name, distribution] : params) {
    // The lower bound is a legal value for float and int distributions; categoricals take 0.
    const double value = distribution.as_float() != nullptr ? distribution.as_float()->low
                         : distribution.as_int() != nullptr ? static_cast<double>(distribution.as_int()->low)
                                                            : 0.0;
    expect_ok(storage->set_trial_param(trial_id, name, distribution, value));
  }
  // Only a COMPLETE trial counts toward the joint space.
  expect_ok(storage->set_trial_state_values(trial_id, TrialStateValues::complete({0.0})));
  EXPECT_EQ(expect_ok(storage->get_joint_search_space(study)),
            (SearchSpace{{"int_log", params.at("int_log")},
                         {"float_two_steps", params.at("float_two_steps")},
                         {"two_choices", params.at("two_choices")}}));
}

TEST_P(StorageConformanceTest, ConcurrentTrialCreationKeepsNumbersDense) {
  constexpr int kThreads = 4;
  constexpr int kTrialsPerThread = 25;
  // The storage is wrapped in the RwLock that the worker threads take below.
  SharedStorage shared = std::make_shared<RwLock<Storage>>(make());
  // Called before any worker thread exists.
  const StudyId study = new_study(*shared->unsafe_get());

  // The barrier holds all four threads until each has started, so their creations overlap instead
  // of running one after another.
  std::barrier start(kThreads);
  // Each thread writes only its own entry of made and errors, so the vectors need no lock; an
  // empty error string means the thread finished all its trials.
  std::vector<std::vector<std::pair<TrialId, TrialNumber>>> made(kThreads);
  std::vector<std::string> errors(kThreads);
  {
    // The jthreads join when this block ends, so made and errors are read only after every thread
    // has stopped.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kTrialsPerThread; ++i) {
          // One write guard covers both creating a trial and completing it, and is released at the
          // end of each iteration.
          auto guard = shared->write();
          if (!guard) {
            errors[t] = PoisonError::to_string();
            return;
          }
          auto trial = (*guard)->create_new_trial(study);
          if (!trial) {
            errors[t] = trial.error().to_string();
            return;
          }
          made[t].emplace_back((*trial)->trial_id, (*trial)->number);
          if (auto status = (*guard)->set_trial_state_values((*trial)->trial_id, TrialStateValues::complete({1.0}));
              !status) {
            errors[t] = status.error().to_string();
            return;
          }
        }
      });
    }
  }
  for (const std::string& error : errors) EXPECT_EQ(error, "");

  std::set<TrialId> ids;
  std::set<TrialNumber> numbers;
  for (const auto& list : made) {
    for (const auto& [trial_id, number] : list) {
      ids.insert(trial_id);
      numbers.insert(number);
    }
  }
  // Four threads times 25 trials give 100 distinct ids and 100 distinct numbers.
  EXPECT_EQ(ids.size(), std::size_t{kThreads * kTrialsPerThread});
  ASSERT_EQ(numbers.size(), std::size_t{kThreads * kTrialsPerThread});
  // 100 distinct numbers with a largest of 99 must be exactly 0 to 99, so the numbers are dense.
  EXPECT_EQ(*numbers.rbegin(), TrialNumber{kThreads * kTrialsPerThread - 1});
  // Taking the write lock again after all threads have joined.
  auto guard = shared->write();
  ASSERT_TRUE(guard.has_value());
  // All 100 trials must be counted as COMPLETE.
  EXPECT_EQ(expect_ok((*guard)->get_n_trials(study, std::vector{TrialState::Complete})),
            std::uint32_t{kThreads * kTrialsPerThread});
}

}  // namespace volmera::conformance

/// Instantiates the conformance suite for the given StorageFactory values.
/// Use it at namespace scope; it brings the suite's name into that namespace.
#define VOLMERA_INSTANTIATE_STORAGE_CONFORMANCE(prefix, ...)                                \
  using ::volmera::conformance::StorageConformanceTest;                                     \
  INSTANTIATE_TEST_SUITE_P(                                                                 \
      prefix, StorageConformanceTest, ::testing::Values(__VA_ARGS__),                       \
      [](const ::testing::TestParamInfo<::volmera::conformance::StorageFactory>& info) {    \
        return info.param.name;                                                             \
      })
