#include "volmera/importance/ped_anova.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <string_view>
#include <utility>

#include "volmera/core/attr.hpp"
#include "volmera/core/float_format.hpp"
#include "volmera/core/lock.hpp"
#include "volmera/core/multi_objective/row_matrix.hpp"
#include "volmera/core/multi_objective/split.hpp"
#include "volmera/core/storage.hpp"

namespace volmera {
namespace {

constexpr const char* kErrorFile = "volmera_importance/src/ped_anova";

constexpr std::string_view kQuantileCondition =
    "condition 0.0 < `target_quantile` < `region_quantile` <= 1.0 must be satisfied";
constexpr std::string_view kGammaTooLarge = "gamma must be less than or equal to the number of trials";
constexpr std::string_view kNoDirections =
    "The study has no objective directions, so its trials have no default target; pass a target to "
    "evaluate parameter importances.";

// Added to every density so that the divergence stays finite where an
// estimator has (numerically) no mass.
constexpr double kDensityFloor = 1e-12;

// ceil(quantile × n) as a count; 0 when quantile × n <= 0.
std::size_t quantile_count(double quantile, std::size_t n) {
  return static_cast<std::size_t>(saturating_f64_to_u64(std::ceil(quantile * static_cast<double>(n))));
}

std::vector<std::size_t> all_positions(std::size_t n) {
  std::vector<std::size_t> out(n);
  std::iota(out.begin(), out.end(), std::size_t{0});
  return out;
}

// The loss rows of the trials at `positions`: the first d values, each
// negated where its direction is maximise. A trial with fewer than d values
// cannot be compared with the others.
RowMatrix loss_rows(std::span<const Direction> directions, std::span<const PersistedTrial> trials,
                    std::span<const std::size_t> positions) {
  const std::size_t d = directions.size();
  RowMatrix rows(d);
  rows.reserve_rows(positions.size());
  std::vector<double> row(d);
  for (std::size_t position : positions) {
    const std::vector<double>& values = trials[position].state.values();
    if (values.size() < d) {
      broken_invariant(str_cat("trial ", trials[position].number, " has ", values.size(), " values for ", d,
                               " objectives"));
    }
    for (std::size_t k = 0; k < d; ++k) row[k] = directions[k] == Direction::Maximize ? -values[k] : values[k];
    rows.push_row(row);
  }
  return rows;
}

// The non-dominated cut of the best `k` of the trials at `positions`, in the
// cut's order.
std::vector<std::size_t> cut_by_fronts(std::span<const Direction> directions, std::span<const PersistedTrial> trials,
                                       std::span<const std::size_t> positions, std::size_t k) {
  if (k > positions.size()) broken_invariant(std::string(kGammaTooLarge));
  if (k == positions.size()) return {positions.begin(), positions.end()};
  const RowMatrix rows = loss_rows(directions, trials, positions);
  return split_indices_by_fronts(rows.view(), positions, directions.size(), k).below;
}

// Every score at or below the one at rank max(k, 1) - 1 (found by selection
// under the total order of floats), so ties with it are all kept.
std::vector<std::size_t> top_by_score(std::span<const double> scores, std::size_t k) {
  const std::size_t n = scores.size();
  if (k > n) broken_invariant(std::string(kGammaTooLarge));
  if (n == 0) return {};
  std::vector<double> ranked(scores.begin(), scores.end());
  const auto nth = ranked.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(k, 1) - 1);
  std::nth_element(ranked.begin(), nth, ranked.end(), total_order_less);
  const double threshold = *nth;
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < n; ++i) {
    if (scores[i] <= threshold) out.push_back(i);
  }
  return out;
}

// One parameter over the usable trials, position by position: its
// distribution (null where the trial lacks it) and its internal value.
// Gathered in one pass over the trials, so that grouping and gathering values
// read contiguous memory instead of one map lookup per trial and parameter.
struct Column {
  std::vector<const Distribution*> distributions;
  std::vector<double> values;
};

// The sorted names of every parameter with a distribution in `trials`.
std::vector<std::string> parameter_names(std::span<const PersistedTrial> trials) {
  std::set<std::string, std::less<>> found;
  const PersistedTrial* previous = nullptr;
  for (const PersistedTrial& trial : trials) {
    // Most trials have the names of the one before: nothing new to look up.
    const bool same = previous != nullptr && std::ranges::equal(trial.distributions, previous->distributions,
                                                                [](const auto& a, const auto& b) {
                                                                  return a.first == b.first;
                                                                });
    if (!same) {
      for (const auto& [name, distribution] : trial.distributions) found.insert(name);
    }
    previous = &trial;
  }
  return {found.begin(), found.end()};
}

// The column of each name of `names` (sorted, holding every name of the
// trials' distributions), in the same order.
std::vector<Column> parameter_columns(std::span<const PersistedTrial> trials, std::span<const std::string> names) {
  const std::size_t n = trials.size();
  std::vector<Column> columns(names.size());
  for (Column& column : columns) {
    column.distributions.assign(n, nullptr);
    column.values.assign(n, 0.0);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const PersistedTrial& trial = trials[i];
    std::size_t j = 0;
    auto param = trial.params.begin();
    // Both maps and `names` ascend by bytes: one merge walk per trial.
    for (const auto& [name, distribution] : trial.distributions) {
      while (names[j] < name) ++j;
      while (param != trial.params.end() && param->first < name) ++param;
      // A distribution stored without a value (a record another tool wrote)
      // leaves the trial without the parameter.
      if (param != trial.params.end() && param->first == name) {
        columns[j].distributions[i] = &distribution;
        columns[j].values[i] = param->second;
      }
    }
  }
  return columns;
}

// A categorical value is the index of its choice. Trials read from a storage
// are input: an index at or beyond the number of choices (a record another
// tool wrote) fails the evaluation as it fails reading the trial, when it is
// the value of a parameter the evaluation reads (one of `names`).
Status check_choice_indices(std::span<const PersistedTrial> trials, std::span<const std::string> names) {
  for (const PersistedTrial& trial : trials) {
    for (const std::string& name : names) {
      const auto distribution = trial.distributions.find(name);
      if (distribution == trial.distributions.end()) continue;
      const Distribution::Categorical* categorical = distribution->second.as_categorical();
      if (categorical == nullptr) continue;
      const auto value = trial.params.find(name);
      if (value != trial.params.end() && saturating_f64_to_u64(value->second) >= categorical->cardinality) {
        return VOLMERA_ERROR(ErrorKind::ImportanceEvaluatorError,
                             "Internal representation of categorical value is out of range");
      }
    }
  }
  return {};
}

// The internal values of the column at `positions`.
std::vector<double> values_of(const Column& column, std::span<const std::size_t> positions) {
  std::vector<double> out;
  out.reserve(positions.size());
  for (std::size_t position : positions) {
    if (column.distributions[position] == nullptr) broken_invariant("no entry found for key");
    out.push_back(column.values[position]);
  }
  return out;
}

// The estimator's log density at each grid index 0 .. u - 1.
std::vector<double> grid_log_densities(const GridEstimator& grid) {
  std::vector<double> points(grid.grid_size);
  std::iota(points.begin(), points.end(), 0.0);
  return grid.estimator.mixture().log_pdf_many(points, grid.grid_size);
}

// The grid index of a numerical value: the nearest of u points spread evenly
// over [low, high], the lower one when halfway.
std::size_t numerical_grid_index(double x, double low, double high, std::size_t u) {
  const double spacing = (high - low) / static_cast<double>(u - 1);
  const double index = std::ceil((x - low) / spacing - 0.5);
  if (!(index > 0.0)) return 0;  // NaN too
  if (index >= static_cast<double>(u - 1)) return u - 1;
  return static_cast<std::size_t>(index);
}

// Trials of the region that share one distribution of the parameter (none:
// they lack it), in region order.
struct Group {
  const Distribution* distribution;
  std::vector<std::size_t> members;
};

std::vector<Group> group_by_distribution(const Column& column, std::span<const std::size_t> region) {
  std::vector<Group> groups;
  std::size_t last = 0;  // most trials share the group of the trial before
  for (std::size_t position : region) {
    const Distribution* distribution = column.distributions[position];
    const auto same = [&](const Group& g) {
      if (g.distribution == nullptr || distribution == nullptr) return g.distribution == distribution;
      return *g.distribution == *distribution;
    };
    if (last < groups.size() && same(groups[last])) {
      groups[last].members.push_back(position);
      continue;
    }
    const auto found = std::find_if(groups.begin(), groups.end(), same);
    if (found == groups.end()) {
      groups.push_back(Group{distribution, {position}});
      last = groups.size() - 1;
    } else {
      found->members.push_back(position);
      last = static_cast<std::size_t>(found - groups.begin());
    }
  }
  return groups;
}

// What the contribution of a group needs: which usable trials are in the top
// set, the sizes of the two sets, and the settings.
struct Selection {
  const std::vector<char>& in_top;
  double top_size;
  double region_size;
  std::uint64_t n_steps;
  double prior_weight;
  bool evaluate_on_local;
};

// The contribution of one counted group to the importance of `name`.
double group_contribution(const std::string& name, const Column& column, const Group& group,
                          const Selection& selection) {
  const Distribution* d = group.distribution;
  if (d == nullptr || d->is_single()) return 0.0;
  std::vector<std::size_t> top_members;
  for (std::size_t position : group.members) {
    if (selection.in_top[position] != 0) top_members.push_back(position);
  }
  if (top_members.empty()) return 0.0;
  // A domain outside the data model (found in stored trials) has no grid to
  // compare on.
  if (!grid_size(*d, selection.n_steps)) return 0.0;

  const GridEstimator p = build_parzen_estimator_on_grid(name, *d, values_of(column, top_members),
                                                         selection.n_steps, selection.prior_weight);
  const std::size_t u = p.grid_size;
  const std::vector<double> log_p = grid_log_densities(p);
  std::vector<double> q(u, 1.0 / static_cast<double>(u));
  if (selection.evaluate_on_local) {
    const GridEstimator local = build_parzen_estimator_on_grid(
        name, *d, values_of(column, group.members), selection.n_steps, selection.prior_weight);
    const std::vector<double> log_q = grid_log_densities(local);
    for (std::size_t i = 0; i < u; ++i) q[i] = std::exp(log_q[i]) + kDensityFloor;
  }
  // Pearson divergence of p from q on the grid, summed in index order.
  double divergence = -0.0;
  for (std::size_t i = 0; i < u; ++i) {
    const double ratio = (std::exp(log_p[i]) + kDensityFloor) / q[i] - 1.0;
    divergence += q[i] * (ratio * ratio);
  }
  const double a = static_cast<double>(top_members.size()) / selection.top_size;
  const double b = static_cast<double>(group.members.size()) / selection.region_size;
  return a * a / b * divergence;
}

}  // namespace

Result<PedAnovaImportanceEvaluator> PedAnovaImportanceEvaluator::create(double target_quantile,
                                                                        double region_quantile,
                                                                        bool evaluate_on_local) {
  if (!(0.0 < target_quantile && target_quantile < region_quantile && region_quantile <= 1.0)) {
    return VOLMERA_ERROR(ErrorKind::ImportanceEvaluatorError, std::string(kQuantileCondition));
  }
  return PedAnovaImportanceEvaluator(target_quantile, region_quantile, evaluate_on_local);
}

std::vector<std::size_t> PedAnovaImportanceEvaluator::get_top_quantile_trials(
    std::span<const Direction> directions, std::span<const PersistedTrial> trials,
    std::optional<std::span<const double>> target_values, double quantile) {
  const std::size_t n = trials.size();
  if (quantile == 1.0) return all_positions(n);
  const std::size_t k = quantile_count(quantile, n);
  if (target_values) {
    if (target_values->size() != n) broken_invariant("one target value per trial is needed");
    return top_by_score(*target_values, k);
  }
  if (directions.empty()) broken_invariant("the default target needs at least one direction");
  if (directions.size() == 1) {
    std::vector<double> scores;
    scores.reserve(n);
    for (const PersistedTrial& trial : trials) {
      const double value = default_target(trial);
      scores.push_back(directions[0] == Direction::Maximize ? -value : value);
    }
    return top_by_score(scores, k);
  }
  return cut_by_fronts(directions, trials, all_positions(n), k);
}

std::optional<std::size_t> grid_size(const Distribution& distribution, std::uint64_t n_steps) {
  const auto cap = static_cast<std::size_t>(n_steps);
  std::optional<std::size_t> u;
  if (const auto* f = distribution.as_float()) {
    const bool bounds_ok = std::isfinite(f->low) && std::isfinite(f->high) && f->low <= f->high &&
                           (!f->log || f->low > 0.0);
    if (!bounds_ok) return std::nullopt;
    if (!f->step) {
      u = cap;
    } else {
      if (!(std::isfinite(*f->step) && *f->step > 0.0)) return std::nullopt;
      // Rounds halves away from zero.
      const double intervals = std::round((f->high - f->low) / *f->step);
      u = intervals + 1.0 >= static_cast<double>(cap) ? cap : static_cast<std::size_t>(intervals) + 1;
    }
  } else if (const auto* i = distribution.as_int()) {
    if (i->low > i->high) return std::nullopt;
    // high - low can exceed the signed range; it always fits unsigned.
    const std::uint64_t range = static_cast<std::uint64_t>(i->high) - static_cast<std::uint64_t>(i->low);
    if (i->log) {
      if (i->low < 1) return std::nullopt;
      const double points = std::ceil(std::log2(static_cast<double>(range) + 1.0)) + 1.0;
      u = points >= static_cast<double>(cap) ? cap : static_cast<std::size_t>(points);
    } else {
      if (i->step < 1) return std::nullopt;
      const std::uint64_t intervals = range / static_cast<std::uint64_t>(i->step);
      u = intervals >= n_steps ? cap : static_cast<std::size_t>(intervals) + 1;
    }
  } else {
    u = static_cast<std::size_t>(distribution.as_categorical()->cardinality);
  }
  if (*u < 2) return std::nullopt;
  return u;
}

GridEstimator build_parzen_estimator_on_grid(const std::string& name, const Distribution& distribution,
                                             std::span<const double> values, std::uint64_t n_steps,
                                             double prior_weight) {
  const std::optional<std::size_t> size = grid_size(distribution, n_steps);
  if (!size) broken_invariant(str_cat("no grid for the distribution ", distribution.debug_string()));
  const std::size_t u = *size;

  std::vector<std::uint32_t> counts(u, 0);
  if (distribution.as_categorical() != nullptr) {
    for (double x : values) {
      const std::uint64_t index = saturating_f64_to_u64(x);
      if (index >= u) broken_invariant(str_cat("choice index ", index, " out of range for ", u, " choices"));
      ++counts[index];
    }
  } else {
    auto [low, high, log] = *distribution.numerical_bounds();
    if (log) {
      low = std::log(low);
      high = std::log(high);
    }
    for (double x : values) ++counts[numerical_grid_index(log ? std::log(x) : x, low, high, u)];
  }

  std::vector<double> indices;
  std::vector<double> weights;
  for (std::size_t i = 0; i < u; ++i) {
    if (counts[i] == 0) continue;
    indices.push_back(static_cast<double>(i));
    weights.push_back(static_cast<double>(counts[i]));
  }
  const Distribution grid = distribution.as_categorical() != nullptr
                                ? distribution
                                : Distribution::make_int(0, static_cast<std::int64_t>(u - 1));
  ParzenEstimator estimator = ParzenEstimator::with_scott(ParzenObservations{{name, std::move(indices)}},
                                                          SearchSpace{{name, grid}}, weights, prior_weight);
  return GridEstimator{std::move(estimator), u};
}

Result<Importances> PedAnovaImportanceEvaluator::evaluate_with(
    const Study& study, const std::optional<std::vector<std::string>>& params,
    const ImportanceTarget& target) const {
  const std::vector<Direction>& directions = study.directions();
  const bool has_target = static_cast<bool>(target);
  if (!has_target && directions.empty()) {
    return VOLMERA_ERROR(ErrorKind::ImportanceEvaluatorError, std::string(kNoDirections));
  }

  std::vector<PersistedTrial> trials;
  std::vector<double> target_values;
  {
    auto guard = study.storage()->write();
    if (!guard) {
      return VOLMERA_ERROR(ErrorKind::Unexpected,
                           str_cat("Failed to acquire storage guard: ", guard.error().to_string()));
    }
    VOLMERA_ASSIGN_OR_RETURN(TrialSlots slots, (*guard)->get_trials(study.study_id()));
    trials = get_filtered_trials(slots, target, &target_values);
  }
  if (!has_target) {
    for (const PersistedTrial& trial : trials) {
      const std::size_t count = trial.state.values().size();
      if (count < directions.size()) {
        return VOLMERA_ERROR(ErrorKind::ImportanceEvaluatorError,
                             str_cat("Trial ", trial.number, " has ", count, " objective values but the study has ",
                                     directions.size(), " objectives; pass a target to evaluate it."));
      }
    }
  }

  const std::vector<std::string> found = parameter_names(trials);
  std::vector<std::string> names;
  if (!params) {
    names = found;
  } else {
    std::string missing;
    for (const std::string& name : *params) {
      if (std::ranges::binary_search(found, name)) continue;
      if (!missing.empty()) missing += ", ";
      missing += debug_quoted(name);
    }
    if (!missing.empty()) {
      return VOLMERA_ERROR(ErrorKind::ImportanceEvaluatorError,
                           str_cat("Study must contain at least one completed trial for each specified "
                                   "parameter. Missing parameters: [",
                                   missing, "]."));
    }
    names = *params;
  }
  VOLMERA_TRY(check_choice_indices(trials, names));

  Importances importances;
  const auto all_zero = [&] {
    for (const std::string& name : names) importances.insert_or_assign(name, 0.0);
    return importances;
  };
  const std::size_t n = trials.size();
  if (n < 2) return all_zero();

  std::optional<std::span<const double>> scores;
  if (has_target) scores = std::span<const double>(target_values);
  std::vector<std::size_t> top = get_top_quantile_trials(directions, trials, scores, target_quantile_);
  const std::vector<std::size_t> region = get_top_quantile_trials(directions, trials, scores, region_quantile_);
  if (top.empty()) return all_zero();

  std::vector<char> in_region(n, 0);
  for (std::size_t position : region) in_region[position] = 1;
  if (!std::all_of(top.begin(), top.end(), [&](std::size_t p) { return in_region[p] != 0; })) {
    // Only the two cuts of several objectives can disagree: their last fronts
    // are cut by separate hypervolume selections. The top set is then taken
    // from the region itself, so that it lies inside it as the divergence
    // assumes.
    top = cut_by_fronts(directions, trials, region, quantile_count(target_quantile_, n));
  }
  std::vector<char> in_top(n, 0);
  for (std::size_t position : top) in_top[position] = 1;

  const std::vector<Column> columns = parameter_columns(trials, found);
  const Selection selection{.in_top = in_top,
                            .top_size = static_cast<double>(top.size()),
                            .region_size = static_cast<double>(region.size()),
                            .n_steps = n_steps_,
                            .prior_weight = prior_weight_,
                            .evaluate_on_local = evaluate_on_local_};
  const double s = selection.top_size / selection.region_size;

  for (const std::string& name : names) {
    if (importances.contains(name)) continue;  // a repeated name gives the same entry
    // From -0.0: a parameter without any counted group keeps the sign.
    double sum = -0.0;
    const Column& column = columns[static_cast<std::size_t>(std::ranges::lower_bound(found, name) - found.begin())];
    for (const Group& group : group_by_distribution(column, region)) {
      if (group.members.size() < min_group_size_) continue;
      sum += group_contribution(name, column, group, selection);
    }
    importances.insert_or_assign(name, s * s * sum);
  }
  return importances;
}

}  // namespace volmera
