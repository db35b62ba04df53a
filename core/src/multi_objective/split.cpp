/*
 * Splits trial indices into the n_below best (below) and the rest (above). Feasible trials come
 * first: maximised objectives are negated, rows are ranked into non-dominated fronts, and whole
 * fronts are taken while they fit. Rows of the front that only partly fits are taken in this
 * order: rows holding -inf, then a hypervolume subset of the finite rows, then rows holding +inf.
 * Infeasible trials fill any remaining places in order of smallest total violation.
 */
#include "volmera/core/multi_objective/split.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "volmera/core/multi_objective/hssp.hpp"
#include "volmera/core/multi_objective/nds.hpp"

namespace volmera {

namespace {

constexpr const char* kGammaTooLarge = "gamma must be less than or equal to the number of trials";

template <class Rows>
BelowAbove split_observations(const Rows& values, std::span<const FeasibleViolation> feasibles_violations,
                              std::span<const Direction> directions, std::size_t n_below) {
  // values and feasibles_violations are matched by position, and n_below may not exceed their
  // count.
  const std::size_t n = values.size();
  if (n != feasibles_violations.size()) {
    broken_invariant("values and feasibles_violations must have the same length");
  }
  if (n_below > n) broken_invariant(kGammaTooLarge);
  BelowAbove out;
  if (n == 0) return out;
  // When every trial is below, the result is the indices 0..n-1 in order, with no ranking.
  if (n_below == n) {
    out.below.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.below[i] = i;
    return out;
  }

  std::vector<std::size_t> feasible;
  std::vector<std::pair<std::size_t, double>> infeasible;
  for (std::size_t i = 0; i < n; ++i) {
    if (feasibles_violations[i].feasible) {
      feasible.push_back(i);
    } else {
      infeasible.emplace_back(i, feasibles_violations[i].violation);
    }
  }
  // With no feasible trial, the n_below smallest violations go below.
  if (feasible.empty()) return split_infeasible_observation_indices(infeasible, n_below);
  // All feasible trials fit, and infeasible ones fill the rest; for example, 3 feasible trials
  // with n_below 5 add the 2 least-violating infeasible trials.
  if (feasible.size() <= n_below) {
    BelowAbove rest = split_infeasible_observation_indices(infeasible, n_below - feasible.size());
    out.below = std::move(feasible);
    out.below.insert(out.below.end(), rest.below.begin(), rest.below.end());
    out.above = std::move(rest.above);
    return out;
  }

  // Oriented rows: smaller is better in every objective.
  const std::size_t n_dirs = directions.size();
  // Values beyond the number of directions are dropped, so every oriented row must have the same
  // truncated length.
  const std::size_t width = std::min(values[feasible[0]].size(), n_dirs);
  RowMatrix oriented(width);
  oriented.reserve_rows(feasible.size());
  std::vector<double> row;
  for (std::size_t j = 0; j < feasible.size(); ++j) {
    const auto& v = values[feasible[j]];
    const std::size_t len = std::min(v.size(), n_dirs);
    if (len != width) {
      broken_invariant(str_cat("fast_non_dominated_sort_partial: row ", j, " has length ", len,
                               " but row 0 has length ", width));
    }
    row.resize(len);
    // Negating maximised objectives makes smaller better in every column.
    for (std::size_t k = 0; k < len; ++k) row[k] = directions[k] == Direction::Maximize ? -v[k] : v[k];
    oriented.push_row(row);
  }
  // feasible maps the positions of the oriented rows back to trial indices.
  BelowAbove fronts = split_indices_by_fronts(oriented.view(), feasible, n_dirs, n_below);
  out.below = std::move(fronts.below);
  out.above = std::move(fronts.above);
  // In this branch, infeasible trials are never below because enough feasible trials exist to fill
  // it.
  for (const auto& [pos, violation] : infeasible) out.above.push_back(pos);
  return out;
}

// Exact comparison, so a NaN target never matches.
bool has_value(std::span<const double> row, double v) { return std::ranges::find(row, v) != row.end(); }

}  // namespace

// A trial is feasible only if every constraint is at most 0; the violation sums the positive
// parts, so constraints {-1, 2, 0.5} give an infeasible trial with violation 2.5.
Result<FeasibleViolation> feasibility_of(const PersistedTrial& trial) {
  VOLMERA_ASSIGN_OR_RETURN(const auto constraints, trial.constraints());
  FeasibleViolation out;
  for (const auto& [name, value] : constraints) {
    // A NaN constraint is not satisfied, but adds nothing to the violation.
    if (!(value <= 0.0)) out.feasible = false;
    if (value > 0.0) out.violation += value;
  }
  return out;
}

BelowAbove split_observation_indices_for_multi_objective(
    std::span<const std::span<const double>> values, std::span<const FeasibleViolation> feasibles_violations,
    std::span<const Direction> directions, std::size_t n_below) {
  return split_observations(values, feasibles_violations, directions, n_below);
}

BelowAbove split_observation_indices_for_multi_objective(
    std::span<const std::vector<double>> values, std::span<const FeasibleViolation> feasibles_violations,
    std::span<const Direction> directions, std::size_t n_below) {
  return split_observations(values, feasibles_violations, directions, n_below);
}

BelowAbove split_indices_by_fronts(RowMatrixView rows, std::span<const std::size_t> labels, std::size_t d,
                                   std::size_t n_below) {
  const std::size_t n = rows.n_rows();
  if (labels.size() != n) {
    broken_invariant(str_cat("split_indices_by_fronts: ", n, " rows but ", labels.size(), " labels"));
  }
  if (n_below > n) broken_invariant(kGammaTooLarge);
  BelowAbove out;
  if (n_below == n) {
    out.below.assign(labels.begin(), labels.end());
    return out;
  }

  // ranks[i] is the front of row i, where 0 is the best front.
  const std::vector<std::size_t> ranks = fast_non_dominated_sort_partial(rows, n_below);
  const std::size_t n_fronts = n == 0 ? 0 : *std::max_element(ranks.begin(), ranks.end()) + 1;
  std::vector<std::vector<std::size_t>> fronts(n_fronts);
  for (std::size_t i = 0; i < n; ++i) fronts[ranks[i]].push_back(i);

  std::vector<std::size_t> below;
  below.reserve(n_below);
  std::size_t f = 0;
  // Whole fronts are taken while they fit; with front sizes 2, 3 and 4 and n_below 4, only front 0
  // fits, which leaves f at 1 and need at 2.
  for (; f < n_fronts && below.size() + fronts[f].size() <= n_below; ++f) {
    below.insert(below.end(), fronts[f].begin(), fronts[f].end());
  }

  std::size_t need = n_below - below.size();
  if (need > 0) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    std::vector<std::size_t> minus_inf;
    std::vector<std::size_t> finite;
    std::vector<std::size_t> plus_inf;
    for (std::size_t i : fronts[f]) {
      const std::span<const double> row = rows.row(i);
      // A row with -inf in any objective is counted as -inf even if it also holds +inf.
      if (has_value(row, -kInf)) {
        minus_inf.push_back(i);
      } else if (has_value(row, kInf)) {
        plus_inf.push_back(i);
      } else {
        finite.push_back(i);
      }
    }
    const std::size_t take_minus = std::min(minus_inf.size(), need);
    below.insert(below.end(), minus_inf.begin(), minus_inf.begin() + static_cast<std::ptrdiff_t>(take_minus));
    need -= take_minus;

    if (need > 0 && !finite.empty()) {
      if (rows.n_cols() != d) {
        broken_invariant(str_cat("split_indices_by_fronts: rows have ", rows.n_cols(),
                                 " values but there are ", d, " objectives"));
      }
      const std::size_t take = std::min(finite.size(), need);
      // worst[k] is the largest non-NaN value of objective k among the finite rows.
      std::vector<double> worst(d, -kInf);
      for (std::size_t i : finite) {
        for (std::size_t k = 0; k < d; ++k) {
          const double v = rows.at(i, k);
          if (!std::isnan(v) && v > worst[k]) worst[k] = v;
        }
      }
      // worst stays -inf only where every finite row has NaN in that objective, and then the first
      // rows of the front are taken in order.
      if (std::ranges::find(worst, -kInf) != worst.end()) {
        // An objective with no usable value leaves no reference point.
        below.insert(below.end(), finite.begin(), finite.begin() + static_cast<std::ptrdiff_t>(take));
      } else {
        std::vector<double> reference(d);
        for (std::size_t k = 0; k < d; ++k) {
          // The reference point lies 10% past the worst value whatever its sign (5 gives 5.5 and
          // -5 gives -4.5), and a zero worst value becomes 1e-12 so the reference point still lies
          // past it.
          const double r = std::max(1.1 * worst[k], 0.9 * worst[k]);
          reference[k] = r == 0.0 ? 1e-12 : r;
        }
        RowMatrix sub(d);
        sub.reserve_rows(finite.size());
        for (std::size_t i : finite) sub.push_row(rows.row(i));
        // Passing finite as the labels makes picked hold row positions in rows, which are turned
        // into labels below.
        const std::vector<std::size_t> picked = hypervolume_subset_selection(sub.view(), finite, reference, take);
        below.insert(below.end(), picked.begin(), picked.end());
      }
      need -= take;
    }

    const std::size_t take_plus = std::min(plus_inf.size(), need);
    below.insert(below.end(), plus_inf.begin(), plus_inf.begin() + static_cast<std::ptrdiff_t>(take_plus));
  }

  // below keeps the order of selection, and above keeps the order of the rows.
  std::vector<std::uint8_t> is_below(n, 0);
  for (std::size_t i : below) is_below[i] = 1;
  out.below.reserve(below.size());
  for (std::size_t i : below) out.below.push_back(labels[i]);
  out.above.reserve(n - below.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_below[i]) out.above.push_back(labels[i]);
  }
  return out;
}

BelowAbove split_indices_by_fronts(std::span<const std::span<const double>> rows,
                                   std::span<const std::size_t> labels, std::size_t d, std::size_t n_below) {
  // Packing checks that all rows have equal length, with the sort's name in any error.
  const RowMatrix packed = RowMatrix::from_rows(rows, "fast_non_dominated_sort_partial");
  return split_indices_by_fronts(packed.view(), labels, d, n_below);
}

BelowAbove split_infeasible_observation_indices(std::span<const std::pair<std::size_t, double>> pairs,
                                                std::size_t n) {
  const std::size_t m = pairs.size();
  // n is how many of the m pairs go below.
  if (n > m) broken_invariant(kGammaTooLarge);
  BelowAbove out;
  if (m == 0) return out;
  std::vector<std::pair<std::size_t, double>> sorted(pairs.begin(), pairs.end());
  // A partition is only needed when 0 < n < m; a NaN violation inside the comparison stops the
  // run.
  if (n > 0 && n < m) {
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n), sorted.end(),
                     [](const auto& a, const auto& b) {
                       if (std::isnan(a.second) || std::isnan(b.second)) {
                         broken_invariant("constraint is non-Nan value");
                       }
                       return a.second < b.second;
                     });
  }
  out.below.reserve(n);
  out.above.reserve(m - n);
  // After nth_element the first n entries hold the n smallest violations, in no set order among
  // themselves.
  for (std::size_t i = 0; i < m; ++i) (i < n ? out.below : out.above).push_back(sorted[i].first);
  return out;
}

}  // namespace volmera
