// How a waiting writer judges the holder a lock link records: by its
// liveness lock, by /proc, or not at all (the time rule).
#pragma once

#include <fcntl.h>

#include <optional>
#include <string>
#include <string_view>

#include "volmera/storage/journal_holder.hpp"

namespace volmera::journal::internal {

/// What a waiter makes of the holder a link records.
struct Judgement {
  std::optional<LockHolder> holder;
  bool same_machine = false;
  HolderState state = HolderState::kUnknown;
  std::string_view gone_because;  ///< for a holder judged gone
};

/// Judges the holder recorded in `text` for a waiter that is `self`.
/// `probe` is a descriptor of the journal to test liveness locks on (-1:
/// none); F_OFD_GETLK reports the locks of every other open file, so the
/// waiter's own does not count.
Judgement judge(const std::optional<LockHolder>& self, std::string_view text, int probe);

/// The holder as messages name it: "held by pid 12 on host", ...
std::string describe(const Judgement& judged);

/// One byte at `holder`'s liveness offset, for F_OFD_SETLK and F_OFD_GETLK.
struct flock liveness_byte(const LockHolder& holder, short type);

}  // namespace volmera::journal::internal
