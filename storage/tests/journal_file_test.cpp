// The journal file backend: incremental reads, the offset index, torn and bad
// lines, and the symbolic-link lock with its stale-lock breaking.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

TEST(JournalFileLockTest, StaleLinkIsBrokenWithAWarning) {
  TempDir dir;
  const std::string path = dir.file("j.log");
  auto backend = make_backend(path);
  const std::string lock = path + ".lock";
  ASSERT_EQ(::symlink(path.c_str(), lock.c_str()), 0);
  const timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(backend->append_logs({JournalLog{7, "w", {{"n", "0"}}}}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("removed the stale journal lock " + lock), std::string::npos) << err;
  EXPECT_EQ(slurp(path), line(0));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(lock)));
  // Nothing is left beside the journal.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(JournalFileLockTest, AStaleLinkThatCannotBeBrokenIsWaitedForInterruptibly) {
  // The stale link cannot be moved aside: another user's link in a sticky
  // directory. The writer keeps waiting as for a live link, polling for an
  // interrupt, instead of spinning on the broken break.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  const std::string sticky = dir.file("sticky");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(sticky.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  const std::string path = sticky + "/j.log";
  JournalFileSymlinkLock lock(path, std::chrono::nanoseconds(1));
  ASSERT_EQ(::symlink(path.c_str(), lock.lock_path().c_str()), 0);  // root's link
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(30);  // a spinning writer is killed instead of hanging the suite
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    set_journal_wait_interrupt([] { return true; });
    auto acquired = lock.acquire();
    ::_exit(!acquired && acquired.error().message() == "Interrupted while waiting for the journal lock" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the writer spun until it was killed";
  EXPECT_EQ(WEXITSTATUS(status), 0);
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
