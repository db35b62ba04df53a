// A GoogleTest check that a result failed with one error: its kind, its
// exact message and the source file it names.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "volmera/core/error.hpp"

namespace volmera::testing_support {

template <class T>
::testing::AssertionResult fails_with(const Result<T>& result, ErrorKind kind, std::string_view message,
                                      std::string_view file) {
  if (result) return ::testing::AssertionFailure() << "succeeded";
  if (result.error().kind() != kind || result.error().message() != message) {
    return ::testing::AssertionFailure() << "failed with " << result.error().to_string();
  }
  if (std::string_view(result.error().location().file) != file) {
    return ::testing::AssertionFailure() << "raised in " << result.error().location().file;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace volmera::testing_support
