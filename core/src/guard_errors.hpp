// The texts of the engine's errors for a poisoned storage or queue lock.
#pragma once

#include <string>

#include "volmera/core/error.hpp"
#include "volmera/core/lock.hpp"

namespace volmera::internal {

inline std::string storage_guard_message() {
  return str_cat("Failed to acquire a storage guard: ", PoisonError::to_string());
}
inline std::string queue_guard_message() {
  return str_cat("Failed to acquire a queue guard: ", PoisonError::to_string());
}

}  // namespace volmera::internal
