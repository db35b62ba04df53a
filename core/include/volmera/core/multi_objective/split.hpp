// The split of observations into the n_below best (below) and the rest
// (above) for several objectives, with constraints: feasible observations
// before infeasible ones, whole non-dominated fronts while they fit, the
// front that does not fit cut by hypervolume subset selection, and infeasible
// observations ordered by their constraint violation.
//
// Typical use (the multi-objective TPE split):
//
//   std::vector<std::vector<double>> values;        // one row per observation
//   std::vector<FeasibleViolation> feasibility;     // one per observation
//   for (const PersistedTrial& t : trials) {
//     values.push_back(t.state.values());
//     VOLMERA_ASSIGN_OR_RETURN(FeasibleViolation fv, feasibility_of(t));
//     feasibility.push_back(fv);
//   }
//   BelowAbove split = split_observation_indices_for_multi_objective(
//       values, feasibility, directions, n_below);
//   // split.below / split.above hold positions into `values`.
//
// Pure functions apart from the per-thread cache of hypervolume subset
// selection (see hssp.hpp); misuse throws BrokenInvariant.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "volmera/core/error.hpp"
#include "volmera/core/multi_objective/row_matrix.hpp"
#include "volmera/core/record.hpp"
#include "volmera/core/trial_state.hpp"

namespace volmera {

/// Whether an observation satisfies all its constraints, and by how much it
/// misses them (the sum of its positive constraint values).
struct FeasibleViolation {
  bool feasible = true;
  double violation = 0.0;

  friend bool operator==(const FeasibleViolation&, const FeasibleViolation&) = default;
};

/// Two disjoint lists of positions that together hold every position once.
struct BelowAbove {
  std::vector<std::size_t> below;
  std::vector<std::size_t> above;

  friend bool operator==(const BelowAbove&, const BelowAbove&) = default;
};

/// The feasibility of a trial from its "constraints:" attributes: feasible
/// when every constraint value is <= 0 (no constraints: feasible; a NaN value
/// makes it infeasible), violation the sum of the values > 0 in ascending
/// name order. An unreadable constraint value is returned as its error.
[[nodiscard]] Result<FeasibleViolation> feasibility_of(const PersistedTrial& trial);

/// Splits observations 0..n-1 into the `n_below` best and the rest.
///
/// `values[i]` are observation i's objective values as recorded (the first
/// min(size, directions.size()) are used; maximised ones are negated), and
/// `feasibles_violations[i]` its feasibility. The two lists have the same
/// length and n_below <= n (broken invariants otherwise: "values and
/// feasibles_violations must have the same length", "gamma must be less than
/// or equal to the number of trials").
///
/// Below holds n_below positions: when n_below = n, every position in order;
/// when at most n_below observations are feasible, the feasible ones in order
/// followed by the infeasible ones with the smallest violations; otherwise
/// the `split_indices_by_fronts` cut of the feasible ones, and every
/// infeasible observation is above. Callers should use both lists as sets.
/// Rows of different usable lengths are a broken invariant of the sort.
[[nodiscard]] BelowAbove split_observation_indices_for_multi_objective(
    std::span<const std::span<const double>> values,
    std::span<const FeasibleViolation> feasibles_violations, std::span<const Direction> directions,
    std::size_t n_below);
[[nodiscard]] BelowAbove split_observation_indices_for_multi_objective(
    std::span<const std::vector<double>> values,
    std::span<const FeasibleViolation> feasibles_violations, std::span<const Direction> directions,
    std::size_t n_below);

/// Cuts rows that are all feasible and oriented for minimisation, returning
/// labels. Whole fronts (see fast_non_dominated_sort_partial) go below while they
/// fit; the first front that does not fit is cut: members with a -inf value
/// first, then members without infinite values chosen by hypervolume subset
/// selection against a reference point a tenth worse than their worst values
/// (1e-12 where that is 0), then members with +inf. Below holds the whole
/// fronts in rank order (each in row order) followed by the cut; above holds
/// the other labels in row order.
///
/// `d` is the number of objectives (directions); the rows must have d values
/// when the reference point is needed. n_below > n is a broken invariant
/// ("gamma must be less than or equal to the number of trials").
[[nodiscard]] BelowAbove split_indices_by_fronts(RowMatrixView rows, std::span<const std::size_t> labels,
                                                 std::size_t d, std::size_t n_below);
/// The same for rows held separately; rows of different lengths are a broken
/// invariant ("fast_non_dominated_sort_partial: row {i} has length ...").
[[nodiscard]] BelowAbove split_indices_by_fronts(std::span<const std::span<const double>> rows,
                                                 std::span<const std::size_t> labels, std::size_t d,
                                                 std::size_t n_below);

/// Splits (position, violation) pairs into the n with the smallest violations
/// (below) and the rest, by partial selection, not a full sort. The order
/// within each part, and which of equal violations at the border go below,
/// are unspecified. n > pairs.size() is a broken invariant ("gamma must be
/// less than or equal to the number of trials"); a NaN violation met by the
/// selection is one too ("constraint is non-Nan value").
[[nodiscard]] BelowAbove split_infeasible_observation_indices(
    std::span<const std::pair<std::size_t, double>> pairs, std::size_t n);

}  // namespace volmera
