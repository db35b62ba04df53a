/*
 * Checks the error kind names, the display text of Error, the macros that build and pass errors
 * along, str_cat, broken_invariant and the test matchers. Errors record a kind, a message and a
 * source location, and the propagation macros return the first error unchanged, so its location
 * still names where it was made.
 */
#include "support/error_matchers.hpp"
#include "volmera/core/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace volmera {
namespace {

constexpr const char* kErrorFile = "volmera_core/src/trial_queue";

TEST(ErrorTest, EveryKindHasItsName) {
  const char* const kNames[] = {
      "ObjectiveError",         "SamplerError",         "StorageError",
      "DuplicatedStudy",        "StudyNotFound",        "TrialNotFound",
      "TrialDiscarded",         "AttrNotFound",         "TrialQueueEmpty",
      "AttrOverwriteNotAllowed", "InvalidObjectiveValues", "TrialAlreadyFinished",
      "UnsupportedSearchSpace", "UnsupportedMultiObjective", "NoCompletedTrial",
      "IncompatibleDistribution", "InvalidFixedParam",   "MissingDependency",
      "Unexpected",             "ImportanceEvaluatorError",
  };
  // Keeps the name table the same length as the enum, so a new kind cannot be added without
  // listing its name here.
  static_assert(std::size(kNames) == kErrorKindCount);
  for (int code = 0; code < kErrorKindCount; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(error_kind_name(static_cast<ErrorKind>(code)), kNames[code]);
  }
}

TEST(ErrorTest, AnOutOfRangeKindIsABrokenInvariant) {
  // The first code past the last kind throws instead of returning a name.
  EXPECT_THROW((void)error_kind_name(static_cast<ErrorKind>(kErrorKindCount)), BrokenInvariant);
}

TEST(ErrorTest, DisplayText) {
  struct Case {
    ErrorKind kind;
    std::string message;
    SourceLocation location;
    const char* expected;
  };
  // The text is the kind name, then a colon and the message only when the message is non-empty,
  // then the file and line in parentheses.
  const Case cases[] = {
      {ErrorKind::TrialQueueEmpty, "", {"volmera_core/src/trial_queue", 12},
       "TrialQueueEmpty (at volmera_core/src/trial_queue:12)"},
      {ErrorKind::StorageError, "values should not contain NaN.", {"volmera_core/src/trial", 349},
       "StorageError: values should not contain NaN. (at volmera_core/src/trial:349)"},
      // A blank message is still a message.
      {ErrorKind::Unexpected, " ", {"volmera_core/src/study", 1}, "Unexpected:   (at volmera_core/src/study:1)"},
      {ErrorKind::ImportanceEvaluatorError, "x", {"volmera_importance/src/ped_anova", 4294967295U},
       "ImportanceEvaluatorError: x (at volmera_importance/src/ped_anova:4294967295)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const Error error(c.kind, c.message, c.location);
    EXPECT_EQ(error.to_string(), c.expected);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.message(), c.message);
  }
}

Status fails_here() { return VOLMERA_ERROR(ErrorKind::TrialQueueEmpty, ""); }
// Reads the line of fails_here, so it must stay directly below that function.
const std::uint32_t kFailLine = __LINE__ - 1;

Result<int> twice(Result<int> input) {
  // Unwraps a value or returns the input's error from twice untouched.
  VOLMERA_ASSIGN_OR_RETURN(const int v, std::move(input));
  return 2 * v;
}

Status chained() {
  // Returns fails_here's error at once, so the Unexpected error below is never built.
  VOLMERA_TRY(fails_here());
  return VOLMERA_ERROR(ErrorKind::Unexpected, "not reached");
}

TEST(ErrorTest, MacroRecordsFileAndLine) {
  const Status s = fails_here();
  ASSERT_FALSE(s.has_value());
  EXPECT_STREQ(s.error().location().file, "volmera_core/src/trial_queue");
  // The recorded file is the fixed text shown here, not this test's path, while the line is where
  // the macro was written.
  EXPECT_EQ(s.error().location().line, kFailLine);
  EXPECT_EQ(s.error().to_string(),
            "TrialQueueEmpty (at volmera_core/src/trial_queue:" + std::to_string(kFailLine) + ")");
}

TEST(ErrorTest, PropagationKeepsTheErrorUnchanged) {
  const Status s = chained();
  ASSERT_ERROR_KIND(s, ErrorKind::TrialQueueEmpty);
  // Passing through chained keeps fails_here's line rather than chained's.
  EXPECT_EQ(s.error().location().line, kFailLine);

  EXPECT_EQ(twice(21), 42);
  const auto failed = twice(std::unexpected(Error(ErrorKind::StudyNotFound, "m", {"f", 3})));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "StudyNotFound: m (at f:3)");
}

TEST(ErrorTest, StrCatJoinsTextsCharsAndIntegers) {
  const std::string owned = "owned";
  // Integers of both signs and the full uint64 range are written in decimal with no separators.
  EXPECT_EQ(str_cat("a", std::string_view("b"), owned, ':', 12, -3, std::uint64_t{18446744073709551615ULL}),
            "abowned:12-318446744073709551615");
}

TEST(ErrorTest, BrokenInvariantCarriesItsMessage) {
  try {
    broken_invariant("index out of range");
    // Reached only if broken_invariant returns rather than throws.
    FAIL() << "broken_invariant returned";
  } catch (const BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "index out of range");
  }
}

// The test matchers report a value, another kind and another message.
TEST(ErrorTest, MatchersTellWhatDiffered) {
  const Result<int> value = 3;
  const Status queue_empty = VOLMERA_ERROR(ErrorKind::TrialQueueEmpty, "empty");
  EXPECT_FALSE(testing::has_error_kind(value, ErrorKind::TrialQueueEmpty));
  EXPECT_FALSE(testing::has_error_kind(queue_empty, ErrorKind::StorageError));
  EXPECT_FALSE(testing::has_error(queue_empty, ErrorKind::TrialQueueEmpty, "full"));
  EXPECT_TRUE(testing::has_error(queue_empty, ErrorKind::TrialQueueEmpty, "empty"));
  const std::string why = testing::has_error_kind(queue_empty, ErrorKind::StorageError).message();
  // The failure message names the kind and message actually found.
  EXPECT_NE(why.find("got TrialQueueEmpty: empty"), std::string::npos) << why;
}

}  // namespace
}  // namespace volmera
