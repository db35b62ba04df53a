// The texts of the engine's errors for a storage or queue lock that could not
// be taken (poisoned, or already held by the calling thread).
#pragma once

#include <string>

#include "volmera/core/error.hpp"
#include "volmera/core/lock.hpp"

namespace volmera::internal {

inline std::string storage_guard_message(const LockError& error) {
  return str_cat("Failed to acquire a storage guard: ", error.to_string());
}
inline std::string queue_guard_message(const LockError& error) {
  return str_cat("Failed to acquire a queue guard: ", error.to_string());
}

}  // namespace volmera::internal
