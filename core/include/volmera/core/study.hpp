// Study: the engine that runs the life of trials over one storage, one
// sampler and one trial queue (ask, tell, enqueue_trial, add_trial), and the
// best-trial and Pareto-front queries.
//
//   VOLMERA_ASSIGN_OR_RETURN(Study study,
//       create_study_with_arc("demo", storage, sampler, {Direction::Minimize}));
//   VOLMERA_TRY(study.enqueue_trial({{"x", CategoryLabel::of_float(0.5)}}));
//   VOLMERA_ASSIGN_OR_RETURN(Trial trial, study.ask());  // the queued trial
//   VOLMERA_ASSIGN_OR_RETURN(double x, trial.suggest("x", Distribution::make_float(0, 1)));
//   VOLMERA_TRY(study.tell(trial.number(), TrialStateValues::complete({x})));
//   VOLMERA_ASSIGN_OR_RETURN(PersistedTrial best, get_best_trial(study));
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "volmera/core/attr.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/record.hpp"
#include "volmera/core/sampler.hpp"
#include "volmera/core/storage.hpp"
#include "volmera/core/trial.hpp"
#include "volmera/core/trial_queue.hpp"
#include "volmera/core/trial_state.hpp"

namespace volmera {

/// One study of a storage, with the sampler and the queue that serve it.
///
/// The engine keeps no state beyond these handles: trials live in the storage,
/// queued ids in the queue. Every storage step takes the storage's write lock
/// and every queue step the queue's write lock; the two are never held at the
/// same time, and neither is held while the sampler runs. Many threads may
/// call ask, tell and the queries of one study (or of copies of it) at once.
class Study {
 public:
  /// Wraps a study that already exists in `storage` under `study_id`.
  Study(std::string name, std::vector<Direction> directions, SharedStorage storage, SharedSampler sampler,
        SharedTrialQueue trial_queue, StudyId study_id);

  /// Stores a WAITING trial whose system attributes "fixed_params:<name>" hold
  /// the labels of `fixed`, then `attrs` over them (a given key replaces a
  /// fixed-value key of the same text), and puts its id on the queue. The
  /// trial stays stored even when the enqueue fails.
  [[nodiscard]] Status enqueue_trial(const FixedParams& fixed, const std::optional<AttrMap>& attrs = std::nullopt);

  /// Starts a trial: the next queued trial that is still WAITING in this
  /// study, else a new one. Queued ids that can never run (unknown,
  /// discarded, already started or finished, or of another study) are
  /// dropped from the queue and skipped; a transient failure puts the id back
  /// at the end of the queue and fails. Then the sampler's before_trial and,
  /// when supported, its joint sampling run with no lock held. From that
  /// point the trial is RUNNING in the storage, also when ask fails.
  [[nodiscard]] Result<Trial> ask();

  /// Finishes trial `number` with `state`. A COMPLETE state must carry one
  /// value per direction (InvalidObjectiveValues otherwise; nothing is
  /// stored). The sampler's after_trial runs first; the state is stored even
  /// when it fails, and the storage's error wins over the sampler's. Nothing
  /// is read back: a caller that wants the stored record reads it itself, so
  /// that a failed read is never taken for a failed tell (the trial is
  /// finished by then, and telling it again fails).
  [[nodiscard]] Status tell(TrialNumber number, TrialStateValues state);

  /// Stores a trial made elsewhere, with its own state, times, values,
  /// parameters and attributes; the storage gives it a new id and number.
  /// Distributions are step-normalised and the record validated first.
  [[nodiscard]] Status add_trial(PersistedTrial trial);
  /// add_trial's checks, run by add_trial itself: distributions
  /// step-normalised in place, the record validated, and a COMPLETE record
  /// with one value per direction (InvalidObjectiveValues otherwise). A
  /// caller that writes something for the trial before adding it (the labels
  /// of its choices) runs them first, so that a refused trial leaves nothing.
  [[nodiscard]] Status prepare_added_trial(PersistedTrial& trial) const;

  const std::string& name() const { return name_; }
  const std::vector<Direction>& directions() const { return directions_; }
  const SharedStorage& storage() const { return storage_; }
  const SharedSampler& sampler() const { return sampler_; }
  const SharedTrialQueue& trial_queue() const { return trial_queue_; }
  /// Replaces the queue (the Python layer installs the queue the user chose).
  void set_trial_queue(SharedTrialQueue trial_queue) { trial_queue_ = std::move(trial_queue); }
  StudyId study_id() const { return study_id_; }

 private:
  /// What ask needs of a trial it is about to hand out.
  struct Started {
    TrialId trial_id;
    TrialNumber number;
    std::optional<std::string> datetime_start;
    std::optional<std::string> datetime_complete;
    FixedParams fixed_params;
  };
  /// Takes queued ids until one starts (some) or the queue is empty (none).
  Result<std::optional<Started>> start_queued_trial();
  SamplerContext sampler_context(TrialNumber number, TrialId trial_id) const;

  std::string name_;
  std::vector<Direction> directions_;
  SharedStorage storage_;
  SharedSampler sampler_;
  SharedTrialQueue trial_queue_;
  StudyId study_id_;
};

/// Creates study `name` in `storage` (DuplicatedStudy when the name is taken)
/// and returns it with a new empty in-memory queue of its own.
[[nodiscard]] Result<Study> create_study_with_arc(std::string name, SharedStorage storage, SharedSampler sampler,
                                                  std::vector<Direction> directions);

/// The best COMPLETE trial of a single-objective study, copied under one
/// storage lock: the smallest (Minimize) or largest (Maximize) first value,
/// the lowest number among equals. NaN values never qualify.
/// UnsupportedMultiObjective unless the study has exactly one direction;
/// NoCompletedTrial when no trial qualifies.
[[nodiscard]] Result<PersistedTrial> get_best_trial(const Study& study);

/// The COMPLETE trials that no other COMPLETE trial dominates, in number
/// order, copied under one storage lock; trials with equal values do not
/// dominate each other. Fails (Unexpected) when the values have differing
/// lengths, a length other than the number of directions, or a NaN.
[[nodiscard]] Result<std::vector<PersistedTrial>> get_pareto_front(const Study& study);

/// The text of a count mismatch between objective values and directions:
/// "The number of the values {n} did not match the number of the objectives {m}".
[[nodiscard]] std::string values_count_mismatch(std::size_t n_values, std::size_t n_objectives);

/// Why objective values cannot complete a trial of a study with
/// `n_objectives` directions: "The value NaN is not acceptable" once per NaN
/// (joined by "; "), else the count mismatch; none when they can.
[[nodiscard]] std::optional<std::string> values_infeasible_reason(std::span<const double> values,
                                                                  std::size_t n_objectives);

/// The outcome that a tell asked with an optional state decides before any
/// values are looked at: RUNNING and WAITING are refused, PRUNED and FAIL are
/// the outcome whatever the values; COMPLETE, or no state, needs values
/// (InvalidObjectiveValues without them). None: the values decide
/// (tell_outcome_of_values). The texts are the Python API's.
[[nodiscard]] Result<std::optional<TrialStateValues>> tell_outcome_of_state(std::optional<TrialState> state,
                                                                           bool has_values);

/// The outcome of objective values: COMPLETE when feasible. Infeasible values
/// asked with an explicit COMPLETE state are refused (InvalidObjectiveValues,
/// the reason as its text); otherwise they give FAIL and the reason as a
/// warning for the caller to issue.
struct TellOutcome {
  TrialStateValues state;
  std::optional<std::string> warning;
};
[[nodiscard]] Result<TellOutcome> tell_outcome_of_values(std::vector<double> values, std::size_t n_objectives,
                                                         bool complete_state_given);

}  // namespace volmera
