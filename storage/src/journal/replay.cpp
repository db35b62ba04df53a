// Applying journal records to the replay state.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "journal/json_scan.hpp"
#include "journal/replay_state.hpp"
#include "volmera/core/float_format.hpp"

namespace volmera::journal {
namespace {

// Only the replay errors that carry an op code out of range report against this file name, and
// `warn_skipped` in storage.cpp recognises that error by its empty message.
constexpr const char* kErrorFile = "volmera_storage/src/journal/storage";
/// Where an unknown op code is reported.
constexpr const char* kModFile = "volmera_storage/src/journal/mod";
// This is the bound on distinct distribution texts kept by `decode_distribution`. Reaching it
// clears the whole cache instead of evicting one entry, so memory stays bounded while a study's
// few repeated texts refill it quickly.
constexpr std::size_t kDistributionCacheLimit = 4096;

// Codes 3 and 4 map to Fail and Waiting, the inverse of `journal_state_code` below. Any other
// code, negative ones included, gives no state.
std::optional<TrialState> state_from_journal_code(std::int64_t code) {
  switch (code) {
    case 0:
      return TrialState::Running;
    case 1:
      return TrialState::Complete;
    case 2:
      return TrialState::Pruned;
    case 3:
      return TrialState::Fail;
    case 4:
      return TrialState::Waiting;
    default:
      return std::nullopt;
  }
}

// A record with an unknown code, say 7, fails its replay with a StorageError naming that code
// instead of being stored with a guessed state.
Result<TrialState> decode_state(std::int64_t code) {
  if (auto state = state_from_journal_code(code)) return *state;
  return VOLMERA_ERROR(ErrorKind::StorageError, str_cat("Invalid trial state code: ", code));
}

/// Inserts each member as an attribute text (a JSON string unescaped, any
/// other value as its JSON text), replacing existing values.
Status insert_attrs(AttrMap& attrs, const JournalFields& members, AttrKey::Kind kind, bool labels_must_be_strings) {
  // The plain assignment below means a later record for the same key wins. A user and a system
  // attribute of one name stay apart because the key carries its kind.
  for (const auto& [key, raw] : members) {
    std::string text;
    // Only study system records pass `labels_must_be_strings`. There, a category-label key must
    // hold a JSON string, and a non-string value fails the record while the members inserted
    // before it stay in the map.
    if (labels_must_be_strings && std::string_view(key).starts_with(kCategoryLabelsPrefix)) {
      VOLMERA_ASSIGN_OR_RETURN(text, raw_value_to_plain_string(raw));
    } else {
      VOLMERA_ASSIGN_OR_RETURN(text, raw_value_to_attr_string(raw));
    }
    attrs[AttrKey{kind, InternedString::from(key)}] = std::move(text);
  }
  return {};
}

/// Category labels become study system attributes where the key is absent.
void add_missing_labels(PersistedStudy& study, std::string_view name, const std::vector<CategoryLabel>& labels) {
  // `try_emplace` keeps a label already stored under a key, so labels set by an earlier record are
  // not replaced by those embedded in a later distribution.
  for (auto& [key, text] : category_labels_to_attrs(name, labels)) study.attrs.try_emplace(key, std::move(text));
}

}  // namespace

// This is the code written into trial-creation and state records; `state_from_journal_code` reads
// it back.
std::int32_t journal_state_code(TrialState state) {
  switch (state) {
    case TrialState::Running:
      return 0;
    case TrialState::Complete:
      return 1;
    case TrialState::Pruned:
      return 2;
    case TrialState::Fail:
      return 3;
    case TrialState::Waiting:
      return 4;
  }
  // This is reached only for a value outside the enumerators, which is then written as Running's
  // code.
  return 0;
}

JournalReplayState::StudyData* JournalReplayState::find_study(StudyId study_id) {
  auto it = studies_.find(study_id);
  return it == studies_.end() ? nullptr : &it->second;
}

const JournalReplayState::StudyData* JournalReplayState::find_study(StudyId study_id) const {
  auto it = studies_.find(study_id);
  return it == studies_.end() ? nullptr : &it->second;
}

// An id past the end was never created by an applied record, and an id of a deleted study holds an
// empty entry, so both give nullopt.
std::optional<std::pair<StudyId, TrialNumber>> JournalReplayState::locate(TrialId trial_id) const {
  if (trial_id >= trial_index_.size()) return std::nullopt;
  return trial_index_[trial_id];
}

// The name map and `studies_` are kept in step by `create_study` and `delete_study`, so `at()`
// finds every id the name map holds.
const PersistedStudy* JournalReplayState::find_study_by_name(std::string_view name) const {
  auto it = study_ids_by_name_.find(std::string(name));
  if (it == study_ids_by_name_.end()) return nullptr;
  return &studies_.at(it->second).study;
}

// No checks are made here: every caller first runs `trial_exists_and_updatable`, `locate` with a
// slot check, or `ensure_trial_updatable`, so the index entry is set and the slot holds a trial.
PersistedTrial& JournalReplayState::trial_at(TrialId trial_id) {
  const auto [study_id, number] = *trial_index_[trial_id];
  return *studies_.at(study_id).slots[number];
}

Status JournalReplayState::apply_logs(const JournalLog& log, bool own) {
  // The count is raised before the fault check, so a faulty record is still consumed. The count is
  // the position `sync_with_backend` reads from next, so a failed record is never retried.
  ++applied_log_count_;
  if (!log.fault.empty()) return VOLMERA_ERROR(ErrorKind::StorageError, log.fault);
  return apply(log, own);
}

Status JournalReplayState::apply(const JournalLog& log, bool own) {
  const JournalFields& f = log.fields;
  // Cases follow `JournalOp`. Study system attributes (3) get the flag that makes category-label
  // keys require string values.
  switch (log.op_code) {
    case 0:
      return create_study(f, own);
    case 1:
      return delete_study(f, own);
    case 2:
      return set_study_attrs(f, own, false);
    case 3:
      return set_study_attrs(f, own, true);
    case 4:
      return create_trial(f, own);
    case 5:
      return set_trial_param(f, own);
    case 6:
      return set_trial_state_values(f, own);
    case 7:
      return set_trial_intermediate_value(f, own);
    case 8:
      return set_trial_user_attrs(f, own);
    case 9:
      return set_trial_system_attrs(f, own);
    case 10:
      // There is no `own` here: a discard applies whoever wrote it, and only when this state was
      // built with `apply_discard`.
      return discard_trials(f);
    default:
      // The message is left empty. `warn_skipped` tells this case apart by that empty message
      // together with the op code, so adding text here changes how such records are reported.
      return std::unexpected(Error(ErrorKind::StorageError, "", SourceLocation{kModFile, __LINE__}));
  }
}

// A missing study fails only this worker's own record. For another worker's record it returns
// false, and the caller drops the record without changing anything.
Result<bool> JournalReplayState::study_exists(StudyId study_id, bool own) const {
  if (studies_.contains(study_id)) return true;
  if (own) return VOLMERA_ERROR(ErrorKind::StudyNotFound, str_cat("Study not found during replay: study_id=", study_id));
  return false;
}

// A discarded slot is an error whoever wrote the record, and `sync_with_backend` skips other
// workers' TrialDiscarded errors without a warning. A missing or finished trial fails only own
// records and otherwise makes the caller ignore the record.
Result<bool> JournalReplayState::trial_exists_and_updatable(TrialId trial_id, bool own) const {
  const auto location = locate(trial_id);
  if (!location) {
    if (own) return VOLMERA_ERROR(ErrorKind::TrialNotFound, str_cat("Trial not found during replay: trial_id=", trial_id));
    return false;
  }
  const StudyData& data = studies_.at(location->first);
  if (location->second >= data.slots.size() || !data.slots[location->second]) {
    return VOLMERA_ERROR(ErrorKind::TrialDiscarded, str_cat("Trial not found at position: trial_number=", location->second));
  }
  if (data.slots[location->second]->state.is_finished()) {
    if (own) return VOLMERA_ERROR(ErrorKind::TrialAlreadyFinished, str_cat("Trial already finished: trial_id=", trial_id));
    return false;
  }
  return true;
}

// The cache is keyed by the unescaped text, so records escaping the same JSON differently share an
// entry. A miss parses with `json_to_distribution`, and a parse error stores nothing.
Result<DecodedDistribution> JournalReplayState::decode_distribution(std::string_view raw) {
  VOLMERA_ASSIGN_OR_RETURN(std::string text, raw_value_to_attr_string(raw));
  if (auto it = distribution_cache_.find(text); it != distribution_cache_.end()) return it->second;
  VOLMERA_ASSIGN_OR_RETURN(DecodedDistribution decoded, json_to_distribution(text));
  if (distribution_cache_.size() >= kDistributionCacheLimit) distribution_cache_.clear();
  distribution_cache_.emplace(std::move(text), decoded);
  return decoded;
}

// Name and directions are fully validated before the duplicate-name check, so a malformed record
// fails even when its name already exists.
Status JournalReplayState::create_study(const JournalFields& f, bool own) {
  VOLMERA_ASSIGN_OR_RETURN(const std::string_view name_raw, get_raw(f, "study_name"));
  VOLMERA_ASSIGN_OR_RETURN(std::string name, raw_value_to_plain_string(name_raw));
  VOLMERA_ASSIGN_OR_RETURN(const std::string_view directions_raw, get_raw(f, "directions"));
  auto parse_error = [] {
    return VOLMERA_ERROR(ErrorKind::StorageError, "Failed to parse i32 array from field: key=directions");
  };
  std::vector<std::string> elements;
  // Directions must be a JSON array of integers. For example, [1,2] gives Minimize then Maximize,
  // and [] gives a study with no directions.
  if (!json::split_array(directions_raw, elements)) return parse_error();
  std::vector<Direction> directions;
  for (const std::string& element : elements) {
    auto code = parse_i64_raw(element);
    // A value outside int32 gets the same parse error as a non-number. Only a value that passes is
    // then checked to be 1 or 2.
    if (!code || *code < std::numeric_limits<std::int32_t>::min() || *code > std::numeric_limits<std::int32_t>::max()) {
      return parse_error();
    }
    if (*code == 1) {
      directions.push_back(Direction::Minimize);
    } else if (*code == 2) {
      directions.push_back(Direction::Maximize);
    } else {
      return VOLMERA_ERROR(ErrorKind::StorageError,
                           str_cat("Invalid direction value: ", *code,
                                   " (expected 1 for Minimize or 2 for Maximize per Sorbell schema)"));
    }
  }
  // A second create for an existing name leaves the first study untouched. It fails only when this
  // worker wrote it, which is how `create_new_study` reports DuplicatedStudy.
  if (study_ids_by_name_.contains(name)) {
    if (own) return VOLMERA_ERROR(ErrorKind::DuplicatedStudy, str_cat("Study already exists: ", name));
    return {};
  }
  // `next_study_id_` is 64-bit so this check can see one past the StudyId range. Ids are never
  // reused, even after a delete.
  if (next_study_id_ > std::numeric_limits<StudyId>::max()) {
    return VOLMERA_ERROR(ErrorKind::StorageError, "No study id left in this journal");
  }
  const auto study_id = static_cast<StudyId>(next_study_id_++);
  study_ids_by_name_.emplace(name, study_id);
  // The empty members are slots, `trial_ids`, the discarded counts and the cache.
  StudyData data{PersistedStudy::make(study_id, std::move(name), std::move(directions)), {}, {}, {}, {}};
  studies_.emplace(study_id, std::move(data));
  return {};
}

Status JournalReplayState::delete_study(const JournalFields& f, bool own) {
  VOLMERA_ASSIGN_OR_RETURN(const StudyId study_id, get_u32(f, "study_id"));
  VOLMERA_ASSIGN_OR_RETURN(const bool exists, study_exists(study_id, own));
  if (!exists) return {};
  auto it = studies_.find(study_id);
  // The study's trial ids stop resolving, but `trial_index_` keeps its length, so the next trial
  // id is still `trial_index_.size()` and no id repeats.
  for (const TrialId id : it->second.trial_ids) trial_index_[id].reset();
  study_ids_by_name_.erase(it->second.study.name);
  studies_.erase(it);
  return {};
}

Status JournalReplayState::set_study_attrs(const JournalFields& f, bool own, bool system) {
  VOLMERA_ASSIGN_OR_RETURN(const StudyId study_id, get_u32(f, "study_id"));
  // When the member is absent, the record changes nothing, and this holds even for an unknown
  // study because existence is checked afterwards.
  VOLMERA_ASSIGN_OR_RETURN(auto members, get_optional_raw_map(f, system ? "system_attr_str" : "user_attr_str"));
  if (!members) return {};
  VOLMERA_ASSIGN_OR_RETURN(const bool exists, study_exists(study_id, own));
  if (!exists) return {};
  return insert_attrs(studies_.at(study_id).study.attrs, *members,
                      system ? AttrKey::Kind::System : AttrKey::Kind::User, system);
}

// Every field is parsed before the study check, so a malformed record fails even when its study is
// gone.
Status JournalReplayState::create_trial(const JournalFields& f, bool own) {
  VOLMERA_ASSIGN_OR_RETURN(const StudyId study_id, get_u32(f, "study_id"));
  // An absent state field means code 0, Running.
  std::int64_t state_code = 0;
  if (auto raw = get_optional_raw(f, "state")) {
    VOLMERA_ASSIGN_OR_RETURN(state_code, parse_i64_raw(*raw));
  }
  std::optional<std::vector<double>> values;
  VOLMERA_ASSIGN_OR_RETURN(auto values_raw, get_optional_raw_vec(f, "values"));
  if (values_raw) {
    VOLMERA_ASSIGN_OR_RETURN(values, parse_f64_vec_raw(*values_raw));
  }
  // The single `value` field is used only when `values` is absent and the trial is Complete.
  std::optional<double> value;
  if (auto raw = get_optional_raw(f, "value")) {
    VOLMERA_ASSIGN_OR_RETURN(value, parse_f64_raw(*raw));
  }
  VOLMERA_ASSIGN_OR_RETURN(auto params, get_optional_raw_map(f, "params"));
  VOLMERA_ASSIGN_OR_RETURN(auto distributions, get_optional_raw_map(f, "distributions"));
  VOLMERA_ASSIGN_OR_RETURN(auto user_attrs, get_optional_raw_map(f, "user_attrs"));
  VOLMERA_ASSIGN_OR_RETURN(auto system_attrs, get_optional_raw_map(f, "system_attrs"));
  VOLMERA_ASSIGN_OR_RETURN(auto intermediate, get_optional_raw_map(f, "intermediate_values"));
  VOLMERA_ASSIGN_OR_RETURN(auto start, get_optional_string(f, "datetime_start"));
  VOLMERA_ASSIGN_OR_RETURN(auto complete, get_optional_string(f, "datetime_complete"));

  VOLMERA_ASSIGN_OR_RETURN(const bool exists, study_exists(study_id, own));
  if (!exists) return {};
  // `trial_index_.size()` is the next id. Checking before anything is added lets the largest
  // TrialId be handed out once.
  if (trial_index_.size() > std::numeric_limits<TrialId>::max()) {
    return VOLMERA_ERROR(ErrorKind::StorageError, "No trial id left in this journal");
  }
  StudyData& data = studies_.at(study_id);
  const auto trial_id = static_cast<TrialId>(trial_index_.size());
  // The number counts every trial created in this study, discarded ones included, so slot n holds
  // number n.
  const auto number = static_cast<TrialNumber>(data.trial_ids.size());
  PersistedTrial trial = PersistedTrial::make(trial_id, study_id, number);

  // The state is decoded only after the study check, so an invalid state in a record for a missing
  // study is ignored instead of failing.
  VOLMERA_ASSIGN_OR_RETURN(const TrialState state, decode_state(state_code));
  // `values` wins over `value`. For example, values [0.5,2] stay as they are, value 0.5 alone
  // becomes [0.5], and neither gives a complete trial with no values.
  if (state == TrialState::Complete) {
    trial.state = TrialStateValues::complete(values ? std::move(*values) : value ? std::vector<double>{*value}
                                                                                 : std::vector<double>{});
  } else {
    trial.state = TrialStateValues::of(state);
  }
  if (params) {
    for (const auto& [name, raw] : *params) {
      // A non-numeric param fails the record. The trial itself reaches `data` only at the pushes
      // below.
      VOLMERA_ASSIGN_OR_RETURN(trial.params[name], parse_f64_raw(raw));
    }
  }
  if (distributions) {
    for (const auto& [name, raw] : *distributions) {
      VOLMERA_ASSIGN_OR_RETURN(auto decoded, decode_distribution(raw));
      // Embedded labels go into the study's attributes. No compatibility check is made and
      // `data.cache` is not updated here, which is why `existing_distribution` still scans slots.
      if (decoded.second) add_missing_labels(data.study, name, *decoded.second);
      trial.distributions.insert_or_assign(name, decoded.first);
    }
  }
  if (user_attrs) VOLMERA_TRY(insert_attrs(trial.attrs, *user_attrs, AttrKey::Kind::User, false));
  if (system_attrs) VOLMERA_TRY(insert_attrs(trial.attrs, *system_attrs, AttrKey::Kind::System, false));
  if (intermediate) {
    VOLMERA_ASSIGN_OR_RETURN(auto steps, intermediate_values_from_raw(*intermediate));
    // Steps are merged one by one, so a step listed twice keeps its last value.
    for (const auto& [step, v] : steps) trial.intermediate_values[step] = v;
  }
  if (start) trial.datetime_start = journal_datetime_to_naive_utc(*start);
  if (complete) trial.datetime_complete = journal_datetime_to_naive_utc(*complete);

  // These three pushes keep the invariant: the trial sits at `slots[number]`, its id at
  // `trial_ids[number]`, and `trial_index_[trial_id]` points back.
  data.slots.emplace_back(std::move(trial));
  data.trial_ids.push_back(trial_id);
  trial_index_.emplace_back(std::pair{study_id, number});
  // Only own records set this, so `create_new_trial` finds its own trial even when other workers'
  // creations were replayed in the same sync.
  if (own) last_created_trial_id_ = trial_id;
  return {};
}

Status JournalReplayState::set_trial_param(const JournalFields& f, bool own) {
  VOLMERA_ASSIGN_OR_RETURN(const TrialId trial_id, get_u32(f, "trial_id"));
  VOLMERA_ASSIGN_OR_RETURN(const std::string_view name_raw, get_raw(f, "param_name"));
  VOLMERA_ASSIGN_OR_RETURN(std::string name, raw_value_to_plain_string(name_raw));
  VOLMERA_ASSIGN_OR_RETURN(const std::string_view value_raw, get_raw(f, "param_value_internal"));
  VOLMERA_ASSIGN_OR_RETURN(const std::string_view distribution_raw, get_raw(f, "distribution"));
  // The trial check runs before the value and distribution are parsed, so a malformed value on
  // another worker's finished trial is ignored, and an own record gets TrialAlreadyFinished before
  // a parse error.
  VOLMERA_ASSIGN_OR_RETURN(const bool updatable, trial_exists_and_updatable(trial_id, own));
  if (!updatable) return {};
  VOLMERA_ASSIGN_OR_RETURN(const double value, parse_f64_raw(value_raw));
  VOLMERA_ASSIGN_OR_RETURN(auto decoded, decode_distribution(distribution_raw));
  const StudyId study_id = trial_index_[trial_id]->first;
  // An incompatible distribution fails own records and silently drops others, so the first
  // distribution written for a name governs the study.
  if (auto existing = existing_distribution(study_id, name); existing && !existing->check_compatibility(decoded.first)) {
    if (own) {
      return VOLMERA_ERROR(ErrorKind::IncompatibleDistribution,
                           str_cat("Incompatible distribution for parameter: param_name=", name));
    }
    return {};
  }
  StudyData& data = studies_.at(study_id);
  if (decoded.second) add_missing_labels(data.study, name, *decoded.second);
  PersistedTrial& trial = trial_at(trial_id);
  trial.params[name] = value;
  trial.distributions.insert_or_assign(name, decoded.first);
  // This records the distribution so `existing_distribution` can answer from the cache without
  // scanning slots.
  data.cache.record_distribution(name, decoded.first);
  return {};
}

Status JournalReplayState::set_trial_state_values(const JournalFields& f, bool own) {
  VOLMERA_ASSIGN_OR_RETURN(const TrialId trial_id, get_u32(f, "trial_id"));
  VOLMERA_ASSIGN_OR_RETURN(const std::string_view state_raw, get_raw(f, "state"));
  VOLMERA_ASSIGN_OR_RETURN(const std::int64_t state_code, parse_i64_raw(state_raw));
  std::optional<std::vector<double>> values;
  VOLMERA_ASSIGN_OR_RETURN(auto values_raw, get_optional_raw_vec(f, "values"));
  if (values_raw) {
    VOLMERA_ASSIGN_OR_RETURN(values, parse_f64_vec_raw(*values_raw));
  }
  VOLMERA_ASSIGN_OR_RETURN(auto start, get_optional_string(f, "datetime_start"));
  VOLMERA_ASSIGN_OR_RETURN(auto complete, get_optional_string(f, "datetime_complete"));
  VOLMERA_ASSIGN_OR_RETURN(const bool updatable, trial_exists_and_updatable(trial_id, own));
  if (!updatable) return {};
  VOLMERA_ASSIGN_OR_RETURN(const TrialState state, decode_state(state_code));
  PersistedTrial& trial = trial_at(trial_id);
  // Only a Running record sets `datetime_start`, and only other states set `datetime_complete`. A
  // missing field keeps the stored time.
  if (state == TrialState::Running) {
    if (start) trial.datetime_start = journal_datetime_to_naive_utc(*start);
  } else if (complete) {
    trial.datetime_complete = journal_datetime_to_naive_utc(*complete);
  }
  // Complete with no values gives an empty value list, and every other state carries no values.
  trial.state = state == TrialState::Complete ? TrialStateValues::complete(values ? std::move(*values)
                                                                                  : std::vector<double>{})
                                              : TrialStateValues::of(state);
  return {};
}

Status JournalReplayState::set_trial_intermediate_value(const JournalFields& f, bool own) {
  VOLMERA_ASSIGN_OR_RETURN(const TrialId trial_id, get_u32(f, "trial_id"));
  // A record for a step already present overwrites its value.
  VOLMERA_ASSIGN_OR_RETURN(const std::uint32_t step, get_u32(f, "step"));
  VOLMERA_ASSIGN_OR_RETURN(const std::string_view value_raw, get_raw(f, "intermediate_value"));
  VOLMERA_ASSIGN_OR_RETURN(const bool updatable, trial_exists_and_updatable(trial_id, own));
  if (!updatable) return {};
  VOLMERA_ASSIGN_OR_RETURN(const double value, parse_f64_raw(value_raw));
  trial_at(trial_id).intermediate_values[step] = value;
  return {};
}

Status JournalReplayState::set_trial_user_attrs(const JournalFields& f, bool own) {
  VOLMERA_ASSIGN_OR_RETURN(const TrialId trial_id, get_u32(f, "trial_id"));
  VOLMERA_ASSIGN_OR_RETURN(auto members, get_optional_raw_map(f, "user_attr_str"));
  if (!members) return {};
  VOLMERA_ASSIGN_OR_RETURN(const bool updatable, trial_exists_and_updatable(trial_id, own));
  if (!updatable) return {};
  return insert_attrs(trial_at(trial_id).attrs, *members, AttrKey::Kind::User, false);
}

Status JournalReplayState::set_trial_system_attrs(const JournalFields& f, bool own) {
  VOLMERA_ASSIGN_OR_RETURN(const TrialId trial_id, get_u32(f, "trial_id"));
  VOLMERA_ASSIGN_OR_RETURN(auto members, get_optional_raw_map(f, "system_attr_str"));
  if (!members) return {};
  const auto location = locate(trial_id);
  if (!location) {
    if (own) {
      return VOLMERA_ERROR(ErrorKind::TrialNotFound, str_cat("Trial not found during set system attr: trial_id=", trial_id));
    }
    return {};
  }
  const StudyData& data = studies_.at(location->first);
  // `locate` succeeds only while the study lives, and its slots are as long as its `trial_ids`, so
  // the number indexes a slot.
  if (!data.slots[location->second]) {
    return VOLMERA_ERROR(ErrorKind::TrialDiscarded,
                         str_cat("Trial discarded during set system attr: trial_number=", location->second));
  }
  // A finished trial still accepts a record whose map is empty, and such a record then inserts
  // nothing.
  if (data.slots[location->second]->state.is_finished() && !members->empty()) {
    if (own) {
      return VOLMERA_ERROR(ErrorKind::TrialAlreadyFinished,
                           str_cat("Trial already finished, cannot set system attr: key=", members->front().first));
    }
    return {};
  }
  return insert_attrs(trial_at(trial_id).attrs, *members, AttrKey::Kind::System, false);
}

Status JournalReplayState::discard_trials(const JournalFields& f) {
  // Without `apply_discard`, discard records are ignored entirely, malformed ones included, and
  // the trials stay in their slots.
  if (!apply_discard_) return {};
  const auto raw = get_optional_raw(f, "trial_ids");
  if (!raw) return VOLMERA_ERROR(ErrorKind::StorageError, "Missing trial_ids in discard trials log");
  std::vector<std::string> elements;
  std::vector<TrialId> ids;
  // After a failed split the loop still runs over whatever elements were produced, and the first
  // element that is not a u32 stops it.
  bool ok = json::split_array(*raw, elements);
  for (const std::string& element : elements) {
    auto id = parse_u32_raw(element);
    if (!id) {
      ok = false;
      break;
    }
    ids.push_back(*id);
  }
  if (!ok) return VOLMERA_ERROR(ErrorKind::StorageError, "Failed to deserialize trial_ids in discard trials log");
  std::unordered_set<TrialId> seen;
  std::vector<std::pair<StudyId, TrialNumber>> collected;
  for (const TrialId id : ids) {
    // Duplicate ids in one record count once, so no trial is counted twice in `discarded`.
    if (!seen.insert(id).second) continue;
    const auto location = locate(id);
    // Discards are collected first and applied afterwards, so an unknown or deleted-study id fails
    // the whole record before any slot changes.
    if (!location) return VOLMERA_ERROR(ErrorKind::TrialNotFound, str_cat("Trial not found during discard: trial_id=", id));
    // An already discarded trial is skipped, which keeps its count from rising again.
    if (!studies_.at(location->first).slots[location->second]) continue;
    collected.push_back(*location);
  }
  for (const auto& [study_id, number] : collected) {
    StudyData& data = studies_.at(study_id);
    auto& slot = data.slots[number];
    // The index is the TrialState's value into the five-element `discarded` array, which
    // `get_n_trials` adds back into its counts.
    ++data.discarded[static_cast<std::size_t>(slot->state.state())];
    slot.reset();
  }
  return {};
}

// ---- Writer-side checks ----

Status JournalReplayState::ensure_trial_updatable(TrialId trial_id) const {
  // These are the same three checks as `trial_exists_and_updatable`, but each one fails here, for
  // a writer about to append.
  const auto location = locate(trial_id);
  if (!location) {
    return VOLMERA_ERROR(ErrorKind::TrialNotFound, str_cat("Trial not found during updatable check: trial_id=", trial_id));
  }
  const StudyData& data = studies_.at(location->first);
  if (location->second >= data.slots.size() || !data.slots[location->second]) {
    return VOLMERA_ERROR(ErrorKind::TrialDiscarded,
                         str_cat("Trial not found at position during updatable check: trial_number=", location->second));
  }
  if (data.slots[location->second]->state.is_finished()) {
    return VOLMERA_ERROR(ErrorKind::TrialAlreadyFinished,
                         str_cat("Trial already finished and cannot be updated: trial_id=", trial_id));
  }
  return {};
}

Result<const PersistedTrial*> JournalReplayState::trial_from_study_number(StudyId study_id, TrialNumber number) const {
  const StudyData* data = find_study(study_id);
  // A missing study is reported as TrialDiscarded, the same as an empty or out-of-range slot.
  if (data == nullptr || number >= data->slots.size() || !data->slots[number]) {
    return VOLMERA_ERROR(ErrorKind::TrialDiscarded,
                         str_cat("Trial not found at position: study_id=", study_id, ", trial_number=", number));
  }
  return &*data->slots[number];
}

std::optional<Distribution> JournalReplayState::existing_distribution(StudyId study_id, std::string_view name) const {
  const StudyData* data = find_study(study_id);
  if (data == nullptr) return std::nullopt;
  // Every distribution a parameter record stored was compatible with the
  // one before it, and compatibility is an equivalence (same kind and log
  // flag, or same number of choices), so the cached one answers for the
  // first; only names that came in through trial templates need the scan.
  // A discard can empty the slots that made the cached entry, so a study
  // with discarded trials is always scanned.
  const bool any_discarded =
      std::any_of(data->discarded.begin(), data->discarded.end(), [](std::uint32_t n) { return n > 0; });
  if (auto it = data->cache.distributions().find(name); !any_discarded && it != data->cache.distributions().end()) {
    return it->second;
  }
  // Slots are scanned in number order, so the first live trial that stored the name decides.
  for (const auto& slot : data->slots) {
    if (!slot) continue;
    if (auto it = slot->distributions.find(std::string(name)); it != slot->distributions.end()) return it->second;
  }
  return std::nullopt;
}

std::optional<std::vector<CategoryLabel>> JournalReplayState::labels_for_param(StudyId study_id,
                                                                             std::string_view name) const {
  const StudyData* data = find_study(study_id);
  if (data == nullptr) return std::nullopt;
  std::vector<CategoryLabel> labels;
  for (std::size_t i = 0;; ++i) {
    // Labels are read from keys prefix+name+":"+i for i = 0, 1, … up to the first gap. For
    // example, keys ":0" and ":2" without ":1" give only label 0.
    auto it = data->study.attrs.find(AttrKey::system(str_cat(kCategoryLabelsPrefix, name, ":", i)));
    if (it == data->study.attrs.end()) break;
    auto label = CategoryLabel::deserialize(it->second);
    // One label that fails to deserialize makes the whole set unknown.
    if (!label) return std::nullopt;
    labels.push_back(std::move(*label));
  }
  if (labels.empty()) return std::nullopt;
  return labels;
}

}  // namespace volmera::journal
