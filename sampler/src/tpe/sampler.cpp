/*
 * Samples trial parameters with a tree-structured Parzen estimator over snapshots of a study's
 * usable trials. snapshot_from_storage reads the trials under the storage lock and builds an
 * immutable TpeObservationSet, copying rows from the last snapshot of the same (storage, study)
 * when trials match. before_trial stores that snapshot per (storage, study, trial), sample_joint
 * and sample_independent fetch it through observations_for_trial, and after_trial drops it. sample
 * splits the rows into a below and an above group, fits one estimator per group, and keeps the
 * candidate with the best log-density ratio. The three caches and the RNG sit behind locks, so
 * calls may come from several threads.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "observations.hpp"
#include "volmera/core/parzen_estimator/model.hpp"
#include "volmera/sampler/tpe_sampler.hpp"

namespace volmera {
namespace {

constexpr const char* kErrorFile = "volmera_sampler/src/tpe/sampler";

// Number of points drawn from the below estimator in each sample call; each one is scored by below
// minus above log-density.
constexpr std::size_t kCandidates = 24;
// Cap on per-trial snapshot entries; past it, the entries with the smallest trial_id are evicted
// first.
constexpr std::size_t kMaxCachedObservations = 64;
// Cap on base snapshots kept across (storage, study) pairs; the oldest stored is dropped first.
constexpr std::size_t kMaxSnapshotBases = 8;
// The newest rows of a group always get weight 1; only older rows beyond this count are ramped
// down (see group_weights).
constexpr std::size_t kFlatWeights = 25;
// Cap on the below group, applied only with a single objective.
constexpr std::size_t kMaxSingleObjectiveBelow = 25;
constexpr double kPriorWeight = 1.0;

bool has_nan(const std::vector<double>& values) {
  return std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); });
}

// A slot counts only if it holds a trial, the trial is complete, and none of its values is NaN;
// infinite values still pass.
bool is_usable(const std::optional<PersistedTrial>& slot) {
  return slot && slot->state.is_complete() && !has_nan(slot->state.values());
}

// Whether a value recorded under a compatible distribution (same kind, log
// flag and cardinality) can be an observation of `wanted`. Values outside
// the current bounds are kept: the bounds may have moved since, and the
// truncated kernels take such observations. Only values no kernel can take
// are left out: an index outside the choices, a value that is not finite,
// and on a log scale one whose logarithm is not.
bool can_observe(const Distribution& wanted, double v) {
  // For a categorical, contains decides whether the stored index names one of the current choices.
  if (wanted.as_categorical() != nullptr) return wanted.contains(v);
  if (!std::isfinite(v)) return false;
  const auto bounds = wanted.numerical_bounds();
  // A linear scale takes any finite value; a log scale also rejects zero and negatives.
  return !bounds->log || v > 0.0;
}

}  // namespace

// Used by sample_joint and sample_independent to decide which names go to the estimator and which
// go to the fallback.
bool tpe_can_model(const Distribution& distribution) { return numerical_kernels_fit(distribution); }

// ---- TpeObservationSet ------------------------------------------------------

TpeObservationView TpeObservationSet::view(const SearchSpace& search_space) const {
  // The view keeps a raw pointer to this set, so the set must outlive it.
  TpeObservationView view(this);
  const std::size_t n = n_rows();
  for (const auto& [name, wanted] : search_space) {  // std::map: byte order
    view.names_.push_back(name);
    // Each name gets n entries even when nothing usable is found, so parameter index p lines up
    // with names()[p].
    std::vector<double>& values = view.values_.emplace_back(n, 0.0);
    std::vector<char>& present = view.present_.emplace_back(n, 0);
    const auto it = columns_.find(name);
    // A name no trial recorded stays absent in every row, and build_parzen_estimator then finds no
    // complete row for this view.
    if (it == columns_.end()) continue;
    const Column& column = it->second;
    // Compatibility is checked once per distinct distribution rather than once per row.
    std::vector<char> compatible(column.distributions.size());
    for (std::size_t d = 0; d < column.distributions.size(); ++d) {
      compatible[d] = wanted.check_compatibility(column.distributions[d]).has_value() ? 1 : 0;
    }
    for (std::size_t row = 0; row < n; ++row) {
      const std::uint32_t d = column.distribution_index[row];
      if (d == Column::kAbsent || compatible[d] == 0) continue;
      const double v = column.values[row];
      if (!can_observe(wanted, v)) continue;
      values[row] = v;
      present[row] = 1;
    }
  }
  return view;
}

// ---- TpeSampler: construction and caches -------------------------------------

TpeSampler::TpeSampler(const TpeSamplerConfig& config)
    : TpeSampler(config, config.seed ? ChaCha12Rng::seed_from_u64(*config.seed) : ChaCha12Rng()) {}

// fallback_ gets its own seed drawn from rng, so the two samplers do not share one stream.
TpeSampler::TpeSampler(const TpeSamplerConfig& config, ChaCha12Rng rng)
    : fallback_(ChaCha12Rng::seed_from_u64(rng.next_u64())),
      rng_(rng),
      split_cache_(std::make_unique<SplitCache>()),
      observations_cache_(std::make_unique<ObservationsCache>()),
      base_cache_(std::make_unique<BaseCache>()),
      n_startup_trials_(config.n_startup_trials),
      multivariate_(config.multivariate) {}

std::shared_ptr<TpeSampler> TpeSampler::from_config(const TpeSamplerConfig& config) {
  return std::make_shared<TpeSampler>(config);
}

// multivariate_ is optional: an unset value compares unequal to false, so joint sampling is
// advertised unless it is explicitly turned off; sample_joint then decides by the objective count.
bool TpeSampler::support_joint_sampling() const { return multivariate_ != false; }

Result<std::shared_ptr<const TpeObservationSet>> TpeSampler::snapshot_from_storage(
    std::size_t n_objectives, StudyId study_id, const SharedStorage& storage) {
  // The base is only a shortcut: a poisoned lock here just means no base.
  std::shared_ptr<const TpeObservationSet> base;
  // A scan in which the last match wins; the write below keeps at most one entry per (storage,
  // study).
  if (auto guard = base_cache_.read()) {
    for (const BaseEntry& e : (*guard)->entries) {
      if (e.study_id == study_id && same_storage(e.storage, storage)) base = e.set;
    }
  }
  // A base built for another objective count has value rows of another width, so its rows cannot
  // be compared.
  if (base && base->n_objectives() != n_objectives) base.reset();

  TpeObservationSet built(n_objectives);
  {
    auto guard = storage->write();
    if (!guard) {
      return VOLMERA_ERROR(ErrorKind::Unexpected,
                           str_cat("Failed to acquire storage guard: ", guard.error().to_string()));
    }
    VOLMERA_ASSIGN_OR_RETURN(const TrialSlots slots, (*guard)->get_trials(study_id));
    std::vector<char> usable(slots.size());
    std::uint64_t n_usable = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      usable[i] = is_usable(slots[i]) ? 1 : 0;
      n_usable += static_cast<std::uint64_t>(usable[i]);
    }
    // Below the startup count a null set is returned; callers take null as "use the fallback".
    // With a count of 0 a set is built even from zero rows.
    if (n_usable < n_startup_trials_) return std::shared_ptr<const TpeObservationSet>();
    // If this fails, the partly filled set is thrown away and nothing is cached.
    VOLMERA_TRY(fill_snapshot(built, slots, usable, base.get(), static_cast<std::size_t>(n_usable)));
  }
  auto set = std::make_shared<const TpeObservationSet>(std::move(built));

  // A poisoned cache lock only skips recording the new base.
  if (auto guard = base_cache_.write()) {
    std::vector<BaseEntry>& entries = (*guard)->entries;
    // Removes the old entry for this key, and entries whose storage is gone, before the new one is
    // pushed.
    std::erase_if(entries, [&](const BaseEntry& e) {
      return (e.study_id == study_id && same_storage(e.storage, storage)) || e.storage.expired();
    });
    entries.push_back(BaseEntry{storage, study_id, set});
    // Entries are kept oldest first, so the front is the one to drop.
    if (entries.size() > kMaxSnapshotBases) entries.erase(entries.begin());
  }
  return set;
}

Status TpeSampler::fill_snapshot(TpeObservationSet& set, TrialSlots slots, std::span<const char> usable,
                                 const TpeObservationSet* base, std::size_t n_usable) {
  using Column = TpeObservationSet::Column;
  const std::size_t n_objectives = set.n_objectives_;
  set.numbers_.reserve(n_usable);
  set.trial_ids_.reserve(n_usable);
  set.values_.reserve(n_usable * n_objectives);
  set.feasibility_.reserve(n_usable);

  // The base's columns come first, with their distinct distributions, so that
  // copied rows keep their distribution indices.
  std::vector<std::pair<const Column*, Column*>> carried;
  if (base != nullptr) {
    for (const auto& [name, column] : base->columns_) {
      // The base map is walked in order, so each new name goes at the end and the hint is exact.
      Column& target = set.columns_.emplace_hint(set.columns_.end(), name, Column{})->second;
      // The distinct distributions are copied as a whole, so copied distribution_index values
      // still point at the same distributions.
      target.distributions = column.distributions;
      target.values.reserve(n_usable);
      target.distribution_index.reserve(n_usable);
      carried.emplace_back(&column, &target);
    }
  }
  // Copied rows come in runs of consecutive base rows; their column entries
  // are appended a run at a time.
  std::size_t run_base = 0;
  std::size_t run_row = 0;
  std::size_t run_length = 0;
  // Pads every carried column with absent entries up to run_row, then appends the base entries of
  // rows [run_base, run_base + run_length). Columns created only by fresh rows are padded later.
  const auto flush_run = [&] {
    if (run_length == 0) return;
    const auto first = static_cast<std::ptrdiff_t>(run_base);
    const auto last = static_cast<std::ptrdiff_t>(run_base + run_length);
    for (const auto& [from, to] : carried) {
      to->values.resize(run_row, 0.0);
      to->distribution_index.resize(run_row, Column::kAbsent);
      to->values.insert(to->values.end(), from->values.begin() + first, from->values.begin() + last);
      to->distribution_index.insert(to->distribution_index.end(), from->distribution_index.begin() + first,
                                    from->distribution_index.begin() + last);
    }
    run_length = 0;
  };

  std::size_t base_row = 0;
  // Matching walks base rows and slots together by ascending trial number; if either is out of
  // order, a match is just missed and the row is rebuilt from the trial.
  const std::size_t base_rows = base != nullptr ? base->n_rows() : 0;
  for (std::size_t slot_index = 0; slot_index < slots.size(); ++slot_index) {
    if (usable[slot_index] == 0) continue;
    const PersistedTrial& trial = *slots[slot_index];
    const std::vector<double>& values = trial.state.values();
    if (values.size() != n_objectives) {
      return VOLMERA_ERROR(ErrorKind::Unexpected,
                           str_cat("Trial ", trial.number, " has ", values.size(),
                                   " objective values but the study has ", n_objectives, " directions"));
    }
    const std::size_t row = set.numbers_.size();
    while (base_row < base_rows && base->numbers_[base_row] < trial.number) ++base_row;
    // Reuse needs the same number, trial id and identical objective values; feasibility then comes
    // from the base instead of feasibility_of.
    const bool reuse = base_row < base_rows && base->numbers_[base_row] == trial.number &&
                       base->trial_ids_[base_row] == trial.trial_id &&
                       std::equal(values.begin(), values.end(), base->values(base_row).begin());
    if (reuse) {
      set.numbers_.push_back(trial.number);
      set.trial_ids_.push_back(trial.trial_id);
      set.values_.insert(set.values_.end(), values.begin(), values.end());
      set.feasibility_.push_back(base->feasibility_[base_row]);
      // Extends the run when this base row directly follows it: base rows 4, 5 and 6 reused in a
      // row form one run of 3, while a skipped base row 7 starts a new run at 8.
      if (run_length > 0 && run_base + run_length == base_row) {
        ++run_length;
      } else {
        flush_run();
        run_base = base_row;
        run_row = row;
        run_length = 1;
      }
      ++base_row;
      continue;
    }
    // A freshly built row ends the run, so the run's column entries are placed before this row's
    // entries.
    flush_run();

    VOLMERA_ASSIGN_OR_RETURN(const FeasibleViolation feasibility, feasibility_of(trial));
    set.numbers_.push_back(trial.number);
    set.trial_ids_.push_back(trial.trial_id);
    set.values_.insert(set.values_.end(), values.begin(), values.end());
    set.feasibility_.push_back(feasibility);

    // Parameters and distributions are both sorted by name, and so are the
    // columns: one merge pass instead of a lookup per parameter.
    auto column_it = set.columns_.begin();
    // Parameters, distributions and columns are all walked as sorted sequences, so each iterator
    // only moves forward.
    auto dist_it = trial.distributions.begin();
    for (const auto& [name, value] : trial.params) {
      while (dist_it != trial.distributions.end() && dist_it->first < name) ++dist_it;
      // A parameter with no recorded distribution is left out of every column.
      if (dist_it == trial.distributions.end() || dist_it->first != name) continue;
      while (column_it != set.columns_.end() && column_it->first < name) ++column_it;
      if (column_it == set.columns_.end() || column_it->first != name) {
        // The returned iterator is the new column, so the forward walk for the next name goes on
        // from it.
        column_it = set.columns_.emplace_hint(column_it, name, Column{});
      }
      Column& column = column_it->second;
      // Pads the column with absent entries for earlier rows that lacked this name, so the push
      // below lands at position row.
      column.values.resize(row, 0.0);
      column.distribution_index.resize(row, Column::kAbsent);
      const Distribution& distribution = dist_it->second;
      std::uint32_t index = 0;
      while (index < column.distributions.size() && !(column.distributions[index] == distribution)) ++index;
      if (index == column.distributions.size()) column.distributions.push_back(distribution);
      column.values.push_back(value);
      column.distribution_index.push_back(index);
    }
  }
  flush_run();
  // Final padding: every column ends with exactly one entry per row.
  const std::size_t n = set.numbers_.size();
  for (auto& [name, column] : set.columns_) {
    column.values.resize(n, 0.0);
    column.distribution_index.resize(n, Column::kAbsent);
  }
  return {};
}

// Builds a fresh snapshot even when one is cached, and stores it under (storage, study, trial); a
// null set is stored too. An error from the build leaves the cache untouched.
Status TpeSampler::before_trial(const SamplerContext& context, const SharedStorage& storage) {
  VOLMERA_ASSIGN_OR_RETURN(auto set,
                           snapshot_from_storage(context.directions.size(), context.study_id, storage));
  auto guard = observations_cache_.write();
  if (!guard) {
    return VOLMERA_ERROR(ErrorKind::SamplerError,
                         str_cat("Failed to acquire observations cache guard: ", guard.error().to_string()));
  }
  std::vector<ObservationsEntry>& entries = (*guard)->entries;
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const ObservationsEntry& e) {
    return e.study_id == context.study_id && e.trial_id == context.trial_id && same_storage(e.storage, storage);
  });
  if (it != entries.end()) {
    it->set = std::move(set);
  } else {
    entries.push_back(ObservationsEntry{storage, context.study_id, context.trial_id, std::move(set)});
  }
  // Evicts by the smallest trial_id until the cap holds again.
  while (entries.size() > kMaxCachedObservations) {
    const auto oldest = std::min_element(entries.begin(), entries.end(),
                                         [](const auto& a, const auto& b) { return a.trial_id < b.trial_id; });
    entries.erase(oldest);
  }
  return {};
}

// The finished trial's state is ignored; only its cache entry is removed.
Status TpeSampler::after_trial(const SamplerContext& context, const SharedStorage& storage,
                               const TrialStateValues& /*state*/) {
  auto guard = observations_cache_.write();
  if (!guard) {
    return VOLMERA_ERROR(ErrorKind::SamplerError,
                         str_cat("Failed to acquire observations cache guard: ", guard.error().to_string()));
  }
  std::vector<ObservationsEntry>& entries = (*guard)->entries;
  std::erase_if(entries, [&](const ObservationsEntry& e) {
    return e.study_id == context.study_id && e.trial_id == context.trial_id && same_storage(e.storage, storage);
  });
  return {};
}

Result<std::shared_ptr<const TpeObservationSet>> TpeSampler::observations_for_trial(
    const SamplerContext& context, const SharedStorage& storage) {
  {
    auto guard = observations_cache_.read();
    if (!guard) {
      return VOLMERA_ERROR(ErrorKind::SamplerError,
                           str_cat("Failed to acquire observations cache guard: ", guard.error().to_string()));
    }
    for (const ObservationsEntry& e : (*guard)->entries) {
      if (e.study_id == context.study_id && e.trial_id == context.trial_id && same_storage(e.storage, storage)) {
        // A hit may be null, meaning too few usable trials.
        return e.set;
      }
    }
  }
  // On a miss the snapshot is built on demand and not cached here.
  return snapshot_from_storage(context.directions.size(), context.study_id, storage);
}

// A poisoned lock reads as zero entries.
std::size_t TpeSampler::cached_observation_count() {
  auto guard = observations_cache_.read();
  return guard ? (*guard)->entries.size() : 0;
}

// ---- TpeSampler: sampling -----------------------------------------------------

std::size_t TpeSampler::n_below(std::size_t n, std::size_t n_objectives) {
  // A tenth of the rows, rounded up: n = 7 gives 1, and n = 300 gives 30, which a single objective
  // caps at 25. n = 0 gives 0.
  const auto tenth = static_cast<std::size_t>(std::ceil(0.1 * static_cast<double>(n)));
  return n_objectives == 1 ? std::min(tenth, kMaxSingleObjectiveBelow) : tenth;
}

// With g = 28 and ramp on: ramp_length 3, first 1/28, slope (1 - 1/28)/2, so the weights are 1/28,
// about 0.52 and 1, then 25 ones. With g = 26 the ramp is just 1/26.
std::vector<double> TpeSampler::group_weights(std::size_t g, bool ramp) {
  if (!ramp || g <= kFlatWeights) return std::vector<double>(g, 1.0);
  std::vector<double> weights;
  weights.reserve(g);
  const std::size_t ramp_length = g - kFlatWeights;
  const double first = 1.0 / static_cast<double>(g);
  if (ramp_length == 1) {
    // A ramp of one point is its start; the general formula would divide by 0.
    weights.push_back(first);
  } else {
    const double slope = (1.0 - first) / static_cast<double>(ramp_length - 1);
    for (std::size_t i = 0; i < ramp_length; ++i) weights.push_back(first + slope * static_cast<double>(i));
  }
  weights.insert(weights.end(), kFlatWeights, 1.0);
  return weights;
}

ParzenEstimator TpeSampler::build_parzen_estimator(const TpeObservationView& view,
                                                   std::span<const std::size_t> rows,
                                                   const SearchSpace& search_space, bool ramp) {
  const TpeObservationSet& set = view.set();
  std::vector<std::size_t> ordered(rows.begin(), rows.end());
  // Sorting by trial number puts the oldest rows first, so the ramp weights fall on them.
  std::stable_sort(ordered.begin(), ordered.end(), [&](std::size_t a, std::size_t b) {
    return set.numbers()[a] < set.numbers()[b];
  });
  const std::vector<double> weights = group_weights(ordered.size(), ramp);
  const std::size_t n_params = view.names().size();

  ParzenObservations observations;
  std::vector<std::vector<double>*> lists;
  lists.reserve(n_params);
  for (const std::string& name : view.names()) {
    // lists[p] is the observation list of the view's parameter p.
    lists.push_back(&observations.emplace(name, std::vector<double>{}).first->second);
  }
  std::vector<double> complete_weights;
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const std::size_t row = ordered[i];
    bool complete = true;
    // A row counts only if it has a usable value for every name; an incomplete row is dropped
    // along with its weight.
    for (std::size_t p = 0; p < n_params && complete; ++p) complete = view.has(p, row);
    if (!complete) continue;
    for (std::size_t p = 0; p < n_params; ++p) lists[p]->push_back(view.value(p, row));
    complete_weights.push_back(weights[i]);
  }
  return ParzenEstimator(observations, search_space, complete_weights, kPriorWeight);
}

Result<BelowAbove> TpeSampler::split(const SamplerContext& context, const SharedStorage& storage,
                                     const TpeObservationSet& set) {
  const std::size_t n = set.n_rows();
  const std::size_t n_objectives = context.directions.size();
  const std::size_t below_count = n_below(n, n_objectives);
  BelowAbove out;
  // For example n = 1 gives below_count 1: all rows go below and above is empty. n = 0 gives two
  // empty groups.
  if (below_count == n) {
    out.below.resize(n);
    std::iota(out.below.begin(), out.below.end(), std::size_t{0});
    return out;
  }

  if (n_objectives == 1) {
    const bool maximize = context.directions.front() == Direction::Maximize;
    const auto& feasibility = set.feasibility();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Ranks feasible rows before infeasible ones, infeasible rows by smaller violation, and
    // feasible rows by value in the study's direction.
    const auto better = [&](std::size_t a, std::size_t b) {
      const FeasibleViolation& fa = feasibility[a];
      const FeasibleViolation& fb = feasibility[b];
      if (fa.feasible != fb.feasible) return fa.feasible;
      if (!fa.feasible) return fa.violation < fb.violation;
      const double va = set.values(a)[0];
      const double vb = set.values(b)[0];
      return maximize ? va > vb : va < vb;
    };
    // Only partitions the rows: the order inside each group is arbitrary, and
    // build_parzen_estimator re-sorts by trial number anyway.
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(below_count), order.end(), better);
    out.below.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(below_count));
    out.above.assign(order.begin() + static_cast<std::ptrdiff_t>(below_count), order.end());
    return out;
  }

  {
    auto guard = split_cache_.read();
    if (!guard) {
      return VOLMERA_ERROR(ErrorKind::SamplerError,
                           str_cat("Failed to acquire split cache guard: ", guard.error().to_string()));
    }
    const std::optional<SplitEntry>& entry = (*guard)->entry;
    // The stored row positions are valid only when the trial numbers match exactly, since these
    // fix which trial each row holds.
    if (entry && entry->study_id == context.study_id && entry->n_below == below_count &&
        same_storage(entry->storage, storage) && entry->numbers == set.numbers()) {
      out.below = entry->below;
      out.above = entry->above;
      return out;
    }
  }
  std::vector<std::span<const double>> rows(n);
  for (std::size_t r = 0; r < n; ++r) rows[r] = set.values(r);
  out = split_observation_indices_for_multi_objective(std::span<const std::span<const double>>(rows),
                                                      set.feasibility(), context.directions, below_count);
  auto guard = split_cache_.write();
  if (!guard) {
    return VOLMERA_ERROR(ErrorKind::SamplerError,
                         str_cat("Failed to acquire split cache guard: ", guard.error().to_string()));
  }
  (*guard)->entry = SplitEntry{storage, context.study_id, set.numbers(), below_count, out.below, out.above};
  return out;
}

Result<std::map<std::string, double>> TpeSampler::sample(const SamplerContext& context,
                                                          const SharedStorage& storage,
                                                          const TpeObservationSet& set,
                                                          const SearchSpace& search_space) {
  std::map<std::string, double> result;
  SearchSpace modelled;
  for (const auto& [name, distribution] : search_space) {
    // Single-valued names are answered directly and kept out of the estimators.
    if (distribution.is_single()) {
      // A one-valued domain has a zero bandwidth, which no kernel can use.
      VOLMERA_ASSIGN_OR_RETURN(result[name], distribution.single_value());
    } else {
      modelled.emplace_hint(modelled.end(), name, distribution);
    }
  }
  if (modelled.empty()) return result;

  VOLMERA_ASSIGN_OR_RETURN(const BelowAbove groups, split(context, storage, set));
  const TpeObservationView view = set.view(modelled);
  const bool single_objective = context.directions.size() == 1;
  // The below group is ramp-weighted only for a single objective; the above group always is.
  const ParzenEstimator below = build_parzen_estimator(view, groups.below, modelled, single_objective);
  const ParzenEstimator above = build_parzen_estimator(view, groups.above, modelled, true);

  std::vector<double> candidates;
  {
    auto guard = rng_.lock();
    if (!guard) {
      return VOLMERA_ERROR(ErrorKind::SamplerError,
                           str_cat("Failed to acquire RNG guard: ", guard.error().to_string()));
    }
    // Candidates come back flat, one block of n_params values per candidate, as the indexing at
    // the end of this method reads them.
    candidates = below.mixture().sample(**guard, kCandidates);
  }

  const std::size_t n_params = below.mixture().names().size();
  const std::vector<double> below_log_pdf = below.mixture().log_pdf_many(candidates, kCandidates);
  const std::vector<double> above_log_pdf = above.mixture().log_pdf_many(candidates, kCandidates);
  std::size_t best = 0;
  double best_score = -std::numeric_limits<double>::infinity();
  for (std::size_t j = 0; j < kCandidates; ++j) {
    const double score = below_log_pdf[j] - above_log_pdf[j];
    // Strict comparison keeps the earliest of tied scores; if every score is NaN or minus
    // infinity, candidate 0 is kept.
    if (score > best_score) {
      best_score = score;
      best = j;
    }
  }
  const std::vector<std::string>& names = below.mixture().names();
  for (std::size_t p = 0; p < n_params; ++p) result[names[p]] = candidates[best * n_params + p];
  return result;
}

Result<std::map<std::string, double>> TpeSampler::sample_joint(const SamplerContext& context,
                                                                const SharedStorage& storage,
                                                                const SearchSpace& search_space) {
  // An unset multivariate_ means joint sampling only for a single objective.
  const bool joint = multivariate_.value_or(context.directions.size() == 1);
  // Without objectives there is nothing to rank trials by.
  if (!joint || search_space.empty() || context.directions.empty()) return std::map<std::string, double>{};
  // Names the estimator cannot take are left to sample_independent, which
  // reports a distribution outside the data model or draws at random.
  SearchSpace modelled;
  for (const auto& [name, distribution] : search_space) {
    // Names with a bad domain or an unfit distribution are skipped here and reach
    // sample_independent.
    if (check_sampling_domain(distribution) && (distribution.is_single() || tpe_can_model(distribution))) {
      modelled.emplace_hint(modelled.end(), name, distribution);
    }
  }
  if (modelled.empty()) return std::map<std::string, double>{};
  VOLMERA_ASSIGN_OR_RETURN(const auto set, observations_for_trial(context, storage));
  // Too few usable trials: the empty map leaves every name to sample_independent.
  if (!set) return std::map<std::string, double>{};
  return sample(context, storage, *set, modelled);
}

Result<double> TpeSampler::sample_independent(const SamplerContext& context, const SharedStorage& storage,
                                              std::string_view name, const Distribution& distribution) {
  // The domain comes first: a reversed Int such as {10, 0, step 1} would
  // otherwise count as single-valued.
  VOLMERA_TRY(check_sampling_domain(distribution));
  // A single-valued domain needs no observations.
  if (distribution.is_single()) return distribution.single_value();
  if (context.directions.empty() || !tpe_can_model(distribution)) {
    // No objectives, or a distribution the kernels cannot fit, goes to the fallback sampler.
    return fallback_.sample_independent(context, storage, name, distribution);
  }
  VOLMERA_ASSIGN_OR_RETURN(const auto set, observations_for_trial(context, storage));
  if (!set) return fallback_.sample_independent(context, storage, name, distribution);
  SearchSpace space;
  space.emplace(std::string(name), distribution);
  VOLMERA_ASSIGN_OR_RETURN(const auto values, sample(context, storage, *set, space));
  // The one-name space yields exactly one entry, the value for name.
  return values.begin()->second;
}

}  // namespace volmera
