// The process's fork() handlers: the hooks of each stage, run in the stated
// order (fork_hooks.hpp).
#include "volmera/core/fork_hooks.hpp"

#include <pthread.h>

#include <atomic>

namespace volmera {
namespace {

// Constant-initialised: set from any file's first use, read by the handlers.
constinit std::atomic<const ForkHook*> g_hooks[kForkStages] = {};

void prepare_all() {
  for (std::size_t stage = 0; stage < kForkStages; ++stage) {
    const ForkHook* hook = g_hooks[stage].load(std::memory_order_acquire);
    if (hook != nullptr && hook->prepare != nullptr) hook->prepare();
  }
}

template <void (*ForkHook::*step)()>
void undo_all() {
  for (std::size_t stage = kForkStages; stage-- > 0;) {
    const ForkHook* hook = g_hooks[stage].load(std::memory_order_acquire);
    if (hook != nullptr && hook->*step != nullptr) (hook->*step)();
  }
}

}  // namespace

void set_fork_hook(ForkStage stage, const ForkHook& hook) {
  g_hooks[static_cast<std::size_t>(stage)].store(&hook, std::memory_order_release);
  // Registered once; no Python code or lock of ours runs inside.
  static const bool registered =
      ::pthread_atfork(&prepare_all, &undo_all<&ForkHook::in_parent>, &undo_all<&ForkHook::in_child>) == 0;
  static_cast<void>(registered);
}

}  // namespace volmera
