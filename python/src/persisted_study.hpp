// volmera.StudyDirection (the two direction singletons) and
// volmera.PersistedStudy (an owned copy of a stored study), with the reader of
// study-like Python objects that storages written in Python return.
#pragma once

#include <nanobind/nanobind.h>

#include <map>
#include <string>
#include <vector>

#include "volmera/core/record.hpp"
#include "volmera/core/trial_state.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// The binding type behind volmera.StudyDirection; only the two members exist.
struct PyDirection {
  Direction direction;
};

/// The member object of `direction` (made on first use, never released).
nb::object direction_to_py(Direction direction);
/// The direction of a member; TypeError naming `param` for anything else.
Direction direction_from_py(nb::handle obj, const char* param);
/// A sequence (not a str) of members.
std::vector<Direction> directions_from_py(nb::handle obj, const char* param);

/// The binding type behind volmera.PersistedStudy: an owned copy, tied to no
/// storage. Its fields change only through the setters.
struct PyPersistedStudy {
  std::string name;
  std::vector<Direction> directions;
  std::map<std::string, std::string> user_attrs;
  std::map<std::string, std::string> system_attrs;
  StudyId id = 0;

  /// Splits the record's attributes into the user and the system map.
  static PyPersistedStudy from(const PersistedStudy& study);
  /// "id=3 name=s user_attrs={\"a\": \"1\"} system_attrs={}".
  [[nodiscard]] std::string to_string() const;
};

/// Reads a study record from any object with the attributes id, name,
/// directions, user_attrs and system_attrs. Python errors propagate.
PersistedStudy pyobject_to_persisted_study(nb::handle obj);

/// Create the classes.
nb::object register_study_direction();
nb::object register_persisted_study();

}  // namespace volmera::python
