/*
 * Makes a relative path absolute by prefixing the current working directory; empty and absolute
 * paths come back unchanged, and a failure returns the system's message.
 */
#include "absolute_path.hpp"

#include <filesystem>
#include <system_error>

namespace volmera::internal {

std::expected<std::string, std::string> absolute_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::string(path);
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(std::filesystem::path(path), ec).string();
  if (ec) return std::unexpected(ec.message());
  return absolute;
}

}  // namespace volmera::internal
