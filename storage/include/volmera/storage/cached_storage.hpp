// CachedStorage: the Storage interface over a persistent store that several
// processes share, reached through the CachedStorageBackend interface.
//
//   auto backend = SQLite3Storage::new_with_option("study.db", false);
//   CachedStorage storage(std::move(*backend));
//   storage.create_new_study("s", {Direction::Minimize});
//
// The cache reads from the backend only the trials of a study that are new
// or that were unfinished at its last look (and, when the backend applies
// discards, the trials discarded since its per-study cursor).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "volmera/core/attr.hpp"
#include "volmera/core/distribution.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/record.hpp"
#include "volmera/core/storage.hpp"
#include "volmera/core/study_cache.hpp"
#include "volmera/core/trial_state.hpp"

namespace volmera {

/// What a backend reports about a study's discarded trials since a cursor.
struct DiscardedTrialsDiff {
  /// Numbers of the trials discarded at or after the cursor. Reporting a
  /// number again is harmless.
  std::vector<TrialNumber> numbers;
  /// The greatest discard time among them: the cursor to pass next time.
  /// None when no trial was reported.
  std::optional<std::string> latest_discarded_at;

  friend bool operator==(const DiscardedTrialsDiff&, const DiscardedTrialsDiff&) = default;
};

/// Identifies what a backend connection has seen of the store: two equal
/// stamps from one backend mean that no other connection or process
/// committed in between. The backend's own writes leave it unchanged.
struct ChangeStamp {
  /// Tells apart the connections a backend may open over its life (one
  /// after fork(), for example): their versions are not comparable.
  std::uint64_t connection = 0;
  std::int64_t version = 0;

  friend bool operator==(const ChangeStamp&, const ChangeStamp&) = default;
};

/// A persistent store under CachedStorage. Implemented by SQLite3Storage and
/// by the adapter of backends written in Python. Every operation but
/// apply_discard can fail; CachedStorage passes the errors on unchanged.
class CachedStorageBackend {
 public:
  virtual ~CachedStorageBackend() = default;

  /// Assigns the study id; a taken name gives DuplicatedStudy.
  virtual Result<PersistedStudy> create_new_study(std::string name, std::vector<Direction> directions) = 0;
  /// Removes the study and its trials; an unknown id is no error.
  virtual Status delete_study(StudyId study_id) = 0;
  /// A RUNNING trial with its id, the study's next number and a start time.
  virtual Result<PersistedTrial> create_new_trial(StudyId study_id) = 0;
  /// As create_new_trial, with the template's contents.
  virtual Result<PersistedTrial> create_new_trial_from_template(StudyId study_id, const PersistedTrial& templ) = 0;
  virtual Status set_trial_param(TrialId trial_id, std::string_view name, const Distribution& distribution,
                                 double value) = 0;
  /// A finished trial gives TrialAlreadyFinished (the cache does not check).
  virtual Status set_trial_state_values(TrialId trial_id, TrialStateValues state) = 0;
  /// Merges the steps.
  virtual Status set_trial_intermediate_values(TrialId trial_id, std::map<std::uint32_t, double> values) = 0;
  /// All studies with their attributes.
  virtual Result<std::vector<PersistedStudy>> get_studies() = 0;
  /// StudyNotFound for an unknown id.
  virtual Result<PersistedStudy> get_study(StudyId study_id) = 0;
  /// TrialNotFound for an unknown id.
  virtual Result<PersistedTrial> get_trial(TrialId trial_id) = 0;
  virtual Result<std::string> get_study_attr(StudyId study_id, AttrKey key) = 0;
  virtual Status set_study_attrs(StudyId study_id, AttrMap attrs, bool no_overwrite) = 0;
  virtual Status set_trial_attrs(TrialId trial_id, AttrMap attrs, bool no_overwrite) = 0;
  /// Whether discarded trials are left out of reads. Asked once.
  virtual bool apply_discard() = 0;
  /// Records the discard for every process.
  virtual Status discard_trials(const std::vector<TrialId>& trial_ids) = 0;
  /// The study's trials discarded at or after `cursor` (all of them without one).
  virtual Result<DiscardedTrialsDiff> get_discarded_trials_diff(StudyId study_id,
                                                                 const std::optional<std::string>& cursor) = 0;
  /// Every trial numbered above `last_number` (-1: all) and every trial whose
  /// number is listed, complete and current; more is allowed. Discarded
  /// trials are left out when the backend applies discards.
  virtual Result<std::vector<PersistedTrial>> get_trials_diff(StudyId study_id, std::span<const TrialNumber> numbers,
                                                               std::int32_t last_number) = 0;
  virtual Result<std::uint32_t> get_n_trials(StudyId study_id,
                                             const std::optional<std::vector<TrialState>>& states) = 0;
  /// The stamp of what this connection sees now, or none when the backend
  /// cannot tell (the default) or the question failed: the cache then reads
  /// as if something had changed.
  virtual std::optional<ChangeStamp> change_stamp() { return std::nullopt; }
  /// Fails with StudyNotFound unless `study_id` is still the study called
  /// `name`. Run inside run_as_one_write before each study write and trial
  /// creation, so that a write meant for a deleted study never reaches a
  /// study created later under its id. The default checks nothing: it
  /// serves backends that never give an id out twice.
  virtual Status check_study(StudyId /*study_id*/, std::string_view /*name*/) { return {}; }
  /// Fails with TrialNotFound unless `trial_id` is still trial `number` of
  /// study `study_id`, and that study is still called `study_name` when one
  /// is given. Run inside run_as_one_write before each trial write. The
  /// default checks nothing.
  virtual Status check_trial(TrialId /*trial_id*/, StudyId /*study_id*/, TrialNumber /*number*/,
                             std::optional<std::string_view> /*study_name*/) {
    return {};
  }
  /// Runs `body`: the reads of one cache operation followed by its single
  /// write, all through this backend. A backend shared by processes may run
  /// them in one write transaction, committed only when `body` succeeds and
  /// rolled back otherwise, so the operation takes the store's locks once
  /// rather than once per call. `body` must return the error of any call
  /// that failed inside it. The default just runs `body`.
  virtual Status run_as_one_write(const std::function<Status()>& body) { return body(); }
  /// Whether a call may wait for another process or for the disk (see
  /// Storage::may_wait_for_files). Fixed for the backend's life.
  virtual bool may_wait_for_files() const { return false; }
};

/// The caching storage. Holds the studies and the trials it has read; a
/// trial it holds finished is final, so reads of it never reach the backend
/// again and writes to it are refused from memory.
///
/// Invariants: a study's slot list has the trial numbered n at position n
/// (an empty slot is a discarded trial or one not read yet); every cached
/// trial id is in `trial_locations_`; `last_finished_numbers_` never goes
/// down while the study lives.
///
/// A backend that gives change stamps lets a refresh be skipped when no
/// other connection committed since the study's last refresh: the cache
/// then already mirrors the store, because every write of its own that it
/// does not mirror in full drops the study's stamp.
///
/// Every write runs in one run_as_one_write with the backend's check_study
/// or check_trial against the name this cache knows for the study and the
/// study and number it knows for the trial, so a handle kept across another
/// process's delete never writes into what the backend made next under the
/// same ids. The names are learned from the study list (get_studies, the
/// lookup by name) and from studies met first by id, and kept after a study
/// is forgotten; get_study of an id the backend now shows under another
/// name is StudyNotFound.
///
/// No lock of its own: every operation runs under the SharedStorage lock
/// (read lock for get_cached_trial and may_omit_trials, write lock else).
/// Across processes the backend's own transactions decide.
class CachedStorage final : public Storage {
 public:
  /// Takes the backend and asks it once whether it applies discards.
  explicit CachedStorage(std::unique_ptr<CachedStorageBackend> backend);

  Result<const PersistedStudy*> create_new_study(std::string name, std::vector<Direction> directions) override;
  Status delete_study(StudyId study_id) override;
  Result<const PersistedTrial*> create_new_trial(StudyId study_id) override;
  Result<const PersistedTrial*> create_new_trial_from_template(StudyId study_id,
                                                               const PersistedTrial& templ) override;
  Status set_trial_param(TrialId trial_id, std::string_view name, const Distribution& distribution,
                         double value) override;
  Status set_trial_state_values(TrialId trial_id, TrialStateValues state) override;
  Status set_trial_intermediate_values(TrialId trial_id, const std::map<std::uint32_t, double>& values) override;
  Result<std::vector<const PersistedStudy*>> get_studies() override;
  Result<const PersistedStudy*> get_study(StudyId study_id) override;
  Result<std::string> get_study_attr(StudyId study_id, AttrKey key) override;
  Result<TrialSlots> get_trials(StudyId study_id) override;
  Result<const PersistedTrial*> get_trial(TrialId trial_id) override;
  Result<const PersistedTrial*> get_cached_trial(TrialId trial_id) const override;
  Result<TrialNumber> get_trial_number_from_id(TrialId trial_id) override;
  Status set_category_labels(StudyId study_id, std::string_view name, std::vector<CategoryLabel> labels) override;
  Result<std::optional<std::vector<CategoryLabel>>> get_category_labels(StudyId study_id, std::string_view name,
                                                                        std::uint64_t cardinality) override;
  Result<TrialId> get_trial_id_from_study_id_trial_number(StudyId study_id, TrialNumber number) override;
  Status set_study_attrs(StudyId study_id, AttrMap attrs, bool no_overwrite) override;
  Status set_trial_attrs(TrialId trial_id, AttrMap attrs, bool no_overwrite) override;
  Result<SearchSpace> get_joint_search_space(StudyId study_id) override;
  Result<std::uint32_t> get_n_trials(StudyId study_id, const std::optional<std::vector<TrialState>>& states) override;
  Status discard_trials(const std::vector<TrialId>& trial_ids) override;
  bool may_omit_trials() const override { return apply_discard_; }
  bool may_wait_for_files() const override { return backend_->may_wait_for_files(); }

  /// Brings one study up to date with the backend: discards since the cursor
  /// first, then new and unfinished trials. A failure changes nothing.
  /// Reads nothing when the backend's change stamp shows no other commit
  /// since the study's last refresh.
  Status refresh_trials(StudyId study_id);

 private:
  using Slots = std::vector<std::optional<PersistedTrial>>;
  struct Location {
    StudyId study_id;
    TrialNumber number;
  };

  /// The trial's (study id, number), from memory or from the backend.
  Result<Location> resolve_trial_location(TrialId trial_id);
  /// The reads and the changes of a refresh, whatever the change stamp says.
  Status read_trials_diff(StudyId study_id);
  /// Drops the study's change stamp before a write of this process and
  /// returns it, for restore_stamp once the cache mirrors the write in full.
  std::optional<ChangeStamp> take_stamp(StudyId study_id);
  /// Puts back a stamp from take_stamp, unless a refresh stored a newer one.
  void restore_stamp(StudyId study_id, std::optional<ChangeStamp> stamp);
  /// Derives the next refresh's arguments from the slots.
  void recompute_trial_bookkeeping(StudyId study_id);
  /// The slot of `location` when its study has a list and the slot is inside it.
  const std::optional<PersistedTrial>* find_slot(Location location) const;
  std::optional<PersistedTrial>* find_slot(Location location);
  bool holds_finished(Location location) const;
  /// With apply_discard: whether the slot lies inside the list and is empty.
  bool is_discarded_slot(Location location) const;
  /// After a write: StudyNotFound without a list, TrialDiscarded for a slot
  /// past the end or empty; else the cached trial.
  Result<PersistedTrial*> written_trial(Location location);
  /// Makes the (empty) slot list of a study that the backend holds without
  /// any trial this cache has read; StudyNotFound when the backend does not
  /// hold it.
  Result<Slots*> list_of_existing_study(StudyId study_id);
  /// The study's slot list after a refresh; StudyNotFound when neither the
  /// cache nor the backend holds the study.
  Result<Slots*> refreshed_slots(StudyId study_id);
  /// The name this cache knows for the study, if it knows the study.
  std::optional<std::string_view> known_name(StudyId study_id) const;
  /// The backend's check_study against the known name; none known: success.
  Status check_known_study(StudyId study_id);
  /// The backend's check_trial against the trial's location and known study name.
  Status check_known_trial(TrialId trial_id, Location location);
  /// Runs `write` (a backend write) after check_known_study, both in one
  /// run_as_one_write.
  Status write_to_known_study(StudyId study_id, const std::function<Status()>& write);
  /// Runs `write` (a backend write) after check_known_trial, both in one
  /// run_as_one_write.
  Status write_to_known_trial(TrialId trial_id, Location location, const std::function<Status()>& write);
  /// Forgets everything cached under the id: the study was deleted, and the
  /// backend may give its id to a new study.
  void forget_study(StudyId study_id);
  /// Drops cached state of ids the backend now shows under another name or
  /// not at all, then keeps `fresh` as the study list.
  void adopt_studies(std::vector<PersistedStudy> fresh);
  /// The compatibility check of set_trial_param: against the distribution
  /// this cache recorded for the name, else against the one a cached trial
  /// of the study (written by any process) holds.
  Status check_recorded_distribution(StudyId study_id, std::string_view name, const Distribution& distribution);
  /// Records a trial the backend just created and puts it in its slot,
  /// refreshing first when trials of other processes lie before it.
  Result<const PersistedTrial*> place_new_trial(StudyId study_id, PersistedTrial trial);
  Slots& slots_of(StudyId study_id);
  StudyCache& study_cache_of(StudyId study_id);

  std::vector<PersistedStudy> studies_;
  /// The name under which the backend last showed each study id to this
  /// cache. Kept when the study is forgotten: a write for a deleted study
  /// must still be told from one for the study that the backend may create
  /// next under the same id.
  std::unordered_map<StudyId, std::string> study_names_;
  std::unordered_map<StudyId, Slots> trials_;
  std::unordered_map<TrialId, Location> trial_locations_;
  std::unordered_map<StudyId, StudyCache> study_caches_;
  std::unordered_map<StudyId, std::vector<TrialNumber>> unfinished_numbers_;
  std::unordered_map<StudyId, std::int32_t> last_finished_numbers_;
  std::unordered_map<StudyId, std::string> discard_cursors_;
  /// The backend's change stamp read before the study's last refresh, kept
  /// only while the cache mirrors every write of its own since then.
  std::unordered_map<StudyId, ChangeStamp> refresh_stamps_;
  std::map<std::pair<StudyId, std::string>, std::vector<CategoryLabel>, std::less<>> label_cache_;
  std::unique_ptr<CachedStorageBackend> backend_;
  bool apply_discard_;
};

}  // namespace volmera
