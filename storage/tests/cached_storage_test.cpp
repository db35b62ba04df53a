// The caching storage over a recording fake backend: what it asks the
// backend, what it answers from memory, and what it refuses.
#include "volmera/storage/cached_storage.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/error_matchers.hpp"
#include "support/fake_backend.hpp"

namespace volmera {
namespace {

using testing::expect_ok;
using testing::has_error_kind;

using testing_support::FakeBackend;

constexpr const char* kErrorFile = "cached_storage_test";

// Each test starts with a CachedStorage built over a FakeBackend that does not apply discards. The
// fake logs every backend call as a string in calls, and the tests compare that log exactly, so
// the order and the arguments of the calls matter.
class CachedStorageTest : public ::testing::Test {
 protected:
  // Replaces both the storage and its backend, so any study, trial or call recorded before this
  // point is gone. The storage owns the backend, so the raw pointer has to be taken before the
  // move empties the unique_ptr.
  void make(bool apply_discard) {
    auto backend = std::make_unique<FakeBackend>(apply_discard);
    fake_ = backend.get();
    storage_ = std::make_unique<CachedStorage>(std::move(backend));
  }
  // With discards off, may_omit_trials reports false and no refresh asks for discarded trials.
  void SetUp() override { make(false); }

  StudyId new_study(const std::string& name = "s") {
    return expect_ok(storage_->create_new_study(name, {Direction::Minimize}))->study_id;
  }
  TrialId new_trial(StudyId study) { return expect_ok(storage_->create_new_trial(study))->trial_id; }
  // Completes the trial with one objective value, which is enough to make it final in the cache.
  void finish(TrialId trial, double value = 1.0) {
    expect_ok(storage_->set_trial_state_values(trial, TrialStateValues::complete({value})));
  }
  // Turns the slot list into trial numbers, with nullopt for an empty slot. This lets one vector
  // show both which trials are present and where the gaps left by discards are.
  std::vector<std::optional<TrialNumber>> numbers(StudyId study) {
    std::vector<std::optional<TrialNumber>> out;
    for (const auto& slot : expect_ok(storage_->get_trials(study))) {
      out.push_back(slot ? std::optional<TrialNumber>(slot->number) : std::nullopt);
    }
    return out;
  }

  // A non-owning view into the backend held by storage_. It stays valid only until the next make.
  FakeBackend* fake_ = nullptr;
  std::unique_ptr<CachedStorage> storage_;
};

// The fresh fake's log holds only the constructor's apply_discard() call. The backend's answer
// decides may_omit_trials. After make(true), the count of 1 belongs to the new fake, which again
// was asked only once.
TEST_F(CachedStorageTest, AsksApplyDiscardOnceAtConstruction) {
  EXPECT_EQ(fake_->calls, std::vector<std::string>{"apply_discard()"});
  EXPECT_FALSE(storage_->may_omit_trials());
  make(true);
  EXPECT_TRUE(storage_->may_omit_trials());
  EXPECT_EQ(fake_->count("apply_discard"), 1u);
}

// Trials 0 and 1 are completed and trial 2 stays running, so a refresh needs to ask about trial 2
// and about anything newer.
TEST_F(CachedStorageTest, RefreshAsksOnlyForNewAndUnfinishedTrials) {
  const StudyId study = new_study();
  const TrialId t0 = new_trial(study);
  const TrialId t1 = new_trial(study);
  new_trial(study);
  finish(t0);
  finish(t1);
  fake_->clear_calls();

  // Study 1 is refreshed with [2] as the only unfinished trial and 1 as the last argument.
  expect_ok(storage_->get_trials(study));
  // 0 and 1 are final; 2 is still running.
  EXPECT_EQ(fake_->calls, std::vector<std::string>{"get_trials_diff(1, [2], 1)"});

  // Another process adds a trial: it appears in its slot.
  fake_->add_trial(study, TrialStateValues::pruned());
  // Reading the slots triggers a refresh, which picks up the trial the fake inserted behind the
  // cache's back.
  EXPECT_EQ(numbers(study), (std::vector<std::optional<TrialNumber>>{0, 1, 2, 3}));
  fake_->clear_calls();
  expect_ok(storage_->get_trials(study));
  // Trial 3 arrived already pruned, so the unfinished list stays [2] while the last argument moves
  // from 1 to 3.
  EXPECT_EQ(fake_->calls, std::vector<std::string>{"get_trials_diff(1, [2], 3)"});
}

// Once a trial is final, reads and refused writes must not reach the backend at all. The call log
// is cleared just before these calls to check that.
TEST_F(CachedStorageTest, FinishedTrialsAreAnsweredAndRefusedFromMemory) {
  const StudyId study = new_study();
  const TrialId trial = new_trial(study);
  finish(trial, 4.0);
  fake_->clear_calls();

  // get_trial and get_cached_trial both return the completed value 4.0 from the cache.
  EXPECT_EQ(expect_ok(storage_->get_trial(trial))->state, TrialStateValues::complete({4.0}));
  EXPECT_EQ(expect_ok(storage_->get_cached_trial(trial))->state, TrialStateValues::complete({4.0}));
  EXPECT_TRUE(has_error_kind(storage_->set_trial_param(trial, "x", Distribution::make_float(0, 1), 0.5),
                         ErrorKind::TrialAlreadyFinished));
  EXPECT_TRUE(has_error_kind(storage_->set_trial_attrs(trial, {{AttrKey::user("k"), "v"}}, false),
                         ErrorKind::TrialAlreadyFinished));
  EXPECT_TRUE(has_error_kind(storage_->set_trial_intermediate_values(trial, {{1, 0.5}}),
                         ErrorKind::TrialAlreadyFinished));
  // The parameter, attribute and intermediate-value writes are all rejected without a single
  // backend call.
  EXPECT_TRUE(fake_->calls.empty()) << fake_->calls.front();

  // The backend, not the cache, refuses a second state.
  EXPECT_TRUE(has_error_kind(storage_->set_trial_state_values(trial, TrialStateValues::fail()),
                         ErrorKind::TrialAlreadyFinished));
  // The cache forwards a second state change anyway, and the backend answers with
  // TrialAlreadyFinished. The log was cleared after finish, so the one call counted is this
  // forwarded one.
  EXPECT_EQ(fake_->count("set_trial_state_values"), 1u);
}

// The fake fails the trial without the cache knowing, so the cache still believes the trial is
// running.
TEST_F(CachedStorageTest, WriteToATrialFinishedElsewhereFailsAfterTheRefresh) {
  const StudyId study = new_study();
  const TrialId trial = new_trial(study);
  fake_->set_state(trial, TrialStateValues::fail());
  fake_->clear_calls();
  // Before writing, the cache refreshes once, sees the failed state and refuses the parameter
  // itself. The write never reaches the backend.
  EXPECT_TRUE(has_error_kind(storage_->set_trial_param(trial, "x", Distribution::make_float(0, 1), 0.5),
                         ErrorKind::TrialAlreadyFinished));
  EXPECT_EQ(fake_->count("get_trials_diff"), 1u);
  EXPECT_EQ(fake_->count("set_trial_param"), 0u);
}

// Trial a records x as a float distribution on [0, 1], and the cache keeps both the value and the
// distribution.
TEST_F(CachedStorageTest, SetTrialParamChecksCompatibilityBeforeTheBackend) {
  const StudyId study = new_study();
  const TrialId a = new_trial(study);
  expect_ok(storage_->set_trial_param(a, "x", Distribution::make_float(0, 1), 0.5));
  const PersistedTrial* cached = expect_ok(storage_->get_cached_trial(a));
  EXPECT_EQ(cached->params.at("x"), 0.5);
  EXPECT_EQ(cached->distributions.at("x"), Distribution::make_float(0, 1));

  const TrialId b = new_trial(study);
  fake_->clear_calls();
  // An int distribution for the same name conflicts with trial a's float one. The cache refuses it
  // without a backend call.
  auto refused = storage_->set_trial_param(b, "x", Distribution::make_int(0, 1), 1.0);
  ASSERT_TRUE(has_error_kind(refused, ErrorKind::IncompatibleDistribution));
  // The error's location points at the distribution code, not at the cache or the backend.
  EXPECT_STREQ(refused.error().location().file, "volmera_core/src/distribution");
  EXPECT_EQ(fake_->count("set_trial_param"), 0u);
  // Other bounds of the same kind are compatible.
  expect_ok(storage_->set_trial_param(b, "x", Distribution::make_float(0, 2), 1.5));
}

// Errors that the cache produces itself have an empty message, and their location is the cache
// source.
TEST_F(CachedStorageTest, CachedErrorsCarryTheCacheSourceAndNoMessage) {
  const StudyId study = new_study();
  fake_->clear_calls();
  struct Case {
    const char* name;
    Status outcome;
    ErrorKind kind;
  };
  std::vector<Case> cases;
  // Drops the value so that results of different types fit in one vector of Status, while each
  // error is kept as it is.
  auto as_status = [](auto result) -> Status {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  // Id 42 was never created, so this lookup fails with TrialNotFound.
  cases.push_back({"get_cached_trial of an unknown id", as_status(storage_->get_cached_trial(42)),
                   ErrorKind::TrialNotFound});
  // The study has no trials, so number 5 lies past the end. That is reported as TrialDiscarded,
  // not as not found.
  cases.push_back({"number past the end", as_status(storage_->get_trial_id_from_study_id_trial_number(study, 5)),
                   ErrorKind::TrialDiscarded});
  cases.push_back({"unknown study", as_status(storage_->get_trials(77)), ErrorKind::StudyNotFound});
  // SCOPED_TRACE labels any failure with the case name, so a failure shows which of the three
  // cases broke.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(has_error_kind(c.outcome, c.kind));
    EXPECT_EQ(c.outcome.error().message(), "");
    EXPECT_STREQ(c.outcome.error().location().file, "volmera_storage/src/cache");
  }
}

// An empty map returns success with no backend call. The id 12345 is never checked, even though no
// such trial exists.
TEST_F(CachedStorageTest, EmptyIntermediateValuesNeedNoTrial) {
  fake_->clear_calls();
  EXPECT_TRUE(storage_->set_trial_intermediate_values(12345, {}).has_value());
  EXPECT_TRUE(fake_->calls.empty());
}

// The first write sets steps 1 and 2. The second write overwrites only step 2.
TEST_F(CachedStorageTest, IntermediateValuesMergeWithoutARefreshAfterTheWrite) {
  const StudyId study = new_study();
  const TrialId trial = new_trial(study);
  expect_ok(storage_->set_trial_intermediate_values(trial, {{1, 0.5}, {2, 0.25}}));
  fake_->clear_calls();
  expect_ok(storage_->set_trial_intermediate_values(trial, {{2, 0.75}}));
  // One refresh comes before the write, and none follows it.
  EXPECT_EQ(fake_->calls,
            (std::vector<std::string>{"get_trials_diff(1, [0], -1)", "set_trial_intermediate_values(1)"}));
  // The cache merges the two writes: {1: 0.5, 2: 0.25} plus {2: 0.75} gives {1: 0.5, 2: 0.75}.
  // Step 1 is kept and step 2 is replaced.
  EXPECT_EQ(expect_ok(storage_->get_cached_trial(trial))->intermediate_values,
            (std::map<std::uint32_t, double>{{1, 0.5}, {2, 0.75}}));
}

// The fake creates this study directly, so the cache first learns of it on read.
TEST_F(CachedStorageTest, StudyMadeElsewhereWithoutTrialsReadsEmpty) {
  const StudyId other = fake_->add_study("made elsewhere");
  EXPECT_TRUE(expect_ok(storage_->get_trials(other)).empty());
  EXPECT_TRUE(expect_ok(storage_->get_joint_search_space(other)).empty());
  // Number 0 of a study with no trials answers TrialDiscarded, the same as a number past the end.
  EXPECT_TRUE(has_error_kind(storage_->get_trial_id_from_study_id_trial_number(other, 0), ErrorKind::TrialDiscarded));
  // An id the backend does not hold stays unknown.
  EXPECT_TRUE(has_error_kind(storage_->get_trials(other + 1), ErrorKind::StudyNotFound));
}

// The fake inserts trials 0 and 1 without the cache knowing, so the cache's new trial gets number
// 2.
TEST_F(CachedStorageTest, NewTrialAfterTrialsOfOtherProcessesRefreshesFirst) {
  const StudyId study = new_study();
  fake_->add_trial(study);
  fake_->add_trial(study, TrialStateValues::complete({1.0}));
  fake_->clear_calls();
  const PersistedTrial* mine = expect_ok(storage_->create_new_trial(study));
  EXPECT_EQ(mine->number, 2u);
  // The create call goes out first, and the refresh that fills slots 0 and 1 follows it.
  EXPECT_EQ(fake_->calls, (std::vector<std::string>{"create_new_trial(1)", "get_trials_diff(1, [], -1)"}));
  EXPECT_EQ(numbers(study), (std::vector<std::optional<TrialNumber>>{0, 1, 2}));
}

// The waiting template becomes trial 0 and is listed as unfinished. The completed template becomes
// trial 1 and shows up as the last argument.
TEST_F(CachedStorageTest, TemplateTrialsJoinTheRightBookkeeping) {
  const StudyId study = new_study();
  PersistedTrial waiting = PersistedTrial::make(0, study, 0);
  waiting.state = TrialStateValues::waiting();
  expect_ok(storage_->create_new_trial_from_template(study, waiting));
  PersistedTrial done = PersistedTrial::make(0, study, 0);
  done.state = TrialStateValues::complete({3.0});
  expect_ok(storage_->create_new_trial_from_template(study, done));
  fake_->clear_calls();
  expect_ok(storage_->get_trials(study));
  EXPECT_EQ(fake_->calls, std::vector<std::string>{"get_trials_diff(1, [0], 1)"});
}

// Discards are on. The fake adds trial 1 and discards it, and then fails the next trials diff.
TEST_F(CachedStorageTest, AFailedRefreshChangesNothing) {
  make(true);
  const StudyId study = new_study();
  const TrialId trial = new_trial(study);
  fake_->discard(fake_->add_trial(study));
  fake_->fail_next.emplace("get_trials_diff", VOLMERA_MAKE_ERROR(ErrorKind::StorageError, "boom"));
  auto failed = storage_->get_trials(study);
  ASSERT_TRUE(has_error_kind(failed, ErrorKind::StorageError));
  // The backend's message reaches the caller unchanged.
  EXPECT_EQ(failed.error().message(), "boom");

  // The cursor did not move and the same question is asked again.
  fake_->clear_calls();
  // The retry asks the same two questions again, starting from the none cursor, and this time slot
  // 1 comes back empty.
  EXPECT_EQ(numbers(study), (std::vector<std::optional<TrialNumber>>{0, std::nullopt}));
  EXPECT_EQ(fake_->calls,
            (std::vector<std::string>{"get_discarded_trials_diff(1, none)", "get_trials_diff(1, [0], -1)"}));
  // Trial 0 is still in the cache after the failed refresh.
  EXPECT_EQ(expect_ok(storage_->get_trial(trial))->number, 0u);
}

// The discard cursor returned by the first refresh is sent back on the second one. After trial 0
// is discarded, trial 1 is listed as unfinished and the last argument is 0.
TEST_F(CachedStorageTest, DiscardCursorIsPassedBack) {
  make(true);
  const StudyId study = new_study();
  const TrialId a = new_trial(study);
  new_trial(study);
  fake_->discard(a);
  expect_ok(storage_->get_trials(study));
  fake_->clear_calls();
  expect_ok(storage_->get_trials(study));
  EXPECT_EQ(fake_->calls,
            (std::vector<std::string>{"get_discarded_trials_diff(1, t0001)", "get_trials_diff(1, [1], 0)"}));
}

TEST_F(CachedStorageTest, RefreshNeverLosesALiveTrialToAConcurrentDiscard) {
  make(true);
  const StudyId study = new_study();
  finish(new_trial(study));
  expect_ok(storage_->get_trials(study));
  // Between the two questions of one refresh, another process creates trial
  // 1 (left running) and trial 2, and discards 2.
  auto other_process = [&] {
    fake_->add_trial(study);
    fake_->discard(fake_->add_trial(study));
  };
  fake_->after_next.emplace("get_discarded_trials_diff", other_process);
  fake_->after_next.emplace("get_trials_diff", other_process);
  expect_ok(storage_->get_trials(study));
  // The later reads run without the hook, so the cache can settle whatever the interleaved refresh
  // left behind.
  fake_->after_next.clear();
  expect_ok(storage_->get_trials(study));
  const auto slots = expect_ok(storage_->get_trials(study));
  ASSERT_GE(slots.size(), 2u);
  // Slot 1 holds the running trial made between the discard question and the trials question, and
  // it must still be there.
  ASSERT_TRUE(slots[1].has_value()) << "the running trial 1 was lost";
  EXPECT_EQ(slots[1]->state, TrialStateValues::running());
}

// With discards off, discard_trials is still forwarded to the backend, but the trial stays
// readable from the cache.
TEST_F(CachedStorageTest, DiscardsEmptySlotsOnlyWhenApplied) {
  const StudyId study = new_study();
  const TrialId kept = new_trial(study);
  expect_ok(storage_->discard_trials({kept}));
  EXPECT_EQ(fake_->count("discard_trials"), 1u);
  EXPECT_TRUE(expect_ok(storage_->get_cached_trial(kept)) != nullptr);

  make(true);
  const StudyId s = new_study();
  const TrialId a = new_trial(s);
  const TrialId b = new_trial(s);
  // A duplicated id in the list is accepted. Afterwards trial a is refused for reads, state
  // changes and parameter writes.
  expect_ok(storage_->discard_trials({a, a}));
  EXPECT_TRUE(has_error_kind(storage_->get_cached_trial(a), ErrorKind::TrialDiscarded));
  EXPECT_TRUE(has_error_kind(storage_->set_trial_state_values(a, TrialStateValues::fail()), ErrorKind::TrialDiscarded));
  EXPECT_TRUE(has_error_kind(storage_->set_trial_param(a, "x", Distribution::make_float(0, 1), 0.5),
                         ErrorKind::TrialDiscarded));
  // An unknown id in the list writes nothing.
  fake_->clear_calls();
  // Trial 999 is unknown, so the whole list is refused before any backend call, and b stays
  // intact.
  EXPECT_TRUE(has_error_kind(storage_->discard_trials({b, 999}), ErrorKind::TrialNotFound));
  EXPECT_EQ(fake_->count("discard_trials"), 0u);
  EXPECT_TRUE(expect_ok(storage_->get_cached_trial(b)) != nullptr);
}

// Labels are saved as study attributes without overwrite. A second set for the same name is
// therefore rejected.
TEST_F(CachedStorageTest, CachedCategoryLabelsAnswerEachCardinalityLikeTheStoredAttributes) {
  const StudyId study = new_study();
  expect_ok(storage_->set_category_labels(study, "c", {CategoryLabel::of_string("a"), CategoryLabel::of_string("b")}));
  EXPECT_EQ(fake_->calls.back(), "set_study_attrs(1, no_overwrite)");
  EXPECT_TRUE(has_error_kind(storage_->set_category_labels(study, "c", {CategoryLabel::of_int(1)}),
                         ErrorKind::AttrOverwriteNotAllowed));
  fake_->clear_calls();
  // Served from the cache: the first n labels, none when fewer are stored.
  EXPECT_EQ(expect_ok(storage_->get_category_labels(study, "c", 3)), std::nullopt);
  EXPECT_EQ(expect_ok(storage_->get_category_labels(study, "c", 1)),
            std::vector<CategoryLabel>{CategoryLabel::of_string("a")});
  auto labels = expect_ok(storage_->get_category_labels(study, "c", 2));
  ASSERT_TRUE(labels.has_value());
  EXPECT_EQ(labels->size(), 2u);
  EXPECT_TRUE(fake_->calls.empty());

  // Labels stored by another process are read once through the study.
  AttrMap stored = category_labels_to_attrs("d", {CategoryLabel::of_int(7)});
  expect_ok(fake_->set_study_attrs(study, stored, false));
  fake_->clear_calls();
  // The first read fetches the study once. The repeated read is answered from the cache, so
  // get_study is counted once.
  EXPECT_EQ(expect_ok(storage_->get_category_labels(study, "d", 1)), std::vector<CategoryLabel>{CategoryLabel::of_int(7)});
  EXPECT_EQ(expect_ok(storage_->get_category_labels(study, "d", 1)), std::vector<CategoryLabel>{CategoryLabel::of_int(7)});
  EXPECT_EQ(fake_->count("get_study"), 1u);
  EXPECT_FALSE(expect_ok(storage_->get_category_labels(study, "missing", 2)).has_value());
}

// The test builds up cache state for a study, including labels, a discarded trial and a refresh
// cursor, and then deletes the study.
TEST_F(CachedStorageTest, DeletedStudyLeavesNothingForTheIdsNextOwner) {
  make(true);
  const StudyId study = new_study("old");
  const TrialId trial = new_trial(study);
  expect_ok(storage_->set_category_labels(study, "c", {CategoryLabel::of_int(1)}));
  expect_ok(storage_->discard_trials({trial}));
  expect_ok(storage_->get_trials(study));
  expect_ok(storage_->delete_study(study));

  // The backend hands the same id to a new study.
  fake_->add_study("new", study);
  fake_->clear_calls();
  EXPECT_TRUE(expect_ok(storage_->get_trials(study)).empty());
  // The discard cursor for the reused id starts over from none.
  EXPECT_EQ(fake_->calls.front(), "get_discarded_trials_diff(1, none)");
  // A lookup by id means the study this cache knew under it, which is gone.
  EXPECT_TRUE(has_error_kind(storage_->get_category_labels(study, "c", 1), ErrorKind::StudyNotFound));
  EXPECT_TRUE(has_error_kind(storage_->get_study(study), ErrorKind::StudyNotFound));
  EXPECT_TRUE(has_error_kind(storage_->get_cached_trial(trial), ErrorKind::TrialNotFound));
  // The study list introduces the id's new owner, which has no labels.
  expect_ok(storage_->get_studies());
  EXPECT_EQ(expect_ok(storage_->get_study(study))->name, "new");
  EXPECT_FALSE(expect_ok(storage_->get_category_labels(study, "c", 1)).has_value());
}

// Here the cache itself never saw the deletion. It finds out only when the study list shows the id
// under a new name.
TEST_F(CachedStorageTest, StudyIdShownUnderAnotherNameDropsItsCache) {
  const StudyId study = new_study("first");
  finish(new_trial(study));
  expect_ok(storage_->set_category_labels(study, "c", {CategoryLabel::of_int(1)}));
  EXPECT_EQ(expect_ok(storage_->get_trials(study)).size(), 1u);

  // Another process deletes the study and its id goes to a new one.
  fake_->remove_study(study);
  fake_->add_study("second", study);
  const auto studies = expect_ok(storage_->get_studies());
  ASSERT_EQ(studies.size(), 1u);
  EXPECT_EQ(studies[0]->name, "second");
  // The trials and labels cached for "first" are dropped once "second" appears under the same id.
  EXPECT_TRUE(expect_ok(storage_->get_trials(study)).empty());
  EXPECT_FALSE(expect_ok(storage_->get_category_labels(study, "c", 1)).has_value());
}

TEST_F(CachedStorageTest, BackendErrorsPassThroughUnchanged) {
  const StudyId study = new_study();
  const Error boom = VOLMERA_MAKE_ERROR(ErrorKind::StorageError, "disk on fire");
  fake_->fail_next.emplace("create_new_trial", boom);
  auto failed = storage_->create_new_trial(study);
  ASSERT_FALSE(failed);
  // An injected backend error arrives with the same to_string text it was created with.
  EXPECT_EQ(failed.error().to_string(), boom.to_string());
  // Reusing the name "s" gives DuplicatedStudy, and unknown study 99 gives StudyNotFound. The
  // failed create leaves one study.
  EXPECT_TRUE(has_error_kind(storage_->create_new_study("s", {Direction::Minimize}), ErrorKind::DuplicatedStudy));
  EXPECT_TRUE(has_error_kind(storage_->set_study_attrs(99, {{AttrKey::user("k"), "v"}}, false), ErrorKind::StudyNotFound));
  EXPECT_EQ(expect_ok(storage_->get_studies()).size(), 1u);
}

TEST_F(CachedStorageTest, StudyAttrsAreReadBackFromTheBackend) {
  const StudyId study = new_study();
  // After the write, the cache reads the studies back, so get_studies() is the last call. The
  // stored string then comes back unchanged.
  expect_ok(storage_->set_study_attrs(study, {{AttrKey::user("k"), "\"v\""}}, false));
  EXPECT_EQ(fake_->calls.back(), "get_studies()");
  EXPECT_EQ(expect_ok(storage_->get_study(study))->attrs.at(AttrKey::user("k")), "\"v\"");
  EXPECT_EQ(expect_ok(storage_->get_study_attr(study, AttrKey::user("k"))), "\"v\"");
}

// The study and trial exist only in the fake, so the number and the trial are fetched through the
// backend. An id 100 higher is not found.
TEST_F(CachedStorageTest, UnknownTrialIdResolvesThroughTheBackend) {
  const StudyId study = fake_->add_study("elsewhere");
  const TrialId trial = fake_->add_trial(study, TrialStateValues::complete({2.0}));
  EXPECT_EQ(expect_ok(storage_->get_trial_number_from_id(trial)), 0u);
  EXPECT_EQ(expect_ok(storage_->get_trial(trial))->state, TrialStateValues::complete({2.0}));
  EXPECT_TRUE(has_error_kind(storage_->get_trial(trial + 100), ErrorKind::TrialNotFound));
}

// ------------------------------------------------------------ change stamps

class StampedCacheTest : public CachedStorageTest {
 protected:
  // Stamps are on. The study's single running trial is refreshed once before the log is cleared,
  // so each test starts from a known stamp.
  void SetUp() override {
    make(false);
    fake_->gives_stamps = true;
    study_ = new_study();
    trial_ = new_trial(study_);
    expect_ok(storage_->get_trials(study_));
    fake_->clear_calls();
  }
  StudyId study_ = 0;
  TrialId trial_ = 0;
};

TEST_F(StampedCacheTest, RefreshReadsOnlyAfterAnotherConnectionCommitted) {
  expect_ok(storage_->get_trials(study_));
  // Nothing changed, so the refresh asks only for the stamp.
  EXPECT_EQ(fake_->calls, std::vector<std::string>{"change_stamp()"});

  fake_->add_trial(study_);
  // The fake's insert moves the stamp, so one diff picks up trial 1.
  EXPECT_EQ(numbers(study_), (std::vector<std::optional<TrialNumber>>{0, 1}));
  EXPECT_EQ(fake_->count("get_trials_diff"), 1u);

  // The same version on a new connection says nothing about the old one's.
  fake_->clear_calls();
  // Stamps from a different connection cannot be compared, so the refresh reads again even at the
  // same version.
  fake_->stamp_connection = 2;
  expect_ok(storage_->get_trials(study_));
  EXPECT_EQ(fake_->count("get_trials_diff"), 1u);
}

// Writes the cache records itself keep the stamp, and no diff follows them.
TEST_F(StampedCacheTest, OwnWritesTheCacheMirrorsKeepTheStamp) {
  expect_ok(storage_->set_trial_param(trial_, "x", Distribution::make_float(0, 1), 0.5));
  expect_ok(storage_->set_trial_param(trial_, "y", Distribution::make_float(0, 1), 0.25));
  expect_ok(storage_->set_trial_intermediate_values(trial_, {{1, 0.5}}));
  const TrialId second = new_trial(study_);
  EXPECT_EQ(fake_->count("get_trials_diff"), 0u) << fake_->calls.back();
  // No refresh follows a parameter write; the cache holds what was written.
  const PersistedTrial* cached = expect_ok(storage_->get_trial(trial_));
  // Both parameters and the intermediate value are served from the cache, with no read after
  // writing them.
  EXPECT_EQ(cached->params, (std::map<std::string, double>{{"x", 0.5}, {"y", 0.25}}));
  EXPECT_EQ(cached->intermediate_values, (std::map<std::uint32_t, double>{{1, 0.5}}));
  // Number 1 resolves to the cache's own new trial without a refresh.
  EXPECT_EQ(expect_ok(storage_->get_trial_id_from_study_id_trial_number(study_, 1)), second);
  EXPECT_EQ(fake_->count("get_trials_diff"), 0u) << ::testing::PrintToString(fake_->calls);
}

TEST_F(StampedCacheTest, WritesWhoseEffectTheCacheDoesNotMirrorReadAgain) {
  // The backend stamps the completion time itself, within the same write.
  fake_->after_next["set_trial_state_values"] = [this] {
    fake_->trial(trial_).datetime_complete = "2024-01-01 00:00:01.000000";
  };
  expect_ok(storage_->set_trial_state_values(trial_, TrialStateValues::complete({1.0})));
  // Because the cache cannot mirror that change, one diff follows the state write and brings back
  // the backend's value.
  EXPECT_EQ(fake_->count("get_trials_diff"), 1u);
  EXPECT_EQ(expect_ok(storage_->get_cached_trial(trial_))->datetime_complete, "2024-01-01 00:00:01.000000");

  // A write that fails may have left anything behind: the next refresh reads.
  const TrialId other = new_trial(study_);
  fake_->clear_calls();
  // A failed write may have changed anything, so the next get_trials reads even though the stamp
  // may be unchanged.
  fake_->fail_next.emplace("set_trial_intermediate_values", Error(ErrorKind::StorageError, "disk", {}));
  EXPECT_TRUE(has_error_kind(storage_->set_trial_intermediate_values(other, {{1, 0.5}}), ErrorKind::StorageError));
  expect_ok(storage_->get_trials(study_));
  EXPECT_EQ(fake_->count("get_trials_diff"), 1u);

}

TEST_F(StampedCacheTest, TrialIdLookupRefreshesOnlyForASlotItCannotAnswer) {
  // With stamps off, the cache decides when to read based only on whether it can answer the slot.
  fake_->gives_stamps = false;
  EXPECT_EQ(expect_ok(storage_->get_trial_id_from_study_id_trial_number(study_, 0)), trial_);
  // Slot 0 is filled in the cache, so no backend call is made.
  EXPECT_TRUE(fake_->calls.empty()) << fake_->calls.front();
  const TrialId elsewhere = fake_->add_trial(study_);
  // Slot 1 is unknown, so one diff fetches the fake's trial.
  EXPECT_EQ(expect_ok(storage_->get_trial_id_from_study_id_trial_number(study_, 1)), elsewhere);
  EXPECT_EQ(fake_->count("get_trials_diff"), 1u);

  // With discards a filled slot may have emptied elsewhere: the lookup reads.
  make(true);
  const StudyId s = new_study();
  const TrialId t = new_trial(s);
  fake_->discard(t);
  EXPECT_TRUE(has_error_kind(storage_->get_trial_id_from_study_id_trial_number(s, 0), ErrorKind::TrialDiscarded));
}

}  // namespace
}  // namespace volmera
