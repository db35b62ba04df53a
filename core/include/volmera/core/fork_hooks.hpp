// The one set of fork() handlers of the process: each part of the engine that
// must act around a fork (its locks, SQLite's mutexes, the journal's open
// files) sets the hook of its stage here, and only this file registers with
// pthread_atfork.
//
// Order: fork() runs the `prepare` steps in the order of ForkStage, in the
// forking thread, then the `in_parent` steps in the parent or the `in_child`
// steps in the child in the reverse order, so that a stage's later steps run
// while every stage prepared after it has been undone already, as nested
// locks are released. A stage missing its hook is skipped.
//
//   constexpr ForkHook kHook{&take_all, &give_up_all, &remake_all};
//   set_fork_hook(ForkStage::SqliteMutexes, kHook);
#pragma once

#include <cstddef>

namespace volmera {

/// The stages, in the order their prepare steps run.
enum class ForkStage : std::size_t {
  /// The engine's locks (lock.cpp): prepare takes the list of live locks and
  /// waits until no other thread holds a ForkRule::WaitAtFork lock; the
  /// child remakes every lock. It may wait, so it comes first, before any
  /// stage that holds something other threads wait for.
  ProcessLocks,
  /// SQLite's process-wide mutexes: prepare takes them all or none, without
  /// waiting while it holds one.
  SqliteMutexes,
  /// The journal's open files: prepare counts the fork; the child closes the
  /// descriptors that hold locks of the parent's writers and forgets the
  /// parent's threads. Waits for nothing.
  JournalFiles,
};

inline constexpr std::size_t kForkStages = 3;

/// The three steps of a stage; any may be null. Each runs with no other
/// thread of the process able to take the locks the stage prepared; a child
/// step has the forking thread alone and calls only what is safe there.
struct ForkHook {
  void (*prepare)() = nullptr;
  void (*in_parent)() = nullptr;
  void (*in_child)() = nullptr;
};

/// Sets the hook of `stage` for the rest of the process (registering the
/// handlers with pthread_atfork on the first call). `hook` must live as long
/// as the process: a constant of the caller's file.
void set_fork_hook(ForkStage stage, const ForkHook& hook);

}  // namespace volmera
