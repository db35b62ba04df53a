#include "storage/journal.hpp"

#include "py_ref.hpp"

#include <memory>
#include <string>
#include <utility>

#include "convert/scalar.hpp"
#include "exception.hpp"
#include "storage/binding.hpp"
#include "warning_sink.hpp"
#include "volmera/core/error.hpp"
#include "volmera/storage/journal_file.hpp"
#include "volmera/storage/journal_storage.hpp"

namespace volmera::python {
namespace {

void construct(PyJournalFileStorage* self, nb::handle file_path, nb::handle apply_discard) {
  const std::string path = to_str(file_path, "file_path");
  const bool discard = to_bool(apply_discard, "apply_discard");
  // The interpreter lock stays held, replay included: no other Python
  // thread sees a half-built object, and nothing here waits for another
  // process (reading takes no lock).
  auto opened = journal::open_journal_file_storage(path, discard);
  // The replay's warnings (records of other writers it skipped) are kept
  // for this thread; nothing here gives up the lock that would issue them.
  if (has_pending_warnings()) issue_pending_warnings();
  if (!opened) {
    const journal::JournalOpenError& failure = opened.error();
    switch (failure.step) {
      case journal::JournalOpenStep::CreateFile:
        raise_failed(Failed::CreateJournalFile, failure.error);
      case journal::JournalOpenStep::Replay:
        raise_failed(Failed::CreateJournalStorage, failure.error);
    }
    broken_invariant("unknown journal open step");
  }
  new (self) PyJournalFileStorage{std::make_shared<RwLock<Storage>>(std::move(*opened))};
}

/// Runs between two attempts to take the journal lock, on a thread that
/// holds a storage lock but not the interpreter lock. Taking the interpreter
/// lock here keeps the lock order: no thread of this module waits for a
/// storage lock while it holds the interpreter lock. The warnings the wait
/// reported (a holder that keeps the lock) are issued here, while it goes
/// on. A Ctrl-C stops the wait: its KeyboardInterrupt stays set on this
/// thread, and the error mapping raises it in place of the storage error
/// the call returns.
bool interrupted_while_waiting() {
  GilEntry entry;
  if (!entry) return false;
  if (has_pending_warnings()) issue_pending_warnings();
  if (PyErr_CheckSignals() == 0) return false;
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) == 0) PyErr_Clear();
  return true;
}

}  // namespace

nb::object register_journal_file_storage() {
  journal::set_journal_wait_interrupt(&interrupted_while_waiting);
  auto cls = make_storage_class<PyJournalFileStorage>("JournalFileStorage",
                                                      "JournalFileStorage(file_path, *, apply_discard=False)\n--\n\n");
  cls.def("__init__", &construct, nb::arg("file_path").none(), nb::kw_only(), nb::arg("apply_discard").none() = false,
          nb::sig("def __init__(self, file_path, *, apply_discard=False)"));
  return cls;
}

}  // namespace volmera::python
