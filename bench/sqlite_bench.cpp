// The SQLite storage: the cost of a refresh that finds nothing new (it must
// not grow with the number of finished trials), the cost of reading one study
// (it must not grow with the number of other studies in the file), and the
// trial loop's throughput on one file from one and from eight processes.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "volmera/storage/sqlite3_storage.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using volmera::Direction;
using volmera::Distribution;
using volmera::Storage;
using volmera::StudyId;

// Unwraps a result, or throws its error text as std::runtime_error. For a void result it returns
// nothing. Failures surface in main's catch.
template <class T>
T must(volmera::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().to_string());
  if constexpr (!std::is_void_v<T>) return *std::move(result);
}

std::unique_ptr<Storage> open_storage(const std::string& path, bool apply_discard) {
  auto storage = volmera::open_sqlite3_storage(path, true, apply_discard);
  // A failed open throws with the error's text. On success, ownership of the storage moves to the
  // caller.
  if (!storage) throw std::runtime_error(storage.error().error.to_string());
  return std::move(*storage);
}

void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  // SQLite allocates the message. It is copied, then released with sqlite3_free; "?" is used when
  // none was given.
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : "?";
    sqlite3_free(message);
    throw std::runtime_error(text);
  }
}

/// Writes `n` finished trials with two parameters each straight into the
/// file: building 20,000 trials through the storage would take minutes.
void fill(const std::string& path, StudyId study, int n) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // One transaction around all inserts, so the n trials cost a single commit.
  exec(db, "BEGIN");
  const std::string x = R"({"attributes":{"high":1.0,"log":false,"low":0.0,"step":null},"name":"FloatDistribution"})";
  const std::string y = R"({"attributes":{"high":9,"log":false,"low":0,"step":1},"name":"IntDistribution"})";
  for (int i = 0; i < n; ++i) {
    exec(db, "INSERT INTO trials (number, study_id, state, datetime_start, datetime_complete) VALUES (" +
                 std::to_string(i) + ", " + std::to_string(study) +
                 ", 'COMPLETE', '2024-01-01 00:00:00.000000', '2024-01-01 00:00:01.000000')");
    // The rowid of the trial just inserted links its value and parameter rows to it.
    const std::string id = std::to_string(sqlite3_last_insert_rowid(db));
    // Trial i gets the value i * 0.5 as objective 0. Every trial gets x = 0.5 and y = 3 with the
    // distribution texts above.
    exec(db, "INSERT INTO trial_values (trial_id, objective, value, value_type) VALUES (" + id + ", 0, " +
                 std::to_string(i * 0.5) + ", 'FINITE')");
    exec(db, "INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) VALUES (" + id +
                 ", 'x', 0.5, '" + x + "'), (" + id + ", 'y', 3, '" + y + "')");
  }
  exec(db, "COMMIT");
  sqlite3_close(db);
}

/// SQLite's file change counter: one more per committed write transaction.
std::uint32_t change_counter(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char bytes[28] = {};
  // A file shorter than 28 bytes leaves the zeros from the initialiser.
  in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  // Bytes 24..27, most significant first; for example, 00 00 01 02 gives 258.
  return (std::uint32_t{bytes[24]} << 24) | (std::uint32_t{bytes[25]} << 16) | (std::uint32_t{bytes[26]} << 8) |
         std::uint32_t{bytes[27]};
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void refresh_table(const std::filesystem::path& dir) {
  std::printf("empty refresh (get_trials with nothing new)\n");
  std::printf("%-10s %-14s %-16s %-18s\n", "trials", "apply_discard", "first read [ms]", "empty refresh [us]");
  // Two sizes times two apply_discard settings make four files, each filled once.
  for (const int n : {1000, 20000}) {
    for (const bool apply_discard : {false, true}) {
      const std::string path = (dir / ("refresh-" + std::to_string(n) + (apply_discard ? "-d" : "") + ".db")).string();
      StudyId study = 0;
      {
        auto writer = open_storage(path, apply_discard);
        study = must(writer->create_new_study("s", {Direction::Minimize}))->study_id;
      }
      fill(path, study, n);
      auto storage = open_storage(path, apply_discard);
      auto start = Clock::now();
      // The first read loads all n trials, and a wrong count aborts. The later reads are the empty
      // refreshes.
      if (must(storage->get_trials(study)).size() != static_cast<std::size_t>(n)) throw std::runtime_error("size");
      const double first_ms = seconds_since(start) * 1e3;
      constexpr int kRounds = 2000;
      start = Clock::now();
      for (int r = 0; r < kRounds; ++r) must(storage->get_trials(study));
      // Mean over 2,000 rounds in microseconds: total seconds * 1e6 / 2000.
      const double refresh_us = seconds_since(start) * 1e6 / kRounds;
      std::printf("%-10d %-14s %-16.1f %-18.1f\n", n, apply_discard ? "yes" : "no", first_ms, refresh_us);
    }
  }
}

/// Adds `n` studies, each with a direction and one label attribute, straight
/// into the file.
void add_studies(const std::string& path, int n) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  exec(db, "BEGIN");
  // Each extra study gets one row in studies, one direction and one system attribute, all inside
  // one transaction.
  for (int i = 0; i < n; ++i) {
    exec(db, "INSERT INTO studies (study_name) VALUES ('other-" + std::to_string(i) + "')");
    const std::string id = std::to_string(sqlite3_last_insert_rowid(db));
    exec(db, "INSERT INTO study_directions (direction, study_id, objective) VALUES ('MINIMIZE', " + id + ", 0)");
    exec(db, "INSERT INTO study_system_attributes (study_id, key, value_json) VALUES (" + id +
                 ", 'category_labels:c:0', 's:a')");
  }
  exec(db, "COMMIT");
  sqlite3_close(db);
}

void get_study_table(const std::filesystem::path& dir) {
  std::printf("\nget_study of one study (what a process does when it first meets a categorical parameter)\n");
  std::printf("%-18s %-16s\n", "studies in file", "get_study [us]");
  for (const int others : {0, 1000}) {
    const std::string path = (dir / ("studies-" + std::to_string(others) + ".db")).string();
    auto storage = open_storage(path, false);
    // The measured study is created first, through the storage. The others are then added by a
    // separate connection while the storage is open.
    const StudyId study = must(storage->create_new_study("s", {Direction::Minimize}))->study_id;
    add_studies(path, others);
    constexpr int kRounds = 500;
    const auto start = Clock::now();
    for (int r = 0; r < kRounds; ++r) must(storage->get_study(study));
    // The printed count includes the measured study, so it is 1 or 1001.
    std::printf("%-18d %-16.1f\n", others + 1, seconds_since(start) * 1e6 / kRounds);
  }
}

/// One worker's loop: create, five parameters, finish.
void trial_loop(Storage& storage, StudyId study, int trials) {
  // Seven storage calls per trial: one create, five parameters with values 0, 0.1, ..., 0.4, and
  // the completing state with value i.
  for (int i = 0; i < trials; ++i) {
    const auto trial_id = must(storage.create_new_trial(study))->trial_id;
    for (int p = 0; p < 5; ++p) {
      must(storage.set_trial_param(trial_id, volmera::str_cat("p", p), Distribution::make_float(0, 1), 0.1 * p));
    }
    must(storage.set_trial_state_values(trial_id, volmera::TrialStateValues::complete({1.0 * i})));
  }
}

void throughput_table(const std::filesystem::path& dir) {
  std::printf("\ntrial loop: create_new_trial, set_trial_param x5, set_trial_state_values\n");
  std::printf("%-10s %-8s %-10s %-12s %-16s\n", "processes", "trials", "time [s]", "trials/s", "commits/trial");
  struct Run {
    int processes;
    int trials_each;
  };
  // One process making 200 trials, then eight making 50 each (400 in all). Each run uses its own
  // file.
  for (const Run run : {Run{1, 200}, Run{8, 50}}) {
    const std::string path = (dir / ("loop-" + std::to_string(run.processes) + ".db")).string();
    StudyId study = 0;
    {
      auto storage = open_storage(path, false);
      study = must(storage->create_new_study("s", {Direction::Minimize}))->study_id;
    }
    // The header counter before the run. Its growth over the run, divided by the trial count,
    // gives commits per trial.
    const std::uint32_t commits_before = change_counter(path);
    int gate[2];
    // A start gate: each child blocks reading the pipe until every write end is closed. Then read
    // returns 0 and the children proceed.
    if (pipe(gate) != 0) throw std::runtime_error("pipe");
    std::vector<pid_t> children;
    for (int p = 0; p < run.processes; ++p) {
      const pid_t pid = fork();
      if (pid == 0) {
        // The child first closes its inherited write end. Otherwise its own copy would keep the
        // pipe open and its read would never end.
        close(gate[1]);
        char c = 0;
        while (read(gate[0], &c, 1) > 0) {
        }
        try {
          auto storage = open_storage(path, false);
          trial_loop(*storage, study, run.trials_each);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "worker failed: %s\n", e.what());
          // _exit ends the child without running exit handlers or flushing the stdio buffers
          // copied from the parent.
          _exit(1);
        }
        _exit(0);
      }
      children.push_back(pid);
    }
    // The clock starts after all children are forked and just before the gate opens, so fork time
    // is not counted.
    const auto start = Clock::now();
    // Once the parent's write end is closed, each child's read returns 0 as soon as that child has
    // closed its own copy.
    close(gate[1]);
    close(gate[0]);
    for (const pid_t pid : children) {
      int status = 0;
      waitpid(pid, &status, 0);
      // Any child that failed or was killed aborts the whole benchmark through main's catch.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("a worker failed");
    }
    const double elapsed = seconds_since(start);
    const int total = run.processes * run.trials_each;
    // For example, a counter that grew by 1,400 over 200 trials gives 7.0 commits per trial.
    const double commits = static_cast<double>(change_counter(path) - commits_before) / total;
    std::printf("%-10d %-8d %-10.2f %-12.1f %-16.1f\n", run.processes, total, elapsed, total / elapsed, commits);
  }
}

}  // namespace

int main() {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("volmera-sqlite-bench-" +
                                                                              std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  int status = 0;
  // The tables run in order. A failure in any one skips the rest, and the directory is removed
  // either way.
  try {
    refresh_table(dir);
    get_study_table(dir);
    throughput_table(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    status = 1;
  }
  std::filesystem::remove_all(dir);
  return status;
}
