// The journal file backend: incremental reads, the offset index, torn and bad
// lines, and the symbolic-link lock with its stale-lock breaking.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>

#include <atomic>
#include <barrier>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/file_bytes.hpp"
#include "support/fork_child.hpp"
#include "support/temp_dir.hpp"
#include "volmera/storage/journal_file.hpp"

namespace volmera::journal {
namespace {

using testing_support::TempDir;

std::string slurp(const std::string& path) { return testing_support::read_bytes(path); }
void put(const std::string& path, const std::string& bytes) { testing_support::append_bytes(path, bytes); }

std::string line(int n) { return str_cat("{\"op_code\":7,\"worker_id\":\"w\",\"n\":", n, "}\n"); }

struct Reader {
  std::vector<std::string> seen;  // raw "n" of each record
  Status read(JournalFileBackend& backend, std::uint64_t from) {
    return backend.read_logs(from, [this](JournalLog log) -> Status {
      seen.push_back(log.fields.empty() ? "" : log.fields[0].second);
      return {};
    });
  }
};

std::unique_ptr<JournalFileBackend> make_backend(const std::string& path) {
  auto backend = JournalFileBackend::create(path);
  if (!backend) throw std::runtime_error(backend.error().to_string());
  return std::move(*backend);
}

TEST(JournalFileBackendTest, CreatesMissingFileAndKeepsAnExistingOne) {
  TempDir dir;
  const std::string path = dir.file("j.log");
  auto backend = make_backend(path);
  EXPECT_EQ(slurp(path), "");
  Reader r;
  ASSERT_TRUE(r.read(*backend, 0));
  EXPECT_TRUE(r.seen.empty());
  EXPECT_EQ(backend->n_read(), 0u);

  put(path, line(0));
  make_backend(path);
  EXPECT_EQ(slurp(path), line(0));

  auto nul = JournalFileBackend::create(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "Journal file path contains a NUL byte");
  auto missing_dir = JournalFileBackend::create(dir.file("no/such/dir.log"));
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().message(), "No such file or directory");
}

TEST(JournalFileBackendTest, ANewJournalGetsReadAndWriteBitsLessTheUmask) {
  TempDir dir;
  for (const mode_t umask : {022, 077}) {
    SCOPED_TRACE(umask);
    const std::string path = dir.file(str_cat("j", umask, ".log"));
    const mode_t saved = ::umask(umask);
    auto backend = JournalFileBackend::create(path);
    ::umask(saved);
    ASSERT_TRUE(backend) << backend.error().to_string();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~umask);
  }
}

TEST(JournalFileBackendTest, ReadsIncrementallyAndWaitsForAnUnfinishedLastLine) {
  TempDir dir;
  const std::string path = dir.file("j.log");
  auto backend = make_backend(path);
  put(path, line(0) + line(1) + line(2));
  Reader r;
  ASSERT_TRUE(r.read(*backend, 0));
  EXPECT_EQ(r.seen, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(backend->n_read(), 3u);
  EXPECT_EQ(backend->end_offset(), slurp(path).size());
  ASSERT_TRUE(r.read(*backend, 3));
  EXPECT_EQ(r.seen.size(), 3u);

  // Half a record: another process is still writing it.
  const std::string next = line(3);
  put(path, next.substr(0, 10));
  ASSERT_TRUE(r.read(*backend, 3));
  EXPECT_EQ(r.seen.size(), 3u);
  EXPECT_EQ(backend->n_read(), 3u);
  put(path, next.substr(10));
  ASSERT_TRUE(r.read(*backend, 3));
  EXPECT_EQ(r.seen.back(), "3");

  // A re-read from an earlier number starts over and skips what is below it.
  Reader again;
  ASSERT_TRUE(again.read(*backend, 1));
  EXPECT_EQ(again.seen, (std::vector<std::string>{"1", "2", "3"}));
}

TEST(JournalFileBackendTest, BadLineFollowedByDataIsAnError) {
  TempDir dir;
  const std::string path = dir.file("j.log");
  auto backend = make_backend(path);
  put(path, line(0) + "not json\n" + line(2));
  Reader r;
  // The error names the file and the line, also when reading resumes after
  // the records before it.
  for (const std::uint64_t from : {0, 1}) {
    auto read = r.read(*backend, from);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "expected value at line 1 column 1 (journal file " + path + ", line 2)");
  }
  EXPECT_EQ(r.seen, (std::vector<std::string>{"0"}));
  EXPECT_EQ(backend->n_read(), 1u);

  // A torn line in the middle is "Invalid log format.".
  const std::string torn = dir.file("torn.log");
  auto other = make_backend(torn);
  put(torn, line(0) + "{\"op_code\":1");
  Reader t;
  ASSERT_TRUE(t.read(*other, 0));  // last line: left for later
  put(torn, "\n");
  put(torn, line(2));
  // Now "{"op_code":1\n" is a complete line that cannot be decoded.
  EXPECT_FALSE(t.read(*other, 1));
  const std::string torn2 = dir.file("torn2.log");
  put(torn2, "{\"op_code\":1");
  auto third = make_backend(torn2);
  Reader u;
  ASSERT_TRUE(u.read(*third, 0));
  EXPECT_TRUE(u.seen.empty());
}

TEST(JournalFileBackendTest, IndexesEvery4096Records) {
  TempDir dir;
  const std::string path = dir.file("j.log");
  std::string bytes;
  std::vector<std::uint64_t> expected{0};
  for (int i = 0; i < 8192; ++i) {
    bytes += line(i);
    if ((i + 1) % 4096 == 0) expected.push_back(bytes.size());
  }
  put(path, bytes);
  auto backend = make_backend(path);
  Reader r;
  ASSERT_TRUE(r.read(*backend, 0));
  EXPECT_EQ(r.seen.size(), 8192u);
  EXPECT_EQ(backend->offsets(), expected);
  Reader tail;
  ASSERT_TRUE(tail.read(*backend, 8190));
  EXPECT_EQ(tail.seen, (std::vector<std::string>{"8190", "8191"}));
}

TEST(JournalFileBackendTest, AppendCutsATornLastLineFirst) {
  TempDir dir;
  const std::string path = dir.file("j.log");
  auto backend = make_backend(path);
  // A writer died after writing part of its record.
  put(path, line(0) + "{\"op_code\":4,\"worker_id\":\"dead\",\"stu");
  ASSERT_TRUE(backend->append_logs({JournalLog{7, "w", {{"n", "1"}}}}));
  EXPECT_EQ(slurp(path), line(0) + line(1));
  Reader r;
  ASSERT_TRUE(r.read(*backend, 0));
  EXPECT_EQ(r.seen, (std::vector<std::string>{"0", "1"}));

  // A file that is one torn line is emptied.
  const std::string only = dir.file("only.log");
  put(only, "{\"op_");
  auto b2 = make_backend(only);
  ASSERT_TRUE(b2->append_logs({JournalLog{7, "w", {{"n", "5"}}}, JournalLog{7, "w", {{"n", "6"}}}}));
  EXPECT_EQ(slurp(only), line(5) + line(6));
  EXPECT_FALSE(std::filesystem::exists(only + ".lock"));
}

/// Whether some open file of `path` holds its flock() queue lock.
bool queue_lock_held(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

TEST(JournalFileLockTest, AForkDuringAnAppendLeavesNoLockInTheChild) {
  // A process forked while one of its threads appends gets a copy of the
  // appending file; that copy must not keep the writers of this machine
  // queued for as long as the child lives.
  TempDir dir;
  const std::string path = dir.file("j.log");
  auto backend = make_backend(path);
  const std::string lock = path + ".lock";
  ASSERT_EQ(::symlink(path.c_str(), lock.c_str()), 0);  // the writer waits inside its append
  std::thread writer([&] { EXPECT_TRUE(backend->append_logs({JournalLog{7, "w", {{"n", "0"}}}})); });
  while (!queue_lock_held(path)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(gate[1]);
    char c = 0;
    (void)::read(gate[0], &c, 1);  // lives until the parent closes the gate
    ::_exit(0);
  }
  ::close(gate[0]);
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  writer.join();
  EXPECT_FALSE(queue_lock_held(path)) << "the child keeps the writer's lock";
  ::close(gate[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(slurp(path), line(0));
}

TEST(JournalFileLockTest, FreshLinkMakesWritersWaitUntilItGoes) {
  TempDir dir;
  const std::string path = dir.file("j.log");
  auto backend = make_backend(path);
  ASSERT_EQ(::symlink(path.c_str(), (path + ".lock").c_str()), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    ASSERT_TRUE(backend->append_logs({JournalLog{7, "w", {{"n", "0"}}}}));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Nothing may be written while someone else holds the lock.
  EXPECT_FALSE(done);
  EXPECT_EQ(slurp(path), "");
  ASSERT_EQ(::unlink((path + ".lock").c_str()), 0);
  writer.join();
  EXPECT_EQ(slurp(path), line(0));
}

TEST(JournalFileLockTest, AJournalWithALongNameReleasesItsLock) {
  // The lock link's name is the journal's name plus ".lock"; moving the link
  // aside to a name longer than a file name may be left it held for good.
  TempDir dir;
  const std::string path = dir.file(std::string(NAME_MAX - 5, 'j'));
  auto backend = make_backend(path);
  for (int n = 0; n < 2; ++n) {
    ASSERT_TRUE(backend->append_logs({JournalLog{7, "w", {{"n", std::to_string(n)}}}}));
    // A link left behind would make the next append wait for good.
    ASSERT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path + ".lock")));
  }
  EXPECT_EQ(slurp(path), line(0) + line(1));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

/// Stops lock waits of this process with an error once `limit` has passed,
/// so that a writer that would wait for good fails the test instead.
class WaitDeadline {
 public:
  explicit WaitDeadline(std::chrono::seconds limit) {
    deadline().store(std::chrono::steady_clock::now() + limit);
    set_journal_wait_interrupt([] { return std::chrono::steady_clock::now() > deadline().load(); });
  }
  ~WaitDeadline() { set_journal_wait_interrupt(nullptr); }

 private:
  static std::atomic<std::chrono::steady_clock::time_point>& deadline() {
    static std::atomic<std::chrono::steady_clock::time_point> at;
    return at;
  }
};

std::unique_ptr<JournalFileBackend> make_backend(const std::string& path, std::chrono::nanoseconds stale_after) {
  auto backend = JournalFileBackend::create(path, std::make_unique<JournalFileSymlinkLock>(path, stale_after));
  if (!backend) throw std::runtime_error(backend.error().to_string());
  return std::move(*backend);
}

std::size_t entries(const TempDir& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir.path()), {}));
}

TEST(JournalFileLockTest, UnrecordedLinkIsBrokenAfterThisWaiterWatchedItForTheStaleTime) {
  // A link without a holder record (as plain writers make it) is judged by
  // how long this waiter has seen it, never by its time stamp: one dated in
  // the future is still broken, one dated long ago is not broken early.
  constexpr auto kStale = std::chrono::milliseconds(300);
  for (const int offset : {+10 * 365 * 24 * 3600, -3600}) {
    SCOPED_TRACE(offset);
    TempDir dir;
    const std::string path = dir.file("j.log");
    auto backend = make_backend(path, kStale);
    const std::string lock = path + ".lock";
    ASSERT_EQ(::symlink(path.c_str(), lock.c_str()), 0);
    const timespec when[2] = {{::time(nullptr) + offset, 0}, {::time(nullptr) + offset, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), when, AT_SYMLINK_NOFOLLOW), 0);
    WaitDeadline deadline(std::chrono::seconds(30));
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    auto appended = backend->append_logs({JournalLog{7, "w", {{"n", "0"}}}});
    const auto waited = std::chrono::steady_clock::now() - start;
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(appended) << appended.error().to_string();
    EXPECT_GE(waited, kStale);
    EXPECT_NE(err.find("volmera: warning: removed the stale journal lock " + lock +
                       " (holder not recorded; unchanged for 0.3 s, its writer is presumed dead)"),
              std::string::npos)
        << err;
    EXPECT_EQ(slurp(path), line(0));
    EXPECT_EQ(entries(dir), 1u);  // nothing left beside the journal
  }
}

/// A child process that takes the lock of `path`, says so on `ready` and
/// waits to be killed. With `then_exec` it takes the lock on a thread of its
/// own and then executes another program, which keeps its pid and start
/// time.
pid_t holder_process(const std::string& path, int ready[2], bool then_exec = false) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    std::atomic<bool> taken{false};
    std::thread([&taken, path] {
      JournalFileSymlinkLock lock(path);
      if (!lock.acquire()) ::_exit(1);
      taken = true;
      while (true) ::pause();
    }).detach();
    while (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)::write(ready[1], "x", 1);
    if (then_exec) ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    while (true) ::pause();
  }
  ::close(ready[1]);
  return child;
}

/// Takes the lock inside an append and keeps it, the append's queue lock
/// with it, until the process ends.
class KeepingLock final : public JournalFileLock {
 public:
  KeepingLock(const std::string& path, int ready) : inner_(path), ready_(ready) {}
  Status acquire() override {
    VOLMERA_TRY(inner_.acquire());
    (void)::write(ready_, "x", 1);
    while (true) ::pause();
  }
  Status release() override { return inner_.release(); }

 private:
  JournalFileSymlinkLock inner_;
  int ready_;
};

struct EndedHolder {
  const char* name;
  int signal;   // 0: executes another program instead
  bool reaped;  // false: a zombie, killed but not yet waited for
};

class EndedHolderTest : public ::testing::TestWithParam<EndedHolder> {};

TEST_P(EndedHolderTest, NextWriterBreaksTheLinkAtOnce) {
  // The default stale time is a minute; a holder that no longer exists is
  // known dead without it, and so is one that runs another program under
  // its pid: /proc shows the same process, but its liveness lock is gone.
  const EndedHolder& end = GetParam();
  TempDir dir;
  const std::string path = dir.file("j.log");
  auto backend = make_backend(path);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = holder_process(path, ready, end.signal == 0);
  ASSERT_GT(holder, 0);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_TRUE(std::filesystem::is_symlink(path + ".lock"));
  int status = 0;
  if (end.signal != 0) {
    ASSERT_EQ(::kill(holder, end.signal), 0);
  }
  if (end.reaped) {
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  }

  WaitDeadline deadline(std::chrono::seconds(20));
  ::testing::internal::CaptureStderr();
  auto appended = backend->append_logs({JournalLog{7, "w", {{"n", "0"}}}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (end.signal == 0) ::kill(holder, SIGKILL);
  if (!end.reaped) {
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == (end.signal == 0 ? SIGKILL : end.signal));
  ASSERT_TRUE(appended) << appended.error().to_string();
  EXPECT_NE(err.find(str_cat("volmera: warning: removed the stale journal lock ", path, ".lock (held by pid ", holder, " on ",
                             LockHolder::self_host(), "; that process ",
                             end.signal == 0 ? "now runs another program)" : "has ended)")),
            std::string::npos)
      << err;
  EXPECT_EQ(slurp(path), line(0));
  EXPECT_EQ(entries(dir), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ends, EndedHolderTest,
                         ::testing::Values(EndedHolder{"KillReaped", SIGKILL, true},
                                           EndedHolder{"TermReaped", SIGTERM, true},
                                           EndedHolder{"KillZombie", SIGKILL, false},
                                           EndedHolder{"TermZombie", SIGTERM, false},
                                           EndedHolder{"Exec", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JournalFileLockTest, RecordedHolderIsJudgedByItsProcessTable) {
  // Records of this process table are judged by /proc; the others wait for
  // the time rule, here a minute, so they are still waited for at the end.
  const std::optional<LockHolder> self = LockHolder::self();
  ASSERT_TRUE(self) << "/proc does not show this process";
  struct Case {
    const char* name;
    void (*change)(LockHolder&);
    bool broken;
  };
  const Case cases[] = {
      {"this live process", [](LockHolder&) {}, false},
      {"a reused pid", [](LockHolder& h) { h.start_time += 1; }, true},
      {"another machine", [](LockHolder& h) { h.machine ^= 1; h.start_time += 1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("j.log");
    auto backend = make_backend(path);
    LockHolder holder = *self;
    holder.nonce = 12345;
    c.change(holder);
    const std::string lock = path + ".lock";
    ASSERT_EQ(::symlink(holder.to_text().c_str(), lock.c_str()), 0);
    WaitDeadline deadline(std::chrono::seconds(20));
    std::atomic<bool> done{false};
    ::testing::internal::CaptureStderr();
    std::thread writer([&] {
      EXPECT_TRUE(backend->append_logs({JournalLog{7, "w", {{"n", "0"}}}}));
      done = true;
    });
    if (c.broken) {
      writer.join();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      EXPECT_FALSE(done);
      EXPECT_EQ(std::filesystem::read_symlink(lock).string(), holder.to_text());
      ASSERT_EQ(::unlink(lock.c_str()), 0);
      writer.join();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("removed the stale journal lock") != std::string::npos, c.broken) << err;
    EXPECT_EQ(slurp(path), line(0));
  }
}

TEST(JournalFileLockTest, AHolderWhoseMainThreadEndedIsWaitedForWhileItsOtherThreadsRun) {
  // The main thread's end leaves a zombie in /proc while the other threads
  // run and may append. Its liveness lock says it lives; so does /proc's
  // thread count for a record without one (a copy of its record of five
  // fields, at a second journal).
  TempDir dir;
  const std::string path = dir.file("j.log");
  const std::string copied = dir.file("k.log");
  auto backend = make_backend(path);
  auto other = make_backend(copied);
  int ready[2];
  int gate[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    ::close(gate[1]);
    std::thread([path, said = ready[1], wait = gate[0]] {
      JournalFileSymlinkLock lock(path);
      if (!lock.acquire()) ::_exit(1);
      (void)::write(said, "x", 1);
      char c = 0;
      (void)::read(wait, &c, 1);  // until the test closes the gate
      ::_exit(lock.release() ? 0 : 3);
    }).detach();
    ::syscall(SYS_exit, 0);  // this thread alone, as pthread_exit ends it, without unwinding the test's frames
  }
  ::close(ready[1]);
  ::close(gate[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  const std::string stat_path = str_cat("/proc/", holder, "/stat");
  while (slurp(stat_path).rfind(") Z ") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::optional<LockHolder> recorded = LockHolder::parse(std::filesystem::read_symlink(path + ".lock").string());
  ASSERT_TRUE(recorded && recorded->liveness) << "no liveness lock here";
  recorded->liveness = false;
  ASSERT_EQ(::symlink(recorded->to_text().c_str(), (copied + ".lock").c_str()), 0);

  WaitDeadline deadline(std::chrono::seconds(20));
  ::testing::internal::CaptureStderr();
  std::atomic<int> done{0};
  std::thread first([&] {
    EXPECT_TRUE(backend->append_logs({JournalLog{7, "w", {{"n", "0"}}}}));
    ++done;
  });
  std::thread second([&] {
    EXPECT_TRUE(other->append_logs({JournalLog{7, "w", {{"n", "0"}}}}));
    ++done;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(done, 0);
  ::unlink((copied + ".lock").c_str());
  ::close(gate[1]);
  first.join();
  second.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(err.find("removed the stale journal lock"), std::string::npos) << err;
  EXPECT_EQ(slurp(path), line(0));
  EXPECT_EQ(slurp(copied), line(0));
}

TEST(JournalFileLockTest, SomethingElseAtTheLinksPathIsAnErrorNamingIt) {
  // No writer makes a file or a directory there: it would be waited for
  // without end.
  struct Case {
    const char* kind;
    void (*make)(const std::string&);
  };
  const Case cases[] = {
      {"a regular file", [](const std::string& at) { put(at, ""); }},
      {"a directory", [](const std::string& at) { std::filesystem::create_directory(at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    TempDir dir;
    const std::string path = dir.file("j.log");
    auto backend = make_backend(path);
    c.make(path + ".lock");
    WaitDeadline deadline(std::chrono::seconds(5));
    auto appended = backend->append_logs({JournalLog{7, "w", {{"n", "0"}}}});
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().message(), str_cat("Journal lock ", path, ".lock is not a symbolic link but ", c.kind,
                                                  ", which no journal writer makes: remove it to let writers go on"));
    EXPECT_EQ(slurp(path), "");
  }
}

TEST(JournalFileLockTest, ALockTakenIsAlwaysGivenUp) {
  TempDir dir;
  const std::string path = dir.file("j.log");
  const std::string lock_path = path + ".lock";
  // A lock object destroyed while it holds its link removes it.
  {
    JournalFileSymlinkLock lock(path);
    ASSERT_TRUE(lock.acquire());
    ASSERT_TRUE(std::filesystem::is_symlink(lock_path));
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(lock_path)));
  std::filesystem::remove(lock_path);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit leaves no room for the sanitizer's shadow memory";
#endif
  // Encoding a batch takes as much memory again as its fields. An append
  // that runs out of it (in a child under an address-space limit) fails
  // before it takes any lock.
  auto backend = make_backend(path);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);
    const std::vector<JournalLog> logs{JournalLog{7, "w", {{"n", std::string(std::size_t{64} << 20, '1')}}}};
    std::istringstream statm(slurp("/proc/self/statm"));
    std::uint64_t pages = 0;
    statm >> pages;
    const rlim_t size = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{16} << 20);
    const rlimit limit{size, size};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(4);
    int code = 3;  // the append did not run out of memory
    try {
      (void)backend->append_logs(logs);
    } catch (const std::bad_alloc&) {
      struct stat st {};
      code = ::lstat(lock_path.c_str(), &st) == 0 ? 2 : 0;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the link was left held";
  EXPECT_EQ(slurp(path), "");
}

/// Sends standard error to a file while it lives; `text` reads it so far.
class StderrToFile {
 public:
  explicit StderrToFile(std::string path) : path_(std::move(path)), saved_(::dup(2)) {
    std::fflush(stderr);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  std::string text() const { return slurp(path_); }

 private:
  std::string path_;
  int saved_;
};

class KeptLockTest : public ::testing::TestWithParam<bool> {};  // true: the holder queued on the flock() first

TEST_P(KeptLockTest, AWriterSaysOnceThatALiveHolderKeepsTheLock) {
  // The holder lives and keeps the lock (a stopped or stuck process): the
  // waiter keeps waiting, and says so once the stale time has passed, also
  // while it waits in the queue behind the holder.
  constexpr auto kStale = std::chrono::milliseconds(300);
  TempDir dir;
  const std::string path = dir.file("j.log");
  auto backend = make_backend(path, kStale);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = 0;
  if (GetParam()) {
    holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      ::close(ready[0]);
      auto keeping = JournalFileBackend::create(path, std::make_unique<KeepingLock>(path, ready[1]));
      if (keeping) (void)(*keeping)->append_logs({JournalLog{7, "w", {{"n", "9"}}}});
      ::_exit(1);
    }
    ::close(ready[1]);
  } else {
    holder = holder_process(path, ready);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(queue_lock_held(path), GetParam());

  const std::string warning =
      str_cat("volmera: warning: journal lock ", path, ".lock has been held for more than 0.3 s by pid ", holder,
              " on ", LockHolder::self_host(), ", which is alive (stopped, or stuck); its writers wait for it\n");
  WaitDeadline deadline(std::chrono::seconds(20));
  std::string err;
  {
    const StderrToFile captured(dir.file("stderr"));
    std::thread writer([&] { EXPECT_TRUE(backend->append_logs({JournalLog{7, "w", {{"n", "0"}}}})); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (captured.text().find(warning) == std::string::npos && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(kStale);  // a chance to say it again
    EXPECT_TRUE(std::filesystem::is_symlink(path + ".lock"));
    ::kill(holder, SIGKILL);
    writer.join();
    err = captured.text();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  std::size_t said = 0;
  for (std::size_t at = err.find(warning); at != std::string::npos; at = err.find(warning, at + 1)) ++said;
  EXPECT_EQ(said, 1u) << err;
  EXPECT_EQ(slurp(path), line(0));
}

INSTANTIATE_TEST_SUITE_P(Holders, KeptLockTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "QueuedFirst" : "LinkOnly"; });

TEST(JournalFileLockTest, LinkTargetsAreParsedDefensively) {
  const std::optional<LockHolder> self = LockHolder::self();
  ASSERT_TRUE(self);
  // The largest record fits the target length ext4 keeps in the inode.
  const LockHolder largest{~0ULL, INT_MAX, ~0ULL, LockHolder::kNonceLimit - 1, true};
  EXPECT_LE(largest.to_text().size(), LockHolder::kMaxText);
  for (const LockHolder& holder : {largest, LockHolder{self->machine, self->pid, self->start_time, 7}}) {
    EXPECT_EQ(LockHolder::parse(holder.to_text()), holder);
  }
  const std::string good = "volmera:00112233445566ff:2a:3e8:7";
  ASSERT_TRUE(LockHolder::parse(good));
  EXPECT_EQ(LockHolder::parse(good)->pid, 42);
  EXPECT_EQ(LockHolder::parse(good)->start_time, 1000u);
  EXPECT_FALSE(LockHolder::parse(good)->liveness);
  EXPECT_TRUE(LockHolder::parse(good + ":l")->liveness);
  for (const std::string& bad : {
           std::string("/tmp/j.log"),  // a plain writer's link
           std::string(""),
           std::string("volmera"),
           std::string("volmera:00112233445566ff:2a:3e8"),      // a field missing
           good + ":8",                                          // one too many
           good + ":l:l",
           std::string("volmera:0011223344556ff:2a:3e8:7"),     // a short machine digest
           std::string("volmera:00112233445566FF:2a:3e8:7"),    // upper case
           std::string("volmera:00112233445566ff:0:3e8:7"),     // no process has pid 0
           std::string("volmera:00112233445566ff:-1:3e8:7"),    // kill(-1) would mean all
           std::string("volmera:00112233445566ff:80000000:3e8:7"),
           std::string("volmera:00112233445566ff:+2a:3e8:7"),
           std::string("volmera:00112233445566ff:0x2a:3e8:7"),
           std::string("volmera:00112233445566ff:2a :3e8:7"),
           std::string("volmera:00112233445566ff:2a:3e8:1000000"),  // nonce out of range
           std::string("volmera:00112233445566ff:2a::7"),
           good + std::string(LockHolder::kMaxText, '0'),
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(LockHolder::parse(bad));
  }
  // Each part of a process table's identity changes the machine digest.
  const std::string boot = "0123456789abcdef0123456789abcdef0123";
  const std::uint64_t base = LockHolder::machine_digest("host", boot, 4026531836);
  EXPECT_NE(LockHolder::machine_digest("other", boot, 4026531836), base);
  EXPECT_NE(LockHolder::machine_digest("host", "1" + boot.substr(1), 4026531836), base);
  EXPECT_NE(LockHolder::machine_digest("host", boot, 4026531837), base);
  EXPECT_NE(LockHolder::machine_digest("hostx", boot.substr(1), 4026531836), base);  // parts do not run together
}

TEST(JournalFileLockTest, AForkedChildDoesNotKeepTheLocksOfItsKilledParent) {
  // The parent holds the lock inside an append (with the flock queue and its
  // liveness lock) when it forks a child that lives on; the parent is then
  // killed. The next writer must neither wait on the queue nor judge the
  // parent alive for as long as the child lives. It runs in a process of
  // its own, killed by an alarm if it waits for good.
  TempDir dir;
  const std::string path = dir.file("j.log");
  make_backend(path);
  int gate[2];   // the grandchild lives until the test closes this
  int ready[2];  // the parent says it forked
  ASSERT_EQ(::pipe(gate), 0);
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(ready[0]);
    int held[2];
    if (::pipe(held) != 0) ::_exit(1);
    auto backend = JournalFileBackend::create(path, std::make_unique<KeepingLock>(path, held[1]));
    if (!backend) ::_exit(1);
    std::thread writer([&] { (void)(*backend)->append_logs({JournalLog{7, "w", {{"n", "9"}}}}); });
    char c = 0;
    if (::read(held[0], &c, 1) != 1 || !queue_lock_held(path)) ::_exit(1);
    if (::fork() == 0) {
      ::close(gate[1]);
      ::close(ready[1]);
      (void)::read(gate[0], &c, 1);
      ::_exit(0);
    }
    (void)::write(ready[1], "x", 1);
    while (true) ::pause();
  }
  ::close(gate[0]);
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(parent, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  ASSERT_TRUE(std::filesystem::is_symlink(path + ".lock"));

  const pid_t next = ::fork();
  ASSERT_GE(next, 0);
  if (next == 0) {
    ::close(gate[1]);
    ::alarm(20);
    auto backend = make_backend(path);
    ::_exit(backend->append_logs({JournalLog{7, "w", {{"n", "0"}}}}) ? 0 : 1);
  }
  ASSERT_EQ(::waitpid(next, &status, 0), next);
  ::close(gate[1]);  // the grandchild ends now
  ASSERT_TRUE(WIFEXITED(status)) << "the next writer waited until it was killed";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(path), line(0));
}

enum class AtExit { kOtherThreadHolds, kExitingThreadHolds, kOtherThreadWaits, kOtherThreadStoppedInItsWait };

class ExitGateTest : public ::testing::TestWithParam<AtExit> {};

TEST_P(ExitGateTest, ExitLeavesNoLinkOfItsOwn) {
  // A process calls exit() while a lock of its own is held or waited for:
  // it exits (within the alarm), with status 0, and no link of its own is
  // left behind. A link someone else holds stays. A waiting thread that the
  // host stops for good in its wait (as the interpreter ends a thread that
  // asks for its lock there) holds up no exit.
  TempDir dir;
  const std::string path = dir.file("j.log");
  make_backend(path);
  const std::string lock = path + ".lock";
  const bool someone_holds = GetParam() == AtExit::kOtherThreadWaits || GetParam() == AtExit::kOtherThreadStoppedInItsWait;
  if (someone_holds) {
    ASSERT_EQ(::symlink(path.c_str(), lock.c_str()), 0);
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);
    static JournalFileSymlinkLock* held = new JournalFileSymlinkLock(path);
    std::atomic<bool> taken{false};
    switch (GetParam()) {
      case AtExit::kOtherThreadHolds:
        std::thread([&] {
          if (!held->acquire()) ::_exit(3);
          taken = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          (void)held->release();
          while (true) ::pause();
        }).detach();
        while (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        break;
      case AtExit::kExitingThreadHolds:
        if (!held->acquire()) ::_exit(3);
        break;
      case AtExit::kOtherThreadWaits:
        std::thread([&] {
          (void)held->acquire();
          ::_exit(4);  // never: the link is not ours to break
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        break;
      case AtExit::kOtherThreadStoppedInItsWait:
        set_journal_wait_interrupt([]() -> bool {
          while (true) ::pause();
        });
        std::thread([&] {
          (void)held->acquire();
          ::_exit(4);
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the wait polls every 50 ms
        break;
    }
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "exit hung until the alarm";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Exit waits up to 5 s for threads that take or hold a link.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(std::filesystem::is_symlink(lock), someone_holds);
  EXPECT_EQ(entries(dir), someone_holds ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExitGateTest,
                         ::testing::Values(AtExit::kOtherThreadHolds, AtExit::kExitingThreadHolds,
                                           AtExit::kOtherThreadWaits, AtExit::kOtherThreadStoppedInItsWait),
                         [](const auto& info) {
                           switch (info.param) {
                             case AtExit::kOtherThreadHolds: return "OtherThreadHolds";
                             case AtExit::kExitingThreadHolds: return "ExitingThreadHolds";
                             case AtExit::kOtherThreadWaits: return "OtherThreadWaits";
                             case AtExit::kOtherThreadStoppedInItsWait: return "OtherThreadStoppedInItsWait";
                           }
                           return "";
                         });

/// The pid of a process that has ended and been reaped.
pid_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(JournalFileLockTest, AStaleLinkThisWriterMayNotMoveIsAnErrorNamingIt) {
  // Another user's link in a sticky directory (as /tmp is), or a dead
  // holder's link in a directory this writer may not write: the writer
  // judges it stale but cannot move it aside. It says so at once instead of
  // retrying without end.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::optional<LockHolder> self = LockHolder::self();
  ASSERT_TRUE(self) << "/proc does not show this process";
  LockHolder dead = *self;
  dead.pid = ended_pid();
  const std::string dead_why =
      str_cat("held by pid ", dead.pid, " on ", LockHolder::self_host(), "; that process has ended");
  struct Case {
    const char* name;
    mode_t dir_mode;
    bool dead_holder;  // false: a link recording nobody, judged by the time rule
    std::string why;
    const char* reason;
  };
  const Case cases[] = {
      {"sticky, time rule", 01777, false, "holder not recorded; unchanged for 1e-09 s, its writer is presumed dead",
       "Operation not permitted"},
      {"sticky, dead holder", 01777, true, dead_why, "Operation not permitted"},
      {"read-only, dead holder", 0555, true, dead_why, "Permission denied"},
  };
  constexpr uid_t kNobody = 65534;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string folder = dir.file("shared");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string path = folder + "/j.log";
    put(path, "");
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(::symlink(c.dead_holder ? dead.to_text().c_str() : path.c_str(), (path + ".lock").c_str()), 0);
    // The writer owns the read-only folder; the sticky one and the link are root's.
    if (c.dir_mode == 0555) {
      ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), c.dir_mode), 0);
    // A writer that retries for good is ended by the child's alarm instead.
    const std::string text = testing::in_child([&]() -> std::string {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return "cannot act as another user";
      JournalFileSymlinkLock lock(path, std::chrono::nanoseconds(1));
      auto acquired = lock.acquire();
      return acquired ? "acquired" : acquired.error().message();
    });
    EXPECT_EQ(text, str_cat("Cannot remove the stale journal lock ", path, ".lock (", c.why, "): ", c.reason,
                            "; remove it to let writers go on"));
    EXPECT_TRUE(std::filesystem::is_symlink(path + ".lock"));
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);  // so that the folder can be removed
  }
}

TEST(JournalFileLockTest, HoldersAreJudgedByTheirStatLines) {
  // /proc/<pid>/stat lines as the kernel writes them (fields 3, 9, 20 and 22
  // count; the name may hold spaces and parentheses). A holder whose
  // liveness lock is free ended unless it runs: a killed process shows as
  // running, with the exiting flag set, for a moment after the kernel
  // dropped its locks.
  const LockHolder holder{1, 4242, 777, 0, true};
  const auto stat_line = [](std::string_view name, char state, std::uint64_t flags, int threads,
                            std::uint64_t start) {
    return str_cat("4242 (", name, ") ", std::string(1, state), " 1 4242 4242 0 -1 ", flags,
                   " 10 0 0 0 5 3 0 0 20 0 ", threads, " 0 ", start, " 1000 200 0 0 0\n");
  };
  struct Case {
    const char* name;
    std::optional<std::string> line;  // none: no such process
    HolderState state;                // judged without the liveness lock
    const char* free_because;         // judged with it free
  };
  const std::string ended = "that process has ended";
  const std::string execs = "that process now runs another program";
  const Case cases[] = {
      {"running", stat_line("python", 'S', 0x400040, 3, 777), HolderState::kAlive, execs.c_str()},
      {"a name with ') R ('", stat_line("a) R (b", 'S', 0x400000, 1, 777), HolderState::kAlive, execs.c_str()},
      {"killed, locks dropped", stat_line("python", 'R', 0x400044, 1, 777), HolderState::kAlive, ended.c_str()},
      {"zombie", stat_line("python", 'Z', 0x40040c, 1, 777), HolderState::kGone, ended.c_str()},
      {"zombie main thread, others run", stat_line("python", 'Z', 0x40040c, 4, 777), HolderState::kAlive,
       ended.c_str()},
      {"dead", stat_line("python", 'X', 0x40040c, 1, 777), HolderState::kGone, ended.c_str()},
      {"a reused pid", stat_line("python", 'S', 0x400040, 1, 778), HolderState::kGone, ended.c_str()},
      {"no such process", std::nullopt, HolderState::kGone, ended.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ProcStat> stat;
    if (c.line) {
      stat = ProcStat::parse(*c.line);
      ASSERT_TRUE(stat);
      EXPECT_EQ(stat->pid, 4242);
    }
    EXPECT_EQ(holder_state_of(holder, stat), c.state);
    EXPECT_EQ(why_liveness_is_free(holder, stat), c.free_because);
  }
  for (const std::string bad : {"", "4242 python S 1", "4242 (python) SS 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0",
                                "4242 (python) S 1 4242 4242 0 -1 x 10 0 0 0 5 3 0 0 20 0 1 0 777"}) {
    EXPECT_FALSE(ProcStat::parse(bad)) << bad;
  }
}

TEST(JournalFileLockTest, ReleaseLeavesAnotherWritersLinkInPlace) {
  // This writer's link was broken as stale and another writer holds the
  // lock now: giving up ours must not remove theirs.
  TempDir dir;
  const std::string path = dir.file("j.log");
  JournalFileSymlinkLock lock(path);
  ASSERT_TRUE(lock.acquire());
  ASSERT_EQ(::unlink(lock.lock_path().c_str()), 0);
  ASSERT_EQ(::symlink("volmera:0011223344556677:2a:3e8:7", lock.lock_path().c_str()), 0);
  EXPECT_FALSE(lock.release());
  ASSERT_TRUE(std::filesystem::is_symlink(lock.lock_path()));
  EXPECT_EQ(std::filesystem::read_symlink(lock.lock_path()).string(), "volmera:0011223344556677:2a:3e8:7");
  EXPECT_EQ(entries(dir), 1u);  // nothing left beside the link
}

std::atomic<int> g_signals_seen{0};

TEST(JournalFileLockTest, AWriterQueuedBehindAnotherTakesNoSignal) {
  // A writer of this machine waits for another's flock() without any
  // signal: the program's handlers see none, and each signal keeps the
  // disposition the program gave it, the default included.
  TempDir dir;
  const std::string path = dir.file("j.log");
  auto backend = make_backend(path);
  const auto append_behind_a_holder = [&](int n) {
    const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::thread writer([&] { EXPECT_TRUE(backend->append_logs({JournalLog{7, "w", {{"n", std::to_string(n)}}}})); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::close(held);
    writer.join();
  };
  append_behind_a_holder(0);
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) {
    struct sigaction now {};
    ASSERT_EQ(::sigaction(signo, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "signal " << signo;
  }
  struct sigaction counting {};
  counting.sa_handler = [](int) { ++g_signals_seen; };
  ::sigemptyset(&counting.sa_mask);
  struct sigaction saved[64] {};
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) ::sigaction(signo, &counting, &saved[signo - SIGRTMIN]);
  append_behind_a_holder(1);
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) ::sigaction(signo, &saved[signo - SIGRTMIN], nullptr);
  EXPECT_EQ(g_signals_seen.load(), 0);
  EXPECT_EQ(slurp(path), line(0) + line(1));
}

TEST(JournalFileLockTest, WritersRacingForTheLinkNeverBreakALiveOne) {
  // Writers that bypass the flock() queue (on another machine, say) race
  // for the link itself. A holder gives up its liveness lock right after
  // its link: a waiter that judged a link it saw before that release must
  // not take the next holder's link for it.
  TempDir dir;
  const std::string path = dir.file("j.log");
  put(path, "");
  constexpr int kThreads = 8;
  constexpr int kEach = 1500;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::barrier start(kThreads);
  WaitDeadline deadline(std::chrono::seconds(60));
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      JournalFileSymlinkLock lock(path);
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(lock.acquire());
        if (inside.fetch_add(1) != 0) ++overlaps;
        inside.fetch_sub(1);
        (void)lock.release();
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(err.find("removed the stale journal lock"), std::string::npos) << err.substr(0, 500);
}

TEST(JournalFileLockTest, EightThreadsAppendWithoutLosingARecord) {
  TempDir dir;
  const std::string path = dir.file("j.log");
  make_backend(path);
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto backend = make_backend(path);  // one backend (and lock object) per writer
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(backend->append_logs({JournalLog{7, "w", {{"n", std::to_string(t * kEach + i)}}}}));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto reader = make_backend(path);
  Reader r;
  ASSERT_TRUE(r.read(*reader, 0));
  std::sort(r.seen.begin(), r.seen.end());
  EXPECT_EQ(r.seen.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(std::unique(r.seen.begin(), r.seen.end()), r.seen.end());
}

TEST(JournalFileLockTest, Failures) {
  JournalFileSymlinkLock nowhere("/nonexistent-dir/j.log");
  auto acquired = nowhere.acquire();
  ASSERT_FALSE(acquired);
  EXPECT_EQ(acquired.error().message(), "Failed to create a symlink filej");
  EXPECT_EQ(acquired.error().message().size(), 32u);

  TempDir dir;
  JournalFileSymlinkLock lock(dir.file("j.log"));
  ASSERT_TRUE(lock.acquire());
  ASSERT_EQ(::unlink(lock.lock_path().c_str()), 0);  // someone else removed it
  auto released = lock.release();
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().message(), "Failed to rename lock file: No such file or directory");
}

}  // namespace
}  // namespace volmera::journal
