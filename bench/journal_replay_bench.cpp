// The journal storage: a cold replay of a 100,000-record journal (its time
// and the line parser's MB/s beside nlohmann-json parsing the same lines),
// and the cost of a sync that finds nothing new, which must not grow with the
// journal.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_util.hpp"
#include "volmera/core/float_format.hpp"
#include "volmera/storage/journal_storage.hpp"

namespace {

using namespace volmera;
using namespace volmera::journal;
using bench::check;
using bench::Clock;

// Elapsed seconds on the steady clock, which does not jump when the system time is changed, so
// differences never go negative.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

/// A realistic mix, written as a writer of the format would: studies with
/// attributes, trials with 10 parameters (floats, a log float, integers, a
/// categorical), a user attribute, intermediate values and a final state.
std::string make_journal(std::size_t n_records) {
  std::vector<JournalLog> logs;
  const std::string worker = "1700000000000000000-4242-ThreadId(1)";
  // Fixed seed 7 makes the parameter and objective values repeat from run to run, but the
  // datetimes from now_aware_utc do not.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Ten parameters, so each trial writes ten parameter records. Only the categorical entry gets
  // the three labels below when its distribution is serialised.
  const std::vector<std::pair<std::string, Distribution>> space = {
      {"x0", Distribution::make_float(-5, 5)},          {"x1", Distribution::make_float(-5, 5)},
      {"x2", Distribution::make_float(0, 1)},           {"lr", Distribution::make_float(1e-5, 1e-1, {}, true)},
      {"n", Distribution::make_int(1, 64)},             {"m", Distribution::make_int(0, 20, 2)},
      {"d", Distribution::make_float(0, 1, 0.1)},       {"k", Distribution::make_int(1, 1024, 1, true)},
      {"y", Distribution::make_float(-100, 100)},       {"c", Distribution::make_categorical(3)}};
  const std::vector<CategoryLabel> labels = {CategoryLabel::of_string("adam"), CategoryLabel::of_string("sgd"),
                                             CategoryLabel::of_string("rmsprop")};
  std::uint32_t trial_id = 0;
  std::uint32_t study_id = 0;
  // Each study adds 2 records and each trial adds 14: a start, 10 parameters, then three more. A
  // full study of 1,000 trials is therefore 14,002 records. For 100,000 records, seven full
  // studies make 98,014. Study 7 then gets its 2 records and 142 trials, the last starting at
  // record 99,990 and ending at 100,004.
  while (logs.size() < n_records) {
    logs.push_back({0, worker, {{"study_name", raw_string(str_cat("study-", study_id))}, {"directions", "[1]"}}});
    logs.push_back({2, worker,
                    {{"study_id", std::to_string(study_id)},
                     {"user_attr", R"({"volmera":null})"},
                     {"user_attr_str", raw_string_object({{"owner", "bench"}, {"purpose", "replay"}})}}});
    // The size test runs only before a trial starts, so the last trial can overshoot the target.
    // trial_id keeps counting across studies, so study 1 begins at trial 1000.
    for (int t = 0; t < 1000 && logs.size() < n_records; ++t, ++trial_id) {
      logs.push_back({4, worker, {{"study_id", std::to_string(study_id)}, {"datetime_start", raw_string(now_aware_utc())}}});
      for (const auto& [name, dist] : space) {
        const auto text = check(journal::distribution_to_json(
            dist, dist.as_categorical() ? std::optional(labels) : std::nullopt));
        logs.push_back({5, worker,
                        {{"trial_id", std::to_string(trial_id)},
                         {"param_name", raw_string(name)},
                         {"param_value_internal", value_to_json(dist.as_categorical() ? 1.0 : unit(rng))},
                         {"distribution", raw_string(text)}}});
      }
      logs.push_back({7, worker, {{"trial_id", std::to_string(trial_id)}, {"step", "0"}, {"intermediate_value", value_to_json(unit(rng))}}});
      logs.push_back({8, worker,
                      {{"trial_id", std::to_string(trial_id)},
                       {"user_attr", R"({"volmera":null})"},
                       {"user_attr_str", raw_string_object({{"host", "node-1"}})}}});
      logs.push_back({6, worker,
                      {{"trial_id", std::to_string(trial_id)},
                       {"state", "1"},
                       {"values", raw_float_array({unit(rng)})},
                       {"datetime_complete", raw_string(now_aware_utc())}}});
    }
    ++study_id;
  }
  // Trims the overshoot. In the 100,000 case the last 4 records are cut, which leaves the final
  // trial with its start and 9 of its 10 parameters but no final state.
  logs.resize(n_records);
  return encode_logs(logs);
}

std::string write_journal(const std::filesystem::path& dir, std::size_t n_records) {
  const std::string path = (dir / str_cat("replay-", n_records, ".log")).string();
  // The temporary stream is destroyed at the end of this statement. That flushes and closes the
  // file before the path is returned and read back.
  std::ofstream(path, std::ios::binary) << make_journal(n_records);
  return path;
}

// Builds the storage over the file; main times this whole call as the cold replay. Any error ends
// the benchmark.
std::unique_ptr<JournalStorage> open(const std::string& path) {
  auto backend = check(JournalFileBackend::create(path));
  return check(JournalStorage::new_with_options(std::move(backend), false));
}

/// Median time of a sync that finds nothing new, in microseconds.
double empty_sync_us(JournalStorage& storage) {
  std::vector<double> times;
  // 2001 samples, so after nth_element the element at index 1000 has 1000 on each side: the exact
  // median.
  for (int i = 0; i < 2001; ++i) {
    const auto start = Clock::now();
    check(storage.sync_with_backend());
    times.push_back(seconds_since(start) * 1e6);
  }
  std::nth_element(times.begin(), times.begin() + 1000, times.end());
  return times[1000];
}

}  // namespace

int main() {
  // The process id in the directory name keeps two concurrent runs from sharing files.
  const auto dir = std::filesystem::temp_directory_path() / str_cat("volmera-journal-bench-", ::getpid());
  std::filesystem::create_directories(dir);
  constexpr std::size_t kRecords = 100'000;
  const std::string path = write_journal(dir, kRecords);
  const double mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;

  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  // getline drops the newline, so it is put back to give each parser the line exactly as stored.
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");

  // Parsing alone, best of 3: our line reader (raw field texts kept) and
  // nlohmann-json building a tree of each line.
  double ours = 1e9;
  double tree = 1e9;
  for (int rep = 0; rep < 3; ++rep) {
    auto start = Clock::now();
    for (const std::string& line : lines) check(decode_log_line(line));
    ours = std::min(ours, seconds_since(start));
    start = Clock::now();
    std::size_t members = 0;
    for (const std::string& line : lines) members += nlohmann::json::parse(line).size();
    tree = std::min(tree, seconds_since(start));
    // The member count is read afterwards so the tree results are used. If every parsed line were
    // empty, the run ends with status 1.
    if (members == 0) return 1;
  }

  double cold = 1e9;
  std::unique_ptr<JournalStorage> storage;
  // Three cold opens, keeping the fastest time. The last storage opened stays alive for the study
  // query and the large empty-sync measure.
  for (int rep = 0; rep < 3; ++rep) {
    const auto start = Clock::now();
    storage = open(path);
    cold = std::min(cold, seconds_since(start));
  }
  // The last study's id is taken as the number of studies minus one; for example, eight studies
  // give id 7.
  const StudyId last = static_cast<StudyId>(check(storage->get_studies()).size() - 1);
  std::printf("journal of %zu records, %.1f MB, %zu trials in the last study\n", kRecords, mb,
              check(storage->get_trials(last)).size());
  std::printf("%-44s %12s %12s\n", "measure", "time", "rate");
  std::printf("%-44s %10.3f s %9.0f MB/s   (goal <= 0.5 s)\n", "cold replay (JournalFileStorage constructor)", cold,
              mb / cold);
  std::printf("%-44s %10.3f s %9.0f MB/s\n", "line reader alone (decode_log_line)", ours, mb / ours);
  std::printf("%-44s %10.3f s %9.0f MB/s\n", "nlohmann::json::parse of the same lines", tree, mb / tree);

  // A second journal of 1,000 records from the same generator serves as the baseline for the
  // empty-sync ratio.
  const std::string small_path = write_journal(dir, 1'000);
  auto small = open(small_path);
  const double small_us = empty_sync_us(*small);
  const double large_us = empty_sync_us(*storage);
  std::printf("%-44s %10.1f us\n", "empty sync at 1,000 records", small_us);
  // A ratio near 1 means a sync that finds nothing costs the same at 1,000 records as at 100,000.
  std::printf("%-44s %10.1f us   (ratio %.2f, goal ~1)\n", "empty sync at 100,000 records", large_us,
              large_us / small_us);
  std::filesystem::remove_all(dir);
  return 0;
}
