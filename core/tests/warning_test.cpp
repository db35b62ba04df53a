/*
 * These tests check that warn_once delivers each distinct text once to the installed sink. After
 * set_warning_sink(nullptr), it writes to standard error with a fixed prefix.
 */
#include "volmera/core/warning.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace volmera {
namespace {

std::vector<std::string>& received() {
  // One static list is shared by all tests, so the texts carry a test-unique prefix.
  static std::vector<std::string> texts;
  return texts;
}

TEST(WarningTest, EachTextReachesTheInstalledSinkOnce) {
  set_warning_sink([](std::string text) { received().push_back(std::move(text)); });
  warn_once("warning_test: first");
  warn_once("warning_test: second");
  warn_once("warning_test: first");
  // Resetting to nullptr restores the standard-error sink that the next test expects.
  set_warning_sink(nullptr);
  EXPECT_EQ(received(), (std::vector<std::string>{"warning_test: first", "warning_test: second"}));
}

TEST(WarningTest, TheDefaultSinkIsStandardError) {
  testing::internal::CaptureStderr();
  warn_once("warning_test: to stderr");
  warn_once("warning_test: to stderr");
  // Only one prefixed line appears even though the text was warned twice.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "volmera: warning: warning_test: to stderr\n");
}

}  // namespace
}  // namespace volmera
