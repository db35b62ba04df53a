// volmera.PersistedTrial: a stored trial as Python sees it, either an owned
// copy of the record or a storage-backed handle that reads the storage at
// each access.
#pragma once

#include <nanobind/nanobind.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "attrs.hpp"
#include "exception.hpp"
#include "volmera/core/attr.hpp"
#include "volmera/core/record.hpp"
#include "volmera/core/storage.hpp"
#include "volmera/core/trial_state.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// The binding type behind volmera.PersistedTrial. Immutable once made.
///
/// An owned copy holds the whole record and the category-label map its
/// categorical parameters are read from; nothing it holds ever changes. A
/// handle holds the ids, the state at the moment it was made (never re-read)
/// and a clone of the storage; every other property re-reads the trial under
/// the storage's read lock (labels under the write lock, one parameter at a
/// time), so successive reads may see later writes.
class PyPersistedTrial {
 public:
  /// What a storage-backed handle holds.
  struct Handle {
    TrialState state;
    TrialId trial_id;
    StudyId study_id;
    TrialNumber number;
    SharedStorage storage;
  };

  /// An owned copy; `category_labels` holds the "category_labels:" attributes
  /// its categorical parameters are read from.
  static PyPersistedTrial owned(PersistedTrial record, AttrMap category_labels);
  static PyPersistedTrial from_storage(Handle handle);

  [[nodiscard]] bool is_owned() const { return std::holds_alternative<Owned>(source_); }
  [[nodiscard]] TrialId trial_id() const;
  /// The trial id of the record as the storage holds it now (a handle reads
  /// it under the storage's read lock: a poisoned lock raises RuntimeError
  /// "Failed to acquire the storage guard", a storage error what it maps to).
  [[nodiscard]] TrialId read_trial_id() const;
  [[nodiscard]] StudyId study_id() const;
  [[nodiscard]] TrialNumber number() const;
  /// The record's state, or the state the handle was made with.
  [[nodiscard]] TrialState state() const;
  /// A copy of the whole record (read from the storage for a handle).
  [[nodiscard]] PersistedTrial record() const;

  /// The values of a COMPLETE trial; none for every other state.
  [[nodiscard]] std::optional<std::vector<double>> values() const;
  /// The first value of a COMPLETE trial that has one.
  [[nodiscard]] std::optional<double> value() const;
  [[nodiscard]] std::map<std::string, double> internal_params() const;
  [[nodiscard]] std::map<std::uint32_t, double> intermediate_values() const;
  [[nodiscard]] std::optional<std::string> datetime_start() const;
  [[nodiscard]] std::optional<std::string> datetime_complete() const;
  [[nodiscard]] nb::dict params() const;
  [[nodiscard]] nb::dict distributions() const;
  [[nodiscard]] AttrsDictView attrs_view(AttrKey::Kind kind) const;
  [[nodiscard]] std::map<std::string, double> constraints() const;
  /// The stored text of a user attribute; none when the trial has none.
  [[nodiscard]] std::optional<std::string> user_attr(std::string_view key) const;
  /// The labels of one categorical parameter, none when they are unknown.
  [[nodiscard]] std::optional<std::vector<CategoryLabel>> category_labels_for_param(
      StudyId study_id, std::string_view name, std::uint64_t cardinality) const;
  /// The text of str().
  [[nodiscard]] std::string to_string() const;

 private:
  struct Owned {
    PersistedTrial record;
    std::shared_ptr<const AttrMap> category_labels;
  };
  /// Which text a poisoned storage lock is reported with.

  explicit PyPersistedTrial(std::variant<Owned, Handle> source) : source_(std::move(source)) {}

  /// `fn(const PersistedTrial&)` on the record; for a handle under the read
  /// lock, so `fn` must not touch Python. Storage errors are returned.
  template <class Fn>
  auto read_result(Fn&& fn, PoisonText poison) const;
  /// As read_result, raising storage errors.
  template <class Fn>
  auto read(Fn&& fn, PoisonText poison = PoisonText::Bare) const;

  std::variant<Owned, Handle> source_;
};

/// Creates the class.
nb::object register_persisted_trial();

/// Makes the function object of create_trial, which returns an owned
/// volmera.PersistedTrial.
nb::object make_create_trial_function();

}  // namespace volmera::python
