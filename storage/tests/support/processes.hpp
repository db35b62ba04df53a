// Child processes for tests of several processes on one file: a start gate
// (the process counterpart of a barrier), running a body in a child, and
// waiting for it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace volmera::testing_support {

/// Children wait on a pipe until the parent closes it, so that they start
/// their work together.
class StartGate {
 public:
  StartGate();
  ~StartGate();
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;

  void wait_in_child();
  void open_in_parent() { close_end(1); }

 private:
  void close_end(int end);
  int fds_[2] = {-1, -1};
};

/// Runs `body` in a child process once the gate opens; the child's exit
/// status is 0 when the body returns an empty text, else 1 after printing
/// the text.
pid_t spawn(StartGate& gate, const std::function<std::string()>& body);

/// The raw status of the child, as waitpid gives it.
int wait_status(pid_t pid);

}  // namespace volmera::testing_support
