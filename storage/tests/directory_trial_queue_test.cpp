// The directory trial queue against the files it leaves: its layout, the
// entry names, names placed by hand, and its failures.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/error_matchers.hpp"
#include "support/temp_dir.hpp"
#include "volmera/storage/directory_trial_queue.hpp"

namespace volmera {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

std::unique_ptr<DirectoryTrialQueue> must_open(const std::string& base) {
  auto queue = DirectoryTrialQueue::open(base);
  if (!queue) throw std::runtime_error(queue.error().to_string());
  return std::move(*queue);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void touch(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

template <class T>
::testing::AssertionResult fails_with(const Result<T>& result, ErrorKind kind, std::string_view message) {
  return testing::has_error_in(result, kind, message, "volmera_storage/src/directory_queue");
}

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

TEST(DirectoryTrialQueueTest, EntryNamesCarryTimeCounterAndId) {
  EXPECT_EQ(DirectoryTrialQueue::entry_name(255, 1, 42),
            std::string(30, '0') + "ff_" + std::string(15, '0') + "1_0000000042");
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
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

  fs::remove_all(queue->pending());
  EXPECT_TRUE(fails_with(queue->dequeue(), ErrorKind::StorageError,
                         "Failed to read pending directory: No such file or directory"));
  EXPECT_TRUE(fails_with(queue->enqueue(1), ErrorKind::StorageError,
                         "Failed to create trial file: No such file or directory"));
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
