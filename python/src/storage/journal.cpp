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

/// Runs now and then while a writer waits for the journal's lock, on the
/// waiting thread, which holds no storage lock the interpreter lock's holder
/// may want (or holds the interpreter lock already). Issues the warnings the
/// wait reported (a holder that keeps the lock, a link it removed) and runs
/// the program's signal handlers: an exception a handler raises ends the
/// call unchanged (kept for this thread, the error mapping raises it in
/// place of the storage error the call returns); a handler that returns
/// lets the wait go on.
bool interrupted_while_waiting() {
  GilEntry entry;
  if (!entry) return false;
  if (has_pending_warnings()) issue_pending_warnings();
  if (PyErr_CheckSignals() == 0) return false;
  nb::python_error raised;  // takes the exception off the thread
  keep_uncaught_exception(raised.value());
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
