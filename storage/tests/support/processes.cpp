/*
 * Forks test children that block on a shared pipe, run a body and exit with 0 or 1, while the
 * parent opens the gate and collects each raw status. The gate must be built before spawn so each
 * child inherits both pipe ends.
 */
#include "support/processes.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <stdexcept>

namespace volmera::testing_support {

StartGate::StartGate() {
  if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
}

StartGate::~StartGate() {
  close_end(0);
  close_end(1);
}

void StartGate::wait_in_child() {
  // The child drops its inherited write end first; while it holds one, read can never see end of
  // file.
  close_end(1);
  char c = 0;
  // read returns 0 only once every write end is closed, that is, after open_in_parent and the
  // close above.
  while (::read(fds_[0], &c, 1) > 0) {
  }
  close_end(0);
}

void StartGate::close_end(int end) {
  if (fds_[end] >= 0) ::close(fds_[end]);
  fds_[end] = -1;
}

pid_t spawn(StartGate& gate, const std::function<std::string()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    gate.wait_in_child();
    std::string failure;
    try {
      failure = body();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) std::fprintf(stderr, "child %d: %s\n", ::getpid(), failure.c_str());
    // _exit skips stdio cleanup, so buffered stderr output must be flushed here or it is lost.
    std::fflush(stderr);
    ::_exit(failure.empty() ? 0 : 1);
  }
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace volmera::testing_support
