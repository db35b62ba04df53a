// A fresh directory for the files of one test, removed with everything in it
// when the object goes away.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

namespace volmera::testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// A path inside the directory: `<dir>/<name>`.
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  /// A new file name each call: `<dir>/<stem>-<n>.db`.
  std::string unique_db(const std::string& stem = "storage");

 private:
  std::filesystem::path path_;
  std::atomic<int> counter_{0};
};

}  // namespace volmera::testing_support
