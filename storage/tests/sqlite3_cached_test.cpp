// Two caching storages over one SQLite file, as two processes would hold
// them: what each sees of the other's writes.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/error_matchers.hpp"
#include "support/raw_db.hpp"
#include "support/temp_dir.hpp"
#include "volmera/storage/sqlite3_storage.hpp"

namespace volmera {
namespace {

using testing::expect_ok;

using testing_support::RawDb;
using testing_support::TempDir;

class TwoCachesTest : public ::testing::Test {
 protected:
  void open(bool apply_discard) {
    path_ = dir_.unique_db();
    auto a = open_sqlite3_storage(path_, true, apply_discard);
    auto b = open_sqlite3_storage(path_, true, apply_discard);
    if (!a || !b) throw std::runtime_error("open failed");
    a_ = std::move(*a);
    b_ = std::move(*b);
  }
  void SetUp() override { open(true); }

  static std::vector<std::optional<TrialNumber>> numbers(Storage& storage, StudyId study) {
    std::vector<std::optional<TrialNumber>> out;
    for (const auto& slot : expect_ok(storage.get_trials(study))) {
      out.push_back(slot ? std::optional<TrialNumber>(slot->number) : std::nullopt);
    }
    return out;
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<Storage> a_;
  std::unique_ptr<Storage> b_;
};

TEST_F(TwoCachesTest, StudyWithoutTrialsReadsEmptyElsewhere) {
  const StudyId study = expect_ok(a_->create_new_study("s", {Direction::Minimize}))->study_id;
  EXPECT_TRUE(expect_ok(b_->get_trials(study)).empty());
  EXPECT_TRUE(expect_ok(b_->get_joint_search_space(study)).empty());
  auto unknown = b_->get_trials(study + 1);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::StudyNotFound);
}

TEST_F(TwoCachesTest, TrialsAndDiscardsOfTheOtherAreSeenAfterARefresh) {
  const StudyId study = expect_ok(a_->create_new_study("s", {Direction::Minimize}))->study_id;
  const TrialId t0 = expect_ok(a_->create_new_trial(study))->trial_id;
  const TrialId t1 = expect_ok(b_->create_new_trial(study))->trial_id;
  const TrialId t2 = expect_ok(a_->create_new_trial(study))->trial_id;
  EXPECT_EQ(numbers(*a_, study), (std::vector<std::optional<TrialNumber>>{0, 1, 2}));
  EXPECT_EQ(numbers(*b_, study), (std::vector<std::optional<TrialNumber>>{0, 1, 2}));

  expect_ok(b_->set_trial_param(t0, "x", Distribution::make_float(0, 1), 0.5));
  expect_ok(b_->set_trial_state_values(t0, TrialStateValues::complete({1.0})));
  EXPECT_EQ(expect_ok(a_->get_trial(t0))->state, TrialStateValues::complete({1.0}));
  EXPECT_EQ(expect_ok(a_->get_trial(t0))->params.at("x"), 0.5);
  // The other cache's distribution is known after the refresh.
  auto incompatible = a_->set_trial_param(t2, "x", Distribution::make_int(0, 1), 1.0);
  ASSERT_FALSE(incompatible);
  EXPECT_EQ(incompatible.error().kind(), ErrorKind::IncompatibleDistribution);

  expect_ok(a_->discard_trials({t1}));
  EXPECT_EQ(numbers(*a_, study), (std::vector<std::optional<TrialNumber>>{0, std::nullopt, 2}));
  EXPECT_EQ(numbers(*b_, study), (std::vector<std::optional<TrialNumber>>{0, std::nullopt, 2}));
  auto discarded = b_->set_trial_state_values(t1, TrialStateValues::fail());
  ASSERT_FALSE(discarded);
  EXPECT_EQ(discarded.error().kind(), ErrorKind::TrialDiscarded);

  // A trial finished by one cache refuses writes through the other.
  expect_ok(a_->set_trial_state_values(t2, TrialStateValues::pruned()));
  auto finished = b_->set_trial_intermediate_values(t2, {{1, 0.5}});
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().kind(), ErrorKind::TrialAlreadyFinished);
}

TEST_F(TwoCachesTest, DiscardsStampedOutOfOrderAreNotMissed) {
  const StudyId study = expect_ok(a_->create_new_study("s", {Direction::Minimize}))->study_id;
  std::vector<TrialId> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(expect_ok(a_->create_new_trial(study))->trial_id);
  expect_ok(b_->discard_trials({ids[0]}));
  EXPECT_EQ(numbers(*a_, study).size(), 4u);
  // A discard whose time is at the cursor (same clock reading) is still seen.
  RawDb db(path_);
  const auto cursor = db.value("SELECT discarded_at FROM trials WHERE trial_id = " + std::to_string(ids[0]));
  db.exec("UPDATE trials SET discarded_at = '" + *cursor + "' WHERE trial_id = " + std::to_string(ids[2]));
  EXPECT_EQ(numbers(*a_, study),
            (std::vector<std::optional<TrialNumber>>{std::nullopt, 1, std::nullopt, 3}));
}

TEST_F(TwoCachesTest, ReusedStudyIdDoesNotShowTheDeletedStudysTrials) {
  const StudyId old_id = expect_ok(a_->create_new_study("old", {Direction::Minimize}))->study_id;
  expect_ok(a_->set_trial_state_values(expect_ok(a_->create_new_trial(old_id))->trial_id, TrialStateValues::complete({1.0})));
  expect_ok(a_->set_category_labels(old_id, "c", {CategoryLabel::of_int(3)}));
  EXPECT_EQ(expect_ok(b_->get_trials(old_id)).size(), 1u);
  EXPECT_TRUE(expect_ok(b_->get_category_labels(old_id, "c", 1)).has_value());

  // Deleting the last study frees its row id, and SQLite hands it out again.
  expect_ok(a_->delete_study(old_id));
  const StudyId new_id = expect_ok(a_->create_new_study("new", {Direction::Maximize}))->study_id;
  ASSERT_EQ(new_id, old_id);
  EXPECT_TRUE(expect_ok(a_->get_trials(new_id)).empty());

  // The other cache learns it from the study list.
  const auto studies = expect_ok(b_->get_studies());
  ASSERT_EQ(studies.size(), 1u);
  EXPECT_EQ(studies[0]->name, "new");
  EXPECT_TRUE(expect_ok(b_->get_trials(new_id)).empty());
  EXPECT_FALSE(expect_ok(b_->get_category_labels(new_id, "c", 1)).has_value());
}

// One cache keeps working on a study that the other deleted and replaced:
// the replacement took the deleted study's row id and its trial the deleted
// trial's. No write meant for the deleted study may land in its successor.
TEST_F(TwoCachesTest, WritesForADeletedStudyNeverReachTheStudyThatReusedItsIds) {
  const StudyId old_id = expect_ok(a_->create_new_study("old", {Direction::Minimize}))->study_id;
  const TrialId old_trial = expect_ok(a_->create_new_trial(old_id))->trial_id;
  expect_ok(a_->set_trial_param(old_trial, "x", Distribution::make_float(0, 1), 0.5));

  expect_ok(b_->delete_study(old_id));
  const StudyId new_id = expect_ok(b_->create_new_study("new", {Direction::Minimize}))->study_id;
  const TrialId new_trial = expect_ok(b_->create_new_trial(new_id))->trial_id;
  ASSERT_EQ(new_id, old_id);
  ASSERT_EQ(new_trial, old_trial);

  struct Case {
    const char* label;
    Status outcome;
    ErrorKind kind;
  };
  const auto to_status = [](auto result) -> Status {
    if (result) return {};
    return std::unexpected(result.error());
  };
  const Case cases[] = {
      // Lookups by id mean the deleted study, and do not make the cache take
      // the new one for it (the writes below would then pass).
      {"get_study", to_status(a_->get_study(old_id)), ErrorKind::StudyNotFound},
      {"get_category_labels", to_status(a_->get_category_labels(old_id, "c", 1)), ErrorKind::StudyNotFound},
      {"set_trial_param", a_->set_trial_param(old_trial, "x", Distribution::make_float(0, 1), 0.25),
       ErrorKind::TrialNotFound},
      {"set_trial_attrs", a_->set_trial_attrs(old_trial, {{AttrKey::user("k"), "1"}}, false),
       ErrorKind::TrialNotFound},
      {"set_trial_intermediate_values", a_->set_trial_intermediate_values(old_trial, {{0, 1.0}}),
       ErrorKind::TrialNotFound},
      {"set_trial_state_values", a_->set_trial_state_values(old_trial, TrialStateValues::complete({1.0})),
       ErrorKind::TrialNotFound},
      {"discard_trials", a_->discard_trials({old_trial}), ErrorKind::TrialNotFound},
      {"create_new_trial", to_status(a_->create_new_trial(old_id)), ErrorKind::StudyNotFound},
      {"create_new_trial_from_template",
       to_status(a_->create_new_trial_from_template(old_id, PersistedTrial::make(0, old_id, 0))),
       ErrorKind::StudyNotFound},
      {"set_study_attrs", a_->set_study_attrs(old_id, {{AttrKey::user("k"), "1"}}, false), ErrorKind::StudyNotFound},
      {"set_category_labels", a_->set_category_labels(old_id, "c", {CategoryLabel::of_int(1)}),
       ErrorKind::StudyNotFound},
      {"delete_study", a_->delete_study(old_id), ErrorKind::StudyNotFound},
      // Refused again after the study was forgotten: the name is remembered.
      {"create_new_trial after delete_study", to_status(a_->create_new_trial(old_id)), ErrorKind::StudyNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(c.outcome);
    EXPECT_EQ(c.outcome.error().kind(), c.kind);
  }

  // The successor is as its own cache left it.
  RawDb db(path_);
  EXPECT_EQ(db.rows("SELECT study_name FROM studies"), (std::vector<std::vector<std::string>>{{"new"}}));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM trials"), 1);
  EXPECT_EQ(db.rows("SELECT state, discarded_at IS NULL FROM trials"),
            (std::vector<std::vector<std::string>>{{"RUNNING", "1"}}));
  for (const char* table : {"trial_params", "trial_values", "trial_intermediate_values", "trial_user_attributes",
                            "trial_system_attributes", "study_user_attributes", "study_system_attributes"}) {
    EXPECT_EQ(db.count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // Its owner works on as before.
  expect_ok(b_->set_trial_param(new_trial, "y", Distribution::make_float(0, 1), 0.5));
  expect_ok(b_->set_trial_state_values(new_trial, TrialStateValues::complete({2.0})));
}

TEST_F(TwoCachesTest, DeletedElsewhereIsForgottenOnTheNextLookup) {
  const StudyId study = expect_ok(a_->create_new_study("s", {Direction::Minimize}))->study_id;
  expect_ok(a_->create_new_trial(study));
  EXPECT_EQ(expect_ok(b_->get_trials(study)).size(), 1u);
  expect_ok(a_->delete_study(study));
  auto gone = b_->get_study(study);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::StudyNotFound);
  auto trials = b_->get_trials(study);
  ASSERT_FALSE(trials);
  EXPECT_EQ(trials.error().kind(), ErrorKind::StudyNotFound);
}

TEST_F(TwoCachesTest, ParameterWritesSeeTheOthersCommitsAndLeaveNoLockBehind) {
  const StudyId study = expect_ok(a_->create_new_study("s", {Direction::Minimize}))->study_id;
  const TrialId t0 = expect_ok(a_->create_new_trial(study))->trial_id;
  const TrialId t1 = expect_ok(a_->create_new_trial(study))->trial_id;
  expect_ok(a_->set_trial_param(t0, "x", Distribution::make_float(0, 1), 0.5));

  // A refused write takes nothing with it and holds no lock afterwards.
  auto nan = a_->set_trial_param(t0, "y", Distribution::make_float(0, 1), std::numeric_limits<double>::quiet_NaN());
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().kind(), ErrorKind::StorageError);
  EXPECT_FALSE(expect_ok(a_->get_cached_trial(t0))->params.contains("y"));
  RawDb db(path_);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM trial_params"), 1);
  db.exec("UPDATE trials SET datetime_start = '2020-01-01 00:00:00.000000' WHERE trial_id = " + std::to_string(t1));

  // The other cache's changes between two writes of this one are seen by the
  // second: the trial it finished is refused, its new distribution checked.
  expect_ok(b_->set_trial_param(t1, "z", Distribution::make_float(0, 1), 0.5));
  expect_ok(b_->set_trial_state_values(t1, TrialStateValues::fail()));
  auto incompatible = a_->set_trial_param(t0, "z", Distribution::make_int(0, 1), 1.0);
  ASSERT_FALSE(incompatible);
  EXPECT_EQ(incompatible.error().kind(), ErrorKind::IncompatibleDistribution);
  auto finished = a_->set_trial_param(t1, "w", Distribution::make_float(0, 1), 0.5);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().kind(), ErrorKind::TrialAlreadyFinished);
  EXPECT_EQ(expect_ok(a_->get_cached_trial(t1))->datetime_start, "2020-01-01 00:00:00.000000");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM trial_params"), 2);
}

}  // namespace
}  // namespace volmera
