/*
 * Serves the Storage interface from an in-memory copy of a backend's studies and trials, reading
 * only what changed since the last look. Each study's trials sit in a slot list indexed by trial
 * number, where an empty slot is a discarded or not yet read number. A refresh asks the backend
 * only about the numbers still unfinished here and those above the highest finished one, plus
 * discards past a cursor, and a change stamp lets it skip the backend when nothing is reported
 * new. Writes run inside the backend's run_as_one_write behind a check that the ids still name
 * what this cache knows, since a backend may hand an id out again after a delete; afterwards the
 * cache updates itself from what was written.
 */
#include "volmera/storage/cached_storage.hpp"

#include <algorithm>
#include <cstddef>
#include <set>
#include <unordered_set>

namespace volmera {
namespace {

constexpr const char* kErrorFile = "volmera_storage/src/cache";

// Running and Waiting count as unfinished: their numbers are asked for again by every refresh.
// Every other state counts as finished.
bool is_unfinished(TrialState state) { return state == TrialState::Running || state == TrialState::Waiting; }

}  // namespace

// apply_discard_ is copied once here, so the cache keeps the backend's setting of this moment for
// its whole life.
CachedStorage::CachedStorage(std::unique_ptr<CachedStorageBackend> backend)
    : backend_(std::move(backend)), apply_discard_(backend_->apply_discard()) {}

// ------------------------------------------------------------------ helpers

CachedStorage::Slots& CachedStorage::slots_of(StudyId study_id) { return trials_[study_id]; }

// Creates an empty study cache for a study met for the first time.
StudyCache& CachedStorage::study_cache_of(StudyId study_id) { return study_caches_[study_id]; }

// Null when the study has no slot list or the number lies beyond it; a non-null result may still
// point at an empty slot.
const std::optional<PersistedTrial>* CachedStorage::find_slot(Location location) const {
  auto it = trials_.find(location.study_id);
  if (it == trials_.end() || location.number >= it->second.size()) return nullptr;
  return &it->second[location.number];
}

std::optional<PersistedTrial>* CachedStorage::find_slot(Location location) {
  auto it = trials_.find(location.study_id);
  if (it == trials_.end() || location.number >= it->second.size()) return nullptr;
  return &it->second[location.number];
}

// True only for a filled slot in a finished state; an unknown or empty slot counts as not
// finished, so callers go on to refresh or check further.
bool CachedStorage::holds_finished(Location location) const {
  const auto* slot = find_slot(location);
  return slot != nullptr && slot->has_value() && (*slot)->state.is_finished();
}

// Only under apply_discard can an empty slot mean a discarded trial; a number beyond the list is
// not taken for discarded here.
bool CachedStorage::is_discarded_slot(Location location) const {
  if (!apply_discard_) return false;
  const auto* slot = find_slot(location);
  return slot != nullptr && !slot->has_value();
}

// Used after a write: StudyNotFound when the study has no slot list, TrialDiscarded when the slot
// is missing or empty, as a refresh during the write may have emptied it.
Result<PersistedTrial*> CachedStorage::written_trial(Location location) {
  auto it = trials_.find(location.study_id);
  if (it == trials_.end()) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  if (location.number >= it->second.size() || !it->second[location.number]) {
    return VOLMERA_ERROR(ErrorKind::TrialDiscarded, "");
  }
  return &*it->second[location.number];
}

// A trial met for the first time is fetched by id, and its study is refreshed so that the slot at
// its number is filled before callers look at it.
Result<CachedStorage::Location> CachedStorage::resolve_trial_location(TrialId trial_id) {
  if (auto it = trial_locations_.find(trial_id); it != trial_locations_.end()) return it->second;
  VOLMERA_ASSIGN_OR_RETURN(const PersistedTrial trial, backend_->get_trial(trial_id));
  const Location location{trial.study_id, trial.number};
  trial_locations_[trial_id] = location;
  VOLMERA_TRY(refresh_trials(location.study_id));
  return location;
}

Result<CachedStorage::Slots*> CachedStorage::list_of_existing_study(StudyId study_id) {
  // A study made by another process has no slot list here until one of its
  // trials is read; a study without any trial is still a study.
  auto counted = backend_->get_n_trials(study_id, std::nullopt);
  if (!counted) {
    // The backend's message is dropped, giving the same bare StudyNotFound as the cache's other
    // paths.
    if (counted.error().kind() == ErrorKind::StudyNotFound) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
    return std::unexpected(std::move(counted).error());
  }
  // slots_of creates the empty list, so the next refreshed_slots finds it without asking the
  // backend.
  return &slots_of(study_id);
}

// A refresh that brought nothing creates no slot list, so a study still missing afterwards is
// checked with the backend before an empty list is made for it.
Result<CachedStorage::Slots*> CachedStorage::refreshed_slots(StudyId study_id) {
  VOLMERA_TRY(refresh_trials(study_id));
  if (auto it = trials_.find(study_id); it != trials_.end()) return &it->second;
  return list_of_existing_study(study_id);
}

std::optional<std::string_view> CachedStorage::known_name(StudyId study_id) const {
  if (auto it = study_names_.find(study_id); it != study_names_.end()) return it->second;
  return std::nullopt;
}

Status CachedStorage::check_known_study(StudyId study_id) {
  // With no name on record there is nothing to compare, so the write goes ahead unchecked.
  if (const auto name = known_name(study_id)) return backend_->check_study(study_id, *name);
  return {};
}

Status CachedStorage::check_known_trial(TrialId trial_id, Location location) {
  return backend_->check_trial(trial_id, location.study_id, location.number, known_name(location.study_id));
}

Status CachedStorage::write_to_known_study(StudyId study_id, const std::function<Status()>& write) {
  // The check and the write share one transaction, so no other writer can delete the study and
  // reuse its id between them.
  return backend_->run_as_one_write([&]() -> Status {
    VOLMERA_TRY(check_known_study(study_id));
    return write();
  });
}

Status CachedStorage::write_to_known_trial(TrialId trial_id, Location location, const std::function<Status()>& write) {
  return backend_->run_as_one_write([&]() -> Status {
    VOLMERA_TRY(check_known_trial(trial_id, location));
    return write();
  });
}

// Drops every per-study entry except the name in study_names_: a reused id then keeps failing
// get_study's name comparison until get_studies or create_new_study records the new name.
void CachedStorage::forget_study(StudyId study_id) {
  std::erase_if(studies_, [study_id](const PersistedStudy& s) { return s.study_id == study_id; });
  trials_.erase(study_id);
  std::erase_if(trial_locations_, [study_id](const auto& entry) { return entry.second.study_id == study_id; });
  study_caches_.erase(study_id);
  unfinished_numbers_.erase(study_id);
  last_finished_numbers_.erase(study_id);
  discard_cursors_.erase(study_id);
  refresh_stamps_.erase(study_id);
  std::erase_if(label_cache_, [study_id](const auto& entry) { return entry.first.first == study_id; });
}

// A cached study whose id is missing from the fresh list, or now carries another name, was deleted
// and its id may be reused; cached 3 "a" against fresh 3 "b" forgets everything under 3. Slot
// lists of studies absent from the list go too.
void CachedStorage::adopt_studies(std::vector<PersistedStudy> fresh) {
  std::unordered_map<StudyId, const std::string*> names;
  for (const auto& study : fresh) names.emplace(study.study_id, &study.name);
  std::unordered_set<StudyId> stale;
  for (const auto& study : studies_) {
    auto it = names.find(study.study_id);
    if (it == names.end() || *it->second != study.name) stale.insert(study.study_id);
  }
  for (const auto& [study_id, slots] : trials_) {
    if (!names.contains(study_id)) stale.insert(study_id);
  }
  for (const StudyId study_id : stale) forget_study(study_id);
  for (const auto& study : fresh) study_names_.insert_or_assign(study.study_id, study.name);
  studies_ = std::move(fresh);
}

// A number beyond the known slots means other processes created trials in between, so the study is
// refreshed first to fill them in. With 3 slots known (numbers 0 to 2), number 3 needs no refresh
// and number 5 does. The pointer returned points into the slot vector.
Result<const PersistedTrial*> CachedStorage::place_new_trial(StudyId study_id, PersistedTrial trial) {
  const TrialNumber number = trial.number;
  trial_locations_[trial.trial_id] = Location{study_id, number};
  auto it = trials_.find(study_id);
  const std::size_t known = it == trials_.end() ? 0 : it->second.size();
  if (known < number) VOLMERA_TRY(refresh_trials(study_id));
  Slots& slots = slots_of(study_id);
  if (slots.size() < static_cast<std::size_t>(number) + 1) slots.resize(static_cast<std::size_t>(number) + 1);
  slots[number] = std::move(trial);
  study_cache_of(study_id).update(slots);
  return &*slots[number];
}

// The study cache's own record decides first; otherwise the first cached trial carrying the name
// does, and a name recorded nowhere is accepted.
Status CachedStorage::check_recorded_distribution(StudyId study_id, std::string_view name,
                                                  const Distribution& distribution) {
  const StudyCache& cache = study_cache_of(study_id);
  if (cache.distributions().contains(name)) return cache.check_distribution(name, distribution);
  // Other processes record distributions too; the ones they stored are in
  // the trials the last refresh brought.
  if (auto it = trials_.find(study_id); it != trials_.end()) {
    for (const auto& slot : it->second) {
      if (!slot) continue;
      if (auto found = slot->distributions.find(std::string(name)); found != slot->distributions.end()) {
        return found->second.check_compatibility(distribution);
      }
    }
  }
  return {};
}

// ------------------------------------------------------------------ refresh

Status CachedStorage::refresh_trials(StudyId study_id) {
  // Read before the diff: a commit landing between the two only makes the
  // next refresh read again.
  const std::optional<ChangeStamp> stamp = backend_->change_stamp();
  // An unchanged stamp means nothing the diff would read has changed, so the backend is not asked;
  // without a stamp every refresh reads.
  if (stamp) {
    if (auto it = refresh_stamps_.find(study_id); it != refresh_stamps_.end() && it->second == *stamp) return {};
  }
  VOLMERA_TRY(read_trials_diff(study_id));
  // Stored only after the read succeeded, so a failed read is tried again by the next refresh.
  if (stamp) refresh_stamps_[study_id] = *stamp;
  return {};
}

// Taken away for the length of a write: when the write fails, its early return skips restore_stamp
// and the next refresh reads again.
std::optional<ChangeStamp> CachedStorage::take_stamp(StudyId study_id) {
  auto it = refresh_stamps_.find(study_id);
  if (it == refresh_stamps_.end()) return std::nullopt;
  const ChangeStamp stamp = it->second;
  refresh_stamps_.erase(it);
  return stamp;
}

// try_emplace keeps a stamp that a refresh recorded during the write, such as the one in
// place_new_trial, since that one is newer.
void CachedStorage::restore_stamp(StudyId study_id, std::optional<ChangeStamp> stamp) {
  if (stamp) refresh_stamps_.try_emplace(study_id, *stamp);
}

Status CachedStorage::read_trials_diff(StudyId study_id) {
  // The backend is asked with the numbers still unfinished here and the highest number counted
  // finished, -1 before any.
  std::vector<TrialNumber> unfinished;
  if (auto it = unfinished_numbers_.find(study_id); it != unfinished_numbers_.end()) unfinished = it->second;
  std::int32_t last_finished = -1;
  if (auto it = last_finished_numbers_.find(study_id); it != last_finished_numbers_.end()) last_finished = it->second;

  // Discards are read before trials. The other order could lose a live
  // trial: one created and read by nobody yet, lying below a number that
  // another process discarded in between, would be taken for discarded and
  // fall below `last_finished_numbers_` for good.
  DiscardedTrialsDiff discarded;
  if (apply_discard_) {
    std::optional<std::string> cursor;
    if (auto it = discard_cursors_.find(study_id); it != discard_cursors_.end()) cursor = it->second;
    VOLMERA_ASSIGN_OR_RETURN(discarded, backend_->get_discarded_trials_diff(study_id, cursor));
  }
  VOLMERA_ASSIGN_OR_RETURN(std::vector<PersistedTrial> fresh,
                           backend_->get_trials_diff(study_id, unfinished, last_finished));
  // The cursor advances only once the trials read succeeded too, so a failure leaves the same
  // discards to be read again.
  if (discarded.latest_discarded_at) discard_cursors_[study_id] = std::move(*discarded.latest_discarded_at);
  // Nothing new leaves the slots and the bookkeeping untouched.
  if (fresh.empty() && discarded.numbers.empty()) return {};

  Slots& slots = slots_of(study_id);
  std::size_t highest = 0;
  for (const auto& trial : fresh) highest = std::max<std::size_t>(highest, trial.number);
  for (const TrialNumber number : discarded.numbers) highest = std::max<std::size_t>(highest, number);
  // Slots grow up to the highest number seen; numbers in between stay empty until read.
  if (slots.size() <= highest) slots.resize(highest + 1);
  for (auto& trial : fresh) {
    trial_locations_[trial.trial_id] = Location{study_id, trial.number};
    const TrialNumber number = trial.number;
    slots[number] = std::move(trial);
  }
  // Discards are applied after the fresh trials, so a number both read and discarded in one round
  // ends up empty.
  for (const TrialNumber number : discarded.numbers) {
    if (number < slots.size()) slots[number].reset();
  }
  study_cache_of(study_id).update(slots);
  recompute_trial_bookkeeping(study_id);
  return {};
}

// Rebuilds the unfinished list from the slots and raises the highest finished number, which never
// goes down here. Example: slots [finished 0, running 1, empty 2, finished 3] give unfinished {1}
// and last 3, with or without apply_discard; only under apply_discard would an empty slot 4 raise
// last to 4.
void CachedStorage::recompute_trial_bookkeeping(StudyId study_id) {
  auto it = trials_.find(study_id);
  if (it == trials_.end()) return;
  std::int32_t last = -1;
  if (auto found = last_finished_numbers_.find(study_id); found != last_finished_numbers_.end()) last = found->second;
  std::vector<TrialNumber> unfinished;
  const Slots& slots = it->second;
  for (std::size_t position = 0; position < slots.size(); ++position) {
    const auto& slot = slots[position];
    if (!slot) {
      if (apply_discard_) last = std::max(last, static_cast<std::int32_t>(position));
    } else if (is_unfinished(slot->state.state())) {
      unfinished.push_back(slot->number);
    } else {
      last = std::max(last, static_cast<std::int32_t>(slot->number));
    }
  }
  unfinished_numbers_[study_id] = std::move(unfinished);
  last_finished_numbers_[study_id] = last;
}

// --------------------------------------------------------- Storage interface

Result<const PersistedStudy*> CachedStorage::create_new_study(std::string name, std::vector<Direction> directions) {
  // The study is written first; the cache changes only once the backend has created it.
  VOLMERA_ASSIGN_OR_RETURN(PersistedStudy study, backend_->create_new_study(std::move(name), std::move(directions)));
  const StudyId study_id = study.study_id;
  // The backend may hand out the id of a study deleted by another process.
  forget_study(study_id);
  study_names_.insert_or_assign(study_id, study.name);
  studies_.push_back(std::move(study));
  // A new study starts with no trials, no unfinished numbers and no finished number (-1).
  trials_[study_id] = {};
  study_caches_[study_id] = StudyCache();
  unfinished_numbers_[study_id] = {};
  last_finished_numbers_[study_id] = -1;
  return &studies_.back();
}

Status CachedStorage::delete_study(StudyId study_id) {
  auto deleted = write_to_known_study(study_id, [&] { return backend_->delete_study(study_id); });
  // Everything goes, cursors and labels included: the backend may give the
  // id to the next study it creates. A study the backend no longer holds was
  // deleted elsewhere, which makes what is cached under its id stale too.
  if (deleted || deleted.error().kind() == ErrorKind::StudyNotFound) forget_study(study_id);
  return deleted;
}

Result<const PersistedTrial*> CachedStorage::create_new_trial(StudyId study_id) {
  const std::optional<ChangeStamp> stamp = take_stamp(study_id);
  std::optional<PersistedTrial> created;
  VOLMERA_TRY(write_to_known_study(study_id, [&]() -> Status {
    VOLMERA_ASSIGN_OR_RETURN(created, backend_->create_new_trial(study_id));
    return {};
  }));
  // Set whenever the write above returned success.
  PersistedTrial trial = std::move(*created);
  const TrialNumber number = trial.number;
  VOLMERA_ASSIGN_OR_RETURN(const PersistedTrial* placed, place_new_trial(study_id, std::move(trial)));
  // The new trial is unfinished, so its number joins the list the next diff asks for again.
  unfinished_numbers_[study_id].push_back(number);
  restore_stamp(study_id, stamp);
  return placed;
}

Result<const PersistedTrial*> CachedStorage::create_new_trial_from_template(StudyId study_id,
                                                                           const PersistedTrial& templ) {
  const std::optional<ChangeStamp> stamp = take_stamp(study_id);
  std::optional<PersistedTrial> created;
  VOLMERA_TRY(write_to_known_study(study_id, [&]() -> Status {
    VOLMERA_ASSIGN_OR_RETURN(created, backend_->create_new_trial_from_template(study_id, templ));
    return {};
  }));
  PersistedTrial trial = std::move(*created);
  const TrialNumber number = trial.number;
  VOLMERA_ASSIGN_OR_RETURN(const PersistedTrial* placed, place_new_trial(study_id, std::move(trial)));
  // A template may already be finished; its number then raises the highest finished number instead
  // of joining the unfinished list.
  if (is_unfinished(placed->state.state())) {
    unfinished_numbers_[study_id].push_back(number);
  } else {
    auto& last = last_finished_numbers_.try_emplace(study_id, -1).first->second;
    last = std::max(last, static_cast<std::int32_t>(number));
  }
  // The backend read the trial back after writing it, so the cache holds it whole.
  restore_stamp(study_id, stamp);
  return placed;
}

Status CachedStorage::set_trial_param(TrialId trial_id, std::string_view name, const Distribution& distribution,
                                      double value) {
  VOLMERA_ASSIGN_OR_RETURN(const Location location, resolve_trial_location(trial_id));
  // A trial the cache already holds as finished is refused before any transaction is opened.
  if (holds_finished(location)) return VOLMERA_ERROR(ErrorKind::TrialAlreadyFinished, "");
  // The refresh comes before the write, so what it brings into the cache is
  // committed state even when the write is then rolled back.
  std::optional<ChangeStamp> stamp;
  VOLMERA_TRY(backend_->run_as_one_write([&]() -> Status {
    // First, so that a refresh never reads another study's trials into
    // this one's slots on behalf of a stale handle.
    VOLMERA_TRY(check_known_trial(trial_id, location));
    VOLMERA_TRY(refresh_trials(location.study_id));
    // Checked again after the refresh: another process may have discarded or finished the trial
    // since the cache last looked.
    if (is_discarded_slot(location)) return VOLMERA_ERROR(ErrorKind::TrialDiscarded, "");
    if (holds_finished(location)) return VOLMERA_ERROR(ErrorKind::TrialAlreadyFinished, "");
    VOLMERA_TRY(check_recorded_distribution(location.study_id, name, distribution));
    // Taken after the refresh, so the stamp restored later is the one this refresh just recorded;
    // a failed write leaves none.
    stamp = take_stamp(location.study_id);
    return backend_->set_trial_param(trial_id, name, distribution, value);
  }));
  // Listed as unfinished so that the next diff reads the trial back from the backend.
  unfinished_numbers_[location.study_id].push_back(location.number);
  // No refresh after the write: the write adds exactly the entries set
  // below, the trial stays unfinished so the next refresh reads it again,
  // and other processes' changes reach the cache at that refresh. A read
  // here would only hold the file's lock once more per parameter, which
  // with several processes delays all of their commits.
  VOLMERA_ASSIGN_OR_RETURN(PersistedTrial* const trial, written_trial(location));
  // The cached copy gets exactly what was written, and the study cache records the distribution
  // for later checks.
  trial->distributions.insert_or_assign(std::string(name), distribution);
  trial->params.insert_or_assign(std::string(name), value);
  StudyCache& cache = study_cache_of(location.study_id);
  cache.record_distribution(name, distribution);
  cache.update(slots_of(location.study_id));
  restore_stamp(location.study_id, stamp);
  return {};
}

Status CachedStorage::set_trial_state_values(TrialId trial_id, TrialStateValues state) {
  VOLMERA_ASSIGN_OR_RETURN(const Location location, resolve_trial_location(trial_id));
  // A trial the cache holds as discarded is refused before the write.
  if (is_discarded_slot(location)) return VOLMERA_ERROR(ErrorKind::TrialDiscarded, "");
  // The backend adds times of its own (datetime_complete, datetime_start):
  // the refresh below must read them, so the stamp goes.
  refresh_stamps_.erase(location.study_id);
  VOLMERA_TRY(write_to_known_trial(trial_id, location,
                                   [&] { return backend_->set_trial_state_values(trial_id, state); }));
  // Listing the number as unfinished makes the refresh below read the trial back even when it is
  // now finished, so the values the backend set reach the cache.
  unfinished_numbers_[location.study_id].push_back(location.number);
  VOLMERA_TRY(refresh_trials(location.study_id));
  VOLMERA_ASSIGN_OR_RETURN(PersistedTrial* const trial, written_trial(location));
  // The refresh has read the row; the state the caller gave is then set over the cached copy.
  trial->state = std::move(state);
  study_cache_of(location.study_id).update(slots_of(location.study_id));
  return {};
}

Status CachedStorage::set_trial_intermediate_values(TrialId trial_id, const std::map<std::uint32_t, double>& values) {
  // Nothing to write: this returns before the id is resolved, so even an unknown id gives no
  // error.
  if (values.empty()) return {};
  VOLMERA_ASSIGN_OR_RETURN(const Location location, resolve_trial_location(trial_id));
  // A trial cached as finished is refused as is; only an unfinished one is refreshed, to see
  // whether another process finished or discarded it.
  if (!holds_finished(location)) VOLMERA_TRY(refresh_trials(location.study_id));
  if (holds_finished(location)) return VOLMERA_ERROR(ErrorKind::TrialAlreadyFinished, "");
  if (is_discarded_slot(location)) return VOLMERA_ERROR(ErrorKind::TrialDiscarded, "");
  const std::optional<ChangeStamp> stamp = take_stamp(location.study_id);
  VOLMERA_TRY(write_to_known_trial(trial_id, location,
                                   [&] { return backend_->set_trial_intermediate_values(trial_id, values); }));
  VOLMERA_ASSIGN_OR_RETURN(PersistedTrial* const trial, written_trial(location));
  // Steps already present are overwritten, new ones added.
  for (const auto& [step, value] : values) trial->intermediate_values.insert_or_assign(step, value);
  restore_stamp(location.study_id, stamp);
  return {};
}

Result<std::vector<const PersistedStudy*>> CachedStorage::get_studies() {
  VOLMERA_ASSIGN_OR_RETURN(std::vector<PersistedStudy> fresh, backend_->get_studies());
  adopt_studies(std::move(fresh));
  // The pointers point into studies_, which the next adopt_studies replaces.
  std::vector<const PersistedStudy*> out;
  out.reserve(studies_.size());
  for (const auto& study : studies_) out.push_back(&study);
  return out;
}

Result<const PersistedStudy*> CachedStorage::get_study(StudyId study_id) {
  auto fetched = backend_->get_study(study_id);
  if (!fetched) {
    // The backend no longer holds it: whatever is cached under the id is stale.
    if (fetched.error().kind() == ErrorKind::StudyNotFound) forget_study(study_id);
    return std::unexpected(std::move(fetched).error());
  }
  if (const auto known = known_name(study_id); known && *known != fetched->name) {
    // The study this cache knew under the id is gone, and the backend gave
    // the id to another one. A lookup by id is made for the study the
    // caller knows, so it is not found; the study list, where studies are
    // looked up by name, introduces the new one.
    forget_study(study_id);
    return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  }
  // Reached only when no name was on record or the names agree, so try_emplace changes nothing
  // that is known.
  study_names_.try_emplace(study_id, fetched->name);
  auto it = std::find_if(studies_.begin(), studies_.end(),
                         [study_id](const PersistedStudy& s) { return s.study_id == study_id; });
  if (it == studies_.end()) {
    studies_.push_back(std::move(*fetched));
    return &studies_.back();
  }
  *it = std::move(*fetched);
  return &*it;
}

Result<std::string> CachedStorage::get_study_attr(StudyId study_id, AttrKey key) {
  return backend_->get_study_attr(study_id, key);
}

Result<TrialSlots> CachedStorage::get_trials(StudyId study_id) {
  VOLMERA_ASSIGN_OR_RETURN(Slots* const slots, refreshed_slots(study_id));
  // The study cache is brought up to date with the slots before the caller sees them.
  study_cache_of(study_id).update(*slots);
  return TrialSlots(*slots);
}

Result<const PersistedTrial*> CachedStorage::get_trial(TrialId trial_id) {
  VOLMERA_ASSIGN_OR_RETURN(const Location location, resolve_trial_location(trial_id));
  // A trial cached as finished is served without asking the backend; any other is refreshed first.
  if (!holds_finished(location)) VOLMERA_TRY(refresh_trials(location.study_id));
  return get_cached_trial(trial_id);
}

// Never calls the backend, so it can run under the read lock; it answers only from what earlier
// calls placed here.
Result<const PersistedTrial*> CachedStorage::get_cached_trial(TrialId trial_id) const {
  auto located = trial_locations_.find(trial_id);
  if (located == trial_locations_.end()) return VOLMERA_ERROR(ErrorKind::TrialNotFound, "");
  const Location location = located->second;
  auto it = trials_.find(location.study_id);
  if (it == trials_.end()) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  if (location.number >= it->second.size() || !it->second[location.number]) {
    return VOLMERA_ERROR(ErrorKind::TrialDiscarded, "");
  }
  return &*it->second[location.number];
}

Result<TrialNumber> CachedStorage::get_trial_number_from_id(TrialId trial_id) {
  // A known location needs no backend; an unknown trial is fetched and located without refreshing
  // its study.
  if (auto it = trial_locations_.find(trial_id); it != trial_locations_.end()) return it->second.number;
  VOLMERA_ASSIGN_OR_RETURN(const PersistedTrial trial, backend_->get_trial(trial_id));
  trial_locations_[trial_id] = Location{trial.study_id, trial.number};
  return trial.number;
}

Status CachedStorage::set_category_labels(StudyId study_id, std::string_view name, std::vector<CategoryLabel> labels) {
  // The overwrite refused by the backend is the check that no label is
  // stored yet: it runs in the same write transaction as the insert.
  VOLMERA_TRY(write_to_known_study(
      study_id, [&] { return backend_->set_study_attrs(study_id, category_labels_to_attrs(name, labels), true); }));
  // The labels are cached only after the write succeeded.
  label_cache_.insert_or_assign(std::pair(study_id, std::string(name)), std::move(labels));
  return {};
}

Result<std::optional<std::vector<CategoryLabel>>> CachedStorage::get_category_labels(StudyId study_id,
                                                                                     std::string_view name,
                                                                                     std::uint64_t cardinality) {
  // The cache keeps the whole stored list and answers each cardinality the way
  // the stored attributes would: the first `cardinality` labels, or none when
  // fewer are stored. (Answering any cardinality with the cached list would
  // make a caller that asks for one label more, to detect a longer stored
  // list, see one where there is none.)
  auto answer = [cardinality](const std::vector<CategoryLabel>& labels) {
    using Labels = std::optional<std::vector<CategoryLabel>>;
    // Example: with three labels stored, cardinality 2 gives the first two and cardinality 4 gives
    // none.
    if (cardinality > labels.size()) return Labels();
    return Labels(std::vector<CategoryLabel>(labels.begin(), labels.begin() + static_cast<std::ptrdiff_t>(cardinality)));
  };
  auto key = std::pair(study_id, std::string(name));
  if (auto it = label_cache_.find(key); it != label_cache_.end()) return answer(it->second);
  // The study is read, which also checks that it exists, before any answer, cardinality 0
  // included.
  VOLMERA_ASSIGN_OR_RETURN(const PersistedStudy* const study, get_study(study_id));
  if (cardinality == 0) return std::optional<std::vector<CategoryLabel>>(std::vector<CategoryLabel>{});
  std::uint64_t stored = 0;
  while (true) {
    // Counts consecutive label attributes from index 0; a key string never interned cannot be the
    // key of any stored attribute, so the count stops there as well.
    const auto interned = StringInterner::get(str_cat(kCategoryLabelsPrefix, name, ":", stored));
    if (!interned || !study->attrs.contains(AttrKey{AttrKey::Kind::System, *interned})) break;
    ++stored;
  }
  auto labels = volmera::get_category_labels(study->attrs, name, stored);
  // With no labels stored the answer is none and nothing is cached, so a later call reads the
  // study again.
  if (!labels || labels->empty()) return std::optional<std::vector<CategoryLabel>>();
  auto result = answer(*labels);
  label_cache_.insert_or_assign(std::move(key), std::move(*labels));
  return result;
}

Result<TrialId> CachedStorage::get_trial_id_from_study_id_trial_number(StudyId study_id, TrialNumber number) {
  // Without discards a filled slot never empties and its number never
  // passes to another trial, so a refresh could not change this answer.
  if (!apply_discard_) {
    if (const auto* slot = find_slot(Location{study_id, number}); slot != nullptr && slot->has_value()) {
      return (*slot)->trial_id;
    }
  }
  VOLMERA_ASSIGN_OR_RETURN(const Slots* const slots, refreshed_slots(study_id));
  // A number beyond the slot list gives TrialDiscarded too, not TrialNotFound.
  if (number >= slots->size() || !(*slots)[number]) return VOLMERA_ERROR(ErrorKind::TrialDiscarded, "");
  return (*slots)[number]->trial_id;
}

Status CachedStorage::set_study_attrs(StudyId study_id, AttrMap attrs, bool no_overwrite) {
  VOLMERA_TRY(write_to_known_study(study_id, [&] { return backend_->set_study_attrs(study_id, attrs, no_overwrite); }));
  // The study list is read again after the write, so the cache also adopts other processes'
  // changes; a study gone by then gives StudyNotFound although the write succeeded.
  VOLMERA_ASSIGN_OR_RETURN(std::vector<PersistedStudy> fresh, backend_->get_studies());
  adopt_studies(std::move(fresh));
  auto it = std::find_if(studies_.begin(), studies_.end(),
                         [study_id](const PersistedStudy& s) { return s.study_id == study_id; });
  if (it == studies_.end()) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  // The written attributes are put over the fresh copy.
  for (auto& [key, value] : attrs) it->attrs.insert_or_assign(key, std::move(value));
  return {};
}

Status CachedStorage::set_trial_attrs(TrialId trial_id, AttrMap attrs, bool no_overwrite) {
  VOLMERA_ASSIGN_OR_RETURN(const Location location, resolve_trial_location(trial_id));
  // A trial cached as finished is refused before the backend is asked.
  if (holds_finished(location)) return VOLMERA_ERROR(ErrorKind::TrialAlreadyFinished, "");
  VOLMERA_TRY(refresh_trials(location.study_id));
  {
    auto it = trials_.find(location.study_id);
    if (it == trials_.end()) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
    // Checked on the refreshed slots: a trial another process discarded or finished meanwhile is
    // refused here.
    if (location.number >= it->second.size() || !it->second[location.number]) {
      return VOLMERA_ERROR(ErrorKind::TrialDiscarded, "");
    }
    if (it->second[location.number]->state.is_finished()) {
      return VOLMERA_ERROR(ErrorKind::TrialAlreadyFinished, "");
    }
  }
  // The stamp is dropped so that the refresh after the write reads the trial back.
  refresh_stamps_.erase(location.study_id);
  VOLMERA_TRY(write_to_known_trial(trial_id, location,
                                   [&] { return backend_->set_trial_attrs(trial_id, attrs, no_overwrite); }));
  VOLMERA_TRY(refresh_trials(location.study_id));
  VOLMERA_ASSIGN_OR_RETURN(PersistedTrial* const trial, written_trial(location));
  for (auto& [key, value] : attrs) trial->attrs.insert_or_assign(key, std::move(value));
  return {};
}

Result<SearchSpace> CachedStorage::get_joint_search_space(StudyId study_id) {
  // Called for its refresh, which also brings the study cache up to date; the slots it returns are
  // not needed.
  VOLMERA_TRY(get_trials(study_id));
  return study_cache_of(study_id).get_joint_search_space();
}

Result<std::uint32_t> CachedStorage::get_n_trials(StudyId study_id,
                                                  const std::optional<std::vector<TrialState>>& states) {
  // Not cached: every count is the backend's.
  return backend_->get_n_trials(study_id, states);
}

Status CachedStorage::discard_trials(const std::vector<TrialId>& trial_ids) {
  std::vector<Location> locations;
  std::vector<Location> resolved;
  std::set<std::pair<StudyId, TrialNumber>> seen;
  // Every id is resolved before anything is written, so one unknown id fails the whole call with
  // nothing discarded. resolved keeps one location per id, in order, for the checks; locations
  // keeps each slot once, for the cache update.
  for (const TrialId trial_id : trial_ids) {
    VOLMERA_ASSIGN_OR_RETURN(const Location location, resolve_trial_location(trial_id));
    resolved.push_back(location);
    if (seen.emplace(location.study_id, location.number).second) locations.push_back(location);
  }
  for (const Location location : locations) refresh_stamps_.erase(location.study_id);
  VOLMERA_TRY(backend_->run_as_one_write([&]() -> Status {
    // Every id is checked inside the transaction that discards, so a reused id fails the call
    // before discard_trials runs.
    for (std::size_t n = 0; n < trial_ids.size(); ++n) VOLMERA_TRY(check_known_trial(trial_ids[n], resolved[n]));
    return backend_->discard_trials(trial_ids);
  }));
  // Without apply_discard the cache keeps showing the trials, and refreshes read no discards
  // either.
  if (!apply_discard_) return {};
  std::vector<StudyId> touched;
  for (const Location location : locations) {
    // find_slot is null for a trial whose study has no cached slots; there is then nothing to
    // empty.
    if (auto* slot = find_slot(location)) slot->reset();
    if (auto it = unfinished_numbers_.find(location.study_id); it != unfinished_numbers_.end()) {
      std::erase(it->second, location.number);
    }
    if (std::find(touched.begin(), touched.end(), location.study_id) == touched.end()) {
      touched.push_back(location.study_id);
    }
  }
  // An emptied slot counts as finished under apply_discard, so the recompute may raise the study's
  // highest finished number.
  for (const StudyId study_id : touched) recompute_trial_bookkeeping(study_id);
  return {};
}

}  // namespace volmera
