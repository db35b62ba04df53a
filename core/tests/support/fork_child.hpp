// Tests of what a forked child sees: a body run in a child process, bounded so
// that a child that hangs fails the test instead of blocking it, and a lock
// guard held by another thread of the parent while it forks.
//
//   HeldElsewhere holder([&] { return keep(lock.write()); });
//   EXPECT_EQ(in_child([&] { return lock.write() ? "ok" : "refused"; }), "refused");
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <any>
#include <chrono>
#include <expected>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "volmera/core/lock.hpp"

namespace volmera::testing {

/// Runs `body` in a forked child and gives back the text it returned, or
/// "child ended by signal N": an alarm ends a child still running after
/// `limit_seconds`.
inline std::string in_child(const std::function<std::string()>& body, unsigned limit_seconds = 10) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(limit_seconds);
    const std::string text = body();
    const ssize_t written = ::write(out[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
  return text;
}

/// A guard kept in a std::any.
template <class Guard>
std::any keep(std::expected<Guard, LockError> guard) {
  if (!guard) return {};
  return std::make_shared<Guard>(std::move(*guard));
}

/// Another thread holding what `take` gives (a guard, see keep) from
/// construction until destruction, or for `hold` at most when given.
class HeldElsewhere {
 public:
  explicit HeldElsewhere(std::function<std::any()> take, std::optional<std::chrono::milliseconds> hold = std::nullopt)
      : thread_([this, take = std::move(take), hold] {
          std::any guard = take();
          taken_.count_down();
          if (hold) {
            std::this_thread::sleep_for(*hold);
          } else {
            release_.wait();
          }
        }) {
    taken_.wait();
  }
  ~HeldElsewhere() { release_.count_down(); }

 private:
  std::latch taken_{1};
  std::latch release_{1};
  std::jthread thread_;  // declared last: joined before the latches go
};

}  // namespace volmera::testing
