// Engine warnings (`volmera::warn_once`) as Python `UserWarning`s.
//
// The engine reports a warning from wherever it meets the problem, often
// with the interpreter lock given up and a storage lock held, so the sink
// only keeps the text for the Python thread that made the call; the call
// issues it once it holds the interpreter lock again (`GilRelease`, the
// storage-lock helpers). Threads that Python did not start get the text on
// standard error.
#pragma once

namespace volmera::python {

/// Makes the engine's warnings this module's (once, at module set-up).
void install_warning_sink();

/// Issues the warnings kept for this thread as `UserWarning`s. Needs the
/// interpreter lock; leaves a pending Python exception as it was. A warning
/// that the filters turn into an error is reported as unraisable.
void issue_pending_warnings();

/// Whether this thread keeps warnings to issue; callable without the lock.
bool has_pending_warnings() noexcept;

}  // namespace volmera::python
