/*
 * Shared helpers of the importance evaluators: a default score for a completed trial, selection of
 * usable trials from storage slots, and scaling of importances to sum to one. get_filtered_trials
 * keeps any target scores aligned, position by position, with the trials it returns.
 */
#include "volmera/importance/common.hpp"

#include <algorithm>
#include <cmath>

namespace volmera {

// Scores by the first objective value; a trial that is not complete, or has no values, is a broken
// invariant.
double default_target(const PersistedTrial& trial) {
  if (!trial.state.is_complete()) {
    broken_invariant("internal error: entered unreachable code: Only completed trials should be evaluated.");
  }
  const std::vector<double>& values = trial.state.values();
  if (values.empty()) broken_invariant("index out of bounds: the len is 0 but the index is 0");
  return values.front();
}

// With a target, only a finite target score is needed, and that score is appended per kept trial;
// without one, any non-finite value drops the trial.
std::vector<PersistedTrial> get_filtered_trials(TrialSlots slots, const ImportanceTarget& target,
                                                std::vector<double>* target_values) {
  std::vector<PersistedTrial> out;
  for (const std::optional<PersistedTrial>& slot : slots) {
    if (!slot || !slot->state.is_complete()) continue;
    if (target) {
      const double value = target(*slot);
      if (!std::isfinite(value)) continue;
      if (target_values != nullptr) target_values->push_back(value);
    } else {
      const std::vector<double>& values = slot->state.values();
      if (!std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); })) continue;
    }
    out.push_back(*slot);
  }
  return out;
}

Importances normalize_importances(Importances importances) {
  // From -0.0, so that a map of negative zeros sums to -0.0 (still zero).
  double total = -0.0;
  for (const auto& [name, importance] : importances) total += importance;
  if (total != 0.0) {
    for (auto& [name, importance] : importances) importance /= total;
  } else {
    const double share = 1.0 / static_cast<double>(importances.size());
    for (auto& [name, importance] : importances) importance = share;
  }
  return importances;
}

}  // namespace volmera
