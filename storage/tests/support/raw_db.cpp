/*
 * Wraps one SQLite connection: exec runs whole scripts, rows steps a prepared statement and turns
 * each column into text, and value and count build on rows. Every failure becomes a runtime_error
 * carrying SQLite's message and the SQL text.
 */
#include "support/raw_db.hpp"

#include <stdexcept>

namespace volmera::testing_support {

RawDb::RawDb(const std::string& path) {
  if (::sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error(::sqlite3_errmsg(db_));
  ::sqlite3_busy_timeout(db_, 5000);
}

RawDb::~RawDb() { ::sqlite3_close(db_); }

void RawDb::exec(const std::string& sql) {
  char* message = nullptr;
  if (::sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // message can stay null on failure, hence the fallback; once copied, it is freed with
    // sqlite3_free.
    std::string text = message != nullptr ? message : "sqlite3_exec failed";
    ::sqlite3_free(message);
    throw std::runtime_error(text + " in: " + sql);
  }
}

std::vector<std::vector<std::string>> RawDb::rows(const std::string& sql) {
  ::sqlite3_stmt* stmt = nullptr;
  if (::sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string(::sqlite3_errmsg(db_)) + " in: " + sql);
  }
  std::vector<std::vector<std::string>> out;
  int rc = SQLITE_OK;
  while ((rc = ::sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < ::sqlite3_column_count(stmt); ++i) {
      const auto* text = reinterpret_cast<const char*>(::sqlite3_column_text(stmt, i));
      // SQLite gives a null pointer as the text of a NULL column, so the type is checked first and
      // the word "NULL" stored instead.
      row.emplace_back(::sqlite3_column_type(stmt, i) == SQLITE_NULL ? "NULL" : std::string(text));
    }
    out.push_back(std::move(row));
  }
  ::sqlite3_finalize(stmt);
  // The loop stops on any code other than SQLITE_ROW; only SQLITE_DONE means every row was read,
  // and any other code throws after the statement has been finalized.
  if (rc != SQLITE_DONE) throw std::runtime_error(std::string(::sqlite3_errmsg(db_)) + " in: " + sql);
  return out;
}

std::optional<std::string> RawDb::value(const std::string& sql) {
  auto all = rows(sql);
  // For "SELECT NULL", rows gives [["NULL"]] and the result is none; a query with no rows also
  // gives none, so count reads "0".
  if (all.empty() || all[0].empty() || all[0][0] == "NULL") return std::nullopt;
  return all[0][0];
}

}  // namespace volmera::testing_support
