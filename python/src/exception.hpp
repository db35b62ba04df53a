// The one mapping from engine errors to Python exceptions, the "Failed to ..."
// messages that entries raise when they wrap a failure themselves, and the
// exception that a broken invariant becomes.
//
//   Result<Study> study = ...;
//   if (!study) raise_error(std::move(study).error());   // e.g. KeyError("Study not found")
//
// Errors are mapped only with the interpreter lock held and after every
// storage guard of the call has been released.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "volmera/core/error.hpp"
#include "volmera/core/lock.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// The exception classes that engine errors become.
enum class ExceptionClass : std::uint8_t {
  RuntimeError,
  KeyError,
  ValueError,
  ImportError,
  StorageInternalError,
  DuplicatedStudyError,
  TrialDiscarded,
  UpdateFinishedTrialError,
};

/// Classes of the Python module volmera.exceptions, imported on first use and
/// kept for the life of the process.
enum class ImportedException : std::uint8_t {
  DuplicatedStudyError,
  TrialDiscarded,
  UpdateFinishedTrialError,
  StorageInternalError,
  TrialPruned,
};

/// An exception to raise: its class and its one text argument. Made without
/// touching any Python object, so it can be built while a storage lock is
/// held and raised after the lock is released.
struct PendingException {
  ExceptionClass cls;
  std::string text;

  /// The exception object (the class called with the text). Needs the
  /// interpreter lock; a failed class import throws the broken-invariant
  /// exception instead.
  [[nodiscard]] nb::object materialize() const;
  /// Sets the exception and throws it.
  [[noreturn]] void raise() const;
};

/// Maps an error to the exception its kind stands for.
[[nodiscard]] PendingException err_to_exceptions(Error error);

/// err_to_exceptions(error).raise(); but when this thread kept an exception
/// with keep_uncaught_exception, that exception is raised instead.
[[noreturn]] void raise_error(Error error);

/// Whether a Python exception must reach the caller as it is rather than
/// become an engine error: it is not an Exception (KeyboardInterrupt,
/// SystemExit, the broken-invariant exception).
bool must_propagate(nb::handle exception);

/// Keeps `exception` (one for which must_propagate holds) for the calling
/// thread. An adapter that meets it inside the engine, which passes only
/// Error values on, keeps it and returns an error; the raise_error that ends
/// the call raises the kept exception instead of that error's mapping. The
/// first kept exception wins. Needs the interpreter lock. raise_runtime_error
/// and raise_failed (the "Failed to ..." texts that wrap an engine error)
/// raise it too.
void keep_uncaught_exception(nb::handle exception);

/// Whether this thread keeps an exception that its next raise will raise.
bool exception_kept_for_this_thread();

/// Raises the exception this thread keeps, if any (and forgets it);
/// otherwise returns. Needs the interpreter lock.
void raise_kept_exception();

/// The class object of volmera.exceptions.<name>; throws the broken-invariant
/// exception when the module or the class cannot be imported.
nb::handle imported_exception(ImportedException which);

/// The exception type a broken invariant becomes: derived from BaseException,
/// not an attribute of any module. Made on first use, never released.
nb::handle broken_invariant_type();
/// Sets the broken-invariant exception with `message` and throws it.
[[noreturn]] void raise_broken_invariant(std::string_view message);

/// Raises RuntimeError with `text`.
[[noreturn]] void raise_runtime_error(std::string_view text);

/// The actions of the texts "Failed to <action>: <cause>" that entries raise
/// when they wrap a failure themselves. The one table in exception.cpp gives
/// each action its words, its exception class and the cause it carries (the
/// error's full text, the error kind's name alone, or a text the caller
/// gives: a Python error's debug text).
enum class Failed : std::uint8_t {
  Tell,
  GetTheStudies,
  GetStudies,
  GetTheBestTrial,
  GetStudy,
  GetTheParetoFront,
  GetTrials,
  GetTrialId,
  GetTrial,
  SuggestFloat,
  SuggestInt,
  SuggestCategorical,
  SetUserAttr,
  SetUserAttrs,
  SetConstraints,
  OpenTheSqlite3File,
  CreateTheDatabase,
  ExtractF64,
  ExtractString,
  ExtractI64,
  ParseDatetime,           // ValueError; the caller's subject is the quoted text
  ConvertParameterValue,   // ValueError
  CallBeforeTrial,
  SampleIndependent,
  SampleJoint,
  CallAfterTrial,
  CreateJournalFile,
  CreateJournalStorage,
  CreateDirectoryTrialQueue,
  CreateSqlite3TrialQueue,
  FindTrialWhileSettingCategoricalParameter,
  GetCategoricalLabelsForParameter,  // the caller's subject is the quoted name
  AcquireTheStorageGuard,
  AcquireTrialQueueLock,
  AcquireStorageGuard,
  AcquireSamplerObjectGuard,
};

/// The text "Failed to <action>: <cause>" for an engine error, the cause as
/// the table gives it for `action`.
[[nodiscard]] std::string failed_text(Failed action, const Error& error);
/// Raises the exception of `action` with failed_text(action, error).
[[noreturn]] void raise_failed(Failed action, const Error& error);
/// The text "Failed to <action>[ <subject>]: <cause>" with a cause of the
/// caller's, for the actions whose cause the table leaves to the caller.
[[nodiscard]] std::string failed_text(Failed action, std::string_view cause, std::string_view subject = {});
/// Raises the exception of `action` with failed_text(action, cause, subject).
[[noreturn]] void raise_failed(Failed action, std::string_view cause, std::string_view subject = {});

/// How a poisoned storage lock is reported after "Failed to acquire the
/// storage guard": no cause, its debug text ("PoisonError { .. }"), or its
/// display text in double quotes.
enum class PoisonText : std::uint8_t { Bare, Debug, QuotedDisplay };
/// Raises RuntimeError for a storage lock that could not be taken: a poisoned
/// lock as `poisoned` says, a lock this thread already holds as "Failed to
/// acquire the storage guard: <reason>".
[[noreturn]] void raise_storage_guard_failed(const LockError& error, PoisonText poisoned);
/// Raises RuntimeError "Failed to acquire trial queue lock: <display text>".
[[noreturn]] void raise_queue_lock_failed(const LockError& error);

/// Registers the translator that turns a C++ BrokenInvariant escaping a
/// binding into the broken-invariant exception.
void register_exception_translators();

}  // namespace volmera::python
