// Direct access to an SQLite file for tests: run SQL, read single values and
// whole result sets as text, behind the storage's back.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

namespace volmera::testing_support {

class RawDb {
 public:
  explicit RawDb(const std::string& path);
  ~RawDb();
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  /// Runs a script; throws with SQLite's message on failure.
  void exec(const std::string& sql);
  /// Every row of a query, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql);
  /// The first column of the first row; none when there is no row or it is NULL.
  std::optional<std::string> value(const std::string& sql);
  long long count(const std::string& sql) { return std::stoll(value(sql).value_or("0")); }

 private:
  ::sqlite3* db_ = nullptr;
};

}  // namespace volmera::testing_support
