/*
 * Maps engine errors and binding failures to Python exceptions. An engine error becomes a
 * PendingException (a class plus a text) through err_to_exceptions, and it is materialised by
 * calling that class with the text. The library's own classes are imported from volmera.exceptions
 * on first use and cached; BrokenInvariant is created on first use as a BaseException subclass. A
 * per-thread kept exception is raised ahead of whatever error a later raise_error,
 * raise_runtime_error or raise_failed would raise. "Failed to ..." texts come from a table indexed
 * by the Failed enumeration, and a translator turns the C++ BrokenInvariant into the Python class.
 */
#include "exception.hpp"

#include <array>
#include <exception>
#include <utility>

#include "call_python.hpp"
#include "convert/scalar.hpp"
#include "convert/text.hpp"
#include "py_ref.hpp"
#include "volmera/core/lock.hpp"

namespace volmera::python {
namespace {

// One lazily imported class, looked up by name in volmera.exceptions.
struct ImportedClassCell {
  const char* name;
  /// The class once it was imported successfully.
  KeptObject cls;
};

constexpr const char* kExceptionsModule = "volmera.exceptions";

// Indexed by the numeric value of ImportedException, so the rows must follow that enumeration's
// order.
constinit std::array<ImportedClassCell, 5> g_imported{{
    {"DuplicatedStudyError", {}},
    {"TrialDiscarded", {}},
    {"UpdateFinishedTrialError", {}},
    {"StorageInternalError", {}},
    {"TrialPruned", {}},
}};

/// The class volmera.BrokenInvariant, made on first use.
constinit KeptObject g_broken_invariant;

PyObject* builtin_class(ExceptionClass cls) {
  switch (cls) {
    case ExceptionClass::RuntimeError: return PyExc_RuntimeError;
    case ExceptionClass::KeyError: return PyExc_KeyError;
    case ExceptionClass::ValueError: return PyExc_ValueError;
    case ExceptionClass::ImportError: return PyExc_ImportError;
    default: return nullptr;
  }
}

// Classes from volmera.exceptions resolve through imported_exception, which may import the module
// on first use and can raise BrokenInvariant; all other classes are built-ins.
nb::handle class_object(ExceptionClass cls) {
  switch (cls) {
    case ExceptionClass::StorageInternalError:
      return imported_exception(ImportedException::StorageInternalError);
    case ExceptionClass::DuplicatedStudyError:
      return imported_exception(ImportedException::DuplicatedStudyError);
    case ExceptionClass::TrialDiscarded:
      return imported_exception(ImportedException::TrialDiscarded);
    case ExceptionClass::UpdateFinishedTrialError:
      return imported_exception(ImportedException::UpdateFinishedTrialError);
    default:
      return builtin_class(cls);
  }
}

/// The exception kept by keep_uncaught_exception, per thread, until the next
/// raise of the thread (raise_error, raise_runtime_error, raise_failed)
/// raises it.
thread_local PyObject* kept_exception = nullptr;

}  // namespace

// True for exceptions outside Exception, such as KeyboardInterrupt, SystemExit or BrokenInvariant,
// which derives from BaseException.
bool must_propagate(nb::handle exception) {
  return PyErr_GivenExceptionMatches(exception.ptr(), PyExc_Exception) == 0;
}

void keep_uncaught_exception(nb::handle exception) {
  // Only the first exception is kept, as a strong reference. Later calls are ignored until
  // raise_kept_exception hands it back.
  if (kept_exception == nullptr) kept_exception = nb::borrow(exception).release().ptr();
}

// For example, a StorageError with an empty message gives "storage internal error", and one with
// "disk full" gives "storage internal error: disk full". A few kinds pass their message alone;
// most others use the error's full text.
PendingException err_to_exceptions(Error error) {
  switch (error.kind()) {
    case ErrorKind::StorageError: {
      if (error.message().empty()) return {ExceptionClass::StorageInternalError, "storage internal error"};
      return {ExceptionClass::StorageInternalError, str_cat("storage internal error: ", error.message())};
    }
    case ErrorKind::DuplicatedStudy: return {ExceptionClass::DuplicatedStudyError, "Duplicate study name"};
    case ErrorKind::StudyNotFound: return {ExceptionClass::KeyError, "Study not found"};
    case ErrorKind::TrialNotFound: return {ExceptionClass::KeyError, "Trial not found"};
    case ErrorKind::TrialDiscarded: return {ExceptionClass::TrialDiscarded, "Trial discarded"};
    case ErrorKind::AttrNotFound: return {ExceptionClass::KeyError, "Attribute not found"};
    case ErrorKind::TrialAlreadyFinished:
      return {ExceptionClass::UpdateFinishedTrialError, "Trial already finished"};
    case ErrorKind::UnsupportedMultiObjective:
      return {ExceptionClass::RuntimeError, "Multi-objective study is not supported"};
    case ErrorKind::IncompatibleDistribution:
      return {ExceptionClass::ValueError, "Incompatible distribution for the parameter"};
    case ErrorKind::InvalidObjectiveValues:
      return {ExceptionClass::ValueError, std::move(error).take_message()};
    case ErrorKind::MissingDependency:
      return {ExceptionClass::ImportError, std::move(error).take_message()};
    case ErrorKind::ImportanceEvaluatorError:
      return {ExceptionClass::ValueError, std::move(error).take_message()};
    case ErrorKind::ObjectiveError:
    case ErrorKind::SamplerError:
    case ErrorKind::TrialQueueEmpty:
    case ErrorKind::AttrOverwriteNotAllowed:
    case ErrorKind::UnsupportedSearchSpace:
    case ErrorKind::NoCompletedTrial:
    case ErrorKind::InvalidFixedParam:
    case ErrorKind::Unexpected:
      return {ExceptionClass::RuntimeError, error.to_string()};
  }
  // A kind outside the enumeration can only come from memory corruption.
  return {ExceptionClass::RuntimeError, error.to_string()};
}

nb::object PendingException::materialize() const {
  nb::handle type = class_object(cls);
  nb::str argument(text.data(), text.size());
  // The class is called with a single str argument; a failing constructor's error propagates as a
  // C++ exception.
  nb::object exc = nb::steal(PyObject_CallOneArg(type.ptr(), argument.ptr()));
  if (!exc.is_valid()) throw_python_error();
  return exc;
}

void PendingException::raise() const {
  nb::object exc = materialize();
  // The instance's own type is used, so a subclass instance keeps its exact class when caught in
  // Python.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw_python_error();
}

void raise_kept_exception() {
  // exchange clears the slot before raising, so the same exception is never raised twice. The type
  // is incremented because PyErr_Restore steals it; the kept reference and the new traceback
  // reference are handed over too.
  if (PyObject* kept = std::exchange(kept_exception, nullptr)) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(kept));
    Py_INCREF(type);
    PyErr_Restore(type, kept, PyException_GetTraceback(kept));  // steals all three
    throw_python_error();
  }
}

bool exception_kept_for_this_thread() { return kept_exception != nullptr; }

// A kept exception takes precedence: it is raised instead of the mapped engine error.
void raise_error(Error error) {
  raise_kept_exception();
  err_to_exceptions(std::move(error)).raise();
}

nb::handle imported_exception(ImportedException which) {
  ImportedClassCell& cell = g_imported[static_cast<std::size_t>(which)];
  // The class is cached only after a successful import. An import failure raises BrokenInvariant
  // carrying the import error's text.
  return cell.cls.get([&] {
    try {
      return py_getattr(py_import(kExceptionsModule), cell.name);
    } catch (nb::python_error& e) {
      raise_broken_invariant(
          str_cat("Failed to import ", kExceptionsModule, ".", cell.name, ": ", python_exception_text(e.value())));
    }
  });
}

nb::handle broken_invariant_type() {
  return g_broken_invariant.get([] {
    // Deriving from BaseException means `except Exception` handlers do not catch it, and
    // must_propagate reports it.
    nb::object made = nb::steal(PyErr_NewExceptionWithDoc(
        "volmera.BrokenInvariant", "An internal invariant of the engine was broken; the call was abandoned.",
        PyExc_BaseException, nullptr));
    if (!made.is_valid()) throw_python_error();
    return made;
  });
}

void raise_broken_invariant(std::string_view message) { raise_py(broken_invariant_type().ptr(), message); }

void raise_runtime_error(std::string_view text) {
  // As with raise_error, a kept exception is raised in place of this text.
  raise_kept_exception();
  raise_py(PyExc_RuntimeError, text);
}

namespace {

// The cause after the colon: the error's full text, its kind's name alone,
// its message alone, or a text the caller gives.
enum class Cause : std::uint8_t { FullText, KindName, Message, Given };

// One row of the failure table: the action, the words after "Failed to", which cause follows the
// colon, and the exception class.
struct FailedRow {
  Failed action;
  const char* words;
  Cause cause;
  bool value_error;  // ValueError rather than RuntimeError
};

// The "Failed to" texts of the module, one row per action, in the order of
// the enumeration.
constexpr FailedRow kFailedTable[] = {
    {Failed::Tell, "tell", Cause::FullText, false},
    {Failed::GetTheStudies, "get the studies", Cause::KindName, false},
    {Failed::GetStudies, "get studies", Cause::KindName, false},
    {Failed::GetTheBestTrial, "get the best trial", Cause::KindName, false},
    {Failed::GetStudy, "get study", Cause::KindName, false},
    {Failed::GetTheParetoFront, "get the pareto front", Cause::KindName, false},
    {Failed::GetTrials, "get trials", Cause::KindName, false},
    {Failed::GetTrialId, "get trial id", Cause::KindName, false},
    {Failed::GetTrial, "get trial", Cause::KindName, false},
    {Failed::SuggestFloat, "suggest float", Cause::FullText, false},
    {Failed::SuggestInt, "suggest int", Cause::FullText, false},
    {Failed::SuggestCategorical, "suggest categorical", Cause::FullText, false},
    {Failed::SetUserAttr, "set user attr", Cause::KindName, false},
    {Failed::SetUserAttrs, "set user attrs", Cause::KindName, false},
    {Failed::SetConstraints, "set constraints", Cause::FullText, false},
    {Failed::OpenTheSqlite3File, "open the SQLite3 file", Cause::FullText, false},
    {Failed::CreateTheDatabase, "create the database", Cause::FullText, false},
    {Failed::ExtractF64, "extract f64", Cause::Given, false},
    {Failed::ExtractString, "extract String", Cause::Given, false},
    {Failed::ExtractI64, "extract i64", Cause::Given, false},
    {Failed::ParseDatetime, "parse datetime", Cause::Given, true},
    {Failed::ConvertParameterValue, "convert parameter value", Cause::Given, true},
    {Failed::CallBeforeTrial, "call before_trial", Cause::FullText, false},
    {Failed::SampleIndependent, "sample independent", Cause::FullText, false},
    {Failed::SampleJoint, "sample joint", Cause::FullText, false},
    {Failed::CallAfterTrial, "call after_trial", Cause::FullText, false},
    {Failed::CreateJournalFile, "create journal file", Cause::FullText, false},
    {Failed::CreateJournalStorage, "create journal storage", Cause::FullText, false},
    {Failed::CreateDirectoryTrialQueue, "create DirectoryTrialQueue", Cause::Message, false},
    {Failed::CreateSqlite3TrialQueue, "create SQLite3TrialQueue", Cause::Message, false},
    {Failed::FindTrialWhileSettingCategoricalParameter, "find trial while setting categorical parameter",
     Cause::KindName, false},
    {Failed::GetCategoricalLabelsForParameter, "get categorical labels for parameter", Cause::KindName, false},
    {Failed::AcquireTheStorageGuard, "acquire the storage guard", Cause::Given, false},
    {Failed::AcquireTrialQueueLock, "acquire trial queue lock", Cause::Given, false},
    {Failed::AcquireStorageGuard, "acquire storage guard", Cause::Given, false},
    {Failed::AcquireSamplerObjectGuard, "acquire sampler object guard", Cause::Given, false},
};

const FailedRow& failed_row(Failed action) {
  const FailedRow& row = kFailedTable[static_cast<std::size_t>(action)];
  // A row out of order raises BrokenInvariant rather than silently printing another action's
  // words.
  if (row.action != action) broken_invariant("the table of failure texts is out of order");
  return row;
}

PyObject* failed_class(const FailedRow& row) { return row.value_error ? PyExc_ValueError : PyExc_RuntimeError; }

constexpr const char* kStorageGuard = "Failed to acquire the storage guard";

}  // namespace

// Rows with the Given cause fall to the default and show the full error text. For example,
// SetUserAttr gives "Failed to set user attr: " followed by the kind's name.
std::string failed_text(Failed action, const Error& error) {
  const FailedRow& row = failed_row(action);
  switch (row.cause) {
    case Cause::KindName: return str_cat("Failed to ", row.words, ": ", error_kind_name(error.kind()));
    case Cause::Message: return str_cat("Failed to ", row.words, ": ", error.message());
    default: return str_cat("Failed to ", row.words, ": ", error.to_string());
  }
}

std::string failed_text(Failed action, std::string_view cause, std::string_view subject) {
  const FailedRow& row = failed_row(action);
  // A subject goes before the colon. For example, ParseDatetime with subject "x" and cause "bad"
  // gives "Failed to parse datetime x: bad".
  if (subject.empty()) return str_cat("Failed to ", row.words, ": ", cause);
  return str_cat("Failed to ", row.words, " ", subject, ": ", cause);
}

void raise_failed(Failed action, const Error& error) {
  raise_kept_exception();
  // The class comes from the row, so ParseDatetime and ConvertParameterValue raise ValueError and
  // every other action raises RuntimeError.
  raise_py(failed_class(failed_row(action)), failed_text(action, error));
}

void raise_failed(Failed action, std::string_view cause, std::string_view subject) {
  raise_kept_exception();
  raise_py(failed_class(failed_row(action)), failed_text(action, cause, subject));
}

void raise_storage_guard_failed(const LockError& error, PoisonText poisoned) {
  // A lock error that is not poisoning reports its own text. A poisoned one uses the text form the
  // caller chose; every raise here throws, so no case falls through.
  if (!error.is_poisoned()) raise_failed(Failed::AcquireTheStorageGuard, error.to_string());
  switch (poisoned) {
    case PoisonText::Bare: raise_runtime_error(kStorageGuard);
    case PoisonText::Debug: raise_runtime_error(str_cat(kStorageGuard, ": ", PoisonError::debug_string()));
    case PoisonText::QuotedDisplay:
      raise_runtime_error(str_cat(kStorageGuard, ": \"", PoisonError::to_string(), "\""));
  }
  broken_invariant("unknown poisoned-lock text");
}

// The lock error's text becomes the given cause after the colon.
void raise_queue_lock_failed(const LockError& error) { raise_failed(Failed::AcquireTrialQueueLock, error.to_string()); }

void register_exception_translators() {
  // Only BrokenInvariant is handled here; any other exception leaves this translator unhandled for
  // the next one. If creating the Python class itself fails, that failure's error is restored
  // instead.
  nb::register_exception_translator(
      [](const std::exception_ptr& p, void*) {
        try {
          std::rethrow_exception(p);
        } catch (const BrokenInvariant& e) {
          try {
            PyErr_SetString(broken_invariant_type().ptr(), e.what());
          } catch (nb::python_error& failed) {
            failed.restore();
          }
        }
      },
      nullptr);
}

}  // namespace volmera::python
