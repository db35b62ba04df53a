// Paths that keep naming the same place after the process changes its
// working directory.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace volmera::internal {

/// `path` made absolute against the working directory of now, so that a
/// later chdir() leaves it naming the same file or folder. An absolute or
/// empty path comes back unchanged; nothing is resolved or normalised
/// beyond prefixing the working directory, so links and ".." keep their
/// meaning. The error is the system's reason, when the working directory
/// cannot be named (it was removed, say). Callers keep the path as given
/// for their messages.
std::expected<std::string, std::string> absolute_path(std::string_view path);

}  // namespace volmera::internal
