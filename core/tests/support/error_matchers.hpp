// Checks of failed Results in GoogleTest: the error kind, and with it the
// message, reported with the error's full text when they differ.
//
//   ASSERT_ERROR_KIND(study.tell(7, TrialStateValues::fail()), ErrorKind::TrialNotFound);
//   EXPECT_ERROR(parse("x"), ErrorKind::Unexpected, "not a number");
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "volmera/core/error.hpp"

namespace volmera::testing {

/// Success when `result` holds an error of `kind`.
template <class R>
::testing::AssertionResult has_error_kind(const R& result, ErrorKind kind) {
  if (result.has_value()) {
    return ::testing::AssertionFailure() << "expected an error of kind " << error_kind_name(kind)
                                         << ", got a value";
  }
  if (result.error().kind() != kind) {
    return ::testing::AssertionFailure() << "expected an error of kind " << error_kind_name(kind) << ", got "
                                         << result.error().to_string();
  }
  return ::testing::AssertionSuccess();
}

/// Success when `result` holds an error of `kind` whose message is `message`.
template <class R>
::testing::AssertionResult has_error(const R& result, ErrorKind kind, std::string_view message) {
  ::testing::AssertionResult of_kind = has_error_kind(result, kind);
  if (!of_kind) return of_kind;
  if (result.error().message() != message) {
    return ::testing::AssertionFailure() << "expected the message \"" << message << "\", got "
                                         << result.error().to_string();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace volmera::testing

#define EXPECT_ERROR_KIND(result, kind) EXPECT_TRUE(::volmera::testing::has_error_kind((result), (kind)))
#define ASSERT_ERROR_KIND(result, kind) ASSERT_TRUE(::volmera::testing::has_error_kind((result), (kind)))
#define EXPECT_ERROR(result, kind, message) \
  EXPECT_TRUE(::volmera::testing::has_error((result), (kind), (message)))
#define ASSERT_ERROR(result, kind, message) \
  ASSERT_TRUE(::volmera::testing::has_error((result), (kind), (message)))
