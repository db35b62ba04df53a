// A child forked while a thread of its parent is inside SQLite on a file,
// holding SQLite's own mutex for that file: opening that file again in the
// child is refused at once instead of waiting for a mutex whose holder is
// gone, and other files open as usual.
//
// SQLite's mutexes cannot be reached from outside, so this executable wraps
// SQLite's default mutex methods before SQLite starts (which must be its first
// use of SQLite: each tests/*_test.cpp is an executable of its own). The
// wrapper tells which of them an operation on a file enters, and stops a
// thread while it holds one of those.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fork_child.hpp"
#include "support/temp_dir.hpp"
#include "volmera/storage/sqlite3_storage.hpp"

namespace volmera {
namespace {

using testing_support::TempDir;

// The wrapper's state. It runs inside SQLite, in forked children too, so it
// takes no lock a thread of the parent could have held.
sqlite3_mutex_methods g_default{};
thread_local std::vector<::sqlite3_mutex*>* t_entered = nullptr;  // when set, this thread's enters are recorded
thread_local bool t_stop_in_file_mutex = false;                  // stop once at an enter of g_file_mutexes
std::vector<::sqlite3_mutex*> g_file_mutexes;  // written only while no other thread uses SQLite
std::latch* g_stopped = nullptr;               // counted down by the stopped thread
std::latch* g_resume = nullptr;                // which it then waits for

void enter(::sqlite3_mutex* mutex) {
  g_default.xMutexEnter(mutex);
  if (t_entered != nullptr) t_entered->push_back(mutex);
  if (t_stop_in_file_mutex && std::ranges::find(g_file_mutexes, mutex) != g_file_mutexes.end()) {
    t_stop_in_file_mutex = false;
    g_stopped->count_down();
    g_resume->wait();
  }
}

bool install_wrapper() {
  static const bool installed = [] {
    // SQLite fills in its default methods when it first starts, and keeps
    // them through a shutdown.
    if (::sqlite3_initialize() != SQLITE_OK || ::sqlite3_shutdown() != SQLITE_OK) return false;
    if (::sqlite3_config(SQLITE_CONFIG_GETMUTEX, &g_default) != SQLITE_OK || g_default.xMutexEnter == nullptr) {
      return false;
    }
    sqlite3_mutex_methods wrapped = g_default;
    wrapped.xMutexEnter = &enter;
    return ::sqlite3_config(SQLITE_CONFIG_MUTEX, &wrapped) == SQLITE_OK && ::sqlite3_initialize() == SQLITE_OK;
  }();
  return installed;
}

/// The mutexes that SQLite made for itself (its static ones left out) which
/// `operation` enters in this thread.
std::vector<::sqlite3_mutex*> own_mutexes_entered(const std::function<void()>& operation) {
  std::vector<::sqlite3_mutex*> entered;
  t_entered = &entered;
  operation();
  t_entered = nullptr;
  std::set<::sqlite3_mutex*> statics;
  for (int id = SQLITE_MUTEX_STATIC_MAIN; id <= SQLITE_MUTEX_STATIC_VFS3; ++id) statics.insert(::sqlite3_mutex_alloc(id));
  std::erase_if(entered, [&statics](::sqlite3_mutex* m) { return statics.contains(m); });
  std::ranges::sort(entered);
  entered.erase(std::unique(entered.begin(), entered.end()), entered.end());
  return entered;
}

constexpr int kChildren = 100;
constexpr const char* kInUse =
    "another thread was using this file when this process forked, and SQLite cannot lock it again in this "
    "process: open it in a process started afresh, or forked while no thread used it";
constexpr const char* kMayBeInUse =
    "another thread was using an SQLite file when this process forked, and which file this name opens cannot be "
    "told before SQLite opens it: open it in a process started afresh, or forked while no thread used SQLite";

struct Case {
  const char* name;
  bool held_file;  // the child opens the file the stopped thread is inside, else another one
  std::string (*name_of)(const std::string& path);
  const char* refusal;  // null: the child opens the file
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SQLite3ForkMutexTest : public ::testing::TestWithParam<Case> {};

TEST_P(SQLite3ForkMutexTest, ChildOfAThreadHoldingAFilesMutexRefusesThatFileAtOnce) {
  ASSERT_TRUE(install_wrapper()) << "SQLite had started before the wrapper";
  const Case& c = GetParam();
  TempDir dir;
  const std::string held = dir.file("held.db");
  const std::string other = dir.file("other.db");
  ASSERT_TRUE(open_sqlite3_storage(held));
  ASSERT_TRUE(open_sqlite3_storage(other));
  auto backend = SQLite3Storage::new_with_option(held, false);
  ASSERT_TRUE(backend) << backend.error().to_string();
  g_file_mutexes = own_mutexes_entered([&] { ASSERT_TRUE((*backend)->get_studies()); });
  ASSERT_FALSE(g_file_mutexes.empty()) << "a read of the file entered none of SQLite's own mutexes";

  std::latch stopped{1};
  std::latch resume{1};
  g_stopped = &stopped;
  g_resume = &resume;
  bool read = false;
  {
    std::jthread user([&] {
      t_stop_in_file_mutex = true;
      read = (*backend)->get_studies().has_value();
    });
    struct Resume {
      std::latch& latch;
      ~Resume() { latch.count_down(); }
    } resume_on_exit{resume};
    stopped.wait();

    const std::string path = c.name_of(c.held_file ? held : other);
    const std::string expected = c.refusal != nullptr ? "Failed to open " + path + ": " + c.refusal : "opened";
    for (int child = 0; child < kChildren; ++child) {
      const std::string seen = testing::in_child(
          [&path] {
            auto opened = open_sqlite3_storage(path);
            return opened ? std::string("opened") : opened.error().error.message();
          },
          /*limit_seconds=*/1);
      ASSERT_EQ(seen, expected) << "child " << child;
    }
  }
  EXPECT_TRUE(read);
}

std::string as_path(const std::string& path) { return path; }
std::string as_uri(const std::string& path) { return "file:" + path; }
// With an authority, a query SQLite reads, and the dot of ".db" escaped.
std::string as_escaped_uri(const std::string& path) {
  return "file://localhost" + path.substr(0, path.size() - 3) + "%2Edb?mode=rw&cache=private";
}
// SQLite's default VFS named: which file that opens is not told apart here.
std::string as_uri_naming_a_vfs(const std::string& path) { return "file:" + path + "?vfs=unix"; }

INSTANTIATE_TEST_SUITE_P(Names, SQLite3ForkMutexTest,
                         ::testing::Values(Case{"Path", true, &as_path, kInUse},
                                           Case{"Uri", true, &as_uri, kInUse},
                                           Case{"EscapedUri", true, &as_escaped_uri, kInUse},
                                           Case{"UriNamingAVfs", true, &as_uri_naming_a_vfs, kMayBeInUse},
                                           Case{"OtherPath", false, &as_path, nullptr},
                                           Case{"OtherUri", false, &as_uri, nullptr},
                                           Case{"OtherEscapedUri", false, &as_escaped_uri, nullptr}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace volmera
