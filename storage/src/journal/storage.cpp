// JournalStorage: the Storage operations over the replay state and the
// journal backend.
#include <unistd.h>

#include <unordered_set>

#include "journal/replay_state.hpp"
#include "volmera/core/datetime.hpp"
#include "volmera/core/float_format.hpp"
#include "volmera/core/stored_json.hpp"
#include "volmera/core/warning.hpp"
#include "volmera/storage/journal_storage.hpp"

namespace volmera::journal {
namespace {

constexpr const char* kErrorFile = "volmera_storage/src/journal/storage";
/// The placeholder of the never-read "user_attr" / "system_attr" fields.
constexpr std::string_view kAttrPlaceholder = R"({"volmera":null})";

// The value is written as decimal text, as the replay side reads it with `get_u32`.
std::string raw_u32(std::uint32_t value) { return std::to_string(value); }

// Minimize is written as 1 and any other direction as 2, the only codes `create_study` accepts.
// For example, {Minimize, Maximize} gives "[1,2]".
std::string directions_raw(const std::vector<Direction>& directions) {
  std::string out = "[";
  for (std::size_t i = 0; i < directions.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back(directions[i] == Direction::Minimize ? '1' : '2');
  }
  out.push_back(']');
  return out;
}

/// The attributes of one kind as (name, text) pairs.
std::vector<std::pair<std::string, std::string>> attrs_of_kind(const AttrMap& attrs, AttrKey::Kind kind) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, text] : attrs) {
    if (key.kind == kind) out.emplace_back(std::string(key.text()), text);
  }
  return out;
}

}  // namespace

// The prefix and the pid it was made in are stored together so `current_worker_id` can tell when
// it runs in a forked child.
JournalStorage::JournalStorage(std::unique_ptr<JournalBackend> backend, bool apply_discard)
    : state_(std::make_unique<JournalReplayState>(apply_discard)),
      backend_(std::move(backend)),
      worker_prefix_(make_worker_prefix()),
      prefix_pid_(static_cast<long>(::getpid())) {}

JournalStorage::~JournalStorage() = default;

// The whole journal is replayed before the storage is handed out. A read failure, or a failure of
// a record under this worker's id, gives no storage.
Result<std::unique_ptr<JournalStorage>> JournalStorage::new_with_options(std::unique_ptr<JournalBackend> backend,
                                                                         bool apply_discard) {
  std::unique_ptr<JournalStorage> storage(new JournalStorage(std::move(backend), apply_discard));
  VOLMERA_TRY(storage->sync_with_backend());
  return storage;
}

// After `fork()` the pid differs, so the child makes a new prefix. Without this, parent and child
// would write under one worker id and each would take the other's records as its own.
std::string JournalStorage::current_worker_id() {
  if (const long pid = static_cast<long>(::getpid()); pid != prefix_pid_) {
    worker_prefix_ = make_worker_prefix();
    prefix_pid_ = pid;
  }
  return worker_id(worker_prefix_);
}

std::uint64_t JournalStorage::applied_log_count() const { return state_->applied_log_count(); }

Status JournalStorage::sync_with_backend() {
  const std::string worker = current_worker_id();
  std::optional<Error> kept;
  JournalReplayState& state = *state_;
  // Records of other workers that fail are skipped, so that one bad writer
  // cannot stop every process; each is reported once, since whatever it
  // carried is lost to this process. A record for a trial this process
  // discarded loses nothing it keeps, so it is skipped quietly. Only this
  // worker's own records fail its operation.
  Status read = backend_->read_logs(state.applied_log_count(), [&](JournalLog log) -> Status {
    // The count before applying is this record's position, since `apply_logs` raises it.
    const std::uint64_t number = state.applied_log_count();
    const bool own = log.worker_id == worker;
    // The callback returns success even for failed records, so the read goes on past them and the
    // applied count keeps moving.
    Status applied = state.apply_logs(log, own);
    if (applied) return {};
    if (!own) {
      if (applied.error().kind() != ErrorKind::TrialDiscarded) warn_skipped(number, log, applied.error());
    } else if (!kept) {
      kept = std::move(applied).error();
      // A record that cannot be decoded is named as the reader names one.
      if (!log.fault.empty()) {
        kept = Error(kept->kind(), str_cat(kept->message(), " (", backend_->describe_record(number), ")"),
                     kept->location());
      }
    }
    return {};
  });
  // A read error takes precedence over a kept record error.
  if (!read) return read;
  if (kept) return std::unexpected(std::move(*kept));
  return {};
}

void JournalStorage::warn_skipped(std::uint64_t number, const JournalLog& log, const Error& error) const {
  // The one error without a message is that of an op code out of range.
  const bool known_op = log.op_code >= 0 && log.op_code <= static_cast<std::int32_t>(JournalOp::DiscardTrials);
  // For example, op code 12 with an empty message gives "unknown op code", while a known op with
  // an empty message names its error kind.
  const std::string reason = !error.message().empty() ? error.message()
                             : known_op              ? std::string(error_kind_name(error.kind()))
                                                     : std::string("unknown op code");
  warn_once(str_cat(backend_->describe_record(number), ": skipped a record of worker ", show_stored_text(log.worker_id),
                    " (op code ", log.op_code, ") that cannot be applied: ", reason));
}

// All records go to the backend in one call, in their order.
Status JournalStorage::append(std::vector<JournalLog> logs) { return backend_->append_logs(logs); }

Status JournalStorage::write_log(std::int32_t op_code, JournalFields fields) {
  std::vector<JournalLog> logs;
  // The current worker id marks the record, so the next sync treats it as own.
  logs.push_back(JournalLog{op_code, current_worker_id(), std::move(fields)});
  return append(std::move(logs));
}

// No name check happens before writing. Replay decides, and a duplicate name comes back as the
// kept own error of `sync_with_backend`.
Result<const PersistedStudy*> JournalStorage::create_new_study(std::string name, std::vector<Direction> directions) {
  VOLMERA_TRY(write_log(0, {{"study_name", raw_string(name)}, {"directions", directions_raw(directions)}}));
  VOLMERA_TRY(sync_with_backend());
  // The lookup is by name because study ids are assigned during replay, not by the writer.
  if (const PersistedStudy* study = state_->find_study_by_name(name)) return study;
  return VOLMERA_ERROR(ErrorKind::StorageError, str_cat("Failed to find study by name in replay state: ", name));
}

Status JournalStorage::delete_study(StudyId study_id) {
  // A missing study makes this own record fail on replay with StudyNotFound, which the sync
  // returns.
  VOLMERA_TRY(write_log(1, {{"study_id", raw_u32(study_id)}}));
  return sync_with_backend();
}

// The id set by replay must belong to `study_id` and still fill its slot, which a discard applied
// in the same sync can empty.
Result<const PersistedTrial*> JournalStorage::created_trial(StudyId study_id) {
  const auto trial_id = state_->last_created_trial_id();
  if (!trial_id) return VOLMERA_ERROR(ErrorKind::StorageError, "Failed to get last created trial id by this process");
  const auto location = state_->locate(*trial_id);
  if (!location) {
    return VOLMERA_ERROR(ErrorKind::StorageError,
                         str_cat("Failed to get study number for newly created trial: trial_id=", *trial_id));
  }
  if (location->first != study_id) {
    return VOLMERA_ERROR(ErrorKind::StorageError, str_cat("Trial study id mismatch: trial_study_id=", location->first,
                                                          ", expected study_id=", study_id));
  }
  const auto* data = state_->find_study(study_id);
  if (data == nullptr) {
    return VOLMERA_ERROR(ErrorKind::StorageError, str_cat("Failed to find trials for study: study_id=", study_id));
  }
  if (location->second >= data->slots.size() || !data->slots[location->second]) {
    return VOLMERA_ERROR(ErrorKind::TrialNotFound,
                         str_cat("Failed to find trial at given number: trial_number=", location->second));
  }
  return &*data->slots[location->second];
}

Result<const PersistedTrial*> JournalStorage::create_new_trial(StudyId study_id) {
  // Cleared first, so that a record of ours that does not come back from
  // the journal is reported instead of handing out an older trial.
  state_->last_created_trial_id().reset();
  // There is no state field, so replay makes the trial Running, starting at the current time.
  VOLMERA_TRY(write_log(4, {{"study_id", raw_u32(study_id)}, {"datetime_start", raw_string(now_aware_utc())}}));
  VOLMERA_TRY(sync_with_backend());
  return created_trial(study_id);
}

Result<const PersistedTrial*> JournalStorage::create_new_trial_from_template(StudyId study_id,
                                                                             const PersistedTrial& templ) {
  // Every distribution needs an internal param. This is checked before anything is written, so a
  // bad template appends nothing.
  for (const auto& [name, distribution] : templ.distributions) {
    if (!templ.params.contains(name)) {
      return VOLMERA_ERROR(ErrorKind::StorageError, str_cat("Template trial has no internal param for '", name, "'"));
    }
  }
  JournalFields fields;
  fields.emplace_back("study_id", raw_u32(study_id));
  fields.emplace_back("state", std::to_string(journal_state_code(templ.state.state())));
  // Only a complete template carries values, and any other writes null.
  fields.emplace_back("values", templ.state.is_complete() ? raw_float_array(templ.state.values()) : "null");
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& [name, value] : templ.params) params.emplace_back(name, float_plain(value));
  fields.emplace_back("params", raw_string_object(params));
  std::vector<std::pair<std::string, std::string>> distributions;
  for (const auto& [name, distribution] : templ.distributions) {
    // Labels stored for the name in the target study are embedded in the distribution JSON, where
    // replay's `add_missing_labels` can restore them.
    VOLMERA_ASSIGN_OR_RETURN(std::string text,
                             distribution_to_json(distribution, state_->labels_for_param(study_id, name)));
    distributions.emplace_back(name, std::move(text));
  }
  fields.emplace_back("distributions", raw_string_object(distributions));
  fields.emplace_back("user_attrs", raw_string_object(attrs_of_kind(templ.attrs, AttrKey::Kind::User)));
  fields.emplace_back("system_attrs", raw_string_object(attrs_of_kind(templ.attrs, AttrKey::Kind::System)));
  std::vector<std::pair<std::string, std::string>> intermediate;
  // Steps become decimal keys of one JSON object.
  for (const auto& [step, value] : templ.intermediate_values) intermediate.emplace_back(std::to_string(step), value_to_json(value));
  fields.emplace_back("intermediate_values", raw_object(intermediate));
  // `datetime_start` is always written, as null when the template has none, while
  // `datetime_complete` is written only when present.
  fields.emplace_back("datetime_start", templ.datetime_start ? raw_string(naive_utc_to_aware_utc(*templ.datetime_start))
                                                             : std::string("null"));
  if (templ.datetime_complete) {
    fields.emplace_back("datetime_complete", raw_string(naive_utc_to_aware_utc(*templ.datetime_complete)));
  }
  // The id is cleared only after the template checks above, so a failure there leaves the previous
  // id as it was.
  state_->last_created_trial_id().reset();
  VOLMERA_TRY(write_log(4, std::move(fields)));
  VOLMERA_TRY(sync_with_backend());
  return created_trial(study_id);
}

Status JournalStorage::set_trial_param(TrialId trial_id, std::string_view name, const Distribution& distribution,
                                       double value) {
  // The sync first lets the checks see other workers' records. Replay runs them again for the own
  // record, where a record appended in between can still make it fail.
  VOLMERA_TRY(sync_with_backend());
  VOLMERA_TRY(state_->ensure_trial_updatable(trial_id));
  const StudyId study_id = state_->locate(trial_id)->first;
  // The new distribution must be compatible with the one already stored for this name in the
  // study.
  if (auto existing = state_->existing_distribution(study_id, name)) {
    VOLMERA_TRY(existing->check_compatibility(distribution));
  }
  VOLMERA_ASSIGN_OR_RETURN(std::string text,
                           distribution_to_json(distribution, state_->labels_for_param(study_id, name)));
  VOLMERA_TRY(write_log(5, {{"trial_id", raw_u32(trial_id)},
                            {"param_name", raw_string(name)},
                            {"param_value_internal", value_to_json(value)},
                            {"distribution", raw_string(text)}}));
  return sync_with_backend();
}

Status JournalStorage::set_trial_state_values(TrialId trial_id, TrialStateValues state) {
  VOLMERA_TRY(sync_with_backend());
  VOLMERA_TRY(state_->ensure_trial_updatable(trial_id));
  // The dereference is sound because `ensure_trial_updatable` just found the trial live.
  const auto [study_id, number] = *state_->locate(trial_id);
  VOLMERA_ASSIGN_OR_RETURN(const PersistedTrial* stored, state_->trial_from_study_number(study_id, number));
  JournalFields fields;
  fields.emplace_back("trial_id", raw_u32(trial_id));
  fields.emplace_back("state", std::to_string(journal_state_code(state.state())));
  fields.emplace_back("values", state.is_complete() ? raw_float_array(state.values()) : "null");
  // A start time is written only when entering Running from another state or when none is stored,
  // so re-sending Running keeps the original start.
  if (state.state() == TrialState::Running &&
      (stored->state.state() != TrialState::Running || !stored->datetime_start)) {
    fields.emplace_back("datetime_start", raw_string(now_aware_utc()));
  }
  // Each finished state gets a completion time from the clock.
  if (state.is_finished()) fields.emplace_back("datetime_complete", raw_string(now_aware_utc()));
  VOLMERA_TRY(write_log(6, std::move(fields)));
  return sync_with_backend();
}

Status JournalStorage::set_trial_intermediate_values(TrialId trial_id, const std::map<std::uint32_t, double>& values) {
  // An empty map writes nothing and does not even sync.
  if (values.empty()) return {};
  VOLMERA_TRY(sync_with_backend());
  VOLMERA_TRY(state_->ensure_trial_updatable(trial_id));
  const std::string worker = current_worker_id();
  std::vector<JournalLog> logs;
  // One record is made per step, in ascending step order, and all go to the backend in one
  // `append` call.
  for (const auto& [step, value] : values) {
    logs.push_back(JournalLog{7, worker,
                              {{"trial_id", raw_u32(trial_id)},
                               {"step", std::to_string(step)},
                               {"intermediate_value", value_to_json(value)}}});
  }
  VOLMERA_TRY(append(std::move(logs)));
  return sync_with_backend();
}

Result<std::vector<const PersistedStudy*>> JournalStorage::get_studies() {
  VOLMERA_TRY(sync_with_backend());
  std::vector<const PersistedStudy*> out;
  out.reserve(state_->studies().size());
  // The pointers stay owned by the replay state that later syncs update.
  for (const auto& [id, data] : state_->studies()) out.push_back(&data.study);
  return out;
}

Result<const PersistedStudy*> JournalStorage::get_study(StudyId study_id) {
  VOLMERA_TRY(sync_with_backend());
  if (const auto* data = state_->find_study(study_id)) return &data->study;
  return VOLMERA_ERROR(ErrorKind::StudyNotFound, str_cat("Study not found in storage: study_id=", study_id));
}

Result<std::string> JournalStorage::get_study_attr(StudyId study_id, AttrKey key) {
  VOLMERA_ASSIGN_OR_RETURN(const PersistedStudy* study, get_study(study_id));
  if (auto it = study->attrs.find(key); it != study->attrs.end()) return it->second;
  // AttrNotFound is returned with an empty message.
  return VOLMERA_ERROR(ErrorKind::AttrNotFound, "");
}

Result<TrialSlots> JournalStorage::get_trials(StudyId study_id) {
  VOLMERA_TRY(sync_with_backend());
  // The slots include empty entries for discarded trials.
  if (const auto* data = state_->find_study(study_id)) return TrialSlots(data->slots);
  return VOLMERA_ERROR(ErrorKind::StudyNotFound, str_cat("Failed to get trials for study: study_id=", study_id));
}

Result<const PersistedTrial*> JournalStorage::get_trial(TrialId trial_id) {
  VOLMERA_TRY(sync_with_backend());
  return get_cached_trial(trial_id);
}

Result<const PersistedTrial*> JournalStorage::get_cached_trial(TrialId trial_id) const {
  const auto location = state_->locate(trial_id);
  if (!location) return VOLMERA_ERROR(ErrorKind::TrialNotFound, str_cat("Trial not found in storage: trial_id=", trial_id));
  const auto* data = state_->find_study(location->first);
  if (data == nullptr) {
    return VOLMERA_ERROR(ErrorKind::StudyNotFound, str_cat("Failed to get trials for study: study_id=", location->first));
  }
  if (location->second >= data->slots.size() || !data->slots[location->second]) {
    return VOLMERA_ERROR(ErrorKind::TrialDiscarded, str_cat("Trial number out of bounds or discarded: trial_number=",
                                                            location->second, ", num_trials=", data->slots.size()));
  }
  return &*data->slots[location->second];
}

// The local state is tried first and a sync happens only on a miss, since an id that resolves
// keeps its number. A deleted study's id misses and triggers the sync.
Result<TrialNumber> JournalStorage::get_trial_number_from_id(TrialId trial_id) {
  if (const auto location = state_->locate(trial_id)) return location->second;
  VOLMERA_TRY(sync_with_backend());
  if (const auto location = state_->locate(trial_id)) return location->second;
  return VOLMERA_ERROR(ErrorKind::TrialNotFound, str_cat("Trial not found in storage: trial_id=", trial_id));
}

Status JournalStorage::set_category_labels(StudyId study_id, std::string_view name, std::vector<CategoryLabel> labels) {
  // `no_overwrite` is true, so a label key already stored fails the call with
  // AttrOverwriteNotAllowed before anything is written.
  return set_study_attrs(study_id, category_labels_to_attrs(name, labels), true);
}

Result<std::optional<std::vector<CategoryLabel>>> JournalStorage::get_category_labels(StudyId study_id,
                                                                                      std::string_view name,
                                                                                      std::uint64_t cardinality) {
  VOLMERA_TRY(sync_with_backend());
  const auto* data = state_->find_study(study_id);
  if (data == nullptr) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  return volmera::get_category_labels(data->study.attrs, name, cardinality);
}

Result<TrialId> JournalStorage::get_trial_id_from_study_id_trial_number(StudyId study_id, TrialNumber number) {
  VOLMERA_TRY(sync_with_backend());
  const auto* data = state_->find_study(study_id);
  if (data == nullptr) {
    return VOLMERA_ERROR(ErrorKind::StudyNotFound, str_cat("Study not found in trial id lookup: study_id=", study_id));
  }
  // `trial_ids` includes discarded trials, so a discarded trial's id is still returned.
  if (number >= data->trial_ids.size()) {
    return VOLMERA_ERROR(ErrorKind::TrialNotFound,
                         str_cat("Trial not found at position in trial id lookup: trial_number=", number));
  }
  return data->trial_ids[number];
}

namespace {

// Keys are checked only against the state as last synced.
Status check_overwrite(const AttrMap& held, const AttrMap& attrs, bool no_overwrite) {
  if (!no_overwrite) return {};
  for (const auto& [key, text] : attrs) {
    if (held.contains(key)) {
      return VOLMERA_ERROR(ErrorKind::AttrOverwriteNotAllowed,
                           str_cat("Attribute already exists and overwrite not allowed: key=", key.debug_string()));
    }
  }
  return {};
}

}  // namespace

Status JournalStorage::write_attr_records(std::string_view id_field, std::uint32_t id, std::int32_t user_op,
                                          std::int32_t system_op, const AttrMap& attrs) {
  // The user record first; when its append fails the system one is not tried.
  const std::pair<AttrKey::Kind, std::int32_t> kinds[] = {{AttrKey::Kind::User, user_op},
                                                          {AttrKey::Kind::System, system_op}};
  // An empty kind writes no record.
  for (const auto& [kind, op] : kinds) {
    const auto members = attrs_of_kind(attrs, kind);
    if (members.empty()) continue;
    // Each record carries a placeholder field plus the real values in the "_str" member, which is
    // what replay reads.
    const std::string prefix = kind == AttrKey::Kind::User ? "user_attr" : "system_attr";
    VOLMERA_TRY(write_log(op, {{std::string(id_field), raw_u32(id)},
                               {prefix, std::string(kAttrPlaceholder)},
                               {prefix + "_str", raw_string_object(members)}}));
  }
  return {};
}

Status JournalStorage::set_study_attrs(StudyId study_id, AttrMap attrs, bool no_overwrite) {
  VOLMERA_TRY(sync_with_backend());
  const auto* data = state_->find_study(study_id);
  if (data == nullptr) {
    return VOLMERA_ERROR(ErrorKind::StudyNotFound, str_cat("Study not found in storage: study_id=", study_id));
  }
  VOLMERA_TRY(check_overwrite(data->study.attrs, attrs, no_overwrite));
  // Op codes 2 and 3 are the study user and system attribute records.
  VOLMERA_TRY(write_attr_records("study_id", study_id, 2, 3, attrs));
  return sync_with_backend();
}

Status JournalStorage::set_trial_attrs(TrialId trial_id, AttrMap attrs, bool no_overwrite) {
  VOLMERA_TRY(sync_with_backend());
  const auto location = state_->locate(trial_id);
  if (!location) {
    return VOLMERA_ERROR(ErrorKind::TrialNotFound, str_cat("Trial not found during set_trial_attrs: trial_id=", trial_id));
  }
  // A discarded trial fails here. A finished one is left to replay, which fails this own record.
  VOLMERA_ASSIGN_OR_RETURN(const PersistedTrial* trial, state_->trial_from_study_number(location->first, location->second));
  VOLMERA_TRY(check_overwrite(trial->attrs, attrs, no_overwrite));
  VOLMERA_TRY(write_attr_records("trial_id", trial_id, 8, 9, attrs));
  return sync_with_backend();
}

Result<SearchSpace> JournalStorage::get_joint_search_space(StudyId study_id) {
  VOLMERA_TRY(sync_with_backend());
  auto* data = state_->find_study(study_id);
  if (data == nullptr) {
    return VOLMERA_ERROR(ErrorKind::StudyNotFound, str_cat("Failed to get trials for study: study_id=", study_id));
  }
  // The study cache is brought up to date with the current slots before it is asked.
  data->cache.update(TrialSlots(data->slots));
  return data->cache.get_joint_search_space();
}

Result<std::uint32_t> JournalStorage::get_n_trials(StudyId study_id,
                                                   const std::optional<std::vector<TrialState>>& states) {
  VOLMERA_TRY(sync_with_backend());
  const auto* data = state_->find_study(study_id);
  if (data == nullptr) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  // Without a filter, every state counts.
  auto counted = [&](TrialState s) {
    return !states || std::find(states->begin(), states->end(), s) != states->end();
  };
  std::uint64_t count = 0;
  for (const auto& slot : data->slots) {
    if (slot && counted(slot->state.state())) ++count;
  }
  // Discarded trials are added back by the state they had. For example, 3 live and 2 discarded
  // Complete trials give 5 for [Complete].
  for (std::size_t s = 0; s < data->discarded.size(); ++s) {
    if (counted(static_cast<TrialState>(s))) count += data->discarded[s];
  }
  return static_cast<std::uint32_t>(count);
}

Status JournalStorage::discard_trials(const std::vector<TrialId>& trial_ids) {
  VOLMERA_TRY(sync_with_backend());
  std::unordered_set<TrialId> seen;
  std::string ids = "[";
  bool first = true;
  // Duplicates and already discarded trials are left out, yet the record is written even when its
  // list ends up empty.
  for (const TrialId id : trial_ids) {
    if (!seen.insert(id).second) continue;
    const auto location = state_->locate(id);
    if (!location) return VOLMERA_ERROR(ErrorKind::TrialNotFound, "");
    const auto* data = state_->find_study(location->first);
    if (data == nullptr) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
    if (location->second >= data->slots.size()) return VOLMERA_ERROR(ErrorKind::TrialNotFound, "");
    if (!data->slots[location->second]) continue;
    if (!first) ids.push_back(',');
    first = false;
    ids += raw_u32(id);
  }
  ids.push_back(']');
  VOLMERA_TRY(write_log(10, {{"trial_ids", std::move(ids)}}));
  return sync_with_backend();
}

// Only when discard records are applied can trials be missing from slots.
bool JournalStorage::may_omit_trials() const { return state_->apply_discard(); }

std::expected<std::unique_ptr<Storage>, JournalOpenError> open_journal_file_storage(const std::string& path,
                                                                                    bool apply_discard) {
  auto backend = JournalFileBackend::create(path);
  // The error names the step that failed, so opening the file and replaying the journal are told
  // apart.
  if (!backend) return std::unexpected(JournalOpenError{JournalOpenStep::CreateFile, std::move(backend).error()});
  auto storage = JournalStorage::new_with_options(std::move(*backend), apply_discard);
  if (!storage) return std::unexpected(JournalOpenError{JournalOpenStep::Replay, std::move(storage).error()});
  return std::unique_ptr<Storage>(std::move(*storage));
}

}  // namespace volmera::journal
