#include "volmera/core/warning.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "volmera/core/lock.hpp"

namespace volmera {
namespace {

void to_stderr(std::string text) { write_warning_to_stderr(text); }

std::atomic<WarningSink> g_sink{&to_stderr};

/// The texts reported so far. Never destroyed: a warning may come from a
/// thread that runs while statics are torn down.
struct Reported {
  ProcessMutex mutex;  // guards `texts`; usable in a forked child
  std::unordered_set<std::string> texts;
};

Reported& reported() {
  static auto* set = new Reported();  // intentionally leaked, see above
  return *set;
}

}  // namespace

void write_warning_to_stderr(const std::string& text) {
  const std::string line = "volmera: warning: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void set_warning_sink(WarningSink sink) noexcept {
  g_sink.store(sink != nullptr ? sink : &to_stderr, std::memory_order_release);
}

void warn(std::string text) { g_sink.load(std::memory_order_acquire)(std::move(text)); }

void warn_once(std::string text) {
  {
    Reported& set = reported();
    std::lock_guard lock(set.mutex);
    if (!set.texts.insert(text).second) return;
  }
  warn(std::move(text));
}

}  // namespace volmera
