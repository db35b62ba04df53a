/*
 * Keeps studies and trials in memory. Each StudyData holds the study record, a slot vector indexed
 * by trial number, a parallel ids vector, per-state live and discarded counts, and a search-space
 * cache. An empty slot stands for a discarded trial or a gap. trial_locations_ maps trial ids to
 * study id and number, and study_ids_by_name_ maps names to ids. Id lookups go through
 * resolve_const and its wrappers, which report a missing location, study or slot as TrialNotFound,
 * StudyNotFound or TrialDiscarded. Two counters hand out ids below 2^32, and the insert_*_with_id
 * methods take given ids and raise the counters past them.
 */
#include "volmera/core/in_memory_storage.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "volmera/core/datetime.hpp"

namespace volmera {

namespace {

constexpr const char* kErrorFile = "volmera_core/src/storage";

// 2^32: ids are handed out only while a counter is below this, so the last id is 4294967295 and
// every id fits in 32 bits.
constexpr std::uint64_t kIdLimit = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;

// Turns a state into an index for the per-state count arrays. An index of 5 or more throws
// BrokenInvariant rather than counting past the arrays.
std::size_t state_index(TrialState state) {
  const auto index = static_cast<std::size_t>(state);
  if (index >= 5) broken_invariant("in-memory storage: trial state out of range");
  return index;
}

}  // namespace

// apply_discard_ decides whether discard_trials changes anything at all.
InMemoryStorage::InMemoryStorage(bool apply_discard) : apply_discard_(apply_discard) {}

InMemoryStorage::~InMemoryStorage() = default;

const InMemoryStorage::StudyData* InMemoryStorage::find_study(StudyId study_id) const {
  const auto it = studies_.find(study_id);
  return it == studies_.end() ? nullptr : &it->second;
}

InMemoryStorage::StudyData* InMemoryStorage::find_study(StudyId study_id) {
  const auto it = studies_.find(study_id);
  return it == studies_.end() ? nullptr : &it->second;
}

Result<std::pair<const InMemoryStorage::StudyData*, const PersistedTrial*>> InMemoryStorage::resolve_const(
    TrialId trial_id) const {
  const auto location = trial_locations_.find(trial_id);
  if (location == trial_locations_.end()) return VOLMERA_ERROR(ErrorKind::TrialNotFound, "");
  const StudyData* data = find_study(location->second.study_id);
  if (data == nullptr) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  const TrialNumber number = location->second.number;
  // A discarded trial keeps its entry in trial_locations_, but its slot is reset. So if trial
  // number 3 was discarded, slots[3] is empty and the lookup fails with TrialDiscarded rather than
  // TrialNotFound.
  if (number >= data->slots.size() || !data->slots[number].has_value()) {
    return VOLMERA_ERROR(ErrorKind::TrialDiscarded, "");
  }
  return std::pair{data, &*data->slots[number]};
}

Result<std::pair<InMemoryStorage::StudyData*, PersistedTrial*>> InMemoryStorage::resolve(TrialId trial_id) {
  // One lookup for both: the records are this storage's own and *this is not
  // const here, so dropping the const the lookup added is sound.
  VOLMERA_ASSIGN_OR_RETURN(auto found, std::as_const(*this).resolve_const(trial_id));
  return std::pair{const_cast<StudyData*>(found.first), const_cast<PersistedTrial*>(found.second)};
}

Result<std::pair<InMemoryStorage::StudyData*, PersistedTrial*>> InMemoryStorage::resolve_for_write(
    TrialId trial_id) {
  VOLMERA_ASSIGN_OR_RETURN(auto found, resolve(trial_id));
  // Finished trials are read-only for every writer that goes through here: params, state,
  // intermediate values and attrs. set_trial_datetimes uses resolve instead and can still touch
  // them.
  if (found.second->state.is_finished()) return VOLMERA_ERROR(ErrorKind::TrialAlreadyFinished, "");
  return found;
}

Status InMemoryStorage::check_trial_ids_left(const StudyData& data) const {
  // Both limits are checked before anything changes. Once next_trial_id_ reaches 2^32, every later
  // trial creation fails with StorageError.
  if (next_trial_id_ >= kIdLimit) {
    return VOLMERA_ERROR(ErrorKind::StorageError, "no trial id left: all 2^32 ids have been handed out");
  }
  if (data.slots.size() >= kIdLimit) {
    return VOLMERA_ERROR(ErrorKind::StorageError, "no trial number left in the study");
  }
  return {};
}

PersistedTrial* InMemoryStorage::append_trial(StudyData& data, PersistedTrial trial) {
  const TrialId trial_id = trial.trial_id;
  const TrialNumber number = trial.number;
  // New trials may only be appended: the number must equal the slot count, and ids must stay the
  // same length as slots.
  if (number != data.slots.size() || data.ids.size() != data.slots.size()) {
    broken_invariant("in-memory storage: a new trial must take the slot after the last one");
  }
  // The state index is read before the trial is moved into the slot.
  const std::size_t state = state_index(trial.state.state());
  data.slots.emplace_back(std::move(trial));
  data.ids.push_back(trial_id);
  trial_locations_.insert_or_assign(trial_id, Location{data.study.study_id, number});
  ++data.live_counts[state];
  return &*data.slots.back();
}

InMemoryStorage::StudyData& InMemoryStorage::add_study(StudyId study_id, std::string name,
                                                      std::vector<Direction> directions) {
  auto [it, inserted] = studies_.try_emplace(study_id, PersistedStudy::make(study_id, name, std::move(directions)));
  if (!inserted) broken_invariant("in-memory storage: a new study must take an unused id");
  // The name index lets create_new_study and insert_study_with_id refuse a name that is already
  // taken.
  study_ids_by_name_.insert_or_assign(std::move(name), study_id);
  // study_order_ keeps insertion order for get_studies, since studies_ is keyed by id.
  study_order_.push_back(study_id);
  return it->second;
}

Status InMemoryStorage::apply_attrs(AttrMap& target, AttrMap attrs, bool no_overwrite) {
  if (no_overwrite) {
    // Checked before anything is written, so a rejected map leaves the
    // attributes exactly as they were.
    for (const auto& entry : attrs) {
      if (target.contains(entry.first)) return VOLMERA_ERROR(ErrorKind::AttrOverwriteNotAllowed, "");
    }
  }
  // Without no_overwrite, existing keys are replaced and keys absent from attrs are kept.
  for (auto& [key, value] : attrs) target.insert_or_assign(key, std::move(value));
  return {};
}

Result<const PersistedStudy*> InMemoryStorage::create_new_study(std::string name,
                                                                std::vector<Direction> directions) {
  // A duplicate name is reported before the id limit is checked.
  if (study_ids_by_name_.contains(name)) return VOLMERA_ERROR(ErrorKind::DuplicatedStudy, "");
  if (next_study_id_ >= kIdLimit) {
    return VOLMERA_ERROR(ErrorKind::StorageError, "no study id left: all 2^32 ids have been handed out");
  }
  const auto study_id = static_cast<StudyId>(next_study_id_);
  StudyData& data = add_study(study_id, std::move(name), std::move(directions));
  // The counter moves only after add_study succeeds, so a refused study uses no id.
  ++next_study_id_;
  return &data.study;
}

Status InMemoryStorage::delete_study(StudyId study_id) {
  const auto it = studies_.find(study_id);
  if (it == studies_.end()) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  // Discarded trials keep their ids here, so their locations are erased too. Gap slots have no id
  // and are skipped.
  for (const std::optional<TrialId>& trial_id : it->second.ids) {
    if (trial_id) trial_locations_.erase(*trial_id);
  }
  study_ids_by_name_.erase(it->second.study.name);
  studies_.erase(it);
  std::erase(study_order_, study_id);
  return {};
}

Result<const PersistedTrial*> InMemoryStorage::create_new_trial(StudyId study_id) {
  StudyData* data = find_study(study_id);
  if (data == nullptr) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  VOLMERA_TRY(check_trial_ids_left(*data));
  // The number is the slot count, which includes discarded and gap slots. With slots 0 to 4
  // present, the new trial gets number 5.
  PersistedTrial trial = PersistedTrial::make(static_cast<TrialId>(next_trial_id_), study_id,
                                              static_cast<TrialNumber>(data->slots.size()));
  trial.datetime_start = now_naive_utc();
  ++next_trial_id_;
  return append_trial(*data, std::move(trial));
}

Result<const PersistedTrial*> InMemoryStorage::create_new_trial_from_template(StudyId study_id,
                                                                              const PersistedTrial& templ) {
  StudyData* data = find_study(study_id);
  if (data == nullptr) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  VOLMERA_TRY(check_trial_ids_left(*data));
  // Everything is copied from the template, including state and start time. Only the id, study and
  // number are replaced, so no fresh start time is stamped here.
  PersistedTrial trial = templ;
  trial.trial_id = static_cast<TrialId>(next_trial_id_);
  trial.study_id = study_id;
  trial.number = static_cast<TrialNumber>(data->slots.size());
  ++next_trial_id_;
  return append_trial(*data, std::move(trial));
}

Status InMemoryStorage::set_trial_param(TrialId trial_id, std::string_view name, const Distribution& distribution,
                                        double value) {
  VOLMERA_ASSIGN_OR_RETURN(auto found, resolve_for_write(trial_id));
  auto& [data, trial] = found;
  // The distribution is checked against the cache before anything is recorded, so an incompatible
  // one leaves the cache and the trial unchanged.
  VOLMERA_TRY(data->cache.check_distribution(name, distribution));
  data->cache.record_distribution(name, distribution);
  std::string key(name);
  trial->distributions.insert_or_assign(key, distribution);
  trial->params.insert_or_assign(std::move(key), value);
  return {};
}

Status InMemoryStorage::set_trial_state_values(TrialId trial_id, TrialStateValues state) {
  VOLMERA_ASSIGN_OR_RETURN(auto found, resolve_for_write(trial_id));
  auto& [data, trial] = found;
  const TrialState new_state = state.state();
  const std::size_t old_index = state_index(trial->state.state());
  const std::size_t new_index = state_index(new_state);
  // Entering a finished state stamps the completion time, and any other state clears it.
  if (is_finished(new_state)) {
    trial->datetime_complete = now_naive_utc();
  } else {
    trial->datetime_complete.reset();
  }
  // A queued trial is stored without a start time; it starts when it runs.
  if (new_state == TrialState::Running && !trial->datetime_start.has_value()) {
    trial->datetime_start = now_naive_utc();
  }
  trial->state = std::move(state);
  // The trial moves from the old state's count to the new one's. For example, Running to Complete
  // decrements the Running count and increments the Complete count.
  --data->live_counts[old_index];
  ++data->live_counts[new_index];
  return {};
}

Status InMemoryStorage::set_trial_intermediate_values(TrialId trial_id,
                                                      const std::map<std::uint32_t, double>& values) {
  VOLMERA_ASSIGN_OR_RETURN(auto found, resolve_for_write(trial_id));
  // Steps are merged: a step already present is overwritten, and other recorded steps stay.
  for (const auto& [step, value] : values) found.second->intermediate_values.insert_or_assign(step, value);
  return {};
}

Result<std::vector<const PersistedStudy*>> InMemoryStorage::get_studies() {
  std::vector<const PersistedStudy*> out;
  out.reserve(study_order_.size());
  // study_order_ and studies_ hold the same ids, kept that way by add_study and delete_study, so
  // at() finds every entry.
  for (const StudyId study_id : study_order_) out.push_back(&studies_.at(study_id).study);
  return out;
}

Result<const PersistedStudy*> InMemoryStorage::get_study(StudyId study_id) {
  const StudyData* data = find_study(study_id);
  if (data == nullptr) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  return &data->study;
}

Result<std::string> InMemoryStorage::get_study_attr(StudyId study_id, AttrKey key) {
  const StudyData* data = find_study(study_id);
  if (data == nullptr) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  const auto it = data->study.attrs.find(key);
  if (it == data->study.attrs.end()) return VOLMERA_ERROR(ErrorKind::AttrNotFound, "");
  return it->second;
}

Result<TrialSlots> InMemoryStorage::get_trials(StudyId study_id) {
  const StudyData* data = find_study(study_id);
  if (data == nullptr) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  // The slots are handed over with their empty entries, so discarded and gap positions stay
  // visible by number.
  return TrialSlots(data->slots);
}

Result<const PersistedTrial*> InMemoryStorage::get_trial(TrialId trial_id) { return get_cached_trial(trial_id); }

Result<const PersistedTrial*> InMemoryStorage::get_cached_trial(TrialId trial_id) const {
  VOLMERA_ASSIGN_OR_RETURN(auto found, resolve_const(trial_id));
  return found.second;
}

// This answers from trial_locations_ alone, so a discarded trial's number is still returned.
Result<TrialNumber> InMemoryStorage::get_trial_number_from_id(TrialId trial_id) {
  const auto location = trial_locations_.find(trial_id);
  if (location == trial_locations_.end()) return VOLMERA_ERROR(ErrorKind::TrialNotFound, "");
  return location->second.number;
}

Status InMemoryStorage::set_category_labels(StudyId study_id, std::string_view name,
                                            std::vector<CategoryLabel> labels) {
  // no_overwrite is set, so a call that yields any existing key fails with AttrOverwriteNotAllowed
  // and writes nothing.
  return set_study_attrs(study_id, category_labels_to_attrs(name, labels), /*no_overwrite=*/true);
}

Result<std::optional<std::vector<CategoryLabel>>> InMemoryStorage::get_category_labels(StudyId study_id,
                                                                                       std::string_view name,
                                                                                       std::uint64_t cardinality) {
  const StudyData* data = find_study(study_id);
  if (data == nullptr) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  return ::volmera::get_category_labels(data->study.attrs, name, cardinality);
}

Result<TrialId> InMemoryStorage::get_trial_id_from_study_id_trial_number(StudyId study_id, TrialNumber number) {
  const StudyData* data = find_study(study_id);
  // An ids entry is empty only for gap slots; a discarded trial keeps its id and is still found
  // here.
  if (data == nullptr || number >= data->ids.size() || !data->ids[number]) {
    return VOLMERA_ERROR(ErrorKind::TrialNotFound, "");
  }
  return *data->ids[number];
}

Status InMemoryStorage::set_study_attrs(StudyId study_id, AttrMap attrs, bool no_overwrite) {
  StudyData* data = find_study(study_id);
  if (data == nullptr) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  return apply_attrs(data->study.attrs, std::move(attrs), no_overwrite);
}

Status InMemoryStorage::set_trial_attrs(TrialId trial_id, AttrMap attrs, bool no_overwrite) {
  VOLMERA_ASSIGN_OR_RETURN(auto found, resolve_for_write(trial_id));
  return apply_attrs(found.second->attrs, std::move(attrs), no_overwrite);
}

Result<SearchSpace> InMemoryStorage::get_joint_search_space(StudyId study_id) {
  StudyData* data = find_study(study_id);
  if (data == nullptr) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  // The cache is brought up to date with the current slots before the joint space is read.
  data->cache.update(data->slots);
  return data->cache.get_joint_search_space();
}

Result<std::uint32_t> InMemoryStorage::get_n_trials(StudyId study_id,
                                                    const std::optional<std::vector<TrialState>>& states) {
  const StudyData* data = find_study(study_id);
  if (data == nullptr) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  // Listed states outside the count range are ignored. A missing list selects every state.
  std::array<bool, kStateCount> wanted{};
  if (states.has_value()) {
    for (const TrialState state : *states) {
      const auto index = static_cast<std::size_t>(state);
      if (index < kStateCount) wanted[index] = true;
    }
  } else {
    wanted.fill(true);
  }
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < kStateCount; ++i) {
    // Discarded trials still count. With 3 live and 1 discarded Complete trials, asking for
    // Complete gives 4.
    if (wanted[i]) total += std::uint64_t{data->live_counts[i]} + data->discarded_counts[i];
  }
  // The sum runs in 64 bits and is clamped to the largest 32-bit value.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
}

Status InMemoryStorage::discard_trials(const std::vector<TrialId>& trial_ids) {
  // When discarding is off, the call reports success without changing anything.
  if (!apply_discard_) return {};
  for (const TrialId trial_id : trial_ids) {
    const auto location = trial_locations_.find(trial_id);
    // An unknown id stops the loop, and trials earlier in the list stay discarded.
    if (location == trial_locations_.end()) return VOLMERA_ERROR(ErrorKind::TrialNotFound, "");
    StudyData* data = find_study(location->second.study_id);
    if (data == nullptr) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
    const TrialNumber number = location->second.number;
    if (number >= data->slots.size()) return VOLMERA_ERROR(ErrorKind::TrialNotFound, "");
    auto& slot = data->slots[number];
    // A slot that is already empty is skipped, so discarding the same trial twice moves no counts.
    if (!slot.has_value()) continue;
    const std::size_t state = state_index(slot->state.state());
    // Only the slot is emptied; ids and trial_locations_ keep the trial, which is why later
    // lookups report TrialDiscarded.
    slot.reset();
    --data->live_counts[state];
    ++data->discarded_counts[state];
  }
  return {};
}

Result<const PersistedStudy*> InMemoryStorage::insert_study_with_id(StudyId study_id, std::string name,
                                                                    std::vector<Direction> directions) {
  // Inserting the same id with the same name again returns the existing study. The same id with
  // another name fails with StorageError.
  if (const StudyData* existing = find_study(study_id); existing != nullptr) {
    if (existing->study.name != name) return VOLMERA_ERROR(ErrorKind::StorageError, "");
    return &existing->study;
  }
  if (study_ids_by_name_.contains(name)) return VOLMERA_ERROR(ErrorKind::DuplicatedStudy, "");
  StudyData& data = add_study(study_id, std::move(name), std::move(directions));
  // The counter is raised past the given id so that create_new_study never reuses it. Inserting id
  // 7 while the counter is 3 sets it to 8.
  next_study_id_ = std::max<std::uint64_t>(next_study_id_, std::uint64_t{study_id} + 1);
  return &data.study;
}

Result<const PersistedTrial*> InMemoryStorage::insert_trial_with_id(StudyId study_id, TrialId trial_id,
                                                                    TrialNumber number) {
  StudyData* data = find_study(study_id);
  if (data == nullptr) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  const std::size_t count = data->slots.size();
  // The number may point at an existing slot or equal the count to append. Anything beyond that
  // would leave a hole, so it is refused.
  if (number > count) return VOLMERA_ERROR(ErrorKind::StorageError, "");
  // A gap is a slot made by insert_gap_slots, which has no id; discarded slots keep their id and
  // are not gaps.
  const bool fills_gap = number < count && !data->ids[number];
  // For an occupied number, the same id returns the stored trial, a discarded slot gives
  // TrialDiscarded, and a different id gives StorageError.
  if (number < count && !fills_gap) {
    const auto& slot = data->slots[number];
    if (!slot.has_value()) return VOLMERA_ERROR(ErrorKind::TrialDiscarded, "");
    if (slot->trial_id != trial_id) return VOLMERA_ERROR(ErrorKind::StorageError, "");
    return &*slot;
  }
  // A trial id already placed anywhere, in this or another study, is refused.
  if (trial_locations_.contains(trial_id)) return VOLMERA_ERROR(ErrorKind::StorageError, "");
  PersistedTrial* trial = nullptr;
  if (fills_gap) {
    auto& slot = data->slots[number];
    slot.emplace(PersistedTrial::make(trial_id, study_id, number));
    data->ids[number] = trial_id;
    trial_locations_.insert_or_assign(trial_id, Location{study_id, number});
    // Gap slots were never counted, so the new trial is counted once, under its initial state.
    ++data->live_counts[state_index(slot->state.state())];
    // The cache took the gap for a discarded trial and would not look again.
    data->cache.reread(number);
    trial = &*slot;
  } else {
    trial = append_trial(*data, PersistedTrial::make(trial_id, study_id, number));
  }
  // The trial counter is raised past the given id, just as study ids are above.
  next_trial_id_ = std::max<std::uint64_t>(next_trial_id_, std::uint64_t{trial_id} + 1);
  return trial;
}

Status InMemoryStorage::insert_gap_slots(StudyId study_id, TrialNumber count) {
  StudyData* data = find_study(study_id);
  if (data == nullptr) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  // Slots and ids only grow, and new positions stay empty in both; a count at or below the current
  // size changes nothing. Gap slots add to neither the live nor the discarded counts.
  if (count > data->slots.size()) {
    data->slots.resize(count);
    data->ids.resize(count);
  }
  return {};
}

Status InMemoryStorage::set_trial_datetimes(TrialId trial_id, std::optional<std::string> datetime_start,
                                            std::optional<std::string> datetime_complete) {
  // This uses resolve rather than resolve_for_write, so finished trials can have their times set,
  // while discarded ones still fail.
  VOLMERA_ASSIGN_OR_RETURN(auto found, resolve(trial_id));
  found.second->datetime_start = std::move(datetime_start);
  found.second->datetime_complete = std::move(datetime_complete);
  return {};
}

}  // namespace volmera
