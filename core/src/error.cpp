/*
 * Maps each ErrorKind to its printed name and formats an Error as that name, an optional ":
 * message" part and a trailing " (at file:line)" location. A kind outside the name table makes
 * broken_invariant throw BrokenInvariant instead of reading past the array.
 */
#include "volmera/core/error.hpp"

#include <array>

namespace volmera {

std::string_view error_kind_name(ErrorKind kind) {
  // Each kind's integer value indexes this array directly, so the entries must stay in the same
  // order as the ErrorKind enumerators.
  static constexpr std::array<std::string_view, kErrorKindCount> kNames = {
      "ObjectiveError",     "SamplerError",           "StorageError",
      "DuplicatedStudy",    "StudyNotFound",          "TrialNotFound",
      "TrialDiscarded",     "AttrNotFound",           "TrialQueueEmpty",
      "AttrOverwriteNotAllowed", "InvalidObjectiveValues", "TrialAlreadyFinished",
      "UnsupportedSearchSpace",  "UnsupportedMultiObjective", "NoCompletedTrial",
      "IncompatibleDistribution", "InvalidFixedParam",  "MissingDependency",
      "Unexpected",         "ImportanceEvaluatorError",
  };
  const auto code = static_cast<std::size_t>(kind);
  if (code >= kNames.size()) broken_invariant("error kind out of range");
  return kNames[code];
}

std::string Error::to_string() const {
  std::string out(error_kind_name(kind_));
  if (!message_.empty()) {
    out += ": ";
    out += message_;
  }
  out += " (at ";
  out += location_.file;
  out += ':';
  out += std::to_string(location_.line);
  out += ')';
  return out;
}

void broken_invariant(std::string message) { throw BrokenInvariant(std::move(message)); }

}  // namespace volmera
