// The list of live locks and the fork steps that walk it (see lock.hpp), the
// ForkStage::ProcessLocks stage of the process's fork handlers.
//
// fork() runs the prepare step in the forking thread, then the parent
// step in the parent or the child step in the child, which has that
// thread alone. The prepare handler takes the list's mutex, so no lock is
// half-listed in the child, and the mutexes of ForkRule::WaitAtFork, so no
// other thread is inside one of their exclusive sections. It waits for
// nothing else: a fork from Python code that a storage calls under its own
// lock goes through, whatever other threads hold. The child handler runs
// before any other thread can exist and may take and remake every mutex.
#include "volmera/core/lock.hpp"

#include "volmera/core/fork_hooks.hpp"

namespace volmera::detail {

struct ForkList {
  std::mutex mutex;  // guards the links; held from the prepare to the parent or child handler
  ForkListed* head = nullptr;

  static void prepare();
  static void in_parent();
  static void in_child();
};

namespace {

// Constant-initialised and trivially destructible: usable by locks in statics
// of other files, built before or torn down after this file's.
constinit ForkList g_list;

constexpr ForkHook kForkHook{&ForkList::prepare, &ForkList::in_parent, &ForkList::in_child};

void install_handlers() {
  // Set before the first lock is listed; not under the list's mutex, which a
  // fork running the steps would want.
  static const bool installed = (set_fork_hook(ForkStage::ProcessLocks, kForkHook), true);
  static_cast<void>(installed);
}

}  // namespace

void ForkList::prepare() {
  g_list.mutex.lock();
  for (ForkListed* lock = g_list.head; lock != nullptr; lock = lock->next_) {
    // One the forking thread holds has no other exclusive holder.
    if (lock->rule_ != ForkRule::WaitAtFork || held_by_this_thread(lock->mutex_address())) continue;
    lock->hold();
    lock->held_for_fork_ = true;
  }
}

void ForkList::in_parent() {
  for (ForkListed* lock = g_list.head; lock != nullptr; lock = lock->next_) {
    if (!lock->held_for_fork_) continue;
    lock->held_for_fork_ = false;
    lock->release();
  }
  g_list.mutex.unlock();
}

void ForkList::in_child() {
  for (ForkListed* lock = g_list.head; lock != nullptr; lock = lock->next_) {
    const HeldLock* own = find_held(lock->mutex_address());
    // Taken by a thread that is gone: the data may be half-changed. A lock
    // caught between its holder's last release and the next one's take is
    // free, and one a holder is just taking had nothing changed yet. A
    // WaitAtFork lock can only have had readers besides the prepare handler.
    if (lock->rule_ == ForkRule::RefuseIfHeld && own == nullptr && !lock->try_hold()) {
      lock->state.fetch_or(kForkedWhileHeld, std::memory_order_relaxed);
    }
    lock->held_for_fork_ = false;
    lock->remake(own);
  }
  std::construct_at(&g_list.mutex);
}

void ForkListed::list() {
  install_handlers();
  std::lock_guard guard(g_list.mutex);
  next_ = g_list.head;
  if (next_ != nullptr) next_->prev_ = this;
  g_list.head = this;
}

void ForkListed::unlist() {
  std::lock_guard guard(g_list.mutex);
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    g_list.head = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
}

}  // namespace volmera::detail
