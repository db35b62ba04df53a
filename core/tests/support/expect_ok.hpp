// Unwraps a Result or Status in tests that build fixtures from engine calls:
// a failure throws with the error's text, so GoogleTest reports it.
//
//   Trial trial = expect_ok(study.ask());
#pragma once

#include <stdexcept>
#include <utility>

#include "volmera/core/error.hpp"

namespace volmera::test_support {

template <class T>
T expect_ok(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().to_string());
  return std::move(*result);
}

inline void expect_ok(const Status& status) {
  if (!status) throw std::runtime_error(status.error().to_string());
}

}  // namespace volmera::test_support
