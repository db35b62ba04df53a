// What every parameter-importance evaluator shares: the interface, the target
// whose importance is measured, the filter that picks the usable trials, and
// the normalisation of a result.
//
//   PedAnovaImportanceEvaluator evaluator = *PedAnovaImportanceEvaluator::create(0.1, 1.0, true);
//   VOLMERA_ASSIGN_OR_RETURN(Importances raw, evaluator.evaluate_with(study, std::nullopt, {}));
//   Importances shares = normalize_importances(std::move(raw));   // sums to 1
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "volmera/core/error.hpp"
#include "volmera/core/record.hpp"
#include "volmera/core/study.hpp"

namespace volmera {

/// The value of a COMPLETE trial whose importance is measured; smaller is
/// better. An empty function stands for `default_target`. It may be called
/// while the study's storage lock is held, so it must not take that lock.
using ImportanceTarget = std::function<double(const PersistedTrial&)>;

/// Importance by parameter name.
using Importances = std::map<std::string, double>;

/// A parameter-importance evaluator. Evaluators are immutable: one object may
/// evaluate from several threads at once.
class ImportanceEvaluator {
 public:
  virtual ~ImportanceEvaluator() = default;

  /// The importance of each parameter of `study` (all parameters found in the
  /// usable trials, or exactly `params` in their order), not normalised.
  /// `target` is the measured value; empty means each trial's first
  /// objective value.
  [[nodiscard]] virtual Result<Importances> evaluate_with(
      const Study& study, const std::optional<std::vector<std::string>>& params,
      const ImportanceTarget& target) const = 0;
};

/// The first objective value of a COMPLETE trial that has one. Any other
/// trial is a broken invariant: callers apply it only to such trials.
double default_target(const PersistedTrial& trial);

/// Copies of the trials an evaluation can use, in slot order: COMPLETE, and
/// with a target a finite target value, without one only finite objective
/// values (a trial without values passes). With a target, it is called once
/// per COMPLETE trial and `target_values`, when given, receives the values of
/// the trials kept, in their order.
std::vector<PersistedTrial> get_filtered_trials(TrialSlots slots, const ImportanceTarget& target,
                                                std::vector<double>* target_values = nullptr);

/// Each importance divided by their sum; when the sum is zero (of either
/// sign), 1/n for each of the n entries. A NaN sum divides too.
Importances normalize_importances(Importances importances);

}  // namespace volmera
