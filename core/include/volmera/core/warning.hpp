// Warnings: problems the engine meets and passes over without failing the
// call (a record of another writer that cannot be read, a queue row that
// holds no trial id). They go to one process-wide sink: standard error by
// default; a host installs its own (the Python module issues them as
// `UserWarning`).
//
//   warn_once(str_cat("the journal ", path, " line ", line, ": skipped ..."));
#pragma once

#include <string>

namespace volmera {

/// Receives each warning. Called from any thread, possibly while the
/// caller holds a storage or queue lock: a sink must not block or call back
/// into the engine.
using WarningSink = void (*)(std::string text);

/// Installs `sink` for the rest of the process (nullptr restores standard
/// error).
void set_warning_sink(WarningSink sink) noexcept;

/// Reports `text`: an event that each time it happens is worth a word.
void warn(std::string text);

/// Reports `text` unless this process reported the same text before.
void warn_once(std::string text);

/// Writes `text` to standard error as one line, in the default sink's form.
void write_warning_to_stderr(const std::string& text);

}  // namespace volmera
