/*
 * Proposes children for a multi-objective genetic search. sample_joint runs under the storage
 * write lock: it tags the new trial with its generation, then rebuilds parents generation by
 * generation from the previous generation plus the earlier parents, using constrained
 * non-dominated fronts with crowding-distance truncation. It caches each parent list as a study
 * attribute, picks two distinct parents, and applies crossover and mutation. after_trial files
 * each completed, tagged trial in a per-(storage, study) index, which child_generation reads to
 * find the first generation not yet full. Names a child leaves out, and every name in generation
 * 0, are drawn at random by sample_independent.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "volmera/core/float_format.hpp"
#include "volmera/core/multi_objective/nds.hpp"
#include "volmera/core/multi_objective/row_matrix.hpp"
#include "volmera/core/random_sampler.hpp"
#include "volmera/core/stored_json.hpp"
#include "volmera/sampler/nsgaii_sampler.hpp"

namespace volmera {
namespace {

constexpr const char* kErrorFile = "volmera_sampler/src/nsgaii";

// child_generation stops here instead of letting its unsigned counter wrap back to generation 0.
constexpr std::uint32_t kMaxGeneration = std::numeric_limits<std::uint32_t>::max();

using CachedParents = std::pair<std::uint32_t, std::vector<TrialNumber>>;

// A function-local static is built once, with thread-safe initialisation, so every read and write
// of the generation attribute uses the same system key.
const AttrKey& generation_key() {
  static const AttrKey key = AttrKey::system(kGenerationKey);
  return key;
}

// The stored text: decimal digits, optionally after one "+". Anything else
// (empty, a lone sign, "-", other characters, above 2^32 - 1) is no generation.
std::optional<std::uint32_t> parse_generation(std::string_view text) {
  // std::from_chars accepts no leading '+', so one is stripped here. "+7" gives 7, "+" and "++7"
  // give none, and "4294967296" fails with out_of_range.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // A trailing character, as in "12a", leaves ptr short of end, so the whole text must be digits.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// A trial with no generation attribute, or with unreadable text in it, is skipped by both the
// index rebuild and after_trial.
std::optional<std::uint32_t> generation_of(const PersistedTrial& trial) {
  const auto it = trial.attrs.find(generation_key());
  if (it == trial.attrs.end()) return std::nullopt;
  return parse_generation(it->second);
}

// The cache text of a parent population: "[1,2,3]", ids in selection order.
std::string encode_parent_cache(std::span<const TrialId> ids) {
  // Ids {3, 10} give "[3,10]" and no ids give "[]"; decode_parent_cache reads both back.
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += std::to_string(ids[i]);
  }
  out.push_back(']');
  return out;
}

// Returns the ids in stored order; an empty array decodes to no ids. A negative number, a float or
// a value above the TrialId range fails the whole cache with a StorageError.
Result<std::vector<TrialId>> decode_parent_cache(std::string_view text) {
  const auto invalid = [](std::string_view why) {
    return VOLMERA_ERROR(ErrorKind::StorageError, str_cat("Invalid NSGA-II parent cache: ", why));
  };
  auto json = parse_stored_json(text);
  if (!json) return invalid(json.error());
  if (!json->is_array()) {
    return invalid(str_cat("expected an array of trial ids, found ", json->type_name(), " ", quote_stored_text(text)));
  }
  std::vector<TrialId> ids;
  ids.reserve(json->size());
  for (const nlohmann::json& item : *json) {
    if (!item.is_number_unsigned() || item.get<std::uint64_t>() > std::numeric_limits<TrialId>::max()) {
      // The element is shown by its place in the stored text, not written
      // out again: it may be a large tree.
      return invalid(str_cat("element ", ids.size(), " is not an unsigned 32-bit trial id (", item.type_name(),
                             ") in ", quote_stored_text(text)));
    }
    ids.push_back(static_cast<TrialId>(item.get<std::uint64_t>()));
  }
  return ids;
}

// Bernoulli::make serves as the range test, so any probability accepted here is one draw_bernoulli
// can later build.
Status check_probability(std::string_view name, double p) {
  if (Bernoulli::make(p)) return {};
  return VOLMERA_ERROR(ErrorKind::SamplerError,
                       str_cat("NSGA-II ", name, " must be a probability within [0, 1], got ", float_plain(p)));
}

// One Bernoulli draw with a probability check_settings accepted.
bool draw_bernoulli(ChaCha12Rng& rng, double p) {
  const std::optional<Bernoulli> coin = Bernoulli::make(p);
  // Reaching this means sample_joint drew before check_settings passed, which the code treats as a
  // broken invariant, not a user error.
  if (!coin) broken_invariant("NSGA-II probability was not checked before drawing");
  return coin->sample(rng);
}

// Positions of `front` ordered by crowding distance, largest first; equal
// distances keep the front's order.
std::vector<std::size_t> crowding_distance_sort(std::span<const std::size_t> front, std::span<const NsgaRow> rows) {
  // Example: a front {4, 7, 9} with distances {1, inf, 0.5} gives by_distance [1, 0, 2] and
  // returns {7, 4, 9}.
  std::vector<std::size_t> order(front.begin(), front.end());
  // Fronts are either all finished or all unfinished; unfinished rows have
  // no values to spread, so their front order stands.
  if (front.empty() || !rows[front.front()].values) return order;
  std::vector<std::vector<double>> values;
  values.reserve(front.size());
  for (std::size_t pos : front) values.push_back(*rows[pos].values);
  const std::vector<double> distance = nsga_crowding_distance(values);
  std::vector<std::size_t> by_distance(front.size());
  std::iota(by_distance.begin(), by_distance.end(), std::size_t{0});
  // The stable sort keeps equal distances in front order, so the truncation in parent_population
  // is deterministic.
  std::stable_sort(by_distance.begin(), by_distance.end(),
                   [&](std::size_t a, std::size_t b) { return distance[a] > distance[b]; });
  for (std::size_t i = 0; i < by_distance.size(); ++i) order[i] = front[by_distance[i]];
  return order;
}

// A poisoned generation index is a broken invariant: the call is abandoned.
// In a child forked while another thread held it, it is an ordinary error.
template <class Guard>
Result<Guard> index_guard(std::expected<Guard, LockError> guard) {
  if (guard) return std::move(*guard);
  // Every other lock failure, poisoning included, abandons the call.
  if (guard.error().reason() != LockError::Reason::ForkedWhileHeld) {
    broken_invariant("NSGA-II generation index lock is poisoned");
  }
  return VOLMERA_ERROR(ErrorKind::SamplerError,
                       str_cat("Failed to acquire generation index guard: ", guard.error().to_string()));
}

// Trial numbers index the slots directly; a number past the end or an empty slot counts as a
// discarded trial.
Result<const PersistedTrial*> present_trial(TrialSlots slots, TrialNumber number) {
  if (number >= slots.size() || !slots[number]) return VOLMERA_ERROR(ErrorKind::TrialDiscarded, "");
  return &*slots[number];
}

// The highest generation h in [1, generation] whose cached parent population
// still names COMPLETE trials of this study, each once; its trial numbers in
// stored order. None when no entry passes.
Result<std::optional<CachedParents>> find_cached_parents(const Storage& storage, const PersistedStudy& study,
                                                         std::uint32_t generation) {
  // Tries the newest generation first and walks down. The h >= 1 bound keeps the unsigned counter
  // from wrapping; sample_joint calls this only when generation > 0.
  for (std::uint32_t h = generation; h >= 1; --h) {
    // Probing without interning: a key never interned is in no map.
    const std::optional<InternedString> name = StringInterner::get(str_cat(kParentCachePrefix, h));
    if (!name) continue;
    const auto it = study.attrs.find(AttrKey{AttrKey::Kind::System, *name});
    if (it == study.attrs.end()) continue;
    // A cache that cannot be decoded fails the whole sample_joint rather than being skipped.
    VOLMERA_ASSIGN_OR_RETURN(const std::vector<TrialId> ids, decode_parent_cache(it->second));

    std::vector<TrialId> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    // Duplicates are found on a sorted copy, so ids keeps its stored order. Example: [5, 3, 5]
    // sorts to [3, 5, 5], so the entry is unusable and h - 1 is tried.
    bool usable = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    std::vector<TrialNumber> numbers;
    numbers.reserve(ids.size());
    for (std::size_t i = 0; usable && i < ids.size(); ++i) {
      const Result<const PersistedTrial*> trial = storage.get_cached_trial(ids[i]);
      if (!trial) {
        const ErrorKind kind = trial.error().kind();
        // Only missing or discarded trials just disqualify the entry; any other storage error is
        // returned to the caller.
        if (kind != ErrorKind::TrialNotFound && kind != ErrorKind::TrialDiscarded) {
          return std::unexpected(trial.error());
        }
        usable = false;
      } else if ((*trial)->study_id != study.study_id || !(*trial)->state.is_complete()) {
        usable = false;
      } else {
        numbers.push_back((*trial)->number);
      }
    }
    // The numbers follow the stored id order, which is the selection order parent_population
    // wrote.
    if (usable) return CachedParents{h, std::move(numbers)};
  }
  return std::nullopt;
}

}  // namespace

// ---- Sorting and crowding ----------------------------------------------------

std::vector<std::vector<std::size_t>> nsga_constrained_fronts(std::span<const NsgaRow> rows,
                                                              std::span<const Direction> directions,
                                                              std::size_t n_needed) {
  // Returns fronts of row positions, best first. Feasible finished rows come first, then
  // infeasible rows by violation, then every unfinished row in one last front.
  const std::size_t n = rows.size();
  const std::size_t m = directions.size();
  std::vector<std::size_t> rank(n, 0);

  // Feasible finished rows: Pareto ranks of the values turned into minimised
  // ones. Adding +0.0 turns -0.0 into +0.0, so the lexicographic pre-order of
  // the sort cannot tell the two zeros apart where dominance does not.
  std::vector<std::size_t> feasible;
  std::vector<std::size_t> infeasible;
  std::vector<std::size_t> unfinished;
  for (std::size_t i = 0; i < n; ++i) {
    if (!rows[i].values) {
      unfinished.push_back(i);
    } else {
      (rows[i].feasibility.feasible ? feasible : infeasible).push_back(i);
    }
  }
  std::size_t next_rank = 0;
  if (!feasible.empty()) {
    RowMatrix minimised(m);
    minimised.reserve_rows(feasible.size());
    std::vector<double> row(m);
    for (std::size_t i : feasible) {
      const std::vector<double>& values = *rows[i].values;
      // Each finished row must have exactly one value per direction, or the ranking below would
      // read past its end.
      if (values.size() != m) broken_invariant("nsga_constrained_fronts: a row's length differs from the directions");
      for (std::size_t k = 0; k < m; ++k) {
        // Example: under Maximize a value 2 becomes -2, and -0.0 + 0.0 is +0.0, so two rows
        // differing only in the zero's sign sort together.
        row[k] = (directions[k] == Direction::Maximize ? -values[k] : values[k]) + 0.0;
      }
      minimised.push_row(row);
    }
    const std::vector<std::size_t> ranks = fast_non_dominated_sort_partial(minimised.view(), n_needed);
    for (std::size_t j = 0; j < feasible.size(); ++j) rank[feasible[j]] = ranks[j];
    // Infeasible ranks start after the worst feasible rank; with no feasible rows they start at 0.
    next_rank = *std::max_element(ranks.begin(), ranks.end()) + 1;
  }
  // Infeasible rows: the smaller violation dominates; equal ones share a front.
  std::vector<double> violations;
  for (std::size_t i : infeasible) violations.push_back(rows[i].feasibility.violation);
  std::sort(violations.begin(), violations.end());
  violations.erase(std::unique(violations.begin(), violations.end()), violations.end());
  for (std::size_t i : infeasible) {
    const auto at = std::lower_bound(violations.begin(), violations.end(), rows[i].feasibility.violation);
    // Example: violations {0.5, 0.2, 0.5} shrink to [0.2, 0.5], so those rows get next_rank + 1,
    // next_rank and next_rank + 1.
    rank[i] = next_rank + static_cast<std::size_t>(at - violations.begin());
  }
  // The ranks used by the infeasible rows are skipped, one per distinct violation, so the
  // unfinished rows rank after all of them.
  next_rank += violations.size();
  // Unfinished rows are dominated by every finished one and by none other.
  for (std::size_t i : unfinished) rank[i] = next_rank;

  // Peeling by domination counts takes, in pass k, exactly the rows of rank
  // k; its order within a front comes from scanning the remaining positions
  // and moving the last one into each place a joining row leaves.
  std::vector<std::vector<std::size_t>> fronts;
  std::vector<std::size_t> remaining(n);
  std::iota(remaining.begin(), remaining.end(), std::size_t{0});
  // Example: ranks [1, 0, 0, 1] for positions 0..3. Pass 0 takes 1, moves 3 into its place and
  // then takes 2, leaving [0, 3]. Pass 1 takes 0 and 3, giving fronts [[1, 2], [0, 3]].
  for (std::size_t k = 0; !remaining.empty(); ++k) {
    std::vector<std::size_t> front;
    for (std::size_t i = 0; i < remaining.size();) {
      if (rank[remaining[i]] == k) {
        front.push_back(remaining[i]);
        remaining[i] = remaining.back();
        remaining.pop_back();
      } else {
        ++i;
      }
    }
    // Ranks that no row holds produce no empty front.
    if (!front.empty()) fronts.push_back(std::move(front));
  }
  return fronts;
}

// Each objective adds the gap between a row's sorted neighbours, divided by the span of that
// objective's finite values. The number of objectives comes from the first row.
std::vector<double> nsga_crowding_distance(std::span<const std::vector<double>> rows) {
  const std::size_t f = rows.size();
  std::vector<double> distance(f, 0.0);
  if (f == 0) return distance;
  const std::size_t m = rows.front().size();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<std::size_t> order(f);
  // Padding with -inf and +inf gives each objective's extreme rows an infinite distance.
  std::vector<double> extended(f + 2);
  for (std::size_t o = 0; o < m; ++o) {
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rows[a][o] < rows[b][o]; });
    // An objective where every row has the same value adds nothing to any row.
    if (rows[order.front()][o] == rows[order.back()][o]) continue;
    extended.front() = -kInf;
    extended.back() = kInf;
    for (std::size_t p = 0; p < f; ++p) extended[p + 1] = rows[order[p]][o];
    const auto finite = [](double v) { return std::isfinite(v); };
    const auto lo = std::find_if(extended.begin(), extended.end(), finite);
    const auto hi = std::find_if(extended.rbegin(), extended.rend(), finite);
    double scale = lo == extended.end() ? 0.0 : *hi - *lo;
    // A span that is zero, NaN or without any finite value falls back to 1. Example: values 1, 2,
    // 4 give scale 3, so the middle row adds (4 - 1) / 3 = 1 and both ends add inf.
    if (!(scale > 0.0)) scale = 1.0;
    for (std::size_t p = 0; p < f; ++p) {
      const double before = extended[p];
      const double after = extended[p + 2];
      // Equal neighbours add nothing, which also avoids inf - inf, which would give NaN.
      if (before != after) distance[order[p]] += (after - before) / scale;
    }
  }
  return distance;
}

// ---- NSGAIISampler -------------------------------------------------------------

NSGAIISampler::NSGAIISampler(const NSGAIISamplerConfig& config)
    : rng_(config.seed ? ChaCha12Rng::seed_from_u64(*config.seed) : ChaCha12Rng()),
      index_(std::make_unique<GenerationIndex>()),
      population_size_(config.population_size),
      mutation_prob_(config.mutation_prob),
      crossover_prob_(config.crossover_prob),
      swapping_prob_(config.swapping_prob) {}

std::shared_ptr<NSGAIISampler> NSGAIISampler::from_config(const NSGAIISamplerConfig& config) {
  return std::make_shared<NSGAIISampler>(config);
}

// Any lock failure, poisoned or not, becomes a SamplerError for the caller.
Result<MutexGuard<ChaCha12Rng>> NSGAIISampler::rng_lock() {
  auto guard = rng_.lock();
  if (!guard) {
    return VOLMERA_ERROR(ErrorKind::SamplerError, str_cat("Failed to acquire RNG guard: ", guard.error().to_string()));
  }
  return std::move(*guard);
}

// This runs at the start of every sample_joint, so invalid settings make sampling fail rather than
// construction. A mutation_prob left unset is later replaced by 1 over the number of names.
Status NSGAIISampler::check_settings() const {
  if (population_size_ < 2) {
    return VOLMERA_ERROR(ErrorKind::SamplerError,
                         str_cat("NSGA-II population_size must be at least 2, got ", population_size_));
  }
  VOLMERA_TRY(check_probability("crossover_prob", crossover_prob_));
  VOLMERA_TRY(check_probability("swapping_prob", swapping_prob_));
  if (mutation_prob_) VOLMERA_TRY(check_probability("mutation_prob", *mutation_prob_));
  return {};
}

// The caller must hold the index write lock. Entries whose storage has expired are pruned first,
// and a missing entry is created empty. The returned reference is valid only while that lock is
// held.
NSGAIISampler::StudyGenerations& NSGAIISampler::entry_for(GenerationIndex& index, const SharedStorage& storage,
                                                          StudyId study_id) {
  std::erase_if(index.studies, [](const StudyGenerations& e) { return e.storage.expired(); });
  for (StudyGenerations& entry : index.studies) {
    if (entry.study_id == study_id && same_storage(entry.storage, storage)) return entry;
  }
  StudyGenerations& entry = index.studies.emplace_back();
  entry.storage = storage;
  entry.study_id = study_id;
  return entry;
}

// The read lock serves the common case; a write lock is taken only when this study has no recorded
// generation. The rebuild clears first, so the entry then holds exactly the slots' completed,
// tagged trials, each number once.
Status NSGAIISampler::rebuild_index_if_empty(const SharedStorage& storage, StudyId study_id, TrialSlots slots) {
  {
    VOLMERA_ASSIGN_OR_RETURN(auto index, index_guard(index_.read()));
    for (const StudyGenerations& entry : index->studies) {
      if (entry.study_id == study_id && same_storage(entry.storage, storage) && !entry.generations.empty()) return {};
    }
  }
  VOLMERA_ASSIGN_OR_RETURN(auto index, index_guard(index_.write()));
  StudyGenerations& entry = entry_for(*index, storage, study_id);
  entry.generations.clear();
  entry.recorded.clear();
  for (const std::optional<PersistedTrial>& slot : slots) {
    if (!slot || !slot->state.is_complete()) continue;
    const std::optional<std::uint32_t> generation = generation_of(*slot);
    if (!generation || !entry.recorded.insert(slot->number).second) continue;
    entry.generations[*generation].push_back(slot->number);
  }
  return {};
}

// Returns the lowest generation holding fewer than population_size members. Example, population 4:
// {0: 4 trials, 1: 2 trials} gives 1, {0: 5 trials} gives 1 and an unknown study gives 0.
Result<std::uint32_t> NSGAIISampler::child_generation(const SharedStorage& storage, StudyId study_id) {
  VOLMERA_ASSIGN_OR_RETURN(auto index, index_guard(index_.read()));
  const StudyGenerations* entry = nullptr;
  for (const StudyGenerations& e : index->studies) {
    if (e.study_id == study_id && same_storage(e.storage, storage)) entry = &e;
  }
  if (entry == nullptr) return 0;
  for (std::uint32_t g = 0;; ++g) {
    const auto it = entry->generations.find(g);
    if (it == entry->generations.end() || it->second.size() < population_size_) return g;
    if (g == kMaxGeneration) return VOLMERA_ERROR(ErrorKind::Unexpected, "NSGA-II generation overflow");
  }
}

// Parents of generation g are selected from generation g-1 and the parents of g-1. The result
// starts from the highest usable cache, and each later generation is recomputed and recorded in
// new_cache_attrs for sample_joint to store.
Result<NSGAIISampler::ParentPopulation> NSGAIISampler::parent_population(const SamplerContext& context,
                                                                         const SharedStorage& storage,
                                                                         TrialSlots slots, std::uint32_t generation,
                                                                         std::optional<CachedParents> cache) {
  ParentPopulation out;
  if (generation == 0) return out;
  // A cache for this very generation already holds the answer.
  if (cache && cache->first == generation) {
    out.numbers = std::move(cache->second);
    return out;
  }
  std::uint32_t first = 1;
  if (cache) {
    out.numbers = std::move(cache->second);
    first = cache->first + 1;
  }

  VOLMERA_ASSIGN_OR_RETURN(auto index, index_guard(index_.read()));
  const StudyGenerations* entry = nullptr;
  for (const StudyGenerations& e : index->studies) {
    if (e.study_id == context.study_id && same_storage(e.storage, storage)) entry = &e;
  }
  const std::size_t population = static_cast<std::size_t>(population_size_);
  for (std::uint32_t k = first; k <= generation; ++k) {
    const std::vector<TrialNumber>* members = nullptr;
    if (entry != nullptr) {
      const auto it = entry->generations.find(k - 1);
      if (it != entry->generations.end()) members = &it->second;
    }
    // A missing or short previous generation ends the loop, leaving the parents of the last
    // generation computed.
    if (members == nullptr || members->size() < population) break;

    // The elite: the previous generation followed by its parents, each trial once.
    std::vector<TrialNumber> elite;
    std::unordered_set<TrialNumber> seen;
    // The elite must be built before out.numbers is cleared below, because the previous parents
    // are read from it.
    for (const std::vector<TrialNumber>* part : {members, static_cast<const std::vector<TrialNumber>*>(&out.numbers)}) {
      for (TrialNumber number : *part) {
        if (seen.insert(number).second) elite.push_back(number);
      }
    }
    std::vector<std::optional<PersistedTrial>> trials;
    trials.reserve(elite.size());
    for (TrialNumber number : elite) {
      VOLMERA_ASSIGN_OR_RETURN(const PersistedTrial* trial, present_trial(slots, number));
      trials.emplace_back(*trial);
    }
    VOLMERA_TRY(validate_trials(trials, context.directions));

    std::vector<NsgaRow> rows(elite.size());
    for (std::size_t i = 0; i < elite.size(); ++i) {
      const PersistedTrial& trial = *trials[i];
      // Trials that are not COMPLETE keep no values and fall into the unfinished last front.
      if (!trial.state.is_complete()) continue;
      rows[i].values = trial.state.values();
      VOLMERA_ASSIGN_OR_RETURN(rows[i].feasibility, feasibility_of(trial));
    }

    std::vector<std::size_t> selected;  // elite positions
    for (const std::vector<std::size_t>& front : nsga_constrained_fronts(rows, context.directions, population)) {
      // Whole fronts are taken while they fit. Example, population 4 with fronts of 3 and 3: the
      // first is taken and one row of the second is chosen by crowding distance.
      if (selected.size() + front.size() <= population) {
        selected.insert(selected.end(), front.begin(), front.end());
        continue;
      }
      const std::vector<std::size_t> ordered = crowding_distance_sort(front, rows);
      selected.insert(selected.end(), ordered.begin(),
                      ordered.begin() + static_cast<std::ptrdiff_t>(population - selected.size()));
      break;
    }

    std::vector<TrialId> ids;
    out.numbers.clear();
    for (std::size_t pos : selected) {
      out.numbers.push_back(elite[pos]);
      ids.push_back(trials[pos]->trial_id);
    }
    // One cache attribute per recomputed generation; sample_joint writes them to the study so
    // later calls can start from them.
    out.new_cache_attrs.insert_or_assign(AttrKey::system(str_cat(kParentCachePrefix, k)), encode_parent_cache(ids));
  }
  return out;
}

Result<double> NSGAIISampler::sample_independent(const SamplerContext& /*context*/,
                                                 const SharedStorage& /*storage*/, std::string_view /*name*/,
                                                 const Distribution& distribution) {
  // Ignores the trial history: a one-valued domain returns its value without touching the
  // generator, and any other domain gets a draw under the generator lock.
  VOLMERA_TRY(check_sampling_domain(distribution));
  if (distribution.is_single()) return distribution.single_value();
  VOLMERA_ASSIGN_OR_RETURN(auto rng, rng_lock());
  return draw_from_distribution(*rng, distribution);
}

Result<std::map<std::string, double>> NSGAIISampler::sample_joint(const SamplerContext& context,
                                                                  const SharedStorage& storage,
                                                                  const SearchSpace& search_space) {
  VOLMERA_TRY(check_settings());
  // std::map orders its names by bytes, the order every draw follows.
  std::vector<std::string_view> names;
  for (const auto& [name, distribution] : search_space) names.push_back(name);

  std::vector<std::optional<double>> parent1(names.size());
  std::vector<std::optional<double>> parent2(names.size());
  {
    // Everything from reading the trials to tagging the trial and reading the parents happens
    // under one storage write lock. Both paths take the storage lock before the index lock.
    auto guard = storage->write();
    if (!guard) return VOLMERA_ERROR(ErrorKind::Unexpected, "");
    Storage& s = **guard;

    VOLMERA_ASSIGN_OR_RETURN(TrialSlots slots, s.get_trials(context.study_id));
    VOLMERA_TRY(rebuild_index_if_empty(storage, context.study_id, slots));
    VOLMERA_ASSIGN_OR_RETURN(const std::uint32_t generation, child_generation(storage, context.study_id));
    VOLMERA_ASSIGN_OR_RETURN(const PersistedStudy* study, s.get_study(context.study_id));
    std::optional<CachedParents> cache;
    if (generation > 0) {
      VOLMERA_ASSIGN_OR_RETURN(cache, find_cached_parents(s, *study, generation));
    }
    VOLMERA_ASSIGN_OR_RETURN(slots, s.get_trials(context.study_id));
    VOLMERA_ASSIGN_OR_RETURN(ParentPopulation population,
                             parent_population(context, storage, slots, generation, std::move(cache)));

    // The tag is written even for generation 0, so after_trial can file the trial; an earlier tag
    // is replaced.
    VOLMERA_TRY(s.set_trial_attrs(context.trial_id, AttrMap{{generation_key(), std::to_string(generation)}},
                                  /*no_overwrite=*/false));
    if (!population.new_cache_attrs.empty()) {
      VOLMERA_TRY(s.set_study_attrs(context.study_id, std::move(population.new_cache_attrs), /*no_overwrite=*/false));
    }
    // Generation 0 has no parents, so every value comes from sample_independent.
    if (generation == 0) return std::map<std::string, double>{};

    std::vector<std::uint64_t> chosen;
    {
      VOLMERA_ASSIGN_OR_RETURN(auto rng, rng_lock());
      chosen = rng->choose_distinct(population.numbers.size(), 2);
    }
    // Fewer than two parent trials cannot give two distinct indices, and that is reported as an
    // error.
    if (chosen.size() < 2) {
      return VOLMERA_ERROR(ErrorKind::SamplerError, "NSGA-II requires at least two parent trials");
    }

    // The slots are read again after the attribute writes above, before the parents' values are
    // read.
    VOLMERA_ASSIGN_OR_RETURN(slots, s.get_trials(context.study_id));
    for (auto [which, values] : {std::pair{0, &parent1}, std::pair{1, &parent2}}) {
      VOLMERA_ASSIGN_OR_RETURN(const PersistedTrial* parent, present_trial(slots, population.numbers[chosen[which]]));
      // A parent lacking a name (possible only for a trial recorded before
      // its state was stored) leaves that name to sample_independent.
      for (std::size_t i = 0; i < names.size(); ++i) {
        const auto it = parent->params.find(std::string(names[i]));
        if (it != parent->params.end()) (*values)[i] = it->second;
      }
    }
  }

  // The storage lock is released by now. Each draw below takes and releases the generator lock on
  // its own: one crossover draw, one swap draw per name only when crossing over, then one mutation
  // draw per name.
  bool crossover = false;
  {
    VOLMERA_ASSIGN_OR_RETURN(auto rng, rng_lock());
    crossover = draw_bernoulli(*rng, crossover_prob_);
  }
  // The child starts as parent1; with crossover each name takes parent2's value with probability
  // swapping_prob.
  std::vector<std::optional<double>> child = parent1;
  if (crossover) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      VOLMERA_ASSIGN_OR_RETURN(auto rng, rng_lock());
      child[i] = draw_bernoulli(*rng, swapping_prob_) ? parent2[i] : parent1[i];
    }
  }

  // Example: 4 names give 0.25. An empty space gives 1 through the max, avoiding a division by
  // zero.
  const double mutation = mutation_prob_.value_or(1.0 / static_cast<double>(std::max<std::size_t>(names.size(), 1)));
  std::map<std::string, double> result;
  for (std::size_t i = 0; i < names.size(); ++i) {
    bool mutated = false;
    {
      VOLMERA_ASSIGN_OR_RETURN(auto rng, rng_lock());
      mutated = draw_bernoulli(*rng, mutation);
    }
    // A mutated name, or one neither parent supplied, is left out so sample_independent draws it
    // at random.
    if (!mutated && child[i]) result.emplace(names[i], *child[i]);
  }
  return result;
}

Status NSGAIISampler::after_trial(const SamplerContext& context, const SharedStorage& storage,
                                  const TrialStateValues& state) {
  // Only COMPLETE trials join a generation, so failed or pruned ones never fill a population.
  if (!state.is_complete()) return {};
  auto guard = storage->write();
  if (!guard) return VOLMERA_ERROR(ErrorKind::Unexpected, "");
  VOLMERA_ASSIGN_OR_RETURN(const PersistedTrial* trial, (*guard)->get_trial(context.trial_id));
  // The engine calls after_trial before it stores the state: a trial that is
  // already finished will be refused by that write and must not count.
  if (trial->state.is_finished()) return {};
  const std::optional<std::uint32_t> generation = generation_of(*trial);
  if (!generation) return {};

  // The storage write guard is still held here, keeping the same storage-then-index order as
  // sample_joint.
  VOLMERA_ASSIGN_OR_RETURN(auto index, index_guard(index_.write()));
  for (StudyGenerations& entry : index->studies) {
    if (entry.study_id != trial->study_id || !same_storage(entry.storage, storage)) continue;
    // A study this sampler has not read yet is left alone: the first
    // sample_joint reads every COMPLETE trial's generation from the storage.
    if (entry.recorded.insert(trial->number).second) entry.generations[*generation].push_back(trial->number);
  }
  return {};
}

// Returns a copy of the study's generation lists, or an empty map for a study the sampler has not
// read. Any lock failure here aborts the call as a broken invariant.
std::map<std::uint32_t, std::vector<TrialNumber>> NSGAIISampler::recorded_generations(const SharedStorage& storage,
                                                                                     StudyId study_id) {
  auto index = index_guard(index_.read());
  if (!index) broken_invariant(index.error().message());
  for (const StudyGenerations& entry : (*index)->studies) {
    if (entry.study_id == study_id && same_storage(entry.storage, storage)) return entry.generations;
  }
  return {};
}

}  // namespace volmera
