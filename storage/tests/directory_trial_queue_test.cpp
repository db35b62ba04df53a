// The directory trial queue against the files it leaves: its layout, the
// entry names, names placed by hand, and its failures.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/error_matchers.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"
#include "volmera/storage/directory_trial_queue.hpp"

namespace volmera {
namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::TempDir;

// Turns a failed open into a thrown runtime_error that carries the error text, so setup stops at
// once instead of dereferencing an empty result. The opened queue is then moved out to the caller.
std::unique_ptr<DirectoryTrialQueue> must_open(const std::string& base) {
  auto queue = DirectoryTrialQueue::open(base);
  if (!queue) throw std::runtime_error(queue.error().to_string());
  return std::move(*queue);
}

// Lists only the direct entries of `dir` and sorts them by bytes. Checks such as `entries[0]` or
// comparisons of size therefore do not depend on the order in which the directory is read.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// O_CREAT without O_TRUNC leaves an existing file's bytes alone, and the 0644 mode is still
// reduced by the umask. An ASSERT inside a void helper returns only from this helper, so the
// calling test goes on after a failure.
void touch(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

// The temporary stream truncates the file, writes the bytes and closes before the statement ends.
// Later reads of the file therefore see the full contents.
void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path) << bytes; }

/// Every entry of `dir` with its bytes, or for a link the path it names.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> files;
  // `is_symlink` does not follow the link, so a link is recorded by the text of its target.
  // Comparing two snapshots then catches both a rewritten file body and a link that was
  // retargeted.
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename().string()] =
        entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string() : read_bytes(entry.path().string());
  }
  return files;
}

// Every queue failure is checked for kind, message and the same directory_queue source string.
// Each test therefore passes only the kind and the message.
template <class T>
::testing::AssertionResult fails_with(const Result<T>& result, ErrorKind kind, std::string_view message) {
  return testing::has_error_in(result, kind, message, "volmera_storage/src/directory_queue");
}

// Opening creates the missing parents "a" and "b" as well as both queue folders. Reopening must
// keep the entry added before, so the count in "pending" is still 1 after the second open.
TEST(DirectoryTrialQueueTest, OpeningMakesTheLayoutAndKeepsAnExistingOne) {
  TempDir dir;
  const fs::path base = dir.path() / "a" / "b";
  auto queue = must_open(base.string());
  EXPECT_TRUE(fs::is_directory(base / "pending"));
  EXPECT_TRUE(fs::is_directory(base / "processing"));
  EXPECT_EQ(queue->pending(), base / "pending");
  ASSERT_TRUE(queue->enqueue(1).has_value());
  must_open(base.string() + "/");  // a trailing separator names the same place
  EXPECT_EQ(names_in(base / "pending").size(), 1u);
}

TEST(DirectoryTrialQueueTest, FoldersAndEntriesGetTheirBitsLessTheUmask) {
  TempDir dir;
  // Each umask gets its own tree, since `str_cat` makes a folder name from the mask. With 022 the
  // folders should be 0755 and the entries 0644. With 077 they should be 0700 and 0600.
  for (const mode_t umask : {022, 077}) {
    SCOPED_TRACE(umask);
    const fs::path base = dir.path() / str_cat("u", umask) / "queue";
    // The umask applies to the whole process, so it is restored before any ASSERT can return
    // early. That is why the outcome is kept in `enqueued` and asserted only after the restore.
    const mode_t saved = ::umask(umask);
    auto queue = DirectoryTrialQueue::open(base.string());
    const bool enqueued = queue && (*queue)->enqueue(1).has_value();
    ::umask(saved);
    ASSERT_TRUE(enqueued);
    const auto mode = [](const fs::path& path) {
      struct stat st {};
      // Masking with 07777 keeps the permission bits plus the setuid, setgid and sticky bits. A
      // failed stat yields ~0u, which can never equal an expected mode, so a missing path fails
      // the check.
      return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : ~0u;
    };
    // `base.parent_path()` is the per-umask folder that open creates along the way. It must get
    // the same umask-reduced bits as the queue's own folders.
    for (const fs::path& folder : {base.parent_path(), base, base / "pending", base / "processing"}) {
      EXPECT_EQ(mode(folder), 0777 & ~umask) << folder;
    }
    const std::vector<std::string> entries = names_in(base / "pending");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(mode(base / "pending" / entries[0]), 0666 & ~umask);
  }
}

TEST(DirectoryTrialQueueTest, EntryNamesCarryTimeCounterAndId) {
  EXPECT_EQ(DirectoryTrialQueue::entry_name(255, 1, 42),
            std::string(30, '0') + "ff_" + std::string(15, '0') + "1_0000000042");
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  // At their largest values the three fields still fill exactly 32, 16 and 10 characters: an
  // all-ones 128-bit time, an all-ones 64-bit counter, and 4294967295 as the id.
  EXPECT_EQ(DirectoryTrialQueue::entry_name(max, ~0ULL, 4294967295u),
            std::string(32, 'f') + "_" + std::string(16, 'f') + "_4294967295");

  TempDir dir;
  auto queue = must_open(dir.file("q"));
  ASSERT_TRUE(queue->enqueue(3).has_value());
  ASSERT_TRUE(queue->enqueue(3).has_value());
  const auto names = names_in(queue->pending());
  ASSERT_EQ(names.size(), 2u);  // one id twice: two names, by the counter
  for (const std::string& name : names) {
    EXPECT_EQ(name.size(), 60u);
    EXPECT_TRUE(name.ends_with("_0000000003")) << name;
  }
}

// Only the field after the second underscore is read. A leading '+' and leading zeros are
// accepted, and reading stops at a following '_'. A value above 4294967295, a sign alone, a '-', a
// space, an empty field or fewer than two underscores yields no id.
TEST(DirectoryTrialQueueTest, TrialIdOfAName) {
  struct Case {
    std::string name;
    std::optional<TrialId> id;
  };
  const std::vector<Case> cases = {
      {"x_y_12", 12},
      {"x_y_+12", 12},
      {"x_y_0012_z", 12},
      {"x_y_4294967295", 4294967295u},
      {"x_y_4294967296", std::nullopt},
      {"x_y_99999999999999999999", std::nullopt},
      {"x_y_-1", std::nullopt},
      {"x_y_", std::nullopt},
      {"x_y_+", std::nullopt},
      {"x_y_ 1", std::nullopt},
      {"x_12", std::nullopt},
      {"abc", std::nullopt},
      {"x_\xff_12", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DirectoryTrialQueue::trial_id_of(c.name), c.id);
  }
}

// The enqueued name starts with hex digits, so it comes out first. After it come "abc" and then
// "x_y_12", in byte order. A name that cannot be parsed is still moved to "processing" before its
// error is returned. It is reported once and never seen again, which leaves three files there.
TEST(DirectoryTrialQueueTest, NamesPlacedByHandSortByBytesAndBadOnesAreClaimedOnce) {
  TempDir dir;
  auto queue = must_open(dir.file("q"));
  ASSERT_TRUE(queue->enqueue(3).has_value());
  touch(queue->pending() / "x_y_12");  // 'x' sorts after every hex digit
  touch(queue->pending() / "abc");
  EXPECT_EQ(queue->dequeue().value(), 3u);
  EXPECT_TRUE(fails_with(queue->dequeue(), ErrorKind::Unexpected, "Invalid trial queue filename: \"abc\""));
  EXPECT_EQ(queue->dequeue().value(), 12u);
  EXPECT_TRUE(fails_with(queue->dequeue(), ErrorKind::TrialQueueEmpty, ""));
  EXPECT_TRUE(names_in(queue->pending()).empty());
  EXPECT_EQ(names_in(queue->processing()).size(), 3u);
}

TEST(DirectoryTrialQueueTest, InvalidNamesAreQuotedUnambiguously) {
  TempDir dir;
  auto queue = must_open(dir.file("q"));
  touch(queue->pending() / "a\"b\\c\nd\x01\xff");
  EXPECT_TRUE(fails_with(queue->dequeue(), ErrorKind::Unexpected,
                         "Invalid trial queue filename: \"a\\\"b\\\\c\\nd\\u{1}\\xff\""));
}

// An empty "pending" is reported as TrialQueueEmpty without creating "processing" again. Emptiness
// is decided before "processing" is touched.
TEST(DirectoryTrialQueueTest, EmptyPendingLeavesProcessingAlone) {
  TempDir dir;
  auto queue = must_open(dir.file("q"));
  fs::remove(queue->processing());
  EXPECT_TRUE(fails_with(queue->dequeue(), ErrorKind::TrialQueueEmpty, ""));
  EXPECT_FALSE(fs::exists(queue->processing()));
}

TEST(DirectoryTrialQueueTest, FailuresNameTheStepAndLoseNoEntry) {
  TempDir dir;
  auto queue = must_open(dir.file("q"));
  ASSERT_TRUE(queue->enqueue(8).has_value());
  // Without "processing" the rename fails with ENOENT while the entry is
  // still there: a failure, not an empty queue.
  fs::remove(queue->processing());
  EXPECT_TRUE(fails_with(queue->dequeue(), ErrorKind::StorageError,
                         "Failed to move trial file: No such file or directory"));
  EXPECT_EQ(names_in(queue->pending()).size(), 1u);
  fs::create_directory(queue->processing());
  EXPECT_EQ(queue->dequeue().value(), 8u);

  // Once "pending" is gone, dequeue and enqueue fail with different step names, and each message
  // ends with the system error text.
  fs::remove_all(queue->pending());
  EXPECT_TRUE(fails_with(queue->dequeue(), ErrorKind::StorageError,
                         "Failed to read pending directory: No such file or directory"));
  EXPECT_TRUE(fails_with(queue->enqueue(1), ErrorKind::StorageError,
                         "Failed to create trial file: No such file or directory"));
}

// A link in place of "pending" or "processing", made before the queue is
// opened or after, fails the step that meets it: no file outside the queue
// is claimed, created or overwritten, and the entry that was waiting is
// still there once the directories are back.
TEST(DirectoryTrialQueueTest, LinksInPlaceOfItsDirectoriesAreRefusedAndTouchNothingOutside) {
  // Each case places a link to "outside" at one of the queue folders and gives the message prefix
  // expected from each step. The text `refusal` is appended to every prefix.
  struct Case {
    std::string linked;
    bool before_open;
    std::string open_error;  // the rest is not reached when this is set
    std::string dequeue_error;
    std::string enqueue_error;  // empty: the enqueue succeeds
  };
  // When the link is placed after opening, a linked "pending" breaks both steps. A linked
  // "processing" breaks only dequeue, because enqueue writes only into "pending".
  const std::vector<Case> cases = {
      {"pending", true, "Failed to create pending directory: ", "", ""},
      {"processing", true, "Failed to create processing directory: ", "", ""},
      {"pending", false, "", "Failed to read pending directory: ", "Failed to create trial file: "},
      {"processing", false, "", "Failed to move trial file: ", ""},
  };
  // Id 7 with time 1 is also written as a file in "outside". If a link were followed, a file would
  // be there to claim or overwrite, and the `contents` snapshots would show it.
  const std::string entry = DirectoryTrialQueue::entry_name(1, 0, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linked + (c.before_open ? " linked before opening" : " linked after opening"));
    TempDir dir;
    const fs::path base = dir.path() / "q";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    write_file(outside / entry, "an outside file that has an entry's name");
    write_file(outside / "other", "another outside file");
    const fs::path linked = base / c.linked;
    const std::string refusal = "\"" + linked.string() + "\" is a symbolic link, not a directory";
    std::unique_ptr<DirectoryTrialQueue> queue;
    if (c.before_open) {
      fs::create_directories(base);
    } else {
      queue = must_open(base.string());
      touch(base / "pending" / entry);
      fs::rename(linked, base / "real");
    }
    fs::create_directory_symlink(outside, linked);
    const auto outside_before = contents(outside);

    if (c.before_open) {
      // When the link exists before opening, open itself refuses it. No queue object is made, so
      // the rest of the case is skipped.
      EXPECT_TRUE(fails_with(DirectoryTrialQueue::open(base.string()), ErrorKind::StorageError, c.open_error + refusal));
      EXPECT_EQ(contents(outside), outside_before);
      continue;
    }
    EXPECT_TRUE(fails_with(queue->dequeue(), ErrorKind::StorageError, c.dequeue_error + refusal));
    if (c.enqueue_error.empty()) {
      EXPECT_TRUE(queue->enqueue(8).has_value());
    } else {
      EXPECT_TRUE(fails_with(queue->enqueue(8), ErrorKind::StorageError, c.enqueue_error + refusal));
    }
    EXPECT_EQ(contents(outside), outside_before);
    fs::remove(linked);
    fs::rename(base / "real", linked);
    // The waiting entry has survived the refused steps. The test expects its time 1 to sort ahead
    // of any entry added by `enqueue(8)`, so id 7 comes out first.
    EXPECT_EQ(queue->dequeue().value(), 7u);
  }
}

// Renames move names: an entry that is a link arrives in "processing" as
// the same link, and a link there of the same name is replaced, not followed.
TEST(DirectoryTrialQueueTest, EntriesThatAreLinksAreMovedWithoutFollowingThem) {
  TempDir dir;
  auto queue = must_open(dir.file("q"));
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "target", "what the entry points to");
  write_file(outside / "victim", "what a claimed name points to");
  const std::string entry = DirectoryTrialQueue::entry_name(1, 0, 7);
  fs::create_symlink(outside / "target", queue->pending() / entry);
  // A link with the entry's name already sits in "processing" and points at "victim". The rename
  // must replace this link rather than write through it.
  fs::create_symlink(outside / "victim", queue->processing() / entry);
  const auto outside_before = contents(outside);
  EXPECT_EQ(queue->dequeue().value(), 7u);
  // After the move, "processing" holds only the moved link, which still names "target". The link
  // to "victim" has been replaced.
  EXPECT_EQ(contents(queue->processing()),
            (std::map<std::string, std::string>{{entry, "-> " + (outside / "target").string()}}));
  EXPECT_EQ(contents(outside), outside_before);
}

TEST(DirectoryTrialQueueTest, OpeningFailuresNameTheDirectory) {
  TempDir dir;
  touch(dir.path() / "file");
  fs::create_directories(dir.path() / "half" / "pending");
  touch(dir.path() / "half" / "processing");
  struct Case {
    std::string base;
    std::string message;
  };
  const std::vector<Case> cases = {
      {dir.file("file"), "Failed to create pending directory: Not a directory"},
      {dir.file("half"), "Failed to create processing directory: Not a directory"},
      {dir.file("q") + std::string(1, '\0') + "x", "Failed to create pending directory: the path holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_TRUE(fails_with(DirectoryTrialQueue::open(c.base), ErrorKind::StorageError, c.message));
  }
  EXPECT_FALSE(fs::exists(dir.path() / "q"));
}

}  // namespace
}  // namespace volmera
