// Directions, trial states and the state-with-values of a trial.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace volmera {

enum class Direction : std::uint8_t { Minimize = 0, Maximize = 1 };

enum class TrialState : std::uint8_t { Running = 0, Complete = 1, Pruned = 2, Waiting = 3, Fail = 4 };

/// COMPLETE, PRUNED and FAIL are finished.
constexpr bool is_finished(TrialState s) {
  return s == TrialState::Complete || s == TrialState::Pruned || s == TrialState::Fail;
}
/// "RUNNING", "COMPLETE", ...
std::string_view trial_state_name(TrialState s);
/// The state for a code 0..4; none otherwise.
std::optional<TrialState> trial_state_from_code(std::uint8_t code);

/// A trial state that carries the objective values when COMPLETE.
class TrialStateValues {
 public:
  static TrialStateValues running() { return TrialStateValues(TrialState::Running, {}); }
  static TrialStateValues pruned() { return TrialStateValues(TrialState::Pruned, {}); }
  static TrialStateValues complete(std::vector<double> values) {
    return TrialStateValues(TrialState::Complete, std::move(values));
  }
  static TrialStateValues fail() { return TrialStateValues(TrialState::Fail, {}); }
  static TrialStateValues waiting() { return TrialStateValues(TrialState::Waiting, {}); }
  /// The state for `state`; `values` are kept only for COMPLETE.
  static TrialStateValues of(TrialState state, std::vector<double> values = {}) {
    if (state != TrialState::Complete) values.clear();
    return TrialStateValues(state, std::move(values));
  }

  TrialState state() const { return state_; }
  bool is_complete() const { return state_ == TrialState::Complete; }
  bool is_finished() const { return volmera::is_finished(state_); }
  /// The objective values; empty unless COMPLETE.
  const std::vector<double>& values() const { return values_; }

  friend bool operator==(const TrialStateValues&, const TrialStateValues&) = default;

 private:
  TrialStateValues(TrialState state, std::vector<double> values)
      : state_(state), values_(std::move(values)) {}
  TrialState state_;
  std::vector<double> values_;
};

}  // namespace volmera
