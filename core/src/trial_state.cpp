/*
 * Maps trial states to upper-case names and turns raw byte codes back into states, refusing any
 * code above Fail.
 */
#include "volmera/core/trial_state.hpp"

#include <array>

namespace volmera {

std::string_view trial_state_name(TrialState s) {
  static constexpr std::array<std::string_view, 5> kNames = {"RUNNING", "COMPLETE", "PRUNED", "WAITING",
                                                             "FAIL"};
  const auto code = static_cast<std::size_t>(s);
  // A value outside the five named codes reads as UNKNOWN instead of indexing past the table.
  return code < kNames.size() ? kNames[code] : std::string_view("UNKNOWN");
}

std::optional<TrialState> trial_state_from_code(std::uint8_t code) {
  if (code > static_cast<std::uint8_t>(TrialState::Fail)) return std::nullopt;
  return static_cast<TrialState>(code);
}

}  // namespace volmera
