// Journal storage semantics that go beyond the shared Storage suite: several
// workers on one journal, records that no longer apply, discards, ids after
// deletions, torn lines and fork().
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"
#include "volmera/core/study_cache.hpp"
#include "volmera/core/warning.hpp"
#include "volmera/storage/journal_storage.hpp"

namespace volmera::journal {
namespace {

using testing_support::TempDir;

std::string slurp(const std::string& path) { return testing_support::read_bytes(path); }
void put(const std::string& path, const std::string& bytes) { testing_support::append_bytes(path, bytes); }

std::unique_ptr<JournalStorage> open(const std::string& path, bool apply_discard = false) {
  auto backend = JournalFileBackend::create(path);
  if (!backend) throw std::runtime_error(backend.error().to_string());
  auto storage = JournalStorage::new_with_options(std::move(*backend), apply_discard);
  if (!storage) throw std::runtime_error(storage.error().to_string());
  return std::move(*storage);
}

void expect_error(const Status& status, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), kind) << status.error().to_string();
  EXPECT_EQ(status.error().message(), message);
}

template <class T>
Status status_of(const Result<T>& r) {
  if (r) return {};
  return std::unexpected(r.error());
}

class JournalStorageTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.file("j.log");
};

TEST_F(JournalStorageTest, DuplicateStudyNameFailsOnlyItsWriter) {
  auto a = open(path_);
  auto b = open(path_);
  ASSERT_TRUE(a->create_new_study("s", {Direction::Minimize}));
  expect_error(status_of(b->create_new_study("s", {Direction::Maximize})), ErrorKind::DuplicatedStudy,
               "Study already exists: s");
  // The record stays in the journal and creates nothing anywhere.
  ASSERT_TRUE(a->get_studies());
  EXPECT_EQ(a->get_studies()->size(), 1u);
  EXPECT_EQ(b->get_studies()->size(), 1u);
  EXPECT_EQ((*b->get_studies())[0]->directions, std::vector<Direction>{Direction::Minimize});
  auto c = open(path_);
  auto next = c->create_new_study("t", {});
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->study_id, 1u);  // the refused record used up no id
}

TEST_F(JournalStorageTest, MissingStudyFailsTheWriterAndIsSkippedElsewhere) {
  auto a = open(path_);
  auto b = open(path_);
  expect_error(status_of(a->create_new_trial(7)), ErrorKind::StudyNotFound, "Study not found during replay: study_id=7");
  EXPECT_TRUE(b->get_studies());
  EXPECT_TRUE(open(path_)->get_studies());
  expect_error(a->delete_study(3), ErrorKind::StudyNotFound, "Study not found during replay: study_id=3");
}

TEST_F(JournalStorageTest, WorkersTakeTheirOwnTrialsInJournalOrder) {
  auto a = open(path_);
  auto b = open(path_);
  const StudyId study = (*a->create_new_study("s", {}))->study_id;
  for (int round = 0; round < 3; ++round) {
    auto ta = a->create_new_trial(study);
    ASSERT_TRUE(ta);
    auto tb = b->create_new_trial(study);
    ASSERT_TRUE(tb);
    EXPECT_EQ((*ta)->number, static_cast<TrialNumber>(2 * round));
    EXPECT_EQ((*tb)->number, static_cast<TrialNumber>(2 * round + 1));
    EXPECT_EQ((*tb)->trial_id, (*ta)->trial_id + 1);
    EXPECT_EQ((*ta)->state.state(), TrialState::Running);
    EXPECT_TRUE((*ta)->datetime_start);
  }
  // b learns of a's trials through the sync that a lookup miss triggers.
  const TrialId fresh = (*a->create_new_trial(study))->trial_id;
  EXPECT_EQ(b->get_trial_number_from_id(fresh).value(), 6u);
  expect_error(status_of(b->get_trial_number_from_id(99)), ErrorKind::TrialNotFound,
               "Trial not found in storage: trial_id=99");
}

TEST_F(JournalStorageTest, WritesToFinishedTrials) {
  auto a = open(path_);
  auto b = open(path_);
  const StudyId study = (*a->create_new_study("s", {Direction::Minimize}))->study_id;
  const TrialId id = (*a->create_new_trial(study))->trial_id;
  ASSERT_TRUE(b->get_trials(study));
  ASSERT_TRUE(a->set_trial_state_values(id, TrialStateValues::complete({1.5})));
  // Checked writes refuse before appending.
  const auto size = slurp(path_).size();
  expect_error(b->set_trial_param(id, "x", Distribution::make_float(0, 1), 0.5), ErrorKind::TrialAlreadyFinished,
               "Trial already finished and cannot be updated: trial_id=0");
  EXPECT_EQ(slurp(path_).size(), size);
  // Attributes are appended, and the replay refuses them to their writer only.
  AttrMap user{{AttrKey::user("k"), "\"v\""}};
  expect_error(b->set_trial_attrs(id, user, false), ErrorKind::TrialAlreadyFinished,
               "Trial already finished: trial_id=0");
  expect_error(b->set_trial_attrs(id, {{AttrKey::system("k"), "v"}}, false), ErrorKind::TrialAlreadyFinished,
               "Trial already finished, cannot set system attr: key=k");
  EXPECT_GT(slurp(path_).size(), size);
  ASSERT_TRUE(a->get_trial(id));
  EXPECT_TRUE((*a->get_trial(id))->attrs.empty());
  EXPECT_EQ((*a->get_trial(id))->state, TrialStateValues::complete({1.5}));
  EXPECT_TRUE((*a->get_trial(id))->datetime_complete);
}

TEST_F(JournalStorageTest, DiscardsApplyOnlyWhereAsked) {
  auto keep = open(path_);
  auto drop = open(path_, true);
  const StudyId study = (*keep->create_new_study("s", {}))->study_id;
  const TrialId t0 = (*keep->create_new_trial(study))->trial_id;
  const TrialId t1 = (*keep->create_new_trial(study))->trial_id;
  ASSERT_TRUE(keep->set_trial_state_values(t1, TrialStateValues::fail()));
  ASSERT_TRUE(keep->discard_trials({t0, t1, t0}));
  EXPECT_FALSE(keep->may_omit_trials());
  EXPECT_EQ(keep->get_trials(study)->size(), 2u);
  EXPECT_TRUE((*keep->get_trials(study))[0]);

  ASSERT_TRUE(drop->get_trials(study));
  EXPECT_TRUE(drop->may_omit_trials());
  EXPECT_FALSE((*drop->get_trials(study))[0]);
  EXPECT_FALSE((*drop->get_trials(study))[1]);
  EXPECT_EQ(drop->get_n_trials(study, std::nullopt).value(), 2u);
  EXPECT_EQ(drop->get_n_trials(study, std::vector{TrialState::Fail}).value(), 1u);
  EXPECT_EQ(drop->get_n_trials(study, std::vector<TrialState>{}).value(), 0u);
  EXPECT_EQ(drop->get_trial_id_from_study_id_trial_number(study, 1).value(), t1);
  expect_error(status_of(drop->get_cached_trial(t0)), ErrorKind::TrialDiscarded,
               "Trial number out of bounds or discarded: trial_number=0, num_trials=2");
  // A repeated discard changes no count.
  ASSERT_TRUE(drop->discard_trials({t1}));
  EXPECT_EQ(drop->get_n_trials(study, std::vector{TrialState::Fail}).value(), 1u);
  expect_error(drop->discard_trials({42}), ErrorKind::TrialNotFound, "");

  // The worker without discards keeps writing to a trial the other one
  // discarded: its own write succeeds, and the discarding storage (and any
  // new one) skips the record instead of failing.
  ASSERT_TRUE(keep->set_trial_param(t0, "x", Distribution::make_float(0, 1), 0.5));
  EXPECT_TRUE(drop->get_studies());
  EXPECT_TRUE(open(path_, true)->get_studies());
  EXPECT_EQ((*keep->get_trial(t0))->params.at("x"), 0.5);
}

TEST_F(JournalStorageTest, DiscardedTrialsNoLongerFixAParametersDistribution) {
  // The distribution a new parameter value must be compatible with is the
  // one of the first trial still held; once the only trial holding "x" is
  // discarded, "x" is free again.
  auto drop = open(path_, true);
  const StudyId study = (*drop->create_new_study("s", {}))->study_id;
  const TrialId t0 = (*drop->create_new_trial(study))->trial_id;
  ASSERT_TRUE(drop->set_trial_param(t0, "x", Distribution::make_float(0, 1), 0.5));
  ASSERT_TRUE(drop->discard_trials({t0}));
  const TrialId t1 = (*drop->create_new_trial(study))->trial_id;
  auto status = drop->set_trial_param(t1, "x", Distribution::make_int(0, 3), 2);
  ASSERT_TRUE(status) << status.error().to_string();
  // A trial holding "x" again fixes it for the next one.
  const TrialId t2 = (*drop->create_new_trial(study))->trial_id;
  expect_error(drop->set_trial_param(t2, "x", Distribution::make_float(0, 1), 0.5),
               ErrorKind::IncompatibleDistribution, "");
  auto fresh = open(path_, true);
  EXPECT_EQ((*fresh->get_trial(t1))->distributions.at("x"), Distribution::make_int(0, 3));
}

TEST_F(JournalStorageTest, TrialIdsNeverRepeatAfterADeletion) {
  auto a = open(path_);
  const StudyId s0 = (*a->create_new_study("s", {}))->study_id;
  const StudyId s1 = (*a->create_new_study("t", {}))->study_id;
  ASSERT_TRUE(a->create_new_trial(s0));
  ASSERT_TRUE(a->create_new_trial(s0));
  const TrialId live = (*a->create_new_trial(s1))->trial_id;
  ASSERT_TRUE(a->delete_study(s0));
  const TrialId next = (*a->create_new_trial(s1))->trial_id;
  EXPECT_EQ(live, 2u);
  EXPECT_EQ(next, 3u);  // counting live trials would give 1 again... or 2, the id of `live`
  EXPECT_EQ((*a->get_cached_trial(live))->number, 0u);
  auto again = a->create_new_study("s", {});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->study_id, 2u);
  EXPECT_EQ(open(path_)->get_trial(next).value()->trial_id, next);
}

TEST_F(JournalStorageTest, AttributesLabelsAndIntermediateValues) {
  auto a = open(path_);
  const StudyId study = (*a->create_new_study("s", {}))->study_id;
  ASSERT_TRUE(a->set_category_labels(study, "c", {CategoryLabel::of_string("x"), CategoryLabel::of_int(2)}));
  expect_error(a->set_category_labels(study, "c", {CategoryLabel::of_string("y")}), ErrorKind::AttrOverwriteNotAllowed,
               str_cat("Attribute already exists and overwrite not allowed: key=",
                       AttrKey::system("category_labels:c:0").debug_string()));
  auto labels = a->get_category_labels(study, "c", 2);
  ASSERT_TRUE(labels && *labels);
  EXPECT_EQ((**labels)[1], CategoryLabel::of_int(2));
  const TrialId id = (*a->create_new_trial(study))->trial_id;
  const auto size = slurp(path_).size();
  ASSERT_TRUE(a->set_trial_intermediate_values(id, {}));
  EXPECT_EQ(slurp(path_).size(), size);
  ASSERT_TRUE(a->set_trial_intermediate_values(id, {{0, 1.0}, {5, std::numeric_limits<double>::infinity()}}));
  ASSERT_TRUE(a->set_trial_param(id, "c", Distribution::make_categorical(2), 1));
  ASSERT_TRUE(a->set_study_attrs(study, {{AttrKey::user("u"), "[1, 2]"}}, false));
  expect_error(a->set_trial_param(id, "c", Distribution::make_float(0, 1), 0.5), ErrorKind::IncompatibleDistribution, "");

  auto b = open(path_);
  const PersistedTrial& t = **b->get_trial(id);
  EXPECT_EQ(t.intermediate_values.at(5), std::numeric_limits<double>::infinity());
  EXPECT_EQ(t.params.at("c"), 1.0);
  EXPECT_EQ(b->get_study_attr(study, AttrKey::user("u")).value(), "[1, 2]");
  expect_error(status_of(b->get_study_attr(study, AttrKey::user("nope"))), ErrorKind::AttrNotFound, "");
  // The parameter record carries the labels as its choices.
  EXPECT_NE(slurp(path_).find(R"(\"choices\":[\"x\",2])"), std::string::npos);
}

TEST_F(JournalStorageTest, TemplateTrialsRoundTrip) {
  auto a = open(path_);
  const StudyId study = (*a->create_new_study("s", {Direction::Minimize}))->study_id;
  PersistedTrial templ = PersistedTrial::make(0, study, 0);
  templ.state = TrialStateValues::complete({std::numeric_limits<double>::quiet_NaN()});
  templ.params = {{"x", 0.25}, {"n", 3}};
  templ.distributions = {{"x", Distribution::make_float(0, 1)}, {"n", Distribution::make_int(0, 10)}};
  templ.intermediate_values = {{2, 0.5}};
  templ.attrs = {{AttrKey::user("u"), "1"}, {AttrKey::system("s"), "2"}};
  templ.datetime_start = "2024-05-01 12:30:45.123456";
  templ.datetime_complete = "2024-05-01 12:31:00.000000";
  auto made = a->create_new_trial_from_template(study, templ);
  ASSERT_TRUE(made);
  auto reader = open(path_);
  const PersistedTrial& back = **reader->get_trial((*made)->trial_id);
  EXPECT_EQ(back.params, templ.params);
  EXPECT_EQ(back.distributions, templ.distributions);
  EXPECT_EQ(back.attrs, templ.attrs);
  EXPECT_EQ(back.intermediate_values, templ.intermediate_values);
  EXPECT_EQ(back.datetime_start, templ.datetime_start);
  EXPECT_EQ(back.datetime_complete, templ.datetime_complete);
  ASSERT_EQ(back.state.values().size(), 1u);
  EXPECT_TRUE(std::isnan(back.state.values()[0]));

  templ.params.erase("n");
  const auto size = slurp(path_).size();
  expect_error(status_of(a->create_new_trial_from_template(study, templ)), ErrorKind::StorageError,
               "Template trial has no internal param for 'n'");
  EXPECT_EQ(slurp(path_).size(), size);
}

std::vector<std::string>& warnings() {
  static std::vector<std::string> texts;
  return texts;
}

TEST_F(JournalStorageTest, ForeignRecordsThatFailAreSkippedWithAWarning) {
  // Written by another worker: an unknown op code, an undecodable field and
  // a state code out of range. None of them fails a reader; each is
  // reported once, naming its line.
  warnings().clear();
  set_warning_sink([](std::string text) { warnings().push_back(std::move(text)); });
  put(path_,
      "{\"op_code\":0,\"worker_id\":\"x\",\"study_name\":\"s\",\"directions\":[1]}\n"
      "{\"op_code\":11,\"worker_id\":\"x\"}\n"
      "{\"op_code\":-1,\"worker_id\":\"x\"}\n"
      "{\"op_code\":4,\"worker_id\":\"x\",\"study_id\":\"zero\"}\n"
      "{\"op_code\":4,\"worker_id\":\"x\",\"study_id\":0,\"state\":9}\n"
      "{\"op_code\":4,\"worker_id\":\"x\",\"study_id\":0,\"state\":1,\"values\":[1.5,\"NaN\"],\"value\":7}\n"
      "{\"op_code\":4,\"worker_id\":\"x\",\"study_id\":0,\"state\":1,\"value\":7}\n");
  auto a = open(path_);
  open(path_);  // a second replay in this process says nothing new
  set_warning_sink(nullptr);
  const std::string skipped = "journal file " + path_ + ", line ";
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{
                skipped + "2: skipped a record of worker x (op code 11) that cannot be applied: unknown op code",
                skipped + "3: skipped a record of worker x (op code -1) that cannot be applied: unknown op code",
                skipped + "4: skipped a record of worker x (op code 4) that cannot be applied: "
                          "Failed to parse u32 value: \"zero\"",
                skipped + "5: skipped a record of worker x (op code 4) that cannot be applied: "
                          "Invalid trial state code: 9"}));
  EXPECT_EQ(a->applied_log_count(), 7u);
  auto trials = a->get_trials(0);
  ASSERT_TRUE(trials);
  ASSERT_EQ(trials->size(), 2u);
  EXPECT_EQ((*trials)[0]->trial_id, 0u);  // failed creation records use up no id
  EXPECT_EQ((*trials)[0]->state.values()[0], 1.5);
  EXPECT_EQ((*trials)[1]->state.values(), std::vector<double>{7});

  // The same faults in this worker's own records fail its operation.
  ASSERT_TRUE(a->write_log(11, {}));
  auto own = a->sync_with_backend();
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().kind(), ErrorKind::StorageError);
  EXPECT_EQ(own.error().message(), "");
  EXPECT_STREQ(own.error().location().file, "volmera_storage/src/journal/mod");
  EXPECT_TRUE(a->sync_with_backend());  // counted as applied, never read again
}

/// Puts another file with `bytes` in place of `path`, as a copy or an editor would.
void replace_file(const std::string& path, const std::string& bytes) {
  put(path + ".new", bytes);
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
}

TEST_F(JournalStorageTest, AJournalThatNoLongerHoldsWhatWasReadFailsEveryCall) {
  // The file loses records this process has read: its state and its next
  // records would build on what the file no longer holds.
  struct Case {
    const char* what;
    void (*change)(const std::string& path, const std::string& bytes);
    const char* message;  // after "Journal file <path> "
  };
  const Case cases[] = {
      {"truncated inside a record",
       [](const std::string& path, const std::string& bytes) {
         ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes.size() / 2)), 0);
       },
       "is shorter"},
      {"emptied", [](const std::string& path, const std::string&) { ASSERT_EQ(::truncate(path.c_str(), 0), 0); },
       "is shorter"},
      {"replaced by a shorter copy",
       [](const std::string& path, const std::string& bytes) {
         replace_file(path, bytes.substr(0, bytes.find('\n') + 1));
       },
       "was replaced"},
      {"replaced by a longer file",
       [](const std::string& path, const std::string& bytes) { replace_file(path, bytes + bytes); }, "was replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.unique_db("shrinks");
    auto a = open(path);
    const StudyId study = (*a->create_new_study("s", {Direction::Minimize}))->study_id;
    const TrialId trial = (*a->create_new_trial(study))->trial_id;
    ASSERT_TRUE(a->set_trial_state_values(trial, TrialStateValues::complete({1.0})));
    c.change(path, slurp(path));
    const std::string changed = slurp(path);
    const std::string message = str_cat("Journal file ", path, " ", c.message);
    const auto fails = [&](const Status& status) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().kind(), ErrorKind::StorageError);
      EXPECT_TRUE(status.error().message().starts_with(message)) << status.error().message();
    };
    fails(status_of(a->get_trials(study)));
    fails(status_of(a->create_new_trial(study)));
    fails(a->delete_study(study));
    EXPECT_EQ(slurp(path), changed);  // nothing appended

    // A storage opened now reads the file as it is; the first one stays
    // failed even once the file has grown past what it had read.
    auto b = open(path);
    ASSERT_TRUE(b->create_new_study("t", {}));
    put(path, std::string(4096, '\n'));
    fails(a->sync_with_backend());
  }
}

TEST_F(JournalStorageTest, TornLastLineDoesNotSwallowTheNextRecord) {
  auto a = open(path_);
  const StudyId study = (*a->create_new_study("s", {}))->study_id;
  // A writer was killed while appending its record.
  put(path_, "{\"op_code\":4,\"worker_id\":\"dead\",\"study_id\":0,\"datet");
  auto made = a->create_new_trial(study);
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ((*made)->number, 0u);
  EXPECT_EQ(open(path_)->get_trials(study)->size(), 1u);
}

TEST_F(JournalStorageTest, ForkedChildWritesUnderItsOwnWorkerId) {
  auto a = open(path_);
  ASSERT_TRUE(a->create_new_study("s", {}));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's copy of the storage: its duplicate must be its own error
    // and nobody else's.
    auto dup = a->create_new_study("s", {});
    ::_exit(!dup && dup.error().kind() == ErrorKind::DuplicatedStudy ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto studies = a->get_studies();
  EXPECT_TRUE(studies) << studies.error().to_string();
}

}  // namespace
}  // namespace volmera::journal
