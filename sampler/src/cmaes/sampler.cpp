#include <algorithm>
#include <utility>

#include "volmera/sampler/cmaes_sampler.hpp"

namespace volmera {
namespace {

// The sampler exists for the Python module alone, and its errors name the
// module's file, like every error the CMA-ES sampler reports.
constexpr const char* kErrorFile = "volmera_python/src/sampler/cmaes";

// Reads that fail because the trial is gone for good: its id is forgotten
// rather than failing every later generation.
bool is_gone(const Error& error) {
  return error.kind() == ErrorKind::TrialNotFound || error.kind() == ErrorKind::TrialDiscarded ||
         error.kind() == ErrorKind::StudyNotFound;
}

SearchSpace numeric_part(const SearchSpace& search_space) {
  SearchSpace out;
  for (const auto& [name, distribution] : search_space) {
    if (distribution.as_categorical() == nullptr) out.emplace(name, distribution);
  }
  return out;
}

// A storage lock that cannot be taken: broken invariant when poisoned; the
// calling thread holding it already is an error.
Error storage_lock_error(const LockError& error) {
  if (error.is_poisoned()) broken_invariant("CMA-ES sampler: poisoned storage lock");
  return VOLMERA_MAKE_ERROR(ErrorKind::StorageError, str_cat("Failed to acquire storage guard: ", error.to_string()));
}

}  // namespace

CmaEsSampler::CmaEsSampler(std::optional<std::uint64_t> seed, std::optional<std::uint64_t> popsize,
                           CmaEsOptimizerBuilder build)
    : random_sampler_(seed), build_(std::move(build)), state_(State{seed, popsize, {}, std::nullopt}) {}

Result<double> CmaEsSampler::sample_independent(const SamplerContext& context, const SharedStorage& storage,
                                                std::string_view name, const Distribution& distribution) {
  return random_sampler_.sample_independent(context, storage, name, distribution);
}

std::vector<TrialId> CmaEsSampler::pending_trial_ids(const SharedStorage& storage) {
  auto state = state_.lock();
  if (!state) broken_invariant("CMA-ES sampler: poisoned state lock");
  std::vector<TrialId> out;
  for (const Pending& pending : (*state)->pending) {
    if (same_storage(pending.storage, storage)) out.push_back(pending.trial_id);
  }
  return out;
}

Status CmaEsSampler::tell_complete_generation(State& state, const SharedStorage& storage, Direction direction) {
  const Built& built = *state.built;
  const std::size_t n = state.pending.size();
  std::vector<CmaEsSolution> solutions;
  std::vector<bool> gone(n, false);
  std::vector<bool> finished(n, false);
  std::size_t last_told = 0;
  {
    auto guard = storage->read();
    if (!guard) return std::unexpected(storage_lock_error(guard.error()));
    for (std::size_t i = 0; i < n && solutions.size() < built.population_size; ++i) {
      const Pending& pending = state.pending[i];
      if (pending.storage.expired()) {
        gone[i] = true;
        continue;
      }
      if (!same_storage(pending.storage, storage)) continue;
      Result<const PersistedTrial*> trial = (*guard)->get_cached_trial(pending.trial_id);
      if (!trial) {
        if (!is_gone(trial.error())) return std::unexpected(std::move(trial).error());
        gone[i] = true;
        continue;
      }
      const TrialStateValues& outcome = (*trial)->state;
      finished[i] = outcome.is_finished();
      if (!outcome.is_complete() || outcome.values().size() != 1) continue;
      Result<std::vector<double>> point = built.transform.transform((*trial)->params);
      if (!point) continue;  // the objective left a parameter out: never told
      const double value = outcome.values().front();
      solutions.emplace_back(*std::move(point), direction == Direction::Maximize ? -value : value);
      last_told = i;
    }
  }

  std::vector<Pending> kept;
  std::vector<TrialId> discard;
  const bool complete = solutions.size() == built.population_size;
  if (complete) VOLMERA_TRY(built.optimizer->tell(solutions));
  for (std::size_t i = 0; i < n; ++i) {
    if (gone[i]) continue;
    Pending& pending = state.pending[i];
    // Only this storage's trials up to the last one told leave the list;
    // one still running stays and joins a later generation.
    if (complete && i <= last_told && same_storage(pending.storage, storage) && finished[i]) {
      discard.push_back(pending.trial_id);
    } else {
      kept.push_back(std::move(pending));
    }
  }
  // Updated before the discard: a generation once told is never told again.
  state.pending = std::move(kept);
  if (discard.empty()) return {};

  auto guard = storage->write();
  if (!guard) return std::unexpected(storage_lock_error(guard.error()));
  return (*guard)->discard_trials(discard);
}

Result<std::map<std::string, double>> CmaEsSampler::sample_joint(const SamplerContext& context,
                                                                 const SharedStorage& storage,
                                                                 const SearchSpace& search_space) {
  auto locked = state_.lock();
  if (!locked) {
    if (locked.error().is_poisoned()) broken_invariant("CMA-ES sampler: poisoned state lock");
    return VOLMERA_ERROR(ErrorKind::SamplerError,
                         str_cat("Failed to acquire CMA-ES state guard: ", locked.error().to_string()));
  }
  State& state = **locked;

  SearchSpace space = numeric_part(search_space);
  if (space.empty()) return std::map<std::string, double>{};
  if (context.directions.size() != 1) return VOLMERA_ERROR(ErrorKind::UnsupportedMultiObjective, "");

  if (!state.built) {
    Result<SearchSpaceTransform> transform = SearchSpaceTransform::make(space);
    if (!transform) return std::map<std::string, double>{};
    VOLMERA_ASSIGN_OR_RETURN(BuiltCmaEsOptimizer made, build_(*transform, state.seed, state.popsize));
    state.built = Built{std::move(made.optimizer), made.population_size, *std::move(transform), space};
  }
  Built& built = *state.built;
  // The optimizer is never rebuilt: another space gets no joint proposals.
  if (built.search_space != space) return std::map<std::string, double>{};

  VOLMERA_TRY(tell_complete_generation(state, storage, context.directions.front()));
  VOLMERA_ASSIGN_OR_RETURN(std::vector<double> point, built.optimizer->ask());
  state.pending.push_back(Pending{storage, context.trial_id});
  return built.transform.untransform(point);
}

}  // namespace volmera
