// Errors as values: Error (kind, message, location), Result<T> and the
// propagation macros used throughout the engine.
//
//   Result<int> parse(std::string_view s);
//   Status use(std::string_view s) {
//     VOLMERA_ASSIGN_OR_RETURN(int v, parse(s));
//     if (v < 0) return VOLMERA_ERROR(ErrorKind::Unexpected, "negative");
//     return {};
//   }
//
// Each source file that raises errors defines `constexpr const char*
// kErrorFile` with the logical path its errors report (for example
// "volmera_core/src/study"); VOLMERA_ERROR picks it up with the line.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace volmera {

/// The closed list of error kinds. The codes are part of the Python API.
enum class ErrorKind : std::uint8_t {
  ObjectiveError = 0,
  SamplerError = 1,
  StorageError = 2,
  DuplicatedStudy = 3,
  StudyNotFound = 4,
  TrialNotFound = 5,
  TrialDiscarded = 6,
  AttrNotFound = 7,
  TrialQueueEmpty = 8,
  AttrOverwriteNotAllowed = 9,
  InvalidObjectiveValues = 10,
  TrialAlreadyFinished = 11,
  UnsupportedSearchSpace = 12,
  UnsupportedMultiObjective = 13,
  NoCompletedTrial = 14,
  IncompatibleDistribution = 15,
  InvalidFixedParam = 16,
  MissingDependency = 17,
  Unexpected = 18,
  ImportanceEvaluatorError = 19,
};

inline constexpr int kErrorKindCount = 20;

/// The kind's name ("StorageError"); also its debug text.
std::string_view error_kind_name(ErrorKind kind);

/// Where an error was raised: a logical source path and a line.
struct SourceLocation {
  const char* file;
  std::uint32_t line;
};

/// An error value. Immutable once made.
class [[nodiscard]] Error {
 public:
  Error(ErrorKind kind, std::string message, SourceLocation location)
      : message_(std::move(message)), location_(location), kind_(kind) {}

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string&& take_message() && { return std::move(message_); }
  SourceLocation location() const { return location_; }

  /// "Kind: message (at file:line)"; without ": message" when the message is
  /// empty. Also the debug text.
  std::string to_string() const;

 private:
  std::string message_;
  SourceLocation location_;
  ErrorKind kind_;
};

/// A value or the Error that prevented it. A std::expected that cannot be
/// dropped unnoticed: every function returning one is [[nodiscard]].
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  /// From the std::expected of a monadic operation (transform, and_then).
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}  // NOLINT
};

/// Success or the Error of a step that gives no value.
using Status = Result<void>;

/// Thrown when an internal invariant is broken (never for bad input). The
/// current call is abandoned, locks it held are marked poisoned, and the
/// Python boundary turns it into an exception derived from BaseException.
class BrokenInvariant : public std::exception {
 public:
  explicit BrokenInvariant(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

/// Throws BrokenInvariant; for conditions that correct code never reaches.
[[noreturn]] void broken_invariant(std::string message);

/// Concatenates the text forms of its arguments (strings, string views,
/// chars, integers). Doubles must be formatted explicitly (see float_format.hpp).
template <class... Args>
std::string str_cat(const Args&... args);

namespace detail {
inline void append_piece(std::string& out, std::string_view s) { out.append(s); }
inline void append_piece(std::string& out, const char* s) { out.append(s); }
inline void append_piece(std::string& out, const std::string& s) { out.append(s); }
inline void append_piece(std::string& out, char c) { out.push_back(c); }
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, char> && !std::is_same_v<I, bool>)
void append_piece(std::string& out, I value) {
  out.append(std::to_string(value));
}
}  // namespace detail

template <class... Args>
std::string str_cat(const Args&... args) {
  std::string out;
  (detail::append_piece(out, args), ...);
  return out;
}

}  // namespace volmera

/// Makes an Error of `kind` with the given message at this file and line.
#define VOLMERA_ERROR(kind, message) \
  (::std::unexpected(::volmera::Error((kind), (message), ::volmera::SourceLocation{kErrorFile, __LINE__})))

/// The bare Error value (not wrapped in std::unexpected).
#define VOLMERA_MAKE_ERROR(kind, message) \
  (::volmera::Error((kind), (message), ::volmera::SourceLocation{kErrorFile, __LINE__}))

#define VOLMERA_CONCAT_INNER_(a, b) a##b
#define VOLMERA_CONCAT_(a, b) VOLMERA_CONCAT_INNER_(a, b)

/// Returns the error of a Status or Result expression, unchanged.
#define VOLMERA_TRY(expr)                                            \
  do {                                                               \
    auto&& volmera_try_result_ = (expr);                             \
    if (!volmera_try_result_) [[unlikely]]                           \
      return ::std::unexpected(std::move(volmera_try_result_).error()); \
  } while (false)

/// Declares or assigns `lhs` from a Result expression, or returns its error.
#define VOLMERA_ASSIGN_OR_RETURN(lhs, expr) \
  VOLMERA_ASSIGN_OR_RETURN_IMPL_(VOLMERA_CONCAT_(volmera_result_, __LINE__), lhs, expr)
#define VOLMERA_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)  \
  auto tmp = (expr);                                   \
  if (!tmp) [[unlikely]]                               \
    return ::std::unexpected(std::move(tmp).error());  \
  lhs = std::move(tmp).value()
