// Results in GoogleTest: the error kind of a failed one, and with it the
// message, reported with the error's full text when they differ; and the
// value of one that fixtures build on, a failure thrown with the error's text
// so GoogleTest reports it.
//
//   ASSERT_ERROR_KIND(study.tell(7, TrialStateValues::fail()), ErrorKind::TrialNotFound);
//   EXPECT_ERROR(parse("x"), ErrorKind::Unexpected, "not a number");
//   EXPECT_TRUE(has_error_in(open(), ErrorKind::StorageError, "locked", "volmera_storage/src/sqlite3"));
//   Trial trial = expect_ok(study.ask());
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "volmera/core/error.hpp"

namespace volmera::testing {

/// The value of `result` (nothing for a Status); throws with the error's
/// text when it failed.
template <class T>
T expect_ok(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().to_string());
  if constexpr (!std::is_void_v<T>) return *std::move(result);
}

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

/// Success when `result` holds an error of `kind` with `message` whose
/// location names `file`.
template <class R>
::testing::AssertionResult has_error_in(const R& result, ErrorKind kind, std::string_view message,
                                        std::string_view file) {
  ::testing::AssertionResult same = has_error(result, kind, message);
  if (!same) return same;
  if (std::string_view(result.error().location().file) != file) {
    return ::testing::AssertionFailure() << "expected an error raised in " << file << ", got one raised in "
                                         << result.error().location().file;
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
