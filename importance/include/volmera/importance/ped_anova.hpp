// PED-ANOVA parameter importance: for each parameter, how far the spread of
// its values among the best trials (the top set) departs from their spread
// among a wider set (the region), measured by the Pearson divergence of two
// Parzen estimators on a grid of at most 50 points.
//
//   auto evaluator = PedAnovaImportanceEvaluator::create(/*target_quantile=*/0.1,
//                                                        /*region_quantile=*/1.0,
//                                                        /*evaluate_on_local=*/true);
//   if (!evaluator) return std::unexpected(evaluator.error());
//   VOLMERA_ASSIGN_OR_RETURN(Importances importances,
//                            evaluator->evaluate_with(study, std::nullopt, {}));
//
// The top set and the region hold the best ceil(quantile × n) usable trials:
// by one score (the target, or the first objective oriented for
// minimisation) with every trial tied with the last one included, or, for
// several objectives without a target, by the non-dominated cut of the
// multi-objective tools. Trials are grouped per parameter by their
// distribution of it; each group of at least two region trials contributes
// (|T_G| / |top|)² / (|G| / |region|) × D_G, D_G the Pearson divergence on
// the group's grid, and a parameter's importance is (|top| / |region|)²
// times the sum. A parameter left without any group gets -0.0, one whose
// groups all contribute nothing +0.0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "volmera/core/distribution.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/parzen_estimator/model.hpp"
#include "volmera/core/record.hpp"
#include "volmera/core/trial_state.hpp"
#include "volmera/importance/common.hpp"

namespace volmera {

/// The PED-ANOVA evaluator. Holds only its settings, fixed at creation with
/// 0 < target_quantile < region_quantile <= 1 (which keeps every selection
/// within the trials it selects from); thread-safe.
///
/// Locking: evaluate_with holds the study storage's write lock while it reads
/// the trials, calls the target on them and copies the usable ones, and no
/// lock afterwards.
class PedAnovaImportanceEvaluator final : public ImportanceEvaluator {
 public:
  /// Largest number of grid points of a numerical parameter.
  static constexpr std::uint64_t kNSteps = 50;
  /// Weight of the prior component of every estimator.
  static constexpr double kPriorWeight = 1.0;
  /// Fewest region trials a group must hold to be counted.
  static constexpr std::uint64_t kMinGroupSize = 2;

  /// ImportanceEvaluatorError "condition 0.0 < `target_quantile` <
  /// `region_quantile` <= 1.0 must be satisfied" unless the quantiles satisfy
  /// it (NaN never does).
  [[nodiscard]] static Result<PedAnovaImportanceEvaluator> create(double target_quantile,
                                                                  double region_quantile,
                                                                  bool evaluate_on_local);

  /// Errors: a poisoned storage lock (Unexpected "Failed to acquire storage
  /// guard: ..."), the storage's own error from get_trials, a listed name
  /// that no usable trial has ("Study must contain at least one completed
  /// trial for each specified parameter. Missing parameters: [...]."), and,
  /// without a target, a study without directions or a usable trial with
  /// fewer values than directions (ImportanceEvaluatorError: the default
  /// target has nothing to measure there). Trials are input: a usable trial
  /// whose categorical index of an evaluated parameter names no choice fails
  /// with ImportanceEvaluatorError "Internal representation of categorical
  /// value is out of range", as reading it does (other parameters are not
  /// read), and a distribution stored without a value counts as the
  /// parameter missing.
  [[nodiscard]] Result<Importances> evaluate_with(const Study& study,
                                                  const std::optional<std::vector<std::string>>& params,
                                                  const ImportanceTarget& target) const override;

  double target_quantile() const { return target_quantile_; }
  double region_quantile() const { return region_quantile_; }
  std::uint64_t n_steps() const { return n_steps_; }
  double prior_weight() const { return prior_weight_; }
  std::uint64_t min_group_size() const { return min_group_size_; }
  bool evaluate_on_local() const { return evaluate_on_local_; }

  /// Positions of the best trials by `quantile` of `trials`: ascending for a
  /// score, in the order of the non-dominated cut for several objectives.
  /// `target_values` holds one score per trial when a target is given; then
  /// the scores alone decide, smaller being better. Without it, one
  /// direction scores by the first value (negated when maximised) and
  /// several directions cut by non-dominated fronts over the first d values;
  /// rows must then hold at least d values, and no direction at all is a
  /// broken invariant. A quantile above 1 is a broken invariant.
  [[nodiscard]] static std::vector<std::size_t> get_top_quantile_trials(
      std::span<const Direction> directions, std::span<const PersistedTrial> trials,
      std::optional<std::span<const double>> target_values, double quantile);

 private:
  PedAnovaImportanceEvaluator(double target_quantile, double region_quantile, bool evaluate_on_local)
      : target_quantile_(target_quantile),
        region_quantile_(region_quantile),
        evaluate_on_local_(evaluate_on_local) {}

  double target_quantile_;
  double region_quantile_;
  std::uint64_t n_steps_ = kNSteps;
  double prior_weight_ = kPriorWeight;
  std::uint64_t min_group_size_ = kMinGroupSize;
  bool evaluate_on_local_;
};

/// The number of grid points of `distribution`: n_steps for a float without
/// step; round(range / step) + 1 for a stepped float and range div step + 1
/// for an integer, both at most n_steps; ceil(log2(range + 1)) + 1 (at most
/// n_steps) for a log-scaled integer; the cardinality of a categorical.
/// None for a domain outside the data model (reversed or non-finite bounds,
/// a step that is not positive, a log scale over non-positive values, no
/// choices) or a grid of fewer than two points: there is nothing to compare.
[[nodiscard]] std::optional<std::size_t> grid_size(const Distribution& distribution,
                                                   std::uint64_t n_steps);

/// An estimator over grid indices and the size of its grid.
struct GridEstimator {
  ParzenEstimator estimator;
  std::size_t grid_size;
};

/// The Parzen estimator (Scott bandwidths, weights the counts) of the grid
/// indices of `values`, the internal values of parameter `name` under
/// `distribution`. A numerical value goes to its nearest grid point (the lower
/// one when halfway; NaN to 0), logged first for log-scaled domains; a
/// categorical value is its choice index, an index at or beyond the
/// cardinality being a broken invariant. `values` must not be empty and
/// `distribution` must have a grid (grid_size gives one).
[[nodiscard]] GridEstimator build_parzen_estimator_on_grid(const std::string& name,
                                                           const Distribution& distribution,
                                                           std::span<const double> values,
                                                           std::uint64_t n_steps, double prior_weight);

}  // namespace volmera
