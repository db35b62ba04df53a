/*
 * Runs a study's ask and tell cycle over a shared storage, a sampler and a trial queue, and
 * provides best-trial, Pareto-front and tell-argument helpers. ask first tries a waiting trial
 * from the queue and otherwise creates a new trial. It then calls the sampler's before_trial and,
 * when the sampler supports it, joint sampling over the storage's joint search space. tell checks
 * the value count, runs after_trial and then stores the new state. In ask and tell, storage locks
 * are held only in short scopes and released before the sampler is called with storage_.
 */
#include "volmera/core/study.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>

#include "guard_errors.hpp"
#include "volmera/core/in_memory_trial_queue.hpp"
#include "volmera/core/multi_objective/nds.hpp"
#include "volmera/core/multi_objective/row_matrix.hpp"

namespace volmera {
namespace {

constexpr const char* kErrorFile = "volmera_core/src/study";

using internal::queue_guard_message;
using internal::storage_guard_message;

// Errors after which a queued id can never start: the trial is gone, or was
// finished by someone else. Anything else may pass (a busy database, a
// poisoned lock), so the id is kept.
bool fails_for_good(ErrorKind kind) {
  // For these four kinds start_queued_trial drops the id and moves on to the next one. For any
  // other kind it puts the id back and returns the error.
  return kind == ErrorKind::TrialNotFound || kind == ErrorKind::TrialDiscarded ||
         kind == ErrorKind::StudyNotFound || kind == ErrorKind::TrialAlreadyFinished;
}

// The fixed values stored in a queued trial's "fixed_params:" attributes; a
// value that does not read as a label is skipped.
FixedParams read_fixed_params(const AttrMap& attrs) {
  // The parameter name is the key text after the fixed params prefix.
  FixedParams fixed;
  for (const auto& [key, value] : attrs) {
    if (!key.is_system()) continue;
    const std::string_view text = key.text();
    if (!text.starts_with(kFixedParamsPrefix)) continue;
    if (auto label = CategoryLabel::deserialize(value)) {
      fixed.insert_or_assign(std::string(text.substr(kFixedParamsPrefix.size())), std::move(*label));
    }
  }
  return fixed;
}

}  // namespace

Study::Study(std::string name, std::vector<Direction> directions, SharedStorage storage, SharedSampler sampler,
             SharedTrialQueue trial_queue, StudyId study_id)
    : name_(std::move(name)),
      directions_(std::move(directions)),
      storage_(std::move(storage)),
      sampler_(std::move(sampler)),
      trial_queue_(std::move(trial_queue)),
      study_id_(study_id) {}

// The study is created in storage first, and only its id is kept from the returned record. Every
// study made here gets a fresh in-memory queue of its own.
Result<Study> create_study_with_arc(std::string name, SharedStorage storage, SharedSampler sampler,
                                    std::vector<Direction> directions) {
  StudyId study_id;
  {
    auto guard = storage->write();
    if (!guard) return VOLMERA_ERROR(ErrorKind::Unexpected, storage_guard_message(guard.error()));
    VOLMERA_ASSIGN_OR_RETURN(const PersistedStudy* study, (*guard)->create_new_study(name, directions));
    study_id = study->study_id;
  }
  auto queue = std::make_shared<RwLock<TrialQueue>>(std::make_unique<InMemoryTrialQueue>());
  return Study(std::move(name), std::move(directions), std::move(storage), std::move(sampler), std::move(queue),
               study_id);
}

SamplerContext Study::sampler_context(TrialNumber number, TrialId trial_id) const {
  return SamplerContext{directions_, study_id_, number, trial_id};
}

Status Study::enqueue_trial(const FixedParams& fixed, const std::optional<AttrMap>& attrs) {
  TrialId trial_id;
  {
    auto guard = storage_->write();
    if (!guard) return VOLMERA_ERROR(ErrorKind::Unexpected, storage_guard_message(guard.error()));
    // The trial is built as a waiting template. Fixed values go in as system attributes under the
    // fixed params prefix, and the caller's attributes go in after them, so a caller attribute
    // with the same key replaces a fixed one.
    PersistedTrial templ = PersistedTrial::make(0, study_id_, 0);
    templ.state = TrialStateValues::waiting();
    for (const auto& [name, label] : fixed) {
      templ.attrs.insert_or_assign(AttrKey::system(str_cat(kFixedParamsPrefix, name)), label.serialize());
    }
    if (attrs) {
      for (const auto& [key, value] : *attrs) templ.attrs.insert_or_assign(key, value);
    }
    VOLMERA_ASSIGN_OR_RETURN(const PersistedTrial* trial, (*guard)->create_new_trial_from_template(study_id_, templ));
    trial_id = trial->trial_id;
  }
  // The storage guard is released before the queue lock is taken, so the two locks are never held
  // together here.
  auto queue = trial_queue_->write();
  if (!queue) return VOLMERA_ERROR(ErrorKind::Unexpected, queue_guard_message(queue.error()));
  return (*queue)->enqueue(trial_id);
}

// Returns nullopt when no queued trial of this study could be started, a Started record when one
// was switched to RUNNING, or an error. For example, a queue [A of another study, B of this one]
// hands A back, giving [B, A], and then starts B. A queue holding only A hands it back once, meets
// it again and stops.
Result<std::optional<Study::Started>> Study::start_queued_trial() {
  // A queue may be shared with other studies: their waiting trials go back
  // to the queue for them. Meeting one of those ids again means every id
  // left belongs to others, so this call stops looking (and so never loops).
  std::vector<TrialId> handed_back;
  for (;;) {
    TrialId trial_id;
    {
      auto queue = trial_queue_->write();
      if (!queue) return VOLMERA_ERROR(ErrorKind::Unexpected, queue_guard_message(queue.error()));
      auto dequeued = (*queue)->dequeue();
      if (!dequeued) {
        // An empty queue is the normal way out, not an error.
        if (dequeued.error().kind() == ErrorKind::TrialQueueEmpty) return std::nullopt;
        return std::unexpected(std::move(dequeued).error());
      }
      trial_id = *dequeued;
      if (std::ranges::find(handed_back, trial_id) != handed_back.end()) {
        // The id is put back before returning, so the study it belongs to still finds it.
        VOLMERA_TRY((*queue)->enqueue(trial_id));
        return std::nullopt;
      }
    }

    // One storage lock covers the check and the change to RUNNING, so no two
    // callers ever start the same queued trial.
    std::optional<Error> failure;
    {
      auto guard = storage_->write();
      if (!guard) {
        failure = VOLMERA_MAKE_ERROR(ErrorKind::Unexpected, storage_guard_message(guard.error()));
      } else {
        Storage& storage = **guard;
        auto trial = storage.get_trial(trial_id);
        if (!trial) {
          // The id is gone for good: leaving it out of the queue drops it, and the loop takes the
          // next one.
          if (fails_for_good(trial.error().kind())) continue;
          failure = std::move(trial).error();
        } else if ((*trial)->state.state() != TrialState::Waiting) {
          // One that already ran: it can never start, and putting it back
          // would make every later ask meet it again.
          continue;
        } else if ((*trial)->study_id != study_id_) {
          // Another study's waiting trial: handed back below, with no failure.
        } else {
          // The number and the fixed values are read before the state change, while the record is
          // known to be WAITING.
          const TrialNumber number = (*trial)->number;
          FixedParams fixed = read_fixed_params((*trial)->attrs);
          auto running = storage.set_trial_state_values(trial_id, TrialStateValues::running());
          if (!running) {
            if (fails_for_good(running.error().kind())) continue;
            failure = std::move(running).error();
          } else {
            // Read back: the storage sets the start time when the trial starts.
            VOLMERA_ASSIGN_OR_RETURN(const PersistedTrial* started, storage.get_trial(trial_id));
            return Started{trial_id, number, started->datetime_start, started->datetime_complete, std::move(fixed)};
          }
        }
      }
    }

    // Another study's trial, or a transient failure: the id goes to the back
    // of the queue for a later ask.
    auto queue = trial_queue_->write();
    if (!queue) {
      return VOLMERA_ERROR(ErrorKind::Unexpected,
                           str_cat("Failed to acquire queue guard for recovery: ", queue.error().to_string()));
    }
    // The id goes back whether or not there was a failure. Only a clean handback is remembered in
    // handed_back, and a failure leaves the loop at once.
    auto restored = (*queue)->enqueue(trial_id);
    if (!failure) {
      VOLMERA_TRY(restored);
      handed_back.push_back(trial_id);
      continue;
    }
    // When the id cannot be put back either, both errors are reported in one message so that
    // neither is lost.
    if (!restored) {
      return VOLMERA_ERROR(ErrorKind::Unexpected,
                           str_cat("Failed to restore queued trial ", trial_id, " after ask error: ",
                                   restored.error().to_string(), "; original error: ", failure->to_string()));
    }
    return std::unexpected(std::move(*failure));
  }
}

// A fresh trial from create_new_trial has no fixed values, while a queued one brings those read
// from its attributes.
Result<Trial> Study::ask() {
  VOLMERA_ASSIGN_OR_RETURN(std::optional<Started> started, start_queued_trial());
  if (!started) {
    auto guard = storage_->write();
    if (!guard) return VOLMERA_ERROR(ErrorKind::Unexpected, storage_guard_message(guard.error()));
    VOLMERA_ASSIGN_OR_RETURN(const PersistedTrial* trial, (*guard)->create_new_trial(study_id_));
    started = Started{trial->trial_id, trial->number, trial->datetime_start, trial->datetime_complete, {}};
  }

  const SamplerContext context = sampler_context(started->number, started->trial_id);
  // before_trial runs once the trial exists in storage and before any joint sampling. Its error
  // stops ask, with the trial already created.
  VOLMERA_TRY(sampler_->before_trial(context, storage_));

  RelativeParams relative;
  if (sampler_->support_joint_sampling()) {
    SearchSpace space;
    {
      auto guard = storage_->write();
      if (!guard) return VOLMERA_ERROR(ErrorKind::Unexpected, storage_guard_message(guard.error()));
      VOLMERA_ASSIGN_OR_RETURN(space, (*guard)->get_joint_search_space(study_id_));
    }
    VOLMERA_ASSIGN_OR_RETURN(auto values, sampler_->sample_joint(context, storage_, space));
    // Names the sampler returns that are not in the joint search space are dropped, and each kept
    // value is paired with that name's distribution.
    for (auto& [name, value] : values) {
      const auto it = space.find(name);
      if (it != space.end()) relative.emplace(name, RelativeParam{it->second, value});
    }
  }

  return Trial(started->trial_id, study_id_, started->number, std::move(started->datetime_start),
               std::move(started->datetime_complete), directions_, storage_, sampler_, std::move(relative),
               std::move(started->fixed_params));
}

// The count check applies only to COMPLETE states, since other states carry no values to compare.
Status Study::tell(TrialNumber number, TrialStateValues state) {
  if (state.is_complete() && state.values().size() != directions_.size()) {
    return VOLMERA_ERROR(ErrorKind::InvalidObjectiveValues,
                         str_cat(values_count_mismatch(state.values().size(), directions_.size()), "."));
  }
  TrialId trial_id;
  {
    auto guard = storage_->write();
    if (!guard) return VOLMERA_ERROR(ErrorKind::Unexpected, storage_guard_message(guard.error()));
    VOLMERA_ASSIGN_OR_RETURN(trial_id, (*guard)->get_trial_id_from_study_id_trial_number(study_id_, number));
  }

  // after_trial runs with no storage guard held, and its status is kept rather than returned at
  // once. The new state is stored even when after_trial fails, and a storage failure is returned
  // in place of its status.
  const Status after = sampler_->after_trial(sampler_context(number, trial_id), storage_, state);

  auto guard = storage_->write();
  if (!guard) return VOLMERA_ERROR(ErrorKind::Unexpected, storage_guard_message(guard.error()));
  VOLMERA_TRY((*guard)->set_trial_state_values(trial_id, std::move(state)));
  return after;
}

Status Study::prepare_added_trial(PersistedTrial& trial) const {
  // Steps are normalised first, so validate checks the values against the same distributions that
  // are stored.
  for (auto& [name, distribution] : trial.distributions) distribution = distribution.normalize_step();
  VOLMERA_TRY(trial.validate());
  // validate does not compare the value count with the directions, so that check is made here.
  if (trial.state.is_complete() && trial.state.values().size() != directions_.size()) {
    return VOLMERA_ERROR(ErrorKind::InvalidObjectiveValues,
                         str_cat("The added trial has ", trial.state.values().size(),
                                 " values, which is different from the number of objectives ", directions_.size(),
                                 " in the study."));
  }
  return {};
}

Status Study::add_trial(PersistedTrial trial) {
  VOLMERA_TRY(prepare_added_trial(trial));
  auto guard = storage_->write();
  if (!guard) return VOLMERA_ERROR(ErrorKind::Unexpected, storage_guard_message(guard.error()));
  VOLMERA_TRY((*guard)->create_new_trial_from_template(study_id_, trial));
  return {};
}

// Only single-objective studies qualify, and only complete trials with at least one value are
// scanned. The strict comparison keeps the earliest of equal best values: values 3, 1, 1 under
// minimise pick the second trial.
Result<PersistedTrial> get_best_trial(const Study& study) {
  if (study.directions().size() != 1) {
    return VOLMERA_ERROR(ErrorKind::UnsupportedMultiObjective,
                         "The best trial is not defined for a multi-objective study; use best_trials instead.");
  }
  const bool minimize = study.directions().front() == Direction::Minimize;

  auto guard = study.storage()->write();
  if (!guard) return VOLMERA_ERROR(ErrorKind::StorageError, storage_guard_message(guard.error()));
  VOLMERA_ASSIGN_OR_RETURN(TrialSlots slots, (*guard)->get_trials(study.study_id()));

  const PersistedTrial* best = nullptr;
  for (const auto& slot : slots) {
    if (!slot || !slot->state.is_complete() || slot->state.values().empty()) continue;
    const double value = slot->state.values().front();
    // A NaN compares false both ways: as the first candidate it would never
    // be replaced, so it never qualifies.
    if (std::isnan(value)) continue;
    const double best_value = best == nullptr ? value : best->state.values().front();
    if (best == nullptr || (minimize ? value < best_value : value > best_value)) best = &*slot;
  }
  // When no complete trial has a non-NaN first value, the result is NoCompletedTrial with an empty
  // message.
  if (best == nullptr) return VOLMERA_ERROR(ErrorKind::NoCompletedTrial, "");
  return *best;
}

Result<std::vector<PersistedTrial>> get_pareto_front(const Study& study) {
  auto guard = study.storage()->write();
  if (!guard) return VOLMERA_ERROR(ErrorKind::StorageError, storage_guard_message(guard.error()));
  VOLMERA_ASSIGN_OR_RETURN(TrialSlots slots, (*guard)->get_trials(study.study_id()));
  // Fails the whole call when complete trials disagree in value count, differ from the directions
  // in count, or hold NaN.
  VOLMERA_TRY(validate_trials(slots, study.directions()));

  // From here every COMPLETE trial has one non-NaN value per direction.
  // Values in minimisation form, so that "better" is "smaller" everywhere;
  // adding 0.0 turns -0.0 into +0.0, so that the lexicographic order (a
  // total order that separates the two zeros) agrees with dominance.
  const std::size_t n_objectives = study.directions().size();
  std::vector<const PersistedTrial*> complete;
  RowMatrix rows(n_objectives);
  std::vector<double> row(n_objectives);
  for (const auto& slot : slots) {
    if (!slot || !slot->state.is_complete()) continue;
    for (std::size_t i = 0; i < n_objectives; ++i) {
      const double value = slot->state.values()[i];
      // Under the directions (minimise, maximise), the values (2, 5) become the row (2, −5).
      row[i] = (study.directions()[i] == Direction::Maximize ? -value : value) + 0.0;
    }
    rows.push_row(row);
    complete.push_back(&*slot);
  }
  std::vector<PersistedTrial> front;
  if (complete.empty()) return front;

  std::vector<std::size_t> order(complete.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  lex_sort_indices(rows, order);
  std::vector<std::uint8_t> on_front;
  std::vector<std::uint8_t> scratch;
  lex_pareto_mark(rows, order, on_front, scratch, /*drop_duplicates=*/false);

  std::vector<std::size_t> picked;
  for (std::size_t place = 0; place < order.size(); ++place) {
    // on_front is indexed by place in the sorted order, so order maps each marked place back to
    // its row.
    if (on_front[place] != 0) picked.push_back(order[place]);
  }
  // Rows were pushed in number order, so row order is number order.
  std::sort(picked.begin(), picked.end());
  front.reserve(picked.size());
  for (const std::size_t k : picked) front.push_back(*complete[k]);
  return front;
}

std::string values_count_mismatch(std::size_t n_values, std::size_t n_objectives) {
  return str_cat("The number of the values ", n_values, " did not match the number of the objectives ",
                 n_objectives);
}

// A NaN message for each NaN value, joined by "; ", takes precedence over a count mismatch. For
// two objectives, [NaN, 1, NaN] gives two NaN messages and no mention of the count.
std::optional<std::string> values_infeasible_reason(std::span<const double> values, std::size_t n_objectives) {
  std::string reason;
  for (const double value : values) {
    if (!std::isnan(value)) continue;
    if (!reason.empty()) reason += "; ";
    reason += "The value NaN is not acceptable";
  }
  if (!reason.empty()) return reason;
  if (values.size() != n_objectives) return values_count_mismatch(values.size(), n_objectives);
  return std::nullopt;
}

// nullopt means the values decide the outcome through tell_outcome_of_values, and a returned state
// is final. PRUNED and FAIL give that state directly, RUNNING and WAITING are refused, and
// COMPLETE, or no state at all, needs values.
Result<std::optional<TrialStateValues>> tell_outcome_of_state(std::optional<TrialState> state, bool has_values) {
  if (!state) {
    if (!has_values) return VOLMERA_ERROR(ErrorKind::InvalidObjectiveValues, "Either state or values must be specified");
    return std::nullopt;
  }
  switch (*state) {
    case TrialState::Running:
      return VOLMERA_ERROR(ErrorKind::InvalidObjectiveValues, "Cannot tell running trials with values");
    case TrialState::Waiting:
      return VOLMERA_ERROR(ErrorKind::InvalidObjectiveValues, "Cannot tell waiting trials with values");
    case TrialState::Pruned:
    case TrialState::Fail: return TrialStateValues::of(*state);
    case TrialState::Complete: break;
  }
  if (!has_values) {
    return VOLMERA_ERROR(ErrorKind::InvalidObjectiveValues, "values must be specified when state is COMPLETE");
  }
  return std::nullopt;
}

Result<TellOutcome> tell_outcome_of_values(std::vector<double> values, std::size_t n_objectives,
                                           bool complete_state_given) {
  std::optional<std::string> reason = values_infeasible_reason(values, n_objectives);
  // Feasible values always complete the trial. Infeasible ones are an error only when COMPLETE was
  // asked for explicitly; otherwise the trial fails and the reason is returned with it.
  if (!reason) return TellOutcome{TrialStateValues::complete(std::move(values)), std::nullopt};
  if (complete_state_given) return VOLMERA_ERROR(ErrorKind::InvalidObjectiveValues, std::move(*reason));
  return TellOutcome{TrialStateValues::fail(), std::move(reason)};
}

}  // namespace volmera
