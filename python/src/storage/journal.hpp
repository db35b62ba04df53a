// volmera.JournalFileStorage: a Python storage object over one journal file
// that several processes share.
#pragma once

#include <nanobind/nanobind.h>

#include "volmera/core/storage.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// The binding type behind volmera.JournalFileStorage: a journal storage over
/// the file, replayed in full at construction. The field never changes.
struct PyJournalFileStorage {
  SharedStorage storage;
};

/// Creates the class and lets Ctrl-C interrupt a wait for the journal lock.
nb::object register_journal_file_storage();

}  // namespace volmera::python
