// Attribute maps between Python and the engine: Python mappings of str to str
// into attribute maps, and AttrsDictView, the read-only mapping over the user
// or system attributes of one trial.
#pragma once

#include <nanobind/nanobind.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "volmera/core/attr.hpp"
#include "volmera/core/record.hpp"
#include "volmera/core/storage.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// A dict (its own entries) or an object whose items() returns a sequence of
/// (str, str) pairs, as an attribute map whose keys all have `kind`.
AttrMap pyobj_to_attrs_with_kind(nb::handle obj, AttrKey::Kind kind);
/// User entries from `user`, then system entries from `system`, in one map.
AttrMap pyobj_to_attrs(nb::handle user, nb::handle system);

/// A read-only view of one kind of a trial's attributes: an owned snapshot,
/// or storage-backed (each read takes the storage's read lock and sees the
/// trial as it is then). Immutable; safe to share between threads.
class AttrsDictView {
 public:
  using Entries = std::vector<std::pair<std::string, std::string>>;

  /// A snapshot of the entries of `kind` in `attrs`.
  static AttrsDictView from_trial(const AttrMap& attrs, AttrKey::Kind kind);
  /// A view reading trial `trial_id` from `storage` at each use.
  static AttrsDictView from_storage(SharedStorage storage, TrialId trial_id, AttrKey::Kind kind);

  /// The entries in the attribute map's order; raises on a failed read.
  [[nodiscard]] Entries collect_entries() const;
  /// The value of `key`, none when absent. Never interns `key`.
  [[nodiscard]] std::optional<std::string> lookup(std::string_view key) const;
  /// The text form "{'k': 'v', ...}" (written without escaping).
  [[nodiscard]] std::string format_as_dict() const;
  [[nodiscard]] nb::dict to_dict() const;

 private:
  struct Backed {
    SharedStorage storage;
    TrialId trial_id;
  };

  AttrsDictView(AttrKey::Kind kind, std::variant<AttrMap, Backed> source)
      : kind_(kind), source_(std::move(source)) {}

  /// Runs `fn(const AttrMap&)` on the attributes: the owned map, or the
  /// trial's map under the storage's read lock (so `fn` must not touch Python).
  template <class Fn>
  auto read(Fn&& fn) const;

  AttrKey::Kind kind_;
  /// Owned: only entries of kind_.
  std::variant<AttrMap, Backed> source_;
};

/// Creates the class.
nb::object register_attrs_dict_view();

}  // namespace volmera::python
