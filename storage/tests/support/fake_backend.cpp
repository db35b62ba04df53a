/*
 * An in-memory storage backend for tests that records every interface call as "op(args)" in
 * `calls`. A test can make the next call of an operation fail once through fail_next, or run a
 * hook once after it succeeds through after_next. Each interface method calls enter() first and
 * leave() only on its success path, so hooks never run after an error. The
 * add_/remove_/set_state/discard helpers change data and bump version_, which change_stamp
 * reports, while interface calls share the insert/erase/mark helpers without bumping it. Discards
 * are stamped from a counter and kept apart from the trials.
 */
#include "support/fake_backend.hpp"

#include <algorithm>

namespace volmera::testing_support {
namespace {

constexpr const char* kErrorFile = "fake_backend";

// Formats numbers as "[3, 5]" for the call log; an empty span gives "[]".
std::string list_text(std::span<const TrialNumber> numbers) {
  std::string out = "[";
  for (std::size_t n = 0; n < numbers.size(); ++n) out += str_cat(n == 0 ? "" : ", ", numbers[n]);
  return out + "]";
}

}  // namespace

// The call is logged before the failure check, so a failed call still appears in `calls`. Erasing
// the entry makes only the next call of that operation fail.
Status FakeBackend::enter(const std::string& op, std::string args) {
  calls.push_back(str_cat(op, "(", args, ")"));
  if (auto it = fail_next.find(op); it != fail_next.end()) {
    Error error = it->second;
    fail_next.erase(it);
    return std::unexpected(std::move(error));
  }
  return {};
}

// The hook is moved out and erased before it runs. It therefore fires once, and a hook that calls
// back into the same operation does not trigger itself again.
void FakeBackend::leave(const std::string& op) {
  if (auto it = after_next.find(op); it != after_next.end()) {
    auto hook = std::move(it->second);
    after_next.erase(it);
    hook();
  }
}

// Matches by prefix, so "get_trial" also counts "get_trials_diff(...)" entries; pass "get_trial("
// to count only get_trial calls.
std::size_t FakeBackend::count(std::string_view prefix) const {
  return static_cast<std::size_t>(
      std::count_if(calls.begin(), calls.end(), [prefix](const std::string& c) { return c.starts_with(prefix); }));
}

StudyId FakeBackend::add_study(std::string name, StudyId id) {
  ++version_;
  return insert_study(std::move(name), id);
}

// An id of 0 picks the next free id. next_study_id_ stays above every id used, so after an
// explicit id 10 the next automatic id is 11. Each new study gets a single Minimize direction.
StudyId FakeBackend::insert_study(std::string name, StudyId id) {
  if (id == 0) id = next_study_id_;
  next_study_id_ = std::max(next_study_id_, id + 1);
  studies_[id] = PersistedStudy::make(id, std::move(name), {Direction::Minimize});
  return id;
}

void FakeBackend::remove_study(StudyId study_id) {
  ++version_;
  erase_study(study_id);
}

// The study's trials go too, but their discarded_at_ entries remain. get_discarded_trials_diff
// passes over them because their trial lookup fails.
void FakeBackend::erase_study(StudyId study_id) {
  studies_.erase(study_id);
  std::erase_if(trials_, [study_id](const auto& entry) { return entry.second.study_id == study_id; });
}

TrialId FakeBackend::add_trial(StudyId study_id, TrialStateValues state) {
  ++version_;
  return insert_trial(study_id, std::move(state));
}

// The number counts the study's trials already stored, so a study holding two trials gives its
// next one number 2. Trial ids are global and only grow. datetime_start is fixed.
TrialId FakeBackend::insert_trial(StudyId study_id, TrialStateValues state) {
  TrialNumber number = 0;
  for (const auto& [id, trial] : trials_) number += trial.study_id == study_id ? 1 : 0;
  const TrialId trial_id = next_trial_id_++;
  PersistedTrial trial = PersistedTrial::make(trial_id, study_id, number);
  trial.state = std::move(state);
  trial.datetime_start = "2024-01-01 00:00:00.000000";
  trials_[trial_id] = std::move(trial);
  return trial_id;
}

void FakeBackend::set_state(TrialId trial_id, TrialStateValues state) {
  ++version_;
  // at() throws for an unknown trial id.
  trials_.at(trial_id).state = std::move(state);
}

void FakeBackend::discard(TrialId trial_id) {
  ++version_;
  mark_discarded(trial_id);
}

void FakeBackend::mark_discarded(TrialId trial_id) {
  char text[32];
  // The counter is zero-padded to four digits ("t0001", "t0002"), so string order follows discard
  // order up to t9999.
  std::snprintf(text, sizeof text, "t%04d", ++clock_);
  // try_emplace keeps a trial's first stamp when it is discarded again, though the clock still
  // advances.
  discarded_at_.try_emplace(trial_id, text);
}

Result<PersistedStudy> FakeBackend::create_new_study(std::string name, std::vector<Direction> directions) {
  VOLMERA_TRY(enter("create_new_study", name));
  for (const auto& [id, study] : studies_) {
    if (study.name == name) return VOLMERA_ERROR(ErrorKind::DuplicatedStudy, "");
  }
  const StudyId id = insert_study(std::move(name));
  // The passed directions replace the default Minimize set by insert_study.
  studies_[id].directions = std::move(directions);
  leave("create_new_study");
  return studies_[id];
}

Status FakeBackend::delete_study(StudyId study_id) {
  VOLMERA_TRY(enter("delete_study", str_cat(study_id)));
  if (!studies_.contains(study_id)) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  erase_study(study_id);
  leave("delete_study");
  return {};
}

Result<PersistedTrial> FakeBackend::create_new_trial(StudyId study_id) {
  VOLMERA_TRY(enter("create_new_trial", str_cat(study_id)));
  if (!studies_.contains(study_id)) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  const TrialId id = insert_trial(study_id);
  leave("create_new_trial");
  return trials_[id];
}

Result<PersistedTrial> FakeBackend::create_new_trial_from_template(StudyId study_id, const PersistedTrial& templ) {
  VOLMERA_TRY(enter("create_new_trial_from_template", str_cat(study_id)));
  if (!studies_.contains(study_id)) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  const TrialId id = insert_trial(study_id);
  PersistedTrial& stored = trials_[id];
  const TrialNumber number = stored.number;
  // The template is copied whole, then the new id, the target study and the number from the fresh
  // insert are restored, so the template's own identity is not reused.
  stored = templ;
  stored.trial_id = id;
  stored.study_id = study_id;
  stored.number = number;
  leave("create_new_trial_from_template");
  return stored;
}

Status FakeBackend::set_trial_param(TrialId trial_id, std::string_view name, const Distribution& distribution,
                                    double value) {
  VOLMERA_TRY(enter("set_trial_param", str_cat(trial_id, ", ", name)));
  auto it = trials_.find(trial_id);
  if (it == trials_.end()) return VOLMERA_ERROR(ErrorKind::TrialNotFound, "");
  it->second.params.insert_or_assign(std::string(name), value);
  it->second.distributions.insert_or_assign(std::string(name), distribution);
  leave("set_trial_param");
  return {};
}

Status FakeBackend::set_trial_state_values(TrialId trial_id, TrialStateValues state) {
  VOLMERA_TRY(enter("set_trial_state_values", str_cat(trial_id)));
  auto it = trials_.find(trial_id);
  if (it == trials_.end()) return VOLMERA_ERROR(ErrorKind::TrialNotFound, "");
  // A trial in a finished state refuses any further state change.
  if (it->second.state.is_finished()) return VOLMERA_ERROR(ErrorKind::TrialAlreadyFinished, "");
  it->second.state = std::move(state);
  leave("set_trial_state_values");
  return {};
}

Status FakeBackend::set_trial_intermediate_values(TrialId trial_id, std::map<std::uint32_t, double> values) {
  VOLMERA_TRY(enter("set_trial_intermediate_values", str_cat(trial_id)));
  auto it = trials_.find(trial_id);
  if (it == trials_.end()) return VOLMERA_ERROR(ErrorKind::TrialNotFound, "");
  // Merges step by step: existing steps are overwritten and others are kept.
  for (const auto& [step, value] : values) it->second.intermediate_values.insert_or_assign(step, value);
  leave("set_trial_intermediate_values");
  return {};
}

Result<std::vector<PersistedStudy>> FakeBackend::get_studies() {
  VOLMERA_TRY(enter("get_studies", ""));
  std::vector<PersistedStudy> out;
  for (const auto& [id, study] : studies_) out.push_back(study);
  leave("get_studies");
  return out;
}

Result<PersistedStudy> FakeBackend::get_study(StudyId study_id) {
  VOLMERA_TRY(enter("get_study", str_cat(study_id)));
  auto it = studies_.find(study_id);
  if (it == studies_.end()) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  leave("get_study");
  return it->second;
}

Result<PersistedTrial> FakeBackend::get_trial(TrialId trial_id) {
  VOLMERA_TRY(enter("get_trial", str_cat(trial_id)));
  auto it = trials_.find(trial_id);
  if (it == trials_.end()) return VOLMERA_ERROR(ErrorKind::TrialNotFound, "");
  leave("get_trial");
  return it->second;
}

Result<std::string> FakeBackend::get_study_attr(StudyId study_id, AttrKey key) {
  VOLMERA_TRY(enter("get_study_attr", str_cat(study_id, ", ", key.text())));
  auto it = studies_.find(study_id);
  if (it == studies_.end()) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  auto attr = it->second.attrs.find(key);
  if (attr == it->second.attrs.end()) return VOLMERA_ERROR(ErrorKind::AttrNotFound, "");
  return attr->second;
}

Status FakeBackend::set_study_attrs(StudyId study_id, AttrMap attrs, bool no_overwrite) {
  // no_overwrite shows up in the logged arguments here, unlike set_trial_attrs, which logs only
  // the trial id.
  VOLMERA_TRY(enter("set_study_attrs", str_cat(study_id, no_overwrite ? ", no_overwrite" : "")));
  auto it = studies_.find(study_id);
  if (it == studies_.end()) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  // Every key is checked before any is written, so a refused call leaves the attributes unchanged.
  for (const auto& [key, value] : attrs) {
    if (no_overwrite && it->second.attrs.contains(key)) return VOLMERA_ERROR(ErrorKind::AttrOverwriteNotAllowed, "");
  }
  for (auto& [key, value] : attrs) it->second.attrs.insert_or_assign(key, std::move(value));
  leave("set_study_attrs");
  return {};
}

Status FakeBackend::set_trial_attrs(TrialId trial_id, AttrMap attrs, bool no_overwrite) {
  VOLMERA_TRY(enter("set_trial_attrs", str_cat(trial_id)));
  auto it = trials_.find(trial_id);
  if (it == trials_.end()) return VOLMERA_ERROR(ErrorKind::TrialNotFound, "");
  for (const auto& [key, value] : attrs) {
    if (no_overwrite && it->second.attrs.contains(key)) return VOLMERA_ERROR(ErrorKind::AttrOverwriteNotAllowed, "");
  }
  for (auto& [key, value] : attrs) it->second.attrs.insert_or_assign(key, std::move(value));
  leave("set_trial_attrs");
  return {};
}

std::optional<ChangeStamp> FakeBackend::change_stamp() {
  // With stamps switched off, nothing is logged.
  if (!gives_stamps) return std::nullopt;
  calls.push_back("change_stamp()");
  // version_ changes only through the test-side helpers, so interface writes leave the stamp as it
  // was.
  return ChangeStamp{stamp_connection, version_};
}

bool FakeBackend::apply_discard() {
  calls.push_back("apply_discard()");
  return apply_discard_;
}

Status FakeBackend::discard_trials(const std::vector<TrialId>& trial_ids) {
  std::string args;
  for (const TrialId id : trial_ids) args += str_cat(args.empty() ? "" : ", ", id);
  VOLMERA_TRY(enter("discard_trials", args));
  // All ids are checked before any is stamped, so an unknown id leaves every trial unmarked.
  for (const TrialId id : trial_ids) {
    if (!trials_.contains(id)) return VOLMERA_ERROR(ErrorKind::TrialNotFound, "");
  }
  for (const TrialId id : trial_ids) mark_discarded(id);
  leave("discard_trials");
  return {};
}

Result<DiscardedTrialsDiff> FakeBackend::get_discarded_trials_diff(StudyId study_id,
                                                                    const std::optional<std::string>& cursor) {
  VOLMERA_TRY(enter("get_discarded_trials_diff", str_cat(study_id, ", ", cursor.value_or("none"))));
  DiscardedTrialsDiff diff;
  for (const auto& [id, at] : discarded_at_) {
    auto it = trials_.find(id);
    if (it == trials_.end() || it->second.study_id != study_id) continue;
    // Stamps equal to the cursor are kept. With stamps t0001 and t0002 and cursor "t0002", only
    // the second trial's number is returned, and latest_discarded_at is "t0002".
    if (cursor && at < *cursor) continue;
    diff.numbers.push_back(it->second.number);
    // latest_discarded_at is the largest stamp returned and stays empty when no stamp passes.
    if (!diff.latest_discarded_at || at > *diff.latest_discarded_at) diff.latest_discarded_at = at;
  }
  leave("get_discarded_trials_diff");
  return diff;
}

Result<std::vector<PersistedTrial>> FakeBackend::get_trials_diff(StudyId study_id, std::span<const TrialNumber> numbers,
                                                                  std::int32_t last_number) {
  VOLMERA_TRY(enter("get_trials_diff", str_cat(study_id, ", ", list_text(numbers), ", ", last_number)));
  std::vector<PersistedTrial> out;
  for (const auto& [id, trial] : trials_) {
    if (trial.study_id != study_id) continue;
    // Discarded trials are left out only while apply_discard_ is set.
    if (apply_discard_ && discarded_at_.contains(id)) continue;
    const bool listed = std::find(numbers.begin(), numbers.end(), trial.number) != numbers.end();
    // A trial is returned when its number is above last_number or listed in numbers. Widening to a
    // signed 64-bit value lets a last_number of -1 select every trial from number 0.
    if (static_cast<std::int64_t>(trial.number) > last_number || listed) out.push_back(trial);
  }
  leave("get_trials_diff");
  return out;
}

Result<std::uint32_t> FakeBackend::get_n_trials(StudyId study_id, const std::optional<std::vector<TrialState>>& states) {
  VOLMERA_TRY(enter("get_n_trials", str_cat(study_id)));
  if (!studies_.contains(study_id)) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  std::uint32_t n = 0;
  for (const auto& [id, trial] : trials_) {
    if (trial.study_id != study_id) continue;
    // A missing states list counts every trial of the study; discarded trials are counted too.
    if (!states || std::find(states->begin(), states->end(), trial.state.state()) != states->end()) ++n;
  }
  leave("get_n_trials");
  return n;
}

}  // namespace volmera::testing_support
