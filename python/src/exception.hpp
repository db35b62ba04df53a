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
/// and raise_failed_to (the "Failed to ..." texts that wrap an engine error)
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

/// Raises RuntimeError with `text` (for the fixed "Failed to ..." texts).
[[noreturn]] void raise_runtime_error(std::string_view text);
/// Raises RuntimeError "Failed to <action>: <cause>".
[[noreturn]] void raise_failed_to(std::string_view action, std::string_view cause);
/// Raises RuntimeError for a lock that could not be taken: `poisoned_text`
/// (each caller's established text) for a poisoned lock, "Failed to acquire
/// <what>: <reason>" for a lock this thread already holds.
[[noreturn]] void raise_lock_error(const LockError& error, std::string_view poisoned_text,
                                   std::string_view what = "the storage guard");

/// Registers the translator that turns a C++ BrokenInvariant escaping a
/// binding into the broken-invariant exception.
void register_exception_translators();

}  // namespace volmera::python
