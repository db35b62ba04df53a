// Reading and appending the raw bytes of a file in tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace volmera::testing_support {

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void append_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

}  // namespace volmera::testing_support
