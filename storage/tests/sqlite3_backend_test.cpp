// The SQLite backend's reads and writes, checked against the rows they leave
// in the file, and its reading of rows written by hand (other tools, damage).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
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
using Rows = std::vector<std::vector<std::string>>;

template <class T>
::testing::AssertionResult fails_with(const Result<T>& result, ErrorKind kind, std::string_view message) {
  return testing::has_error_in(result, kind, message, "volmera_storage/src/sqlite3");
}

// Each test gets its own database file and two connections to it: storage_ is the storage under
// test, and db_ is a raw connection the tests use to read the rows it leaves, write rows by hand
// or damage them. Calling open() again drops both connections and starts over on a new file.
class SQLite3BackendTest : public ::testing::Test {
 protected:
  // The storage under test starts without discards. Tests that need discarded trials to be left
  // out call open(true), which moves them to a new, empty file.
  void SetUp() override { open(false); }
  // Replacing storage_ and db_ closes the previous connections, so a loop that calls open() once
  // per case does not keep earlier files open.
  void open(bool apply_discard) {
    // unique_db gives a new path on each call, so each case starts from an empty file.
    // DamagedRowsGiveErrorsNotCrashes relies on this: its damage SQL names trial 1, which is the
    // first trial of each fresh file.
    path_ = dir_.unique_db();
    storage_ = expect_ok(SQLite3Storage::new_with_option(path_, apply_discard));
    // The tables must exist before the raw connection below is opened and queried, so
    // create_database runs first.
    expect_ok(storage_->create_database());
    // RawDb is a second connection to the same file. It sees only what the storage has committed.
    db_ = std::make_unique<RawDb>(path_);
  }
  // The helper keeps only the id and fails the test through expect_ok on any error. By default a
  // study has one Minimize objective.
  StudyId study(const std::string& name = "s", std::vector<Direction> directions = {Direction::Minimize}) {
    return expect_ok(storage_->create_new_study(name, std::move(directions))).study_id;
  }
  // Returns only the new trial's id. The trial's number and state are checked in
  // TrialNumbersCountPerStudy.
  TrialId trial(StudyId study_id) { return expect_ok(storage_->create_new_trial(study_id)).trial_id; }

  // Members are destroyed in reverse order: db_ and storage_ close their connections before dir_
  // is destroyed.
  TempDir dir_;
  std::string path_;
  std::unique_ptr<SQLite3Storage> storage_;
  std::unique_ptr<RawDb> db_;
};

// ------------------------------------------------------------------ writes

TEST_F(SQLite3BackendTest, StudiesAndDirections) {
  // Each direction is stored as one row, keyed by its objective index and holding the upper-case
  // name. Reading the study gives back the directions in objective order.
  const StudyId id = study("two", {Direction::Minimize, Direction::Maximize});
  EXPECT_EQ(db_->rows("SELECT direction, objective FROM study_directions WHERE study_id = " + std::to_string(id) +
                      " ORDER BY objective"),
            (Rows{{"MINIMIZE", "0"}, {"MAXIMIZE", "1"}}));
  // A second study with the same name is refused. The count that follows shows that no second row
  // was written.
  EXPECT_TRUE(fails_with(storage_->create_new_study("two", {Direction::Minimize}), ErrorKind::DuplicatedStudy, ""));
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM studies"), 1);
  const PersistedStudy read = expect_ok(storage_->get_study(id));
  EXPECT_EQ(read.name, "two");
  EXPECT_EQ(read.directions, (std::vector<Direction>{Direction::Minimize, Direction::Maximize}));
  // id + 1 was never created, because this fresh file holds only one study.
  EXPECT_TRUE(fails_with(storage_->get_study(id + 1), ErrorKind::StudyNotFound, ""));
}

// Trial numbers count per study, while trial ids are shared by the whole file. Here a gets numbers
// 0 and 1, b's first trial is 0, and a's next trial is 2.
TEST_F(SQLite3BackendTest, TrialNumbersCountPerStudy) {
  const StudyId a = study("a");
  const StudyId b = study("b");
  trial(a);
  trial(a);
  const PersistedTrial first_of_b = expect_ok(storage_->create_new_trial(b));
  EXPECT_EQ(first_of_b.number, 0u);
  EXPECT_EQ(first_of_b.state, TrialStateValues::running());
  EXPECT_TRUE(first_of_b.datetime_start.has_value());
  EXPECT_EQ(expect_ok(storage_->create_new_trial(a)).number, 2u);
  // Study 99 does not exist. The total of 4 trial rows shows that the refused call wrote no row.
  EXPECT_TRUE(fails_with(storage_->create_new_trial(99), ErrorKind::StudyNotFound, ""));
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM trials"), 4);
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM trials WHERE number IS NULL"), 0);
}

// Both studies get a row in every table. A count of exactly 1 afterwards therefore proves two
// things at once: every row of the deleted study is gone, and every row of the kept study is still
// there.
TEST_F(SQLite3BackendTest, DeleteStudyLeavesNoRowBehind) {
  const StudyId gone = study("gone");
  const StudyId kept = study("kept");
  for (const StudyId s : {gone, kept}) {
    const TrialId t = trial(s);
    expect_ok(storage_->set_trial_param(t, "x", Distribution::make_float(0, 1), 0.5));
    expect_ok(storage_->set_trial_intermediate_values(t, {{1, 0.5}}));
    expect_ok(storage_->set_trial_attrs(t, {{AttrKey::user("u"), "1"}, {AttrKey::system("s"), "2"}}, false));
    expect_ok(storage_->set_study_attrs(s, {{AttrKey::user("u"), "1"}, {AttrKey::system("s"), "2"}}, false));
    expect_ok(storage_->set_trial_state_values(t, TrialStateValues::complete({1.0})));
    // Heartbeat rows are written through the raw connection; this file calls no storage method
    // that writes them.
    db_->exec("INSERT INTO trial_heartbeats (trial_id, heartbeat) VALUES (" + std::to_string(t) +
              ", '2024-01-01 00:00:00')");
  }
  expect_ok(storage_->delete_study(gone));
  // These are all the tables that reference a study or a trial, directly or through its trials.
  const char* tables[] = {"trial_values",          "trial_intermediate_values", "trial_params",
                          "trial_system_attributes", "trial_user_attributes",   "trial_heartbeats",
                          "trials",                "study_system_attributes",   "study_user_attributes",
                          "study_directions",      "studies"};
  for (const char* t : tables) {
    SCOPED_TRACE(t);
    EXPECT_EQ(db_->count(std::string("SELECT COUNT(*) FROM ") + t), 1);
  }
  // An empty result from foreign_key_check means no row left behind still points to a deleted
  // parent.
  EXPECT_EQ(db_->rows("PRAGMA foreign_key_check"), Rows{});
  // Deleting it again (an id no longer stored) deletes nothing and succeeds;
  // an unknown study has no attributes.
  expect_ok(storage_->delete_study(gone));
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM studies"), 1);
  EXPECT_TRUE(fails_with(storage_->get_study_attr(gone, AttrKey::user("u")), ErrorKind::AttrNotFound, ""));
}

// Each objective value is stored as its own row. Once a trial is complete, every later state
// change is refused, including a change back to running.
TEST_F(SQLite3BackendTest, StateValuesAndTheirRows) {
  const StudyId s = study();
  const TrialId t = trial(s);
  expect_ok(storage_->set_trial_state_values(t, TrialStateValues::complete({1.0, 2.0})));
  EXPECT_EQ(db_->rows("SELECT objective, value, value_type FROM trial_values ORDER BY objective"),
            (Rows{{"0", "1.0", "FINITE"}, {"1", "2.0", "FINITE"}}));
  EXPECT_EQ(db_->value("SELECT state FROM trials"), "COMPLETE");
  EXPECT_TRUE(db_->value("SELECT datetime_complete FROM trials").has_value());
  for (const auto& again : {TrialStateValues::running(), TrialStateValues::fail(), TrialStateValues::complete({3.0})}) {
    EXPECT_TRUE(fails_with(storage_->set_trial_state_values(t, again), ErrorKind::TrialAlreadyFinished, ""));
  }
  // Still 2 rows: the refused complete({3.0}) added no value row.
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM trial_values"), 2);
  EXPECT_TRUE(fails_with(storage_->set_trial_state_values(999, TrialStateValues::fail()), ErrorKind::TrialNotFound, ""));
}

// datetime_complete is set by hand so the test can see that a move to WAITING clears it. The start
// time must survive unchanged.
TEST_F(SQLite3BackendTest, WaitingClearsCompletionAndKeepsStart) {
  const StudyId s = study();
  const TrialId t = trial(s);
  const auto start = db_->value("SELECT datetime_start FROM trials");
  db_->exec("UPDATE trials SET datetime_complete = 'x'");
  expect_ok(storage_->set_trial_state_values(t, TrialStateValues::waiting()));
  EXPECT_EQ(db_->rows("SELECT state, datetime_start, datetime_complete FROM trials"),
            (Rows{{"WAITING", *start, "NULL"}}));
}

// Both refusals happen before anything is written: an empty value list and a NaN among the values.
// The state stays RUNNING and no value row appears.
TEST_F(SQLite3BackendTest, RefusedObjectiveValuesLeaveTheFileAlone) {
  const StudyId s = study();
  const TrialId t = trial(s);
  EXPECT_TRUE(fails_with(storage_->set_trial_state_values(t, TrialStateValues::complete({})),
                         ErrorKind::InvalidObjectiveValues,
                         "Cannot complete trial " + std::to_string(t) + " without objective values"));
  EXPECT_TRUE(fails_with(
      storage_->set_trial_state_values(t, TrialStateValues::complete({1.0, std::numeric_limits<double>::quiet_NaN()})),
      ErrorKind::InvalidObjectiveValues, "Cannot complete trial " + std::to_string(t) + " with a NaN objective value"));
  EXPECT_EQ(db_->value("SELECT state FROM trials"), "RUNNING");
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM trial_values"), 0);
  // Infinite values are stored and read back.
  const double inf = std::numeric_limits<double>::infinity();
  // Infinities are not refused. They come back equal, signs included.
  expect_ok(storage_->set_trial_state_values(t, TrialStateValues::complete({inf, -inf})));
  EXPECT_EQ(expect_ok(storage_->get_trial(t)).state, TrialStateValues::complete({inf, -inf}));
}

// Each non-finite value is stored as a NULL value with a type tag (NAN, INF_POS or INF_NEG). A
// finite value keeps its number and the tag FINITE.
TEST_F(SQLite3BackendTest, IntermediateValuesEncodeNonFiniteValues) {
  const StudyId s = study();
  const TrialId t = trial(s);
  expect_ok(storage_->set_trial_intermediate_values(
      t, {{3, std::numeric_limits<double>::quiet_NaN()}, {4, std::numeric_limits<double>::infinity()},
          {5, 0.5}, {6, -std::numeric_limits<double>::infinity()}}));
  EXPECT_EQ(db_->rows("SELECT step, intermediate_value, intermediate_value_type FROM trial_intermediate_values "
                      "ORDER BY step"),
            (Rows{{"3", "NULL", "NAN"}, {"4", "NULL", "INF_POS"}, {"5", "0.5", "FINITE"}, {"6", "NULL", "INF_NEG"}}));
  // Writing step 5 again replaces the value in that step's row.
  expect_ok(storage_->set_trial_intermediate_values(t, {{5, 0.75}}));
  EXPECT_EQ(db_->value("SELECT intermediate_value FROM trial_intermediate_values WHERE step = 5"), "0.75");
  const auto read = expect_ok(storage_->get_trial(t)).intermediate_values;
  EXPECT_TRUE(std::isnan(read.at(3)));
  EXPECT_EQ(read.at(4), std::numeric_limits<double>::infinity());
  EXPECT_EQ(read.at(6), -std::numeric_limits<double>::infinity());

  // A pruned trial is finished, so new steps are refused. The final call shows that an empty map
  // succeeds even for trial 999, which does not exist.
  expect_ok(storage_->set_trial_state_values(t, TrialStateValues::pruned()));
  EXPECT_TRUE(fails_with(storage_->set_trial_intermediate_values(t, {{9, 1.0}}), ErrorKind::TrialAlreadyFinished, ""));
  EXPECT_TRUE(fails_with(storage_->set_trial_intermediate_values(999, {{9, 1.0}}), ErrorKind::TrialNotFound, ""));
  EXPECT_TRUE(storage_->set_trial_intermediate_values(999, {}).has_value());
}

// The labels are kept as study system attributes, and each parameter's distribution JSON takes its
// choices from them. "c" has three labels for three choices, giving ["a",2,null]. "d" has one
// label for three choices, and its JSON falls back to the indexes [0,1,2]. "e" has no choices and
// gets [].
TEST_F(SQLite3BackendTest, CategoricalParamsCarryTheStudyLabels) {
  const StudyId s = study();
  const TrialId t = trial(s);
  expect_ok(storage_->set_study_attrs(
      s, category_labels_to_attrs("c", {CategoryLabel::of_string("a"), CategoryLabel::of_int(2), CategoryLabel::none()}),
      true));
  expect_ok(storage_->set_study_attrs(s, category_labels_to_attrs("d", {CategoryLabel::of_bool(true)}), true));
  expect_ok(storage_->set_trial_param(t, "c", Distribution::make_categorical(3), 1.0));
  expect_ok(storage_->set_trial_param(t, "d", Distribution::make_categorical(3), 2.0));
  expect_ok(storage_->set_trial_param(t, "e", Distribution::make_categorical(0), 0.0));
  EXPECT_EQ(db_->rows("SELECT param_name, param_value, distribution_json FROM trial_params ORDER BY param_name"),
            (Rows{{"c", "1.0", R"({"attributes":{"choices":["a",2,null]},"name":"CategoricalDistribution"})"},
                  {"d", "2.0", R"({"attributes":{"choices":[0,1,2]},"name":"CategoricalDistribution"})"},
                  {"e", "0.0", R"({"attributes":{"choices":[]},"name":"CategoricalDistribution"})"}}));
  // A second write of the name replaces value and JSON.
  expect_ok(storage_->set_trial_param(t, "c", Distribution::make_categorical(3), 2.0));
  EXPECT_EQ(db_->value("SELECT param_value FROM trial_params WHERE param_name = 'c'"), "2.0");
}

// NaN is refused as a parameter value with a StorageError, before the trial's state is checked.
// The final count shows that none of the three refused calls wrote a row.
TEST_F(SQLite3BackendTest, ParamsAreRefusedForFinishedTrialsAndNaN) {
  const StudyId s = study();
  const TrialId t = trial(s);
  EXPECT_TRUE(fails_with(
      storage_->set_trial_param(t, "x", Distribution::make_float(0, 1), std::numeric_limits<double>::quiet_NaN()),
      ErrorKind::StorageError, "Cannot store NaN as the value of parameter 'x'"));
  expect_ok(storage_->set_trial_state_values(t, TrialStateValues::fail()));
  EXPECT_TRUE(fails_with(storage_->set_trial_param(t, "x", Distribution::make_float(0, 1), 0.5),
                         ErrorKind::TrialAlreadyFinished, ""));
  EXPECT_TRUE(fails_with(storage_->set_trial_param(999, "x", Distribution::make_float(0, 1), 0.5),
                         ErrorKind::TrialNotFound, ""));
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM trial_params"), 0);
}

// The first write uses false and stores "a". The second uses true, and because "a" already exists
// the whole call is refused: neither the new user key "b" nor the system key "c" is written.
TEST_F(SQLite3BackendTest, NoOverwriteRefusesTheWholeCall) {
  const StudyId s = study();
  expect_ok(storage_->set_study_attrs(s, {{AttrKey::user("a"), "1"}}, false));
  EXPECT_TRUE(fails_with(
      storage_->set_study_attrs(s, {{AttrKey::user("b"), "2"}, {AttrKey::user("a"), "3"}, {AttrKey::system("c"), "4"}},
                                true),
      ErrorKind::AttrOverwriteNotAllowed, ""));
  EXPECT_EQ(db_->rows("SELECT key, value_json FROM study_user_attributes"), (Rows{{"a", "1"}}));
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM study_system_attributes"), 0);
  // With false, the existing key is replaced.
  expect_ok(storage_->set_study_attrs(s, {{AttrKey::user("a"), "3"}}, false));
  EXPECT_EQ(db_->value("SELECT value_json FROM study_user_attributes"), "3");
  // For an unknown study, the study is looked up and the call fails with StudyNotFound.
  EXPECT_TRUE(fails_with(storage_->set_study_attrs(99, {{AttrKey::user("a"), "1"}}, false), ErrorKind::StudyNotFound, ""));

  // A trial that does not exist breaks the foreign key.
  EXPECT_TRUE(fails_with(storage_->set_trial_attrs(99, {{AttrKey::user("a"), "1"}}, false), ErrorKind::StorageError,
                         "Database query failed"));
  // For the same unknown trial, the call with true fails with AttrOverwriteNotAllowed instead of
  // the foreign key error above. The count afterwards shows that neither call wrote a row.
  EXPECT_TRUE(fails_with(storage_->set_trial_attrs(99, {{AttrKey::user("a"), "1"}}, true),
                         ErrorKind::AttrOverwriteNotAllowed, ""));
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM trial_user_attributes"), 0);
}

TEST_F(SQLite3BackendTest, BusyDatabaseIsNotAnOverwrite) {
  const StudyId s = study();
  const TrialId t = trial(s);
  // Another connection holds the write lock past the busy time-out.
  db_->exec("BEGIN EXCLUSIVE");
  // The raw connection holds the exclusive lock during this call, and the lock is released right
  // after so later tests can write. The failure must be reported as a query failure, not as
  // AttrOverwriteNotAllowed.
  auto blocked = storage_->set_trial_attrs(t, {{AttrKey::user("a"), "1"}}, true);
  db_->exec("ROLLBACK");
  EXPECT_TRUE(fails_with(blocked, ErrorKind::StorageError, "Database query failed"));
}

// Each call writes more rows than one statement could bind parameters for. The counts after the
// calls prove that every row arrived, and reading the trial back gives all 33000 objective values.
TEST_F(SQLite3BackendTest, ManyRowsInOneCallAreSplitBelowTheParameterLimit) {
  const StudyId s = study();
  const TrialId t = trial(s);
  AttrMap attrs;
  for (int i = 0; i < 12000; ++i) attrs.emplace(AttrKey::user(str_cat("k", i)), std::to_string(i));
  expect_ok(storage_->set_study_attrs(s, attrs, true));
  expect_ok(storage_->set_trial_attrs(t, attrs, false));
  std::map<std::uint32_t, double> steps;
  for (std::uint32_t i = 0; i < 9000; ++i) steps.emplace(i, i * 0.5);
  expect_ok(storage_->set_trial_intermediate_values(t, steps));
  std::vector<double> values(33000, 1.0);
  expect_ok(storage_->set_trial_state_values(t, TrialStateValues::complete(values)));
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM study_user_attributes"), 12000);
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM trial_user_attributes"), 12000);
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM trial_intermediate_values"), 9000);
  EXPECT_EQ(expect_ok(storage_->get_trial(t)).state.values().size(), 33000u);
}

// An unknown id in the list refuses the whole call, and not even trial a gets a stamp. Discarding
// a again keeps its first time. An empty list succeeds.
TEST_F(SQLite3BackendTest, DiscardsKeepTheFirstTimeAndAreAllOrNothing) {
  open(true);
  const StudyId s = study();
  const TrialId a = trial(s);
  const TrialId b = trial(s);
  EXPECT_TRUE(fails_with(storage_->discard_trials({a, 999}), ErrorKind::TrialNotFound, ""));
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM trials WHERE discarded_at IS NOT NULL"), 0);
  expect_ok(storage_->discard_trials({a}));
  const auto first = db_->value("SELECT discarded_at FROM trials WHERE trial_id = " + std::to_string(a));
  ASSERT_TRUE(first.has_value());
  expect_ok(storage_->discard_trials({a, b}));
  EXPECT_EQ(db_->value("SELECT discarded_at FROM trials WHERE trial_id = " + std::to_string(a)), first);
  EXPECT_TRUE(storage_->discard_trials({}).has_value());
}

// Trial a gets a far-future discard time by hand. Trial b is in the same study, so its discard
// takes that later time instead of the clock's. Trial c is in another study and gets its own
// earlier time.
TEST_F(SQLite3BackendTest, DiscardTimesNeverGoBelowTheStudysLatest) {
  open(true);
  const StudyId s = study();
  const StudyId other = study("other");
  const TrialId a = trial(s);
  const TrialId b = trial(s);
  const TrialId c = trial(other);
  // A discard stamped by a process whose clock runs ahead.
  db_->exec("UPDATE trials SET discarded_at = '2999-01-01 00:00:00.000000' WHERE trial_id = " + std::to_string(a));
  expect_ok(storage_->discard_trials({b, c}));
  EXPECT_EQ(db_->value("SELECT discarded_at FROM trials WHERE trial_id = " + std::to_string(b)),
            "2999-01-01 00:00:00.000000");
  // These timestamps have a fixed width, so comparing them as strings orders them by time.
  EXPECT_LT(*db_->value("SELECT discarded_at FROM trials WHERE trial_id = " + std::to_string(c)), "2999");
  // A cursor at the latest time still reports the later discard.
  const DiscardedTrialsDiff diff = expect_ok(storage_->get_discarded_trials_diff(s, "2999-01-01 00:00:00.000000"));
  // Both a and b carry the latest time, and the cursor includes that time, so both of their
  // numbers are returned.
  EXPECT_EQ(diff.numbers.size(), 2u);
}

// Each half of a mismatched pair is caught on its own: a parameter without a distribution, and a
// distribution without a parameter. The zero trial count shows that both checks run before any row
// is written.
TEST_F(SQLite3BackendTest, TemplateIsCheckedBeforeAnythingIsWritten) {
  const StudyId s = study();
  PersistedTrial templ = PersistedTrial::make(0, s, 0);
  templ.params["x"] = 0.5;
  EXPECT_TRUE(fails_with(storage_->create_new_trial_from_template(s, templ), ErrorKind::StorageError,
                         "Template trial has internal_params['x'] but no matching distribution."));
  templ.params.clear();
  templ.distributions.emplace("y", Distribution::make_float(0, 1));
  EXPECT_TRUE(fails_with(storage_->create_new_trial_from_template(s, templ), ErrorKind::StorageError,
                         "Template trial has distributions['y'] but no matching internal_params."));
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM trials"), 0);
}

// A complete template is stored with its own times, values, parameters, steps and attributes. Only
// the trial id and the number are assigned by the storage, so the stored trial must equal the
// template except for those two fields.
TEST_F(SQLite3BackendTest, CompleteTemplateIsStoredWithItsTimes) {
  const StudyId s = study();
  PersistedTrial templ = PersistedTrial::make(0, s, 0);
  templ.state = TrialStateValues::complete({0.25});
  templ.params = {{"x", 0.5}, {"n", 3.0}};
  templ.distributions = {{"x", Distribution::make_float(0, 1)}, {"n", Distribution::make_int(0, 5)}};
  templ.intermediate_values = {{1, 0.75}};
  templ.attrs = {{AttrKey::user("u"), "\"v\""}, {AttrKey::system("fixed_params:x"), "f:0x3fe0000000000000"}};
  templ.datetime_start = "2020-02-02 02:02:02.000002";
  templ.datetime_complete = "2020-02-02 02:02:03.000003";
  const PersistedTrial stored = expect_ok(storage_->create_new_trial_from_template(s, templ));
  PersistedTrial expected = templ;
  expected.trial_id = stored.trial_id;
  expected.number = 0;
  EXPECT_EQ(stored, expected);

  // A template without times stores NULL for both.
  PersistedTrial waiting = PersistedTrial::make(0, s, 0);
  // This second template gets number 1, because numbering counts the complete template above.
  waiting.state = TrialStateValues::waiting();
  const PersistedTrial queued = expect_ok(storage_->create_new_trial_from_template(s, waiting));
  EXPECT_EQ(queued.number, 1u);
  EXPECT_FALSE(queued.datetime_start.has_value());
  EXPECT_FALSE(queued.datetime_complete.has_value());
}

TEST_F(SQLite3BackendTest, FailingTemplateLeavesNoTrial) {
  const StudyId s = study();
  PersistedTrial templ = PersistedTrial::make(0, s, 0);
  templ.params = {{"x", 0.5}};
  templ.distributions = {{"x", Distribution::make_float(0, 1)}};
  // NaN values fail after the trial row and its parameter were written.
  templ.state = TrialStateValues::complete({std::numeric_limits<double>::quiet_NaN()});
  // The storage rolls back the trial row and its parameter row. The next trial then still gets
  // number 0, so the failed template used up no number.
  auto failed = storage_->create_new_trial_from_template(s, templ);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::InvalidObjectiveValues);
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM trials"), 0);
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM trial_params"), 0);
  EXPECT_EQ(expect_ok(storage_->create_new_trial(s)).number, 0u);
}

// ------------------------------------------------------------------- reads

TEST_F(SQLite3BackendTest, TrialsDiffReturnsNewAndListedTrials) {
  // Eight trials with numbers 0 to 7. In the cases below, get_trials_diff returns trials numbered
  // above last, plus the listed numbers, in ascending number order and each only once.
  const StudyId s = study();
  std::vector<TrialId> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(trial(s));
  auto numbers_of = [](const std::vector<PersistedTrial>& trials) {
    std::vector<TrialNumber> out;
    for (const auto& t : trials) out.push_back(t.number);
    return out;
  };
  struct Case {
    std::vector<TrialNumber> listed;
    std::int32_t last;
    std::vector<TrialNumber> expected;
  };
  // For example, {3, 7} with last 5 gives 6 and 7 (above 5) plus 3, which is 3, 6, 7. {3, 3, 1}
  // with last 7 finds nothing above 7 and returns the listed 1 and 3 once each.
  const Case cases[] = {
      {{}, -1, {0, 1, 2, 3, 4, 5, 6, 7}},
      {{3, 7}, 5, {3, 6, 7}},
      {{7}, 5, {6, 7}},
      {{3}, -1, {0, 1, 2, 3, 4, 5, 6, 7}},
      {{3, 3, 1}, 7, {1, 3}},
      {{}, 7, {}},
  };
  for (const Case& c : cases) {
    // The trace names the listed numbers and the cursor, so a failure shows which case broke.
    SCOPED_TRACE(::testing::PrintToString(c.listed) + " last " + std::to_string(c.last));
    EXPECT_EQ(numbers_of(expect_ok(storage_->get_trials_diff(s, c.listed, c.last))), c.expected);
  }
}

// The 40000 rows are inserted by hand in one transaction. The listed numbers are more than one
// statement holds, so the storage must read them in several batches.
TEST_F(SQLite3BackendTest, TrialsDiffWithMoreNumbersThanOneStatementHolds) {
  const StudyId s = study();
  db_->exec("BEGIN");
  for (int i = 0; i < 40000; ++i) {
    db_->exec("INSERT INTO trials (number, study_id, state) VALUES (" + std::to_string(i) + ", " + std::to_string(s) +
              ", 'RUNNING')");
  }
  db_->exec("COMMIT");
  std::vector<TrialNumber> listed;
  for (TrialNumber n = 0; n < 40000; n += 1) listed.push_back(n);
  // With last at 39990, nearly every trial must come from the listed numbers, not from the range
  // above last.
  const auto trials = expect_ok(storage_->get_trials_diff(s, listed, 39990));
  ASSERT_EQ(trials.size(), 40000u);
  // Ids that strictly increase show that the batches were joined in order and that no trial came
  // back twice.
  for (std::size_t i = 1; i < trials.size(); ++i) ASSERT_LT(trials[i - 1].trial_id, trials[i].trial_id);
}

// With apply_discard, the discarded trial is left out of the diff, but it can still be read by its
// id. The discarded diff reports it by its number, 0.
TEST_F(SQLite3BackendTest, DiscardedTrialsAreLeftOutOnlyWhenApplied) {
  open(true);
  const StudyId s = study();
  const TrialId a = trial(s);
  trial(s);
  expect_ok(storage_->discard_trials({a}));
  EXPECT_EQ(expect_ok(storage_->get_trials_diff(s, {}, -1)).size(), 1u);
  EXPECT_EQ(expect_ok(storage_->get_trial(a)).trial_id, a);  // still readable by id

  const DiscardedTrialsDiff all = expect_ok(storage_->get_discarded_trials_diff(s, std::nullopt));
  EXPECT_EQ(all.numbers, std::vector<TrialNumber>{0});
  ASSERT_TRUE(all.latest_discarded_at.has_value());
  // The cursor is inclusive.
  EXPECT_EQ(expect_ok(storage_->get_discarded_trials_diff(s, all.latest_discarded_at)).numbers,
            std::vector<TrialNumber>{0});
  // A cursor past every discard time gives an empty diff, with no numbers and no latest time.
  EXPECT_EQ(expect_ok(storage_->get_discarded_trials_diff(s, "9999-12-31 23:59:59.999999")), DiscardedTrialsDiff{});

  // Without apply_discard nothing is left out.
  auto plain = expect_ok(SQLite3Storage::new_with_option(path_, false));
  // A second storage opened on the same file with apply_discard false returns both trials,
  // including the one discarded above.
  EXPECT_EQ(expect_ok(plain->get_trials_diff(s, {}, -1)).size(), 2u);
}

// With no filter, all three trials are counted. An empty state list counts none. A list that names
// Complete twice still counts the complete trial only once, so the result is 2.
TEST_F(SQLite3BackendTest, CountsAndAttributes) {
  const StudyId s = study();
  expect_ok(storage_->set_trial_state_values(trial(s), TrialStateValues::complete({1.0})));
  expect_ok(storage_->set_trial_state_values(trial(s), TrialStateValues::pruned()));
  trial(s);
  EXPECT_EQ(expect_ok(storage_->get_n_trials(s, std::nullopt)), 3u);
  EXPECT_EQ(expect_ok(storage_->get_n_trials(s, std::vector<TrialState>{})), 0u);
  EXPECT_EQ(expect_ok(storage_->get_n_trials(s, std::vector{TrialState::Complete, TrialState::Pruned, TrialState::Complete})),
            2u);
  EXPECT_TRUE(fails_with(storage_->get_n_trials(99, std::nullopt), ErrorKind::StudyNotFound, ""));

  // A user key and a system key with the same name are stored apart and read apart.
  expect_ok(storage_->set_study_attrs(s, {{AttrKey::user("k"), "u"}, {AttrKey::system("k"), "s"}}, false));
  EXPECT_EQ(expect_ok(storage_->get_study_attr(s, AttrKey::user("k"))), "u");
  EXPECT_EQ(expect_ok(storage_->get_study_attr(s, AttrKey::system("k"))), "s");
  EXPECT_TRUE(fails_with(storage_->get_study_attr(s, AttrKey::user("missing")), ErrorKind::AttrNotFound, ""));
}

// A parameter row and one label are written by hand. Reading the study keeps the stored label for
// index 0 and fills index 1 from the parameter's choices, in the same prefixed form.
TEST_F(SQLite3BackendTest, LabelsAreRecoveredFromStoredChoices) {
  const StudyId s = study();
  const TrialId t = trial(s);
  db_->exec("INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) VALUES (" +
            std::to_string(t) +
            R"(, 'c', 0.0, '{"name":"CategoricalDistribution","attributes":{"choices":["x","y"]}}'))");
  db_->exec("INSERT INTO study_system_attributes (study_id, key, value_json) VALUES (" + std::to_string(s) +
            ", 'category_labels:c:0', 's:kept')");
  const PersistedStudy read = expect_ok(storage_->get_study(s));
  EXPECT_EQ(read.attrs.at(AttrKey::system("category_labels:c:0")), "s:kept");
  EXPECT_EQ(read.attrs.at(AttrKey::system("category_labels:c:1")), "s:y");
}

// Rows written by another writer store infinities as NULL plus a type tag, and the finite value as
// an integer. They read back as plus and minus infinity and as 3.0.
TEST_F(SQLite3BackendTest, ObjectiveInfinitiesOfOtherWritersAreRead) {
  const StudyId s = study();
  const TrialId t = trial(s);
  db_->exec("UPDATE trials SET state = 'COMPLETE'");
  db_->exec("INSERT INTO trial_values (trial_id, objective, value, value_type) VALUES (" + std::to_string(t) +
            ", 0, NULL, 'INF_POS'), (" + std::to_string(t) + ", 1, NULL, 'INF_NEG'), (" + std::to_string(t) +
            ", 2, 3, 'FINITE')");
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(expect_ok(storage_->get_trial(t)).state, TrialStateValues::complete({inf, -inf, 3.0}));
}

// In each case, one statement damages trial 1 in a new file. A read by id and a read by diff must
// then report the same StorageError and message.
TEST_F(SQLite3BackendTest, DamagedRowsGiveErrorsNotCrashes) {
  struct Case {
    const char* name;
    std::string damage;
    std::string message;
  };
  const Case cases[] = {
      {"unknown state", "UPDATE trials SET state = 'running'", ""},
      {"complete without values", "UPDATE trials SET state = 'COMPLETE'",
       "Trial 1 is COMPLETE but has no objective values"},
      {"NULL objective value",
       "UPDATE trials SET state = 'COMPLETE'; INSERT INTO trial_values (trial_id, objective, value, value_type) "
       "VALUES (1, 0, NULL, 'FINITE')",
       "Database query failed: column 0 (value) holds NULL, expected REAL (trial 1)"},
      {"text objective value",
       "UPDATE trials SET state = 'COMPLETE'; INSERT INTO trial_values (trial_id, objective, value, value_type) "
       "VALUES (1, 0, 'abc', 'FINITE')",
       "Database query failed: column 0 (value) holds TEXT, expected REAL (trial 1)"},
      {"finite NULL step",
       "INSERT INTO trial_intermediate_values (trial_id, step, intermediate_value, intermediate_value_type) VALUES "
       "(1, 0, NULL, 'FINITE')",
       "Finite intermediate value is NULL"},
      {"lower-case type",
       "INSERT INTO trial_intermediate_values (trial_id, step, intermediate_value, intermediate_value_type) VALUES "
       "(1, 0, 1.0, 'finite')",
       "Invalid intermediate value type: finite"},
      {"negative step",
       "INSERT INTO trial_intermediate_values (trial_id, step, intermediate_value, intermediate_value_type) VALUES "
       "(1, -1, 1.0, 'FINITE')",
       "Database query failed: column 0 holds -1, out of the unsigned 32-bit range (trial 1)"},
      {"bad JSON",
       "INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) VALUES (1, 'x', 0.5, '{')",
       "JSON serialization failed: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error "
       "while parsing object key - unexpected end of input; expected string literal"},
      {"NULL param value",
       "INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) VALUES (1, 'x', NULL, "
       "'{\"name\":\"IntDistribution\",\"attributes\":{\"low\":0,\"high\":1,\"log\":false}}')",
       "Database query failed: column 1 (param_value) holds NULL, expected REAL (trial 1)"},
      {"NULL attribute", "INSERT INTO trial_user_attributes (trial_id, key, value_json) VALUES (1, 'k', NULL)",
       "Database query failed: column 1 (value_json) holds NULL, expected TEXT (trial 1)"},
      // Text cells another writer filled with bytes that are not UTF-8.
      {"state not UTF-8", "UPDATE trials SET state = CAST(X'52554EFF' AS TEXT)",
       "Database query failed: column trials.state holds text that is not valid UTF-8 (trial 1)"},
      {"start time not UTF-8", "UPDATE trials SET datetime_start = CAST(X'32303234C0AF' AS TEXT)",
       "Database query failed: column trials.datetime_start holds text that is not valid UTF-8 (trial 1)"},
      {"attribute value not UTF-8",
       "INSERT INTO trial_user_attributes (trial_id, key, value_json) VALUES (1, 'k', CAST(X'22EDA08022' AS TEXT))",
       "Database query failed: column trial_user_attributes.value_json holds text that is not valid UTF-8 (trial 1)"},
      {"attribute key not UTF-8",
       "INSERT INTO trial_system_attributes (trial_id, key, value_json) VALUES (1, CAST(X'6BF4908080' AS TEXT), '1')",
       "Database query failed: column trial_system_attributes.key holds text that is not valid UTF-8 (trial 1)"},
      {"parameter name not UTF-8",
       "INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) VALUES (1, "
       "CAST(X'78E282' AS TEXT), 0.5, '{\"name\":\"IntDistribution\",\"attributes\":{\"low\":0,\"high\":1,\"log\":false}}')",
       "Database query failed: column trial_params.param_name holds text that is not valid UTF-8 (trial 1)"},
      {"distribution not UTF-8",
       "INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) VALUES (1, 'x', 0.5, "
       "CAST(X'7B80' AS TEXT))",
       "Database query failed: column trial_params.distribution_json holds text that is not valid UTF-8 (trial 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens a new file, so the study and trial ids restart and the damage SQL can name
    // trial 1 directly.
    open(false);
    const StudyId s = study();
    ASSERT_EQ(trial(s), 1u);
    db_->exec(c.damage);
    EXPECT_TRUE(fails_with(storage_->get_trial(1), ErrorKind::StorageError, c.message));
    EXPECT_TRUE(fails_with(storage_->get_trials_diff(s, {}, -1), ErrorKind::StorageError, c.message));
    // The cached storage over the file reports the same, and stays usable.
    CachedStorage cached(expect_ok(SQLite3Storage::new_with_option(path_, false)));
    // The cache reads the file through a connection of its own. Counting trials still works after
    // the failed read, because it does not need to decode the damaged row.
    EXPECT_TRUE(fails_with(cached.get_trials(s), ErrorKind::StorageError, c.message));
    EXPECT_TRUE(cached.get_n_trials(s, std::nullopt).has_value());
  }
}

// A trial number must stay below the number of trials the study holds. With three trials, 3 is
// just beyond that and 4000000000 is far beyond.
TEST_F(SQLite3BackendTest, NumbersBeyondTheStudysTrialsAreDamage) {
  struct Case {
    const char* name;
    bool discarded;
    std::string number;
  };
  const Case cases[] = {
      {"live, far beyond", false, "4000000000"},
      {"live, just beyond", false, "3"},
      {"discarded, far beyond", true, "4000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens with apply_discard, so the discarded case is reached through
    // get_discarded_trials_diff.
    open(true);
    const StudyId s = study();
    trial(s);
    trial(s);
    const TrialId damaged = trial(s);
    if (c.discarded) expect_ok(storage_->discard_trials({damaged}));
    db_->exec("UPDATE trials SET number = " + c.number + " WHERE trial_id = " + std::to_string(damaged));
    const std::string message = "Database query failed: trial " + std::to_string(damaged) + " has number " +
                                c.number + ", but study " + std::to_string(s) + " holds 3 trials";
    // A discarded number is checked by the discarded diff. A live number is checked by the trial
    // diff, both with the cursor before every trial (-1) and with a cursor at 0.
    if (c.discarded) {
      EXPECT_TRUE(fails_with(storage_->get_discarded_trials_diff(s, std::nullopt), ErrorKind::StorageError, message));
    } else {
      EXPECT_TRUE(fails_with(storage_->get_trials_diff(s, {}, -1), ErrorKind::StorageError, message));
      EXPECT_TRUE(fails_with(storage_->get_trials_diff(s, {}, 0), ErrorKind::StorageError, message));
    }
    // A cache over the file reports it instead of making room for that many
    // slots, and stays usable.
    CachedStorage cached(expect_ok(SQLite3Storage::new_with_option(path_, true)));
    // The error message names the trial, its number and the count it exceeds. The count below
    // still reads 3, which shows that the cache stayed usable.
    EXPECT_TRUE(fails_with(cached.get_trials(s), ErrorKind::StorageError, message));
    EXPECT_EQ(expect_ok(cached.get_n_trials(s, std::nullopt)), 3u);
  }
  // Discarded trials left out of the diff leave a gap that is no damage.
  open(true);
  // Here the first trial is discarded, so only trial number 1 comes back. That number is below the
  // count of 2, so it is not reported as damage.
  const StudyId s = study();
  const TrialId first = trial(s);
  trial(s);
  expect_ok(storage_->discard_trials({first}));
  EXPECT_EQ(expect_ok(storage_->get_trials_diff(s, {}, -1)).size(), 1u);
}

// A lower-case direction fails both the study list and the single read. Once the direction is
// restored, an unknown distribution name in a trial's parameter still fails the list, because
// reading a study also reads its trials' parameter choices.
TEST_F(SQLite3BackendTest, DamagedStudyRowsGiveErrors) {
  const StudyId s = study();
  db_->exec("UPDATE study_directions SET direction = 'minimize'");
  EXPECT_TRUE(fails_with(storage_->get_studies(), ErrorKind::StorageError, ""));
  EXPECT_TRUE(fails_with(storage_->get_study(s), ErrorKind::StorageError, ""));
  db_->exec("UPDATE study_directions SET direction = 'MINIMIZE'");
  // In this fresh file the hand-written trial gets trial id 1, which the parameter insert below
  // relies on.
  db_->exec("INSERT INTO trials (number, study_id, state) VALUES (0, " + std::to_string(s) + ", 'RUNNING')");
  db_->exec(
      "INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) VALUES (1, 'x', 0.5, "
      "'{\"name\":\"Bogus\",\"attributes\":{}}')");
  EXPECT_TRUE(fails_with(storage_->get_studies(), ErrorKind::StorageError,
                         "JSON serialization failed: unknown distribution name 'Bogus'"));
}

TEST_F(SQLite3BackendTest, StudyTextThatIsNotUtf8NamesTheStudyAndTheColumn) {
  struct Case {
    const char* name;
    std::string damage;
    std::string column;
  };
  const Case cases[] = {
      {"name", "UPDATE studies SET study_name = CAST(X'73FF' AS TEXT)", "studies.study_name"},
      {"direction", "UPDATE study_directions SET direction = CAST(X'4D494EC3' AS TEXT)", "study_directions.direction"},
      {"attribute value",
       "INSERT INTO study_user_attributes (study_id, key, value_json) VALUES (2, 'k', CAST(X'22C122' AS TEXT))",
       "study_user_attributes.value_json"},
      {"label key",
       "INSERT INTO study_system_attributes (study_id, key, value_json) VALUES (2, CAST(X'63FE' AS TEXT), '1')",
       "study_system_attributes.key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(false);
    study("first");
    const StudyId s = study("second");
    // The UPDATE statements get a WHERE clause added so they damage study 2 only. The INSERT
    // statements already name study 2.
    db_->exec(c.damage + (c.damage.starts_with("UPDATE") ? " WHERE study_id = 2" : ""));
    // The message names both the damaged column and the study, so a reader can find the row.
    const std::string message =
        "Database query failed: column " + c.column + " holds text that is not valid UTF-8 (study 2)";
    EXPECT_TRUE(fails_with(storage_->get_study(s), ErrorKind::StorageError, message));
    EXPECT_TRUE(fails_with(storage_->get_studies(), ErrorKind::StorageError, message));
    // The other study of the file reads as before.
    EXPECT_EQ(expect_ok(storage_->get_study(s - 1)).name, "first");
  }
  // A single attribute read names the study too.
  open(false);
  // A single attribute read of a damaged value also names the column and study 1.
  const StudyId s = study();
  db_->exec("INSERT INTO study_user_attributes (study_id, key, value_json) VALUES (1, 'k', CAST(X'FF' AS TEXT))");
  EXPECT_TRUE(fails_with(storage_->get_study_attr(s, AttrKey::user("k")), ErrorKind::StorageError,
                         "Database query failed: column study_user_attributes.value_json holds text that is not "
                         "valid UTF-8 (study 1)"));
}

// Three studies: one with a lower-case direction, one healthy, and one with a trial parameter
// whose JSON cannot be parsed. The list fails as a whole, but each study read on its own fails or
// succeeds according to its own rows only.
TEST_F(SQLite3BackendTest, GetStudyReadsThatStudyAlone) {
  const StudyId damaged = study("damaged");
  const StudyId healthy = study("healthy", {Direction::Maximize, Direction::Minimize});
  const StudyId bad_labels = study("bad labels");
  expect_ok(storage_->set_study_attrs(healthy, {{AttrKey::user("u"), "1"}, {AttrKey::system("s"), "2"}}, false));
  const TrialId t = trial(healthy);
  db_->exec("INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) VALUES (" +
            std::to_string(t) + R"(, 'c', 0.0, '{"name":"CategoricalDistribution","attributes":{"choices":["x"]}}'))");
  db_->exec("UPDATE study_directions SET direction = 'minimize' WHERE study_id = " + std::to_string(damaged));
  db_->exec("INSERT INTO trials (number, study_id, state) VALUES (0, " + std::to_string(bad_labels) + ", 'RUNNING')");
  // count reads the single integer that MAX returns: the id of the trial just inserted for
  // bad_labels.
  db_->exec("INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) VALUES (" +
            std::to_string(db_->count("SELECT MAX(trial_id) FROM trials")) + ", 'x', 0.5, 'not json')");

  // The list fails on the first damaged study; each study alone reads as its own rows say.
  EXPECT_TRUE(fails_with(storage_->get_studies(), ErrorKind::StorageError, ""));
  // The healthy study reads in full, including the label recovered from its trial's choices ("s:x"
  // at index 0).
  const PersistedStudy read = expect_ok(storage_->get_study(healthy));
  EXPECT_EQ(read.study_id, healthy);
  EXPECT_EQ(read.name, "healthy");
  EXPECT_EQ(read.directions, (std::vector<Direction>{Direction::Maximize, Direction::Minimize}));
  EXPECT_EQ(read.attrs, (AttrMap{{AttrKey::user("u"), "1"},
                                 {AttrKey::system("s"), "2"},
                                 {AttrKey::system("category_labels:c:0"), "s:x"}}));
  EXPECT_TRUE(fails_with(storage_->get_study(damaged), ErrorKind::StorageError, ""));
  auto labels = storage_->get_study(bad_labels);
  ASSERT_FALSE(labels);
  EXPECT_TRUE(labels.error().message().starts_with("JSON serialization failed: ")) << labels.error().to_string();
  // bad_labels + 1 was never created, so this read fails with StudyNotFound, not a StorageError.
  EXPECT_TRUE(fails_with(storage_->get_study(bad_labels + 1), ErrorKind::StudyNotFound, ""));
}

// The change stamp stays the same across this storage's own writes. It moves only after a commit
// made on another connection.
TEST_F(SQLite3BackendTest, ChangeStampMovesOnlyForOtherConnectionsCommits) {
  const StudyId s = study();
  const std::optional<ChangeStamp> before = storage_->change_stamp();
  ASSERT_TRUE(before.has_value());
  const TrialId t = trial(s);
  expect_ok(storage_->set_trial_param(t, "x", Distribution::make_float(0, 1), 0.5));
  expect_ok(storage_->set_trial_state_values(t, TrialStateValues::complete({1.0})));
  EXPECT_EQ(storage_->change_stamp(), before);

  // A plain connection's commit, as another process's would be. (A commit
  // that changes no byte of the file, such as "SET x = x", leaves the
  // version too, rightly: nothing could be read differently.)
  db_->exec("UPDATE trials SET datetime_start = '2020-01-01 00:00:00.000000' WHERE trial_id = " + std::to_string(t));
  // After the raw connection commits, the stamp differs from before. Reading it a second time
  // without new commits gives the same value again.
  const std::optional<ChangeStamp> after = storage_->change_stamp();
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after, before);
  EXPECT_EQ(storage_->change_stamp(), after);

  // Another storage over the same file opens a connection of its own.
  auto other = expect_ok(SQLite3Storage::new_with_option(path_, false));
  // Another storage on the same file reports a different connection in its stamp.
  EXPECT_NE(other->change_stamp()->connection, after->connection);
}

// run_as_one_write commits the body's writes only if the body returns success. Each case adds 2
// parameter rows when it commits and 0 when it does not, so a failure must undo the writes that
// had already succeeded.
TEST_F(SQLite3BackendTest, OneWriteCommitsAllOrNothing) {
  const StudyId s = study();
  const TrialId t = trial(s);
  const Distribution d = Distribution::make_float(0, 1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<Status()> body;
    bool commits;
  };
  const std::vector<Case> cases = {
      {"reads and writes succeed",
       [&]() -> Status {
         // Reads inside the body run in the same transaction as the writes.
         VOLMERA_TRY(storage_->get_trials_diff(s, {}, -1));
         VOLMERA_TRY(storage_->set_trial_param(t, "a", d, 0.5));
         // Another connection still sees the committed state only.
         EXPECT_EQ(db_->count("SELECT COUNT(*) FROM trial_params WHERE param_name = 'a'"), 0);
         // The raw connection saw no row for "a" before this second write, even though the first
         // write had succeeded: the writes are still uncommitted.
         return storage_->set_trial_param(t, "b", d, 0.5);
       },
       true},
      {"a write fails after another", [&]() -> Status {
         VOLMERA_TRY(storage_->set_trial_param(t, "c", d, 0.5));
         // A NaN value makes the second write fail, and the first write, "c", must be rolled back
         // with it.
         return storage_->set_trial_param(t, "d", d, nan);
       },
       false},
      {"the caller's own check fails after a write", [&]() -> Status {
         VOLMERA_TRY(storage_->set_trial_param(t, "e", d, 0.5));
         // An error the body makes itself, not one returned by the storage, also rolls back the
         // write that came before it.
         return std::unexpected(Error(ErrorKind::TrialDiscarded, "", {}));
       },
       false},
      {"an inner call joins the outer one", [&]() -> Status {
         // The inner run_as_one_write succeeds, but it joins the outer call, so "f" is committed
         // or rolled back together with the outer body. The outer body then fails, so "f" is
         // rolled back.
         VOLMERA_TRY(storage_->run_as_one_write([&] { return storage_->set_trial_param(t, "f", d, 0.5); }));
         return std::unexpected(Error(ErrorKind::StorageError, "later", {}));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is taken per case, so each case is judged on its own rows only.
    const long long before = db_->count("SELECT COUNT(*) FROM trial_params");
    const Status outcome = storage_->run_as_one_write(c.body);
    // A no-op update from the raw connection after each case would fail if the storage still held
    // its transaction open.
    EXPECT_EQ(outcome.has_value(), c.commits) << (outcome ? "" : outcome.error().to_string());
    EXPECT_EQ(db_->count("SELECT COUNT(*) FROM trial_params") - before, c.commits ? 2 : 0);
    // The transaction is over: another connection can write.
    db_->exec("UPDATE studies SET study_name = study_name");
  }

  // An exception from the body rolls back too and leaves the storage usable.
  EXPECT_THROW(static_cast<void>(storage_->run_as_one_write([&]() -> Status {
                 // The exception propagates out of run_as_one_write. The count below shows that
                 // "g" was rolled back, and the write after it shows that the storage can still
                 // commit.
                 VOLMERA_TRY(storage_->set_trial_param(t, "g", d, 0.5));
                 throw std::runtime_error("inside");
               })),
               std::runtime_error);
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM trial_params WHERE param_name = 'g'"), 0);
  expect_ok(storage_->set_trial_param(t, "g", d, 0.25));
  EXPECT_EQ(db_->value("SELECT param_value FROM trial_params WHERE param_name = 'g'"), "0.25");
}

}  // namespace
}  // namespace volmera
