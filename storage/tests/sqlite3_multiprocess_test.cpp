// Several OS processes on one SQLite file: concurrent writers, a writer
// killed halfway, and connections inherited through fork().
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sqlite3_connection.hpp"
#include "support/fork_child.hpp"
#include "support/processes.hpp"
#include "support/raw_db.hpp"
#include "support/temp_dir.hpp"
#include "volmera/core/random_sampler.hpp"
#include "volmera/core/trial.hpp"
#include "volmera/storage/sqlite3_storage.hpp"

namespace volmera {
namespace {

using testing_support::RawDb;
using testing_support::spawn;
using testing_support::StartGate;
using testing_support::wait_status;
using testing_support::TempDir;
using Rows = std::vector<std::vector<std::string>>;

/// Runs `body` (given the child's index) in `n` child processes started
/// together, and expects each of them to succeed.
void run_together(int n, const std::function<std::string(int)>& body) {
  StartGate gate;
  std::vector<pid_t> children;
  for (int p = 0; p < n; ++p) children.push_back(spawn(gate, [&body, p] { return body(p); }));
  gate.open_in_parent();
  for (const pid_t child : children) {
    const int status = wait_status(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

/// One trial from start to finish through a storage: the loop of a worker.
std::string run_trial(Storage& storage, StudyId study, int i) {
  auto trial = storage.create_new_trial(study);
  if (!trial) return trial.error().to_string();
  const TrialId id = (*trial)->trial_id;
  for (int p = 0; p < 2; ++p) {
    auto param = storage.set_trial_param(id, "p" + std::to_string(p), Distribution::make_float(0, 1), 0.25 * p);
    if (!param) return param.error().to_string();
  }
  if (auto steps = storage.set_trial_intermediate_values(id, {{0, 1.0 * i}}); !steps) return steps.error().to_string();
  if (auto done = storage.set_trial_state_values(id, TrialStateValues::complete({1.0 * i})); !done) {
    return done.error().to_string();
  }
  return "";
}

void expect_clean(const std::string& path) {
  RawDb db(path);
  EXPECT_EQ(db.rows("PRAGMA integrity_check"), (Rows{{"ok"}}));
  EXPECT_EQ(db.rows("PRAGMA foreign_key_check"), Rows{});
}

TEST(SQLite3MultiprocessTest, ConcurrentWritersNumberTrialsDenselyAndFinishThemAll) {
  constexpr int kProcesses = 8;
  constexpr int kTrialsEach = 50;
  TempDir dir;
  const std::string path = dir.file("shared.db");
  // The parent's storage is inherited by every child: each must notice the
  // fork and open its own connection.
  auto opened = open_sqlite3_storage(path);
  ASSERT_TRUE(opened) << opened.error().error.to_string();
  std::unique_ptr<Storage> storage = std::move(*opened);
  auto created = storage->create_new_study("shared", {Direction::Minimize});
  ASSERT_TRUE(created);
  const StudyId study = (*created)->study_id;

  run_together(kProcesses, [&storage, study](int) {
    for (int i = 0; i < kTrialsEach; ++i) {
      if (std::string failure = run_trial(*storage, study, i); !failure.empty()) return failure;
    }
    return std::string();
  });

  RawDb db(path);
  const int total = kProcesses * kTrialsEach;
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM trials"), total);
  EXPECT_EQ(db.count("SELECT COUNT(DISTINCT number) FROM trials"), total);
  EXPECT_EQ(db.count("SELECT MAX(number) FROM trials"), total - 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM trials WHERE state = 'COMPLETE'"), total);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM trial_params"), 2 * total);
  expect_clean(path);

  // The parent's own connection was left alone and sees every trial.
  auto trials = storage->get_trials(study);
  ASSERT_TRUE(trials) << trials.error().to_string();
  ASSERT_EQ(trials->size(), static_cast<std::size_t>(total));
  for (std::size_t n = 0; n < trials->size(); ++n) {
    ASSERT_TRUE((*trials)[n].has_value());
    EXPECT_EQ((*trials)[n]->number, n);
    EXPECT_TRUE((*trials)[n]->state.is_complete());
  }
}

// Every process meets the categorical parameter for the first time at once,
// with the same choices: whoever stores the labels, the others must read
// them as theirs, never as a half-seen or different list.
TEST(SQLite3MultiprocessTest, SimultaneousFirstCategoricalSuggestsAgreeOnTheLabels) {
  constexpr int kProcesses = 8;
  constexpr int kRounds = 50;
  const std::vector<CategoryLabel> labels{CategoryLabel::of_string("a"), CategoryLabel::of_int(1),
                                          CategoryLabel::of_float(0.5), CategoryLabel::none()};
  TempDir dir;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string path = dir.unique_db("labels");
    StudyId study = 0;
    {
      auto storage = open_sqlite3_storage(path);
      ASSERT_TRUE(storage);
      study = (*(*storage)->create_new_study("s", {Direction::Minimize}))->study_id;
    }
    run_together(kProcesses, [&path, &labels, study](int p) -> std::string {
      // The schema is there: each write transaction less shortens the round.
      auto opened = open_sqlite3_storage(path, /*create_database=*/false);
      if (!opened) return opened.error().error.to_string();
      SharedStorage storage = std::make_shared<RwLock<Storage>>(std::move(*opened));
      const PersistedTrial* created = nullptr;
      {
        auto guard = storage->write();
        auto trial = (*guard)->create_new_trial(study);
        if (!trial) return trial.error().to_string();
        created = *trial;
      }
      Trial trial(created->trial_id, study, created->number, std::nullopt, std::nullopt, {Direction::Minimize},
                  storage, std::make_shared<RandomSampler>(std::optional<std::uint64_t>(p)), {}, {});
      auto chosen = trial.suggest_categorical_enum("c", labels);
      if (!chosen) return chosen.error().to_string();
      return std::string();
    });
    RawDb db(path);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM study_system_attributes WHERE key LIKE 'category_labels:c:%'"),
              static_cast<int>(labels.size()));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM trial_params"), kProcesses);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(SQLite3MultiprocessTest, OneOfManyConcurrentCreatorsGetsTheName) {
  constexpr int kProcesses = 6;
  TempDir dir;
  const std::string path = dir.file("names.db");
  ASSERT_TRUE(open_sqlite3_storage(path));
  StartGate gate;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(spawn(gate, [&path] {
      auto storage = open_sqlite3_storage(path);
      if (!storage) return storage.error().error.to_string();
      auto created = (*storage)->create_new_study("same", {Direction::Minimize, Direction::Maximize});
      if (created) return std::string();
      if (created.error().kind() == ErrorKind::DuplicatedStudy) ::_exit(2);
      return created.error().to_string();
    }));
  }
  gate.open_in_parent();
  int winners = 0;
  int duplicates = 0;
  for (const pid_t child : children) {
    const int status = wait_status(child);
    ASSERT_TRUE(WIFEXITED(status));
    winners += WEXITSTATUS(status) == 0 ? 1 : 0;
    duplicates += WEXITSTATUS(status) == 2 ? 1 : 0;
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(duplicates, kProcesses - 1);
  RawDb db(path);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM studies"), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM study_directions"), 2);
}

TEST(SQLite3MultiprocessTest, WriterKilledMidRunLosesNothingItFinished) {
  TempDir dir;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string path = dir.unique_db("killed");
    StudyId study = 0;
    {
      auto storage = open_sqlite3_storage(path);
      ASSERT_TRUE(storage);
      study = (*(*storage)->create_new_study("s", {Direction::Minimize}))->study_id;
    }
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      auto storage = open_sqlite3_storage(path);
      if (!storage) ::_exit(1);
      for (std::uint32_t i = 0;; ++i) {
        if (!run_trial(**storage, study, static_cast<int>(i)).empty()) ::_exit(1);
        // Reported only once its state is committed.
        if (::write(report[1], &i, sizeof i) != sizeof i) ::_exit(1);
      }
    }
    ::close(report[1]);
    std::set<std::uint32_t> finished;
    std::uint32_t number = 0;
    const std::size_t wanted = 20 + static_cast<std::size_t>(round) * 7;
    while (finished.size() < wanted && ::read(report[0], &number, sizeof number) == sizeof number) {
      finished.insert(number);
    }
    // Let it get into its next transaction, then kill it without warning.
    ::usleep(static_cast<useconds_t>(300 * (round + 1)));
    ::kill(child, SIGKILL);
    const int status = wait_status(child);
    ::close(report[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: status " << status;
    ASSERT_EQ(finished.size(), wanted);

    expect_clean(path);
    RawDb db(path);
    for (const std::uint32_t n : finished) {
      EXPECT_EQ(db.rows("SELECT t.state, v.value FROM trials t JOIN trial_values v ON v.trial_id = t.trial_id "
                        "WHERE t.number = " + std::to_string(n)),
                (Rows{{"COMPLETE", std::to_string(n) + ".0"}}));
    }
    // Every trial is whole: numbered, and a COMPLETE one has its value.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM trials WHERE number IS NULL"), 0);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM trials t WHERE state = 'COMPLETE' AND NOT EXISTS (SELECT 1 FROM "
                       "trial_values v WHERE v.trial_id = t.trial_id)"),
              0);
    // The file opens and takes new trials, numbered after the survivors.
    auto reopened = open_sqlite3_storage(path);
    ASSERT_TRUE(reopened) << reopened.error().error.to_string();
    auto trials = (*reopened)->get_trials(study);
    ASSERT_TRUE(trials) << trials.error().to_string();
    auto next = (*reopened)->create_new_trial(study);
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_EQ((*next)->number, trials->size());
  }
}

TEST(SQLite3MultiprocessTest, ForkedChildOpensItsOwnConnection) {
  TempDir dir;
  const std::string path = dir.file("forked.db");
  auto opened = open_sqlite3_storage(path);
  ASSERT_TRUE(opened);
  std::unique_ptr<Storage> storage = std::move(*opened);
  const StudyId study = (*storage->create_new_study("s", {Direction::Minimize}))->study_id;
  ASSERT_TRUE(storage->create_new_trial(study));

  StartGate gate;
  const pid_t child = spawn(gate, [&storage, study] { return run_trial(*storage, study, 1); });
  gate.open_in_parent();
  const int status = wait_status(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The parent keeps working on its own connection and sees the child's trial.
  EXPECT_EQ(run_trial(*storage, study, 2), "");
  auto trials = storage->get_trials(study);
  ASSERT_TRUE(trials);
  EXPECT_EQ(trials->size(), 3u);
  expect_clean(path);
}

TEST(SQLite3MultiprocessTest, ChildDroppingAnInheritedConnectionLeavesTheParentsTransaction) {
  TempDir dir;
  const std::string path = dir.file("inherited.db");
  ASSERT_TRUE(open_sqlite3_storage(path));
  auto conn = sqlite_detail::Connection::open(path);
  ASSERT_TRUE(conn) << conn.error().text;
  // The parent is inside a write transaction when it forks.
  ASSERT_TRUE(conn->exec("BEGIN IMMEDIATE; INSERT INTO studies (study_name) VALUES ('pending')"));
  const std::string journal = path + "-journal";
  ASSERT_TRUE(std::filesystem::exists(journal));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child lets go of its copy, as a storage object freed after fork does.
    { sqlite_detail::Connection inherited = std::move(*conn); }
    ::_exit(std::filesystem::exists(journal) ? 0 : 1);
  }
  const int status = wait_status(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's close rolled the parent back";
  // The parent's transaction is intact: its journal is there and it commits.
  EXPECT_TRUE(std::filesystem::exists(journal));
  ASSERT_TRUE(conn->exec("COMMIT"));
  expect_clean(path);
  EXPECT_EQ(RawDb(path).rows("SELECT study_name FROM studies"), (Rows{{"pending"}}));
}

// A thread inside SQLite holds one of its process-wide mutexes for a moment
// (here for longer): the fork waits until it is free, so the child's SQLite
// calls do not wait for a thread that is gone.
TEST(SQLite3MultiprocessTest, ChildUsesSQLiteThatAnotherThreadWasInsideAtTheFork) {
  TempDir dir;
  const std::string path = dir.file("busy.db");
  ASSERT_TRUE(open_sqlite3_storage(path));
  for (const int id : {SQLITE_MUTEX_STATIC_MEM, SQLITE_MUTEX_STATIC_PMEM, SQLITE_MUTEX_STATIC_VFS1}) {
    SCOPED_TRACE(id);
    ::sqlite3_mutex* mutex = ::sqlite3_mutex_alloc(id);
    ASSERT_NE(mutex, nullptr);
    testing::HeldElsewhere holder(
        [mutex] {
          ::sqlite3_mutex_enter(mutex);
          return std::any(std::shared_ptr<::sqlite3_mutex>(mutex, &::sqlite3_mutex_leave));
        },
        std::chrono::milliseconds(100));
    EXPECT_EQ(testing::in_child([&] {
                auto conn = sqlite_detail::Connection::open(path);
                if (!conn) return conn.error().text;
                auto written = conn->exec("INSERT INTO studies (study_name) VALUES ('child' || random())");
                return written ? std::string("written") : written.error().text;
              }),
              "written");
  }
  EXPECT_EQ(RawDb(path).rows("SELECT COUNT(*) FROM studies"), (Rows{{"3"}}));
}

// SQLite records the file locks of a process in a table the child inherits:
// a lock the parent held at the fork has no owner there, and a connection the
// child opens to that file is refused at once instead of reading without a
// lock and waiting out the busy time-out for every write.
TEST(SQLite3MultiprocessTest, ChildRefusesAFileItsParentHeldALockOnAtTheFork) {
  struct Case {
    const char* name;
    const char* in_parent;  // run before the fork, left open
    const char* child_sees;
  };
  const Case cases[] = {
      {"idle", nullptr, "written"},
      {"write transaction", "BEGIN IMMEDIATE; INSERT INTO studies (study_name) VALUES ('pending')", "refused"},
      {"read transaction", "BEGIN; SELECT COUNT(*) FROM studies", "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("held.db");
    ASSERT_TRUE(open_sqlite3_storage(path));
    auto conn = sqlite_detail::Connection::open(path);
    ASSERT_TRUE(conn) << conn.error().text;
    if (c.in_parent != nullptr) {
      ASSERT_TRUE(conn->exec(c.in_parent));
    }
    EXPECT_EQ(testing::in_child([&] {
                auto fresh = sqlite_detail::Connection::open(path);
                if (!fresh) {
                  return fresh.error().text.starts_with("another thread was using this file when this process forked")
                             ? std::string("refused")
                             : fresh.error().text;
                }
                auto written = fresh->exec("BEGIN IMMEDIATE; INSERT INTO studies (study_name) VALUES ('child'); COMMIT");
                return written ? std::string("written") : written.error().text;
              }),
              c.child_sees);
    if (c.in_parent != nullptr) {
      ASSERT_TRUE(conn->exec("COMMIT"));
    }
    expect_clean(path);
  }
}

}  // namespace
}  // namespace volmera
